#include "envelope.h"

#include <cryptopp/misc.h>

#include <cstdint>
#include <cstring>
#include <ctime>

namespace CryptoPP {

namespace {

const size_t SALT_LENGTH = 8;
const size_t BLOCK_SIZE = AES::BLOCKSIZE;                  // 16, also the key-check length
const size_t KEY_LENGTH = AES::DEFAULT_KEYLENGTH;          // 16: AES-128
const size_t HEADER_LENGTH = SALT_LENGTH + BLOCK_SIZE;     // what the opener gathers before decrypting
const size_t MAC_KEY_LENGTH = 16;
const int KEY_ITERATIONS = 200;
const size_t MAX_MASH_OUTPUT = 65535;

const byte* textBytes(const char* text)
{
    return reinterpret_cast<const byte*>(text);
}

size_t textLength(const char* text)
{
    return text ? std::strlen(text) : 0;
}

// Writes value into out[0 .. count) lowest byte first, whatever the host's byte order.
void putLittleEndian(std::uint64_t value, byte* out, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<byte>(value >> (8 * i));
}

// key = first 16 bytes, IV = next 16 bytes of Mash(P || salt, 32, 200).
void DeriveKeyAndIV(const SecByteBlock& passphrase, const byte* salt, SecByteBlock& key, SecByteBlock& iv)
{
    SecByteBlock input(passphrase.size() + SALT_LENGTH);
    if (passphrase.size() > 0)
        std::memcpy(input.data(), passphrase.data(), passphrase.size());
    std::memcpy(input.data() + passphrase.size(), salt, SALT_LENGTH);

    SecByteBlock stretched(KEY_LENGTH + BLOCK_SIZE);
    Mash(input.data(), input.size(), stretched.data(), stretched.size(), KEY_ITERATIONS);
    key.Assign(stretched.data(), KEY_LENGTH);
    iv.Assign(stretched.data() + KEY_LENGTH, BLOCK_SIZE);
}

// The HMAC-SHA1 object keyed with Mash(P, 16, 1); it does not depend on the salt.
std::unique_ptr<HMAC<SHA1>> MakeEnvelopeMac(const byte* passphrase, size_t passphraseLength)
{
    SecByteBlock macKey(MAC_KEY_LENGTH);
    Mash(passphrase, passphraseLength, macKey.data(), macKey.size(), 1);
    return std::unique_ptr<HMAC<SHA1>>(new HMAC<SHA1>(macKey.data(), macKey.size()));
}

// The first 16 bytes of SHA-1(P || salt).
void computeKeyCheck(const SecByteBlock& passphrase, const byte* salt, SecByteBlock& keyCheck)
{
    SHA1 hash;
    SecByteBlock digest(SHA1::DIGESTSIZE);
    hash.Update(passphrase.data(), passphrase.size());
    hash.Update(salt, SALT_LENGTH);
    hash.Final(digest.data());
    keyCheck.Assign(digest.data(), BLOCK_SIZE);
}

// The first 8 bytes of SHA-1(P || time || clock), with the calendar time as a
// little-endian 64-bit and the processor clock as a little-endian 32-bit
// integer. No random source is used.
void computeSalt(const SecByteBlock& passphrase, SecByteBlock& salt)
{
    byte timeBytes[8];
    byte clockBytes[4];
    putLittleEndian(static_cast<std::uint64_t>(static_cast<std::int64_t>(std::time(nullptr))), timeBytes, 8);
    putLittleEndian(static_cast<std::uint32_t>(std::clock()), clockBytes, 4);

    SHA1 hash;
    SecByteBlock digest(SHA1::DIGESTSIZE);
    hash.Update(passphrase.data(), passphrase.size());
    hash.Update(timeBytes, sizeof timeBytes);
    hash.Update(clockBytes, sizeof clockBytes);
    hash.Final(digest.data());
    salt.Assign(digest.data(), SALT_LENGTH);
}

} // namespace

void Mash(const byte* input, size_t inputLength, byte* output, size_t outputLength, int iterations)
{
    if (outputLength > MAX_MASH_OUTPUT)
        throw InvalidArgument("Mash: output legnth too large");

    const size_t digestSize = SHA1::DIGESTSIZE;
    const size_t bufferSize = RoundUpToMultipleOf(outputLength, digestSize);
    SecByteBlock work(bufferSize);
    SecByteBlock previous(bufferSize);
    SHA1 hash;
    byte counter[2];

    // The counter is the slot's byte offset (0x0000, 0x0014, 0x0028, ...), not its number.
    for (size_t i = 0; i < outputLength; i += digestSize) {
        counter[0] = static_cast<byte>(i >> 8);
        counter[1] = static_cast<byte>(i);
        hash.Update(counter, 2);
        hash.Update(input, inputLength);
        hash.Final(work.data() + i);
    }

    // Later rounds hash the whole rounded-up buffer, including the bytes beyond outputLength.
    for (int round = 1; round < iterations && bufferSize > 0; ++round) {
        std::memcpy(previous.data(), work.data(), bufferSize);
        for (size_t i = 0; i < bufferSize; i += digestSize) {
            counter[0] = static_cast<byte>(i >> 8);
            counter[1] = static_cast<byte>(i);
            hash.Update(counter, 2);
            hash.Update(previous.data(), bufferSize);
            hash.Final(work.data() + i);
        }
    }

    if (outputLength > 0)
        std::memcpy(output, work.data(), outputLength);
}

// ---- AESEncryptor -----------------------------------------------------------

AESEncryptor::AESEncryptor(const char* passphrase, BufferedTransformation* attachment)
    : ProxyFilter(nullptr, 0, 0, attachment), m_passphrase(textBytes(passphrase), textLength(passphrase))
{
}

AESEncryptor::AESEncryptor(const byte* passphrase, size_t passphraseLength, BufferedTransformation* attachment)
    : ProxyFilter(nullptr, 0, 0, attachment), m_passphrase(passphrase, passphraseLength)
{
}

AESEncryptor::~AESEncryptor()
{
}

void AESEncryptor::FirstPut(const byte*)
{
    SecByteBlock salt;
    SecByteBlock keyCheck;
    computeSalt(m_passphrase, salt);
    computeKeyCheck(m_passphrase, salt.data(), keyCheck);

    AttachedTransformation()->Put(salt.data(), salt.size());

    SecByteBlock key;
    SecByteBlock iv;
    DeriveKeyAndIV(m_passphrase, salt.data(), key, iv);
    m_cipher.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());
    SetFilter(new StreamTransformationFilter(m_cipher));

    m_filter->Put(keyCheck.data(), keyCheck.size());
}

void AESEncryptor::LastPut(const byte*, size_t)
{
    m_filter->MessageEnd();
    // The next message makes its own salt and cipher chain.
    SetFilter(nullptr);
}

// ---- AESDecryptor -----------------------------------------------------------

AESDecryptor::AESDecryptor(const char* passphrase, BufferedTransformation* attachment, bool throwException)
    : ProxyFilter(nullptr, HEADER_LENGTH, 0, attachment),
      m_state(AwaitingKeyCheck),
      m_passphrase(textBytes(passphrase), textLength(passphrase)),
      m_throwException(throwException)
{
}

AESDecryptor::AESDecryptor(const byte* passphrase, size_t passphraseLength, BufferedTransformation* attachment,
                           bool throwException)
    : ProxyFilter(nullptr, HEADER_LENGTH, 0, attachment),
      m_state(AwaitingKeyCheck),
      m_passphrase(passphrase, passphraseLength),
      m_throwException(throwException)
{
}

AESDecryptor::~AESDecryptor()
{
}

void AESDecryptor::FirstPut(const byte* inString)
{
    SecByteBlock expected;
    computeKeyCheck(m_passphrase, inString, expected);

    SecByteBlock key;
    SecByteBlock iv;
    DeriveKeyAndIV(m_passphrase, inString, key, iv);
    m_cipher.SetKeyWithIV(key.data(), key.size(), iv.data(), iv.size());

    // The decryption filter would keep its only block back for the padding
    // check; force it through and read the key check from the filter's own
    // queue before the filter is connected to this one's output.
    std::unique_ptr<StreamTransformationFilter> decryptor(new StreamTransformationFilter(m_cipher));
    decryptor->Put(inString + SALT_LENGTH, BLOCK_SIZE);
    decryptor->ForceNextPut();
    SecByteBlock decrypted(BLOCK_SIZE);
    const size_t got = decryptor->Get(decrypted.data(), decrypted.size());
    SetFilter(decryptor.release());

    if (got == BLOCK_SIZE && VerifyBufsEqual(decrypted.data(), expected.data(), BLOCK_SIZE)) {
        m_state = KeyAccepted;
    } else {
        m_state = KeyRejected;
        if (m_throwException)
            throw KeyBadErr();
    }
}

void AESDecryptor::LastPut(const byte*, size_t)
{
    if (!m_filter.get()) {
        // The message ended before its header was complete.
        m_state = KeyRejected;
        if (m_throwException)
            throw KeyBadErr();
        return;
    }
    // Throws InvalidCiphertext for a bad length or padding; the state then
    // stays as the key check left it.
    m_filter->MessageEnd();
    SetFilter(nullptr);
    m_state = AwaitingKeyCheck;
}

// ---- AESEncryptorWithMAC ----------------------------------------------------

AESEncryptorWithMAC::AESEncryptorWithMAC(const char* passphrase, BufferedTransformation* attachment)
    : AESEncryptorWithMAC(textBytes(passphrase), textLength(passphrase), attachment)
{
}

AESEncryptorWithMAC::AESEncryptorWithMAC(const byte* passphrase, size_t passphraseLength,
                                         BufferedTransformation* attachment)
    : ProxyFilter(nullptr, 0, 0, attachment), m_mac(MakeEnvelopeMac(passphrase, passphraseLength))
{
    SetFilter(new HashFilter(*m_mac, new AESEncryptor(passphrase, passphraseLength), true));
}

AESEncryptorWithMAC::~AESEncryptorWithMAC()
{
    // The inner chain refers to the MAC object: free the chain first.
    m_filter.reset();
}

void AESEncryptorWithMAC::FirstPut(const byte*)
{
}

void AESEncryptorWithMAC::LastPut(const byte*, size_t)
{
    m_filter->MessageEnd();
}

// ---- AESDecryptorWithMAC ----------------------------------------------------

AESDecryptorWithMAC::AESDecryptorWithMAC(const char* passphrase, BufferedTransformation* attachment,
                                         bool throwException)
    : AESDecryptorWithMAC(textBytes(passphrase), textLength(passphrase), attachment, throwException)
{
}

AESDecryptorWithMAC::AESDecryptorWithMAC(const byte* passphrase, size_t passphraseLength,
                                         BufferedTransformation* attachment, bool throwException)
    : ProxyFilter(nullptr, 0, 0, attachment),
      m_mac(MakeEnvelopeMac(passphrase, passphraseLength)),
      m_hashVerifier(nullptr),
      m_throwException(throwException)
{
    // Tag at the end, message passed on; no result byte and no exception of
    // the verifier's own: this filter decides what a mismatch means.
    m_hashVerifier = new HashVerificationFilter(*m_mac, nullptr, HashVerificationFilter::PUT_MESSAGE);
    SetFilter(new AESDecryptor(passphrase, passphraseLength, m_hashVerifier, throwException));
}

AESDecryptorWithMAC::~AESDecryptorWithMAC()
{
    // The inner chain refers to the MAC object: free the chain first.
    m_filter.reset();
}

DecryptorState AESDecryptorWithMAC::GetState() const
{
    return static_cast<const AESDecryptor*>(m_filter.get())->GetState();
}

bool AESDecryptorWithMAC::LastMacVerified() const
{
    return m_hashVerifier->GetLastResult();
}

void AESDecryptorWithMAC::FirstPut(const byte*)
{
}

void AESDecryptorWithMAC::LastPut(const byte*, size_t)
{
    m_filter->MessageEnd();
    if (m_throwException && !m_hashVerifier->GetLastResult())
        throw MACBadErr();
}

} // namespace CryptoPP
