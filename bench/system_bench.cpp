// What the system's own calls cost in a store read and a store change, on a
// small store (four users, about 2 kB), each pair measured side by side
// (bench_support.h). The calls are made directly (bare_calls.h), without the
// library: on Windows under Wine this is Wine's own cost of them, which a
// Windows machine need not pay in the same proportion.
//
//   the read's calls:         open, size, read, close       against the read floor
//   the change's calls:       create, write, sync, access list, close,
//                             rename, folder sync           against the change floor
//   the access list:          the change's calls with it    against them without it
//   a folder listing:         the store folder's entries    against the change floor
//   the known-folder lookup:  the shared program-data folder (Windows only)
//                                                           against the change floor
//   a named mutex:            open, take, release, close    against the change floor
//   the held temporary file:  the change's calls through the OS layer, the
//                             file held against the sweep from before it is
//                             named until its rename        against the change's calls
#include "bare_calls.h"
#include "bench_floor.h"
#include "bench_store.h"
#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using tarn::bench::Side;

const double SECONDS_PER_CASE = 2.0;

std::string storeFile() { return CascadeDocument::storeFilePath().str(); }
std::string storeFolder() { return CascadeDocument::storeFolder().str(); }

// A side of bare write-replace cycles of the store's own bytes, each through
// a temporary file of a new name.
Side bareChanges(bool grant)
{
    auto bytes = std::make_shared<std::string>();
    tarn::bench::bare::readWhole(storeFile(), *bytes);
    auto count = std::make_shared<long long>(0);
    return Side{[bytes, count, grant] {
                    const std::string temp = storeFolder() + ".bare." + std::to_string(++*count);
                    tarn::bench::bare::writeReplace(temp, storeFile(), *bytes, grant);
                },
                {}};
}

Side changeFloor() { return Side{tarn::bench::floorChange, {}}; }

// A side of write-replace cycles of the store's own bytes through the OS
// layer, as a save makes them: the temporary file held by its writer from
// before it has its name (POSIX: made unnamed, locked, then linked) until it
// is renamed over the store file.
Side heldChanges()
{
    auto bytes = std::make_shared<std::string>();
    tarn::bench::bare::readWhole(storeFile(), *bytes);
    return Side{[bytes] {
                    tarn::os::TempFile temp;
                    if (tarn::os::createTempFile(storeFolder(), ".held.", temp) != tarn::os::OK ||
                        tarn::os::writeAll(temp, bytes->data(), bytes->size()) != tarn::os::OK ||
                        tarn::os::grantEveryoneAccess(temp) != tarn::os::OK || tarn::os::syncFile(temp) != tarn::os::OK ||
                        tarn::os::commitTempFile(temp, storeFile()) != tarn::os::OK)
                        std::abort();
                    tarn::os::syncFolder(storeFolder());
                },
                {}};
}

void registerAll()
{
    tarn::bench::registerPair(
        "system/read_calls_vs_read_floor",
        [] {
            auto bytes = std::make_shared<std::string>();
            return Side{[bytes] { tarn::bench::bare::readWhole(storeFile(), *bytes); }, {}};
        },
        [] { return Side{tarn::bench::floorRead, {}}; }, SECONDS_PER_CASE);
    tarn::bench::registerPair(
        "system/change_calls_vs_change_floor", [] { return bareChanges(true); }, changeFloor, SECONDS_PER_CASE);
    tarn::bench::registerPair(
        "system/access_list", [] { return bareChanges(true); }, [] { return bareChanges(false); }, SECONDS_PER_CASE);
    tarn::bench::registerPair(
        "system/folder_listing_vs_change_floor",
        [] {
            return Side{[] { benchmark::DoNotOptimize(tarn::bench::bare::listFolder(storeFolder())); }, {}};
        },
        changeFloor, SECONDS_PER_CASE);
    if (tarn::bench::bare::askKnownFolder())
        tarn::bench::registerPair(
            "system/known_folder_vs_change_floor",
            [] { return Side{[] { tarn::bench::bare::askKnownFolder(); }, {}}; }, changeFloor, SECONDS_PER_CASE);
    tarn::bench::registerPair(
        "system/named_mutex_vs_change_floor",
        [] { return Side{[] { tarn::bench::bare::mutexCycle(storeFolder(), "BenchMutex"); }, {}}; }, changeFloor,
        SECONDS_PER_CASE);
    tarn::bench::registerPair(
        "system/held_temp_file_vs_change_calls", heldChanges, [] { return bareChanges(true); }, SECONDS_PER_CASE);
}

void printTables(const tarn::bench::RunFiguresReporter& reporter)
{
    tarn::bench::FigureTable table(reporter, "the system's calls of a store call, made directly, against the floors",
                                   "calls", "floor");
    table.row("a read's calls / read floor", "system/read_calls_vs_read_floor");
    table.row("a change's calls / change floor", "system/change_calls_vs_change_floor");
    table.row("a change's calls with the access list / without", "system/access_list");
    table.row("a listing of the store folder / change floor", "system/folder_listing_vs_change_floor");
    table.row("the known-folder lookup / change floor", "system/known_folder_vs_change_floor");
    table.row("a named mutex opened, taken, released, closed / change floor", "system/named_mutex_vs_change_floor");
    table.row("a change through the held temporary file / the change's calls", "system/held_temp_file_vs_change_calls");
    table.print();
}

} // namespace

int main(int argc, char** argv)
{
    if (!tarn::bench::saveStore("<USERS>" + tarn::bench::otherUsersXml(4, "B", "C") + "</USERS>")) return 1;
    registerAll();
    tarn::bench::RunFiguresReporter reporter;
    const int status = tarn::bench::runAndPrint(argc, argv, reporter, [&reporter] { printTables(reporter); });
    tarn::os::removeFile(storeFile());
    return status;
}
