# Sourced by bench/*/run.sh: the checks and environment every lab benchmark starts with.

# bench_build_dir USAGE-ARGUMENTS "$@": sets build to the absolute path of the build directory
# given as first argument and exports it for the lab, or prints the usage and exits 2.
bench_build_dir() {
  local usage=$1
  shift
  if [ $# -lt 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 BUILD-DIRECTORY${usage:+ $usage}" >&2
    exit 2
  fi
  build=$(cd "$1" && pwd)
  export TMDNS_BUILD_DIR="$build" PYTHONDONTWRITEBYTECODE=1
}

# bench_require NAME EXECUTABLE...: exits 1 unless each executable is built in $build/bin.
bench_require() {
  local name=$1 exe
  shift
  for exe in "$@"; do
    if [ ! -x "$build/bin/$exe" ]; then
      echo "bench/$name: $build/bin/$exe is not built" >&2
      exit 1
    fi
  done
}
