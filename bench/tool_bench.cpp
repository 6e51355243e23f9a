// Cost of the operator's commands of the admin tool on a store of 1,000
// accounts, each run in this process as the tool runs it (its output into a
// string), next to the inspection alone: the one read of the store (read
// the file, open the envelope, parse, list every user's entries) that each
// of them makes per run, or per refresh of watch. Measured side by side
// (bench_support.h). Each account holds three checkouts (processes 1 and 2)
// and two borrows.
#include "bench_store.h"
#include "bench_support.h"

#include "arguments.h"
#include "commands.h"
#include "watch_state.h"

#include <store_inspect.h>
#include <tarnutil/file_location.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int kAccounts = 1000;

bool writeStore() { return tarn::bench::saveStore("<USERS>" + tarn::bench::otherUsersXml(kAccounts, "B", "C") + "</USERS>"); }

const tool::CommandSpec* command(const std::string& name)
{
    for (const tool::CommandSpec& command : tool::commandSpecs())
        if (name == command.name) return &command;
    std::abort();
}

// Runs the tool's command with the invocation, its output into a string.
tarn::bench::Side commandSide(std::shared_ptr<tool::Invocation> invocation, int (*run)(const tool::Context&))
{
    return tarn::bench::Side{[invocation, run] {
                                 std::ostringstream out, err;
                                 tool::Context context{*invocation, out, err, std::string()};
                                 if (run(context) != tool::EXIT_OK) std::abort();
                                 benchmark::DoNotOptimize(out.str().size());
                             },
                             {}};
}

tarn::bench::Side inspection()
{
    return tarn::bench::Side{[] {
                                 StoreInspection inspected;
                                 if (tarncascadeInspectStore(inspected) != CASCADE_SUCCESS) std::abort();
                                 benchmark::DoNotOptimize(inspected.users.size());
                             },
                             {}};
}

struct Case {
    const char* name;
    const char* label;
    std::function<tarn::bench::Side()> subject;
};

std::vector<Case> cases()
{
    auto invocation = [](const char* name, const std::function<void(tool::Invocation&)>& options) {
        auto made = std::make_shared<tool::Invocation>();
        made->command = command(name);
        options(*made);
        return made;
    };
    return {
        {"tool/show_vs_inspection", "show",
         [=] { return commandSide(invocation("show", [](tool::Invocation&) {}), tool::runShow); }},
        {"tool/usage_vs_inspection", "usage",
         [=] { return commandSide(invocation("usage", [](tool::Invocation&) {}), tool::runUsage); }},
        {"tool/usage_json_vs_inspection", "usage --json",
         [=] { return commandSide(invocation("usage", [](tool::Invocation& i) { i.json = true; }), tool::runUsage); }},
        {"tool/metrics_vs_inspection", "metrics",
         [=] { return commandSide(invocation("metrics", [](tool::Invocation&) {}), tool::runMetrics); }},
        {"tool/metrics_per_user_vs_inspection", "metrics --per-user",
         [=] {
             return commandSide(invocation("metrics", [](tool::Invocation& i) { i.perUser = true; }), tool::runMetrics);
         }},
        {"tool/metrics_output_vs_inspection", "metrics --output (temporary file, sync, rename)",
         [=] {
             const std::string file = TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr()).str() + "m.prom";
             return commandSide(invocation("metrics", [file](tool::Invocation& i) { i.output = file; }),
                                tool::runMetrics);
         }},
        {"tool/watch_refresh_vs_inspection", "one refresh of watch (show)",
         [=] {
             auto made = invocation("watch", [](tool::Invocation&) {});
             const std::string file =
                 TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr()).str() + "CascadeInfo.cas";
             return tarn::bench::Side{[made, file] { benchmark::DoNotOptimize(tool::watchState(*made, file).size()); },
                                      {}};
         }},
        {"tool/watch_usage_refresh_vs_inspection", "one refresh of watch --usage",
         [=] {
             auto made = invocation("watch", [](tool::Invocation& i) { i.usage = true; });
             const std::string file =
                 TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr()).str() + "CascadeInfo.cas";
             return tarn::bench::Side{[made, file] { benchmark::DoNotOptimize(tool::watchState(*made, file).size()); },
                                      {}};
         }},
    };
}

void registerAll()
{
    for (const Case& each : cases())
        tarn::bench::registerPair(
            each.name,
            [each] {
                if (!writeStore()) std::abort();
                return each.subject();
            },
            inspection, 2.0);
}

void printTables(const tarn::bench::RunFiguresReporter& reporter)
{
    tarn::bench::FigureTable table(reporter, "the operator's commands against the inspection alone, 1,000 accounts",
                                   "command", "inspection");
    for (const Case& each : cases()) table.row(each.label, each.name);
    table.print();
}

} // namespace

int main(int argc, char** argv)
{
    registerAll();
    tarn::bench::RunFiguresReporter reporter;
    return tarn::bench::runAndPrint(argc, argv, reporter, [&reporter] { printTables(reporter); });
}
