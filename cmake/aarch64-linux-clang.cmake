# 64-bit ARM Linux (Debian's arm64: g++-aarch64-linux-gnu), static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(buh_cross_target aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-clang.cmake)
