#!/usr/bin/env bash
# Installs what a set of jobs needs on Debian 12, when it is missing. As root it installs
# with apt-get; otherwise it prints the exact line to run.
#
#   scripts/setup.sh [run|all]
#
#   run   the runner and the two modules alone (scripts/run.sh): compiler, CMake, Ninja, and
#         the libraries the runner links
#   all   (default) everything the build, the tests and the benchmarks need: GoogleTest,
#         Google Benchmark, clang for the fuzzers and ThreadSanitizer, valgrind, fio,
#         strace, LTTng-UST with its session daemon (and babeltrace2 to read its traces),
#         and the mipsel cross build with qemu-user
#
# Everything on the desktop is built natively; only the mipsel build (the console's own
# 32-bit ABI) runs under qemu-user.
set -euo pipefail

runPackages=(cmake ninja-build g++ libstb-dev libseccomp-dev libcap-ng-dev)
testPackages=(
  googletest libbenchmark-dev
  clang libclang-rt-14-dev valgrind tmux procps fio strace util-linux mount python3 hyperfine shellcheck
  pkg-config liblttng-ust-dev lttng-tools babeltrace2
  qemu-user libc6-dev-mipsel-cross libstdc++-12-dev-mipsel-cross binutils-mipsel-linux-gnu
)

case "${1:-all}" in
  run) packages=("${runPackages[@]}") ;;
  all) packages=("${runPackages[@]}" "${testPackages[@]}") ;;
  *) echo "scripts/setup.sh: unknown set '$1' (run or all)" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" = 0 ]; then
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
