/*
 * Runs a fixed list of store operations, each on its own new copy of one sealed file, and records
 * the answer and the document each leaves behind. A caller runs the list twice, with and without
 * rewriting one account alone, and compares the two results. Operations are built first as named
 * closures, after a look at what the file stores for the user, and run one by one later. The store
 * file, its cache, the data manager and the rewrite threshold are shared by the process, so each
 * run resets the file and cache, and the threshold is put back at the end.
 */
#include "store_paths.h"

#include "cascade_document.h"
#include "cascade_lock.h"
#include "data_manager.h"
#include "document_names.h"
#include "envelope.h"
#include "markup_scan.h"
#include "passphrase.h"
#include "process_lock.h"
#include "store_cache.h"

#include <tarncascade/cascade_util.h>
#include <tarncascade/store_api.h>

#include <cryptopp/filters.h>
#include <tinyxml.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <sstream>

namespace tarn {
namespace fuzz {

namespace {

void writeStoreFile(const std::string& bytes)
{
    // Binary mode keeps the sealed bytes unchanged on every platform, and truncation leaves no
    // tail of a longer earlier file. The stream closes on return, before an operation reads the
    // file.
    std::ofstream out(CascadeDocument::storeFilePath().str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The store's document as TinyXML prints a parse of the file's opened text.
std::string documentNow()
{
    std::ifstream in(CascadeDocument::storeFilePath().str(), std::ios::binary);
    if (!in) return "no file";
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    try {
        const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
        // With true as its second argument the source pumps everything inside its constructor, and
        // it owns the attached filter and sink. A failure therefore throws from here, and text
        // that was partly filled never reaches the scan.
        CryptoPP::StringSource source(sealed, true,
                                      new CryptoPP::AESDecryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(text)));
    } catch (const CryptoPP::Exception&) {
        return "does not open";
    }
    // The parser may read past the end of a text the scan refuses (the store
    // never gives it one).
    if (tarn::markup::checkLimits(text) != CASCADE_SUCCESS) return "refused by the markup scan";
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (document.Error()) return "does not parse";
    TiXmlPrinter printer;
    // Printing the parse evens out the layout between tags, so a document with one spliced element
    // compares equal to one printed whole when their content agrees.
    document.Accept(&printer);
    return printer.Str();
}

std::string statusText(tarnCASCADESTATUS status)
{
    return "status " + std::to_string(static_cast<int>(status));
}


// The status goes first, so failures are compared too. The map orders entries by key, which makes
// the text repeatable: one checkout f with ids 7 and count 3 gives "status 0 [f=7/3]".
std::string checkoutsText(const TStr& user)
{
    std::map<TStr, FeatureInfo> features;
    const tarnCASCADESTATUS status = tarncascadeGetCheckoutInfo(user, features);
    std::ostringstream out;
    out << statusText(status);
    for (const auto& entry : features)
        out << " [" << entry.first.str() << "=" << entry.second.processIds.str() << "/" << entry.second.refCount.str()
            << "]";
    return out.str();
}

std::string borrowsText(const TStr& user)
{
    std::map<TStr, TStr> borrows;
    const tarnCASCADESTATUS status = tarncascadeGetBorrowInfo(user, borrows);
    std::ostringstream out;
    out << statusText(status);
    for (const auto& entry : borrows) out << " [" << entry.first.str() << "=" << entry.second.str() << "]";
    return out.str();
}

// A data manager call for one user, under the process lock as the store
// functions make it.
template <class Call>
tarnCASCADESTATUS asUser(const std::string& user, Call call)
{
    // The manager is a single instance that remembers its user. Holding the lock over both setUser
    // and the call keeps another thread from switching the user in between; it is recursive, so a
    // caller may already hold it.
    std::lock_guard<std::recursive_mutex> hold(tarn::processLock());
    CTarnCascadeDataManager& manager = CTarnUtilSingleton<CTarnCascadeDataManager>::instance();
    manager.setUser(TStr(user));
    return call(manager);
}

struct Operation {
    std::string name;
    std::function<std::string()> run;
};

// The first stored feature of each kind for the user, from the file as given.
void storedFeatures(const std::string& user, TStr& checkout, TStr& borrow)
{
    std::map<TStr, FeatureInfo> features;
    tarncascadeGetCheckoutInfo(TStr(user), features);
    // This is the smallest key in the map's order, which need not be the first entry in the file.
    // With an empty map the operations still run, on a placeholder name.
    checkout = features.empty() ? TStr("none stored") : features.begin()->first;
    std::map<TStr, TStr> borrows;
    tarncascadeGetBorrowInfo(TStr(user), borrows);
    borrow = borrows.empty() ? TStr("none stored") : borrows.begin()->first;
}

// Reads the store at once to pick the stored features, so the file must be in place before the
// call. It gives 20 operations per user: 8 on single checkouts, 6 on single borrows, 2 lists, 3
// replacements and 1 cycle. The closures run after this function returns, so they capture by
// value.
std::vector<Operation> operationsFor(const std::string& user)
{
    const TStr account(user);
    TStr storedCheckout, storedBorrow;
    storedFeatures(user, storedCheckout, storedBorrow);
    std::vector<Operation> operations;
    const auto add = [&](const std::string& name, std::function<std::string()> run) {
        operations.push_back({name + " for [" + user + "]", std::move(run)});
    };
    for (const TStr& feature : {TStr("new feature"), storedCheckout}) {
        const std::string of = " of [" + feature.str() + "]";
        add("set checkout" + of, [=] { return statusText(tarncascadeSetCheckoutInfo(feature, account, "7", "3")); });
        // The removals take the account first and the feature second, the reverse of the sets.
        // Both are TStr, so the compiler does not notice a swap. Count "0" removes the whole
        // entry.
        add("remove checkout" + of,
            [=] { return statusText(tarnCascadeRemoveCheckoutInfo(account, feature, "", "0")); });
        // A count other than zero keeps the entry: it gets count 1 and loses id 7 from its process
        // ids.
        add("lower checkout" + of,
            [=] { return statusText(tarnCascadeRemoveCheckoutInfo(account, feature, "7", "1")); });
        add("read checkout" + of, [=] {
            TStr ids, count;
            const tarnCASCADESTATUS status = tarncascadeGetCheckoutInfo(feature, account, ids, count);
            return statusText(status) + " " + ids.str() + "/" + count.str();
        });
    }
    for (const TStr& feature : {TStr("new feature"), storedBorrow}) {
        const std::string of = " of [" + feature.str() + "]";
        add("set borrow" + of, [=] { return statusText(tarncascadeSetBorrowInfo(feature, account, "42")); });
        add("remove borrow" + of, [=] { return statusText(tarnCascadeRemoveBorrowInfo(account, feature)); });
        add("read borrow" + of, [=] {
            TStr expiry;
            const tarnCASCADESTATUS status = tarncascadeGetBorrowInfo(feature, account, expiry);
            return statusText(status) + " " + expiry.str();
        });
    }
    add("list checkouts", [=] { return checkoutsText(account); });
    add("list borrows", [=] { return borrowsText(account); });
    add("replace checkouts", [=] {
        CheckoutRecord record;
        record.feature = "replaced";
        record.processIds = "9";
        record.refCount = 1;
        // Capturing the record by reference works because asUser makes the call before it returns.
        return statusText(asUser(user, [&](CTarnCascadeDataManager& manager) {
            return manager.replaceCheckoutInfo(std::list<CheckoutRecord>{record});
        }));
    });
    add("replace checkouts by none", [=] {
        return statusText(asUser(user, [](CTarnCascadeDataManager& manager) {
            return manager.replaceCheckoutInfo(std::list<CheckoutRecord>());
        }));
    });
    add("replace borrows", [=] {
        BorrowRecord record;
        record.feature = "replaced";
        record.expiry = "9";
        return statusText(asUser(user, [&](CTarnCascadeDataManager& manager) {
            return manager.replaceBorrowInfo(std::list<BorrowRecord>{record});
        }));
    });
    add("two changes in one store cycle", [=] {
        std::lock_guard<std::recursive_mutex> hold(tarn::processLock());
        // Declared after the lock, so the cycle ends before the lock is released. Both changes and
        // the read of the borrows happen while it is open.
        const StoreCycle cycle;
        const tarnCASCADESTATUS first = tarncascadeSetBorrowInfo("in a cycle", account, "1");
        const tarnCASCADESTATUS second = tarncascadeSetCheckoutInfo("in a cycle", account, "1", "1");
        return statusText(first) + " " + statusText(second) + " " + borrowsText(account);
    });
    return operations;
}

std::vector<Operation> engineOperations()
{
    // Made at the first call and kept until the process ends. Being static, it can be used by the
    // lambdas below without a capture.
    static CTarnCascadeUtil* util = new CTarnCascadeUtil();
    std::vector<Operation> operations;
    const auto add = [&](const std::string& name, std::function<tarnCASCADESTATUS()> run) {
        operations.push_back({"engine: " + name, [run] { return statusText(run()); }});
    };
    add("checkout", [] { return util->UpdateCheckoutsTable(REQUEST_CHECKOUT, "a", "1"); });
    add("checkin", [] { return util->UpdateCheckoutsTable(REQUEST_CHECKIN, "a", "1"); });
    add("clean-up of checkouts", [] { return util->UpdateCheckoutsTable(REQUEST_CLEANUP_CHECKOUTS, "", ""); });
    add("borrow", [] {
        std::tm expiry{};
        // tm_year counts from 1900 and tm_mon stays 0, so this is 1 January 2040.
        expiry.tm_year = 140;
        expiry.tm_mday = 1;
        return util->UpdateBorrowedTable(REQUEST_BORROW, "b", &expiry);
    });
    add("return", [] { return util->UpdateBorrowedTable(REQUEST_RETURN, "b", nullptr); });
    add("clean-up of borrows", [] {
        // A fixed moment, 1 January 2025, instead of the clock, so that both runs drop the same
        // borrows.
        std::tm now{};
        now.tm_year = 125;
        now.tm_mday = 1;
        return util->UpdateBorrowedTable(REQUEST_CLEANUP_BORROWED, "", &now);
    });
    // Added directly because the answer holds the candidates as well as the status, and add passes
    // on a status alone.
    operations.push_back({"engine: candidates", [] {
                              TStr candidates;
                              const tarnCASCADESTATUS status =
                                  util->GenerateCandidates(REQUEST_CANDIDATES, "a", "1", "a:1;b:2;c", candidates);
                              return statusText(status) + " " + candidates.str();
                          }});
    return operations;
}

} // namespace

// The outcomes come in a fixed order, by user and then by operation, with the engine's 7 last, so
// two runs on the same input can be compared index by index. Three users with the engine give 67.
// The threshold belongs to the whole process, so calls must not overlap.
std::vector<Outcome> outcomesOf(const std::string& sealed, const std::vector<std::string>& users, bool splicing,
                                bool withEngine)
{
    std::vector<Outcome> outcomes;
    const std::size_t aloneFrom = CascadeDocument::accountAloneFrom();
    // With threshold 0 every text qualifies for the change of one account alone; SIZE_MAX puts it
    // out of reach.
    CascadeDocument::setAccountAloneFrom(splicing ? 0 : SIZE_MAX);
    // A fresh copy of the file, with nothing of it in the cache.
    const auto freshFile = [&sealed] {
        std::lock_guard<std::recursive_mutex> hold(tarn::processLock());
        StoreCache::instance().clear();
        writeStoreFile(sealed);
    };
    const auto outcomeOf = [](const Operation& operation) {
        Outcome outcome;
        outcome.operation = operation.name;
        outcome.answer = operation.run();
        // Taken after the operation has run, because an engine operation takes "CascadeMutex"
        // itself and that mutex comes before the process lock.
        std::lock_guard<std::recursive_mutex> hold(tarn::processLock());
        outcome.document = documentNow();
        return outcome;
    };
    for (const std::string& user : users) {
        // "CascadeMutex" and the process lock around each step of the store
        // functions, as a host holds them around store access it shares, so
        // that the engine's clean-up timer runs only between steps.
        const auto step = [&](const std::function<void()> run) {
            // The machine-wide mutex comes first, in the library's lock order; taking the two the
            // other way round could deadlock with an engine operation on another thread.
            const tarn::engine::CascadeLock machineWide(tarn::engine::CASCADE_MUTEX_NAME);
            const std::lock_guard<std::recursive_mutex> inProcess(tarn::processLock());
            freshFile();
            run();
        };
        std::vector<Operation> operations;
        // Done in a step of its own, so the stored features come from the given file and not from
        // what the previous user's operations left.
        step([&] { operations = operationsFor(user); });
        for (const Operation& operation : operations) step([&] { outcomes.push_back(outcomeOf(operation)); });
    }
    if (withEngine) {
        // These run outside step: the engine takes "CascadeMutex" itself and would wait for a
        // mutex its own thread already holds.
        for (const Operation& operation : engineOperations()) {
            freshFile();
            outcomes.push_back(outcomeOf(operation));
        }
    }
    CascadeDocument::setAccountAloneFrom(aloneFrom);
    return outcomes;
}

std::vector<std::string> accountsOf(const std::string& text, std::size_t count)
{
    std::vector<std::string> accounts;
    // One empty name, not an empty list, so a caller still has a user to run operations for. A
    // document with a root but no IDs does give an empty list.
    if (tarn::markup::checkLimits(text) != CASCADE_SUCCESS) return {""};
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    const TiXmlElement* root = document.Error() ? nullptr : document.FirstChildElement();
    if (!root) return {""};
    // The limit applies to names found, not children visited, and repeated IDs are kept: children
    // A, one without an ID, A and B with count 2 give A, A.
    for (const TiXmlElement* child = root->FirstChildElement(); child && accounts.size() < count;
         child = child->NextSiblingElement())
        if (const char* id = child->Attribute(DocumentNames::USER_ID)) accounts.push_back(id);
    return accounts;
}

} // namespace fuzz
} // namespace tarn
