// Paired measurement for the ratio benchmarks. Each iteration times the
// subject and its floor back to back, in the order subject, floor, floor,
// subject, and takes the ratio of the two sums; the figure is the median of
// those ratios over all iterations, shown with its quartiles. The machine's
// drift between one block of runs and the next never lands in a ratio, and
// the order within a pair (a warm cache, a file just written) weighs on both
// sides alike.
//
// Each program registers its pairs with measurePairs() and, after the runs,
// prints its figures as a Markdown table (FigureTable) behind the line
// FIGURES_MARK, where scripts/run-benchmarks.sh collects them.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarn {
namespace bench {

// The line before a program's tables of figures.
constexpr const char* FIGURES_MARK = "-- figures --";

// One side of a pair: `run` is timed; `prepare`, when set, runs before each
// timed call, outside the timing (to put a file back, say).
struct Side {
    std::function<void()> run;
    std::function<void()> prepare;
};

// The quantile `q` (0 to 1) of `values`, interpolated; 0 when there are none.
inline double quantile(std::vector<double> values, double q)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const std::size_t below = static_cast<std::size_t>(std::floor(at));
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}

// Seconds that `calls` timed calls of `side` take, each after its prepare step.
inline double timeCalls(const Side& side, int calls)
{
    using Clock = std::chrono::steady_clock;
    double seconds = 0;
    for (int k = 0; k < calls; ++k) {
        if (side.prepare) side.prepare();
        const Clock::time_point start = Clock::now();
        side.run();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    return seconds;
}

// The least time that one side of a pair takes: below it a side makes
// several calls, so that a call of a few microseconds is not lost in the
// clock's and the scheduler's noise.
constexpr double MIN_SIDE_SECONDS = 200e-6;

// Runs one pair per iteration of `state` (which must use manual time) and
// sets its counters:
//   ratio, ratio_q1, ratio_q3: the median and quartiles of subject / floor;
//   subject_us, floor_us: the median time of one call of each side;
//   calls: calls of each side per half pair; pairs: pairs measured.
inline void measurePairs(benchmark::State& state, const Side& subject, const Side& floor)
{
    // A first call of each warms caches and sizes the batch.
    const double once = std::min(timeCalls(subject, 1), timeCalls(floor, 1));
    const int calls = once >= MIN_SIDE_SECONDS ? 1 : static_cast<int>(std::ceil(MIN_SIDE_SECONDS / std::max(once, 1e-9)));
    std::vector<double> ratios, subjectTimes, floorTimes;
    for (auto _ : state) {
        const double subjectFirst = timeCalls(subject, calls);
        const double floorFirst = timeCalls(floor, calls);
        const double floorSecond = timeCalls(floor, calls);
        const double subjectSecond = timeCalls(subject, calls);
        const double subjectSeconds = subjectFirst + subjectSecond;
        const double floorSeconds = floorFirst + floorSecond;
        if (floorSeconds <= 0) {
            state.SkipWithError("the floor took no measurable time");
            return;
        }
        ratios.push_back(subjectSeconds / floorSeconds);
        subjectTimes.push_back(subjectSeconds / (2 * calls));
        floorTimes.push_back(floorSeconds / (2 * calls));
        state.SetIterationTime(subjectSeconds + floorSeconds);
    }
    state.counters["ratio"] = quantile(ratios, 0.5);
    state.counters["ratio_q1"] = quantile(ratios, 0.25);
    state.counters["ratio_q3"] = quantile(ratios, 0.75);
    state.counters["subject_us"] = quantile(subjectTimes, 0.5) * 1e6;
    state.counters["floor_us"] = quantile(floorTimes, 0.5) * 1e6;
    state.counters["calls"] = calls;
    state.counters["pairs"] = static_cast<double>(ratios.size());
}

// Registers the pair `subject` against `floor` as the benchmark `name`,
// measured for at least `seconds` of pairs.
inline benchmark::internal::Benchmark* registerPair(const std::string& name, std::function<Side()> subject,
                                                   std::function<Side()> floor, double seconds)
{
    return benchmark::RegisterBenchmark(name.c_str(),
                                        [subject, floor](benchmark::State& state) {
                                            measurePairs(state, subject(), floor());
                                        })
        ->UseManualTime()
        ->MinTime(seconds)
        ->Unit(benchmark::kMillisecond);
}

// The console reporter of the ratio benchmarks: it passes every run to the
// console and keeps the counters of each benchmark's last run.
class RunFiguresReporter : public benchmark::ConsoleReporter {
public:
    // Plain tables: the output is usually kept in a file or a log.
    RunFiguresReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            mCounters[run.run_name.function_name] = run.counters;
        }
    }

    // The counter `counter` of the benchmark `name`; false when either is absent.
    bool counter(const std::string& name, const std::string& counter, double& value) const
    {
        const auto counters = mCounters.find(name);
        if (counters == mCounters.end()) return false;
        const auto found = counters->second.find(counter);
        if (found == counters->second.end()) return false;
        value = found->second.value;
        return true;
    }

private:
    std::map<std::string, benchmark::UserCounters> mCounters;
};

// A Markdown table of the pairs of one program, printed after the runs.
class FigureTable {
public:
    // `title` heads the table; `subject` and `floor` name the two columns of times.
    FigureTable(const RunFiguresReporter& reporter, std::string title, std::string subject, std::string floor)
        : mReporter(reporter), mTitle(std::move(title)), mSubject(std::move(subject)), mFloor(std::move(floor))
    {
    }

    // A row for the benchmark `name`, headed `label`; nothing when it did not run.
    void row(const std::string& label, const std::string& name)
    {
        double ratio = 0, low = 0, high = 0, subject = 0, floor = 0, pairs = 0;
        if (!mReporter.counter(name, "ratio", ratio) || !mReporter.counter(name, "ratio_q1", low) ||
            !mReporter.counter(name, "ratio_q3", high) || !mReporter.counter(name, "subject_us", subject) ||
            !mReporter.counter(name, "floor_us", floor) || !mReporter.counter(name, "pairs", pairs))
            return;
        char line[400];
        std::snprintf(line, sizeof line, "| %s | %.3f | %.3f–%.3f | %.0f | %s | %s |\n", label.c_str(), ratio, low,
                      high, pairs, microseconds(subject).c_str(), microseconds(floor).c_str());
        mRows += line;
    }

    void print() const
    {
        if (mRows.empty()) return;
        std::printf("\n### %s\n\n", mTitle.c_str());
        std::printf("| case | %s / %s (median) | quartiles | pairs | %s | %s |\n", mSubject.c_str(), mFloor.c_str(),
                    mSubject.c_str(), mFloor.c_str());
        std::printf("|---|---|---|---|---|---|\n%s", mRows.c_str());
    }

private:
    static std::string microseconds(double value)
    {
        char text[40];
        if (value >= 1000)
            std::snprintf(text, sizeof text, "%.2f ms", value / 1000);
        else
            std::snprintf(text, sizeof text, "%.1f µs", value);
        return text;
    }

    const RunFiguresReporter& mReporter;
    std::string mTitle, mSubject, mFloor;
    std::string mRows;
};

// Runs the registered benchmarks with `reporter`, then prints FIGURES_MARK
// and what `printTables` prints. Returns the program's exit status.
inline int runAndPrint(int argc, char** argv, RunFiguresReporter& reporter,
                       const std::function<void()>& printTables)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%s\n", FIGURES_MARK);
    printTables();
    std::fflush(stdout);
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
} // namespace tarn
