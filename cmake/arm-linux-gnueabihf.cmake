# Cross build for the unit's network board: 32-bit ARM, hard-float EABI, with
# Debian's cross compiler and the armhf builds of the libraries installed
# side by side through multiarch (scripts/cross-build installs them).
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ARM_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ARM_TRIPLET}-g++)

# Multiarch keeps the board's libraries, their pkg-config files and their
# CMake packages in /usr/lib/arm-linux-gnueabihf; naming the architecture
# makes find_library and find_package look there and not at the build
# machine's own copies.
set(CMAKE_LIBRARY_ARCHITECTURE ${ARM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${ARM_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config answers for the board: only the armhf .pc files and the
# architecture-independent ones.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ARM_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run on this machine under user-mode emulation. The loader
# comes from the cross root, and so must the C library: the build machine's
# library cache would otherwise hand it the multiarch libc, a different
# build that crashes as soon as a program starts a thread (libzmq does, in
# zmq_ctx_new). The other libraries still come from multiarch.
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-arm -L /usr/${ARM_TRIPLET} -E LD_LIBRARY_PATH=/usr/${ARM_TRIPLET}/lib)
