// Cost of one checkouts-table update for a user who holds 1, 10 and 100 keys,
// on a store of 100 other users, next to the per-record write-back (remove
// each stored record of the user, then one set per key) run in the same
// process on the same store. Each iteration is one update: a checkout and a
// check-in of one more key alternate, so the store ends every pair as it
// began. After the runs a summary gives per-record time / engine time per size.
#include "bench_store.h"
#include "bench_support.h"
#include "cascade_lock.h"
#include "data_manager.h"
#include "process_lock.h"

#include <os/os.h>
#include <tarncascade/cascade_util.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <list>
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

void BM_EngineUpdate(benchmark::State& state)
{
    if (!writeStore(static_cast<int>(state.range(0)))) {
        state.SkipWithError("cannot write the store");
        return;
    }
    CTarnCascadeUtil util;
    bool checkout = true;
    for (auto _ : state) {
        const tarnCASCADESTATUS status =
            util.UpdateCheckoutsTable(checkout ? REQUEST_CHECKOUT : REQUEST_CHECKIN, "X", "1");
        if (status != CASCADE_SUCCESS) {
            state.SkipWithError("update failed");
            break;
        }
        checkout = !checkout;
    }
    // The load lists the user's records, the save replaces them: two store operations.
    state.counters["store_ops"] = 2;
}

// The per-record write-back, through the data manager: load the user's
// records, change them as the engine would, list and remove every stored
// record one by one, then store one record per key.
tarnCASCADESTATUS perRecordUpdate(bool checkout, const TStr& key, const TStr& pid, long long& operations)
{
    tarn::engine::CascadeLock lock(tarn::engine::CASCADE_MUTEX_NAME);
    std::lock_guard<std::recursive_mutex> inProcess(tarn::processLock());
    CTarnCascadeDataManager& store = CTarnUtilSingleton<CTarnCascadeDataManager>::instance();
    store.setUser(tarn::bench::accountName());

    std::list<CheckoutRecord> table;
    ++operations;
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
    ++operations;
    store.getAllCheckoutInfo(stored);
    for (CheckoutRecord record : stored) {
        record.refCount = 0;
        ++operations;
        store.removeCheckoutInfo(record);
    }
    status = CASCADE_SUCCESS;
    for (const CheckoutRecord& record : table) {
        ++operations;
        status = store.setCheckoutInfo(record);
        if (status != CASCADE_SUCCESS) break;
    }
    return status;
}

void BM_PerRecordUpdate(benchmark::State& state)
{
    if (!writeStore(static_cast<int>(state.range(0)))) {
        state.SkipWithError("cannot write the store");
        return;
    }
    const TStr pid = pidText();
    long long operations = 0;
    bool checkout = true;
    for (auto _ : state) {
        if (perRecordUpdate(checkout, "X:1", pid, operations) != CASCADE_SUCCESS) {
            state.SkipWithError("update failed");
            break;
        }
        checkout = !checkout;
    }
    state.counters["store_ops"] =
        state.iterations() ? static_cast<double>(operations) / static_cast<double>(state.iterations()) : 0;
}

void printRatios(const tarn::bench::RunTimesReporter& reporter)
{
    std::printf("\nper-record write-back / one-cycle write-back (time per update, same run)\n");
    for (int keys : kKeyCounts) {
        const std::string suffix = "/" + std::to_string(keys);
        double ratio = 0;
        if (!reporter.ratio("BM_PerRecordUpdate" + suffix, "BM_EngineUpdate" + suffix, ratio)) continue;
        std::printf("  %3d keys: %6.2fx   store operations per update: %.0f against %.0f\n", keys, ratio,
                    reporter.counter("BM_PerRecordUpdate" + suffix, "store_ops"),
                    reporter.counter("BM_EngineUpdate" + suffix, "store_ops"));
    }
}

} // namespace

int main(int argc, char** argv)
{
    for (auto function : {std::make_pair("BM_EngineUpdate", BM_EngineUpdate),
                          std::make_pair("BM_PerRecordUpdate", BM_PerRecordUpdate)}) {
        auto* bench = benchmark::RegisterBenchmark(function.first, function.second);
        for (int keys : kKeyCounts) bench->Arg(keys);
        bench->Unit(benchmark::kMillisecond);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tarn::bench::RunTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
