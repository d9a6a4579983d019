#!/usr/bin/env bash
# Hostile-load benchmark: `dovex advertise` on one lab host under a flood of one repeated
# query from another, while a third host asks its own questions (hostile_bench.py).
# Usage: bench/hostile/run.sh BUILD-DIRECTORY
# Environment: FLOOD_RATE (20000), FLOOD_SECONDS (20).
set -euo pipefail
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD-DIRECTORY" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
for exe in dovex receive_flood_sender; do
  if [ ! -x "$build/bin/$exe" ]; then
    echo "bench/hostile: $build/bin/$exe is not built" >&2
    exit 1
  fi
done
here=$(cd "$(dirname "$0")" && pwd)
export TMDNS_BUILD_DIR="$build" PYTHONDONTWRITEBYTECODE=1
flood=${FLOOD_SECONDS:-20}
limit=$(/usr/bin/python3 -c "import sys; print(int(float(sys.argv[1]) + 120))" "$flood")
exec timeout "$limit" /usr/bin/python3 "$here/hostile_bench.py" "$build"
