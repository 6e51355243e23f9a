// A second, independent implementation of the sealed store format, written on
// OpenSSL's EVP interface (SHA-1, HMAC-SHA1, AES-128-CBC), so that tests can
// check what the envelope writes byte for byte and hand it streams that the
// envelope did not make.
//
// Format: salt (8) | AES-128-CBC( keycheck(16) | plaintext | HMAC-SHA1 tag(20) | PKCS #7 padding ),
// key and IV = stretch(P || salt, 32 bytes, 200 rounds), MAC key = stretch(P, 16 bytes, 1 round),
// key check = first 16 bytes of SHA-1(P || salt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn {
namespace test {
namespace openssl {

std::string sha1(const std::string& data);
std::string hmacSha1(const std::string& key, const std::string& message);

// The iterated SHA-1 stretch: slot counters are byte offsets, high byte first;
// later rounds hash the whole buffer rounded up to 20 bytes.
std::string stretch(const std::string& input, std::size_t length, int iterations);

// AES-128-CBC without padding; `data` must be a whole number of 16-byte blocks.
std::string cbcEncrypt(const std::string& key, const std::string& iv, const std::string& data);
std::string cbcDecrypt(const std::string& key, const std::string& iv, const std::string& data);

// Everything the format derives from a passphrase and a salt.
struct EnvelopeKeys {
    std::string key;       // 16
    std::string iv;        // 16
    std::string keyCheck;  // 16
    std::string macKey;    // 16
};
EnvelopeKeys deriveKeys(const std::string& passphrase, const std::string& salt);

// The salt a sealer makes at calendar time `seconds` with processor clock `clockValue`.
std::string saltFor(const std::string& passphrase, std::int64_t seconds, std::int32_t clockValue);

// A sealed stream taken apart without judging it.
struct SealedLayers {
    std::string salt;       // bytes 0 to 7
    std::string keyCheck;   // the decrypted first block
    std::string plaintext;  // between key check and tag
    std::string tag;        // the 20 bytes before the padding
    std::string padding;    // the padding bytes as found
};

// Decrypts `sealed` with the passphrase and splits it. False, with a reason,
// when the length is not 8 plus two or more whole blocks or the last byte is
// not a padding length from 1 to 16.
bool splitSealed(const std::string& passphrase, const std::string& sealed, SealedLayers& layers, std::string& reason);

// Opens and checks key check, padding and tag. False, with a reason, on any fault.
bool openSealed(const std::string& passphrase, const std::string& sealed, std::string& plaintext, std::string& reason);

// Seals `plaintext` with the given 8-byte salt.
std::string seal(const std::string& passphrase, const std::string& plaintext, const std::string& salt);

// Seals a stream that follows the key check as given (tag and padding
// included by the caller): `body` must make the stream whole blocks.
std::string sealRawBody(const std::string& passphrase, const std::string& salt, const std::string& body);

} // namespace openssl
} // namespace test
} // namespace tarn
