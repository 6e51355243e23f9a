// What a store call costs next to the least that any call on the whole file
// must do, measured in the same run on the same files.
//
//   read:          tarncascadeGetCheckoutInfo of one entry
//   read floor:    read the file, open the envelope, parse the text
//   change:        tarncascadeSetCheckoutInfo of a new entry
//   change floor:  the read floor, then print, seal, write a temporary file,
//                  sync it, rename it over the store file and sync the folder
//
// on stores of 1, 100 and 1,000 users with 10 checkout and 5 borrow entries
// each. After the runs a table gives each call's median time as a multiple of
// its floor's, and how the times grow with the size of the file.
#include <tarncascade/store_api.h>

#include "cascade_document.h"
#include "envelope.h"
#include "passphrase.h"

#include <os/os.h>
#include <tarnutil/file_location.h>
#include <tarnutil/tpath.h>

#include <benchmark/benchmark.h>

#include <cryptopp/filters.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int USER_COUNTS[] = {1, 100, 1000};
const int CHECKOUTS_PER_USER = 10;
const int BORROWS_PER_USER = 5;

std::string gBaseFolder;
std::map<int, std::string> gStoreBytes;   // user count -> the sealed store file

std::string folderFor(int users)
{
    return gBaseFolder + "users-" + std::to_string(users) + "/";
}

TStr userName(int index)
{
    return TStr("user") + TStr::number(index);
}

// The user whose entries the calls read and change: in the middle of the file.
TStr targetUser(int users)
{
    return userName(users / 2);
}

void useStoreOf(int users)
{
    TarnUtil::setTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr(folderFor(users)));
}

// Builds the store of `users` users in its own folder and keeps its bytes.
void buildStore(int users)
{
    useStoreOf(users);
    CascadeDocument document;
    if (document.createNew() != CASCADE_SUCCESS) std::abort();
    for (int u = 0; u < users; ++u) {
        TiXmlElement* user = nullptr;
        document.addUser(userName(u), user);
        for (int b = 0; b < BORROWS_PER_USER; ++b) {
            std::map<TStr, TStr> values;
            values["DATE"] = TStr::number(1893456000LL + b);
            document.createEntry(CascadeDocument::borrowList(user), "BORROWLICENSE", TStr("borrowed") + TStr::number(b),
                                 values);
        }
        for (int c = 0; c < CHECKOUTS_PER_USER; ++c) {
            std::map<TStr, TStr> values;
            values["PID"] = TStr::number(10000 + c) + ":" + TStr::number(20000 + c);
            values["REFCOUNT"] = "2";
            document.createEntry(CascadeDocument::checkoutList(user), "CHECKOUTLICENSE",
                                 TStr("feature") + TStr::number(c) + ":1.0", values);
        }
    }
    if (document.save() != CASCADE_SUCCESS) std::abort();
    std::ifstream in(CascadeDocument::storeFilePath().str(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    gStoreBytes[users] = bytes.str();
}

void restoreStore(int users)
{
    std::ofstream out(CascadeDocument::storeFilePath().str(), std::ios::binary | std::ios::trunc);
    const std::string& bytes = gStoreBytes[users];
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The floor's first half: read the file, open the envelope, parse.
void readOpenParse(TiXmlDocument& document)
{
    std::string sealed;
    if (tarn::os::readWholeFile(CascadeDocument::storeFilePath().str(), CascadeDocument::MAX_FILE_SIZE, sealed) !=
        tarn::os::OK)
        std::abort();
    std::string text;
    {
        const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
        CryptoPP::StringSource source(
            sealed, true, new CryptoPP::AESDecryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(text), true));
    }
    document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (document.Error()) std::abort();
}

// The floor's second half: print, seal, write, sync, rename, sync the folder.
void printSealWriteRename(const TiXmlDocument& document)
{
    TiXmlPrinter printer;
    document.Accept(&printer);
    std::string sealed;
    {
        const CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
        CryptoPP::StringSource source(
            printer.Str(), true, new CryptoPP::AESEncryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(sealed)));
    }
    const std::string folder = CascadeDocument::storeFolder().str();
    tarn::os::TempFile temp;
    if (tarn::os::createTempFile(folder, ".floor.", temp) != tarn::os::OK) std::abort();
    tarn::os::writeAll(temp, sealed.data(), sealed.size());
    tarn::os::syncFile(temp);
    tarn::os::grantEveryoneAccess(temp);
    tarn::os::closeFile(temp);
    tarn::os::replaceFile(temp.path, CascadeDocument::storeFilePath().str());
    tarn::os::syncFolder(folder);
}

void BM_Read(benchmark::State& state)
{
    const int users = static_cast<int>(state.range(0));
    useStoreOf(users);
    restoreStore(users);
    const TStr user = targetUser(users);
    for (auto _ : state) {
        TStr processIds, refCount;
        if (tarncascadeGetCheckoutInfo("feature5:1.0", user, processIds, refCount) != CASCADE_SUCCESS) std::abort();
        benchmark::DoNotOptimize(processIds);
    }
    state.counters["file_bytes"] = static_cast<double>(gStoreBytes[users].size());
}

void BM_ReadFloor(benchmark::State& state)
{
    const int users = static_cast<int>(state.range(0));
    useStoreOf(users);
    restoreStore(users);
    for (auto _ : state) {
        TiXmlDocument document;
        readOpenParse(document);
        benchmark::DoNotOptimize(document.FirstChildElement());
    }
    state.counters["file_bytes"] = static_cast<double>(gStoreBytes[users].size());
}

void BM_Change(benchmark::State& state)
{
    const int users = static_cast<int>(state.range(0));
    useStoreOf(users);
    const TStr user = targetUser(users);
    for (auto _ : state) {
        state.PauseTiming();
        restoreStore(users);
        state.ResumeTiming();
        if (tarncascadeSetCheckoutInfo("new-feature:2.0", user, "31337", "1") != CASCADE_SUCCESS) std::abort();
    }
    restoreStore(users);
    state.counters["file_bytes"] = static_cast<double>(gStoreBytes[users].size());
}

void BM_ChangeFloor(benchmark::State& state)
{
    const int users = static_cast<int>(state.range(0));
    useStoreOf(users);
    for (auto _ : state) {
        state.PauseTiming();
        restoreStore(users);
        state.ResumeTiming();
        TiXmlDocument document;
        readOpenParse(document);
        printSealWriteRename(document);
    }
    restoreStore(users);
    state.counters["file_bytes"] = static_cast<double>(gStoreBytes[users].size());
}

void registerAll()
{
    // Interleaved by size, so that a call and its floor run side by side, and
    // repeated, so that the table takes medians rather than one noisy run.
    for (int users : USER_COUNTS) {
        for (auto* bench : {benchmark::RegisterBenchmark("store/read", BM_Read),
                            benchmark::RegisterBenchmark("store/read_floor", BM_ReadFloor),
                            benchmark::RegisterBenchmark("store/change", BM_Change),
                            benchmark::RegisterBenchmark("store/change_floor", BM_ChangeFloor)}) {
            bench->Arg(users)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);
        }
    }
}

// Keeps each run's time per iteration, to print the ratios after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.function_name + "/" + run.run_name.args;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                mMicroseconds[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration && !mMicroseconds.count(name))
                mMicroseconds[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const
    {
        std::printf("\nstore call against its floor (same run, same file)\n");
        std::printf("%7s %12s %10s %10s %7s %10s %10s %7s\n", "users", "file bytes", "read us", "floor us", "ratio",
                    "change us", "floor us", "ratio");
        double previousBytes = 0, previousRead = 0, previousChange = 0;
        std::string growth;
        for (int users : USER_COUNTS) {
            const std::string arg = "/" + std::to_string(users);
            const double read = find("store/read" + arg), readFloor = find("store/read_floor" + arg);
            const double change = find("store/change" + arg), changeFloor = find("store/change_floor" + arg);
            if (read <= 0 || readFloor <= 0 || change <= 0 || changeFloor <= 0) continue;
            const double bytes = static_cast<double>(gStoreBytes.at(users).size());
            std::printf("%7d %12.0f %10.1f %10.1f %7.2f %10.1f %10.1f %7.2f\n", users, bytes, read, readFloor,
                        read / readFloor, change, changeFloor, change / changeFloor);
            if (previousBytes > 0) {
                char line[200];
                std::snprintf(line, sizeof line, "  file x%.1f: read x%.1f, change x%.1f\n", bytes / previousBytes,
                              read / previousRead, change / previousChange);
                growth += line;
            }
            previousBytes = bytes;
            previousRead = read;
            previousChange = change;
        }
        if (!growth.empty()) std::printf("\ngrowth with the file's size\n%s", growth.c_str());
    }

private:
    double find(const std::string& name) const
    {
        std::map<std::string, double>::const_iterator it = mMicroseconds.find(name);
        return it == mMicroseconds.end() ? 0 : it->second;
    }

    std::map<std::string, double> mMicroseconds;
};

} // namespace

int main(int argc, char** argv)
{
    gBaseFolder = TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr()).str();
    for (int users : USER_COUNTS) buildStore(users);
    registerAll();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    for (int users : USER_COUNTS) {
        useStoreOf(users);
        TPath(CascadeDocument::storeFilePath()).remove();
        std::remove(folderFor(users).c_str());
    }
    return 0;
}
