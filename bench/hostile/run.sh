#!/usr/bin/env bash
# Hostile-load benchmark: `dovex advertise` on one lab host under a flood of one repeated
# query from another, while a third host asks its own questions (hostile_bench.py).
# Usage: bench/hostile/run.sh BUILD-DIRECTORY
# Environment: FLOOD_RATE (20000), FLOOD_SECONDS (20).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common.sh"
bench_build_dir "" "$@"
bench_require hostile dovex receive_flood_sender
flood=${FLOOD_SECONDS:-20}
limit=$(/usr/bin/python3 -c "import sys; print(int(float(sys.argv[1]) + 120))" "$flood")
exec timeout "$limit" /usr/bin/python3 "$here/hostile_bench.py" "$build"
