# Entry points: `make test` (install what is missing, build, run every test) and
# `make demo` (the library at work among the lab's virtual hosts).
BUILD      ?= build
JOBS       ?= $(shell nproc)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

.PHONY: all deps configure build test unit lab interop bench fuzz fuzz-short demo install clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The whole suite: a short fuzzing pass, then the unit, lab and interop tests.
test: build
	@FUZZ_SEED=1 $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=10
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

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
	rm -rf $(BUILD) $(FUZZ_BUILD)
