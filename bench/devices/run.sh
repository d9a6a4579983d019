#!/usr/bin/env bash
# Devices benchmark: N lab hosts start `dovex devices` at the same moment; how long until one
# host lists all the others, with that host's threads, CPU time and RSS (devices_bench.py).
# Usage: bench/devices/run.sh BUILD-DIRECTORY [N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common.sh"
bench_build_dir "[N]" "$@"
if [ ! -x "$build/bin/dovex" ] || [ ! -e "$build/lib/libMDNSDovex_Api.so.1" ]; then
  echo "bench/devices: dovex or libMDNSDovex_Api.so is not built in $build" >&2
  exit 1
fi
exec timeout 600 /usr/bin/python3 "$here/devices_bench.py" "${2:-50}"
