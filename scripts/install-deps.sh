#!/usr/bin/env bash
# Installs, on Debian 12 as root, every package the build, the tests and the benchmarks use.
# Does nothing for packages that are already there.
set -euo pipefail

packages=(
  build-essential cmake make pkg-config clang libclang-rt-14-dev
  libboost-thread-dev libboost-date-time-dev libboost-program-options-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libldns-dev python3 python3-dnspython
  libmnl-dev libsystemd-dev nlohmann-json3-dev
  iproute2 nftables tcpdump util-linux procps iputils-ping
)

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
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
