#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12, when it is
# missing. As root it installs with apt-get; otherwise it prints the exact line to run.
# Everything on the desktop is built natively; only the mipsel build (the console's own
# 32-bit ABI) runs under qemu-user.
set -euo pipefail

packages=(
  cmake make g++ googletest libbenchmark-dev libstb-dev
  clang libclang-rt-14-dev valgrind tmux procps fio strace util-linux mount python3
  libseccomp-dev libcap-ng-dev hyperfine
  qemu-user libc6-dev-mipsel-cross libstdc++-12-dev-mipsel-cross binutils-mipsel-linux-gnu
)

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
