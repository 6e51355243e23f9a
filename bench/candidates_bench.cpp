// Cost of generating the candidates of a 200-member cascading group on a
// store of 100 other users, next to the two listings of its table loads
// alone (the store work that generation does), measured side by side (bench_support.h). The
// user holds 20 of the members by checkout and 10 by borrow; the request key
// is the first member, so the whole group is walked.
#include "bench_store.h"
#include "bench_support.h"
#include "cascade_lock.h"
#include "process_lock.h"
#include "data_manager.h"

#include <os/os.h>
#include <tarncascade/cascade_util.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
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

void registerAll()
{
    using tarn::bench::Side;
    tarn::bench::registerPair(
        "candidates/generation_vs_loads",
        [] {
            if (!writeStore()) std::abort();
            auto util = std::make_shared<CTarnCascadeUtil>();
            const TStr raw = groupText();
            return Side{[util, raw] {
                            TStr candidates;
                            if (util->GenerateCandidates(REQUEST_CANDIDATES, "F0", "1", raw, candidates) !=
                                CASCADE_SUCCESS)
                                std::abort();
                            benchmark::DoNotOptimize(candidates.c_str());
                        },
                        {}};
        },
        [] {
            const TStr user = tarn::bench::accountName();
            return Side{[user] {
                            // The two listings of the table loads, under the locks the engine
                            // takes, in its order: "CascadeMutex" first, then the in-process lock.
                            tarn::engine::CascadeLock lock(tarn::engine::CASCADE_MUTEX_NAME);
                            std::lock_guard<std::recursive_mutex> inProcess(tarn::processLock());
                            CTarnCascadeDataManager& store = CTarnUtilSingleton<CTarnCascadeDataManager>::instance();
                            store.setUser(user);
                            std::list<CheckoutRecord> checkouts;
                            std::list<BorrowRecord> borrows;
                            if (store.getAllCheckoutInfo(checkouts) != CASCADE_SUCCESS ||
                                store.getAllBorrowInfo(borrows) != CASCADE_SUCCESS)
                                std::abort();
                        },
                        {}};
        },
        2.0);
}

void printTables(const tarn::bench::RunFiguresReporter& reporter)
{
    tarn::bench::FigureTable table(reporter, "candidates against the two table loads alone", "generation", "loads");
    table.row("200 members, 100 other users", "candidates/generation_vs_loads");
    table.print();
}

} // namespace

int main(int argc, char** argv)
{
    registerAll();
    tarn::bench::RunFiguresReporter reporter;
    return tarn::bench::runAndPrint(argc, argv, reporter, [&reporter] { printTables(reporter); });
}
