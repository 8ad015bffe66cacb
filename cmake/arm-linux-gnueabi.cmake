# Cross build for the board: ARM926EJ-S (ARMv5TE), soft-float EABI, Linux.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake [-DQUIB_CROSS_PREFIX=...]
#         [-DQUIB_SYSROOT=...] ...
#
# QUIB_CROSS_PREFIX is the compiler prefix: Debian's arm-linux-gnueabi- by
# default, or a vendor uClibc toolchain's, e.g. /opt/hisi/bin/arm-hisiv300-linux-.
# QUIB_SYSROOT holds the board's libraries and headers (libevent, libuci,
# libubox) in usr/; scripts/board_sysroot.sh makes one. Programs and headers of
# the machine itself are never taken for the board's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(QUIB_CROSS_PREFIX "arm-linux-gnueabi-" CACHE STRING "Prefix of the cross compiler and binutils")
set(QUIB_SYSROOT "" CACHE PATH "Folder with the board's libraries and headers in usr/")
# try_compile projects see only what is listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUIB_CROSS_PREFIX QUIB_SYSROOT)

set(CMAKE_C_COMPILER ${QUIB_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${QUIB_CROSS_PREFIX}g++)

# The core has no FPU and no ARMv6 instructions. Debian's armel compiler
# defaults to exactly this; a vendor toolchain may default to another core.
set(quib_arch_flags "-march=armv5te -mtune=arm926ej-s -mfloat-abi=soft -marm")
set(CMAKE_C_FLAGS_INIT "${quib_arch_flags}")
set(CMAKE_CXX_FLAGS_INIT "${quib_arch_flags}")

if(QUIB_SYSROOT)
    set(CMAKE_FIND_ROOT_PATH "${QUIB_SYSROOT}" "${QUIB_SYSROOT}/usr")
    # pkg-config reads the board's .pc files only, with their paths moved into the sysroot.
    set(ENV{PKG_CONFIG_DIR} "")
    # Debian's armel packages keep theirs in the multiarch folder.
    set(ENV{PKG_CONFIG_LIBDIR} "${QUIB_SYSROOT}/usr/lib/pkgconfig:${QUIB_SYSROOT}/usr/lib/arm-linux-gnueabi/pkgconfig:${QUIB_SYSROOT}/usr/share/pkgconfig")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QUIB_SYSROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
