// Cost of the passphrase envelope next to the bare primitives over the same
// bytes: AES-128-CBC with PKCS #7 padding plus HMAC-SHA1, keyed directly,
// without the key stretch and the key check; and the share of one key
// stretch in a seal of 1 KiB. Each pair is measured side by side
// (bench_support.h).
#include "bench_support.h"
#include "envelope.h"

#include <benchmark/benchmark.h>

#include <cryptopp/filters.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace CryptoPP;

namespace {

const char* const kPassphrase = "Benchmark passphrase of sixty-four printable ASCII characters..";
const byte kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const byte kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
const byte kMacKey[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

std::string sampleText(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('A' + i % 53);
    return text;
}

// Both sides write into buffers kept across iterations, so that the figures
// show the cryptography and the pipeline, not fresh pages of the allocator.

void envelopeSeal(const std::string& text, std::string& sealed)
{
    sealed.clear();
    StringSource(text, true, new AESEncryptorWithMAC(kPassphrase, new StringSink(sealed)));
}

// AES-128-CBC with PKCS #7 padding of text || HMAC-SHA1(text), called directly.
void bareSeal(const std::string& text, std::string& sealed)
{
    HMAC<SHA1> mac(kMacKey, sizeof kMacKey);
    CBC_Mode<AES>::Encryption cipher(kKey, sizeof kKey, kIv);
    const size_t whole = text.size() / 16 * 16;
    byte tail[16 + 20 + 16];
    const size_t rest = text.size() - whole;
    std::memcpy(tail, text.data() + whole, rest);
    mac.CalculateDigest(tail + rest, reinterpret_cast<const byte*>(text.data()), text.size());
    const size_t pad = 16 - (rest + 20) % 16;
    std::memset(tail + rest + 20, static_cast<int>(pad), pad);
    const size_t tailLength = rest + 20 + pad;

    sealed.resize(whole + tailLength);
    byte* out = reinterpret_cast<byte*>(&sealed[0]);
    cipher.ProcessData(out, reinterpret_cast<const byte*>(text.data()), whole);
    cipher.ProcessData(out + whole, tail, tailLength);
}

void envelopeOpen(const std::string& sealed, std::string& opened)
{
    opened.clear();
    StringSource(sealed, true, new AESDecryptorWithMAC(kPassphrase, new StringSink(opened), true));
}

// Decrypts, checks and drops the padding, verifies the tag; throws as the envelope would.
void bareOpen(const std::string& sealed, std::string& opened)
{
    HMAC<SHA1> mac(kMacKey, sizeof kMacKey);
    CBC_Mode<AES>::Decryption cipher(kKey, sizeof kKey, kIv);
    opened.resize(sealed.size());
    byte* out = reinterpret_cast<byte*>(&opened[0]);
    cipher.ProcessData(out, reinterpret_cast<const byte*>(sealed.data()), sealed.size());
    const size_t pad = out[sealed.size() - 1];
    if (pad < 1 || pad > 16 || sealed.size() < pad + 20)
        throw InvalidCiphertext("bad padding");
    const size_t length = sealed.size() - pad - 20;
    if (!mac.VerifyDigest(out + length, out, length))
        throw HashVerificationFilter::HashVerificationFailed();
    opened.resize(length);
}

const int kSizes[] = {1 << 10, 1 << 16, 1 << 20};

// Seals and opens of one text of `size` bytes, each into a buffer kept across calls.
struct Texts {
    explicit Texts(int size) : text(sampleText(static_cast<size_t>(size)))
    {
        envelopeSeal(text, envelopeSealed);
        bareSeal(text, bareSealed);
        std::string opened;
        bareOpen(bareSealed, opened);
        if (opened != text) std::abort();
    }
    std::string text, envelopeSealed, bareSealed, out;
};

const double SECONDS_PER_CASE = 1.5;

void registerAll()
{
    using tarn::bench::Side;
    for (int size : kSizes) {
        const std::string arg = "/" + std::to_string(size);
        auto texts = std::make_shared<Texts>(size);
        tarn::bench::registerPair(
            "envelope/seal" + arg,
            [texts] { return Side{[texts] { envelopeSeal(texts->text, texts->out); benchmark::DoNotOptimize(texts->out.data()); }, {}}; },
            [texts] { return Side{[texts] { bareSeal(texts->text, texts->out); benchmark::DoNotOptimize(texts->out.data()); }, {}}; },
            SECONDS_PER_CASE);
        tarn::bench::registerPair(
            "envelope/open" + arg,
            [texts] { return Side{[texts] { envelopeOpen(texts->envelopeSealed, texts->out); benchmark::DoNotOptimize(texts->out.data()); }, {}}; },
            [texts] { return Side{[texts] { bareOpen(texts->bareSealed, texts->out); benchmark::DoNotOptimize(texts->out.data()); }, {}}; },
            SECONDS_PER_CASE);
    }
    // One stretch of passphrase and salt into key and IV: the fixed cost of every seal and open.
    auto small = std::make_shared<Texts>(kSizes[0]);
    tarn::bench::registerPair(
        "envelope/key_stretch_vs_seal/1024",
        [] {
            return Side{[] {
                            const std::string input = std::string(kPassphrase) + "saltsalt";
                            byte out[32];
                            Mash(reinterpret_cast<const byte*>(input.data()), input.size(), out, sizeof out, 200);
                            benchmark::DoNotOptimize(out);
                        },
                        {}};
        },
        [small] { return Side{[small] { envelopeSeal(small->text, small->out); benchmark::DoNotOptimize(small->out.data()); }, {}}; },
        SECONDS_PER_CASE);
}

void printTables(const tarn::bench::RunFiguresReporter& reporter)
{
    tarn::bench::FigureTable table(reporter, "envelope against the bare primitives", "envelope", "bare");
    for (const char* operation : {"seal", "open"})
        for (int size : kSizes)
            table.row(std::string(operation) + " " + std::to_string(size / 1024) + " KiB",
                      std::string("envelope/") + operation + "/" + std::to_string(size));
    table.print();
    tarn::bench::FigureTable stretch(reporter, "one key stretch against an envelope seal of 1 KiB", "stretch", "seal");
    stretch.row("32 bytes, 200 rounds", "envelope/key_stretch_vs_seal/1024");
    stretch.print();
}

} // namespace

int main(int argc, char** argv)
{
    registerAll();
    tarn::bench::RunFiguresReporter reporter;
    return tarn::bench::runAndPrint(argc, argv, reporter, [&reporter] { printTables(reporter); });
}
