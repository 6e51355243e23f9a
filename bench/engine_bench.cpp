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
#include "bench_floor.h"
#include "bench_store.h"
#include "bench_support.h"
#include "cascade_lock.h"
#include "data_manager.h"
#include "process_lock.h"

#include <os/os.h>
#include <tarncascade/cascade_util.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>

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

const double SECONDS_PER_CASE = 2.0;

void registerAll()
{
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
    update.print();
    perRecord.print();
}

} // namespace

int main(int argc, char** argv)
{
    registerAll();
    tarn::bench::RunFiguresReporter reporter;
    return tarn::bench::runAndPrint(argc, argv, reporter, [&reporter] { printTables(reporter); });
}
