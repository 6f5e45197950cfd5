# Cross build for the camera's processor (64-bit Arm, glibc), with Debian's
# cross compiler and a sysroot of Debian's arm64 packages made by
# scripts/setup-arm64:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# CAMSTACK_ARM64_SYSROOT (cache or environment) moves the sysroot from
# build-arm64/sysroot. Programs built here run under qemu-aarch64 with the
# sysroot as its library prefix, tests and build-time generators alike.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT CAMSTACK_ARM64_SYSROOT)
  if(DEFINED ENV{CAMSTACK_ARM64_SYSROOT})
    set(CAMSTACK_ARM64_SYSROOT $ENV{CAMSTACK_ARM64_SYSROOT})
  else()
    get_filename_component(CAMSTACK_ARM64_SYSROOT
      ${CMAKE_CURRENT_LIST_DIR}/../build-arm64/sysroot ABSOLUTE)
  endif()
endif()
set(CAMSTACK_ARM64_SYSROOT ${CAMSTACK_ARM64_SYSROOT} CACHE PATH "arm64 sysroot")
if(NOT EXISTS ${CAMSTACK_ARM64_SYSROOT}/usr/include/glib-2.0)
  message(FATAL_ERROR "no arm64 sysroot in ${CAMSTACK_ARM64_SYSROOT}: run scripts/setup-arm64")
endif()
# try_compile projects see the variables only when passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CAMSTACK_ARM64_SYSROOT)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)
set(CMAKE_SYSROOT ${CAMSTACK_ARM64_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# LeakSanitizer cannot stop the threads of a process under the emulator;
# AddressSanitizer's other checks work there.
find_program(CAMSTACK_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
  env ASAN_OPTIONS=detect_leaks=0 ${CAMSTACK_QEMU_AARCH64} -L ${CAMSTACK_ARM64_SYSROOT})

# Libraries and headers from the sysroot only; programs run at build time
# (flatc, the kernel's tools) are the host's.
set(CMAKE_FIND_ROOT_PATH ${CAMSTACK_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CAMSTACK_ARM64_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
  "${CAMSTACK_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CAMSTACK_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
