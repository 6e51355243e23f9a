// Cost of one checkouts-table update for a user who holds 1, 10 and 100 keys,
// on a store of 100 other users, each measured side by side
// (bench_support.h) against
//   - one change floor on the same store (bench_floor.h): the least that any
//     update, which reads and rewrites the whole file, must do;
//   - the per-record write-back (remove each stored record of the user, then
//     one set per key), with the update as the floor: what one document
//     cycle per update saves.
// A checkout and a check-in of one more key alternate, so the store is as it
// began after every second update.
//
// Then, on stores of 1, 100, 1,000 and 5,000 accounts (the others each with
// two borrows and three checkouts, this account last with five checkouts),
// a checkout and its check-in through the engine against two sealed cycles
// (bench_floor.h: read, open, seal again and write the whole file under
// "CascadeMutex", with no document), and the peak of the heap held through
// operator new during each, above what was held before it.
#include "bench_floor.h"
#include "bench_store.h"
#include "bench_support.h"
#include "cascade_lock.h"
#include "data_manager.h"
#include "process_lock.h"

#include <os/os.h>
#include <tarncascade/cascade_util.h>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

// The heap held through operator new, and its peak since the last mark.
namespace {
std::atomic<long long> gHeapBytes{0};
std::atomic<long long> gHeapPeak{0};

std::size_t usableSize(void* block)
{
#if defined(_WIN32)
    return _msize(block);
#else
    return malloc_usable_size(block);
#endif
}

void* allocate(std::size_t size)
{
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    const long long now = gHeapBytes += static_cast<long long>(usableSize(block));
    long long peak = gHeapPeak.load();
    while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
    }
    return block;
}

void release(void* block) noexcept
{
    if (!block) return;
    gHeapBytes -= static_cast<long long>(usableSize(block));
    std::free(block);
}
} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace {

const int kOtherUsers = 100;
const int kKeyCounts[] = {1, 10, 100};

std::string pidText() { return std::to_string(tarn::os::currentProcessId()); }

// A store of kOtherUsers users with three checkouts and two borrows each,
// followed by the calling account with `keys` keys held by this process.
bool writeStore(int keys)
{
    std::string xml = "<USERS>" + tarn::bench::otherUsersXml(kOtherUsers, "B", "C");
    xml += "<USER ID=\"" + tarn::bench::accountName() + "\"><BORROWLICENSES/><CHECKOUTLICENSES>";
    for (int k = 0; k < keys; ++k)
        xml += "<CHECKOUTLICENSE FEATURE=\"K" + std::to_string(k) + ":1\"><PID>" + pidText() +
               "</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>";
    xml += "</CHECKOUTLICENSES></USER></USERS>";
    return tarn::bench::saveStore(xml);
}

// Updates of the checkouts table through the engine, a checkout and a
// check-in of the key X:1 by turns.
class EngineUpdates {
public:
    void operator()()
    {
        const tarnCASCADESTATUS status =
            mUtil->UpdateCheckoutsTable(mCheckout ? REQUEST_CHECKOUT : REQUEST_CHECKIN, "X", "1");
        if (status != CASCADE_SUCCESS) std::abort();
        mCheckout = !mCheckout;
    }

private:
    std::shared_ptr<CTarnCascadeUtil> mUtil = std::make_shared<CTarnCascadeUtil>();
    bool mCheckout = true;
};

// The per-record write-back, through the data manager: load the user's
// records, change them as the engine would, list and remove every stored
// record one by one, then store one record per key.
tarnCASCADESTATUS perRecordUpdate(bool checkout, const TStr& key, const TStr& pid)
{
    // The library's lock order: "CascadeMutex" first, then the in-process lock.
    tarn::engine::CascadeLock lock(tarn::engine::CASCADE_MUTEX_NAME);
    std::lock_guard<std::recursive_mutex> inProcess(tarn::processLock());
    CTarnCascadeDataManager& store = CTarnUtilSingleton<CTarnCascadeDataManager>::instance();
    store.setUser(tarn::bench::accountName());

    std::list<CheckoutRecord> table;
    tarnCASCADESTATUS status = store.getAllCheckoutInfo(table);
    if (status != CASCADE_SUCCESS && status != CASCADE_CHECKOUT_NOT_FOUND) return status;

    bool found = false;
    for (auto record = table.begin(); record != table.end(); ++record) {
        if (record->feature != key) continue;
        found = true;
        if (checkout) {
            record->refCount += 1;
            record->processIds += ":";
            record->processIds += pid;
        } else if (--record->refCount <= 0) {
            table.erase(record);
        }
        break;
    }
    if (checkout && !found) {
        CheckoutRecord added;
        added.refCount = 1;
        added.processIds = pid;
        added.feature = key;
        table.push_back(added);
    }

    std::list<CheckoutRecord> stored;
    store.getAllCheckoutInfo(stored);
    for (CheckoutRecord record : stored) {
        record.refCount = 0;
        store.removeCheckoutInfo(record);
    }
    status = CASCADE_SUCCESS;
    for (const CheckoutRecord& record : table) {
        status = store.setCheckoutInfo(record);
        if (status != CASCADE_SUCCESS) break;
    }
    return status;
}

// Updates by the per-record write-back, a checkout and a check-in by turns.
class PerRecordUpdates {
public:
    void operator()()
    {
        if (perRecordUpdate(mCheckout, "X:1", mPid) != CASCADE_SUCCESS) std::abort();
        mCheckout = !mCheckout;
    }

private:
    TStr mPid = pidText();
    bool mCheckout = true;
};

// ---- a checkout and its check-in against two sealed cycles, by store size

const int kStoreAccounts[] = {1, 100, 1000, 5000};
std::map<int, std::size_t> gStoreSizes;   // accounts -> the store file's bytes

// A store of `accounts` accounts, this one the last with five checkouts of
// this process and one borrow; its file's size is kept.
bool writeAccountsStore(int accounts)
{
    std::string xml = "<USERS>" + tarn::bench::otherUsersXml(accounts - 1, "B", "C");
    xml += "<USER ID=\"" + tarn::bench::accountName() +
           "\"><BORROWLICENSES><BORROWLICENSE FEATURE=\"own\"><DATE>4000000000</DATE></BORROWLICENSE>"
           "</BORROWLICENSES><CHECKOUTLICENSES>";
    for (int k = 0; k < 5; ++k)
        xml += "<CHECKOUTLICENSE FEATURE=\"K" + std::to_string(k) + ":1\"><PID>" + pidText() +
               "</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>";
    xml += "</CHECKOUTLICENSES></USER></USERS>";
    if (!tarn::bench::saveStore(xml)) return false;
    std::string sealed;
    tarn::os::readWholeFile(CascadeDocument::storeFilePath().str(), CascadeDocument::MAX_FILE_SIZE, sealed);
    gStoreSizes[accounts] = sealed.size();
    return true;
}

// A checkout of X:1 and its check-in through the engine.
class EnginePair {
public:
    void operator()()
    {
        mUpdates();
        mUpdates();
    }

private:
    EngineUpdates mUpdates;
};

// Two sealed cycles, each under "CascadeMutex" as an update holds it.
void twoSealedCycles()
{
    for (int k = 0; k < 2; ++k) {
        tarn::engine::CascadeLock lock(tarn::engine::CASCADE_MUTEX_NAME);
        tarn::bench::floorSealedCycle();
    }
}

// The peak of the heap during one call of `run` above the heap before it, in bytes.
long long heapPeakOf(const std::function<void()>& run)
{
    const long long before = gHeapBytes.load();
    gHeapPeak.store(before);
    run();
    return gHeapPeak.load() - before;
}

struct PeakRow {
    int accounts;
    long long library;
    long long floor;
};
std::vector<PeakRow> gPeaks;

// The peaks of a pair and of two sealed cycles on each store, each after one
// call of its own to settle what is made once.
void measurePeaks()
{
    for (int accounts : kStoreAccounts) {
        if (!writeAccountsStore(accounts)) std::abort();
        EnginePair pair;
        pair();
        twoSealedCycles();
        const long long library = heapPeakOf(std::ref(pair));
        const long long floor = heapPeakOf(twoSealedCycles);
        gPeaks.push_back({accounts, library, floor});
    }
}

void printPeaks()
{
    std::printf("\n### peak heap during a checkout and its check-in, above two sealed cycles' peak\n\n");
    std::printf("| accounts | store kB | pair peak KiB | two cycles' peak KiB | above the floor, KiB per kB of store |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const PeakRow& row : gPeaks) {
        const double storeKB = static_cast<double>(gStoreSizes[row.accounts]) / 1000;
        std::printf("| %d | %.1f | %.1f | %.1f | %.2f |\n", row.accounts, storeKB, row.library / 1024.0,
                    row.floor / 1024.0, (row.library - row.floor) / 1024.0 / storeKB);
    }
}

const double SECONDS_PER_CASE = 2.0;

void registerAll()
{
    for (int accounts : kStoreAccounts) {
        tarn::bench::registerPair(
            "engine/pair_vs_two_sealed_cycles/" + std::to_string(accounts),
            [accounts] {
                if (!writeAccountsStore(accounts)) std::abort();
                return tarn::bench::Side{EnginePair(), {}};
            },
            [] { return tarn::bench::Side{twoSealedCycles, {}}; }, accounts >= 1000 ? 3 * SECONDS_PER_CASE : SECONDS_PER_CASE);
    }
    using tarn::bench::Side;
    for (int keys : kKeyCounts) {
        const std::string arg = "/" + std::to_string(keys);
        auto engine = [keys] {
            if (!writeStore(keys)) std::abort();
            return Side{EngineUpdates(), {}};
        };
        tarn::bench::registerPair("engine/update_vs_floor_change" + arg, engine,
                                  [] { return Side{tarn::bench::floorChange, {}}; }, SECONDS_PER_CASE);
        // At 100 keys one per-record write-back takes some hundred store
        // cycles: its growth shows at 1 and 10.
        if (keys > 10) continue;
        tarn::bench::registerPair(
            "engine/per_record_vs_update" + arg,
            [keys] {
                if (!writeStore(keys)) std::abort();
                return Side{PerRecordUpdates(), {}};
            },
            engine, SECONDS_PER_CASE);
    }
}

void printTables(const tarn::bench::RunFiguresReporter& reporter)
{
    tarn::bench::FigureTable update(reporter, "engine update against one change floor (100 other users)", "update",
                                    "floor change");
    tarn::bench::FigureTable perRecord(reporter, "per-record write-back against the engine's update", "per-record",
                                       "update");
    for (int keys : kKeyCounts) {
        const std::string label = std::to_string(keys) + (keys == 1 ? " key" : " keys");
        const std::string arg = "/" + std::to_string(keys);
        update.row(label, "engine/update_vs_floor_change" + arg);
        perRecord.row(label, "engine/per_record_vs_update" + arg);
    }
    tarn::bench::FigureTable pair(reporter, "checkout and check-in against two sealed cycles", "pair", "two cycles");
    for (int accounts : kStoreAccounts) {
        char label[80];
        std::snprintf(label, sizeof label, "%d account%s (%.1f kB)", accounts, accounts == 1 ? "" : "s",
                      static_cast<double>(gStoreSizes[accounts]) / 1000);
        pair.row(label, "engine/pair_vs_two_sealed_cycles/" + std::to_string(accounts));
    }
    update.print();
    perRecord.print();
    pair.print();
    printPeaks();
}

} // namespace

int main(int argc, char** argv)
{
    measurePeaks();
    registerAll();
    tarn::bench::RunFiguresReporter reporter;
    return tarn::bench::runAndPrint(argc, argv, reporter, [&reporter] { printTables(reporter); });
}
