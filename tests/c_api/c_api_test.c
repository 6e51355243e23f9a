/* The C interface as a C host sees it: every function, its errors and the
 * buffer protocol, through <tarncascade/c.h> alone.
 *
 *   c_api_test --store FOLDER [case]    runs every case, or the one named
 *
 * The store is in FOLDER, named by tarncascade_set_store_folder; each case
 * starts without a store file. The timer case waits some timer units (one
 * second each). */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <tarncascade/c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
/* The few Windows functions the test needs, declared here: windows.h is not
 * written for -std=c99 -pedantic. */
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);
__declspec(dllimport) int __stdcall GetUserNameW(unsigned short* name, unsigned long* size);
__declspec(dllimport) int __stdcall WideCharToMultiByte(unsigned codePage, unsigned long flags,
                                                        const unsigned short* wide, int wideLength, char* narrow,
                                                        int narrowSize, const char* defaultChar, int* usedDefault);
__declspec(dllimport) void* __stdcall CreateEventW(void* attributes, int manualReset, int initialState,
                                                   const unsigned short* name);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
#else
#include <pwd.h>
#include <unistd.h>
#endif


/* ---- the frame: checks, cases, the store and the platform --------------------------- */

static int failures;
/* Printed with each failure. main sets it before a case runs, and the buffer test changes it for
   each row, then sets it back. */
static const char* current_case = "";

/* Counts and reports a failure but does not end the case. The result is returned so that a caller
   can stop where going on makes no sense, as write_store does without an open file. */
static int check(int ok, const char* what, const char* file, int line)
{
    if (!ok) {
        ++failures;
        fprintf(stderr, "%s:%d: [%s] failed: %s\n", file, line, current_case, what);
    }
    return ok;
}

/* Prints both statuses by name and number, since an unexpected value may have no name of its own. */
static void check_status(int expected, int actual, const char* call, const char* file, int line)
{
    if (expected == actual) return;
    ++failures;
    fprintf(stderr, "%s:%d: [%s] %s gave %s (%d), expected %s (%d)\n", file, line, current_case, call,
            tarncascade_status_name(actual), actual, tarncascade_status_name(expected), expected);
}

static void check_text(const char* expected, const char* actual, const char* what, const char* file, int line)
{
    if (strcmp(expected, actual) == 0) return;
    ++failures;
    fprintf(stderr, "%s:%d: [%s] %s is \"%s\", expected \"%s\"\n", file, line, current_case, what, actual, expected);
}

/* The macros pass __FILE__ and __LINE__ from the place of use, so a message points at the failing
   check and not at the helper. Comparing with 0 turns pointers and wide integers into a plain 0 or
   1 before they are passed as int. */
#define CHECK(condition) check((condition) != 0, #condition, __FILE__, __LINE__)
/* The call is evaluated once, as a function argument, so it may have side effects. The # operator
   keeps its source text for the message. */
#define CHECK_STATUS(expected, call) check_status((expected), (call), #call, __FILE__, __LINE__)
#define CHECK_TEXT(expected, actual) check_text((expected), (actual), #actual, __FILE__, __LINE__)

static char store_folder[1024];   /* as the library gives it: ending in a separator */
/* store_folder holds at most 1023 characters, and "CascadeInfo.cas" adds 15 and a terminator,
   which makes 1039 bytes. */
static char store_file[1040];
/* Filled by main before the first case. The engine files its entries under this name, so the cases
   read them back with it through the store functions. */
static char account[256];
/* This process's id in decimal, the form in which the engine writes it into a checkout. */
static char own_pid[32];

/* The length of a timer unit. */
#define TIMER_UNIT_MS 1000L

static void pause_ms(long milliseconds)
{
#if defined(_WIN32)
    Sleep((unsigned long)milliseconds);
#else
    struct timespec wait;
    wait.tv_sec = milliseconds / 1000;
    /* tv_nsec has to stay below one thousand million, so whole seconds go to tv_sec. 2500 ms
       become 2 seconds and 500000000 nanoseconds. */
    wait.tv_nsec = (milliseconds % 1000) * 1000000L;
    nanosleep(&wait, NULL);
#endif
}

/* The calling account's name as the engine records it, UTF-8. */
static int find_account(char* name, size_t size)
{
#if defined(_WIN32)
    unsigned short wide[256];
    unsigned long units = 256;
    if (!GetUserNameW(wide, &units)) return 0;
    /* The length -1 converts up to and including the terminator, so name ends properly. A result
       of 0 means failure, which covers a name that does not fit. */
    return WideCharToMultiByte(65001u /* CP_UTF8 */, 0, wide, -1, name, (int)size, NULL, NULL) > 0;
#else
    const struct passwd* entry = getpwuid(geteuid());
    /* A name as long as size is refused too, since its terminator would not fit. getpwuid returns
       storage that later calls reuse, which is why the name is copied out. */
    if (!entry || strlen(entry->pw_name) >= size) return 0;
    strcpy(name, entry->pw_name);
    return 1;
#endif
}

/* Both platforms' ids are widened to unsigned long, so that one "%lu" in main prints either. */
static unsigned long process_id(void)
{
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return (unsigned long)getpid();
#endif
}

static int store_exists(void)
{
    /* Opening for reading never creates the file, so asking does not disturb the cases that check
       that none appeared. */
    FILE* file = fopen(store_file, "rb");
    if (!file) return 0;
    fclose(file);
    return 1;
}

static void write_store(const char* bytes)
{
    /* "wb" replaces any earlier content, and binary mode keeps Windows from altering line ends. */
    FILE* file = fopen(store_file, "wb");
    if (!CHECK(file != NULL)) return;
    fputs(bytes, file);
    fclose(file);
}

/* A process id beyond any the OS hands out. */
#define ENDED_PID "90000001"

/* ---- statuses and version ------------------------------------------------------------ */

struct status_row {
    int status;
    const char* name;
};
/* The # operator takes its argument unexpanded, so the text is the constant's name while the first
   member is its value. Number and expected name cannot drift apart. */
#define STATUS_ROW(constant) {constant, #constant}

static void test_status_names(void)
{
    static const struct status_row rows[] = {
        STATUS_ROW(TARNCASCADE_SUCCESS),           STATUS_ROW(TARNCASCADE_FILE_UNAVAILABLE),
        STATUS_ROW(TARNCASCADE_ELEMENT_MISSING),   STATUS_ROW(TARNCASCADE_PARSE_ERROR),
        STATUS_ROW(TARNCASCADE_WRITE_ERROR),       STATUS_ROW(TARNCASCADE_OPEN_ERROR),
        STATUS_ROW(TARNCASCADE_NO_ROOT),           STATUS_ROW(TARNCASCADE_USER_NOT_FOUND),
        STATUS_ROW(TARNCASCADE_NO_BORROW_LIST),    STATUS_ROW(TARNCASCADE_BORROW_NOT_FOUND),
        STATUS_ROW(TARNCASCADE_BORROW_NOT_REMOVED), STATUS_ROW(TARNCASCADE_NO_CHECKOUT_LIST),
        STATUS_ROW(TARNCASCADE_CHECKOUT_NOT_FOUND), STATUS_ROW(TARNCASCADE_CHECKOUT_NOT_REMOVED),
        STATUS_ROW(TARNCASCADE_NOT_BORROWED),      STATUS_ROW(TARNCASCADE_INVALID_ARGUMENT),
        STATUS_ROW(TARNCASCADE_BUFFER_TOO_SMALL),  STATUS_ROW(TARNCASCADE_INVALID_HANDLE),
        STATUS_ROW(TARNCASCADE_LOCK_FAILED),       STATUS_ROW(TARNCASCADE_INTERNAL_ERROR),
    };
    /* Gaps between the known values, negative numbers and both ends of int. The lowest int is
       written as -2147483647 - 1 because 2147483648 alone does not fit an int. */
    static const int unknown[] = {1, 9, 16, 19, 21, 99, 105, -1, -2147483647 - 1, 2147483647};
    /* The text given for 1, itself an unknown status, serves as the model. Known statuses must
       differ from it and the other unknown ones must equal it. */
    const char* unknown_meaning = tarncascade_status_meaning(1);
    size_t i, j;
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const char* meaning = tarncascade_status_meaning(rows[i].status);
        CHECK_TEXT(rows[i].name, tarncascade_status_name(rows[i].status));
        /* The order matters: meaning is tested for NULL before it is read or compared. */
        CHECK(meaning != NULL && meaning[0] != '\0' && strcmp(meaning, unknown_meaning) != 0);
        /* Each meaning is compared with those of the rows before it, so the 20 rows make 190 pairs
           and no two statuses may share a text. */
        for (j = 0; j < i; ++j) CHECK(strcmp(meaning, tarncascade_status_meaning(rows[j].status)) != 0);
    }
    for (i = 0; i < sizeof unknown / sizeof unknown[0]; ++i) {
        CHECK_TEXT("TARNCASCADE_UNKNOWN_STATUS", tarncascade_status_name(unknown[i]));
        CHECK_TEXT(unknown_meaning, tarncascade_status_meaning(unknown[i]));
    }
}

static void test_version(void)
{
    int major = -1, minor = -1, patch = -1;
    CHECK_TEXT(TARN_EXPECTED_VERSION, tarncascade_version());
    CHECK(sscanf(tarncascade_version(), "%d.%d.%d", &major, &minor, &patch) == 3);
    /* Two decimal digits each for minor and patch: 1.2.3 gives 10203. */
    CHECK(tarncascade_version_number() == major * 10000 + minor * 100 + patch);
}

/* ---- the store folder ---------------------------------------------------------------- */

static void test_store_folder(void)
{
    char folder[1024];
    size_t length = 0;
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_store_folder(folder, sizeof folder, &length));
    CHECK_TEXT(store_folder, folder);
    /* The reported length leaves out the terminator but counts the separator at the end. */
    CHECK(length == strlen(store_folder));

    /* Withdrawn, the environment's or the default folder applies; named
     * again, the store is there. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_store_folder(""));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_store_folder(folder, sizeof folder, &length));
    /* length > 0 is tested before folder[length - 1] is read. Either separator is accepted, as the
       default folder depends on the platform. */
    CHECK(strcmp(folder, store_folder) != 0 && length > 0 && (folder[length - 1] == '/' || folder[length - 1] == '\\'));
    /* The folder is named again without its closing separator. The file then turning up under
       store_file shows that the library adds one itself. The step also puts back the folder that
       the following cases depend on. */
    strcpy(folder, store_folder);
    folder[strlen(folder) - 1] = '\0';
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_store_folder(folder));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_borrow_info("ann", "Suite", "1"));
    CHECK(store_exists());
}

/* ---- the store functions ------------------------------------------------------------ */

static void test_store_checkouts(void)
{
    char ids[64];
    /* 99 is a value the call must overwrite, so an output that was left alone on failure would
       show. */
    size_t length = 99;
    int count = 99;

    /* No store: the outputs are the empty text and 0, and a remove creates nothing. */
    strcpy(ids, "stale");
    CHECK_STATUS(TARNCASCADE_FILE_UNAVAILABLE, tarncascade_get_checkout_info("ann", "Pro:1", ids, sizeof ids, &length, &count));
    CHECK_TEXT("", ids);
    CHECK(length == 0 && count == 0);
    CHECK_STATUS(TARNCASCADE_FILE_UNAVAILABLE, tarncascade_remove_checkout_info("ann", "Pro:1", "7", 0));
    CHECK(!store_exists());

    /* The count is stored as given and is not worked out from the ids: one id goes in here with a
       count of 3. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_checkout_info("ann", "Pro:1", "7", 3));
    CHECK(store_exists());
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_checkout_info("ann", "Pro:1", ids, sizeof ids, &length, &count));
    CHECK_TEXT("7", ids);
    CHECK(length == 1 && count == 3);

    /* Setting it again extends the ids by ";" and takes the new count, negative ones too. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_checkout_info("ann", "Pro:1", "8", -2));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_checkout_info("ann", "Pro:1", ids, sizeof ids, &length, &count));
    CHECK_TEXT("7;8", ids);
    CHECK(length == 3 && count == -2);

    /* Two different misses: bob has no entry in the store at all, while ann has one but without
       this feature. */
    CHECK_STATUS(TARNCASCADE_USER_NOT_FOUND, tarncascade_get_checkout_info("bob", "Pro:1", ids, sizeof ids, &length, &count));
    CHECK_STATUS(TARNCASCADE_CHECKOUT_NOT_FOUND, tarncascade_get_checkout_info("ann", "Basic", ids, sizeof ids, &length, &count));
    CHECK_TEXT("", ids);

    /* A non-zero count keeps the entry and takes the ids out; 0 removes it. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_remove_checkout_info("ann", "Pro:1", "7", 1));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_checkout_info("ann", "Pro:1", ids, sizeof ids, &length, &count));
    CHECK_TEXT("8", ids);
    CHECK(count == 1);
    /* A count of 0 removes the entry even though the id "8" is still in it and no id was named. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_remove_checkout_info("ann", "Pro:1", "", 0));
    CHECK_STATUS(TARNCASCADE_CHECKOUT_NOT_FOUND, tarncascade_get_checkout_info("ann", "Pro:1", ids, sizeof ids, &length, &count));
    CHECK_STATUS(TARNCASCADE_USER_NOT_FOUND, tarncascade_remove_checkout_info("bob", "Pro:1", "", 0));
}

static void test_store_borrows(void)
{
    char expiry[32];
    size_t length = 99;

    strcpy(expiry, "stale");
    /* The buffer starts with "stale", so the empty text afterwards shows that a failing get clears
       its output. */
    CHECK_STATUS(TARNCASCADE_FILE_UNAVAILABLE, tarncascade_get_borrow_info("ann", "Suite", expiry, sizeof expiry, &length));
    CHECK_TEXT("", expiry);
    CHECK(length == 0);
    CHECK_STATUS(TARNCASCADE_FILE_UNAVAILABLE, tarncascade_remove_borrow_info("ann", "Suite"));
    CHECK(!store_exists());

    /* The expiry is text, kept as given. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_borrow_info("ann", "Suite", "1906567200"));
    /* A second set replaces the expiry, where a second set of a checkout adds to the ids. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_borrow_info("ann", "Suite", "4102444800"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_borrow_info("ann", "Suite", expiry, sizeof expiry, &length));
    CHECK_TEXT("4102444800", expiry);
    CHECK(length == 10);

    CHECK_STATUS(TARNCASCADE_USER_NOT_FOUND, tarncascade_get_borrow_info("bob", "Suite", expiry, sizeof expiry, &length));
    CHECK_STATUS(TARNCASCADE_BORROW_NOT_FOUND, tarncascade_get_borrow_info("ann", "Pro", expiry, sizeof expiry, &length));
    /* Every C store function takes the user first: the C++ remove's order is the same here. */
    CHECK_STATUS(TARNCASCADE_USER_NOT_FOUND, tarncascade_remove_borrow_info("Suite", "ann"));
    /* This succeeds only if the call with the swapped arguments left ann's borrow in place. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_remove_borrow_info("ann", "Suite"));
    CHECK_STATUS(TARNCASCADE_BORROW_NOT_FOUND, tarncascade_get_borrow_info("ann", "Suite", expiry, sizeof expiry, &length));
}

/* What the list callbacks saw, one line per call. */
struct seen {
    /* Each call appends with strcat and counts on, so the struct has to be zeroed before a walk
       whose text or count is checked. */
    char lines[512];
    int calls;
    int stop_after;   /* end the walk after this many calls; 0: never */
};

static int seen_checkout(void* context, const char* feature, const char* process_ids, int ref_count)
{
    struct seen* seen = (struct seen*)context;
    char line[128];
    sprintf(line, "%s=%s/%d;", feature, process_ids, ref_count);
    strcat(seen->lines, line);
    /* The call is counted first and then compared. With stop_after 1 the first call returns 1 and
       ends the walk; with 0 the comparison never holds, since calls is at least 1 by then. */
    return ++seen->calls == seen->stop_after;
}

static int seen_borrow(void* context, const char* feature, const char* expiry)
{
    struct seen* seen = (struct seen*)context;
    char line[128];
    sprintf(line, "%s=%s;", feature, expiry);
    strcat(seen->lines, line);
    /* The same stop rule as for checkouts: a non-zero return ends the walk. */
    return ++seen->calls == seen->stop_after;
}

/* A callback that calls the library again, for the same user. */
static int seen_and_read_again(void* context, const char* feature, const char* process_ids, int ref_count)
{
    char ids[64];
    size_t length = 0;
    int count = 0;
    (void)process_ids;
    (void)ref_count;
    /* Only successful nested reads are counted, so the total says how many of them got through.
       Returning 0 keeps the walk going whatever the nested call gave. */
    if (tarncascade_get_checkout_info("ann", feature, ids, sizeof ids, &length, &count) == TARNCASCADE_SUCCESS)
        ++((struct seen*)context)->calls;
    return 0;
}

static void test_store_lists(void)
{
    struct seen seen;

    memset(&seen, 0, sizeof seen);
    /* Without a store there must be no call, so seen is still all zero and serves the next walk
       without being cleared. */
    CHECK_STATUS(TARNCASCADE_FILE_UNAVAILABLE, tarncascade_list_checkouts("ann", seen_checkout, &seen));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_checkout_info("ann", "Suite:2", "5", 1));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_checkout_info("ann", "Basic", "6:7", 2));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_checkout_info("ann", "Pro:1", "8", 1));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_borrow_info("ann", "Zeta", "20"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_borrow_info("ann", "Alpha", "10"));

    /* Ordered by the feature's bytes, whatever the order of the store. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_list_checkouts("ann", seen_checkout, &seen));
    /* The entries were set as Suite, Basic, Pro and come back as Basic, Pro, Suite. */
    CHECK_TEXT("Basic=6:7/2;Pro:1=8/1;Suite:2=5/1;", seen.lines);
    memset(&seen, 0, sizeof seen);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_list_borrows("ann", seen_borrow, &seen));
    CHECK_TEXT("Alpha=10;Zeta=20;", seen.lines);

    /* A callback ends the walk by returning non-zero. */
    memset(&seen, 0, sizeof seen);
    seen.stop_after = 1;
    /* Stopping early is not an error: the walk still reports success. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_list_checkouts("ann", seen_checkout, &seen));
    CHECK(seen.calls == 1);
    memset(&seen, 0, sizeof seen);
    seen.stop_after = 1;
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_list_borrows("ann", seen_borrow, &seen));
    CHECK(seen.calls == 1);

    /* No lock of the library is held while a callback runs. */
    memset(&seen, 0, sizeof seen);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_list_checkouts("ann", seen_and_read_again, &seen));
    /* One nested read for each of the three checkouts, every one of them successful. */
    CHECK(seen.calls == 3);

    /* Nothing of that kind for the user: the status, and no call. */
    memset(&seen, 0, sizeof seen);
    CHECK_STATUS(TARNCASCADE_USER_NOT_FOUND, tarncascade_list_checkouts("bob", seen_checkout, &seen));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_remove_borrow_info("ann", "Zeta"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_remove_borrow_info("ann", "Alpha"));
    /* ann still has checkouts, so the status speaks of the missing borrow and not of the user. The
       call count checked below covers this walk and bob's, as seen was cleared before both. */
    CHECK_STATUS(TARNCASCADE_BORROW_NOT_FOUND, tarncascade_list_borrows("ann", seen_borrow, &seen));
    CHECK(seen.calls == 0);
}

/* A store file that fails the integrity check is reported, deleted, and a
 * new store starts at the next set; the engine takes it for an empty store. */
static void test_damaged_store(void)
{
    char ids[16];
    size_t length = 0;
    int count = 0;
    tarncascade_util* util = NULL;

    write_store("not a sealed store, only some text of the right length for none");
    CHECK_STATUS(TARNCASCADE_OPEN_ERROR, tarncascade_get_checkout_info("ann", "Pro:1", ids, sizeof ids, &length, &count));
    CHECK(!store_exists());

    /* The failed read has deleted the file, so the damaged text is written again for the engine to
       meet. */
    write_store("not a sealed store, only some text of the right length for none");
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_create(&util));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_checkout(util, "Pro", "1"));
    /* The engine files a checkout under feature and version joined by a colon, here "Pro:1", for
       the calling account. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_checkout_info(account, "Pro:1", ids, sizeof ids, &length, &count));
    CHECK_TEXT(own_pid, ids);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_destroy(util));
}

static void test_store_lock(void)
{
    tarncascade_store_lock* lock = NULL;
    tarncascade_util* util = NULL;
    int held = 0;

    CHECK_STATUS(TARNCASCADE_INVALID_ARGUMENT, tarncascade_store_lock_acquire(NULL));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_store_lock_acquire(&lock));
    CHECK(lock != NULL);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_checkout_info("ann", "Pro:1", "7", 1));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_store_lock_release(lock));
    CHECK_STATUS(TARNCASCADE_INVALID_HANDLE, tarncascade_store_lock_release(lock));
    CHECK_STATUS(TARNCASCADE_INVALID_HANDLE, tarncascade_store_lock_release(NULL));

    /* Released for real: the engine, which takes the mutex itself, goes on
     * (on POSIX a mutex still held by this thread would keep it waiting). */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_create(&util));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_checkout(util, "Pro", "1"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_is_checked_out(util, "Pro", "1", &held));
    CHECK(held == 1);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_destroy(util));

#if defined(_WIN32)
    /* An object of another kind holding the machine-wide name: only the
     * session's own mutex could be had, which is no lock for the processes
     * of other sessions, so none is handed out and nothing stays held. The
     * machine's default store folder, whose mutex keeps the plain name, is
     * named for it (nothing is written there). */
    {
        char machine_store[1024];
        const char* machine_data = getenv("ProgramData");
        void* squatter = NULL;
        CHECK(machine_data != NULL && strlen(machine_data) < 900);
        if (machine_data == NULL || strlen(machine_data) >= 900) return;
        sprintf(machine_store, "%s\\tarn\\cascade\\", machine_data);
        CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_store_folder(machine_store));
        squatter = CreateEventW(NULL, 1, 0, (const unsigned short*)L"Global\\CascadeMutex");
        CHECK(squatter != NULL);
        lock = (tarncascade_store_lock*)(void*)&held;
        CHECK_STATUS(TARNCASCADE_LOCK_FAILED, tarncascade_store_lock_acquire(&lock));
        CHECK(lock == NULL);
        CloseHandle(squatter);
        CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_store_lock_acquire(&lock));
        CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_store_lock_release(lock));
        CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_store_folder(store_folder));
    }
#endif
}

/* ---- the buffer protocol ------------------------------------------------------------- */

static tarncascade_util* shared_util;

/* The fetch functions bring four calls with different parameters to one signature, so that the
   table can run the same checks on each. The count is of no interest here. */
static int fetch_process_ids(char* buffer, size_t size, size_t* length)
{
    int count = 0;
    return tarncascade_get_checkout_info("ann", "Pro:1", buffer, size, length, &count);
}

static int fetch_expiry(char* buffer, size_t size, size_t* length)
{
    return tarncascade_get_borrow_info("ann", "Suite", buffer, size, length);
}

static int fetch_store_folder(char* buffer, size_t size, size_t* length)
{
    return tarncascade_get_store_folder(buffer, size, length);
}

static int fetch_user_name(char* buffer, size_t size, size_t* length)
{
    return tarncascade_user_name(buffer, size, length);
}

/* Needs shared_util to be live. Nothing is checked out or borrowed for the account and the key is
   the group's first member, so the result is the whole group in its own order. */
static int fetch_candidates(char* buffer, size_t size, size_t* length)
{
    return tarncascade_util_generate_candidates(shared_util, TARNCASCADE_REQUEST_CANDIDATES, "Basic", "1",
                                                "Basic:1;Pro:1;Suite:1", buffer, size, length);
}

struct fetch_row {
    /* name becomes current_case while the row is checked, and text is the complete result the
       function must give. */
    const char* name;
    int (*fetch)(char* buffer, size_t size, size_t* length);
    const char* text;
};

static void test_buffer_protocol(void)
{
    const struct fetch_row rows[] = {
        {"process ids", fetch_process_ids, "11:12:13"},
        {"expiry", fetch_expiry, "1906567200"},
        {"candidates", fetch_candidates, "Basic:1;Pro:1;Suite:1"},
        {"store folder", fetch_store_folder, store_folder},
        {"user name", fetch_user_name, account},
    };
    size_t i;
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_checkout_info("ann", "Pro:1", "11:12:13", 3));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_borrow_info("ann", "Suite", "1906567200"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_create(&shared_util));

    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const size_t n = strlen(rows[i].text);
        char buffer[1100];
        size_t length = 0;
        current_case = rows[i].name;

        /* Asking for the length: no buffer at all. */
        CHECK_STATUS(TARNCASCADE_BUFFER_TOO_SMALL, rows[i].fetch(NULL, 0, &length));
        CHECK(length == n);
        /* One byte short: the empty text, and the length. */
        memset(buffer, 'x', sizeof buffer);
        length = 0;
        CHECK_STATUS(TARNCASCADE_BUFFER_TOO_SMALL, rows[i].fetch(buffer, n, &length));
        CHECK(length == n && buffer[0] == '\0' && buffer[n] == 'x');
        /* Exactly the text and its terminator, and nothing written beyond. */
        memset(buffer, 'x', sizeof buffer);
        CHECK_STATUS(TARNCASCADE_SUCCESS, rows[i].fetch(buffer, n + 1, &length));
        CHECK_TEXT(rows[i].text, buffer);
        CHECK(length == n && buffer[n + 1] == 'x');
        /* The length is optional. */
        CHECK_STATUS(TARNCASCADE_SUCCESS, rows[i].fetch(buffer, sizeof buffer, NULL));
        CHECK_TEXT(rows[i].text, buffer);
        /* A size without a buffer is refused. */
        CHECK_STATUS(TARNCASCADE_INVALID_ARGUMENT, rows[i].fetch(NULL, 8, &length));
        CHECK(length == 0);
    }
    current_case = "buffer_protocol";

    /* A failure reports itself, not the buffer's size, and gives the empty text. */
    {
        char buffer[4] = "xyz";
        size_t length = 5;
        int count = 5;
        CHECK_STATUS(TARNCASCADE_USER_NOT_FOUND, tarncascade_get_checkout_info("bob", "Pro:1", NULL, 0, &length, &count));
        CHECK(length == 0 && count == 0);
        CHECK_STATUS(TARNCASCADE_USER_NOT_FOUND, tarncascade_get_borrow_info("bob", "Suite", buffer, sizeof buffer, &length));
        CHECK_TEXT("", buffer);
    }

    /* The group given with a buffer that was too small stays for the retry. */
    {
        char buffer[64];
        size_t length = 0;
        CHECK_STATUS(TARNCASCADE_BUFFER_TOO_SMALL,
                     tarncascade_util_generate_candidates(shared_util, TARNCASCADE_REQUEST_CANDIDATES, "Q", "1",
                                                          "P:1;Q:1;R:1", NULL, 0, &length));
        CHECK(length == 7);
        CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_generate_candidates(shared_util, TARNCASCADE_REQUEST_CANDIDATES,
                                                                               "Q", "1", "", buffer, length + 1, &length));
        CHECK_TEXT("Q:1;R:1", buffer);
    }
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_destroy(shared_util));
    shared_util = NULL;
}

/* ---- bad arguments ------------------------------------------------------------------- */

/* Every call that takes text, with `text` in argument position `which`. */
#define TEXT_CALLS 25
static int call_with_text(int which, const char* text)
{
    struct seen seen;
    char buffer[32];
    size_t length;
    int number;
    memset(&seen, 0, sizeof seen);
    switch (which) {
    case 0: return tarncascade_set_checkout_info(text, "F", "1", 1);
    case 1: return tarncascade_set_checkout_info("ann", text, "1", 1);
    case 2: return tarncascade_set_checkout_info("ann", "F", text, 1);
    case 3: return tarncascade_get_checkout_info(text, "F", buffer, sizeof buffer, &length, &number);
    case 4: return tarncascade_get_checkout_info("ann", text, buffer, sizeof buffer, &length, &number);
    case 5: return tarncascade_list_checkouts(text, seen_checkout, &seen);
    case 6: return tarncascade_remove_checkout_info(text, "F", "1", 0);
    case 7: return tarncascade_remove_checkout_info("ann", text, "1", 0);
    case 8: return tarncascade_remove_checkout_info("ann", "F", text, 0);
    case 9: return tarncascade_set_borrow_info(text, "F", "1");
    case 10: return tarncascade_set_borrow_info("ann", text, "1");
    case 11: return tarncascade_set_borrow_info("ann", "F", text);
    case 12: return tarncascade_get_borrow_info(text, "F", buffer, sizeof buffer, &length);
    case 13: return tarncascade_get_borrow_info("ann", text, buffer, sizeof buffer, &length);
    case 14: return tarncascade_list_borrows(text, seen_borrow, &seen);
    case 15: return tarncascade_remove_borrow_info(text, "F");
    case 16: return tarncascade_remove_borrow_info("ann", text);
    case 17: return tarncascade_util_checkout(shared_util, text, "1");
    case 18: return tarncascade_util_checkout(shared_util, "F", text);
    case 19: return tarncascade_util_checkin(shared_util, text, "1");
    case 20: return tarncascade_util_borrow(shared_util, text, TARNCASCADE_NOW);
    case 21: return tarncascade_util_return(shared_util, text);
    case 22: return tarncascade_util_is_checked_out(shared_util, text, "", &number);
    case 23: return tarncascade_util_generate_candidates(shared_util, 0, "F", "1", text, buffer, sizeof buffer, &length);
    case 24: return tarncascade_set_store_folder(text);
    }
    return -1;
}

struct text_row {
    const char* what;
    const char* text;
};

static void test_bad_text(void)
{
    /* NULL, and what is not UTF-8, each refused range by both its ends. */
    static const struct text_row bad[] = {
        {"NULL", NULL},
        {"a cut sequence", "Pr\xC3"},
        {"a lone continuation byte", "\x80x"},
        {"'/' overlong in two bytes", "\xC0\xAF"},
        {"'/' overlong in three bytes", "\xE0\x80\xAF"},
        {"'/' overlong in four bytes", "\xF0\x80\x80\xAF"},
        {"the smallest overlong of two bytes (U+0000)", "\xC0\x80"},
        {"the largest overlong of two bytes (U+007F)", "\xC1\xBF"},
        {"the smallest overlong of three bytes (U+0000)", "\xE0\x80\x80"},
        {"the largest overlong of three bytes (U+07FF)", "\xE0\x9F\xBF"},
        {"the smallest overlong of four bytes (U+0000)", "\xF0\x80\x80\x80"},
        {"the largest overlong of four bytes (U+FFFF)", "\xF0\x8F\xBF\xBF"},
        {"the first surrogate, U+D800", "a\xED\xA0\x80"},
        {"the last surrogate, U+DFFF", "a\xED\xBF\xBF"},
        {"just above U+10FFFF", "\xF4\x90\x80\x80"},
        {"the largest of four bytes, beyond U+10FFFF", "\xF7\xBF\xBF\xBF"},
    };
    /* The nearest neighbours of those ranges, which are UTF-8. */
    static const struct text_row good[] = {
        {"U+007F", "\x7F"},          {"U+0080", "\xC2\x80"},          {"U+07FF", "\xDF\xBF"},
        {"U+0800", "\xE0\xA0\x80"},  {"U+D7FF", "\xED\x9F\xBF"},      {"U+E000", "\xEE\x80\x80"},
        {"U+FFFF", "\xEF\xBF\xBF"},  {"U+10000", "\xF0\x90\x80\x80"}, {"U+10FFFF", "\xF4\x8F\xBF\xBF"},
    };
    char expiry[32];
    size_t length = 0;
    size_t i;
    int which;
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_create(&shared_util));
    for (i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        for (which = 0; which < TEXT_CALLS; ++which) {
            const int status = call_with_text(which, bad[i].text);
            if (status != TARNCASCADE_INVALID_ARGUMENT)
                fprintf(stderr, "%s in call %d gave %s\n", bad[i].what, which, tarncascade_status_name(status));
            CHECK(status == TARNCASCADE_INVALID_ARGUMENT);
        }
    }
    /* Nothing was written: no store file came into being. */
    CHECK(!store_exists());

    /* Each neighbour is taken as user and as feature, and read back. */
    for (i = 0; i < sizeof good / sizeof good[0]; ++i) {
        current_case = good[i].what;
        CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_borrow_info(good[i].text, good[i].text, "1"));
        CHECK_STATUS(TARNCASCADE_SUCCESS,
                     tarncascade_get_borrow_info(good[i].text, good[i].text, expiry, sizeof expiry, &length));
        CHECK_TEXT("1", expiry);
        CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_remove_borrow_info(good[i].text, good[i].text));
    }
    current_case = "bad_text";

    /* UTF-8 of every length is taken, and kept byte for byte. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_borrow_info("\xC3\xA5sa", "Pr\xC3\xBC" "fung\xE2\x82\xAC\xF0\x9F\x94\x91", "1"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_borrow_info("\xC3\xA5sa", "Pr\xC3\xBC" "fung\xE2\x82\xAC\xF0\x9F\x94\x91",
                                                                  expiry, sizeof expiry, &length));
    CHECK_TEXT("1", expiry);
    CHECK_STATUS(TARNCASCADE_USER_NOT_FOUND, tarncascade_get_borrow_info("a\xCC\x8A" "sa", "Pr\xC3\xBC" "fung",
                                                                         expiry, sizeof expiry, &length));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_destroy(shared_util));
    shared_util = NULL;
}

/* Passed only along with handles that must be refused, so it is never meant to run. */
static int ignore_timer(void* arg)
{
    (void)arg;
    return 0;
}

/* Every call that takes a handle of the engine. */
#define UTIL_CALLS 14
/* The numbers run from 0 to UTIL_CALLS - 1, and -1 marks a number without a case. Case 13 passes
   the engine handle as a store lock, to show that a handle of one kind is not taken for the other. */
static int call_with_util(int which, tarncascade_util* util)
{
    char buffer[32];
    size_t length;
    int number;
    switch (which) {
    case 0: return tarncascade_util_destroy(util);
    case 1: return tarncascade_util_get_timeout(util, &number);
    case 2: return tarncascade_util_set_timeout(util, 5);
    case 3: return tarncascade_util_add_timer(util, ignore_timer, NULL);
    case 4: return tarncascade_util_remove_timer(util);
    case 5: return tarncascade_util_checkout(util, "F", "1");
    case 6: return tarncascade_util_checkin(util, "F", "1");
    case 7: return tarncascade_util_cleanup_checkouts(util);
    case 8: return tarncascade_util_borrow(util, "F", TARNCASCADE_NOW);
    case 9: return tarncascade_util_return(util, "F");
    case 10: return tarncascade_util_cleanup_borrowed(util, TARNCASCADE_NOW);
    case 11: return tarncascade_util_is_checked_out(util, "F", "", &number);
    case 12: return tarncascade_util_generate_candidates(util, 0, "F", "1", "", buffer, sizeof buffer, &length);
    case 13: return tarncascade_store_lock_release((tarncascade_store_lock*)(void*)util);
    }
    return -1;
}

static void test_bad_handles(void)
{
    static double not_a_handle[4];
    tarncascade_util* destroyed = NULL;
    tarncascade_util* live = NULL;
    tarncascade_util* handles[3];
    char buffer[16];
    size_t length = 9;
    int number = 9;
    size_t i;
    int which;

    CHECK_STATUS(TARNCASCADE_INVALID_ARGUMENT, tarncascade_util_create(NULL));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_create(&destroyed));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_create(&live));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_destroy(destroyed));

    handles[0] = NULL;
    handles[1] = destroyed;
    handles[2] = (tarncascade_util*)(void*)not_a_handle;
    for (i = 0; i < 3; ++i) {
        for (which = 0; which < UTIL_CALLS; ++which) {
            const int status = call_with_util(which, handles[i]);
            if (status != TARNCASCADE_INVALID_HANDLE)
                fprintf(stderr, "handle %u in call %d gave %s\n", (unsigned)i, which, tarncascade_status_name(status));
            CHECK(status == TARNCASCADE_INVALID_HANDLE);
        }
    }
    /* A live handle of the other kind is refused by every call, and stays
     * as it was: the holder of the mutex still holds it and is released
     * once, the engine's handle keeps its timeout. The calls that would
     * write come before the check that nothing was written. */
    {
        tarncascade_store_lock* lock = NULL;
        int timeout = 0;
        CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_set_timeout(live, 7));
        CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_store_lock_acquire(&lock));
        for (which = 0; which < UTIL_CALLS - 1; ++which) {
            const int status = call_with_util(which, (tarncascade_util*)(void*)lock);
            if (status != TARNCASCADE_INVALID_HANDLE)
                fprintf(stderr, "a store lock in call %d gave %s\n", which, tarncascade_status_name(status));
            CHECK(status == TARNCASCADE_INVALID_HANDLE);
        }
        CHECK_STATUS(TARNCASCADE_INVALID_HANDLE, call_with_util(UTIL_CALLS - 1, live));
        CHECK(!store_exists());
        CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_store_lock_release(lock));
        CHECK_STATUS(TARNCASCADE_INVALID_HANDLE, tarncascade_store_lock_release(lock));
        CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_get_timeout(live, &timeout));
        CHECK(timeout == 7);
        CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_set_timeout(live, TARNCASCADE_CASCADING_TIMEOUT));
    }

    /* Outputs are cleared for a bad handle as for any failure. */
    CHECK_STATUS(TARNCASCADE_INVALID_HANDLE, tarncascade_util_is_checked_out(destroyed, "F", "", &number));
    CHECK(number == 0);
    strcpy(buffer, "stale");
    CHECK_STATUS(TARNCASCADE_INVALID_HANDLE,
                 tarncascade_util_generate_candidates(destroyed, 0, "F", "1", "", buffer, sizeof buffer, &length));
    CHECK(length == 0 && buffer[0] == '\0');

    /* Pointers other than text. */
    CHECK_STATUS(TARNCASCADE_INVALID_ARGUMENT, tarncascade_util_get_timeout(live, NULL));
    CHECK_STATUS(TARNCASCADE_INVALID_ARGUMENT, tarncascade_util_is_checked_out(live, "F", "", NULL));
    CHECK_STATUS(TARNCASCADE_INVALID_ARGUMENT, tarncascade_get_checkout_info("ann", "F", buffer, sizeof buffer, &length, NULL));
    CHECK_STATUS(TARNCASCADE_INVALID_ARGUMENT, tarncascade_list_checkouts("ann", NULL, NULL));
    CHECK_STATUS(TARNCASCADE_INVALID_ARGUMENT, tarncascade_list_borrows("ann", NULL, NULL));
    CHECK_STATUS(TARNCASCADE_INVALID_ARGUMENT, tarncascade_util_add_timer(live, NULL, NULL));
    /* Requests other than the two of the candidates, before anything is done. */
    CHECK_STATUS(TARNCASCADE_INVALID_ARGUMENT,
                 tarncascade_util_generate_candidates(live, 2, "X", "1", "X:1;Y:1", buffer, sizeof buffer, &length));
    CHECK_STATUS(TARNCASCADE_INVALID_ARGUMENT,
                 tarncascade_util_generate_candidates(live, -1, "X", "1", "X:1;Y:1", buffer, sizeof buffer, &length));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_generate_candidates(live, 0, "X", "1", "", buffer, sizeof buffer, &length));
    CHECK_TEXT("X:1", buffer);
    CHECK(!store_exists());

    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_destroy(live));
    CHECK_STATUS(TARNCASCADE_INVALID_HANDLE, tarncascade_util_destroy(live));
}

/* ---- the engine ------------------------------------------------------------------------ */

/* The name the engine records is the account's, as the system names it,
 * whatever the environment says; it reads back what the engine wrote. */
static void test_user_name(void)
{
    tarncascade_util* util = NULL;
    char name[256];
    size_t length = 0;
    struct seen seen;

    strcpy(name, "stale");
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_user_name(name, sizeof name, &length));
    CHECK_TEXT(account, name);
    CHECK(length == strlen(account));
#if !defined(_WIN32)
    {
        const char* const variables[] = {"USER", "LOGNAME"};
        size_t i;
        for (i = 0; i < 2; ++i) {
            char* const before = getenv(variables[i]);
            char kept[256] = "";
            if (before) strncpy(kept, before, sizeof kept - 1);
            setenv(variables[i], "someone-else", 1);
            CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_user_name(name, sizeof name, &length));
            CHECK_TEXT(account, name);
            if (before) setenv(variables[i], kept, 1);
            else unsetenv(variables[i]);
        }
    }
#endif

    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_create(&util));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_checkout(util, "Pro", "1"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_user_name(name, sizeof name, &length));
    memset(&seen, 0, sizeof seen);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_list_checkouts(name, seen_checkout, &seen));
    CHECK(seen.calls == 1 && strncmp(seen.lines, "Pro:1=", 6) == 0);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_checkin(util, "Pro", "1"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_destroy(util));
}

static int candidates(tarncascade_util* util, int request, const char* key, const char* group, char* out, size_t size)
{
    size_t length = 0;
    const char* colon = strchr(key, ':');
    char feature[32];
    memcpy(feature, key, (size_t)(colon - key));
    feature[colon - key] = '\0';
    return tarncascade_util_generate_candidates(util, request, feature, colon + 1, group, out, size, &length);
}

static void test_checkouts(void)
{
    tarncascade_util* util = NULL;
    char ids[64], expected[64];
    size_t length = 0;
    int count = 0, held = -1;

    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_create(&util));
    /* An empty version asks about the feature in any version: after the checkout of version 1 the
       same question gives 1, while version 2 gives 0. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_is_checked_out(util, "Pro", "", &held));
    CHECK(held == 0);

    /* The engine records this process under the account's name. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_checkout(util, "Pro", "1"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_checkout(util, "Pro", "1"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_checkout_info(account, "Pro:1", ids, sizeof ids, &length, &count));
    /* Each checkout adds this process's id once more, and the engine joins them with a colon.
       tarncascade_set_checkout_info joined its additions with a semicolon. */
    sprintf(expected, "%s:%s", own_pid, own_pid);
    CHECK_TEXT(expected, ids);
    CHECK(count == 2);

    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_is_checked_out(util, "Pro", "", &held));
    CHECK(held == 1);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_is_checked_out(util, "Pro", "1", &held));
    CHECK(held == 1);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_is_checked_out(util, "Pro", "2", &held));
    CHECK(held == 0);

    /* A check-in takes this process's ids and one count; the next one the entry. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_checkin(util, "Pro", "1"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_checkout_info(account, "Pro:1", ids, sizeof ids, &length, &count));
    /* Both ids went at once but the count only fell from 2 to 1, so the entry stays, with no ids
       in it. */
    CHECK_TEXT("", ids);
    CHECK(count == 1);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_checkin(util, "Pro", "1"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_is_checked_out(util, "Pro", "", &held));
    CHECK(held == 0);

    /* The clean-up drops what ended processes hold, and keeps this one's. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_set_checkout_info(account, "Old:1", ENDED_PID, 1));
    /* With an empty version the entry is filed as "Basic" alone, without a colon, which is how it
       is looked up below. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_checkout(util, "Basic", ""));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_cleanup_checkouts(util));
    /* The ended process held the only id of this entry, so the whole entry goes. */
    CHECK_STATUS(TARNCASCADE_CHECKOUT_NOT_FOUND, tarncascade_get_checkout_info(account, "Old:1", ids, sizeof ids, &length, &count));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_checkout_info(account, "Basic", ids, sizeof ids, &length, &count));
    CHECK_TEXT(own_pid, ids);

    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_destroy(util));
}

/* Seconds since 1970 of 2100-01-01 00:00:00 UTC: after 2038, and after any
 * date a 32-bit count holds. */
#define YEAR_2100 INT64_C(4102444800)

static void test_borrows(void)
{
    tarncascade_util* util = NULL;
    char text[64];
    size_t length = 0;
    time_t before, after;
    long long stored = 0;
    const char* group = "Basic:1;Suite:1";

    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_create(&util));
    CHECK_STATUS(TARNCASCADE_NOT_BORROWED, tarncascade_util_return(util, "Suite"));
    CHECK(!store_exists());

    /* The count of seconds is stored as given, and a borrowed member is held. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_borrow(util, "Suite", YEAR_2100));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_borrow_info(account, "Suite", text, sizeof text, &length));
    CHECK_TEXT("4102444800", text);
    /* Borrows are recorded by feature alone, so the borrow of "Suite" makes the group member
       "Suite:1" count as held, and held members come before the key. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, candidates(util, TARNCASCADE_REQUEST_CANDIDATES, "Basic:1", group, text, sizeof text));
    CHECK_TEXT("Suite:1;Basic:1", text);

    /* Dates before 1970 are counts as well. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_borrow(util, "Old", -86400));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_borrow_info(account, "Old", text, sizeof text, &length));
    CHECK_TEXT("-86400", text);

    /* The clean-up keeps an expiry equal to its time and drops the earlier ones. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_cleanup_borrowed(util, YEAR_2100));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_borrow_info(account, "Suite", text, sizeof text, &length));
    CHECK_STATUS(TARNCASCADE_BORROW_NOT_FOUND, tarncascade_get_borrow_info(account, "Old", text, sizeof text, &length));
    /* One second later the same expiry is earlier than the clean-up time, and the borrow goes. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_cleanup_borrowed(util, YEAR_2100 + 1));
    CHECK_STATUS(TARNCASCADE_BORROW_NOT_FOUND, tarncascade_get_borrow_info(account, "Suite", text, sizeof text, &length));

    /* TARNCASCADE_NOW is the time of the call, for the borrow and for the clean-up. */
    before = time(NULL);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_borrow(util, "Suite", TARNCASCADE_NOW));
    after = time(NULL);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_borrow_info(account, "Suite", text, sizeof text, &length));
    CHECK(sscanf(text, "%lld", &stored) == 1 && stored >= (long long)before && stored <= (long long)after);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_borrow(util, "Later", YEAR_2100));
    /* 86400 is the second day of 1970. The date has passed, yet the borrow is accepted, and only
       the clean-up removes it. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_borrow(util, "Earlier", 86400));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_cleanup_borrowed(util, TARNCASCADE_NOW));
    CHECK_STATUS(TARNCASCADE_BORROW_NOT_FOUND, tarncascade_get_borrow_info(account, "Earlier", text, sizeof text, &length));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_get_borrow_info(account, "Later", text, sizeof text, &length));

    /* A return takes the borrow; one of a feature not borrowed changes nothing. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_return(util, "Pro"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_return(util, "Later"));
    CHECK_STATUS(TARNCASCADE_BORROW_NOT_FOUND, tarncascade_get_borrow_info(account, "Later", text, sizeof text, &length));

    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_destroy(util));
}

struct candidates_row {
    /* Each row is asked with an empty group, so it depends on the group the handle recorded
       earlier. */
    int request;
    const char* key;
    const char* result;
};

/* A result starts at the key's place in the group and leaves out the members before it. Held
   members come first, then the others. For R that leaves R and S, and S is checked out, so the
   result is "S:1;R:1". The held request keeps only the held ones. A key outside the group, X, is
   answered with itself. */
static void test_candidates(void)
{
    static const char* const group = "P:1;Q:1;R:1;S:1";
    /* S checked out, Q borrowed, R not held. */
    static const struct candidates_row rows[] = {
        {TARNCASCADE_REQUEST_CANDIDATES, "R:1", "S:1;R:1"},
        {TARNCASCADE_REQUEST_CANDIDATES, "Q:1", "Q:1;S:1;R:1"},
        {TARNCASCADE_REQUEST_HELD_CANDIDATES, "Q:1", "Q:1;S:1"},
        {TARNCASCADE_REQUEST_HELD_CANDIDATES, "R:1", "S:1"},
        {TARNCASCADE_REQUEST_CANDIDATES, "X:1", "X:1"},
        {TARNCASCADE_REQUEST_HELD_CANDIDATES, "X:1", "X:1"},
    };
    tarncascade_util* util = NULL;
    char text[64];
    size_t i;

    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_create(&util));
    /* Nothing held: the group from the key on; no held members. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, candidates(util, TARNCASCADE_REQUEST_CANDIDATES, "Q:1", group, text, sizeof text));
    CHECK_TEXT("Q:1;R:1;S:1", text);
    /* The empty group falls back on the one recorded by the call above. No member is held, so the
       text is empty and the call still succeeds. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, candidates(util, TARNCASCADE_REQUEST_HELD_CANDIDATES, "Q:1", "", text, sizeof text));
    CHECK_TEXT("", text);
    CHECK(!store_exists());

    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_checkout(util, "S", "1"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_borrow(util, "Q", YEAR_2100));
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        CHECK_STATUS(TARNCASCADE_SUCCESS, candidates(util, rows[i].request, rows[i].key, "", text, sizeof text));
        CHECK_TEXT(rows[i].result, text);
    }
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_checkin(util, "S", "1"));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_destroy(util));
}

/* ---- timers ------------------------------------------------------------------------- */

/* The timer callback counts its runs in the store, the one thing this test
 * and the timer thread share, under the library's own locks. */
static int count_tick(void* arg)
{
    /* arg names the feature whose count is raised, so each timer needs a name of its own to be
       told apart. */
    const char* name = (const char*)arg;
    char ids[16];
    size_t length = 0;
    int count = 0;
    tarncascade_get_checkout_info("timer", name, ids, sizeof ids, &length, &count);
    /* Before the first run nothing is stored and the failed read leaves count at 0, so this stores
       1. Read and set are two separate calls; no update is lost because a single timer writes each
       name. */
    tarncascade_set_checkout_info("timer", name, "", count + 1);
    return 0;
}

/* A name that never ticked has no entry, and the failed read gives 0. */
static int ticks(const char* name)
{
    char ids[64];
    size_t length = 0;
    int count = 0;
    tarncascade_get_checkout_info("timer", name, ids, sizeof ids, &length, &count);
    return count;
}

/* Waits up to 100 timer units for the named timer's runs to reach `least`. */
static int wait_for_ticks(const char* name, int least)
{
    long waited;
    /* Asks every 10 ms and returns as soon as the count is reached. The long limit costs time only
       when a timer does not run. */
    for (waited = 0; waited < 100 * TIMER_UNIT_MS; waited += 10) {
        if (ticks(name) >= least) return 1;
        pause_ms(10);
    }
    return 0;
}

static void test_timeouts(void)
{
    tarncascade_util* util = NULL;
    int timeout = 0;
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_create(&util));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_get_timeout(util, &timeout));
    CHECK(timeout == TARNCASCADE_CASCADING_TIMEOUT && timeout == 60);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_set_timeout(util, 30));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_get_timeout(util, &timeout));
    CHECK(timeout == 30);
    /* No timer can run with a period below one unit. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_set_timeout(util, 0));
    /* set_timeout accepted the 0; the refusal comes when a timer is to start with it. */
    CHECK_STATUS(TARNCASCADE_INVALID_ARGUMENT, tarncascade_util_add_timer(util, count_tick, (void*)"zero"));
    /* Removing a timer where none was registered succeeds. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_remove_timer(util));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_destroy(util));
}

static void test_timers(void)
{
    tarncascade_util* util = NULL;
    tarncascade_util* other = NULL;
    int seen, seen_other;

    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_create(&util));
    /* The shortest period allowed, in place of the default of 60 units, keeps the waits below
       short. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_set_timeout(util, 1));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_add_timer(util, count_tick, (void*)"first"));
    /* A second registration changes nothing. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_add_timer(util, count_tick, (void*)"second"));
    CHECK(wait_for_ticks("first", 1));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_remove_timer(util));
    /* Read after the removal has returned, so a run still under way at that moment would show as a
       change. */
    seen = ticks("first");
    /* Two and a half units: a timer still running with a period of one unit would have ticked in
       this time. */
    pause_ms(2 * TIMER_UNIT_MS + TIMER_UNIT_MS / 2);
    CHECK(ticks("first") == seen);
    /* The second registration reported success, yet its callback must never have run. */
    CHECK(ticks("second") == 0);

    /* After a removal the handle takes a new timer. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_add_timer(util, count_tick, (void*)"again"));
    CHECK(wait_for_ticks("again", 1));

    /* Destroying a handle stops its timer, and leaves the other handles' timers running. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_create(&other));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_set_timeout(other, 1));
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_add_timer(other, count_tick, (void*)"other"));
    /* The handle goes with its timer still registered, so the stop has to come from destroy
       itself. */
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_destroy(util));
    seen = ticks("again");
    seen_other = ticks("other");
    pause_ms(2 * TIMER_UNIT_MS + TIMER_UNIT_MS / 2);
    CHECK(ticks("again") == seen);
    /* The other timer must have ticked during the same pause, which also shows that the pause was
       long enough for a tick. */
    CHECK(ticks("other") > seen_other);
    CHECK_STATUS(TARNCASCADE_SUCCESS, tarncascade_util_destroy(other));
}

/* ---- the cases ----------------------------------------------------------------------- */

struct test_case {
    const char* name;
    void (*run)(void);
};

static const struct test_case cases[] = {
    {"status_names", test_status_names},
    {"version", test_version},
    {"store_folder", test_store_folder},
    {"store_checkouts", test_store_checkouts},
    {"store_borrows", test_store_borrows},
    {"store_lists", test_store_lists},
    {"damaged_store", test_damaged_store},
    {"store_lock", test_store_lock},
    {"buffer_protocol", test_buffer_protocol},
    {"bad_text", test_bad_text},
    {"bad_handles", test_bad_handles},
    {"user_name", test_user_name},
    {"checkouts", test_checkouts},
    {"borrows", test_borrows},
    {"candidates", test_candidates},
    {"timeouts", test_timeouts},
    {"timers", test_timers},
};

/* Returns 0 when every check passed, 1 when one failed, and 2 when the tests could not run: wrong
   arguments, no store folder, no account name or an unknown case. */
int main(int argc, char** argv)
{
    const char* only = argc > 3 ? argv[3] : NULL;
    size_t i, length = 0;
    int ran = 0;

    /* argc is tested first so that argv[1] and argv[2] exist. An empty folder is refused because
       it would withdraw the setting, and the cases would then work on and delete the store in the
       environment's or the default folder. */
    if (argc < 3 || argc > 4 || strcmp(argv[1], "--store") != 0 || argv[2][0] == '\0') {
        fprintf(stderr, "usage: c_api_test --store FOLDER [case]\n");
        return 2;
    }
    /* The folder is read back after it is set, since the library's form with its closing separator
       is the one the paths and comparisons use. */
    if (tarncascade_set_store_folder(argv[2]) != TARNCASCADE_SUCCESS ||
        tarncascade_get_store_folder(store_folder, sizeof store_folder, &length) != TARNCASCADE_SUCCESS) {
        fprintf(stderr, "c_api_test: the store folder %s cannot be named\n", argv[2]);
        return 2;
    }
    /* store_folder already ends in a separator, so the file name follows directly. */
    sprintf(store_file, "%sCascadeInfo.cas", store_folder);
    if (!find_account(account, sizeof account)) {
        fprintf(stderr, "c_api_test: the account's name cannot be had\n");
        return 2;
    }
    sprintf(own_pid, "%lu", process_id());

    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* failures runs on over all cases. Comparing it with this value tells whether the present
           case added any. */
        const int before = failures;
        if (only && strcmp(only, cases[i].name) != 0) continue;
        current_case = cases[i].name;
        /* A store left by the case before, or by a run that broke off, must not be seen. Where
           there is no file the call fails and that is ignored. */
        remove(store_file);
        cases[i].run();
        printf("%s %s\n", failures == before ? "ok    " : "FAILED", cases[i].name);
        ++ran;
    }
    remove(store_file);
    /* Only a name that matched no case leaves ran at 0, so only is not NULL here. */
    if (ran == 0) {
        fprintf(stderr, "c_api_test: no case named %s\n", only);
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
