# The front door: every target installs what is missing first.
#   make demo               build and run the demonstration
#   make test               build and run the test suite (CTest)
#   make test SANITIZE=address|thread   the same under sanitizers, in build-<kind>/
#   make bench              build and run the benchmarks; the tables of docs/BENCHMARKS.md at the end
#   make bench-scale        many processes on one store: the lock under contention, idle hosts (scripts/bench-scale.sh)
#   make bench-windows      the same benchmarks cross-built for Windows, run under Wine
#   make stress             long load, crash and power-cut runs, rates of updates (scripts/stress.sh)
#   make fuzz               each fuzz target for TARN_FUZZ_SECONDS, TARN_FUZZ_JOBS workers each (scripts/fuzz.sh)
#   make install PREFIX=…   install libraries, headers, tool and manual page, CMake package and .pc,
#                           built without the test seams in build-release/
#   make package            build the Debian packages (in build-package/package/) and check them with lintian
#   make package-test       the same, then install them for real, use, remove and purge them (root only)
#   make abi-check          the packaged build's libraries against the ABI baseline in abi/ (abidiff)
#   make abi-baseline       writes that baseline anew, on purpose
#   make windows            cross-build the DLLs, the tool and the tests for 64-bit Windows (build-windows/)
#   make test-windows       the Windows test suite under Wine (CTest), then the store's exchange with Linux
#   make package-windows    the Windows ZIP and NSIS installer (in build-windows-package/package/)
#   make package-windows-test  the same, then install, use and uninstall them under Wine

# The builds below run make again (CMake's makefiles, inside cmake --build);
# their progress lines are what matters, not where each nested make runs.
MAKEFLAGS += --no-print-directory

SANITIZE ?=
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_TYPE ?= RelWithDebInfo

ifeq ($(SANITIZE),)
BUILD_DIR := build
else
BUILD_DIR := build-$(SANITIZE)
endif

CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARN_SANITIZE=$(SANITIZE) $(EXTRA_CMAKE_FLAGS)
# What ships, and what the benchmarks measure: no tests, no test seams.
SHIPPED_FLAGS := -DTARN_BUILD_TESTS=OFF -DTARN_TEST_SEAMS=OFF
RELEASE_DIR := build-release

.PHONY: all deps configure build demo test bench bench-scale bench-windows stress fuzz install package package-test abi-check abi-baseline \
  windows-deps windows test-windows package-windows package-windows-test clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The tour runs the tool alone: only it and the libraries are built, not the tests.
demo: configure
	@cmake --build $(BUILD_DIR) --target tarncascade_tool -j $(JOBS)
	@$(BUILD_DIR)/tools/tarncascade demo

test: build
	@cd $(BUILD_DIR) && ctest --progress --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_BENCH=ON $(SHIPPED_FLAGS) >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@scripts/run-benchmarks.sh build-bench

bench-scale:
	@TARN_WITH_SCALE=1 scripts/install-deps.sh
	@JOBS=$(JOBS) scripts/bench-scale.sh

stress: build
	@scripts/stress.sh $(BUILD_DIR)

fuzz:
	@scripts/fuzz.sh

install: deps
	@cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_INSTALL_PREFIX=$(abspath $(PREFIX)) $(SHIPPED_FLAGS) $(EXTRA_CMAKE_FLAGS) >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)
	@cmake --install $(RELEASE_DIR) --prefix $(abspath $(PREFIX))

package:
	@TARN_WITH_PACKAGING=1 scripts/install-deps.sh
	@JOBS=$(JOBS) scripts/build-packages.sh build-package $(EXTRA_CMAKE_FLAGS)

package-test:
	@TARN_WITH_PACKAGING=1 scripts/install-deps.sh
	@JOBS=$(JOBS) scripts/package-test.sh build-package $(EXTRA_CMAKE_FLAGS)

abi-check:
	@TARN_WITH_ABI=1 scripts/install-deps.sh
	@JOBS=$(JOBS) scripts/abi-check.sh build-package

abi-baseline:
	@TARN_WITH_ABI=1 scripts/install-deps.sh
	@JOBS=$(JOBS) scripts/abi-check.sh --write-baseline build-package

WINDOWS_DIR := build-windows
WINDOWS_PACKAGE_DIR := build-windows-package
WINDOWS_CMAKE_FLAGS := -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DTARN_WINDOWS_DEPS=$(CURDIR)/$(WINDOWS_DIR)/deps/prefix -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

windows-deps:
	@TARN_WITH_WINDOWS=1 scripts/install-deps.sh
	@JOBS=$(JOBS) scripts/windows-deps.sh $(WINDOWS_DIR)/deps

windows: windows-deps
	@cmake -S . -B $(WINDOWS_DIR) $(WINDOWS_CMAKE_FLAGS) $(EXTRA_CMAKE_FLAGS) >/dev/null
	@cmake --build $(WINDOWS_DIR) -j $(JOBS)

# The benchmarks for Windows: a Release build of their own without the test
# seams, as what ships, with Google Benchmark cross-built from Debian's
# sources into the prefix of the Windows build's target libraries.
bench-windows:
	@TARN_WITH_WINDOWS=1 scripts/install-deps.sh
	@JOBS=$(JOBS) scripts/windows-deps.sh $(WINDOWS_DIR)/deps --benchmark
	@cmake -S . -B build-windows-bench $(WINDOWS_CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_BENCH=ON \
	  -DTARN_BUILD_TOOLS=OFF $(SHIPPED_FLAGS) $(EXTRA_CMAKE_FLAGS) >/dev/null
	@cmake --build build-windows-bench -j $(JOBS)
	@scripts/run-benchmarks.sh build-windows-bench --wine

test-windows: windows build
	@scripts/test-windows.sh $(WINDOWS_DIR) $(BUILD_DIR) $(JOBS)

# The packages come from a tree of their own without the test seams; the
# target libraries it builds against are those of the Windows build's deps.
package-windows: windows-deps
	@cmake -S . -B $(WINDOWS_PACKAGE_DIR) $(WINDOWS_CMAKE_FLAGS) $(SHIPPED_FLAGS) $(EXTRA_CMAKE_FLAGS) >/dev/null
	@cmake --build $(WINDOWS_PACKAGE_DIR) -j $(JOBS)
	@scripts/build-windows-packages.sh $(WINDOWS_PACKAGE_DIR)

package-windows-test: package-windows
	@scripts/package-windows-test.sh $(WINDOWS_PACKAGE_DIR)

clean:
	@rm -rf build build-address build-thread build-bench build-fuzz build-package build-release build-windows \
	  build-windows-package build-windows-bench
