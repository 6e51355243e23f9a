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
//   - no change for one user alters what another user's listings give;
//   - a change that rewrites one account's element alone gives the answers
//     and leaves the document (as TinyXML parses it) that a change through
//     the whole document gives, for every store function, for the first user
//     named and "alice" (with the one-second timer unit)
//     (store_paths.h, in a target built with the test seams, which the
//     comparison needs; the engine's requests are compared by the document's
//     tests, where no clean-up timer runs between the two);
//   - the markup scan that guards the parser agrees with TinyXML: the depth
//     and the attributes per element that the parser builds (also from a
//     text it stops on with an error) stay within the scan's figures, so a
//     text the scan lets through never reaches the depth or attribute
//     bounds; such a text, when it parses, is read to its end; and a text
//     the scan refuses that parses has reached a bound or is one of the
//     documented refusals (text outside every element, a byte order mark or
//     a declaration, which decide how the parser reads the bytes).
// The engine's clean-up timer, started by the first engine call, loads and
// rewrites the store on a thread of its own under the in-process lock and
// "CascadeMutex". Each step that writes the file and checks what the library
// gives holds both, as a host holds them around store access it shares, so
// that the timer runs only between steps: it never meets a file half written
// and never changes entries between the reads of one step. The timer fires
// every 120 timer units; TARN_FUZZ_TIMER_UNIT_MS, read once as the fuzzing
// engine starts the target, makes a unit that many milliseconds (the test
// seam's shorter unit: scripts/fuzz.sh builds the target with the seams), so
// that a run meets the clean-up often instead of once in 120 s.
#include "fuzz_support.h"

#include "cascade_document.h"
#include "cascade_lock.h"
#include "envelope.h"
#include "markup_scan.h"
#include "passphrase.h"
#include "process_lock.h"
#include "store_inspect.h"

#if defined(TARN_TEST_SEAMS)
#include "store_paths.h"
#endif

#include <tarncascade/cascade_util.h>
#include <tarncascade/store_api.h>

#include <cryptopp/filters.h>
#include <tinyxml.h>

#if defined(TARN_TEST_SEAMS)
#include <tarnutil/timer_seam.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// The locks a host holds around store access shared with others, in the
// library's order: "CascadeMutex", then the in-process lock. The exported
// store functions take the in-process lock again (it is recursive) and not
// the named mutex; the engine's requests take both, so they run outside.
class HostLock {
public:
    HostLock() : mMachineWide(tarn::engine::CASCADE_MUTEX_NAME), mInProcess(tarn::processLock()) {}

private:
    tarn::engine::CascadeLock mMachineWide;
    std::lock_guard<std::recursive_mutex> mInProcess;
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

// The deepest element level (the root element is level 1) and the most
// attributes of one element in what the parser built. Walked without
// recursion: the tree may be deep.
struct TreeFigures {
    int depth = 0;
    int attributes = 0;
};

TreeFigures figuresOf(const TiXmlNode& top)
{
    TreeFigures figures;
    std::vector<std::pair<const TiXmlNode*, int>> pending{{&top, 0}};
    while (!pending.empty()) {
        const std::pair<const TiXmlNode*, int> at = pending.back();
        pending.pop_back();
        for (const TiXmlNode* child = at.first->FirstChild(); child != nullptr; child = child->NextSibling()) {
            int depth = at.second;
            if (const TiXmlElement* element = child->ToElement()) {
                ++depth;
                int attributes = 0;
                for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) ++attributes;
                figures.depth = std::max(figures.depth, depth);
                figures.attributes = std::max(figures.attributes, attributes);
            }
            pending.emplace_back(child, depth);
        }
    }
    return figures;
}

// A byte order mark at the start, or "<?xml" in any case anywhere: what
// makes the parser read the text as UTF-8 or by a declared encoding.
bool mayChangeEncoding(const std::string& text)
{
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) return true;
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return lower.find("<?xml") != std::string::npos;
}

// True when every byte above 127 belongs to a complete UTF-8 sequence.
bool completeUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        if (lead < 0x80) length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
        else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
        if (length == 0 || text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

// The markup scan against TinyXML on the text the parser is given: up to a
// first NUL byte, where the parser stops (the store refuses such a text).
// A text that the scan measures deeper or wider than the parser could
// handle on the stack or in time is not given to it, nor a text that it may
// read as UTF-8 with bytes that are not: the parser then takes a lead byte's
// length on trust and reads past the end of its input (the scan refuses
// such a text for that reason, and the store never parses it).
//
// Whether the parser read the text to its end: it returns where it stopped,
// which is the end of the text unless text outside every element stopped
// it. The text gets one blank after it, because the parser returns no
// position when its last step ends exactly at the end of its input. It
// also returns none when a declaration stops it without an error, which
// drops what follows; but an unfinished comment or other "<!" node, or
// unfinished CDATA, takes the rest of the text (the blank too) and is the
// last node then.
void checkScanAgainstParser(const std::string& whole)
{
    const std::string text = whole.substr(0, whole.find('\0'));
    const tarn::markup::Scan scan = tarn::markup::scanText(text);
    if (scan.depth > 4096 || scan.attributes > 4096) return;
    if (mayChangeEncoding(text) && !completeUtf8(text)) {
        tarn::fuzz::require(scan.refused, "the scan refuses bytes that are not UTF-8 where the parser reads UTF-8");
        return;
    }

    const std::string given = text + " ";
    TiXmlDocument document;
    const char* const end = document.Parse(given.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    const TreeFigures tree = figuresOf(document);
    // A refused text is refused at once, without figures.
    if (!scan.refused) {
        tarn::fuzz::require(tree.depth <= scan.depth, "the scan's depth bounds the parser's");
        tarn::fuzz::require(tree.attributes <= scan.attributes, "the scan's attribute count bounds the parser's");
    }
    if (document.Error()) return;

    const TiXmlNode* const last = document.LastChild();
    const bool takesTheRest = last != nullptr && (last->ToComment() != nullptr || last->ToUnknown() != nullptr ||
                                                  last->ToText() != nullptr);
    const bool stoppedEarly = end != nullptr ? *end != '\0' : !takesTheRest;
    if (scan.refused) {
        tarn::fuzz::require(stoppedEarly || mayChangeEncoding(text), "a text the scan refuses is a documented refusal");
    } else if (tarn::markup::checkLimits(text) != CASCADE_SUCCESS) {
        tarn::fuzz::require(tree.depth > tarn::markup::MAX_NESTING_DEPTH ||
                                tree.attributes > tarn::markup::MAX_ATTRIBUTES_PER_ELEMENT,
                            "a text the scan finds too deep or too wide is so for the parser");
    } else {
        tarn::fuzz::require(!stoppedEarly, "a text the scan lets through is parsed to its end");
    }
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

// Called by the fuzzing engine once, before the first input (the corpus
// replay of the test suite has its own option, --timer-unit-ms). An unset
// variable keeps the one-second unit; a value that is not a positive number
// of milliseconds, or a target built without the test seams, ends the run at
// once rather than fuzzing without the timer that was asked for.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    const char* const value = std::getenv("TARN_FUZZ_TIMER_UNIT_MS");
    if (value == nullptr || *value == '\0') return 0;
    char* end = nullptr;
    const long milliseconds = std::strtol(value, &end, 10);
    if (*end != '\0' || milliseconds <= 0 || milliseconds > 1000) {
        std::fprintf(stderr, "TARN_FUZZ_TIMER_UNIT_MS=%s: not a number of milliseconds from 1 to 1000\n", value);
        std::exit(2);
    }
#if defined(TARN_TEST_SEAMS)
    tarn::seam::setTimerUnitMs(static_cast<int>(milliseconds));
#else
    std::fprintf(stderr, "TARN_FUZZ_TIMER_UNIT_MS: this target is built without the test seams (TARN_TEST_SEAMS=ON)\n");
    std::exit(2);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& folder = tarn::fuzz::storeFolder();
    static const std::string me = tarn::fuzz::currentAccount();
    const std::string text = replaced(tarn::fuzz::textOf(data, size), "$ME", me);
    checkScanAgainstParser(text);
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

#if defined(TARN_TEST_SEAMS)
    // Both paths of a change, operation by operation, for the first user
    // named and one the text may not hold. Not while the timer unit is
    // shortened: that run is about the clean-up timer, and the comparison,
    // which holds the locks around each step, would only repeat itself there
    // at many times the cost.
    if (tarn::seam::timerUnitMs() == 1000) {
        const std::vector<std::string> compared{users.front(), users.back()};
        const std::vector<tarn::fuzz::Outcome> spliced = tarn::fuzz::outcomesOf(sealed, compared, true, false);
        const std::vector<tarn::fuzz::Outcome> whole = tarn::fuzz::outcomesOf(sealed, compared, false, false);
        tarn::fuzz::require(spliced.size() == whole.size(), "both paths run the same operations");
        for (std::size_t k = 0; k < spliced.size() && k < whole.size(); ++k) {
            if (spliced[k].answer == whole[k].answer && spliced[k].document == whole[k].document) continue;
            std::fprintf(stderr, "%s:\n  one account: %s\n%s\n  whole document: %s\n%s\n", spliced[k].operation.c_str(),
                         spliced[k].answer.c_str(), spliced[k].document.c_str(), whole[k].answer.c_str(),
                         whole[k].document.c_str());
            tarn::fuzz::require(false, "a change of one account alone gives what the whole document gives");
        }
    }
#endif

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
