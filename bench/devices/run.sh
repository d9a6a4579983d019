#!/usr/bin/env bash
# Devices benchmark: N lab hosts start `dovex devices` at the same moment; how long until one
# host lists all the others, with that host's threads, CPU time and RSS (devices_bench.py).
# Usage: bench/devices/run.sh BUILD-DIRECTORY [N]
set -euo pipefail
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD-DIRECTORY [N]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
if [ ! -x "$build/bin/dovex" ] || [ ! -e "$build/lib/libMDNSDovex_Api.so.1" ]; then
  echo "bench/devices: dovex or libMDNSDovex_Api.so is not built in $build" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
export TMDNS_BUILD_DIR="$build" PYTHONDONTWRITEBYTECODE=1
exec timeout 600 /usr/bin/python3 "$here/devices_bench.py" "${2:-50}"
