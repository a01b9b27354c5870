# Fault twins: copies of the runner, each with one fault planted by one text
# replacement at configure time, linked into the program that must catch it.
# Each twin is a test that passes only when that program fails at the
# expected check: the process test aborting on the expected condition, or the
# unit tests failing the expected test. A replacement whose text is gone fails
# the configure step, so a refactoring cannot silently disarm a twin.

set(BUH_RUNNER_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/business_uid_holder/package_manager.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BUH_RUNNER_SOURCE})
file(READ ${BUH_RUNNER_SOURCE} BUH_RUNNER_TEXT)

# Writes the runner with `text` replaced by `replacement` to
# DIR/package_manager.cpp, rewriting it only when it changed.
function(buh_broken_runner dir text replacement)
  string(REPLACE "${text}" "${replacement}" broken "${BUH_RUNNER_TEXT}")
  if(broken STREQUAL BUH_RUNNER_TEXT)
    message(FATAL_ERROR "fault twin ${dir}: the text it breaks is gone from the runner:\n${text}")
  endif()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${dir}/package_manager.next "${broken}")
  configure_file(${CMAKE_CURRENT_BINARY_DIR}/${dir}/package_manager.next
    ${CMAKE_CURRENT_BINARY_DIR}/${dir}/package_manager.cpp COPYONLY)
endfunction()

# A twin of the process test that must abort on `condition`.
function(buh_process_test_twin name text replacement condition)
  set(dir twins/${name})
  buh_broken_runner(${dir} "${text}" "${replacement}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${dir}/expected.txt "${condition}")
  add_executable(process_test_twin_${name} $<TARGET_OBJECTS:buh_process_test_objects>
    ${CMAKE_CURRENT_BINARY_DIR}/${dir}/package_manager.cpp)
  target_include_directories(process_test_twin_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  buh_warnings(process_test_twin_${name})
  add_test(NAME twin_${name} COMMAND ${CMAKE_COMMAND} -DMODE=process_test
    -DPROGRAM=$<TARGET_FILE:process_test_twin_${name}>
    -DEXPECTED_FILE=${CMAKE_CURRENT_BINARY_DIR}/${dir}/expected.txt
    -DWORK_ROOT=${CMAKE_CURRENT_BINARY_DIR}/${dir}/work
    -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/expect_caught.cmake)
  set_tests_properties(twin_${name} PROPERTIES LABELS twin TIMEOUT 60)
endfunction()

# A twin of the unit tests that must fail `test` (run alone, with `arguments`).
function(buh_unit_test_twin name text replacement test arguments)
  set(dir twins/${name})
  buh_broken_runner(${dir} "${text}" "${replacement}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${dir}/expected.txt "${test}")
  add_executable(unit_test_twin_${name} $<TARGET_OBJECTS:buh_unit_test_objects>
    ${CMAKE_CURRENT_BINARY_DIR}/${dir}/package_manager.cpp)
  target_include_directories(unit_test_twin_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(unit_test_twin_${name} PRIVATE GTest::gtest)
  target_link_options(unit_test_twin_${name} PRIVATE -Wl,--wrap=pipe -Wl,--wrap=pipe2)
  buh_warnings(unit_test_twin_${name})
  add_test(NAME twin_${name} COMMAND ${CMAKE_COMMAND} -DMODE=unit_test
    -DPROGRAM=$<TARGET_FILE:unit_test_twin_${name}> "-DARGUMENTS=--gtest_filter=${test};${arguments}"
    -DEXPECTED_FILE=${CMAKE_CURRENT_BINARY_DIR}/${dir}/expected.txt
    -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/expect_caught.cmake)
  set_tests_properties(twin_${name} PROPERTIES LABELS twin TIMEOUT 60)
endfunction()

if(NOT BUILD_TESTING OR CMAKE_CROSSCOMPILING)
  return()
endif()

add_library(buh_process_test_objects OBJECT tests/business_uid_holder_process_test.cpp)
target_include_directories(buh_process_test_objects PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
buh_warnings(buh_process_test_objects)

# Each check of the case runner and each scenario has a twin that only it
# catches, at a timeout of 200 ms.
buh_process_test_twin(deadline_far_too_long
  [=[call.deadline = start + internal::parseTimeoutMilliseconds(]=]
  [=[call.deadline = start + 10 * internal::parseTimeoutMilliseconds(]=]
  [=[elapsed < timeoutMilliseconds + 1300]=])
buh_process_test_twin(deadline_too_short
  [=[getenv("TALVERN_TEST_PM_TIMEOUT_MS"));]=]
  [=[getenv("TALVERN_TEST_PM_TIMEOUT_MS")) / 3;]=]
  [=[elapsed >= timeoutMilliseconds - 50]=])
buh_process_test_twin(group_kill_skipped
  [=[if (call->ownGroup) {]=]
  [=[if (call->ownGroup && false) {]=]
  [=[survived == shouldSurvive]=])
buh_process_test_twin(timeout_marker_missing
  [=[collected.append(timeoutMarker, timeoutMarkerSize);]=]
  [=[]=]
  [=[output.find("[package manager timeout]") != std::string::npos]=])
buh_process_test_twin(marker_beyond_the_cap
  [=[collected.resize(std::min(collected.size(), outputLimit - timeoutMarkerSize));]=]
  [=[]=]
  [=[output.size() <= 2048]=])
buh_process_test_twin(flood_cut_short
  [=[collected.resize(std::min(collected.size(), outputLimit - timeoutMarkerSize));]=]
  [=[collected.resize(std::min(collected.size(), outputLimit / 2 - timeoutMarkerSize));]=]
  [=[output.size() == 2048]=])
buh_process_test_twin(trailing_white_space_kept
  [=[collected.erase(last == std::string::npos ? 0 : last + 1);]=]
  [=[(void)last;]=]
  [=[output == "Success"]=])
buh_process_test_twin(exit_status_ignored
  [=[return exited && WEXITSTATUS(call->waitStatus) == 0 && !call->readFailed;]=]
  [=[return exited && !call->readFailed;]=]
  [=[ok == expectedSuccess]=])
buh_process_test_twin(caller_group_changed
  [=[  call->writeEnd.reset();]=]
  [=[  call->writeEnd.reset();
  setpgid(0, 0);]=]
  [=[getpgrp() == group]=])
buh_process_test_twin(finished_on_deadline
  [=[*finished = call->completed;]=]
  [=[*finished = call->completed || call->timedOut;]=]
  [=[finished == expectedFinished]=])
buh_process_test_twin(launch_failed_for_any_failure
  [=[WEXITSTATUS(call->waitStatus) == childExecFailed]=]
  [=[WEXITSTATUS(call->waitStatus) != 0]=]
  [=[!launchFailed]=])
buh_process_test_twin(exit_seen_only_after_end_of_file
  [=[bool checkExit(Call* call) {]=]
  [=[bool checkExit(Call* call) {
  if (!call->pipeClosed) {
    return true;
  }]=]
  [=[ok == expectedSuccess]=])
buh_process_test_twin(interrupted_wait_ends_supervision
  [=[return poll(entries, 2, slice) >= 0 || errno == EINTR;]=]
  [=[return poll(entries, 2, slice) >= 0;]=]
  [=[elapsed >= timeoutMilliseconds - 50]=])
buh_process_test_twin(close_on_exec_kept_on_0_to_2
  [=[if (fcntl(fd, F_SETFD, 0) != 0) {]=]
  [=[if (false && fcntl(fd, F_SETFD, 0) != 0) {]=]
  [=[WIFEXITED(closedStatus) && WEXITSTATUS(closedStatus) == 0]=])
buh_process_test_twin(launch_failed_never_set
  [=[*launchFailed = true;]=]
  [=[*launchFailed = false;]=]
  [=[launchFailed && finished]=])
buh_process_test_twin(status_127_counted_as_success
  [=[return exited && WEXITSTATUS(call->waitStatus) == 0 && !call->readFailed;]=]
  [=[return exited && WEXITSTATUS(call->waitStatus) % childExecFailed == 0 && !call->readFailed;]=]
  [=[!business_uid_holder::runPackageManagerForTest({}, &output, &launchFailed, &finished)]=])

if(NOT GTest_FOUND)
  return()
endif()

# Faults the process test cannot see, and those its contract bounds too
# loosely to see; the unit tests must.
buh_unit_test_twin(standard_error_not_merged
  [=[dup2(writeEnd, STDOUT_FILENO) < 0 || dup2(writeEnd, STDERR_FILENO) < 0]=]
  [=[dup2(writeEnd, STDOUT_FILENO) < 0]=]
  RunnerTest.Child_getsDevNullInputMergedOutputAndNoRunnerDescriptor "")
buh_unit_test_twin(standard_input_inherited
  [=[if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0) {]=]
  [=[if (devNull < 0) {]=]
  RunnerTest.Child_getsDevNullInputMergedOutputAndNoRunnerDescriptor "")
buh_unit_test_twin(slice_ignores_the_time_left
  [=[std::min<int64_t>(remaining, pollSliceMilliseconds)]=]
  [=[std::max<int64_t>(remaining * 0, pollSliceMilliseconds)]=]
  RunnerTest.Deadline_endsASilentChildOnTime "")
buh_unit_test_twin(group_killed_only_at_the_deadline
  [=[if (call->ownGroup) {]=]
  [=[if (call->ownGroup && !call->completed) {]=]
  RunnerTest.OwnedWriter_diesWithTheGroup "")
buh_unit_test_twin(naps_never_grow
  [=[std::min<int64_t>(call->napMicroseconds * 2,]=]
  [=[std::min<int64_t>(call->napMicroseconds,]=]
  RunnerTest.IdleChild_isWatchedWithoutBusyWaiting --slices-only)
buh_unit_test_twin(deadline_declared_without_a_last_look
  [=[  if (checkExit(call)) {
    call->timedOut = true;
  }]=]
  [=[  call->timedOut = true;]=]
  RunnerTest.LateExitBehindAHeldPipe_isSeenBeforeTheDeadline --slices-only)
buh_unit_test_twin(pipe_born_inheritable
  [=[if (pipe2(ends, O_CLOEXEC) != 0) {]=]
  [=[if (pipe(ends) != 0 || fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0) {]=]
  RunnerTest.Pipe_isNeverInheritable "")
buh_unit_test_twin(caller_signal_state_inherited
  [=[if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&]=]
  [=[if (false && sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&]=]
  RunnerTest.Child_startsWithNoSignalBlockedOrIgnored "")
buh_unit_test_twin(exit_not_watched_through_a_process_descriptor
  [=[*call->processFd.receive() = internal::openProcessDescriptor(call->child);]=]
  [=[(void)call;]=]
  RunnerTest.ExitBehindAnEscapedHolder_wakesTheCallAtOnce "")
