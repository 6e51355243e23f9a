"""libtarncascade driven from Python through ctypes, as a Python host would.

    python3 ctypes_test.py path/to/libtarncascade.so

The store is a temporary folder of its own; each test starts without a
store file.
"""
import ctypes
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SUCCESS = 0
USER_NOT_FOUND = 8
CHECKOUT_NOT_FOUND = 14
INVALID_ARGUMENT = 100
BUFFER_TOO_SMALL = 101
INVALID_HANDLE = 102
REQUEST_CANDIDATES = 0
NOW = -2**63

CHECKOUT_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int)
BORROW_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p)

TEXT = ctypes.c_char_p
BUFFER = (ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t))
HANDLE = ctypes.c_void_p

# Every function the tests call, with its argument types, so that ctypes
# passes 64-bit and size_t arguments as the C declarations take them.
PROTOTYPES = {
    "tarncascade_status_name": (ctypes.c_char_p, [ctypes.c_int]),
    "tarncascade_version": (ctypes.c_char_p, []),
    "tarncascade_set_store_folder": (ctypes.c_int, [TEXT]),
    "tarncascade_set_checkout_info": (ctypes.c_int, [TEXT, TEXT, TEXT, ctypes.c_int]),
    "tarncascade_get_checkout_info": (ctypes.c_int, [TEXT, TEXT, *BUFFER, ctypes.POINTER(ctypes.c_int)]),
    "tarncascade_list_checkouts": (ctypes.c_int, [TEXT, CHECKOUT_CALLBACK, ctypes.c_void_p]),
    "tarncascade_get_borrow_info": (ctypes.c_int, [TEXT, TEXT, *BUFFER]),
    "tarncascade_list_borrows": (ctypes.c_int, [TEXT, BORROW_CALLBACK, ctypes.c_void_p]),
    "tarncascade_store_lock_acquire": (ctypes.c_int, [ctypes.POINTER(HANDLE)]),
    "tarncascade_store_lock_release": (ctypes.c_int, [HANDLE]),
    "tarncascade_util_create": (ctypes.c_int, [ctypes.POINTER(HANDLE)]),
    "tarncascade_util_destroy": (ctypes.c_int, [HANDLE]),
    "tarncascade_util_checkout": (ctypes.c_int, [HANDLE, TEXT, TEXT]),
    "tarncascade_util_checkin": (ctypes.c_int, [HANDLE, TEXT, TEXT]),
    "tarncascade_util_borrow": (ctypes.c_int, [HANDLE, TEXT, ctypes.c_int64]),
    "tarncascade_util_cleanup_borrowed": (ctypes.c_int, [HANDLE, ctypes.c_int64]),
    "tarncascade_util_generate_candidates": (ctypes.c_int, [HANDLE, ctypes.c_int, TEXT, TEXT, TEXT, *BUFFER]),
}


def load(path, folder):
    """The library, its functions declared, its store in folder."""
    library = ctypes.CDLL(path)
    for name, (result, arguments) in PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    if library.tarncascade_set_store_folder(os.fsencode(folder)) != SUCCESS:
        raise RuntimeError("the store folder %s cannot be named" % folder)
    return library


def utf8(text):
    return text.encode("utf-8")


class Store(unittest.TestCase):
    library = None
    folder = None
    account = utf8(pwd.getpwuid(os.geteuid()).pw_name)

    def setUp(self):
        store = os.path.join(self.folder, "CascadeInfo.cas")
        if os.path.exists(store):
            os.remove(store)
        self.util = HANDLE()
        self.assertEqual(SUCCESS, self.library.tarncascade_util_create(ctypes.byref(self.util)))

    def tearDown(self):
        self.assertEqual(SUCCESS, self.library.tarncascade_util_destroy(self.util))

    def fetch(self, function, *arguments):
        """A text result by the buffer protocol: ask for the length, then read."""
        length = ctypes.c_size_t()
        status = function(*arguments, None, 0, ctypes.byref(length))
        if status != BUFFER_TOO_SMALL:
            return status, None
        buffer = ctypes.create_string_buffer(length.value + 1)
        status = function(*arguments, buffer, len(buffer), ctypes.byref(length))
        self.assertEqual(length.value, len(buffer.value))
        return status, buffer.value.decode("utf-8")

    def checkouts(self, user):
        seen = []

        def record(context, feature, process_ids, ref_count):
            seen.append((feature.decode("utf-8"), process_ids.decode("utf-8"), ref_count))
            return 0

        status = self.library.tarncascade_list_checkouts(user, CHECKOUT_CALLBACK(record), None)
        return status, seen

    def test_names_and_version(self):
        self.assertEqual(b"TARNCASCADE_BUFFER_TOO_SMALL", self.library.tarncascade_status_name(BUFFER_TOO_SMALL))
        self.assertEqual(b"TARNCASCADE_UNKNOWN_STATUS", self.library.tarncascade_status_name(1))
        self.assertRegex(self.library.tarncascade_version().decode("ascii"), r"^\d+\.\d+\.\d+$")

    def test_store_functions_in_utf8(self):
        lib = self.library
        feature = utf8("Pr\u00fcfung:2")
        self.assertEqual(SUCCESS, lib.tarncascade_set_checkout_info(b"ann", feature, b"41;42", 2))
        count = ctypes.c_int()
        status, ids = self.fetch(
            lambda *buffer: lib.tarncascade_get_checkout_info(b"ann", feature, *buffer, ctypes.byref(count)))
        self.assertEqual((SUCCESS, "41;42", 2), (status, ids, count.value))
        self.assertEqual((SUCCESS, [("Pr\u00fcfung:2", "41;42", 2)]), self.checkouts(b"ann"))
        self.assertEqual((USER_NOT_FOUND, []), self.checkouts(b"bob"))
        self.assertEqual(INVALID_ARGUMENT, lib.tarncascade_set_checkout_info(None, feature, b"1", 1))
        self.assertEqual(INVALID_ARGUMENT, lib.tarncascade_set_checkout_info(b"ann", b"Pr\xfcfung", b"1", 1))

    def test_engine_records_this_process(self):
        lib = self.library
        self.assertEqual(SUCCESS, lib.tarncascade_util_checkout(self.util, b"Pro", b"1"))
        self.assertEqual((SUCCESS, [("Pro:1", str(os.getpid()), 1)]), self.checkouts(self.account))
        status, candidates = self.fetch(lambda *buffer: lib.tarncascade_util_generate_candidates(
            self.util, REQUEST_CANDIDATES, b"Basic", b"1", b"Basic:1;Pro:1;Suite:1", *buffer))
        self.assertEqual((SUCCESS, "Pro:1;Basic:1;Suite:1"), (status, candidates))
        self.assertEqual(SUCCESS, lib.tarncascade_util_checkin(self.util, b"Pro", b"1"))
        self.assertEqual(CHECKOUT_NOT_FOUND, self.checkouts(self.account)[0])

    def test_expiry_is_a_64_bit_count_of_seconds(self):
        lib = self.library
        year_3000 = 32503680000
        self.assertEqual(SUCCESS, lib.tarncascade_util_borrow(self.util, b"Suite", year_3000))
        before = int(time.time())
        self.assertEqual(SUCCESS, lib.tarncascade_util_borrow(self.util, b"Basic", NOW))
        after = int(time.time())
        expiries = {}

        def record(context, feature, expiry):
            expiries[feature.decode("utf-8")] = int(expiry)
            return 0

        self.assertEqual(SUCCESS, lib.tarncascade_list_borrows(self.account, BORROW_CALLBACK(record), None))
        self.assertEqual(year_3000, expiries["Suite"])
        self.assertTrue(before <= expiries["Basic"] <= after)
        self.assertEqual(SUCCESS, lib.tarncascade_util_cleanup_borrowed(self.util, year_3000 + 1))
        status, expiry = self.fetch(lambda *buffer: lib.tarncascade_get_borrow_info(self.account, b"Suite", *buffer))
        self.assertNotEqual(SUCCESS, status)

    def test_handles(self):
        lib = self.library
        gone = HANDLE()
        self.assertEqual(SUCCESS, lib.tarncascade_util_create(ctypes.byref(gone)))
        self.assertEqual(SUCCESS, lib.tarncascade_util_destroy(gone))
        for handle in (gone, None, self.util.value + 8):
            self.assertEqual(INVALID_HANDLE, lib.tarncascade_util_checkout(handle, b"Pro", b"1"))
            self.assertEqual(INVALID_HANDLE, lib.tarncascade_util_destroy(handle))
        self.assertEqual(INVALID_ARGUMENT, lib.tarncascade_util_create(None))

    def test_store_lock_keeps_another_process_out(self):
        lib = self.library
        marker = os.path.join(self.folder, "child-has-the-lock")
        lock = HANDLE()
        self.assertEqual(SUCCESS, lib.tarncascade_store_lock_acquire(ctypes.byref(lock)))
        child = subprocess.Popen([sys.executable, __file__, "--take-lock", self.library._name, self.folder, marker])
        try:
            time.sleep(1)
            self.assertFalse(os.path.exists(marker), "the child took the lock while this process held it")
        finally:
            self.assertEqual(SUCCESS, lib.tarncascade_store_lock_release(lock))
        self.assertEqual(0, child.wait(timeout=60))
        self.assertTrue(os.path.exists(marker))
        os.remove(marker)
        self.assertEqual(INVALID_HANDLE, lib.tarncascade_store_lock_release(lock))


def take_lock(path, folder, marker):
    """The child of the lock test: takes the lock, leaves the marker, lets go."""
    library = load(path, folder)
    lock = HANDLE()
    if library.tarncascade_store_lock_acquire(ctypes.byref(lock)) != SUCCESS:
        return 1
    open(marker, "w").close()
    return 0 if library.tarncascade_store_lock_release(lock) == SUCCESS else 1


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--take-lock":
        return take_lock(sys.argv[2], sys.argv[3], sys.argv[4])
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = tempfile.mkdtemp(prefix="tarncascade-ctypes-")
    try:
        Store.library = load(sys.argv[1], folder)
        Store.folder = folder
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Store)
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        return 0 if result.wasSuccessful() else 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
