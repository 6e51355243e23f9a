/*
 * Seals and opens store streams with OpenSSL's primitives, keeping no state between calls. Both
 * directions start from deriveKeys, which turns passphrase and salt into the cipher key, IV, key
 * check and MAC key. seal appends tag and padding and passes the body to sealRawBody, which puts
 * the key check in front and encrypts; splitSealed decrypts and cuts the layers apart, and
 * openSealed then compares them with what it computes itself. Cipher and digest failures are
 * thrown, while a stream that does not fit gives false and a reason.
 */
#include "openssl_envelope.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace tarn {
namespace test {
namespace openssl {

namespace {

const std::size_t SALT = 8;
const std::size_t BLOCK = 16;
const std::size_t TAG = 20;

const unsigned char* bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string cbc(const std::string& key, const std::string& iv, const std::string& data, bool encrypt)
{
    // EVP takes key and IV as bare pointers and reads 16 bytes from each, so a shorter string
    // would be read past its end.
    if (key.size() != BLOCK || iv.size() != BLOCK || data.size() % BLOCK != 0)
        throw std::invalid_argument("cbc: key, IV and data must be whole 16-byte blocks");
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0) != 1)
        throw std::runtime_error("cbc: cipher set-up failed");
    // OpenSSL would otherwise add padding when encrypting, and check and strip it when decrypting;
    // splitSealed needs the padding bytes as they stand.
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    // One block of room beyond the input for what the cipher may write; the resize below cuts the
    // text to the bytes really written.
    std::string out(data.size() + BLOCK, '\0');
    int written = 0;
    int finalWritten = 0;
    auto* target = reinterpret_cast<unsigned char*>(&out[0]);
    if (EVP_CipherUpdate(context.get(), target, &written, bytes(data), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), target + written, &finalWritten) != 1)
        throw std::runtime_error("cbc: cipher failed");
    out.resize(static_cast<std::size_t>(written + finalWritten));
    return out;
}

} // namespace

std::string sha1(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("sha1 failed");
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string hmacSha1(const std::string& key, const std::string& message)
{
    unsigned char tag[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), bytes(message), message.size(),
                   tag, sizeof tag, &length))
        throw std::runtime_error("hmac failed");
    return std::string(reinterpret_cast<char*>(tag), length);
}

std::string stretch(const std::string& input, std::size_t length, int iterations)
{
    // Rounds up to whole digests: 32 bytes give 51 / 20 * 20 = 40, so two slots, and 16 bytes give
    // 20, one slot.
    const std::size_t rounded = (length + TAG - 1) / TAG * TAG;
    auto counter = [](std::size_t offset) {
        return std::string{static_cast<char>((offset >> 8) & 0xff), static_cast<char>(offset & 0xff)};
    };
    std::string work;
    for (std::size_t offset = 0; offset < rounded; offset += TAG)
        work += sha1(counter(offset) + input);
    // The pass above was round one, so one iteration skips this loop. Each slot hashes the whole
    // buffer of the round before, hence the copy. Bytes beyond `length` feed every round too and
    // are cut off at the end alone.
    for (int round = 1; round < iterations; ++round) {
        const std::string previous = work;
        work.clear();
        for (std::size_t offset = 0; offset < rounded; offset += TAG)
            work += sha1(counter(offset) + previous);
    }
    return work.substr(0, length);
}

std::string cbcEncrypt(const std::string& key, const std::string& iv, const std::string& data)
{
    return cbc(key, iv, data, true);
}

std::string cbcDecrypt(const std::string& key, const std::string& iv, const std::string& data)
{
    return cbc(key, iv, data, false);
}

EnvelopeKeys deriveKeys(const std::string& passphrase, const std::string& salt)
{
    EnvelopeKeys keys;
    // One 32-byte stretch supplies both: the first 16 bytes are the key, the next 16 the IV.
    const std::string keyAndIv = stretch(passphrase + salt, 2 * BLOCK, 200);
    keys.key = keyAndIv.substr(0, BLOCK);
    keys.iv = keyAndIv.substr(BLOCK, BLOCK);
    keys.keyCheck = sha1(passphrase + salt).substr(0, BLOCK);
    // The salt is left out here, so the same plaintext and passphrase give the same tag under
    // every salt.
    keys.macKey = stretch(passphrase, BLOCK, 1);
    return keys;
}

std::string saltFor(const std::string& passphrase, std::int64_t seconds, std::int32_t clockValue)
{
    std::string input = passphrase;
    // Hashed as 8 bytes, low byte first, whatever the machine's byte order: 258 gives 02 01 and
    // six zero bytes. The clock value follows as 4 bytes in the same way.
    const auto time = static_cast<std::uint64_t>(seconds);
    for (int i = 0; i < 8; ++i)
        input += static_cast<char>((time >> (8 * i)) & 0xff);
    const auto clock = static_cast<std::uint32_t>(clockValue);
    for (int i = 0; i < 4; ++i)
        input += static_cast<char>((clock >> (8 * i)) & 0xff);
    return sha1(input).substr(0, SALT);
}

bool splitSealed(const std::string& passphrase, const std::string& sealed, SealedLayers& layers, std::string& reason)
{
    // The least is 8 + 32 = 40 bytes. The size is tested first, so the subtraction cannot wrap; 50
    // bytes fail because 42 is not a multiple of 16.
    if (sealed.size() < SALT + 2 * BLOCK || (sealed.size() - SALT) % BLOCK != 0) {
        reason = "length " + std::to_string(sealed.size()) + " is not 8 plus two or more blocks";
        return false;
    }
    layers.salt = sealed.substr(0, SALT);
    const EnvelopeKeys keys = deriveKeys(passphrase, layers.salt);
    const std::string stream = cbcDecrypt(keys.key, keys.iv, sealed.substr(SALT));
    const auto pad = static_cast<unsigned char>(stream.back());
    if (pad < 1 || pad > BLOCK) {
        reason = "padding byte " + std::to_string(pad) + " out of range";
        return false;
    }
    layers.keyCheck = stream.substr(0, BLOCK);
    layers.padding = stream.substr(stream.size() - pad);
    // Cannot wrap: the stream has at least 32 bytes and pad is at most 16. A sealed empty text has
    // 56 bytes, so a stream of 48 with pad 12, which leaves 20 bytes here, all of them tag.
    const std::string inner = stream.substr(BLOCK, stream.size() - BLOCK - pad);
    // With fewer than 20 bytes left, all of them go to the tag and the plaintext stays empty;
    // openSealed then refuses the tag by its size.
    const std::size_t tagAt = inner.size() >= TAG ? inner.size() - TAG : 0;
    layers.plaintext = inner.substr(0, tagAt);
    layers.tag = inner.substr(tagAt);
    return true;
}

bool openSealed(const std::string& passphrase, const std::string& sealed, std::string& plaintext, std::string& reason)
{
    SealedLayers layers;
    if (!splitSealed(passphrase, sealed, layers, reason))
        return false;
    const EnvelopeKeys keys = deriveKeys(passphrase, layers.salt);
    // A wrong passphrase usually fails earlier, on the padding byte in splitSealed, so the reason
    // given for it varies.
    if (layers.keyCheck != keys.keyCheck) {
        reason = "key check differs";
        return false;
    }
    // splitSealed looked at the last byte alone; here each of the n padding bytes must hold n.
    if (layers.padding != std::string(layers.padding.size(), static_cast<char>(layers.padding.size()))) {
        reason = "padding bytes differ";
        return false;
    }
    if (layers.tag.size() != TAG || layers.tag != hmacSha1(keys.macKey, layers.plaintext)) {
        reason = "tag differs";
        return false;
    }
    // Written after the last check, so a refused stream leaves the caller's string as it was.
    plaintext = layers.plaintext;
    return true;
}

std::string sealRawBody(const std::string& passphrase, const std::string& salt, const std::string& body)
{
    const EnvelopeKeys keys = deriveKeys(passphrase, salt);
    return salt + cbcEncrypt(keys.key, keys.iv, keys.keyCheck + body);
}

std::string seal(const std::string& passphrase, const std::string& plaintext, const std::string& salt)
{
    const EnvelopeKeys keys = deriveKeys(passphrase, salt);
    std::string body = plaintext + hmacSha1(keys.macKey, plaintext);
    // Counts the key check block that sealRawBody adds. Always 1 to 16: a 12-byte text makes a
    // body of 32, and 48 % 16 = 0 gives a full block of 16.
    const std::size_t pad = BLOCK - (BLOCK + body.size()) % BLOCK;
    body.append(pad, static_cast<char>(pad));
    return sealRawBody(passphrase, salt, body);
}

} // namespace openssl
} // namespace test
} // namespace tarn
