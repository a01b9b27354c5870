add_executable(bench_child bench/bench_child.cpp)
buh_warnings(bench_child)

add_executable(package_manager_bench bench/package_manager_bench.cpp)
target_link_libraries(package_manager_bench PRIVATE business_uid_holder benchmark::benchmark)
target_compile_definitions(package_manager_bench PRIVATE
  BENCH_CHILD_PATH="$<TARGET_FILE:bench_child>"
  BENCH_PEER_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/bench/peer.py")
add_dependencies(package_manager_bench bench_child)
buh_warnings(package_manager_bench)
