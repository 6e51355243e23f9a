// Memory running out inside the library's operations. This program replaces
// the global operator new, which on Linux reaches the shared libraries too:
// once armed with n, the n-th allocation of the arming thread throws
// std::bad_alloc (other threads, the timer's, allocate as usual). Every
// operation is run with its first, second, third ... allocation failing,
// until one run reaches its end without meeting the failure. Each failing
// run must return a status, never throw; leave the store as it was or as the
// whole operation makes it; leave no half-changed table; and leave the
// library working: the same operation then succeeds as before.
#include "engine_fixture.h"
#include "support/case_name.h"

#include <tarncascade/c.h>
#include <tarncascade/store_api.h>
#include <tarnutil/timer_seam.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Memory that an allocation failing half-way through building a parse tree
// or a filter chain leaves behind (TinyXML and Crypto++ take ownership by raw
// pointer) is not what this program checks; the address checks stay on. Open
// files are: see openHandles.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

thread_local long tAllocationsLeft = 0;   // 0: no failure armed
thread_local bool tFailed = false;

bool failThisAllocation()
{
    if (tAllocationsLeft <= 0 || --tAllocationsLeft > 0) return false;
    tFailed = true;
    return true;
}

void* allocate(std::size_t size)
{
    if (failThisAllocation()) throw std::bad_alloc();
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (failThisAllocation()) throw std::bad_alloc();
    void* memory = nullptr;
    const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    if (posix_memalign(&memory, align, size ? size : 1) == 0) return memory;
    throw std::bad_alloc();
}

// Arms the failure at the thread's n-th allocation from now.
void failAllocation(long n)
{
    tFailed = false;
    tAllocationsLeft = n;
}

// Disarms; true when the armed allocation failed.
bool disarm()
{
    tAllocationsLeft = 0;
    return tFailed;
}

} // namespace

// Every form, so that what one form allocates another frees (the sanitizers check the pairs).
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept
{
    return operator new(size, alignment, tag);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {

using tarn::test::CaseName;
using tarn::test::EngineTest;

typedef CTarnCascadeUtilTestAccess Access;

// What an operation hands the caller besides its status, made before the
// failure is armed so that only the library allocates while it is.
struct Outputs {
    TStr account{tarn::test::currentAccount()};
    TStr candidates{"before:"};
    bool checkedOut = false;
    std::map<TStr, FeatureInfo> features{{"kept", FeatureInfo()}};

    std::string text() const
    {
        std::string out = candidates.str() + (checkedOut ? " yes " : " no ");
        for (const auto& feature : features) out += feature.first.str() + ";";
        return out;
    }
};

// One operation on the prepared store.
struct OperationCase {
    const char* name;
    tarnCASCADESTATUS (*run)(CTarnCascadeUtil& util, Outputs& outputs);
    // It runs the clean-up first and, as documented, ignores the clean-up's
    // status: a clean-up that failed leaves its part of the store as before.
    bool ignoresTheCleanupsStatus;
};

struct tm farDate()
{
    struct tm date {};
    date.tm_year = 140;
    date.tm_mon = 0;
    date.tm_mday = 1;
    date.tm_isdst = -1;
    return date;
}

const OperationCase kOperations[] = {
    {"Checkout", [](CTarnCascadeUtil& util, Outputs&) { return util.UpdateCheckoutsTable(REQUEST_CHECKOUT, "A", "1"); },
     false},
    {"CheckIn", [](CTarnCascadeUtil& util, Outputs&) { return util.UpdateCheckoutsTable(REQUEST_CHECKIN, "B", "1"); },
     false},
    {"Borrow",
     [](CTarnCascadeUtil& util, Outputs&) {
         struct tm date = farDate();
         return util.UpdateBorrowedTable(REQUEST_BORROW, "S", &date);
     },
     false},
    {"Return", [](CTarnCascadeUtil& util, Outputs&) { return util.UpdateBorrowedTable(REQUEST_RETURN, "T", nullptr); },
     false},
    // The clean-up drops an ended process's checkout and a passed borrow before the load.
    {"IsCheckedOut",
     [](CTarnCascadeUtil& util, Outputs& outputs) { return util.IsCheckedOut("B", outputs.checkedOut, "1"); }, true},
    {"GenerateCandidates",
     [](CTarnCascadeUtil& util, Outputs& outputs) {
         return util.GenerateCandidates(REQUEST_CANDIDATES, "A", "1", "A:1;B:1;T:1;C:1", outputs.candidates);
     },
     false},
    {"StoreSetCheckout", [](CTarnCascadeUtil&, Outputs&) { return tarncascadeSetCheckoutInfo("X", "other", "5", "2"); },
     false},
    {"StoreListCheckouts",
     [](CTarnCascadeUtil&, Outputs& outputs) { return tarncascadeGetCheckoutInfo(outputs.account, outputs.features); },
     false},
};

class AllocationFailure : public EngineTest, public ::testing::WithParamInterface<OperationCase> {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        const std::string pid = text(myPid()).str();
        storeCheckout(me(), "B:1", pid + ":90000001", 2);
        storeCheckout(me(), "C:1", "90000002", 1);
        storeBorrow(me(), "T", "4000000000");
        storeBorrow(me(), "old", "1000");
    }

    // What the store holds, part by part, in a form that compares contents
    // (every save seals anew, so the bytes differ): the account's checkouts,
    // its borrows, and the checkouts of the user "other".
    static std::vector<std::string> stored()
    {
        return {storedCheckouts(me()), storedBorrows(me()), storedCheckouts("other")};
    }
    // Each part as before or as after: an operation changes one part in one
    // save, the clean-up the first two in one save each.
    static bool allOrNothing(const std::vector<std::string>& now, const std::vector<std::string>& before,
                             const std::vector<std::string>& after)
    {
        for (std::size_t part = 0; part < now.size(); ++part) {
            if (now[part] != before[part] && now[part] != after[part]) return false;
        }
        return true;
    }

    // The files in the store folder besides the store and the mutex's two files.
    std::vector<std::string> leftBehind() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(storeFolder()))) {
            const std::string name = entry.path().filename().u8string();
            // The store, and the mutex's lock file and queue.
            if (name != "CascadeInfo.cas" && name != "CascadeMutex.lock" && name != "CascadeMutex.lockstate")
                names.push_back(name);
        }
        return names;
    }

    // How many files the process has open.
    static std::size_t openHandles()
    {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++count;
        }
        return count;
    }

    // No entry of a table has parallel lists of different lengths.
    static bool tablesWhole()
    {
        for (const sCheckedOut& entry : Access::checkoutsTable()) {
            if (entry.features.size() != entry.processIds.size() || entry.features.size() != entry.refCounts.size())
                return false;
        }
        for (const sBorrow& entry : Access::borrowedTable()) {
            if (entry.features.size() != entry.expiries.size()) return false;
        }
        return true;
    }
};

TEST_P(AllocationFailure, EveryFailingAllocationGivesAStatusAndChangesAllOrNothing)
{
    const OperationCase& operation = GetParam();
    const std::string storeBefore = readFile(storeFile());
    const std::vector<std::string> before = stored();

    // The run without a failure: its status, what it hands out and what it makes of the store.
    CTarnCascadeUtil util;
    const std::string seenBefore = Outputs().text();
    Outputs first;
    const tarnCASCADESTATUS expected = operation.run(util, first);
    const std::string seenAfter = first.text();
    const std::vector<std::string> after = stored();

    const std::size_t handles = openHandles();
    int failures = 0;
    for (long n = 1;; ++n) {
        writeStoreBytes(storeBefore);
        Outputs outputs;
        failAllocation(n);
        const tarnCASCADESTATUS status = operation.run(util, outputs);
        if (!disarm()) {
            EXPECT_EQ(expected, status) << "run " << n << " met no failure";
            EXPECT_EQ(seenAfter, outputs.text());
            break;
        }
        ++failures;
        const std::vector<std::string> now = stored();
        if (status == expected) {
            // A failure that the library works around (a clean-up timer not
            // started, say, or the clean-up of IsCheckedOut).
            EXPECT_EQ(seenAfter, outputs.text()) << "allocation " << n;
            if (operation.ignoresTheCleanupsStatus) {
                EXPECT_TRUE(allOrNothing(now, before, after))
                    << "allocation " << n << ": " << ::testing::PrintToString(now);
            } else {
                EXPECT_EQ(after, now) << "allocation " << n;
            }
        } else if (status == CASCADE_LOCK_FAILED) {
            // The mutex could not be opened: nothing was read or written.
            EXPECT_EQ(seenBefore, outputs.text()) << "allocation " << n;
            EXPECT_EQ(before, now) << "allocation " << n;
        } else {
            EXPECT_EQ(CASCADE_WRITE_ERROR, status) << "allocation " << n;
            EXPECT_EQ(seenBefore, outputs.text()) << "allocation " << n;
            EXPECT_TRUE(allOrNothing(now, before, after))
                << "allocation " << n << ": " << ::testing::PrintToString(now);
        }
        EXPECT_TRUE(tablesWhole()) << "allocation " << n;
        EXPECT_EQ(std::vector<std::string>{}, leftBehind()) << "allocation " << n;
        EXPECT_EQ(handles, openHandles()) << "allocation " << n;

        // And the library works as before.
        writeStoreBytes(storeBefore);
        Outputs again;
        ASSERT_EQ(expected, operation.run(util, again)) << "after allocation " << n;
        EXPECT_EQ(seenAfter, again.text()) << "after allocation " << n;
        ASSERT_EQ(after, stored()) << "after allocation " << n;
        if (HasFailure()) break;
    }
    EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocationFailure, ::testing::ValuesIn(kOperations), CaseName());

class AllocationFailureOfTheObject : public EngineTest {};

// The first object of the process makes the shared containers. When it
// cannot, it is still an object: the first operation makes them, and the
// object goes as any other.
TEST_F(AllocationFailureOfTheObject, ConstructorAndDestructorNeverThrow)
{
    for (long n = 1;; ++n) {
        ASSERT_EQ(0, Access::refCount());
        std::optional<CTarnCascadeUtil> util;
        failAllocation(n);
        util.emplace();
        const bool failed = disarm();
        EXPECT_EQ(1, Access::refCount());
        TStr candidates;
        EXPECT_EQ(CASCADE_SUCCESS, util->GenerateCandidates(REQUEST_CANDIDATES, "A", "1", "A:1;B:1", candidates));
        EXPECT_EQ("A:1;B:1", candidates.str());
        EXPECT_TRUE(Access::containersExist());

        failAllocation(n);
        util.reset();
        disarm();
        EXPECT_EQ(0, Access::refCount());
        EXPECT_FALSE(Access::containersExist());
        if (!failed || HasFailure()) break;
    }
}

// A timer that cannot be registered is not kept: the next addTimer registers it.
TEST_F(AllocationFailureOfTheObject, TimerThatCannotBeAddedIsAddedByTheNextCall)
{
    CTarnCascadeUtil util;
    for (long n = 1;; ++n) {
        failAllocation(n);
        util.addTimer([](void*) { return 0; }, nullptr);
        const bool failed = disarm();
        const int registered = Access::timerId(util);
        if (registered == 0) util.addTimer([](void*) { return 0; }, nullptr);
        EXPECT_NE(0, Access::timerId(util)) << "allocation " << n;
        failAllocation(n);
        util.removeTimer();
        disarm();
        util.removeTimer();
        EXPECT_EQ(0, Access::timerId(util)) << "allocation " << n;
        if (!failed || HasFailure()) break;
    }
}

// The C interface's timer: a registration that fails at any allocation is
// reported, leaves the handle without a timer, and the next add_timer
// registers one that runs.
TEST_F(AllocationFailureOfTheObject, CTimerThatCannotBeAddedIsReportedAndAddedByTheNextCall)
{
    tarn::seam::setTimerUnitMs(2);
    tarncascade_util* util = nullptr;
    ASSERT_EQ(TARNCASCADE_SUCCESS, tarncascade_util_create(&util));
    ASSERT_EQ(TARNCASCADE_SUCCESS, tarncascade_util_set_timeout(util, 1));
    static std::atomic<int> runs;
    const tarncascade_timer_callback countRun = [](void*) -> int {
        runs.fetch_add(1);
        return 0;
    };
    int reported = 0;
    for (long n = 1;; ++n) {
        failAllocation(n);
        const tarncascade_status status = tarncascade_util_add_timer(util, countRun, nullptr);
        const bool failed = disarm();
        if (status != TARNCASCADE_SUCCESS) {
            EXPECT_TRUE(failed) << "allocation " << n;
            EXPECT_EQ(TARNCASCADE_INTERNAL_ERROR, status) << "allocation " << n;
            ++reported;
            // Nothing was kept: this call registers the timer.
            EXPECT_EQ(TARNCASCADE_SUCCESS, tarncascade_util_add_timer(util, countRun, nullptr)) << "allocation " << n;
        }
        // Whichever call registered it, the timer runs.
        runs.store(0);
        for (int waited = 0; waited < 5000 && runs.load() == 0; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_LT(0, runs.load()) << "allocation " << n << ": the callback never ran";
        ASSERT_EQ(TARNCASCADE_SUCCESS, tarncascade_util_remove_timer(util));
        if (!failed || HasFailure()) break;
    }
    EXPECT_LT(0, reported);
    EXPECT_EQ(TARNCASCADE_SUCCESS, tarncascade_util_destroy(util));
    tarn::seam::setTimerUnitMs(0);
}

} // namespace
