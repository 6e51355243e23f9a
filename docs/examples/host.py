"""A Python host of libtarncascade through ctypes, to copy from.

    python3 host.py [--library PATH] [--store FOLDER]

It declares every function of the C interface (tarncascade/c.h) with its
argument and result types, then records a checkout of Pro 1 for the calling
account, asks for the cascade candidates of a request for Basic 1, lists
the account's checkouts and borrows under the name the engine records,
borrows Suite, lets a timer run once, and gives everything back. It prints
one line per step and exits 0 when every step succeeded.

The library is found as the system finds it (libtarncascade.so.1 on Linux;
on Windows tarncascade.dll in the bin folder beside this file's folder, as
the ZIP lays them out), or at --library. The store is the library's own
folder unless --store names another.

What a host must get right, each shown below:
- argtypes and restype for every function, so that ctypes passes size_t,
  int64_t and pointers at their full width;
- expiries are c_int64 seconds since 1970 UTC; TARNCASCADE_NOW is -2**63;
- text goes in as UTF-8 bytes; text results come back by the buffer
  protocol (ask for the length with no buffer, then read);
- a callback object (CFUNCTYPE) must stay referenced while the library may
  call it: for a timer, until tarncascade_util_remove_timer returns.
"""
import argparse
import ctypes
import ctypes.util
import os
import sys
import time

# ---- the statuses (tarncascade_status), as c.h numbers them -------------------
SUCCESS = 0
FILE_UNAVAILABLE = 2
ELEMENT_MISSING = 3
PARSE_ERROR = 4
WRITE_ERROR = 5
OPEN_ERROR = 6
NO_ROOT = 7
USER_NOT_FOUND = 8
NO_BORROW_LIST = 10
BORROW_NOT_FOUND = 11
BORROW_NOT_REMOVED = 12
NO_CHECKOUT_LIST = 13
CHECKOUT_NOT_FOUND = 14
CHECKOUT_NOT_REMOVED = 15
NOT_BORROWED = 20
INVALID_ARGUMENT = 100
BUFFER_TOO_SMALL = 101
INVALID_HANDLE = 102
LOCK_FAILED = 103
INTERNAL_ERROR = 104

# ---- the requests of tarncascade_util_generate_candidates --------------------
REQUEST_CANDIDATES = 0        # the held members first, then the others
REQUEST_HELD_CANDIDATES = 1   # the held members after the key, and the key when borrowed

# ---- the engine's constants ----------------------------------------------------
CASCADING_TIMEOUT = 60        # a new handle's timer period, in timer units (seconds)
CLEANUP_TIMEOUT = 120
MAX_USERNAME_LENGTH = 100
MAX_NUMBER_OF_CASCADING_GROUPS = 200

# The expiry that means the time of the call: INT64_MIN.
NOW = -2**63

# ---- the types -------------------------------------------------------------------
STATUS = ctypes.c_int
TEXT = ctypes.c_char_p                     # NUL-terminated UTF-8, never None
EXPIRY = ctypes.c_int64                    # seconds since 1970 UTC
HANDLE = ctypes.c_void_p                   # tarncascade_util*, tarncascade_store_lock*
SIZE_P = ctypes.POINTER(ctypes.c_size_t)
INT_P = ctypes.POINTER(ctypes.c_int)
BUFFER = [ctypes.c_char_p, ctypes.c_size_t, SIZE_P]   # (buffer, size, length)

# The callbacks, in the C calling convention on every platform.
CHECKOUT_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int)
BORROW_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p)
TIMER_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)

# Every function of c.h: (restype, argtypes).
PROTOTYPES = {
    "tarncascade_status_name": (ctypes.c_char_p, [STATUS]),
    "tarncascade_status_meaning": (ctypes.c_char_p, [STATUS]),
    "tarncascade_version": (ctypes.c_char_p, []),
    "tarncascade_version_number": (ctypes.c_int, []),
    "tarncascade_set_store_folder": (STATUS, [TEXT]),
    "tarncascade_get_store_folder": (STATUS, BUFFER),
    "tarncascade_set_checkout_info": (STATUS, [TEXT, TEXT, TEXT, ctypes.c_int]),
    "tarncascade_get_checkout_info": (STATUS, [TEXT, TEXT] + BUFFER + [INT_P]),
    "tarncascade_list_checkouts": (STATUS, [TEXT, CHECKOUT_CALLBACK, ctypes.c_void_p]),
    "tarncascade_remove_checkout_info": (STATUS, [TEXT, TEXT, TEXT, ctypes.c_int]),
    "tarncascade_set_borrow_info": (STATUS, [TEXT, TEXT, TEXT]),
    "tarncascade_get_borrow_info": (STATUS, [TEXT, TEXT] + BUFFER),
    "tarncascade_list_borrows": (STATUS, [TEXT, BORROW_CALLBACK, ctypes.c_void_p]),
    "tarncascade_remove_borrow_info": (STATUS, [TEXT, TEXT]),
    "tarncascade_store_lock_acquire": (STATUS, [ctypes.POINTER(HANDLE)]),
    "tarncascade_store_lock_release": (STATUS, [HANDLE]),
    "tarncascade_user_name": (STATUS, BUFFER),
    "tarncascade_util_create": (STATUS, [ctypes.POINTER(HANDLE)]),
    "tarncascade_util_destroy": (STATUS, [HANDLE]),
    "tarncascade_util_get_timeout": (STATUS, [HANDLE, INT_P]),
    "tarncascade_util_set_timeout": (STATUS, [HANDLE, ctypes.c_int]),
    "tarncascade_util_add_timer": (STATUS, [HANDLE, TIMER_CALLBACK, ctypes.c_void_p]),
    "tarncascade_util_remove_timer": (STATUS, [HANDLE]),
    "tarncascade_util_checkout": (STATUS, [HANDLE, TEXT, TEXT]),
    "tarncascade_util_checkin": (STATUS, [HANDLE, TEXT, TEXT]),
    "tarncascade_util_cleanup_checkouts": (STATUS, [HANDLE]),
    "tarncascade_util_borrow": (STATUS, [HANDLE, TEXT, EXPIRY]),
    "tarncascade_util_return": (STATUS, [HANDLE, TEXT]),
    "tarncascade_util_cleanup_borrowed": (STATUS, [HANDLE, EXPIRY]),
    "tarncascade_util_is_checked_out": (STATUS, [HANDLE, TEXT, TEXT, INT_P]),
    "tarncascade_util_generate_candidates": (STATUS, [HANDLE, ctypes.c_int, TEXT, TEXT, TEXT] + BUFFER),
}


def default_library():
    """Where the library is when --library does not say."""
    if sys.platform == "win32":
        beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "bin", "tarncascade.dll")
        return os.path.normpath(beside) if os.path.exists(beside) else "tarncascade.dll"
    return ctypes.util.find_library("tarncascade") or "libtarncascade.so.1"


def load(path=None):
    """The library with every function declared."""
    library = ctypes.CDLL(path or default_library())
    for name, (result, arguments) in PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


def text(value):
    """A Python string as the library takes text."""
    return value.encode("utf-8")


def text_result(function, *arguments):
    """(status, text) of a function that ends in (buffer, size, length): asks
    for the length with no buffer, then reads; again if the text grew
    meanwhile (another process may change the store between the calls)."""
    length = ctypes.c_size_t()
    status = function(*arguments, None, 0, ctypes.byref(length))
    while status == BUFFER_TOO_SMALL:
        buffer = ctypes.create_string_buffer(length.value + 1)
        status = function(*arguments, buffer, len(buffer), ctypes.byref(length))
        if status == SUCCESS:
            return status, buffer.value.decode("utf-8")
    return status, ""


def status_name(library, status):
    return library.tarncascade_status_name(status).decode("ascii")


def user_name(library):
    """The name under which the engine records this account."""
    return text_result(library.tarncascade_user_name)


def checkouts(library, user):
    """(status, [(feature, process ids, count)]) of the user's checkouts, by a listing callback."""
    seen = []

    def record(context, feature, process_ids, ref_count):
        seen.append((feature.decode("utf-8"), process_ids.decode("utf-8"), ref_count))
        return 0  # 0: go on; anything else ends the walk

    callback = CHECKOUT_CALLBACK(record)  # referenced until the call returns
    status = library.tarncascade_list_checkouts(text(user), callback, None)
    return status, seen


def borrows(library, user):
    """(status, [(feature, expiry text)]) of the user's borrows."""
    seen = []

    def record(context, feature, expiry):
        seen.append((feature.decode("utf-8"), expiry.decode("utf-8")))
        return 0

    callback = BORROW_CALLBACK(record)
    status = library.tarncascade_list_borrows(text(user), callback, None)
    return status, seen


def candidates(library, util, request, feature, version, group):
    return text_result(library.tarncascade_util_generate_candidates, util, request, text(feature), text(version),
                       text(group))


def run(library, say=print):
    """The steps; True when each one succeeded."""
    ok = True

    def step(what, status, shown=None):
        nonlocal ok
        ok = ok and status == SUCCESS
        say("%s: %s" % (what, shown if shown is not None and status == SUCCESS else status_name(library, status)))

    say("library: %s" % library.tarncascade_version().decode("ascii"))
    status, user = user_name(library)
    step("user", status, user)

    util = HANDLE()
    status = library.tarncascade_util_create(ctypes.byref(util))
    step("create", status)
    if status != SUCCESS:
        return False
    try:
        step("checkout", library.tarncascade_util_checkout(util, b"Pro", b"1"))
        group = "Basic:1;Pro:1;Suite:1"
        status, found = candidates(library, util, REQUEST_CANDIDATES, "Basic", "1", group)
        step("candidates", status, found)
        status, found = candidates(library, util, REQUEST_HELD_CANDIDATES, "Basic", "1", "")
        step("held candidates", status, found)

        status, listed = checkouts(library, user)
        step("checkouts", status, "; ".join("%s by %s (count %d)" % each for each in listed))

        year_2100 = 4102444800
        step("borrow", library.tarncascade_util_borrow(util, b"Suite", year_2100))
        status, listed = borrows(library, user)
        step("borrows", status, "; ".join("%s until %s" % each for each in listed))

        # A timer runs on the library's thread every timeout units (seconds).
        ticks = []
        tick = TIMER_CALLBACK(lambda arg: ticks.append(1) or 0)   # referenced while registered
        step("timeout", library.tarncascade_util_set_timeout(util, 1))
        step("add timer", library.tarncascade_util_add_timer(util, tick, None))
        deadline = time.monotonic() + 10
        while not ticks and time.monotonic() < deadline:
            time.sleep(0.05)
        step("remove timer", library.tarncascade_util_remove_timer(util), "ran" if ticks else "never ran")
        ok = ok and bool(ticks)

        step("return", library.tarncascade_util_return(util, b"Suite"))
        step("checkin", library.tarncascade_util_checkin(util, b"Pro", b"1"))
        held = ctypes.c_int()
        status = library.tarncascade_util_is_checked_out(util, b"Pro", b"", ctypes.byref(held))
        step("is checked out", status, "yes" if held.value else "no")
    finally:
        step("destroy", library.tarncascade_util_destroy(util))
    return ok


def main(argv=None):
    parser = argparse.ArgumentParser(description="A Python host of libtarncascade.")
    parser.add_argument("--library", help="the library's file (default: as the system finds it)")
    parser.add_argument("--store", help="the store folder (default: the library's own)")
    arguments = parser.parse_args(argv)
    try:
        library = load(arguments.library)
    except OSError as error:
        # The loader's own words name the file it could not find or open
        # (the library, or a library it needs, such as libtarnutil).
        print("cannot load %s: %s" % (arguments.library or default_library(), error), file=sys.stderr)
        return 1
    if arguments.store is not None:
        status = library.tarncascade_set_store_folder(os.fsencode(arguments.store))
        if status != SUCCESS:
            print("store folder: %s" % status_name(library, status), file=sys.stderr)
            return 1
    return 0 if run(library) else 1


if __name__ == "__main__":
    sys.exit(main())
