# Entry points: `make test` (install what is missing, build, run every test) and
# `make demo` (the library at work among the lab's virtual hosts).
BUILD      ?= build
JOBS       ?= $(shell nproc)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
TSAN_BUILD ?= build-tsan
CMAKE_FLAGS ?=

.PHONY: all deps configure build test unit lab interop bench fuzz fuzz-short tsan demo install clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The whole suite: a short fuzzing pass, the unit, lab and interop tests, then the
# ThreadSanitizer run.
test: build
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
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTMDNS_TSAN=ON -DTMDNS_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
		ctest --output-on-failure -j $(JOBS) --timeout 600 -L unit
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
		ctest --output-on-failure --timeout 600 -R '^lab_api_host$$'

# The library among six lab hosts for about 30 seconds (needs root; see README).
demo: build
	@/usr/bin/python3 scripts/demo.py $(BUILD)

# Installs the library, its header, the CMake package and mdnsdovex.pc (and dovex).
# Honours DESTDIR and CMAKE_INSTALL_PREFIX, for example
#   make install CMAKE_INSTALL_PREFIX=/opt/mdnsdovex DESTDIR=/tmp/stage
export DESTDIR
install: build
	@cmake --install $(BUILD) $(if $(CMAKE_INSTALL_PREFIX),--prefix $(CMAKE_INSTALL_PREFIX))

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(TSAN_BUILD)
