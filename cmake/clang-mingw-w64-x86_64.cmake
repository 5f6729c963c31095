# Cross build for Windows x86-64 with Debian's clang and lld over the mingw-w64 headers and
# libraries that the GCC build uses (its libstdc++ and libgcc included).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER   clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET   ${TOOLCHAIN_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${TOOLCHAIN_PREFIX})
set(CMAKE_RC_COMPILER  llvm-windres-14)
set(CMAKE_AR     /usr/bin/llvm-ar)
set(CMAKE_RANLIB /usr/bin/llvm-ranlib)
set(CMAKE_NM     /usr/bin/llvm-nm)
# Makes the short-format import libraries that lld's --delayload works on.
set(CMAKE_DLLTOOL /usr/bin/llvm-dlltool)

set(CMAKE_SYSROOT /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Clang 14 looks for GCC's files under a plain version number and misses Debian's "12-posix"
# folder, so the C++ headers and the runtime libraries of the posix-thread GCC are named here.
set(ZD_GCC_DIR /usr/lib/gcc/${TOOLCHAIN_PREFIX}/12-posix)
set(CMAKE_CXX_FLAGS_INIT "-isystem ${ZD_GCC_DIR}/include/c++ -isystem ${ZD_GCC_DIR}/include/c++/${TOOLCHAIN_PREFIX} -isystem ${ZD_GCC_DIR}/include/c++/backward")
# libgcc's emulated thread-local storage calls winpthreads; GCC's driver adds it, clang's does not.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${ZD_GCC_DIR} -lpthread")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -L${ZD_GCC_DIR} -lpthread")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/wine-run)
