// The passphrase envelope: AES-128-CBC with PKCS #7 padding, key and IV
// stretched from the passphrase and an 8-byte salt, a 16-byte key check at the
// head of the ciphertext and an HMAC-SHA1 tag of the plaintext inside it.
//
// Sealed format: salt (8 bytes, clear) | CBC( keycheck(16) | plaintext | tag(20) | padding ).
// Built as four filters of the Crypto++ pipeline, so bytes stream from a source
// through the envelope into a sink; no whole message is held.
#pragma once

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <string>

namespace CryptoPP {

// Stretches input to outputLength bytes by `iterations` rounds of SHA-1 with a
// two-byte offset counter. Throws InvalidArgument ("Mash: output legnth too
// large") when outputLength exceeds 65535.
void Mash(const byte* input, size_t inputLength, byte* output, size_t outputLength, int iterations);

enum DecryptorState { AwaitingKeyCheck = 0, KeyAccepted = 1, KeyRejected = 2 };

// Seals a message: writes the salt, then the CBC ciphertext of key check and message.
class AESEncryptor : public ProxyFilter {
public:
    AESEncryptor(const char* passphrase, BufferedTransformation* attachment = nullptr);
    AESEncryptor(const byte* passphrase, size_t passphraseLength, BufferedTransformation* attachment = nullptr);
    virtual ~AESEncryptor();

protected:
    void FirstPut(const byte* inString) override;
    void LastPut(const byte* inString, size_t length) override;

private:
    SecByteBlock m_passphrase;
    CBC_Mode<AES>::Encryption m_cipher;
};

// Opens a sealed message: checks the key check, then decrypts the rest.
class AESDecryptor : public ProxyFilter {
public:
    // Integrity failure (error type DATA_INTEGRITY_CHECK_FAILED).
    class Err : public Exception {
    public:
        explicit Err(const std::string& message) : Exception(DATA_INTEGRITY_CHECK_FAILED, message) {}
    };
    class KeyBadErr : public Err {
    public:
        KeyBadErr() : Err("AESDecryptor: cannot decrypt message with this passphrase") {}
    };

    AESDecryptor(const char* passphrase, BufferedTransformation* attachment = nullptr, bool throwException = true);
    AESDecryptor(const byte* passphrase, size_t passphraseLength, BufferedTransformation* attachment = nullptr,
                 bool throwException = true);
    virtual ~AESDecryptor();

    DecryptorState GetState() const { return m_state; }

protected:
    void FirstPut(const byte* inString) override;
    void LastPut(const byte* inString, size_t length) override;

private:
    DecryptorState m_state;
    SecByteBlock m_passphrase;
    CBC_Mode<AES>::Decryption m_cipher;
    bool m_throwException;
};

// Seals with a tag: HMAC-SHA1 of the plaintext appended before encryption.
class AESEncryptorWithMAC : public ProxyFilter {
public:
    AESEncryptorWithMAC(const char* passphrase, BufferedTransformation* attachment = nullptr);
    AESEncryptorWithMAC(const byte* passphrase, size_t passphraseLength, BufferedTransformation* attachment = nullptr);
    virtual ~AESEncryptorWithMAC();

protected:
    void FirstPut(const byte* inString) override;
    void LastPut(const byte* inString, size_t length) override;

private:
    HMAC<SHA1>* m_mac;
};

// Opens a sealed message and verifies its tag.
class AESDecryptorWithMAC : public ProxyFilter {
public:
    class MACBadErr : public AESDecryptor::Err {
    public:
        MACBadErr() : AESDecryptor::Err("AESDecryptorWithMAC: MAC check failed") {}
    };

    AESDecryptorWithMAC(const char* passphrase, BufferedTransformation* attachment = nullptr, bool throwException = true);
    AESDecryptorWithMAC(const byte* passphrase, size_t passphraseLength, BufferedTransformation* attachment = nullptr,
                        bool throwException = true);
    virtual ~AESDecryptorWithMAC();

    DecryptorState GetState() const;
    // Whether the tag of the last completed message matched.
    bool LastMacVerified() const;

protected:
    void FirstPut(const byte* inString) override;
    void LastPut(const byte* inString, size_t length) override;

private:
    HMAC<SHA1>* m_mac;
    HashVerificationFilter* m_hashVerifier;
    bool m_throwException;
};

} // namespace CryptoPP
