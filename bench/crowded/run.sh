#!/usr/bin/env bash
# Crowded-LAN benchmark: 5000 fake instances of the service type at 500/s from one lab host
# against a host running the library, and a real peer joining 5 s after the flood
# (crowded_bench.py).
# Usage: bench/crowded/run.sh BUILD-DIRECTORY
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common.sh"
bench_build_dir "" "$@"
bench_require crowded dovex
if [ ! -e "$build/lib/libMDNSDovex_Api.so.1" ]; then
  echo "bench/crowded: libMDNSDovex_Api.so is not built in $build" >&2
  exit 1
fi
exec timeout 300 /usr/bin/python3 "$here/crowded_bench.py"
