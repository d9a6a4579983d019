#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for SECONDS each, starting from its seed corpus.
# FUZZ_SEED fixes libFuzzer's random seed (the short pass of `make test` uses one, so that a run
# repeats what was run before it landed); unset, every run explores anew.
# Fails when a target finds a crash, a leak or undefined behaviour (the reproducer is kept
# under BUILD/fuzz-artifacts/ so it can become a fixture).
set -euo pipefail
build=${1:?usage: run-fuzzers.sh BUILD SECONDS}
seconds=${2:-60}
list="$build/fuzzers.list"
[ -s "$list" ] || { echo "run-fuzzers: no fuzz targets in $build"; exit 0; }
status=0
while read -r name seeds; do
  bin="$build/bin/$name"
  work="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name/"
  mkdir -p "$work" "$artifacts"
  echo "fuzz: $name for ${seconds}s"
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
       "$bin" ${FUZZ_SEED:+-seed="$FUZZ_SEED"} -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts" "$work" "$seeds" >"$build/fuzz-$name.log" 2>&1; then
    echo "fuzz: $name FAILED; log $build/fuzz-$name.log, reproducer in $artifacts"
    tail -n 40 "$build/fuzz-$name.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units' "$build/fuzz-$name.log" | sed "s/^/fuzz: $name /" || true
  fi
done <"$list"
exit $status
