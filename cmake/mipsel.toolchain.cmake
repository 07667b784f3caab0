# The console's own ABI: 32-bit little-endian MIPS (mipsel, the console's processor family),
# built with clang on Debian's mipsel sysroot packages and run under qemu-user.
#
#   cmake --preset mipsel    (or scripts/test-mipsel.sh)
#
# Needs clang-14, libc6-dev-mipsel-cross, libstdc++-12-dev-mipsel-cross,
# binutils-mipsel-linux-gnu and qemu-user (scripts/setup.sh installs them). Debian's gcc
# cross compilers are not used: clang serves, and they pull conflicting packages.
#
# Tests run through CMAKE_CROSSCOMPILING_EMULATOR, which CTest puts in front of every test
# whose command is a target of this build (gtest_discover_tests uses it too). This is the
# only build that runs under an emulator: the console's own 32-bit ABI.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(PSP_MIPSEL_TRIPLE mipsel-linux-gnu)
set(PSP_MIPSEL_SYSROOT /usr/${PSP_MIPSEL_TRIPLE})

set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET ${PSP_MIPSEL_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${PSP_MIPSEL_TRIPLE})
# --gcc-toolchain=/usr: clang finds the cross libstdc++, crt files and the mipsel linker there.
set(CMAKE_C_COMPILER_EXTERNAL_TOOLCHAIN /usr)
set(CMAKE_CXX_COMPILER_EXTERNAL_TOOLCHAIN /usr)

# The host's binutils do not know MIPS objects; the import generator reads the module
# objects' undefined symbols with CMAKE_NM.
set(CMAKE_AR /usr/bin/${PSP_MIPSEL_TRIPLE}-ar CACHE FILEPATH "mipsel archiver")
set(CMAKE_RANLIB /usr/bin/${PSP_MIPSEL_TRIPLE}-ranlib CACHE FILEPATH "mipsel ranlib")
set(CMAKE_NM /usr/bin/${PSP_MIPSEL_TRIPLE}-nm CACHE FILEPATH "mipsel nm")
set(CMAKE_OBJDUMP /usr/bin/${PSP_MIPSEL_TRIPLE}-objdump CACHE FILEPATH "mipsel objdump")
set(CMAKE_STRIP /usr/bin/${PSP_MIPSEL_TRIPLE}-strip CACHE FILEPATH "mipsel strip")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L ${PSP_MIPSEL_SYSROOT})

# Look for libraries and packages only in the mipsel sysroot, so that the host's own
# Google Benchmark is not picked up (there is none for mipsel: the benchmarks are skipped).
set(CMAKE_FIND_ROOT_PATH ${PSP_MIPSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
