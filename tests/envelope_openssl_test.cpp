// The envelope against a second implementation of the same format on OpenSSL:
// what the envelope seals is taken apart layer by layer, and what OpenSSL
// seals the envelope opens.
#include "envelope.h"

#include "support/openssl_envelope.h"

#include <cryptopp/filters.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

using namespace CryptoPP;
namespace ossl = tarn::test::openssl;

namespace {

// Seals and opens the same plaintexts with both implementations and compares the results at every
// stage: the stretched passphrase, the salt, the layers of a sealed stream and whole messages in
// both directions. The two small helpers push a string through the envelope's filters in one
// statement. The expected values come from the OpenSSL side, so a mistake the envelope makes both
// in sealing and in opening still shows here.
const std::string kPassphrase = "Interop passphrase: 64 printable ASCII characters, no more, ok.";

std::string allByteValues()
{
    std::string text;
    for (int value = 0; value < 256; ++value)
        text += static_cast<char>(value);
    return text;
}

std::string envelopeSeal(const std::string& plaintext)
{
    std::string sealed;
    StringSource(plaintext, true, new AESEncryptorWithMAC(kPassphrase.c_str(), new StringSink(sealed)));
    return sealed;
}

std::string envelopeOpen(const std::string& sealed)
{
    std::string plaintext;
    StringSource(sealed, true, new AESDecryptorWithMAC(kPassphrase.c_str(), new StringSink(plaintext), true));
    return plaintext;
}

// Lengths are chosen by what the padding must add to 16 bytes of key check and 20 of tag: 11 gives
// 47 bytes and one byte of padding, 12 gives 48 and a full extra block. 27 and 28 repeat that one
// block later.
const std::string kPlaintexts[] = {
    "", std::string(11, 'a'), std::string(12, 'b'), std::string(27, 'c'), std::string(28, 'd'),
    allByteValues(), "<?xml version=\"1.0\" ?>\n<CASCADE />\n", std::string(1000, '\0'),
};

TEST(EnvelopeOpenSslTest, MashMatchesTheOtherStretch)
{
    // 40 bytes are exactly two SHA-1 digests and 41 need a third. 16 bytes in one round and 32 in
    // 200 are the shapes used for the MAC key and for the cipher key with its IV.
    const struct {
        size_t length;
        int iterations;
    } cases[] = {{16, 1}, {32, 200}, {40, 3}, {41, 2}, {300, 2}, {0, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, " << c.iterations << " rounds");
        std::string ours(c.length, '\0');
        Mash(reinterpret_cast<const byte*>(kPassphrase.data()), kPassphrase.size(), reinterpret_cast<byte*>(&ours[0]),
             c.length, c.iterations);
        EXPECT_EQ(ossl::stretch(kPassphrase, c.length, c.iterations), ours);
    }
}

TEST(EnvelopeOpenSslTest, SealedLayersAreAsTheFormatSays)
{
    for (const std::string& plaintext : kPlaintexts) {
        SCOPED_TRACE(testing::Message() << plaintext.size() << " bytes");
        const std::string sealed = envelopeSeal(plaintext);

        ossl::SealedLayers layers;
        std::string reason;
        ASSERT_TRUE(ossl::splitSealed(kPassphrase, sealed, layers, reason)) << reason;
        const ossl::EnvelopeKeys keys = ossl::deriveKeys(kPassphrase, layers.salt);
        EXPECT_EQ(keys.keyCheck, layers.keyCheck);
        EXPECT_EQ(plaintext, layers.plaintext);
        EXPECT_EQ(ossl::hmacSha1(keys.macKey, plaintext), layers.tag);
        // An empty plaintext gives 36 % 16 = 4, so 12 bytes of padding and 8 + 36 + 12 = 56 sealed
        // bytes. A remainder of zero gives 16, never none.
        const size_t pad = 16 - (16 + plaintext.size() + 20) % 16;
        EXPECT_EQ(std::string(pad, static_cast<char>(pad)), layers.padding);
        EXPECT_EQ(8 + 16 + plaintext.size() + 20 + pad, sealed.size());
    }
}

TEST(EnvelopeOpenSslTest, SaltIsMadeFromTimeAndClock)
{
    const std::time_t timeBefore = std::time(nullptr);
    const std::clock_t clockBefore = std::clock();
    // The salt stands in clear as the first eight bytes, so no key is needed to read it.
    const std::string salt = envelopeSeal("salted").substr(0, 8);
    const std::clock_t clockAfter = std::clock();
    const std::time_t timeAfter = std::time(nullptr);

    // The sealer read the time and the clock somewhere between the two readings here.
    bool found = false;
    // The exact readings are unknown, so each pair within the brackets is tried until one
    // reproduces the salt.
    for (std::time_t seconds = timeBefore; seconds <= timeAfter && !found; ++seconds)
        for (std::clock_t ticks = clockBefore; ticks <= clockAfter && !found; ++ticks)
            found = ossl::saltFor(kPassphrase, seconds, static_cast<std::int32_t>(ticks)) == salt;
    EXPECT_TRUE(found) << "no time in [" << timeBefore << ", " << timeAfter << "] and clock in [" << clockBefore
                       << ", " << clockAfter << "] gives the salt";
}

TEST(EnvelopeOpenSslTest, EnvelopeOpensWhatTheOtherSeals)
{
    // Salts the envelope would hardly make itself: the opener must take whatever stands in the
    // stream.
    const std::string salts[] = {std::string(8, '\0'), std::string(8, '\xff'), "saltsalt"};
    for (const std::string& salt : salts) {
        for (const std::string& plaintext : kPlaintexts) {
            SCOPED_TRACE(testing::Message() << plaintext.size() << " bytes");
            EXPECT_EQ(plaintext, envelopeOpen(ossl::seal(kPassphrase, plaintext, salt)));
        }
    }
}

TEST(EnvelopeOpenSslTest, OtherOpensWhatTheEnvelopeSeals)
{
    for (const std::string& plaintext : kPlaintexts) {
        SCOPED_TRACE(testing::Message() << plaintext.size() << " bytes");
        std::string opened;
        std::string reason;
        EXPECT_TRUE(ossl::openSealed(kPassphrase, envelopeSeal(plaintext), opened, reason)) << reason;
        EXPECT_EQ(plaintext, opened);
    }
}

} // namespace
