#!/usr/bin/env bash
# Cold-browse benchmark: N lab hosts advertise one instance each with `dovex advertise`; from
# one more host our `dovex browse` and then python3-zeroconf's ServiceBrowser run until they
# have found all N (browse_bench.py). Usage: bench/browse/run.sh BUILD-DIRECTORY [N...]
set -euo pipefail
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD-DIRECTORY [N...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
if [ ! -x "$build/bin/dovex" ]; then
  echo "bench/browse: $build/bin/dovex is not built" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
export TMDNS_BUILD_DIR="$build" PYTHONDONTWRITEBYTECODE=1
exec timeout 1500 /usr/bin/python3 "$here/browse_bench.py" "${@:-50 200}"
