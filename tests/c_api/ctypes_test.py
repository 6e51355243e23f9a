"""libtarncascade driven from Python through ctypes, as a Python host would,
with the declarations of the shipped example (docs/examples/host.py),
which are checked against c.h; and the example run as a host runs it.

    python3 ctypes_test.py path/to/libtarncascade.so

The store is a temporary folder of its own; each test starts without a
store file.
"""
import ctypes
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
HEADER = os.path.join(SOURCE, "include", "tarncascade", "c.h")
EXAMPLE = os.path.join(SOURCE, "docs", "examples", "host.py")

# The declarations are the shipped example's, so that what a host copies is
# what this test drives; the test Declarations checks them against c.h.
sys.path.insert(0, os.path.dirname(EXAMPLE))
import host as example  # noqa: E402

SUCCESS = example.SUCCESS
USER_NOT_FOUND = example.USER_NOT_FOUND
CHECKOUT_NOT_FOUND = example.CHECKOUT_NOT_FOUND
INVALID_ARGUMENT = example.INVALID_ARGUMENT
BUFFER_TOO_SMALL = example.BUFFER_TOO_SMALL
INVALID_HANDLE = example.INVALID_HANDLE
REQUEST_CANDIDATES = example.REQUEST_CANDIDATES
NOW = example.NOW

CHECKOUT_CALLBACK = example.CHECKOUT_CALLBACK
BORROW_CALLBACK = example.BORROW_CALLBACK
HANDLE = example.HANDLE


def load(path, folder):
    """The library, its functions declared by the example, its store in folder."""
    library = example.load(path)
    if library.tarncascade_set_store_folder(os.fsencode(folder)) != SUCCESS:
        raise RuntimeError("the store folder %s cannot be named" % folder)
    return library


def header_functions():
    """{name: (result type, [parameter types])} of every function c.h declares, as C text."""
    with open(HEADER, encoding="utf-8") as header:
        text = header.read()
    functions = {}
    pattern = r"TARNCASCADE_C_API ([^;]*?) ?TARNCASCADE_CALL (tarncascade_\w+)\(([^)]*)\)"
    for result, name, parameters in re.findall(pattern, text):
        types = []
        for parameter in parameters.split(","):
            parameter = " ".join(parameter.split())
            if parameter in ("", "void"):
                continue
            # The type is what stands before the parameter's name.
            types.append(re.sub(r"\s*\b\w+$", "", parameter).replace(" *", "*"))
        functions[name] = (result.strip(), types)
    return functions


# The ctypes form of each C type the header uses.
C_TYPES = {
    "tarncascade_status": ctypes.c_int,
    "int": ctypes.c_int,
    "int*": ctypes.POINTER(ctypes.c_int),
    "int64_t": ctypes.c_int64,
    "size_t": ctypes.c_size_t,
    "size_t*": ctypes.POINTER(ctypes.c_size_t),
    "const char*": ctypes.c_char_p,
    "char*": ctypes.c_char_p,
    "void*": ctypes.c_void_p,
    "tarncascade_util*": ctypes.c_void_p,
    "const tarncascade_util*": ctypes.c_void_p,
    "tarncascade_store_lock*": ctypes.c_void_p,
    "tarncascade_util**": ctypes.POINTER(ctypes.c_void_p),
    "tarncascade_store_lock**": ctypes.POINTER(ctypes.c_void_p),
    "tarncascade_checkout_callback": example.CHECKOUT_CALLBACK,
    "tarncascade_borrow_callback": example.BORROW_CALLBACK,
    "tarncascade_timer_callback": example.TIMER_CALLBACK,
}


def header_constants():
    """{name: value} of the numbered constants of c.h, without the prefix."""
    with open(HEADER, encoding="utf-8") as header:
        text = header.read()
    return {name: int(value) for name, value in re.findall(r"\bTARNCASCADE_(\w+) = (-?\d+)", text)}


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

    def test_user_name_is_the_account_the_engine_records(self):
        lib = self.library
        status, name = self.fetch(lib.tarncascade_user_name)
        self.assertEqual((SUCCESS, self.account.decode("utf-8")), (status, name))
        self.assertEqual(SUCCESS, lib.tarncascade_util_checkout(self.util, b"Pro", b"1"))
        self.assertEqual((SUCCESS, [("Pro:1", str(os.getpid()), 1)]), self.checkouts(name.encode("utf-8")))
        self.assertEqual(SUCCESS, lib.tarncascade_util_checkin(self.util, b"Pro", b"1"))


class Declarations(unittest.TestCase):
    """The example declares what c.h declares, and numbers it alike."""

    def test_every_function_of_the_header_has_its_prototype(self):
        declared = header_functions()
        self.assertEqual(sorted(declared), sorted(example.PROTOTYPES))
        for name, (result, parameters) in declared.items():
            expected = ([C_TYPES.get(result, result)], [C_TYPES.get(each, each) for each in parameters])
            restype, argtypes = example.PROTOTYPES[name]
            self.assertEqual(expected, ([restype], list(argtypes)), name)

    def test_the_numbers_are_the_headers(self):
        constants = header_constants()
        numbered = {name: value for name, value in vars(example).items()
                    if name.isupper() and isinstance(value, int) and name != "NOW"}
        self.assertTrue(numbered)
        for name, value in numbered.items():
            self.assertEqual(constants.get(name), value, name)
        self.assertEqual(-2**63, example.NOW)
        self.assertIn("#define TARNCASCADE_NOW (-INT64_MAX - 1)", open(HEADER, encoding="utf-8").read())


class Example(unittest.TestCase):
    """The example as a host runs it, on its own store."""
    library_path = None

    def test_runs_every_step(self):
        folder = tempfile.mkdtemp(prefix="tarncascade-example-")
        try:
            run = subprocess.run([sys.executable, EXAMPLE, "--library", self.library_path, "--store", folder],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        output = run.stdout.decode("utf-8")
        self.assertEqual(0, run.returncode, output + run.stderr.decode("utf-8", "replace"))
        account = pwd.getpwuid(os.geteuid()).pw_name
        for line in ("user: " + account,
                     "candidates: Pro:1;Basic:1;Suite:1",
                     "held candidates: Pro:1",
                     "checkouts: Pro:1 by %d (count 1)" % run_pid(output),
                     "borrows: Suite until 4102444800",
                     "remove timer: ran",
                     "is checked out: no"):
            self.assertIn(line, output.splitlines())


def run_pid(output):
    """The process id the example's checkout line names."""
    found = re.search(r"^checkouts: Pro:1 by (\d+) ", output, re.MULTILINE)
    return int(found.group(1)) if found else -1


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
        Example.library_path = sys.argv[1]
        suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(case)
                                   for case in (Store, Declarations, Example))
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        return 0 if result.wasSuccessful() else 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
