// The store at the scale of a terminal server: one host process among many
// accounts' records. For stores of 1 to 5,000 accounts (the other accounts
// each with two borrows and three checkouts, this account with five
// checkouts held by this process and one borrow) it shows
//
//   - the store file's reads and writes per idle clean-up run (nothing to
//     drop), counted by inotify;
//   - the time of an idle clean-up run, of a checkout test and of the
//     candidates on the unchanged store, each against the bare floor of an
//     update under the lock (flock the lock file, read the store-sized file,
//     write a temporary file of the same size, sync it, rename it, sync the
//     folder), and of a change (a checkout and its check-in) against that
//     floor with the parse and the print of the document added, twice;
//   - the system calls per update and per idle clean-up run (strace -f -c on
//     a child that makes them, less one that makes none);
//   - the resident memory before and after an update and a checkout test
//     and its peak during them, per kB of store, in a child of its own.
//
// The program uses only the engine's interface and the tests' access to its
// clean-up run, so that the same source built against an earlier version of
// the library measures "before" in the same session.
#include "bench_store.h"
#include "bench_support.h"
#include "scale_probes.h"
#include "test_access.h"

#include <tarncascade/cascade_util.h>
#include <tarnutil/file_location.h>

#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using tarn::bench::Side;
namespace probe = tarn::bench::probe;

const int kAccounts[] = {1, 200, 1000, 5000};
const int kMemoryAccounts[] = {1, 1000, 5000};
const double SECONDS_PER_CASE = 0.5;
const char* const LOCK_FILE = "CascadeMutex.lock";

std::string folder() { return CascadeDocument::storeFolder().str(); }
std::string storePath() { return CascadeDocument::storeFilePath().str(); }

std::size_t fileSize(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

// The document of a store of `accounts` accounts, this one among them, whose
// checkouts are held by the process `holder`.
std::string storeXml(int accounts, unsigned long holder = tarn::os::currentProcessId())
{
    const std::string pid = std::to_string(holder);
    std::string xml = "<USERS>" + tarn::bench::otherUsersXml(accounts - 1, "B", "F") + "<USER ID=\"" +
                      tarn::bench::accountName() +
                      "\"><BORROWLICENSES><BORROWLICENSE FEATURE=\"held\"><DATE>4000000000</DATE>"
                      "</BORROWLICENSE></BORROWLICENSES><CHECKOUTLICENSES>";
    for (int k = 0; k < 5; ++k)
        xml += "<CHECKOUTLICENSE FEATURE=\"K" + std::to_string(k) + ":1\"><PID>" + pid +
               "</PID><REFCOUNT>1</REFCOUNT></CHECKOUTLICENSE>";
    return xml + "</CHECKOUTLICENSES></USER></USERS>";
}

void writeStore(int accounts, unsigned long holder = tarn::os::currentProcessId())
{
    if (!tarn::bench::saveStore(storeXml(accounts, holder))) std::abort();
}

// The one object of the process: the clean-up run needs one to exist.
CTarnCascadeUtil& engine()
{
    static CTarnCascadeUtil* util = new CTarnCascadeUtil();
    return *util;
}

void idleRun()
{
    if (CTarnCascadeUtilTestAccess::cleanupTables(nullptr) != CASCADE_SUCCESS) std::abort();
}

void checkoutTest()
{
    bool held = false;
    if (engine().IsCheckedOut("K0", held, "1") != CASCADE_SUCCESS || !held) std::abort();
}

void candidates()
{
    TStr result;
    if (engine().GenerateCandidates(REQUEST_CANDIDATES, "K0", "1", "K0:1;K1:1;Z:1", result) != CASCADE_SUCCESS)
        std::abort();
}

void change()
{
    if (engine().UpdateCheckoutsTable(REQUEST_CHECKOUT, "X", "1") != CASCADE_SUCCESS ||
        engine().UpdateCheckoutsTable(REQUEST_CHECKIN, "X", "1") != CASCADE_SUCCESS)
        std::abort();
}

void floorUpdate()
{
    probe::lockedReadWrite(folder() + LOCK_FILE, storePath(), folder(), folder() + ".scale-floor.target");
}

// The store's text, for the change floor's parse and print.
std::string& storeText()
{
    static std::string text;
    return text;
}

void floorChangeOnce()
{
    floorUpdate();
    TiXmlDocument document;
    document.Parse(storeText().c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    TiXmlPrinter printer;
    document.Accept(&printer);
    benchmark::DoNotOptimize(printer.Str().data());
}

void floorChange()
{
    floorChangeOnce();
    floorChangeOnce();
}

// Writes the store of `accounts` accounts and returns a side that runs `run`.
std::function<Side()> on(int accounts, void (*run)())
{
    return [accounts, run] {
        writeStore(accounts);
        storeText() = storeXml(accounts);
        engine();
        run();   // the first run fills what a host's first run fills
        return Side{run, {}};
    };
}

void registerAll()
{
    for (int accounts : kAccounts) {
        const std::string arg = "/" + std::to_string(accounts);
        const auto floor = [] { return Side{floorUpdate, {}}; };
        tarn::bench::registerPair("scale/idle_cleanup_vs_floor" + arg, on(accounts, idleRun), floor, SECONDS_PER_CASE);
        tarn::bench::registerPair("scale/checkout_test_vs_floor" + arg, on(accounts, checkoutTest), floor,
                                  SECONDS_PER_CASE);
        tarn::bench::registerPair("scale/candidates_vs_floor" + arg, on(accounts, candidates), floor, SECONDS_PER_CASE);
        tarn::bench::registerPair("scale/change_vs_floor_change" + arg, on(accounts, change),
                                  [] { return Side{floorChange, {}}; }, SECONDS_PER_CASE);
    }
}

// ---- the children ------------------------------------------------------------

// "--scale-child <folder> <kind> <count>": makes `count` updates (kind
// "updates": checkouts and check-ins) or idle clean-up runs (kind "idle")
// on the store in the folder, after two of each that warm up; for strace.
int runChild(int argc, char** argv)
{
    if (argc < 5) return 2;
    TarnUtil::setTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr(argv[2]));
    const std::string kind = argv[3];
    const int count = std::atoi(argv[4]);
    change();
    idleRun();
    idleRun();
    for (int n = 0; n < count; ++n) {
        if (kind == "updates") {
            if (engine().UpdateCheckoutsTable(n % 2 == 0 ? REQUEST_CHECKOUT : REQUEST_CHECKIN, "X", "1") !=
                CASCADE_SUCCESS)
                return 3;
        } else {
            idleRun();
        }
    }
    return 0;
}

// System calls of `count` operations of `kind` beyond those of none, per operation.
double callsPer(const std::string& kind, int count)
{
    const std::string self = probe::selfPath();
    const long none = probe::systemCalls(self, {"--scale-child", folder(), kind, "0"});
    const long some = probe::systemCalls(self, {"--scale-child", folder(), kind, std::to_string(count)});
    if (none < 0 || some < 0) return -1;
    return static_cast<double>(some - none) / count;
}

struct MemoryCase {
    int accounts;
    std::string warmFolder;
    std::string storeFolder;
    // filled by the child, through a file: the parent's memory stays apart
    std::string resultFile;
    unsigned long holder = 0;   // the process whose checkouts the store records: this program's
};

int writeMemoryStore(void* argument)
{
    const MemoryCase& memory = *static_cast<MemoryCase*>(argument);
    std::filesystem::create_directories(memory.warmFolder);
    std::filesystem::create_directories(memory.storeFolder);
    TarnUtil::setTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr(memory.warmFolder));
    writeStore(1, memory.holder);
    TarnUtil::setTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr(memory.storeFolder));
    writeStore(memory.accounts, memory.holder);
    return 0;
}

int measureMemory(void* argument)
{
    const MemoryCase& memory = *static_cast<MemoryCase*>(argument);
    // Warmed on a store of one account: the library's first-use work is
    // not what a store of many accounts costs.
    TarnUtil::setTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr(memory.warmFolder));
    change();
    checkoutTest();
    TarnUtil::setTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr(memory.storeFolder));
    const double storeKB = static_cast<double>(fileSize(storePath())) / 1000.0;

    const long before = probe::residentKiB();
    probe::resetPeak();
    change();
    const long afterChange = probe::residentKiB();
    const long peakChange = probe::peakResidentKiB();
    probe::resetPeak();
    checkoutTest();
    const long afterTest = probe::residentKiB();
    const long peakTest = probe::peakResidentKiB();

    FILE* out = std::fopen(memory.resultFile.c_str(), "w");
    if (!out) return 1;
    std::fprintf(out, "| %d | %.0f | %.1f | %+.2f | %.2f | %+.2f | %.2f |\n", memory.accounts, storeKB,
                 before / 1024.0, (afterChange - before) / 1024.0, (peakChange - before) / storeKB,
                 (afterTest - before) / 1024.0, (peakTest - before) / storeKB);
    std::fclose(out);
    return 0;
}

std::string memoryTable()
{
    std::string rows;
    for (int accounts : kMemoryAccounts) {
        MemoryCase memory;
        memory.accounts = accounts;
        memory.warmFolder = folder() + "memory-warm/";
        memory.storeFolder = folder() + "memory-" + std::to_string(accounts) + "/";
        memory.resultFile = folder() + "memory-result.txt";
        memory.holder = tarn::os::currentProcessId();
        const int written = probe::inChild(writeMemoryStore, &memory);
        const int measured = written == 0 ? probe::inChild(measureMemory, &memory) : -1;
        if (measured != 0) {
            rows += "| " + std::to_string(accounts) + " | not measured (" + std::to_string(written) + ", " +
                    std::to_string(measured) + ") | | | | | |\n";
            continue;
        }
        std::ifstream in(memory.resultFile);
        std::string row;
        std::getline(in, row);
        rows += row + "\n";
    }
    return rows;
}

void printTables(const tarn::bench::RunFiguresReporter& reporter, const std::string& memoryRows)
{
    tarn::bench::FigureTable idle(reporter, "idle clean-up run on an unchanged store against the update floor",
                                  "run", "floor");
    tarn::bench::FigureTable test(reporter, "checkout test on an unchanged store against the update floor", "test",
                                  "floor");
    tarn::bench::FigureTable cand(reporter, "candidates on an unchanged store against the update floor",
                                  "candidates", "floor");
    tarn::bench::FigureTable changes(reporter,
                                     "checkout and check-in against two change floors (the update floor, parse, print)",
                                     "change", "floor");
    std::string accesses;
    for (int accounts : kAccounts) {
        const std::string label = std::to_string(accounts) + (accounts == 1 ? " account" : " accounts");
        const std::string arg = "/" + std::to_string(accounts);
        idle.row(label, "scale/idle_cleanup_vs_floor" + arg);
        test.row(label, "scale/checkout_test_vs_floor" + arg);
        cand.row(label, "scale/candidates_vs_floor" + arg);
        changes.row(label, "scale/change_vs_floor_change" + arg);

        writeStore(accounts);
        engine();
        idleRun();
        probe::FileAccesses watch(folder(), CascadeDocument::FILE_NAME);
        const int runs = 10;
        for (int run = 0; run < runs; ++run) idleRun();
        int reads = 0, writes = 0;
        watch.take(reads, writes);
        char row[200];
        std::snprintf(row, sizeof row, "| %s | %.0f kB | %.1f | %.1f |\n", label.c_str(), fileSize(storePath()) / 1000.0,
                      static_cast<double>(reads) / runs, static_cast<double>(writes) / runs);
        accesses += row;
    }
    std::printf("\n### store file reads and writes per idle clean-up run\n\n| store | size | reads | writes |\n"
                "|---|---|---|---|\n%s",
                accesses.c_str());
    idle.print();
    test.print();
    cand.print();
    changes.print();

    writeStore(200);
    const double perUpdate = callsPer("updates", 40);
    const double perIdleRun = callsPer("idle", 40);
    std::printf("\n### system calls (strace -f -c, 200 accounts)\n\n| operation | calls |\n|---|---|\n");
    if (perUpdate < 0) std::printf("| update | strace not there |\n");
    else std::printf("| update (checkout or check-in) | %.1f |\n| idle clean-up run | %.1f |\n", perUpdate, perIdleRun);

    std::printf("\n### resident memory of a host around an update and a checkout test\n\n"
                "| accounts | store kB | before MiB | after update, MiB | update peak KiB per kB | after test, MiB | "
                "test peak KiB per kB |\n|---|---|---|---|---|---|---|\n%s",
                memoryRows.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--scale-child") == 0) return runChild(argc, argv);
    if (!std::getenv("TARN_CASCADE_FILE_LOCATION")) {
        // A folder of its own, not the machine's store.
        const std::filesystem::path own =
            std::filesystem::temp_directory_path() / ("scale-store-" + std::to_string(tarn::os::currentProcessId()));
        std::filesystem::create_directories(own);
        TarnUtil::setTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr(own.string() + "/"));
    }
    // Before anything large is made in this process, so that each child starts small.
    const std::string memoryRows = memoryTable();
    registerAll();
    tarn::bench::RunFiguresReporter reporter;
    return tarn::bench::runAndPrint(argc, argv, reporter,
                                    [&reporter, &memoryRows] { printTables(reporter, memoryRows); });
}
