// Shared ground of the engine's tests: a fresh store per test, the stand-ins
// for the account name and the process id reset around each test, and
// compact views of what the store holds.
#pragma once

#include "cascade_document.h"
#include "data_manager.h"
#include "process_lock.h"
#include "test_access.h"

#include "support/child_process.h"
#include "support/sealed_text.h"
#include "support/temp_store.h"

#include <os/os.h>
#include <os/os_seam.h>
#include <tarncascade/cascade_util.h>
#include <tarnutil/timer_seam.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <list>
#include <mutex>
#include <string>

namespace tarn {
namespace test {

// Process ids that never belong to a running process (beyond the OS's range).
const unsigned long ENDED_PID_A = 90000001;
const unsigned long ENDED_PID_B = 90000002;

// Sets the timer unit to `milliseconds` before the first test, and so before
// any timer is added. Register it with ::testing::AddGlobalTestEnvironment.
class TimerUnitEnvironment : public ::testing::Environment {
public:
    explicit TimerUnitEnvironment(int milliseconds) : mMilliseconds(milliseconds) {}
    void SetUp() override { tarn::seam::setTimerUnitMs(mMilliseconds); }

private:
    int mMilliseconds;
};

class EngineTest : public TempStoreTest {
protected:
    void SetUp() override
    {
        TempStoreTest::SetUp();
        CTarnCascadeUtilTestAccess::setAccountName(nullptr);
        CTarnCascadeUtilTestAccess::setProcessId(0);
        os::clearFaults();
    }
    void TearDown() override
    {
        os::clearFaults();
        CTarnCascadeUtilTestAccess::setAccountName(nullptr);
        CTarnCascadeUtilTestAccess::setProcessId(0);
        TempStoreTest::TearDown();
    }

    // The account the engine acts for.
    static TStr me() { return TStr(currentAccount()); }
    static unsigned long myPid() { return os::currentProcessId(); }
    static TStr text(unsigned long pid) { return TStr::number(pid, 10); }

    // Runs `operation` on the data manager as `user`, under the process lock,
    // as the exported store functions do.
    template <class Operation>
    static void asUser(const TStr& user, Operation operation)
    {
        std::lock_guard<std::recursive_mutex> guard(processLock());
        CTarnCascadeDataManager& store = CTarnUtilSingleton<CTarnCascadeDataManager>::instance();
        store.setUser(user);
        operation(store);
    }
    // The user's records read by `readAll`, each written by `describe`,
    // joined by " | " in document order; the empty text when there are none.
    template <class Record, class Describe>
    static std::string storedRecords(const TStr& user,
                                     tarnCASCADESTATUS (CTarnCascadeDataManager::*readAll)(std::list<Record>&),
                                     tarnCASCADESTATUS* status, Describe describe)
    {
        std::string out;
        asUser(user, [&](CTarnCascadeDataManager& store) {
            std::list<Record> records;
            tarnCASCADESTATUS got = (store.*readAll)(records);
            if (status) *status = got;
            for (const Record& record : records) {
                if (!out.empty()) out += " | ";
                out += describe(record);
            }
        });
        return out;
    }
    // The user's stored checkouts as "feature count ids" joined by " | ",
    // in document order; the empty text when there are none.
    static std::string storedCheckouts(const TStr& user, tarnCASCADESTATUS* status = nullptr)
    {
        return storedRecords(user, &CTarnCascadeDataManager::getAllCheckoutInfo, status,
                             [](const CheckoutRecord& record) {
                                 return record.feature.str() + " " + std::to_string(record.refCount) + " " +
                                        record.processIds.str();
                             });
    }
    // The user's stored borrows as "feature expiry" joined by " | ".
    static std::string storedBorrows(const TStr& user, tarnCASCADESTATUS* status = nullptr)
    {
        return storedRecords(user, &CTarnCascadeDataManager::getAllBorrowInfo, status,
                             [](const BorrowRecord& record) {
                                 return record.feature.str() + " " + record.expiry.str();
                             });
    }
    // The current user's entry of the checkouts table, as last loaded, in the same form.
    static std::string tableCheckouts()
    {
        std::string out;
        for (const sCheckedOut& entry : CTarnCascadeUtilTestAccess::checkoutsTable()) {
            auto ids = entry.processIds.begin();
            auto count = entry.refCounts.begin();
            for (const TStr& feature : entry.features) {
                if (!out.empty()) out += " | ";
                out += feature.str() + " " + std::to_string(*count++) + " " + (ids++)->str();
            }
        }
        return out;
    }

    static void storeCheckout(const TStr& user, const TStr& feature, const TStr& ids, int count)
    {
        CheckoutRecord record;
        record.refCount = count;
        record.processIds = ids;
        record.feature = feature;
        asUser(user, [&](CTarnCascadeDataManager& store) {
            ASSERT_EQ(CASCADE_SUCCESS, store.setCheckoutInfo(record));
        });
    }
    static void storeBorrow(const TStr& user, const TStr& feature, const TStr& expiry)
    {
        BorrowRecord record;
        record.expiry = expiry;
        record.feature = feature;
        asUser(user, [&](CTarnCascadeDataManager& store) {
            ASSERT_EQ(CASCADE_SUCCESS, store.setBorrowInfo(record));
        });
    }

    // Writes the document text as the store, sealed as the library seals it.
    static void writeStoreDocument(const std::string& xml)
    {
        std::lock_guard<std::recursive_mutex> guard(processLock());
        CascadeDocument document;
        ASSERT_EQ(CASCADE_SUCCESS, document.parse(xml));
        ASSERT_EQ(CASCADE_SUCCESS, document.save());
    }
    // Any text sealed with the store's passphrase, as the store file. Written
    // under the process lock, as a host writes a store it shares with the
    // engine: the engine's clean-up timer, which loads the store under that
    // lock, never meets the file half written (and deletes it as damaged).
    void writeSealedText(const std::string& plain) { writeStoreBytes(seal(plain)); }
    // A store file sealed with another passphrase: it fails the integrity check.
    void writeForeignStore() { writeStoreBytes(seal("<USERS/>", "another passphrase entirely")); }
    void writeStoreBytes(const std::string& bytes)
    {
        std::lock_guard<std::recursive_mutex> guard(processLock());
        writeFile(storeFile(), bytes);
    }

    // A local-time date in the runtime form (years since 1900, month 0 to 11).
    static struct tm runtimeDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
    {
        struct tm date {};
        date.tm_year = year - 1900;
        date.tm_mon = month - 1;
        date.tm_mday = day;
        date.tm_hour = hour;
        date.tm_min = minute;
        date.tm_sec = second;
        date.tm_isdst = -1;
        return date;
    }
    // The same date in the calendar form (year as written, month 1 to 12).
    static struct tm calendarDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
    {
        struct tm date = runtimeDate(year, month, day, hour, minute, second);
        date.tm_year = year;
        date.tm_mon = month;
        return date;
    }
    // Seconds since 1970 of a runtime-form date, as the C library gives them.
    static long long secondsOf(struct tm date) { return static_cast<long long>(std::mktime(&date)); }
};

} // namespace test
} // namespace tarn
