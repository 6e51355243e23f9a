// What a store call costs next to its floor, the least that any call on the
// whole file must do (bench_floor.h), and what the markup scan costs next to
// a parse of the same text, each pair measured side by side (bench_support.h):
//
//   read:    tarncascadeGetCheckoutInfo of one entry     against the read floor
//   change:  tarncascadeSetCheckoutInfo of a new entry   against the change floor
//            (the store file is put back before each call of either, untimed)
//   scan:    tarn::markup::checkLimits of the store's text against TinyXML's
//            parse of that text and the teardown of its document
//
// on stores of 1, 100 and 1,000 users with 10 checkout and 5 borrow entries
// each, the user addressed standing in the middle of the file.
#include <tarncascade/store_api.h>

#include "bench_floor.h"
#include "bench_support.h"
#include "cascade_document.h"
#include "document_names.h"
#include "markup_scan.h"

#include <tarnutil/file_location.h>
#include <tarnutil/tpath.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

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
            values[DocumentNames::EXPIRY] = TStr::number(1893456000LL + b);
            document.createEntry(CascadeDocument::borrowList(user), DocumentNames::BORROW_ENTRY,
                                 TStr("borrowed") + TStr::number(b), values);
        }
        for (int c = 0; c < CHECKOUTS_PER_USER; ++c) {
            std::map<TStr, TStr> values;
            values[DocumentNames::PROCESS_IDS] = TStr::number(10000 + c) + ":" + TStr::number(20000 + c);
            values[DocumentNames::REFERENCE_COUNT] = "2";
            document.createEntry(CascadeDocument::checkoutList(user), DocumentNames::CHECKOUT_ENTRY,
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

// The text of the store of `users` users, opened.
std::string storeText(int users)
{
    useStoreOf(users);
    restoreStore(users);
    CascadeDocument document;
    if (document.load() != CASCADE_SUCCESS) std::abort();
    return document.print().str();
}

std::string sizeLabel(int users)
{
    char label[80];
    std::snprintf(label, sizeof label, "%d user%s (%.1f kB)", users, users == 1 ? "" : "s",
                  static_cast<double>(gStoreBytes.at(users).size()) / 1000);
    return label;
}

using tarn::bench::Side;

Side readSide(int users)
{
    useStoreOf(users);
    restoreStore(users);
    const TStr user = targetUser(users);
    return Side{[user] {
                    TStr processIds, refCount;
                    if (tarncascadeGetCheckoutInfo("feature5:1.0", user, processIds, refCount) != CASCADE_SUCCESS)
                        std::abort();
                    benchmark::DoNotOptimize(processIds);
                },
                {}};
}

Side readFloorSide(int users)
{
    useStoreOf(users);
    restoreStore(users);
    return Side{tarn::bench::floorRead, {}};
}

Side changeSide(int users)
{
    useStoreOf(users);
    const TStr user = targetUser(users);
    return Side{[user] {
                    if (tarncascadeSetCheckoutInfo("new-feature:2.0", user, "31337", "1") != CASCADE_SUCCESS)
                        std::abort();
                },
                [users] { restoreStore(users); }};
}

Side changeFloorSide(int users)
{
    useStoreOf(users);
    return Side{tarn::bench::floorChange, [users] { restoreStore(users); }};
}

Side scanSide(int users)
{
    const std::string text = storeText(users);
    return Side{[text] {
                    if (tarn::markup::checkLimits(text) != CASCADE_SUCCESS) std::abort();
                },
                {}};
}

Side parseSide(int users)
{
    const std::string text = storeText(users);
    return Side{[text] {
                    TiXmlDocument document;
                    document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
                    if (document.Error()) std::abort();
                },
                {}};
}

// The sides by name, for the pairs and for --profile.
const std::map<std::string, Side (*)(int)> SIDES = {
    {"read", readSide},     {"read_floor", readFloorSide}, {"change", changeSide},
    {"change_floor", changeFloorSide}, {"scan", scanSide},  {"parse", parseSide},
};

const double SECONDS_PER_CASE = 2.0;

void registerAll()
{
    for (int users : USER_COUNTS) {
        const std::string arg = "/" + std::to_string(users);
        for (const auto& pair : {std::make_pair("store/read", "read"), std::make_pair("store/change", "change"),
                                 std::make_pair("scan/parse", "scan")}) {
            const std::string subject = pair.second;
            const std::string floor = subject == "scan" ? "parse" : subject + "_floor";
            // A pair on the largest store takes a tenth of a second or more:
            // more time for enough pairs.
            tarn::bench::registerPair(
                pair.first + arg, [subject, users] { return SIDES.at(subject)(users); },
                [floor, users] { return SIDES.at(floor)(users); }, users >= 1000 ? 3 * SECONDS_PER_CASE : SECONDS_PER_CASE);
        }
    }
}

// The calls that a profile counts; kept out of line so that a profiler can
// count this function alone (callgrind's --toggle-collect).
[[gnu::noinline]] void profileCalls(const Side& side, int calls)
{
    tarn::bench::timeCalls(side, calls);
}

// --profile SIDE USERS CALLS: runs one side CALLS times and nothing else, for
// an instruction count of each side (scripts/lib/profile-store.sh).
int profile(const std::string& side, int users, int calls)
{
    const auto found = SIDES.find(side);
    if (found == SIDES.end() || gStoreBytes.count(users) == 0 || calls < 1) {
        std::fprintf(stderr, "store_bench --profile SIDE USERS CALLS: SIDE is one of read, read_floor, change, "
                             "change_floor, scan, parse; USERS is 1, 100 or 1000\n");
        return 2;
    }
    profileCalls(found->second(users), calls);
    return 0;
}

void printTables(const tarn::bench::RunFiguresReporter& reporter)
{
    tarn::bench::FigureTable read(reporter, "store read against its floor", "read", "floor");
    tarn::bench::FigureTable change(reporter, "store change against its floor", "change", "floor");
    tarn::bench::FigureTable scan(reporter, "markup scan against a parse of the same text", "scan", "parse");
    for (int users : USER_COUNTS) {
        const std::string arg = "/" + std::to_string(users);
        read.row(sizeLabel(users), "store/read" + arg);
        change.row(sizeLabel(users), "store/change" + arg);
        scan.row(sizeLabel(users), "scan/parse" + arg);
    }
    read.print();
    change.print();
    scan.print();
}

} // namespace

int main(int argc, char** argv)
{
    gBaseFolder = TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, TStr()).str();
    for (int users : USER_COUNTS) buildStore(users);
    int status;
    if (argc == 5 && std::string(argv[1]) == "--profile") {
        status = profile(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    } else {
        registerAll();
        tarn::bench::RunFiguresReporter reporter;
        status = tarn::bench::runAndPrint(argc, argv, reporter, [&reporter] { printTables(reporter); });
    }
    for (int users : USER_COUNTS) {
        useStoreOf(users);
        TPath(CascadeDocument::storeFilePath()).remove();
        std::remove(folderFor(users).c_str());
    }
    return status;
}
