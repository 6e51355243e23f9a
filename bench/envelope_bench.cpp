// Cost of the passphrase envelope next to the bare primitives over the same
// bytes: AES-128-CBC with PKCS #7 padding plus HMAC-SHA1, keyed directly,
// without the key stretch and the key check. Also the fixed cost of one key
// stretch. After the runs a summary gives envelope time / bare time per size.
#include "bench_support.h"
#include "envelope.h"

#include <benchmark/benchmark.h>

#include <cryptopp/filters.h>

#include <cstdio>
#include <cstring>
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

void BM_SealEnvelope(benchmark::State& state)
{
    const std::string text = sampleText(static_cast<size_t>(state.range(0)));
    std::string sealed;
    for (auto _ : state) {
        envelopeSeal(text, sealed);
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SealBare(benchmark::State& state)
{
    const std::string text = sampleText(static_cast<size_t>(state.range(0)));
    std::string sealed;
    for (auto _ : state) {
        bareSeal(text, sealed);
        benchmark::DoNotOptimize(sealed.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenEnvelope(benchmark::State& state)
{
    std::string sealed;
    envelopeSeal(sampleText(static_cast<size_t>(state.range(0))), sealed);
    std::string opened;
    for (auto _ : state) {
        envelopeOpen(sealed, opened);
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenBare(benchmark::State& state)
{
    const std::string text = sampleText(static_cast<size_t>(state.range(0)));
    std::string sealed;
    bareSeal(text, sealed);
    std::string opened;
    bareOpen(sealed, opened);
    if (opened != text) {
        state.SkipWithError("bare round trip differs");
        return;
    }
    for (auto _ : state) {
        bareOpen(sealed, opened);
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One stretch of passphrase and salt into key and IV: the fixed cost of every seal and open.
void BM_KeyStretch(benchmark::State& state)
{
    const std::string input = std::string(kPassphrase) + "saltsalt";
    byte out[32];
    for (auto _ : state) {
        Mash(reinterpret_cast<const byte*>(input.data()), input.size(), out, sizeof out, 200);
        benchmark::DoNotOptimize(out);
    }
}

const int kSizes[] = {1 << 10, 1 << 16, 1 << 20};

void registerSized(const char* name, void (*function)(benchmark::State&))
{
    auto* bench = benchmark::RegisterBenchmark(name, function);
    for (int size : kSizes)
        bench->Arg(size);
}

void printRatios(const tarn::bench::RunTimesReporter& reporter)
{
    std::printf("\nenvelope / bare (time per operation, same run)\n");
    for (const char* operation : {"Seal", "Open"}) {
        for (int size : kSizes) {
            const std::string suffix = "/" + std::to_string(size);
            double ratio = 0;
            if (!reporter.ratio(std::string("BM_") + operation + "Envelope" + suffix,
                                std::string("BM_") + operation + "Bare" + suffix, ratio))
                continue;
            std::printf("  %-4s %8d bytes: %6.2f\n", operation, size, ratio);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    registerSized("BM_SealEnvelope", BM_SealEnvelope);
    registerSized("BM_SealBare", BM_SealBare);
    registerSized("BM_OpenEnvelope", BM_OpenEnvelope);
    registerSized("BM_OpenBare", BM_OpenBare);
    benchmark::RegisterBenchmark("BM_KeyStretch", BM_KeyStretch);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    tarn::bench::RunTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
