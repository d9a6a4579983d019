# Entry points: `make test` (install what is missing, build, run every test) and
# `make demo` (the library at work among the lab's virtual hosts).
BUILD      ?= build
JOBS       ?= $(shell nproc)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

.PHONY: all deps configure build test unit lab interop bench fuzz fuzz-short demo clean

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

demo:
	@echo "make demo: the demo is not built yet; it arrives with the public API (see README)."
	@exit 1

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
