# Linux on another CPU with clang, linked statically so that the programs run
# in a bare initramfs, for `buh_cross_target` (a Debian triplet) on
# CMAKE_SYSTEM_PROCESSOR, both set by the toolchain file that includes this.
# Needs Debian's cross libraries for it (g++-TRIPLET).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${buh_cross_target})
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_FIND_ROOT_PATH /usr/${buh_cross_target})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
