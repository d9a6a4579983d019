#!/usr/bin/env bash
# Receive benchmark: the engine on one lab host flooded by another (receive_bench.py):
# responses per second handled without receive-buffer drops, CPU per datagram, and the
# engine's memory under a flood of uninteresting names and of garbage.
# Usage: bench/receive/run.sh BUILD-DIRECTORY
# Environment: FLOOD_SECONDS (60), FLOOD_RATE (10000), RATES (5000,...,160000), RATE_SECONDS (3).
set -euo pipefail
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD-DIRECTORY" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
for exe in receive_probe receive_flood_sender; do
  if [ ! -x "$build/bin/$exe" ]; then
    echo "bench/receive: $build/bin/$exe is not built" >&2
    exit 1
  fi
done
here=$(cd "$(dirname "$0")" && pwd)
export TMDNS_BUILD_DIR="$build" PYTHONDONTWRITEBYTECODE=1
flood=${FLOOD_SECONDS:-60}
limit=$(/usr/bin/python3 -c "import sys; print(int(2 * float(sys.argv[1]) + 240))" "$flood")
exec timeout "$limit" /usr/bin/python3 "$here/receive_bench.py" "$build"
