// Cost of generating the candidates of a 200-member cascading group on a
// store of 100 other users, next to the two table loads alone (the store
// work that generation does) in the same run. The user holds 20 of the
// members by checkout and 10 by borrow; the request key is the first member,
// so the whole group is walked. After the runs a summary gives
// generation time / loads time.
#include "bench_store.h"
#include "bench_support.h"
#include "cascade_lock.h"
#include "process_lock.h"
#include "test_access.h"

#include <os/os.h>
#include <tarncascade/cascade_util.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {

const int kOtherUsers = 100;
const int kMembers = 200;

std::string member(int i) { return "F" + std::to_string(i) + ":1"; }

bool writeStore()
{
    const std::string pid = std::to_string(tarn::os::currentProcessId());
    std::string xml = "<USERS>" + tarn::bench::otherUsersXml(kOtherUsers, "F", "F");
    xml += "<USER ID=\"" + tarn::bench::accountName() + "\"><BORROWLICENSES>";
    for (int b = 0; b < 10; ++b)
        xml += "<BORROWLICENSE FEATURE=\"F" + std::to_string(b * 20 + 7) + "\"><DATE>4000000000</DATE></BORROWLICENSE>";
    xml += "</BORROWLICENSES><CHECKOUTLICENSES>";
    for (int c = 0; c < 20; ++c)
        xml += "<CHECKOUTLICENSE FEATURE=\"F" + std::to_string(c * 10 + 3) + ":2\"><PID>" + pid +
               "</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>";
    xml += "</CHECKOUTLICENSES></USER></USERS>";
    return tarn::bench::saveStore(xml);
}

std::string groupText()
{
    std::string text;
    for (int i = 0; i < kMembers; ++i) text += (i ? ";" : "") + member(i);
    return text;
}

void BM_GenerateCandidates(benchmark::State& state)
{
    if (!writeStore()) {
        state.SkipWithError("cannot write the store");
        return;
    }
    CTarnCascadeUtil util;
    const TStr raw = groupText();
    for (auto _ : state) {
        TStr candidates;
        if (util.GenerateCandidates(REQUEST_CANDIDATES, "F0", "1", raw, candidates) != CASCADE_SUCCESS) {
            state.SkipWithError("generation failed");
            break;
        }
        benchmark::DoNotOptimize(candidates.c_str());
    }
}

void BM_TableLoadsOnly(benchmark::State& state)
{
    if (!writeStore()) {
        state.SkipWithError("cannot write the store");
        return;
    }
    CTarnCascadeUtil util;
    for (auto _ : state) {
        tarn::engine::CascadeLock lock(tarn::engine::CASCADE_MUTEX_NAME);
        std::lock_guard<std::recursive_mutex> inProcess(tarn::processLock());
        if (CTarnCascadeUtilTestAccess::loadCheckoutsTable(util) != CASCADE_SUCCESS ||
            CTarnCascadeUtilTestAccess::loadBorrowedTable(util) != CASCADE_SUCCESS) {
            state.SkipWithError("load failed");
            break;
        }
    }
}

void printRatio(const tarn::bench::RunTimesReporter& reporter)
{
    double ratio = 0;
    if (!reporter.ratio("BM_GenerateCandidates", "BM_TableLoadsOnly", ratio)) return;
    std::printf("\ngeneration / the two loads alone (time per call, same run): %.2fx\n", ratio);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("BM_GenerateCandidates", BM_GenerateCandidates)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_TableLoadsOnly", BM_TableLoadsOnly)->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tarn::bench::RunTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatio(reporter);
    benchmark::Shutdown();
    return 0;
}
