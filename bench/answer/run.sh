#!/usr/bin/env bash
# Answering benchmark: `dovex advertise` and avahi-daemon under the same legacy unicast query
# load, each on a lab host (answer_bench.py). Usage: bench/answer/run.sh BUILD-DIRECTORY
set -euo pipefail
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD-DIRECTORY" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
if [ ! -x "$build/bin/dovex" ]; then
  echo "bench/answer: $build/bin/dovex is not built" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
export TMDNS_BUILD_DIR="$build" PYTHONDONTWRITEBYTECODE=1
exec timeout 120 /usr/bin/python3 "$here/answer_bench.py" "$build"
