// The store against a second implementation of the sealed format (on
// OpenSSL): a store file written there is read and changed through the
// exported functions, and what the store writes opens there again; ciphertext
// damage made there is reported by its kind.
#include <tarncascade/store_api.h>

#include "passphrase.h"

#include "support/openssl_envelope.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace openssl = tarn::test::openssl;
using tarn::test::TempStoreTest;

namespace {

// Checks the store's sealed file format against a separate OpenSSL implementation, in both
// directions. Files sealed by the openssl helpers are put in the store's place and read through
// the exported functions, and files saved by the store are opened or taken apart by the helpers.
// Both sides have to use the same secret, which this function copies up to its first null
// character, so the string outlives the SecBlock.
std::string passphrase()
{
    const CryptoPP::SecBlock<char> secret = tarn::cascadePassphrase();
    return std::string(secret.data());
}

class StoreInteropTest : public TempStoreTest {
protected:
    // Opens the current store file with the OpenSSL side. A failure is recorded with EXPECT
    // because a fatal assertion needs a function returning void, so the caller's comparison still
    // runs afterwards.
    std::string openedElsewhere()
    {
        std::string text, reason;
        EXPECT_TRUE(openssl::openSealed(passphrase(), readFile(storeFile()), text, reason)) << reason;
        return text;
    }
};

} // namespace

TEST_F(StoreInteropTest, AStoreWrittenElsewhereIsReadChangedAndOpensThereAgain)
{
    // One line without indentation, with a comment node and ids joined by ':' instead of the
    // store's own ';', so that the test shows what a change by the store keeps and what it
    // reformats.
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<!-- written by another program -->"
        "<USERS><USER ID=\"bob\"><BORROWLICENSES><BORROWLICENSE FEATURE=\"cad\"><DATE>1893456000</DATE>"
        "</BORROWLICENSE><BORROWLICENSE FEATURE=\"cam\"><DATE>1900000000</DATE></BORROWLICENSE></BORROWLICENSES>"
        "<CHECKOUTLICENSES/></USER>"
        "<USER ID=\"alice\"><BORROWLICENSES/><CHECKOUTLICENSES><CHECKOUTLICENSE FEATURE=\"solver:2.0\">"
        "<PID>100:200</PID><REFCOUNT>2</REFCOUNT></CHECKOUTLICENSE></CHECKOUTLICENSES></USER></USERS>";
    writeFile(storeFile(), openssl::seal(passphrase(), document, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)));

    TStr processIds, refCount;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo("solver:2.0", "alice", processIds, refCount));
    EXPECT_EQ(TStr("100:200"), processIds);
    EXPECT_EQ(TStr("2"), refCount);
    std::map<TStr, TStr> borrows;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetBorrowInfo("bob", borrows));
    EXPECT_EQ((std::map<TStr, TStr>{{"cad", "1893456000"}, {"cam", "1900000000"}}), borrows);

    // The existing id text is not split at ':', so adding 300 gives "100:200;300". The second call
    // takes cad from bob and leaves cam.
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("solver:2.0", "alice", "300", "3"));
    ASSERT_EQ(CASCADE_SUCCESS, tarnCascadeRemoveBorrowInfo("bob", "cad"));

    // Compared in full: the comment, the order of the users and the untouched cam entry survive,
    // while the layout becomes four-space indentation throughout.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
              "<!-- written by another program -->\n"
              "<USERS>\n"
              "    <USER ID=\"bob\">\n"
              "        <BORROWLICENSES>\n"
              "            <BORROWLICENSE FEATURE=\"cam\">\n"
              "                <DATE>1900000000</DATE>\n"
              "            </BORROWLICENSE>\n"
              "        </BORROWLICENSES>\n"
              "        <CHECKOUTLICENSES />\n"
              "    </USER>\n"
              "    <USER ID=\"alice\">\n"
              "        <BORROWLICENSES />\n"
              "        <CHECKOUTLICENSES>\n"
              "            <CHECKOUTLICENSE FEATURE=\"solver:2.0\">\n"
              "                <PID>100:200;300</PID>\n"
              "                <REFCOUNT>3</REFCOUNT>\n"
              "            </CHECKOUTLICENSE>\n"
              "        </CHECKOUTLICENSES>\n"
              "    </USER>\n"
              "</USERS>\n",
              openedElsewhere());
}

TEST_F(StoreInteropTest, AStoreStartedHereHasTheSealedLayoutElsewhere)
{
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("cad", "alice", "1893456000"));
    const std::string sealed = readFile(storeFile());
    openssl::SealedLayers layers;
    std::string reason;
    ASSERT_TRUE(openssl::splitSealed(passphrase(), sealed, layers, reason)) << reason;
    // The keys have to come from the salt found in the file, because the test does not choose the
    // salt when the store does the sealing.
    const openssl::EnvelopeKeys keys = openssl::deriveKeys(passphrase(), layers.salt);
    EXPECT_EQ(keys.keyCheck, layers.keyCheck);
    EXPECT_EQ(openssl::hmacSha1(keys.macKey, layers.plaintext), layers.tag);
    // Eight bytes lie outside the cipher blocks; the 36 covers the 20-byte tag and 16 bytes more.
    // Padding is at least one byte, hence the + 1: a plaintext of 9 gives 45 / 16 + 1 = 3 blocks,
    // 56 bytes in all, and one of 12 fills 48 exactly and still gets a fourth block, 72 bytes.
    EXPECT_EQ(sealed.size(), 8 + 16 * ((layers.plaintext.size() + 36) / 16 + 1));
    // A store started here begins directly with the root element, without an XML declaration.
    EXPECT_EQ(0u, layers.plaintext.find("<USERS>\n    <USER ID=\"alice\">\n"));
}

TEST_F(StoreInteropTest, CiphertextDamageMadeElsewhereIsReportedByItsKind)
{
    const std::string salt("saltsalt", 8);
    const std::string text = "<USERS />";   // 9 bytes: with the 20-byte tag, 3 bytes of padding make two blocks
    const openssl::EnvelopeKeys keys = openssl::deriveKeys(passphrase(), salt);
    const std::string tag = openssl::hmacSha1(keys.macKey, text);
    struct Case {
        const char* name;
        std::string body;
        tarnCASCADESTATUS status;
        // Whether the file is still there after the read. Both kinds of damage return
        // CASCADE_OPEN_ERROR, so this is what separates them: bad padding leaves the file, a
        // failed tag check deletes it.
        bool stays;
    };
    // Each row spoils one thing. The zero byte needs an explicit length, or the literal would end
    // there; 0x11 is 17, one more than a block. The short tag has four bytes of correct padding, 9
    // + 19 + 4 = 32, so that the failure comes from the tag and not from the padding.
    const Case cases[] = {
        {"all correct", text + tag + "\x03\x03\x03", CASCADE_SUCCESS, true},
        {"padding byte zero", text + tag + std::string("\x03\x03\x00", 3), CASCADE_OPEN_ERROR, true},
        {"padding bytes unequal", text + tag + "\x01\x02\x03", CASCADE_OPEN_ERROR, true},
        {"padding longer than a block", text + tag + "\x03\x03\x11", CASCADE_OPEN_ERROR, true},
        {"wrong tag", text + std::string(20, '\0') + "\x03\x03\x03", CASCADE_OPEN_ERROR, false},
        {"tag cut short", text + tag.substr(0, 19) + "\x04\x04\x04\x04", CASCADE_OPEN_ERROR, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sealed = openssl::sealRawBody(passphrase(), salt, c.body);
        writeFile(storeFile(), sealed);
        std::map<TStr, TStr> borrows;
        // The correct document has no users, so a successful open shows as an unknown alice.
        const tarnCASCADESTATUS expected = c.status == CASCADE_SUCCESS ? CASCADE_USER_NOT_FOUND : c.status;
        EXPECT_EQ(expected, tarncascadeGetBorrowInfo("alice", borrows));
        EXPECT_EQ(c.stays, fileExists(storeFile()));
        if (c.stays) {
            EXPECT_EQ(sealed, readFile(storeFile()));
        }
    }
}
