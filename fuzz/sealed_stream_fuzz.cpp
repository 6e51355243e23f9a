// Fuzz target: opening a sealed stream. The first byte picks the way the
// stream is fed to the opener (throw flag, whole or in two pieces, and where
// they split); the rest is the stream. Properties:
//   - opening fails only with the envelope's two error types: an integrity
//     failure or malformed ciphertext;
//   - fed whole or in two pieces, the outcome and the output are the same;
//   - what opens with the throw flag on seals again into a stream that
//     opens to the same bytes.
#include "fuzz_support.h"

#include "envelope.h"

#include <cryptopp/filters.h>

#include <string>

namespace {

struct Outcome {
    bool opened = false;
    int errorType = -1;
    std::string output;
    bool operator==(const Outcome& other) const
    {
        return opened == other.opened && errorType == other.errorType && (!opened || output == other.output);
    }
};

Outcome open(const std::string& stream, bool throwFlag, std::size_t split)
{
    Outcome outcome;
    try {
        CryptoPP::AESDecryptorWithMAC opener(tarn::fuzz::STREAM_PASSPHRASE, new CryptoPP::StringSink(outcome.output),
                                            throwFlag);
        const CryptoPP::byte* bytes = reinterpret_cast<const CryptoPP::byte*>(stream.data());
        if (split > 0 && split < stream.size()) {
            opener.Put(bytes, split);
            opener.Put(bytes + split, stream.size() - split);
        } else {
            opener.Put(bytes, stream.size());
        }
        opener.MessageEnd();
        outcome.opened = true;
    } catch (const CryptoPP::Exception& error) {
        outcome.errorType = error.GetErrorType();
    }
    return outcome;
}

std::string seal(const std::string& text)
{
    std::string sealed;
    CryptoPP::StringSource source(text, true,
                                  new CryptoPP::AESEncryptorWithMAC(tarn::fuzz::STREAM_PASSPHRASE,
                                                                    new CryptoPP::StringSink(sealed)));
    return sealed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::string stream = tarn::fuzz::textOf(data + 1, size - 1);
    const bool throwFlag = (mode & 1) != 0;
    // The split falls anywhere in the stream, the header's edges included.
    const std::size_t split = stream.empty() ? 0 : (static_cast<std::size_t>(mode >> 1) * 7) % (stream.size() + 1);

    const Outcome whole = open(stream, throwFlag, 0);
    if (!whole.opened)
        tarn::fuzz::require(whole.errorType == CryptoPP::Exception::DATA_INTEGRITY_CHECK_FAILED ||
                                whole.errorType == CryptoPP::Exception::INVALID_DATA_FORMAT,
                            "opening fails only by integrity or ciphertext format");
    tarn::fuzz::require(open(stream, throwFlag, split) == whole, "pieces open as the whole stream does");

    if (whole.opened && throwFlag) {
        const Outcome again = open(seal(whole.output), true, 0);
        tarn::fuzz::require(again.opened && again.output == whole.output, "an opened text seals and opens again");
    }
    return 0;
}
