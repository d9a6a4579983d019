#!/usr/bin/env bash
# Answering benchmark: `dovex advertise` and avahi-daemon under the same legacy unicast query
# load from answer_querier, each on a lab host (answer_bench.py).
# Usage: bench/answer/run.sh BUILD-DIRECTORY
# Environment: ANSWER_RATES (1000,4000,8000,16000,32000,64000,100000). The time limit leaves room
# for waiting on the machine-wide avahi lock.
set -euo pipefail
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD-DIRECTORY" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
for exe in dovex answer_querier; do
  if [ ! -x "$build/bin/$exe" ]; then
    echo "bench/answer: $build/bin/$exe is not built" >&2
    exit 1
  fi
done
here=$(cd "$(dirname "$0")" && pwd)
export TMDNS_BUILD_DIR="$build" PYTHONDONTWRITEBYTECODE=1
exec timeout 900 /usr/bin/python3 "$here/answer_bench.py" "$build"
