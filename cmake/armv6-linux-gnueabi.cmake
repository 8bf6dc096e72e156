# ARMv6 boards (arm1176 class: Raspberry Pi Zero / 1) through Debian armel: soft-float ABI with the
# VFP unit used for arithmetic. Debian armel's libstdc++ is built for ARMv5TE, so the code is too
# (-march=armv6 does not link: std::promise needs the futex helpers of a v5TE libstdc++); the
# tuning is the arm1176's. Atomics go through the kernel's user helpers (CONFIG_KUSER_HELPERS).
# Used inside the build root that scripts/cross_armv6.sh makes; tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_STRIP arm-linux-gnueabi-strip CACHE FILEPATH "")
# The build root's pkg-config, reading the armel .pc files only.
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "")
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabi/pkgconfig:/usr/share/pkgconfig")

# -Wno-psabi: GCC notes every function taking an initializer_list or iterators by value that
# their passing changed in GCC 7.1; everything here is built by one compiler, so it never matters.
set(ZS_ARMV6_FLAGS "-march=armv5te -mtune=arm1176jzf-s -mfpu=vfp -mfloat-abi=softfp -marm -D_FILE_OFFSET_BITS=64 -Wno-psabi")
set(CMAKE_C_FLAGS_INIT "${ZS_ARMV6_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZS_ARMV6_FLAGS}")
# At the end of every link line, after the objects and libraries that need it.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-latomic")

# Programs the build runs (tests, test discovery) run under user-mode emulation of the arm1176.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static;-cpu;arm1176)

# Target libraries and headers come from the armel multiarch folders of the build root.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /)
