// The console reporter of the ratio benchmarks: it passes every run to the
// console and keeps each benchmark's time per iteration and its counters, so
// that a program can set its runs against a baseline of the same run after
// they have all finished.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tarn {
namespace bench {

class RunTimesReporter : public benchmark::ConsoleReporter {
public:
    // Plain tables: the output is usually kept in a file or a log.
    RunTimesReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions, the mean stands for the name; otherwise the single run.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Iteration && mMeans.count(name)) continue;
            if (run.run_type == Run::RT_Aggregate) mMeans.insert(name);
            mTimes[name] = run.GetAdjustedRealTime();
            mCounters[name] = run.counters;
        }
    }

    // Sets `ratio` to the time of `numerator` over that of `denominator`;
    // false, and `ratio` unchanged, when either did not run or the
    // denominator's time is not above 0.
    bool ratio(const std::string& numerator, const std::string& denominator, double& ratio) const
    {
        const auto top = mTimes.find(numerator);
        const auto bottom = mTimes.find(denominator);
        if (top == mTimes.end() || bottom == mTimes.end() || bottom->second <= 0) return false;
        ratio = top->second / bottom->second;
        return true;
    }

    // The value of the counter `counter` of the benchmark `name`; 0 when either is absent.
    double counter(const std::string& name, const std::string& counter) const
    {
        const auto counters = mCounters.find(name);
        if (counters == mCounters.end()) return 0;
        const auto found = counters->second.find(counter);
        return found == counters->second.end() ? 0 : found->second.value;
    }

private:
    std::map<std::string, double> mTimes; // per iteration, in the runs' time unit
    std::map<std::string, benchmark::UserCounters> mCounters;
    std::set<std::string> mMeans;
};

} // namespace bench
} // namespace tarn
