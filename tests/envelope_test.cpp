// The passphrase envelope: Mash, sealed sizes, round trips through the
// pipeline as the store drives it, streaming in pieces, every failure with its
// class, message and error type, the throw flag and the decryptor's state.
#include "envelope.h"

#include "support/temp_store.h"

#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

using namespace CryptoPP;

namespace {

// Checks the envelope from the inside out: first the key stretching, then whole messages,
// streaming, failures and the decryptor's state. Two ways of making a stream feed the tests:
// seal() runs the real encryptor, while craft() assembles one from plain Crypto++ parts, with
// padded() and tagOf() supplying the body, so that a single detail can be made wrong on purpose.
// open() and openWithoutThrowing() turn the result into a plain record, the first with the throw
// flag set and the second with it cleared. Sealing draws a new salt from the clock, so two seals
// are compared by size or by what they open to, not byte by byte.
const char* const kPassphrase = "k3X!p9#Lw2@zQ7$rT5%vB8^nM1&cF4*hJ6(yD0)sG+eA=uI-oP_lK.jH,gR?fE:w";

const std::string kKeyBadMessage = "AESDecryptor: cannot decrypt message with this passphrase";
const std::string kMacBadMessage = "AESDecryptorWithMAC: MAC check failed";
const std::string kLengthMessage = "StreamTransformationFilter: ciphertext length is not a multiple of block size";
const std::string kPaddingMessage = "StreamTransformationFilter: invalid PKCS #7 block padding found";

const int kIntegrityError = 3;  // DATA_INTEGRITY_CHECK_FAILED: the store deletes the file
const int kFormatError = 4;     // INVALID_DATA_FORMAT: the store keeps it

std::string sha1(const std::string& data)
{
    SHA1 hash;
    std::string digest;
    StringSource(data, true, new HashFilter(hash, new StringSink(digest)));
    return digest;
}

// The buffer must have its full length before the call, since Mash writes through the raw pointer
// and cannot grow the string.
std::string mash(const std::string& input, size_t length, int iterations)
{
    std::string out(length, '\0');
    Mash(reinterpret_cast<const byte*>(input.data()), input.size(), reinterpret_cast<byte*>(&out[0]), length,
         iterations);
    return out;
}

std::string counter(size_t offset)
{
    // High byte first: offset 20 becomes 00 14 and offset 280 becomes 01 18. The braces matter, as
    // they build a string of these two characters.
    return std::string{static_cast<char>(offset >> 8), static_cast<char>(offset & 0xff)};
}

std::string seal(const std::string& plaintext, const char* passphrase = kPassphrase)
{
    std::string sealed;
    // With true as second argument the source pumps everything and ends the message inside its
    // constructor, so the sealed text is complete when this statement is done. The source owns the
    // encryptor, which owns the sink; the string belongs to the caller.
    StringSource(plaintext, true, new AESEncryptorWithMAC(passphrase, new StringSink(sealed)));
    return sealed;
}

std::string allByteValues()
{
    std::string text;
    for (int value = 0; value < 256; ++value)
        text += static_cast<char>(value);
    return text;
}

// What an open produced: the sink's content and, when it threw, what.
struct Outcome {
    enum Kind { Success, KeyBad, MacBad, InvalidCiphertextThrown, OtherThrown };
    Kind kind = Success;
    std::string sink;
    std::string message;
    // Crypto++ numbers its error types from zero, so -1 can only mean that nothing was thrown.
    int errorType = -1;
};

const char* kindName(Outcome::Kind kind)
{
    switch (kind) {
    case Outcome::Success: return "success";
    case Outcome::KeyBad: return "KeyBadErr";
    case Outcome::MacBad: return "MACBadErr";
    case Outcome::InvalidCiphertextThrown: return "InvalidCiphertext";
    case Outcome::OtherThrown: return "another exception";
    }
    return "?";
}

// Never lets a Crypto++ exception out. The sink writes straight into the outcome, so whatever was
// released before a throw is still there for the test to look at.
Outcome open(const std::string& sealed, const char* passphrase = kPassphrase)
{
    Outcome outcome;
    try {
        StringSource(sealed, true, new AESDecryptorWithMAC(passphrase, new StringSink(outcome.sink), true));
    } catch (const Exception& e) {
        outcome.message = e.GetWhat();
        outcome.errorType = e.GetErrorType();
        // The error type alone would not do to tell the failures apart: a wrong key and a wrong
        // tag both carry 3. Hence the look at the class itself.
        if (dynamic_cast<const AESDecryptor::KeyBadErr*>(&e))
            outcome.kind = Outcome::KeyBad;
        else if (dynamic_cast<const AESDecryptorWithMAC::MACBadErr*>(&e))
            outcome.kind = Outcome::MacBad;
        else if (dynamic_cast<const InvalidCiphertext*>(&e))
            outcome.kind = Outcome::InvalidCiphertextThrown;
        else
            outcome.kind = Outcome::OtherThrown;
    }
    return outcome;
}

// Leaves the sink alone, because a failure found late in the stream may come after plaintext has
// already been passed on. Tests that expect an empty sink check it themselves.
void expectFailure(const Outcome& outcome, Outcome::Kind kind, const std::string& message, int errorType)
{
    EXPECT_STREQ(kindName(kind), kindName(outcome.kind));
    EXPECT_EQ(message, outcome.message);
    EXPECT_EQ(errorType, outcome.errorType);
}

// A sealed stream made without the sealer: salt in clear, then the key check
// for that salt and `body` (which must complete the blocks) encrypted with the
// derived key and IV, no padding added.
std::string craft(const std::string& salt, const std::string& body, const std::string& passphrase = kPassphrase)
{
    // One stretch of 200 rounds yields both values: bytes 0 to 15 are the AES key and bytes 16 to
    // 31 the IV. The salt goes in behind the passphrase, so each salt gives its own pair.
    const std::string keyAndIv = mash(passphrase + salt, 32, 200);
    // The key check is the front 16 of the 20 bytes of SHA-1 over passphrase and salt. It fills
    // the first cipher block, which is why a body's own blocks start on a block edge.
    const std::string stream = sha1(passphrase + salt).substr(0, 16) + body;
    CBC_Mode<AES>::Encryption cipher(reinterpret_cast<const byte*>(keyAndIv.data()), 16,
                                     reinterpret_cast<const byte*>(keyAndIv.data()) + 16);
    std::string out;
    // Without padding from the filter, a case can bring its own, including padding that is wrong.
    // The price is that a body of any other length makes the filter throw.
    StringSource(stream, true, new StreamTransformationFilter(cipher, new StringSink(out),
                                                              BlockPaddingSchemeDef::NO_PADDING));
    return salt + out;
}

std::string tagOf(const std::string& plaintext, const std::string& passphrase = kPassphrase)
{
    // Unlike the cipher key, the MAC key comes from the passphrase alone in a single round,
    // without the salt. The tag covers the plaintext only, so the same text and passphrase give
    // the same tag in every message.
    const std::string key = mash(passphrase, 16, 1);
    HMAC<SHA1> mac(reinterpret_cast<const byte*>(key.data()), key.size());
    std::string tag;
    StringSource(plaintext, true, new HashFilter(mac, new StringSink(tag)));
    return tag;
}

// Pads to whole blocks counting the 16-byte key check in front.
std::string padded(const std::string& body)
{
    // A body of 27 bytes makes 43 with the key check, 43 % 16 = 11, so five bytes of value 5 are
    // added. An empty body gives a remainder of 0 and gets a whole block of sixteen.
    const size_t pad = 16 - (16 + body.size()) % 16;
    return body + std::string(pad, static_cast<char>(pad));
}

const std::string kSalt("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);

// ---- Mash -------------------------------------------------------------------

TEST(MashTest, FirstRoundHashesByteOffsetCounterAndInput)
{
    const std::string input = "stretch me";
    // 20 and 21 lie on either side of one digest. 300 needs offsets up to 280, past 255, so the
    // counter's high byte is used as well.
    for (size_t length : {1u, 16u, 20u, 21u, 40u, 300u}) {
        SCOPED_TRACE(length);
        std::string expected;
        // The counter holds the byte offset of the digest in the output, 0, 20, 40, and not its
        // index 0, 1, 2.
        for (size_t offset = 0; offset < length; offset += 20)
            expected += sha1(counter(offset) + input);
        EXPECT_EQ(expected.substr(0, length), mash(input, length, 1));
    }
}

TEST(MashTest, MacKeyIsTheFirstSixteenBytesOfOneDigest)
{
    const std::string passphrase = kPassphrase;
    // Sixteen bytes fit into one 20-byte digest, so only the counter for offset 0 is involved: two
    // zero bytes in front of the passphrase.
    EXPECT_EQ(sha1(std::string(2, '\0') + passphrase).substr(0, 16), mash(passphrase, 16, 1));
}

TEST(MashTest, LaterRoundsHashTheWholeRoundedUpBuffer)
{
    const std::string input = "passphrase and salt";
    // The second round takes in all 40 bytes, also the 8 that the caller never gets. Cutting to 32
    // between the rounds would change every derived key and make existing files unreadable.
    const std::string firstRound = mash(input, 40, 1);  // 32 rounds up to 40
    const std::string expected = (sha1(counter(0) + firstRound) + sha1(counter(20) + firstRound)).substr(0, 32);
    EXPECT_EQ(expected, mash(input, 32, 2));
}

TEST(MashTest, FewerThanOneIterationCountsAsOne)
{
    const std::string once = mash("x", 32, 1);
    EXPECT_EQ(once, mash("x", 32, 0));
    EXPECT_EQ(once, mash("x", 32, -5));
    // Shows that the count has an effect at all; without this the equalities above would hold for
    // a Mash that ignored it.
    EXPECT_NE(once, mash("x", 32, 2));
}

TEST(MashTest, LargestOutputIsAcceptedAndOneMoreIsRefused)
{
    EXPECT_EQ(65535u, mash("x", 65535, 1).size());

    // Filled with a known letter so that the last check can prove the refusal came before a single
    // byte was written.
    std::string untouched(65536, 'u');
    try {
        Mash(reinterpret_cast<const byte*>("x"), 1, reinterpret_cast<byte*>(&untouched[0]), 65536, 1);
        FAIL() << "65536 bytes were accepted";
    } catch (const InvalidArgument& e) {
        // The wording is compared letter by letter, so any edit of the message in the envelope
        // fails here. The 1 on the next line is Crypto++'s INVALID_ARGUMENT.
        EXPECT_EQ("Mash: output legnth too large", e.GetWhat());
        EXPECT_EQ(1, e.GetErrorType());
    }
    EXPECT_EQ(std::string(65536, 'u'), untouched);
}

// ---- sealing and round trips ------------------------------------------------

TEST(EnvelopeSealTest, SealedSizeFollowsThePlaintextLength)
{
    // The size is 8 bytes of salt plus the key check, text and tag padded to whole blocks. For 11:
    // 16 + 11 + 20 = 47, padded to 48, makes 56. For 12: 48 is already whole, so a further block
    // is added and the size jumps to 72.
    const struct {
        size_t plaintext;
        size_t sealed;
    } cases[] = {{0, 56}, {11, 56}, {12, 72}, {27, 72}, {28, 88}, {43, 88}, {44, 104}, {1000, 1048}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plaintext);
        EXPECT_EQ(c.sealed, seal(std::string(c.plaintext, 'a')).size());
    }
}

TEST(EnvelopeSealTest, EveryByteValueRoundTrips)
{
    const std::string text = allByteValues() + allByteValues();
    const Outcome outcome = open(seal(text));
    EXPECT_STREQ("success", kindName(outcome.kind)) << outcome.message;
    EXPECT_EQ(text, outcome.sink);
}

TEST(EnvelopeSealTest, LengthsAroundBlockEdgesRoundTrip)
{
    for (size_t length = 0; length <= 70; ++length) {
        SCOPED_TRACE(length);
        // Takes the last bytes of the table, so length 3 gives FD FE FF. Length 0 starts at
        // position 256, the end of the string, which substr allows and answers with an empty
        // string.
        const std::string text = allByteValues().substr(256 - length);
        const Outcome outcome = open(seal(text));
        EXPECT_STREQ("success", kindName(outcome.kind)) << outcome.message;
        EXPECT_EQ(text, outcome.sink);
    }
}

TEST(EnvelopeSealTest, PlaintextIsFollowedByItsTagInsideTheCipher)
{
    const std::string text = "<CASCADE/>";
    std::string inner;
    // The plain decryptor strips salt, key check and padding but knows nothing of the tag, so the
    // 20 tag bytes come out behind the text.
    StringSource(seal(text), true, new AESDecryptor(kPassphrase, new StringSink(inner)));
    EXPECT_EQ(text + tagOf(text), inner);
}

TEST(EnvelopeSealTest, AHandCraftedStreamOpens)
{
    const std::string text = "made without the sealer";
    const Outcome outcome = open(craft(kSalt, padded(text + tagOf(text))));
    EXPECT_STREQ("success", kindName(outcome.kind)) << outcome.message;
    EXPECT_EQ(text, outcome.sink);
}

TEST(EnvelopeSealTest, TwoSealsAtDifferentClockValuesDiffer)
{
    const std::string text = "the same text twice";
    const std::string first = seal(text);
    // The salt hashes the time and the processor clock: spin until the clock
    // has moved on, so the second seal cannot see the same pair of values.
    const std::clock_t after = std::clock();
    // std::clock counts processor time, so the empty loop itself is what moves it on. Sleeping
    // here instead could wait without end.
    while (std::clock() == after) {
    }
    const std::string second = seal(text);
    EXPECT_NE(first.substr(0, 8), second.substr(0, 8));
    // The salt also goes into the cipher key and the IV, so a new salt changes the rest of the
    // stream too, even for equal text.
    EXPECT_NE(first.substr(8), second.substr(8));
    EXPECT_EQ(text, open(first).sink);
    EXPECT_EQ(text, open(second).sink);
}

TEST(EnvelopeSealTest, TextAndBytePassphraseFormsAgree)
{
    const std::string passphrase = kPassphrase;
    // Points into the string above, which therefore has to stay alive and unchanged. The
    // passphrase contains no NUL, so the text form and this form with its length describe the same
    // bytes.
    const byte* bytes = reinterpret_cast<const byte*>(passphrase.data());

    std::string sealedByBytes;
    StringSource("text", true, new AESEncryptorWithMAC(bytes, passphrase.size(), new StringSink(sealedByBytes)));
    EXPECT_EQ("text", open(sealedByBytes).sink);

    std::string opened;
    StringSource(seal("text"), true, new AESDecryptorWithMAC(bytes, passphrase.size(), new StringSink(opened)));
    EXPECT_EQ("text", opened);
}

TEST(EnvelopeSealTest, BytePassphraseKeepsBytesAfterANul)
{
    // The explicit length keeps all five bytes; built from the literal alone, the string would end
    // at the NUL.
    const std::string withNul("ab\0cd", 5);
    std::string sealed;
    StringSource("text", true,
                 new AESEncryptorWithMAC(reinterpret_cast<const byte*>(withNul.data()), withNul.size(),
                                         new StringSink(sealed)));
    // If the encryptor stopped at the NUL it would have sealed with "ab", and this open would
    // succeed.
    expectFailure(open(sealed, "ab"), Outcome::KeyBad, kKeyBadMessage, kIntegrityError);
}

class EnvelopeFileTest : public tarn::test::TempStoreTest {};

TEST_F(EnvelopeFileTest, SealToFileAndOpenFromFile)
{
    const std::string text = "<?xml version=\"1.0\" ?>\n<CASCADE>" + std::string(5000, 'x') + "</CASCADE>\n";
    const std::string path = storeFolder() + "sealed.bin";
    {
        // The inner scope closes the stream before the file is read back; otherwise its last bytes
        // could still sit in the stream's buffer and the size check would fall short.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        StringSource(text, true, new AESEncryptorWithMAC(kPassphrase, new FileSink(out)));
    }
    EXPECT_EQ(seal(text).size(), readFile(path).size());

    std::string opened;
    std::ifstream in(path, std::ios::binary);
    // The file stream is passed by reference and stays with the test, while the decryptor and its
    // sink belong to the source.
    FileSource(in, true, new AESDecryptorWithMAC(kPassphrase, new StringSinkTemplate<std::string>(opened), true));
    EXPECT_EQ(text, opened);
}

// ---- streaming ----------------------------------------------------------------

void pumpInPieces(BufferedTransformation& filter, const std::string& input, size_t piece)
{
    // The last piece is cut to what is left. With 10 bytes in pieces of 7 the calls pass 7 and
    // then 3.
    for (size_t at = 0; at < input.size(); at += piece)
        filter.Put(reinterpret_cast<const byte*>(input.data()) + at, std::min(piece, input.size() - at));
    // A source would end the message by itself, but here the filter is fed by hand. Without this
    // call the last block, the padding and the tag would never be handled.
    filter.MessageEnd();
}

TEST(EnvelopeStreamTest, PiecesOfAnySizeGiveTheSameResult)
{
    const std::string text = allByteValues() + std::string(300, 'z');
    const std::string sealed = seal(text);
    // 23, 24 and 25 put the first cut just before, at and just after the end of the 24-byte
    // header; 16 matches the cipher block and 1 cuts everywhere.
    for (size_t piece : {1u, 7u, 16u, 23u, 24u, 25u, 100u}) {
        SCOPED_TRACE(piece);

        std::string sealedInPieces;
        AESEncryptorWithMAC encryptor(kPassphrase, new StringSink(sealedInPieces));
        pumpInPieces(encryptor, text, piece);
        EXPECT_EQ(sealed.size(), sealedInPieces.size());
        EXPECT_EQ(text, open(sealedInPieces).sink);

        std::string opened;
        AESDecryptorWithMAC decryptor(kPassphrase, new StringSink(opened), true);
        pumpInPieces(decryptor, sealed, piece);
        EXPECT_EQ(text, opened);
        EXPECT_TRUE(decryptor.LastMacVerified());
    }
}

// A sink that keeps only a count, so a large message costs no memory here.
class CountingSink : public Bufferless<Sink> {
public:
    size_t Put2(const byte*, size_t length, int, bool) override
    {
        count += length;
        // Zero tells the filter in front that every byte was taken; any other value would mean
        // that the sink is blocked and has input left over.
        return 0;
    }
    size_t count = 0;
};

TEST(EnvelopeStreamTest, OutputKeepsPaceWithInput)
{
    const std::string piece(4096, 'p');
    const size_t pieces = 256;  // 1 MiB

    std::string sealed;
    {
        AESEncryptorWithMAC encryptor(kPassphrase, new StringSink(sealed));
        for (size_t i = 1; i <= pieces; ++i) {
            encryptor.Put(reinterpret_cast<const byte*>(piece.data()), piece.size());
            // Salt out, and everything in but less than one block.
            ASSERT_GE(sealed.size(), 8 + i * piece.size()) << "after piece " << i;
            // The upper bound is salt, key check and all text so far, with nothing held back.
            // After the first piece the output must lie between 4104 and 4120 bytes.
            ASSERT_LE(sealed.size(), 8 + 16 + i * piece.size()) << "after piece " << i;
        }
        encryptor.MessageEnd();
    }

    // The decryptor takes ownership of the sink and deletes it with itself, so the raw pointer may
    // be used only while the decryptor lives.
    auto* sink = new CountingSink;
    AESDecryptorWithMAC decryptor(kPassphrase, sink, true);
    size_t fed = 0;
    for (size_t at = 0; at < sealed.size(); at += piece.size()) {
        // The sealed size is 1048576 + 8 + 16 + 20 + 12 = 1048632 bytes, so after 256 full pieces
        // a last one of 56 remains.
        const size_t length = std::min(piece.size(), sealed.size() - at);
        decryptor.Put(reinterpret_cast<const byte*>(sealed.data()) + at, length);
        fed += length;
        // Held back at most: header, one kept block, a partial block and the tag.
        ASSERT_GE(sink->count + 24 + 16 + 15 + 20, fed) << "after " << fed << " bytes";
    }
    decryptor.MessageEnd();
    // An exact match, not a bound: it shows that neither the tag nor the padding reached the sink.
    EXPECT_EQ(pieces * piece.size(), sink->count);
    EXPECT_TRUE(decryptor.LastMacVerified());
}

// ---- failures -----------------------------------------------------------------

TEST(EnvelopeFailureTest, TooShortForTheHeaderIsAKeyFailureWithEmptySink)
{
    const std::string sealed = seal("short");
    // Nothing at all, part of the salt, the salt alone, and one byte less than the header. At 24
    // bytes the key check can run, and a cut there fails in another way, as the length test below
    // shows.
    for (size_t length : {0u, 1u, 8u, 23u}) {
        SCOPED_TRACE(length);
        const Outcome outcome = open(sealed.substr(0, length));
        expectFailure(outcome, Outcome::KeyBad, kKeyBadMessage, kIntegrityError);
        EXPECT_EQ("", outcome.sink);
    }
}

TEST(EnvelopeFailureTest, AnotherPassphraseIsAKeyFailureWithEmptySink)
{
    const std::string passphrase = kPassphrase;
    std::string oneCharChanged = passphrase;
    oneCharChanged[40] ^= 1;
    const std::string longer = passphrase + "!";
    // The passphrase has 64 characters. Dropping the last one or adding one more must both fail,
    // which would not be so if the envelope looked at only the first 63 or 64.
    const std::string others[] = {"", "k", passphrase.substr(0, 63), oneCharChanged, longer};
    const std::string sealed = seal(std::string(200, 'q'));
    for (const std::string& other : others) {
        SCOPED_TRACE(other);
        const Outcome outcome = open(sealed, other.c_str());
        expectFailure(outcome, Outcome::KeyBad, kKeyBadMessage, kIntegrityError);
        EXPECT_EQ("", outcome.sink);
    }
}

TEST(EnvelopeFailureTest, ChangeInTheFirstTwentyFourBytesIsAKeyFailure)
{
    const std::string sealed = seal(std::string(100, 'h'));
    // A change in bytes 0 to 7 alters the salt, and with it the key, the IV and the expected
    // check. A change in bytes 8 to 23 garbles the check block itself. Either way the comparison
    // fails before any text is released.
    for (size_t offset = 0; offset < 24; ++offset) {
        for (unsigned char mask : {0x01, 0x80}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " mask " << int(mask));
            std::string damaged = sealed;
            damaged[offset] ^= static_cast<char>(mask);
            const Outcome outcome = open(damaged);
            expectFailure(outcome, Outcome::KeyBad, kKeyBadMessage, kIntegrityError);
            EXPECT_EQ("", outcome.sink);
        }
    }
}

TEST(EnvelopeFailureTest, ChangeAfterTheHeaderNeverOpens)
{
    const std::string text(100, 'h');
    const std::string sealed = seal(text);
    // In CBC a changed block decrypts to garbage and flips the same bit in the block after it.
    // Where this hits the end of the message the padding usually breaks first; elsewhere the
    // padding holds and the tag does not match. Both count as refusals here, but any other error
    // fails the test.
    for (size_t offset = 24; offset < sealed.size(); ++offset) {
        for (unsigned char mask : {0x01, 0x80}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " mask " << int(mask));
            std::string damaged = sealed;
            damaged[offset] ^= static_cast<char>(mask);
            const Outcome outcome = open(damaged);
            if (outcome.kind == Outcome::MacBad) {
                EXPECT_EQ(kMacBadMessage, outcome.message);
                EXPECT_EQ(kIntegrityError, outcome.errorType);
            } else {
                expectFailure(outcome, Outcome::InvalidCiphertextThrown, kPaddingMessage, kFormatError);
            }
        }
    }
}

TEST(EnvelopeFailureTest, LengthNotWholeBlocksAfterTheHeader)
{
    const std::string sealed = seal("whole blocks only");
    // The sealed length after the header is a multiple of 16, so 1 to 15 extra bytes cover every
    // wrong remainder. The length error must win over the padding and tag errors that the same
    // stream would also give.
    for (size_t extra = 1; extra <= 15; ++extra) {
        SCOPED_TRACE(extra);
        expectFailure(open(sealed + std::string(extra, '\x10')), Outcome::InvalidCiphertextThrown, kLengthMessage,
                      kFormatError);
    }
    // The header alone: no block follows it.
    expectFailure(open(sealed.substr(0, 24)), Outcome::InvalidCiphertextThrown, kLengthMessage, kFormatError);
    // Cut inside the last block.
    expectFailure(open(sealed.substr(0, sealed.size() - 5)), Outcome::InvalidCiphertextThrown, kLengthMessage,
                  kFormatError);
}

TEST(EnvelopeFailureTest, CraftedStreamsFailPaddingOrTag)
{
    const std::string text = "crafted";
    const std::string tag = tagOf(text);
    const std::string body = text + tag;  // 27 bytes: with the key check, 5 short of three blocks
    std::string otherTag = tag;
    // Flips one bit in the last of the 20 tag bytes, so a comparison that stops early would let it
    // through.
    otherTag[19] ^= 1;
    // The first three bodies add five bytes to the 27 by hand, which makes 32 and fills the
    // blocks. Their last byte claims 0, 17 or 5 bytes of padding: the first two are out of range,
    // and in the third one of the five bytes is a 4. In the last case the extra byte shifts the
    // final 20 bytes by one, so they no longer line up with the tag.
    const struct {
        const char* name;
        std::string body;
        Outcome::Kind kind;
        // A reference to one of the constants at the top, which outlive the table; a temporary
        // string must not be put here.
        const std::string& message;
        int errorType;
    } cases[] = {
        {"padding byte zero", body + std::string(4, '\x04') + '\x00', Outcome::InvalidCiphertextThrown,
         kPaddingMessage, kFormatError},
        {"padding byte above sixteen", body + std::string(4, '\x04') + '\x11', Outcome::InvalidCiphertextThrown,
         kPaddingMessage, kFormatError},
        {"padding bytes unequal", body + std::string(3, '\x05') + "\x04\x05", Outcome::InvalidCiphertextThrown,
         kPaddingMessage, kFormatError},
        {"full padding block with one byte off", padded(body) + '\x0f' + std::string(15, '\x10'),
         Outcome::InvalidCiphertextThrown, kPaddingMessage, kFormatError},
        {"tag of other bytes", padded(text + otherTag), Outcome::MacBad, kMacBadMessage, kIntegrityError},
        {"tag missing", padded(text), Outcome::MacBad, kMacBadMessage, kIntegrityError},
        {"nothing but padding", padded(""), Outcome::MacBad, kMacBadMessage, kIntegrityError},
        {"tag before an extra byte", padded(body + "!"), Outcome::MacBad, kMacBadMessage, kIntegrityError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // craft() runs before open() enters its try block, so an exception from a body of the
        // wrong length would escape the test instead of being recorded.
        ASSERT_EQ(0u, (16 + c.body.size()) % 16) << "the case must fill whole blocks";
        expectFailure(open(craft(kSalt, c.body)), c.kind, c.message, c.errorType);
    }
}

// ---- the throw flag and the state -------------------------------------------

// Feeds `sealed` without ending the message, notes the state, then ends it.
struct QuietOpen {
    std::string sink;
    DecryptorState stateBeforeEnd = AwaitingKeyCheck;
    DecryptorState stateAfterEnd = AwaitingKeyCheck;
    // Starts as the opposite of what the failure tests expect, so a result that was never filled
    // in cannot pass for a rejected tag.
    bool macVerified = true;
    std::string thrown;
};

QuietOpen openWithoutThrowing(const std::string& sealed)
{
    QuietOpen result;
    // Declared outside the try block so that its state and tag result can still be read after an
    // exception.
    AESDecryptorWithMAC decryptor(kPassphrase, new StringSink(result.sink), false);
    try {
        decryptor.Put(reinterpret_cast<const byte*>(sealed.data()), sealed.size());
        // Read before the message ends, because ending a message whose key check has run sets the
        // state back to AwaitingKeyCheck. If Put throws, the field keeps its initial value.
        result.stateBeforeEnd = decryptor.GetState();
        decryptor.MessageEnd();
    } catch (const Exception& e) {
        result.thrown = e.GetWhat();
    }
    result.stateAfterEnd = decryptor.GetState();
    result.macVerified = decryptor.LastMacVerified();
    return result;
}

TEST(EnvelopeQuietTest, KeyFailureIsOnlyRecorded)
{
    const std::string text = "decrypted regardless";
    std::string sealed = craft(kSalt, padded(text + tagOf(text)));
    // Spoils the key check block; in CBC the next block gets the same bit
    // flipped and the rest decrypts as it was.
    sealed[8] ^= 1;
    std::string expected = text;
    // Byte 8 of the stream is the first byte of the key check block, so the flip lands in the
    // first byte of the next block, which is the first letter of the text: 'd' (64) becomes 'e'
    // (65).
    expected[0] ^= 1;
    const QuietOpen result = openWithoutThrowing(sealed);
    EXPECT_EQ("", result.thrown);
    EXPECT_EQ(KeyRejected, result.stateBeforeEnd);
    EXPECT_EQ(AwaitingKeyCheck, result.stateAfterEnd);
    EXPECT_EQ(expected, result.sink);
    // The tag was made for the unchanged text, so the flipped letter is enough to make it fail as
    // well.
    EXPECT_FALSE(result.macVerified);
}

TEST(EnvelopeQuietTest, ShortMessageLeavesKeyRejectedAndNoOutput)
{
    const QuietOpen result = openWithoutThrowing(seal("x").substr(0, 23));
    EXPECT_EQ("", result.thrown);
    // The rejection happens only at the end of the message here, and the state stays at
    // KeyRejected, whereas a message with a full header ends in AwaitingKeyCheck.
    EXPECT_EQ(KeyRejected, result.stateAfterEnd);
    EXPECT_FALSE(result.macVerified);
    EXPECT_EQ("", result.sink);
}

TEST(EnvelopeQuietTest, TagMismatchIsOnlyRecorded)
{
    const std::string text = "tag of other bytes";
    std::string otherTag = tagOf(text);
    otherTag[0] ^= 1;
    const QuietOpen result = openWithoutThrowing(craft(kSalt, padded(text + otherTag)));
    EXPECT_EQ("", result.thrown);
    EXPECT_FALSE(result.macVerified);
    // The text has reached the sink in spite of the wrong tag. With the flag off, a caller must
    // ask LastMacVerified before using the output.
    EXPECT_EQ(text, result.sink);
}

TEST(EnvelopeQuietTest, GoodMessageVerifies)
{
    const QuietOpen result = openWithoutThrowing(seal("good"));
    EXPECT_EQ("", result.thrown);
    EXPECT_EQ(KeyAccepted, result.stateBeforeEnd);
    EXPECT_EQ(AwaitingKeyCheck, result.stateAfterEnd);
    EXPECT_TRUE(result.macVerified);
    EXPECT_EQ("good", result.sink);
}

TEST(EnvelopeQuietTest, PaddingErrorsAreThrownAnyway)
{
    // 4 + 20 + 8 = 32 bytes fill two blocks, so the length is right and the error can come only
    // from the final zero, which is no valid padding count.
    const std::string body = "text" + tagOf("text") + std::string(8, '\x00');
    const QuietOpen result = openWithoutThrowing(craft(kSalt, body));
    EXPECT_EQ(kPaddingMessage, result.thrown);
    EXPECT_FALSE(result.macVerified);
}

TEST(EnvelopeStateTest, KeyCheckRunsWhenTheHeaderIsComplete)
{
    const std::string sealed = seal("state");
    const byte* bytes = reinterpret_cast<const byte*>(sealed.data());
    std::string sink;
    AESDecryptorWithMAC decryptor(kPassphrase, new StringSink(sink), true);
    EXPECT_EQ(AwaitingKeyCheck, decryptor.GetState());
    EXPECT_FALSE(decryptor.LastMacVerified());

    decryptor.Put(bytes, 23);
    EXPECT_EQ(AwaitingKeyCheck, decryptor.GetState());
    // The single byte that completes salt and key check settles the verdict at once, without
    // waiting for the text or the end of the message.
    decryptor.Put(bytes + 23, 1);
    EXPECT_EQ(KeyAccepted, decryptor.GetState());
    decryptor.Put(bytes + 24, sealed.size() - 24);
    decryptor.MessageEnd();
    EXPECT_EQ(AwaitingKeyCheck, decryptor.GetState());
    // The tag result outlives the reset of the state, so it can be asked for after the message has
    // ended.
    EXPECT_TRUE(decryptor.LastMacVerified());
}

TEST(EnvelopeStateTest, WrongKeyThrowsAtTheTwentyFourthByte)
{
    const std::string sealed = seal("state");
    const byte* bytes = reinterpret_cast<const byte*>(sealed.data());
    AESDecryptor decryptor("another passphrase", nullptr, true);
    decryptor.Put(bytes, 23);
    EXPECT_EQ(AwaitingKeyCheck, decryptor.GetState());
    // Thrown from Put and not from MessageEnd, so a caller learns of a wrong passphrase after 24
    // bytes, however long the message is.
    EXPECT_THROW(decryptor.Put(bytes + 23, 1), AESDecryptor::KeyBadErr);
    EXPECT_EQ(KeyRejected, decryptor.GetState());
}

TEST(EnvelopeStateTest, EachMessageOnOneChainIsJudgedOnItsOwn)
{
    const std::string first = seal("first;");
    const std::string second = seal("second");
    std::string sink;
    AESDecryptorWithMAC decryptor(kPassphrase, new StringSink(sink), true);
    decryptor.Put(reinterpret_cast<const byte*>(first.data()), first.size());
    decryptor.MessageEnd();
    // This message has its own salt, so the decryptor has to read a new header and derive new
    // keys. Left in the state of the first message, it would take the header for ciphertext.
    decryptor.Put(reinterpret_cast<const byte*>(second.data()), second.size());
    decryptor.MessageEnd();
    EXPECT_EQ("first;second", sink);
    EXPECT_TRUE(decryptor.LastMacVerified());

    // A short message after good ones is short, not the tail of the last one.
    decryptor.Put(reinterpret_cast<const byte*>(first.data()), 10);
    // Ten bytes cannot complete a header, and nothing kept from the earlier messages may make up
    // the difference.
    EXPECT_THROW(decryptor.MessageEnd(), AESDecryptor::KeyBadErr);
    EXPECT_EQ(KeyRejected, decryptor.GetState());
}

TEST(EnvelopeStateTest, KeyBadErrAndMacBadErrAreIntegrityErrors)
{
    const AESDecryptor::KeyBadErr keyBad;
    const AESDecryptorWithMAC::MACBadErr macBad;
    // Compiles only while MACBadErr derives from AESDecryptor::Err, so code that catches Err also
    // gets tag failures.
    const AESDecryptor::Err* asErr = &macBad;
    EXPECT_EQ(Exception::DATA_INTEGRITY_CHECK_FAILED, keyBad.GetErrorType());
    EXPECT_EQ(Exception::DATA_INTEGRITY_CHECK_FAILED, asErr->GetErrorType());
    EXPECT_EQ(kKeyBadMessage, keyBad.GetWhat());
    EXPECT_EQ(kMacBadMessage, macBad.GetWhat());
}

} // namespace
