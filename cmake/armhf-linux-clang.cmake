# 32-bit ARM Linux (Debian's armhf: g++-arm-linux-gnueabihf), static.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(buh_cross_target arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-clang.cmake)
