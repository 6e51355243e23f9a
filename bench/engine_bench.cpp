// Cost of one checkouts-table update for a user who holds 1, 10 and 100 keys,
// on a store of 100 other users, next to the per-record write-back (remove
// each stored record of the user, then one set per key) run in the same
// process on the same store. Each iteration is one update: a checkout and a
// check-in of one more key alternate, so the store ends every pair as it
// began. After the runs a summary gives per-record time / engine time per size.
#include "cascade_document.h"
#include "cascade_lock.h"
#include "data_manager.h"
#include "process_lock.h"

#include <os/os.h>
#include <tarncascade/cascade_util.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

const int kOtherUsers = 100;
const int kKeyCounts[] = {1, 10, 100};

std::string accountName()
{
    char16_t buffer[256] = {};
    unsigned long size = 256;
    if (!tarn::os::accountName(buffer, &size)) return std::string();
    return TStr(buffer).str();
}

std::string pidText() { return std::to_string(tarn::os::currentProcessId()); }

// A store of kOtherUsers users with three checkouts and two borrows each,
// followed by the calling account with `keys` keys held by this process.
bool writeStore(int keys)
{
    std::string xml = "<USERS>";
    for (int u = 0; u < kOtherUsers; ++u) {
        xml += "<USER ID=\"user" + std::to_string(u) + "\"><BORROWLICENSES>";
        for (int b = 0; b < 2; ++b)
            xml += "<BORROWLICENSE FEATURE=\"B" + std::to_string(b) + "\"><DATE>4000000000</DATE></BORROWLICENSE>";
        xml += "</BORROWLICENSES><CHECKOUTLICENSES>";
        for (int c = 0; c < 3; ++c)
            xml += "<CHECKOUTLICENSE FEATURE=\"C" + std::to_string(c) + ":1\"><PID>1:2</PID><REFCOUNT>2</REFCOUNT></CHECKOUTLICENSE>";
        xml += "</CHECKOUTLICENSES></USER>";
    }
    xml += "<USER ID=\"" + accountName() + "\"><BORROWLICENSES/><CHECKOUTLICENSES>";
    for (int k = 0; k < keys; ++k)
        xml += "<CHECKOUTLICENSE FEATURE=\"K" + std::to_string(k) + ":1\"><PID>" + pidText() +
               "</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>";
    xml += "</CHECKOUTLICENSES></USER></USERS>";

    std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
    CascadeDocument document;
    return document.parse(xml) == CASCADE_SUCCESS && document.save() == CASCADE_SUCCESS;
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
    std::lock_guard<std::recursive_mutex> inProcess(tarn::processLock());
    tarn::engine::CascadeLock lock(tarn::engine::CASCADE_MUTEX_NAME);
    CTarnCascadeDataManager& store = CTarnUtilSingleton<CTarnCascadeDataManager>::instance();
    store.setUser(accountName());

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

// Passes every run to the console and keeps the time per iteration, so that
// the two write-backs can be set against each other afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Iteration && mMeans.count(name)) continue;
            if (run.run_type == Run::RT_Aggregate) mMeans.insert(name);
            mTimes[name] = run.GetAdjustedRealTime();
            auto ops = run.counters.find("store_ops");
            if (ops != run.counters.end()) mOperations[name] = ops->second.value;
        }
    }

    void printRatios() const
    {
        std::printf("\nper-record write-back / one-cycle write-back (time per update, same run)\n");
        for (int keys : kKeyCounts) {
            const std::string suffix = "/" + std::to_string(keys);
            const auto engine = mTimes.find("BM_EngineUpdate" + suffix);
            const auto perRecord = mTimes.find("BM_PerRecordUpdate" + suffix);
            if (engine == mTimes.end() || perRecord == mTimes.end() || engine->second <= 0) continue;
            std::printf("  %3d keys: %6.2fx   store operations per update: %.0f against %.0f\n", keys,
                        perRecord->second / engine->second, valueOr(mOperations, "BM_PerRecordUpdate" + suffix),
                        valueOr(mOperations, "BM_EngineUpdate" + suffix));
        }
    }

private:
    static double valueOr(const std::map<std::string, double>& values, const std::string& name)
    {
        auto found = values.find(name);
        return found == values.end() ? 0 : found->second;
    }

    std::map<std::string, double> mTimes;
    std::map<std::string, double> mOperations;
    std::set<std::string> mMeans;
};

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
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
