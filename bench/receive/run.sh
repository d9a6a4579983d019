#!/usr/bin/env bash
# Receive benchmark: the engine on one lab host flooded by another (receive_bench.py):
# responses per second handled without receive-buffer drops, CPU per datagram, and the
# engine's memory under a flood of uninteresting names and of garbage.
# Usage: bench/receive/run.sh BUILD-DIRECTORY
# Environment: FLOOD_SECONDS (60), FLOOD_RATE (10000), RATES (5000,...,160000), RATE_SECONDS (3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common.sh"
bench_build_dir "" "$@"
bench_require receive receive_probe receive_flood_sender
flood=${FLOOD_SECONDS:-60}
limit=$(/usr/bin/python3 -c "import sys; print(int(2 * float(sys.argv[1]) + 240))" "$flood")
exec timeout "$limit" /usr/bin/python3 "$here/receive_bench.py" "$build"
