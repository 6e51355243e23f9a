// Text sealed and opened as the store seals its file, for tests that write
// store files by hand or read back what the store wrote. Needs the store
// library (the envelope and the store's passphrase).
#pragma once

#include "envelope.h"
#include "passphrase.h"

#include <cryptopp/filters.h>

#include <string>

namespace tarn {
namespace test {

// The text sealed with `passphrase`.
inline std::string seal(const std::string& text, const char* passphrase)
{
    std::string sealed;
    CryptoPP::StringSource source(text, true,
                                  new CryptoPP::AESEncryptorWithMAC(passphrase, new CryptoPP::StringSink(sealed)));
    return sealed;
}

// The text sealed with the store's passphrase, as the store file would hold it.
inline std::string seal(const std::string& text)
{
    const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
    return seal(text, passphrase.data());
}

// The text of a stream sealed with the store's passphrase; throws the
// envelope's exception when the stream does not open.
inline std::string openSealed(const std::string& sealed)
{
    const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
    std::string text;
    CryptoPP::StringSource source(sealed, true,
                                  new CryptoPP::AESDecryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(text)));
    return text;
}

} // namespace test
} // namespace tarn
