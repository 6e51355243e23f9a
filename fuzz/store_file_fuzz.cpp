// Fuzz target: a store file whose sealed document is the fuzzed text. The
// text is sealed with the store's passphrase and written as the store file,
// so that the markup scan, the parser and every walk of the document are
// reached; then the exported functions, the inspection and the engine work
// on it. Every "$ME" in the text becomes the calling account's name, so that
// the engine, which acts for that account, finds entries of its own.
// Properties:
//   - every call gives a status and nothing escapes it;
//   - a load reports 0, 4 or 6 for a file it can read (the file exists);
//   - a set that succeeds for a feature the user did not have is read back
//     as it was set, and a remove then finds it no more;
//   - no change for one user alters what another user's listings give.
// The engine's clean-up timer, started by the first engine call, loads and
// rewrites the store on a thread of its own under the in-process lock and
// "CascadeMutex". Each step that writes the file and checks what the library
// gives holds both, as a host holds them around store access it shares, so
// that the timer runs only between steps: it never meets a file half written
// and never changes entries between the reads of one step.
#include "fuzz_support.h"

#include "cascade_lock.h"
#include "envelope.h"
#include "passphrase.h"
#include "process_lock.h"
#include "store_inspect.h"

#include <tarncascade/cascade_util.h>
#include <tarncascade/store_api.h>

#include <cryptopp/filters.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The locks a host holds around store access shared with others, in the
// library's order: the in-process lock, then "CascadeMutex". The exported
// store functions take the in-process lock again (it is recursive) and not
// the named mutex; the engine's requests take both, so they run outside.
class HostLock {
public:
    HostLock() : mInProcess(tarn::processLock()), mMachineWide(tarn::engine::CASCADE_MUTEX_NAME) {}

private:
    std::lock_guard<std::recursive_mutex> mInProcess;
    tarn::engine::CascadeLock mMachineWide;
};

std::string sealForStore(const std::string& text)
{
    std::string sealed;
    const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
    CryptoPP::StringSource source(text, true,
                                  new CryptoPP::AESEncryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(sealed)));
    return sealed;
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The values of the first attributes ID="..." in the text, at most `count`.
std::vector<std::string> namedUsers(const std::string& text, std::size_t count)
{
    std::vector<std::string> users;
    for (std::size_t at = text.find("ID=\""); at != std::string::npos && users.size() < count;
         at = text.find("ID=\"", at + 4)) {
        const std::size_t end = text.find('"', at + 4);
        if (end == std::string::npos) break;
        users.push_back(text.substr(at + 4, end - at - 4));
    }
    return users;
}

// Everything the exported listings give for a user, statuses included.
struct Listing {
    tarnCASCADESTATUS checkoutStatus, borrowStatus;
    std::map<TStr, FeatureInfo> checkouts;
    std::map<TStr, TStr> borrows;
    bool operator==(const Listing& other) const
    {
        if (checkoutStatus != other.checkoutStatus || borrowStatus != other.borrowStatus) return false;
        if (borrows != other.borrows || checkouts.size() != other.checkouts.size()) return false;
        for (auto a = checkouts.begin(), b = other.checkouts.begin(); a != checkouts.end(); ++a, ++b)
            if (a->first != b->first || a->second.processIds != b->second.processIds ||
                a->second.refCount != b->second.refCount)
                return false;
        return true;
    }
};

Listing listingOf(const TStr& user)
{
    Listing listing;
    listing.checkoutStatus = tarncascadeGetCheckoutInfo(user, listing.checkouts);
    listing.borrowStatus = tarncascadeGetBorrowInfo(user, listing.borrows);
    return listing;
}

bool isLoadStatus(tarnCASCADESTATUS status)
{
    return status == CASCADE_SUCCESS || status == CASCADE_PARSE_ERROR || status == CASCADE_OPEN_ERROR;
}

// Changes the entries of `user` and checks them and `other`'s listing after each.
void changeOneUser(const TStr& user, const TStr& other)
{
    const bool distinct = user != other;
    // The empty user name is never found, so each set for it adds another
    // user element, and nothing reads back.
    const bool readsBack = !user.isEmpty();
    const Listing before = listingOf(other);
    const TStr feature = "\x01" "fuzz feature";

    TStr expiry;
    const tarnCASCADESTATUS hadBorrow = tarncascadeGetBorrowInfo(feature, user, expiry);
    if (tarncascadeSetBorrowInfo(feature, user, "42") == CASCADE_SUCCESS && hadBorrow != CASCADE_SUCCESS &&
        readsBack) {
        tarn::fuzz::require(tarncascadeGetBorrowInfo(feature, user, expiry) == CASCADE_SUCCESS && expiry == "42",
                            "a new borrow reads back as set");
        tarn::fuzz::require(tarnCascadeRemoveBorrowInfo(user, feature) == CASCADE_SUCCESS, "a new borrow is removed");
        tarn::fuzz::require(tarncascadeGetBorrowInfo(feature, user, expiry) == CASCADE_BORROW_NOT_FOUND,
                            "a removed borrow is gone");
    }
    if (distinct) tarn::fuzz::require(listingOf(other) == before, "a borrow for one user leaves another's entries");

    TStr ids, count;
    const tarnCASCADESTATUS hadCheckout = tarncascadeGetCheckoutInfo(feature, user, ids, count);
    if (tarncascadeSetCheckoutInfo(feature, user, "7", "3") == CASCADE_SUCCESS && hadCheckout != CASCADE_SUCCESS &&
        readsBack) {
        tarn::fuzz::require(tarncascadeGetCheckoutInfo(feature, user, ids, count) == CASCADE_SUCCESS && ids == "7" &&
                                count == "3",
                            "a new checkout reads back as set");
        tarn::fuzz::require(tarnCascadeRemoveCheckoutInfo(user, feature, "", "0") == CASCADE_SUCCESS,
                            "a new checkout is removed");
        tarn::fuzz::require(tarncascadeGetCheckoutInfo(feature, user, ids, count) == CASCADE_CHECKOUT_NOT_FOUND,
                            "a removed checkout is gone");
    }
    if (distinct) tarn::fuzz::require(listingOf(other) == before, "a checkout for one user leaves another's entries");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& folder = tarn::fuzz::storeFolder();
    static const std::string me = tarn::fuzz::currentAccount();
    const std::string text = replaced(tarn::fuzz::textOf(data, size), "$ME", me);
    const std::string sealed = sealForStore(text);
    const std::string file = folder + "CascadeInfo.cas";

    std::vector<std::string> users = namedUsers(text, 2);
    users.push_back("alice");
    // Reads of every user named, on the file as given.
    for (const std::string& user : users) {
        const HostLock hold;
        tarn::fuzz::writeWholeFile(file, sealed);
        const Listing listing = listingOf(TStr(user));
        tarn::fuzz::require(isLoadStatus(listing.checkoutStatus) || listing.checkoutStatus >= CASCADE_NO_ROOT,
                            "a listing reports a load or a document status");
        for (const auto& checkout : listing.checkouts) {
            TStr ids, count;
            tarncascadeGetCheckoutInfo(checkout.first, TStr(user), ids, count);
        }
        for (const auto& borrow : listing.borrows) {
            TStr expiry;
            tarncascadeGetBorrowInfo(borrow.first, TStr(user), expiry);
        }
    }
    {
        const HostLock hold;
        StoreInspection inspection;
        tarn::fuzz::writeWholeFile(file, sealed);
        tarn::fuzz::require(isLoadStatus(tarncascadeInspectStore(inspection)), "the inspection reports a load status");
    }

    // Changes, each user against the next, on the file as given.
    for (std::size_t i = 0; i < users.size(); ++i) {
        const HostLock hold;
        tarn::fuzz::writeWholeFile(file, sealed);
        changeOneUser(TStr(users[i]), TStr(users[(i + 1) % users.size()]));
    }

    // The engine on the same file: it loads its account's entries, changes
    // them and writes them back. Its requests take the locks themselves; the
    // file is complete before they, or the timer, can read it.
    static CTarnCascadeUtil* util = new CTarnCascadeUtil();
    {
        const HostLock hold;
        tarn::fuzz::writeWholeFile(file, sealed);
    }
    TStr candidates;
    util->GenerateCandidates(REQUEST_CANDIDATES, "a", "1", "a:1;b:2;c", candidates);
    util->UpdateCheckoutsTable(REQUEST_CHECKOUT, "a", "1");
    util->UpdateBorrowedTable(REQUEST_BORROW, "b", nullptr);
    util->UpdateCheckoutsTable(REQUEST_CLEANUP_CHECKOUTS, "", "");
    util->UpdateBorrowedTable(REQUEST_RETURN, "b", nullptr);
    return 0;
}
