#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12, when it is
# missing. As root it installs with apt-get; otherwise it prints the exact line to run.
set -euo pipefail

packages=(
  cmake make g++ g++-multilib googletest libbenchmark-dev:i386 libstb-dev
  clang libclang-rt-14-dev valgrind tmux fio strace
  qemu-user libc6-dev-mipsel-cross libstdc++-12-dev-mipsel-cross binutils-mipsel-linux-gnu
)

missing=()
needI386=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  needI386=1
fi
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ "$needI386" = 0 ] && [ "${#missing[@]}" = 0 ]; then
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "Missing packages. Run as root:" >&2
  [ "$needI386" = 1 ] && echo "  dpkg --add-architecture i386" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

if [ "$needI386" = 1 ]; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
