#!/usr/bin/env bash
# Cold-browse benchmark: N lab hosts advertise one instance each with `dovex advertise`; from
# one more host our `dovex browse` and then python3-zeroconf's ServiceBrowser run until they
# have found all N (browse_bench.py). Usage: bench/browse/run.sh BUILD-DIRECTORY [N...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common.sh"
bench_build_dir "[N...]" "$@"
shift
bench_require browse dovex
exec timeout 1500 /usr/bin/python3 "$here/browse_bench.py" "${@:-50 200}"
