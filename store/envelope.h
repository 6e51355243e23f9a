// The passphrase envelope: AES-128-CBC with PKCS #7 padding, key and IV
// stretched from the passphrase and an 8-byte salt, a 16-byte key check at the
// head of the ciphertext and an HMAC-SHA1 tag of the plaintext inside it.
//
// Sealed format: salt (8 bytes, clear) | CBC( keycheck(16) | plaintext | tag(20) | padding ).
// A plaintext of n bytes seals to 8 + 16 * ((n + 36) / 16 + 1) bytes.
//
// Built as four filters of the Crypto++ pipeline, so bytes stream from a source
// through the envelope into a sink; no whole message is held: an opener keeps
// back the 24-byte header, one cipher block and the 20-byte tag, a sealer less
// than one block.
//
// Each filter takes ownership of its attachment. A filter is used by one thread
// at a time; separate chains share nothing. Every buffer that holds material
// derived from the passphrase is wiped before it is freed, and so is each
// filter's copy of the passphrase.
#pragma once

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <memory>
#include <string>

namespace CryptoPP {

// Stretches input to outputLength bytes by `iterations` rounds of SHA-1. The
// first round hashes, for each 20-byte slot of the work buffer, a two-byte
// big-endian counter equal to the slot's byte offset followed by the input;
// each later round hashes the counter followed by the whole previous work
// buffer (rounded up to a multiple of 20). Fewer than one iteration counts as
// one. Throws InvalidArgument ("Mash: output legnth too large") when
// outputLength exceeds 65535; output is then untouched.
void Mash(const byte* input, size_t inputLength, byte* output, size_t outputLength, int iterations);

enum DecryptorState { AwaitingKeyCheck = 0, KeyAccepted = 1, KeyRejected = 2 };

// Seals a message: writes the 8-byte salt (made from the passphrase, the time
// and the processor clock), then the CBC ciphertext of the key check and the
// message with PKCS #7 padding. Reports no failure of its own; errors of the
// attachment pass through.
class AESEncryptor : public ProxyFilter {
public:
    AESEncryptor(const char* passphrase, BufferedTransformation* attachment = nullptr);
    AESEncryptor(const byte* passphrase, size_t passphraseLength, BufferedTransformation* attachment = nullptr);
    virtual ~AESEncryptor();

protected:
    // Runs once per message, on its first bytes or at its end when it is empty.
    void FirstPut(const byte* inString) override;
    void LastPut(const byte* inString, size_t length) override;

private:
    SecByteBlock m_passphrase;
    CBC_Mode<AES>::Encryption m_cipher;
};

// Opens a sealed message: checks the key check as soon as the 24-byte header
// has arrived (before any plaintext is passed on), then decrypts the rest.
// Its output is the key-check-free plaintext stream (for a sealed message of
// AESEncryptorWithMAC, the plaintext followed by its tag).
//
// With the throw flag on, a rejected key or a message shorter than the header
// throws KeyBadErr. With it off, a rejected key only sets the state and the
// message is decrypted with the derived key regardless. Malformed ciphertext
// (length, padding) throws InvalidCiphertext in either mode.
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

    // AwaitingKeyCheck before the header of a message and after each completed
    // message; KeyAccepted or KeyRejected after the key check; KeyRejected
    // when a message ended before its header was complete.
    DecryptorState GetState() const { return m_state; }

protected:
    // Runs once per message with its first 24 bytes.
    void FirstPut(const byte* inString) override;
    void LastPut(const byte* inString, size_t length) override;

private:
    DecryptorState m_state;
    SecByteBlock m_passphrase;
    CBC_Mode<AES>::Decryption m_cipher;
    bool m_throwException;
};

// Seals with a tag: the HMAC-SHA1 of the plaintext is appended to it before
// encryption, all through an inner chain HashFilter -> AESEncryptor.
class AESEncryptorWithMAC : public ProxyFilter {
public:
    AESEncryptorWithMAC(const char* passphrase, BufferedTransformation* attachment = nullptr);
    AESEncryptorWithMAC(const byte* passphrase, size_t passphraseLength, BufferedTransformation* attachment = nullptr);
    virtual ~AESEncryptorWithMAC();

protected:
    void FirstPut(const byte* inString) override;
    void LastPut(const byte* inString, size_t length) override;

private:
    std::unique_ptr<HMAC<SHA1>> m_mac;
};

// Opens a sealed message and verifies its tag, through an inner chain
// AESDecryptor -> HashVerificationFilter. Plaintext reaches the attachment
// before the tag is checked: a caller must discard the output of an open that
// threw. With the throw flag on, a tag that does not match throws MACBadErr at
// the end of the message, after the length and padding checks; with it off,
// the result is only recorded for LastMacVerified.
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

    // The state of the inner AESDecryptor.
    DecryptorState GetState() const;
    // Whether the tag of the last completed message matched; false before any.
    bool LastMacVerified() const;

protected:
    void FirstPut(const byte* inString) override;
    void LastPut(const byte* inString, size_t length) override;

private:
    std::unique_ptr<HMAC<SHA1>> m_mac;
    HashVerificationFilter* m_hashVerifier;
    bool m_throwException;
};

} // namespace CryptoPP
