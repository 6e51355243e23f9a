/* The C interface of tarncascade: the store functions, the cascade engine
 * behind an opaque handle, the statuses and the library's version, for hosts
 * written in C or in any language that can call C, built by any compiler.
 * It is the same library as the C++ interface (tarncascade.h), with the same
 * operations and the same status numbers, and the two may be used side by
 * side in one process.
 *
 * What holds for every function below:
 *
 * - Each returns a status: TARNCASCADE_SUCCESS (0), one of the store's and
 *   the engine's statuses, numbered as tarnCASCADESTATUS numbers them, or one
 *   of this interface's own (100 and up). tarncascade_status_name and
 *   tarncascade_status_meaning put them into words. The few functions that
 *   return text instead (the names, the version) never fail.
 * - Text goes in and out as NUL-terminated UTF-8. A text argument is never
 *   NULL ("" is the empty text); NULL, or text that is not UTF-8, gives
 *   TARNCASCADE_INVALID_ARGUMENT and nothing is done. Nothing the caller
 *   passes is kept after the call returns.
 * - Text results go into a buffer the caller provides, as (buffer, size,
 *   length): size is the buffer's size in bytes, the terminator included;
 *   buffer may be NULL only when size is 0. *length, when length is not
 *   NULL, is always set: to the result's length in bytes without the
 *   terminator, or to 0 when the call fails. When the result and its
 *   terminator fit, they are written; when they do not, the status is
 *   TARNCASCADE_BUFFER_TOO_SMALL and the buffer holds the empty text (size
 *   above 0): call again with at least *length + 1 bytes. The operation's own
 *   failure comes first: a failed call reports its status, never
 *   TARNCASCADE_BUFFER_TOO_SMALL, and gives the empty text.
 * - The library never hands out memory for the caller to free, and never
 *   takes a C runtime's object (no FILE, no struct tm, no time_t): dates are
 *   int64_t counts of seconds since 1970-01-01 00:00:00 UTC.
 * - Bad arguments get a status, never a crash: NULL pointers, a buffer that
 *   is too small, a request value the function does not serve, a handle that
 *   was never made, has been destroyed or is of the other kind (a
 *   tarncascade_store_lock given for a tarncascade_util, or the other way
 *   round), each TARNCASCADE_INVALID_HANDLE with nothing changed (a
 *   destroyed handle's address that a new handle has taken again is that new
 *   handle). No C++ exception leaves the library.
 * - Callbacks are plain C functions (the C calling convention). The library
 *   holds none of its locks while it calls one, so a callback may call the
 *   library; it must return normally (a C++ callback must not throw).
 *
 * Threads and processes: calls from several threads are serialised by the
 * library. One util handle is used by one thread at a time, but for
 * tarncascade_util_destroy and tarncascade_util_remove_timer, which may meet
 * any call on the handle from another thread or its timer callback (each
 * call keeps the handle whole until it returns); several handles may be
 * used by several threads at once. Across processes, the engine's
 * operations (tarncascade_util_*) take the machine-wide named mutex
 * "CascadeMutex" themselves. The store functions do not: a caller that shares
 * the store with other processes holds "CascadeMutex" around each store call
 * (tarncascade_store_lock_acquire and tarncascade_store_lock_release), and
 * never around an engine operation, which would wait for the mutex its own
 * thread holds (a minute, then TARNCASCADE_LOCK_FAILED). The lock order is "CascadeMutex" first, then the
 * library's in-process lock.
 *
 * The store lives in the folder that tarncascade_set_store_folder named for
 * the process, else in the one the environment variable
 * TARN_CASCADE_FILE_LOCATION names (read once, at the process's first store
 * access), else in /var/lib/tarn/cascade/ (Linux) or
 * C:\ProgramData\tarn\cascade\ (Windows).
 */
#ifndef TARNCASCADE_C_H
#define TARNCASCADE_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(TARNCASCADE_BUILDING)
#    define TARNCASCADE_C_API __declspec(dllexport)
#  else
#    define TARNCASCADE_C_API __declspec(dllimport)
#  endif
#  define TARNCASCADE_CALL __cdecl
#elif defined(__GNUC__)
#  define TARNCASCADE_C_API __attribute__((visibility("default")))
#  define TARNCASCADE_CALL
#else
#  define TARNCASCADE_C_API
#  define TARNCASCADE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses ------------------------------------------------------------ */

/* The outcome of a call: one of the numbers below. The numbers never change. */
typedef int tarncascade_status;

enum tarncascade_status_number {
    TARNCASCADE_SUCCESS = 0,
    /* The store's and the engine's statuses, as tarnCASCADESTATUS numbers them. */
    TARNCASCADE_FILE_UNAVAILABLE = 2,      /* no store file, or it cannot be opened, or its folder cannot be made */
    TARNCASCADE_ELEMENT_MISSING = 3,       /* a document step was handed no element (consistency guard) */
    TARNCASCADE_PARSE_ERROR = 4,           /* the file opened, but its text is not a well-formed document */
    TARNCASCADE_WRITE_ERROR = 5,           /* sealing or writing failed; the old file is left as it was */
    TARNCASCADE_OPEN_ERROR = 6,            /* the sealed file could not be opened: damaged, or another passphrase */
    TARNCASCADE_NO_ROOT = 7,               /* the document holds no element at all */
    TARNCASCADE_USER_NOT_FOUND = 8,        /* nothing is stored for this user */
    TARNCASCADE_NO_BORROW_LIST = 10,       /* the user's element lacks its borrow list */
    TARNCASCADE_BORROW_NOT_FOUND = 11,     /* no borrow of this feature, or none at all */
    TARNCASCADE_BORROW_NOT_REMOVED = 12,   /* the borrow entry could not be detached */
    TARNCASCADE_NO_CHECKOUT_LIST = 13,     /* the user's element lacks its checkout list */
    TARNCASCADE_CHECKOUT_NOT_FOUND = 14,   /* no checkout of this feature, or none at all */
    TARNCASCADE_CHECKOUT_NOT_REMOVED = 15, /* the checkout entry could not be detached */
    TARNCASCADE_NOT_BORROWED = 20,         /* a return for a user who has no borrowed features */
    /* This interface's own. */
    TARNCASCADE_INVALID_ARGUMENT = 100,    /* a NULL pointer, text that is not UTF-8, or a value out of range */
    TARNCASCADE_BUFFER_TOO_SMALL = 101,    /* the result does not fit the buffer; *length tells its length */
    TARNCASCADE_INVALID_HANDLE = 102,      /* NULL, or a handle the library did not make or has destroyed */
    TARNCASCADE_LOCK_FAILED = 103,         /* the named mutex "CascadeMutex" could not be opened or taken */
    TARNCASCADE_INTERNAL_ERROR = 104       /* memory ran out or the library failed inside; the call may not have run */
};

/* The constant's name, e.g. "TARNCASCADE_OPEN_ERROR";
 * "TARNCASCADE_UNKNOWN_STATUS" for a number that is no status. Static text:
 * never freed, never NULL. */
TARNCASCADE_C_API const char* TARNCASCADE_CALL tarncascade_status_name(tarncascade_status status);

/* A short sentence in plain words of what the status means. Static text. */
TARNCASCADE_C_API const char* TARNCASCADE_CALL tarncascade_status_meaning(tarncascade_status status);

/* ---- the library's version -------------------------------------------------- */

/* The version of the library that is loaded, e.g. "1.0.0". Static text. */
TARNCASCADE_C_API const char* TARNCASCADE_CALL tarncascade_version(void);

/* The same as one number, major * 10000 + minor * 100 + patch (10000 for 1.0.0). */
TARNCASCADE_C_API int TARNCASCADE_CALL tarncascade_version_number(void);

/* ---- the store folder -------------------------------------------------------- */

/* Names folder as the store folder of this process, in every thread, ahead
 * of the environment variable; "" withdraws the name. The text is kept as
 * given (a relative path is taken from the working directory of each
 * access). Call it before the process's store work starts: an engine
 * operation running across the call may meet both folders. A process started
 * anew does not inherit the name. On Windows the call also lets go of the
 * folders this process held open for its former store folder, so that they
 * can be removed or renamed. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_set_store_folder(const char* folder);

/* The store folder the next store access uses, ending in a separator, into
 * (folder, size, length). */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_get_store_folder(
    char* folder, size_t size, size_t* length);

/* ---- the store functions ------------------------------------------------------ */

/* Each reads and changes one user's recorded checkouts and borrows directly,
 * naming the user, in one complete load, change and save of the store file;
 * it returns the store's status. Unlike the C++ functions, every one of them
 * takes the user first and the feature second.
 *
 * Statuses: 2 no store file (the sets create one), 4 the file does not hold a
 * document, 6 the file cannot be opened (one that fails the integrity check
 * has been deleted, so the next set starts a new store), 8 no such user, 11/14
 * no such borrow/checkout, 10/13 the user's element lacks a list, 5 the file
 * could not be written (the old file is left as it was, also when the file
 * would grow larger than any load accepts). */

/* Adds the user's checkout entry of the feature (creating the store and the
 * user as needed), or gives an existing entry the count and extends its
 * process-id text by ";" and process_ids. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_set_checkout_info(
    const char* user, const char* feature, const char* process_ids, int ref_count);

/* Reads the user's checkout entry of the feature: its process-id text, as
 * stored, into (process_ids, size, length), and its count into *ref_count
 * (ref_count is not NULL). Both are always set: on failure to the empty
 * text and 0. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_get_checkout_info(
    const char* user, const char* feature,
    char* process_ids, size_t size, size_t* length, int* ref_count);

/* Called once per checkout entry: the feature key, the process-id text as
 * stored and the count. The texts are valid until the callback returns.
 * Return 0 to be called for the next entry, anything else to end the walk. */
typedef int (TARNCASCADE_CALL* tarncascade_checkout_callback)(
    void* context, const char* feature, const char* process_ids, int ref_count);

/* Calls callback(context, ...) once per checkout entry of the user, ordered
 * by the feature's bytes, a feature stored twice once with its first entry,
 * as the map form of the C++ function gives them; then returns
 * TARNCASCADE_SUCCESS, also when the callback ended the walk. The store is
 * read completely before the first call, so the callback sees one state of
 * it. On failure the callback is not called: a user without checkouts gives
 * TARNCASCADE_CHECKOUT_NOT_FOUND. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_list_checkouts(
    const char* user, tarncascade_checkout_callback callback, void* context);

/* With ref_count 0, removes the user's checkout entry of the feature;
 * otherwise gives it that count and takes every id of process_ids (one id,
 * or several joined by ";") out of its process-id text. Never creates the
 * store. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_remove_checkout_info(
    const char* user, const char* feature, const char* process_ids, int ref_count);

/* Adds the user's borrow entry of the feature (creating the store and the
 * user as needed), or replaces the expiry of an existing one. The expiry is
 * text and is stored as given; the engine writes decimal seconds since 1970
 * (UTC), and so should a caller that wants the engine to understand it. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_set_borrow_info(
    const char* user, const char* feature, const char* expiry);

/* Reads the expiry text of the user's borrow of the feature into (expiry,
 * size, length); the empty text on failure. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_get_borrow_info(
    const char* user, const char* feature, char* expiry, size_t size, size_t* length);

/* Called once per borrow entry: the feature and its expiry text. As
 * tarncascade_checkout_callback otherwise. */
typedef int (TARNCASCADE_CALL* tarncascade_borrow_callback)(
    void* context, const char* feature, const char* expiry);

/* Calls callback(context, ...) once per borrow entry of the user, as
 * tarncascade_list_checkouts does for checkouts; a user without borrows gives
 * TARNCASCADE_BORROW_NOT_FOUND. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_list_borrows(
    const char* user, tarncascade_borrow_callback callback, void* context);

/* Removes the user's borrow entry of the feature. Never creates the store. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_remove_borrow_info(
    const char* user, const char* feature);

/* ---- the machine-wide mutex "CascadeMutex" -------------------------------------- */

/* A holder of "CascadeMutex", made by tarncascade_store_lock_acquire. */
typedef struct tarncascade_store_lock tarncascade_store_lock;

/* Opens "CascadeMutex" and waits for it up to a minute; *lock receives the
 * holder. Release it from the same thread: on Windows the mutex belongs to
 * the thread that took it. The holder belongs to the process that took it:
 * in a child made by fork it holds nothing, and releasing it there (as an
 * unwinding guard does) releases nothing of the parent's; the child keeps
 * no descriptor of the lock open, so a child that outlives its parent does
 * not keep the lock. TARNCASCADE_LOCK_FAILED, with *lock NULL and nothing
 * held, when the mutex cannot be opened, or is not free within the minute
 * (on POSIX its lock file lives in the store folder, made when missing;
 * `tarncascade show` names the holder of a lock held for long). The engine's
 * operations wait within the same minute and then return
 * TARNCASCADE_LOCK_FAILED, writing nothing. On Windows also when
 * only the logon session's own mutex of the name could be opened, because
 * the machine-wide one (Global\CascadeMutex) exists but cannot be opened:
 * an object of another kind holds the name, or its access list refuses the
 * caller. That mutex would exclude only the processes of the caller's
 * session, not those of other users logged on at the same time or of
 * services. The engine's operations fail the same way then. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_store_lock_acquire(
    tarncascade_store_lock** lock);

/* Releases the mutex and destroys the holder. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_store_lock_release(
    tarncascade_store_lock* lock);

/* ---- the cascade engine ------------------------------------------------------------ */

/* A cascade engine object (CTarnCascadeUtil). Every operation acts for the
 * account of the calling thread. All handles of a process share one working
 * copy of the tables and one clean-up timer, which drops passed borrows and
 * the checkouts of ended processes every TARNCASCADE_CLEANUP_TIMEOUT timer
 * units (seconds) while a handle lives. */
typedef struct tarncascade_util tarncascade_util;

enum tarncascade_util_constant {
    TARNCASCADE_CASCADING_TIMEOUT = 60,    /* a new handle's timeout, in timer units */
    TARNCASCADE_CLEANUP_TIMEOUT = 120,     /* the clean-up timer's period, in timer units */
    TARNCASCADE_MAX_USERNAME_LENGTH = 100, /* account names from 100 UTF-16 units on are not found */
    TARNCASCADE_MAX_NUMBER_OF_CASCADING_GROUPS = 200
};

/* The two requests of tarncascade_util_generate_candidates. */
enum tarncascade_candidates_request {
    TARNCASCADE_REQUEST_CANDIDATES = 0,     /* the held members first, then the others */
    TARNCASCADE_REQUEST_HELD_CANDIDATES = 1 /* the held members after the key, and the key when borrowed */
};

/* The expiry that means the time of the call. */
#define TARNCASCADE_NOW (-INT64_MAX - 1)

/* The name under which the engine's operations record the calling thread's
 * account, into (name, size, length): the user to pass to the store
 * functions to read what tarncascade_util_* wrote. On POSIX the user
 * database's name of the effective user id (getpwuid_r; USER and LOGNAME
 * play no part), or that id in decimal when the database has no entry; on
 * Windows the logon name of the thread's account (GetUserNameW: an
 * impersonating thread gets the impersonated account's), in UTF-8.
 * TARNCASCADE_USER_NOT_FOUND, with the empty text, when the name cannot be
 * had or is TARNCASCADE_MAX_USERNAME_LENGTH UTF-16 units or longer: the
 * engine's operations then record nothing. Needs no handle. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_user_name(
    char* name, size_t size, size_t* length);

/* Makes a handle; *util receives it (NULL on failure). */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_util_create(tarncascade_util** util);

/* Removes the handle's timer, if any (waiting for a run of its callback in
 * progress, unless called from that callback), and destroys the handle: from
 * now on every call given it returns TARNCASCADE_INVALID_HANDLE. A call
 * that another thread, or the callback, is making with the handle meanwhile
 * finishes first on the whole object; the memory goes when the last such
 * call returns. The last handle of the process also stops the clean-up
 * timer. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_util_destroy(tarncascade_util* util);

/* The period, in timer units, that the next tarncascade_util_add_timer uses;
 * TARNCASCADE_CASCADING_TIMEOUT for a new handle. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_util_get_timeout(
    const tarncascade_util* util, int* timeout);

/* Stores the period for the next tarncascade_util_add_timer; a registered
 * timer keeps its period. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_util_set_timeout(
    tarncascade_util* util, int timeout);

/* The handle's timer callback; its result is not used. */
typedef int (TARNCASCADE_CALL* tarncascade_timer_callback)(void* arg);

/* Registers callback(arg) to run every timeout timer units, on the library's
 * timer thread, until tarncascade_util_remove_timer or
 * tarncascade_util_destroy. While the handle has a timer, a further call
 * changes nothing and succeeds. TARNCASCADE_INVALID_ARGUMENT, and nothing is
 * registered, for a NULL callback, and for a timeout below 1 when the handle
 * has no timer yet. TARNCASCADE_INTERNAL_ERROR when the timer cannot be
 * registered (memory, or the timer thread cannot start): the handle keeps
 * nothing of the call and has no timer, and a later call tries again. The
 * library calls nothing of its own from this timer. A child made by fork
 * keeps the handle but not its timer, nor a run of the callback in
 * progress in the parent: there the handle has no timer until this call.
 * A handle that another thread destroys meanwhile never keeps a timer: the
 * call gives TARNCASCADE_INVALID_HANDLE when the destroy came first, and the
 * destroy removes the timer when the registration came first. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_util_add_timer(
    tarncascade_util* util, tarncascade_timer_callback callback, void* arg);

/* Removes the handle's timer, if any, waiting for a run of its callback in
 * progress, unless called from that callback. TARNCASCADE_SUCCESS: the
 * handle has no timer and, unless called from the callback, no run of it is
 * in progress. TARNCASCADE_INVALID_HANDLE when the handle was not live at
 * the call, and also when it was destroyed while the call waited (by the
 * callback it waited for, or by another thread): the timer is gone then too,
 * and the handle with it. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_util_remove_timer(tarncascade_util* util);

/* Records a checkout of the feature (feature ":" version, when version is
 * not "") by the calling process, for the calling account. Reloads the
 * account's checkouts, changes them and writes them back under
 * "CascadeMutex". Returns the load's failure status or the write's status;
 * TARNCASCADE_USER_NOT_FOUND when the account name cannot be had. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_util_checkout(
    tarncascade_util* util, const char* feature, const char* version);

/* Records a check-in of the feature by the calling process: every id of
 * this process goes from its entry, and its count drops by one; at 0 the
 * entry goes. As tarncascade_util_checkout otherwise. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_util_checkin(
    tarncascade_util* util, const char* feature, const char* version);

/* Drops the ids of ended processes from every checkout entry of the calling
 * account, lowering each count by one per id, but not below the number of
 * its ids whose processes run, and the entries that reach 0: an entry stays
 * while one of its processes runs. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_util_cleanup_checkouts(tarncascade_util* util);

/* Records a borrow of the feature until the expiry, in seconds since 1970
 * UTC (TARNCASCADE_NOW: the time of the call), for the calling account; a
 * second borrow of the feature replaces its expiry. The store keeps the
 * number itself, as decimal text. (The C++ form takes a calendar time in
 * local time and stores what mktime makes of it on the machine: the same
 * moment gives the same text either way, and no time zone or calendar
 * range comes between here.) */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_util_borrow(
    tarncascade_util* util, const char* feature, int64_t expiry);

/* Records the return of the borrowed feature (nothing changes when it is
 * not borrowed); TARNCASCADE_NOT_BORROWED, with nothing written, when the
 * account has no borrows at all. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_util_return(
    tarncascade_util* util, const char* feature);

/* Drops the calling account's borrows whose expiry is before the given
 * time, in seconds since 1970 UTC (TARNCASCADE_NOW: the time of the call);
 * an expiry equal to it stays. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_util_cleanup_borrowed(
    tarncascade_util* util, int64_t before);

/* Runs the clean-up, then sets *is_checked_out to 1 when the calling account
 * holds a checkout of the feature (version "": in any version) or of exactly
 * feature ":" version, else 0. A borrow does not count. On a load failure
 * returns its status with *is_checked_out 0. */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_util_is_checked_out(
    tarncascade_util* util, const char* feature, const char* version, int* is_checked_out);

/* The cascade candidates of a request for the key feature ":" version, into
 * (candidates, size, length), joined by ";", each member once. Only the
 * members of the cascading group from the key on count; those before it
 * never appear. A member is held when the calling account has a checkout of
 * its feature (in any version) or a borrow of it.
 * TARNCASCADE_REQUEST_CANDIDATES: the held members first, then the others,
 * each part in the group's order; the key counts as held when it is.
 * TARNCASCADE_REQUEST_HELD_CANDIDATES: the held members only, and the key
 * among them only when it is borrowed (a checkout of the key is taken to be
 * the request itself); nothing held gives the empty text. For example, with
 * Basic:1 and Pro:1 checked out and the group "Basic:1;Pro:1;Suite:1": the
 * request for Basic:1 gives "Basic:1;Pro:1;Suite:1", the held-only request
 * for Basic:1 gives "Pro:1", and the held-only request for Pro:1 gives "".
 * group, when not "", is the raw group text ("A:1;B:1;...") and replaces the
 * process's group first; "" keeps the group given last. Without a group
 * holding the key, the result is the key alone, for both requests. Never
 * writes the store. On a load failure returns its status, leaving the group as it was.
 * A request other than the two gives TARNCASCADE_INVALID_ARGUMENT and does
 * nothing. A buffer that is too small leaves the new group in place, so the
 * second call may pass "". */
TARNCASCADE_C_API tarncascade_status TARNCASCADE_CALL tarncascade_util_generate_candidates(
    tarncascade_util* util, int request, const char* feature, const char* version, const char* group,
    char* candidates, size_t size, size_t* length);

#ifdef __cplusplus
}
#endif

#endif
