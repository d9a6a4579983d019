# Entry points: `make test` (install what is missing, build, run every test), `make demo`
# (the library at work among the lab's virtual hosts) and `make shell` (a shell on a lab host).
BUILD      ?= build
INSTALL_BUILD ?= build-install
JOBS       ?= $(shell nproc)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
TSAN_BUILD ?= build-tsan
CLANG_BUILD ?= build-clang
CMAKE_FLAGS ?=
# The build that the tests, benchmarks, demo and shell use: everything, optimised, with
# debug information.
DEV_CMAKE_ARGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DTMDNS_BENCH=ON $(CMAKE_FLAGS)

.PHONY: all deps build-deps configure build quiet-build test unit lab interop bench fuzz fuzz-short tsan thread-safety \
        demo shell install clean

all: build

deps:
	@scripts/install-deps.sh

# What building the library and dovex needs, nothing for the tests.
build-deps:
	@scripts/install-deps.sh --build-only

configure: deps
	@cmake -S . -B $(BUILD) $(DEV_CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only dovex and the library, for the demo and the shell: one line while it builds, the end of
# the log if it fails. A build folder that exists keeps its configuration.
QUIET_LOG = $(BUILD)/quiet-build.log
quiet-build: deps
	@mkdir -p $(BUILD)
	@echo "make: building dovex and libMDNSDovex_Api.so in $(BUILD)/ (output in $(QUIET_LOG)) ..."
	@{ test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(DEV_CMAKE_ARGS); } >$(QUIET_LOG) 2>&1 && \
	  cmake --build $(BUILD) -j $(JOBS) --target dovex MDNSDovex_Api >>$(QUIET_LOG) 2>&1 || \
	  { tail -n 40 $(QUIET_LOG); echo "make: the build failed; its whole output is in $(QUIET_LOG)" >&2; exit 1; }

# The whole suite: the library built with clang's lock analysis, a short fuzzing pass, the
# unit, lab and interop tests, then the ThreadSanitizer run.
test: build
	@$(MAKE) --no-print-directory thread-safety
	@FUZZ_SEED=1 $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=10
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(MAKE) --no-print-directory tsan

unit: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

lab: build
	@cd $(BUILD) && ctest --output-on-failure -L lab

interop: build
	@cd $(BUILD) && ctest --output-on-failure -L interop

bench: build
	@scripts/run-benchmarks.sh $(BUILD)

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTMDNS_FUZZ=ON -DTMDNS_SANITIZE=ON -DTMDNS_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@scripts/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The unit tests and the API host lab test (exports from four threads while peers come and
# go) built with ThreadSanitizer in their own build directory; any report fails the run.
tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTMDNS_TSAN=ON -DBUILD_TESTING=ON -DTMDNS_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
		ctest --output-on-failure -j $(JOBS) --timeout 600 -L unit
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
		ctest --output-on-failure --timeout 600 -R '^lab_api_host$$'

# The library and dovex built with clang, whose thread-safety analysis fails the build on a
# lock breach: guarded data used without its lock, a ...Locked function called without it,
# an entry point called with it held, locks taken against their order. Unoptimised: only
# the compiler's analysis is wanted.
thread-safety: deps
	@CC=clang CXX=clang++ cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF -DTMDNS_BENCH=OFF \
	  -DTMDNS_FUZZ=OFF >/dev/null
	@cmake --build $(CLANG_BUILD) -j $(JOBS) --target MDNSDovex_Api dovex

# The library among six lab hosts for about 30 seconds (needs root; see README).
demo: quiet-build
	@/usr/bin/python3 scripts/demo.py $(BUILD)

# A shell on a lab host, beside two hosts running `dovex devices`; build/bin is on PATH.
# Commands on standard input run there when it is no terminal. Needs root; see README.
shell: quiet-build
	@/usr/bin/python3 scripts/shell.py $(BUILD)

# Installs the library, its header, the CMake package and mdnsdovex.pc (and dovex), built on
# their own in $(INSTALL_BUILD) without tests or benchmarks, optimised as the tests build them,
# and installed with their debug information stripped; needs only the build dependencies.
# Honours DESTDIR and CMAKE_INSTALL_PREFIX, for example
#   make install CMAKE_INSTALL_PREFIX=/opt/mdnsdovex DESTDIR=/tmp/stage
export DESTDIR
install: build-deps
	@cmake -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DTMDNS_BENCH=OFF \
	  -DTMDNS_FUZZ=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(INSTALL_BUILD) -j $(JOBS) --target MDNSDovex_Api dovex
	@cmake --install $(INSTALL_BUILD) --strip $(if $(CMAKE_INSTALL_PREFIX),--prefix $(CMAKE_INSTALL_PREFIX))

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(INSTALL_BUILD) $(TSAN_BUILD) $(CLANG_BUILD)
