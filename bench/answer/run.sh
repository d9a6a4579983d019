#!/usr/bin/env bash
# Answering benchmark: `dovex advertise` and avahi-daemon under the same legacy unicast query
# load from answer_querier, each on a lab host (answer_bench.py).
# Usage: bench/answer/run.sh BUILD-DIRECTORY
# Environment: ANSWER_RATES (1000,4000,8000,16000,32000,64000,100000,140000,180000,220000,260000). The time limit leaves room
# for waiting on the machine-wide avahi lock.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common.sh"
bench_build_dir "" "$@"
bench_require answer dovex answer_querier answer_floor
exec timeout 900 /usr/bin/python3 "$here/answer_bench.py" "$build"
