#!/usr/bin/env bash
# Runs every benchmark of the project against a build directory and prints their figures:
# each executable BUILD/bin/bench_*, then each bench/*/run.sh (given BUILD as argument).
# Usage: scripts/run-benchmarks.sh BUILD [extra arguments for the bench_* executables]
set -uo pipefail

if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD-DIRECTORY [benchmark arguments]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
root=$(cd "$(dirname "$0")/.." && pwd)

ran=0
failed=()
for exe in "$build"/bin/bench_*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  if "$exe" --benchmark_color=false "$@"; then ran=$((ran + 1)); else failed+=("$(basename "$exe")"); fi
  echo
done
for script in "$root"/bench/*/run.sh; do
  [ -f "$script" ] || continue
  name=${script#"$root"/}
  echo "== $name"
  if bash "$script" "$build"; then ran=$((ran + 1)); else failed+=("$name"); fi
  echo
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "run-benchmarks: failed: ${failed[*]}" >&2
  exit 1
fi
if [ "$ran" -eq 0 ]; then
  echo "run-benchmarks: no benchmark found in $build (configure with -DTMDNS_BENCH=ON and build)" >&2
  exit 1
fi
echo "run-benchmarks: $ran benchmark(s) ran"
