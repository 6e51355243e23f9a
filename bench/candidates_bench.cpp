// Cost of generating the candidates of a 200-member cascading group on a
// store of 100 other users, next to the two table loads alone (the store
// work that generation does) in the same run. The user holds 20 of the
// members by checkout and 10 by borrow; the request key is the first member,
// so the whole group is walked. After the runs a summary gives
// generation time / loads time.
#include "cascade_document.h"
#include "cascade_lock.h"
#include "process_lock.h"
#include "test_access.h"

#include <os/os.h>
#include <tarncascade/cascade_util.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

const int kOtherUsers = 100;
const int kMembers = 200;

std::string accountName()
{
    char16_t buffer[256] = {};
    unsigned long size = 256;
    if (!tarn::os::accountName(buffer, &size)) return std::string();
    return TStr(buffer).str();
}

std::string member(int i) { return "F" + std::to_string(i) + ":1"; }

bool writeStore()
{
    const std::string pid = std::to_string(tarn::os::currentProcessId());
    std::string xml = "<USERS>";
    for (int u = 0; u < kOtherUsers; ++u) {
        xml += "<USER ID=\"user" + std::to_string(u) + "\"><BORROWLICENSES>";
        for (int b = 0; b < 2; ++b)
            xml += "<BORROWLICENSE FEATURE=\"F" + std::to_string(b) + "\"><DATE>4000000000</DATE></BORROWLICENSE>";
        xml += "</BORROWLICENSES><CHECKOUTLICENSES>";
        for (int c = 0; c < 3; ++c)
            xml += "<CHECKOUTLICENSE FEATURE=\"F" + std::to_string(c) + ":1\"><PID>1:2</PID><REFCOUNT>2</REFCOUNT></CHECKOUTLICENSE>";
        xml += "</CHECKOUTLICENSES></USER>";
    }
    xml += "<USER ID=\"" + accountName() + "\"><BORROWLICENSES>";
    for (int b = 0; b < 10; ++b)
        xml += "<BORROWLICENSE FEATURE=\"F" + std::to_string(b * 20 + 7) + "\"><DATE>4000000000</DATE></BORROWLICENSE>";
    xml += "</BORROWLICENSES><CHECKOUTLICENSES>";
    for (int c = 0; c < 20; ++c)
        xml += "<CHECKOUTLICENSE FEATURE=\"F" + std::to_string(c * 10 + 3) + ":2\"><PID>" + pid +
               "</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>";
    xml += "</CHECKOUTLICENSES></USER></USERS>";

    std::lock_guard<std::recursive_mutex> guard(tarn::processLock());
    CascadeDocument document;
    return document.parse(xml) == CASCADE_SUCCESS && document.save() == CASCADE_SUCCESS;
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
        std::lock_guard<std::recursive_mutex> inProcess(tarn::processLock());
        tarn::engine::CascadeLock lock(tarn::engine::CASCADE_MUTEX_NAME);
        if (CTarnCascadeUtilTestAccess::loadCheckoutsTable(util) != CASCADE_SUCCESS ||
            CTarnCascadeUtilTestAccess::loadBorrowedTable(util) != CASCADE_SUCCESS) {
            state.SkipWithError("load failed");
            break;
        }
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
            mTimes[run.run_name.str()] = run.GetAdjustedRealTime();
        }
    }

    void printRatio() const
    {
        const auto generate = mTimes.find("BM_GenerateCandidates");
        const auto loads = mTimes.find("BM_TableLoadsOnly");
        if (generate == mTimes.end() || loads == mTimes.end() || loads->second <= 0) return;
        std::printf("\ngeneration / the two loads alone (time per call, same run): %.2fx\n",
                    generate->second / loads->second);
    }

private:
    std::map<std::string, double> mTimes;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("BM_GenerateCandidates", BM_GenerateCandidates)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_TableLoadsOnly", BM_TableLoadsOnly)->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio();
    benchmark::Shutdown();
    return 0;
}
