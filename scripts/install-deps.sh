#!/usr/bin/env bash
# Installs, on Debian 12 as root, every package the build, the tests and the benchmarks use;
# with --build-only just what building the library and dovex needs (make install).
# Does nothing for packages that are already there.
set -euo pipefail

build_packages=(
  build-essential cmake make pkg-config
  libboost-thread-dev libboost-date-time-dev libboost-program-options-dev
  libmnl-dev libsystemd-dev nlohmann-json3-dev
)
packages=("${build_packages[@]}")
if [ "${1:-}" = "--build-only" ]; then
  shift
else
  packages+=(
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libldns-dev python3 python3-dnspython
    iproute2 nftables tcpdump util-linux procps iputils-ping
    python3-zeroconf dnsutils avahi-daemon avahi-utils libfaketime
  )
fi
if [ $# -gt 0 ]; then
  echo "usage: $0 [--build-only]" >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

# avahi-daemon is a test peer that runs only inside lab hosts. Its package must not start it
# in this machine's own network namespace: while the install runs, a policy-rc.d refuses every
# service start (exit 101) unless the machine already has one.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# install-deps: no service starts during the install\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=1
  trap 'rm -f "$policy"' EXIT
fi
# This script runs in the machine's own network namespace.
root_netns=$(readlink /proc/$$/ns/net)
# avahi-daemon processes of the machine's own network namespace.
root_avahi_pids() {
  local pid
  for pid in $(pgrep -x avahi-daemon || true); do
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$root_netns" ] && echo "$pid"
  done
  return 0
}
before=" $(root_avahi_pids | tr '\n' ' ') "
status=0
apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
if [ "$own_policy" -eq 1 ]; then rm -f "$policy"; trap - EXIT; fi

# Should the install have started a daemon anyway, stop exactly that one.
for pid in $(root_avahi_pids); do
  case "$before" in *" $pid "*) continue ;; esac
  echo "install-deps: the install started avahi-daemon (pid $pid) in the machine's namespace; stopping it" >&2
  kill "$pid" 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  kill -9 "$pid" 2>/dev/null || true
done
exit "$status"
