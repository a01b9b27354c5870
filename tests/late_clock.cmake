# The process test with the monotonic clock moved forward by
# BUH_CLOCK_OFFSET_SECONDS, and a twin whose runner converts the clock in the
# width of time_t: on a 32-bit target the twin must fail where the real
# runner passes, which shows that the moved clock really tests something.
set(BUH_LATE_CLOCK_SOURCES $<TARGET_OBJECTS:buh_process_test_objects> tests/clock_offset.cpp)

add_executable(business_uid_holder_process_test_late_clock ${BUH_LATE_CLOCK_SOURCES})
target_link_libraries(business_uid_holder_process_test_late_clock PRIVATE business_uid_holder)

buh_broken_runner(broken_clock "static_cast<int64_t>(reading.tv_sec) * 1000"
  "static_cast<int64_t>(reading.tv_sec * 1000)")

add_executable(business_uid_holder_process_test_broken_clock ${BUH_LATE_CLOCK_SOURCES}
  ${CMAKE_CURRENT_BINARY_DIR}/broken_clock/package_manager.cpp)
target_include_directories(business_uid_holder_process_test_broken_clock PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR})

foreach(target business_uid_holder_process_test_late_clock
               business_uid_holder_process_test_broken_clock)
  target_compile_definitions(${target} PRIVATE CLOCK_OFFSET_SECONDS=${BUH_CLOCK_OFFSET_SECONDS})
  target_link_options(${target} PRIVATE -Wl,--wrap=clock_gettime)
  buh_warnings(${target})
endforeach()
