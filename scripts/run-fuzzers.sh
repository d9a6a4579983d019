#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for SECONDS each, starting from its seed corpus.
# FUZZ_SEED fixes libFuzzer's random seed (the short pass of `make test` uses one, so that a run
# repeats what was run before it landed); unset, every run explores anew.
# FUZZ_FORKS=N runs each target in N worker processes (libFuzzer's -fork); FUZZ_PARALLEL=1 runs
# the targets side by side instead of one after another (for long runs on a machine with cores
# to spare).
# Fails when a target finds a crash, a leak or undefined behaviour (the reproducer is kept
# under BUILD/fuzz-artifacts/ so it can become a fixture).
set -euo pipefail
build=${1:?usage: run-fuzzers.sh BUILD SECONDS}
seconds=${2:-60}
list="$build/fuzzers.list"
[ -s "$list" ] || { echo "run-fuzzers: no fuzz targets in $build"; exit 0; }

# One target: its log in BUILD/fuzz-NAME.log; prints its executions or its failure.
run_target() {
  local name=$1 seeds=$2
  local bin="$build/bin/$name" work="$build/fuzz-corpus/$name" artifacts="$build/fuzz-artifacts/$name/"
  local log="$build/fuzz-$name.log"
  mkdir -p "$work" "$artifacts"
  echo "fuzz: $name for ${seconds}s${FUZZ_FORKS:+ in $FUZZ_FORKS processes}"
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
       "$bin" ${FUZZ_SEED:+-seed="$FUZZ_SEED"} ${FUZZ_FORKS:+-fork="$FUZZ_FORKS"} -max_total_time="$seconds" \
       -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts" "$work" "$seeds" >"$log" 2>&1; then
    echo "fuzz: $name FAILED; log $log, reproducer in $artifacts"
    tail -n 40 "$log"
    return 1
  fi
  if [ -n "${FUZZ_FORKS:-}" ]; then
    # Fork mode reports its progress as "#EXECUTIONS: cov: ..." lines; the last one counts all.
    grep -E '^#[0-9]+: cov:' "$log" | tail -n 1 | sed -E "s/^#([0-9]+):.*/fuzz: $name executions: \1/" || true
  else
    grep -E 'stat::number_of_executed_units' "$log" | sed "s/^/fuzz: $name /" || true
  fi
}

status=0
pids=()
while read -r name seeds; do
  if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
    run_target "$name" "$seeds" &
    pids+=($!)
  else
    run_target "$name" "$seeds" || status=1
  fi
done <"$list"
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
