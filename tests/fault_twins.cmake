# Fault twins: copies of the runner (and one of the process test), each with
# one fault planted by one text replacement at configure time, linked into
# the program that must catch it. Each twin is a test that passes only when
# that program fails at the expected check: the process test aborting on the
# expected condition (or losing the expected PASS lines), or the unit tests
# failing the expected test. A replacement whose text is gone fails the
# configure step, so a refactoring cannot silently disarm a twin.

# Writes SOURCE with `text` replaced by `replacement` to DIR under the build
# tree, by the same file name, rewriting it only when it changed.
function(buh_broken_copy source dir text replacement)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} original)
  string(REPLACE "${text}" "${replacement}" broken "${original}")
  get_filename_component(name ${source} NAME)
  if(broken STREQUAL original)
    message(FATAL_ERROR "fault twin ${dir}: the text it breaks is gone from ${name}:\n${text}")
  endif()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${dir}/${name}.next "${broken}")
  configure_file(${CMAKE_CURRENT_BINARY_DIR}/${dir}/${name}.next
    ${CMAKE_CURRENT_BINARY_DIR}/${dir}/${name} COPYONLY)
endfunction()

# The runner so broken, as DIR/package_manager.cpp.
function(buh_broken_runner dir text replacement)
  buh_broken_copy(${CMAKE_CURRENT_SOURCE_DIR}/business_uid_holder/package_manager.cpp ${dir}
    "${text}" "${replacement}")
endfunction()

# One twin: the objects of `program` (process_test or unit_test) linked to a
# runner with `text` replaced, and with the platform model MODEL when one is
# named. A process-test twin must abort on a condition of `expected` (one a
# line); a unit-test twin must fail the test `expected`, run alone with the
# further arguments ARGS.
function(buh_fault_twin program name text replacement expected)
  cmake_parse_arguments(PARSE_ARGV 5 twin "" MODEL ARGS)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/twins/${name})
  buh_broken_runner(twins/${name} "${text}" "${replacement}")
  file(WRITE ${dir}/expected.txt "${expected}")
  set(target ${program}_twin_${name})
  set(platform ${CMAKE_CURRENT_SOURCE_DIR}/tests/platform_native.cpp)
  set(wraps "")
  if(twin_MODEL)
    get_property(platform GLOBAL PROPERTY BUH_MODEL_${twin_MODEL}_SOURCE)
    get_property(wraps GLOBAL PROPERTY BUH_MODEL_${twin_MODEL}_WRAPS)
  endif()
  add_executable(${target} $<TARGET_OBJECTS:buh_${program}_objects> ${dir}/package_manager.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  buh_warnings(${target})
  if(program STREQUAL unit_test)
    target_sources(${target} PRIVATE ${platform})
    target_link_libraries(${target} PRIVATE GTest::gtest)
    target_link_options(${target} PRIVATE ${BUH_UNIT_TEST_WRAPS} ${wraps})
    set(arguments "-DARGUMENTS=--gtest_filter=${expected};${twin_ARGS}")
  else()
    if(twin_MODEL)
      target_sources(${target} PRIVATE ${platform})
      target_link_options(${target} PRIVATE ${wraps})
    endif()
    set(arguments -DWORK_ROOT=${dir}/work)
  endif()
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  add_test(NAME twin_${name} COMMAND ${CMAKE_COMMAND} -DMODE=${program}
    -DPROGRAM=$<TARGET_FILE:${target}> -DEXPECTED_FILE=${dir}/expected.txt "${arguments}"
    -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/expect_caught.cmake)
  set_tests_properties(twin_${name} PROPERTIES LABELS twin TIMEOUT 120)
endfunction()

# Faults that more than one program must catch, written once; pass them
# quoted, since the texts hold semicolons.
# The runner as it was before descriptors already in place were left alone:
# right on glibc, a failed call on Android 5.0 and 5.1 for a caller that had
# standard input, or two of its standard descriptors, closed.
set(dup2_kept_in_place [=[return fd == target || dup2(fd, target) == target;]=])
set(dup2_onto_itself [=[return dup2(fd, target) == target;]=])
set(closed_descriptors_caught
  [=[closed standard descriptors: WIFEXITED(closedStatus) && WEXITSTATUS(closedStatus) == 0]=])
# The exit looked at only after end of file.
set(exit_check [=[bool checkExit(Call* call) {]=])
set(exit_check_after_end_of_file [=[bool checkExit(Call* call) {
  if (!call->pipeClosed) {
    return true;
  }]=])

# On Android the C library itself stands where the model does here: the
# twin is only built, and scripts/android-system-test runs it on each system.
if(ANDROID)
  buh_fault_twin(process_test dup2_onto_itself "${dup2_kept_in_place}" "${dup2_onto_itself}"
    "${closed_descriptors_caught}")
endif()
if(CMAKE_CROSSCOMPILING)
  return()
endif()

# Each check of the case runner and each scenario has a twin that only it
# catches, at a timeout of 200 ms.
buh_fault_twin(process_test deadline_far_too_long
  [=[call.deadline = start + internal::parseTimeoutMilliseconds(]=]
  [=[call.deadline = start + 10 * internal::parseTimeoutMilliseconds(]=]
  [=[owned-writer: elapsed < timeoutMilliseconds + 1300]=])
buh_fault_twin(process_test deadline_too_short
  [=[getenv("TALVERN_TEST_PM_TIMEOUT_MS"));]=]
  [=[getenv("TALVERN_TEST_PM_TIMEOUT_MS")) / 3;]=]
  [=[owned-writer: elapsed >= timeoutMilliseconds - 50]=])
buh_fault_twin(process_test group_kill_skipped
  [=[if (call->ownGroup) {]=]
  [=[if (call->ownGroup && false) {]=]
  [=[owned-writer: survived == shouldSurvive]=])
buh_fault_twin(process_test timeout_marker_missing
  [=[collected.append(timeoutMarker, timeoutMarkerSize);]=]
  [=[]=]
  [=[owned-writer: output.find("[package manager timeout]") != std::string::npos]=])
buh_fault_twin(process_test marker_beyond_the_cap
  [=[collected.resize(std::min(collected.size(), outputLimit - timeoutMarkerSize));]=]
  [=[]=]
  [=[flood: output.size() <= 2048]=])
buh_fault_twin(process_test flood_cut_short
  [=[collected.resize(std::min(collected.size(), outputLimit - timeoutMarkerSize));]=]
  [=[collected.resize(std::min(collected.size(), outputLimit / 2 - timeoutMarkerSize));]=]
  [=[flood: output.size() == 2048]=])
buh_fault_twin(process_test trailing_white_space_kept
  [=[collected.erase(last == std::string::npos ? 0 : last + 1);]=]
  [=[(void)last;]=]
  [=[success: output == "Success"]=])
buh_fault_twin(process_test exit_status_ignored
  [=[return exited && WEXITSTATUS(call->waitStatus) == 0 && !call->readFailed;]=]
  [=[return exited && !call->readFailed;]=]
  [=[failure: ok == expectedSuccess]=])
buh_fault_twin(process_test caller_group_changed
  [=[  call->writeEnd.reset();]=]
  [=[  call->writeEnd.reset();
  setpgid(0, 0);]=]
  [=[success: getpgrp() == group]=])
buh_fault_twin(process_test finished_on_deadline
  [=[*finished = call->completed;]=]
  [=[*finished = call->completed || call->timedOut;]=]
  [=[owned-writer: finished == expectedFinished]=])
buh_fault_twin(process_test launch_failed_for_any_failure
  [=[WEXITSTATUS(call->waitStatus) == childExecFailed]=]
  [=[WEXITSTATUS(call->waitStatus) != 0]=]
  [=[failure: !launchFailed]=])
buh_fault_twin(process_test exit_seen_only_after_end_of_file
  "${exit_check}" "${exit_check_after_end_of_file}"
  [=[escaped-writer-exit: ok == expectedSuccess]=])
# Only a timeout whose pipe stays held after the kill shows a runner that
# then waits a while for end of file, for the last of the output: the owned
# writer dies with the group and closes the pipe at once.
buh_fault_twin(process_test end_of_file_awaited_after_a_timeout
  [=[  if (!call->pipeClosed) {
    readBurst(call);
  }]=]
  [=[  for (int waited = 0; call->timedOut && !call->pipeClosed && waited < 2000; waited += 10) {
    readBurst(call);
    usleep(10000);
  }
  if (!call->pipeClosed) {
    readBurst(call);
  }]=]
  [=[escaped-writer-timeout: elapsed < timeoutMilliseconds + 1300]=])
# The storm ends the call within milliseconds; on a busy machine that can be
# before the owned writer has recorded itself, and the storm case then stops
# at the writer check instead of the elapsed time. Either is the storm case.
buh_fault_twin(process_test interrupted_wait_ends_supervision
  [=[return poll(entries, 2, slice) >= 0 || errno == EINTR;]=]
  [=[return poll(entries, 2, slice) >= 0;]=]
  [=[owned-writer under signals: elapsed >= timeoutMilliseconds - 50
owned-writer under signals: pid > 1]=])
buh_fault_twin(process_test close_on_exec_kept_on_0_to_2
  [=[if (fcntl(fd, F_SETFD, 0) != 0) {]=]
  [=[if (false && fcntl(fd, F_SETFD, 0) != 0) {]=]
  "${closed_descriptors_caught}")
buh_fault_twin(process_test launch_failed_never_set
  [=[*launchFailed = true;]=]
  [=[*launchFailed = false;]=]
  [=[launch failure and repeated EINTR: launchFailed && finished]=])
buh_fault_twin(process_test status_127_counted_as_success
  [=[return exited && WEXITSTATUS(call->waitStatus) == 0 && !call->readFailed;]=]
  [=[return exited && WEXITSTATUS(call->waitStatus) % childExecFailed == 0 && !call->readFailed;]=]
  [=[launch failure and repeated EINTR: !business_uid_holder::runPackageManagerForTest({}, &output, &launchFailed, &finished)]=])

# The process test's own fault: its result lines written while a storm
# signal can interrupt them. On the slow console that Android's stream
# gives, the storm case's line and every later one are lost, and the program
# still exits 0.
set(pass_line_twin ${CMAKE_CURRENT_BINARY_DIR}/twins/pass_line_written_in_the_storm)
buh_broken_copy(${CMAKE_CURRENT_SOURCE_DIR}/tests/business_uid_holder_process_test.cpp
  twins/pass_line_written_in_the_storm
  [=[assert(sigprocmask(SIG_BLOCK, &alarm, &previous) == 0);]=]
  [=[assert(sigprocmask(SIG_BLOCK, nullptr, &previous) == 0);]=])
add_executable(process_test_twin_pass_line_written_in_the_storm
  ${pass_line_twin}/business_uid_holder_process_test.cpp tests/slow_console.cpp)
target_link_libraries(process_test_twin_pass_line_written_in_the_storm PRIVATE
  business_uid_holder)
buh_warnings(process_test_twin_pass_line_written_in_the_storm)
add_test(NAME twin_pass_line_written_in_the_storm COMMAND ${CMAKE_COMMAND} -DMODE=process_test
  -DPROGRAM=$<TARGET_FILE:process_test_twin_pass_line_written_in_the_storm>
  "-DEXPECTED=owned-writer under signals: PASS line lost" -DWORK_ROOT=${pass_line_twin}/work
  -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/expect_caught.cmake)
set_tests_properties(twin_pass_line_written_in_the_storm PROPERTIES LABELS twin TIMEOUT 120)

if(NOT GTest_FOUND)
  return()
endif()

# Faults the process test cannot see, and those its contract bounds too
# loosely to see; the unit tests must.
buh_fault_twin(unit_test standard_error_not_merged
  [=[!placeOn(writeEnd, STDOUT_FILENO) || !placeOn(writeEnd, STDERR_FILENO)]=]
  [=[!placeOn(writeEnd, STDOUT_FILENO)]=]
  RunnerTest.Child_getsDevNullInputMergedOutputAndNoRunnerDescriptor)
buh_fault_twin(unit_test standard_input_inherited
  [=[if (devNull < 0 || !placeOn(devNull, STDIN_FILENO)) {]=]
  [=[if (devNull < 0) {]=]
  RunnerTest.Child_getsDevNullInputMergedOutputAndNoRunnerDescriptor)
buh_fault_twin(unit_test slice_ignores_the_time_left
  [=[std::min<int64_t>(remaining, pollSliceMilliseconds)]=]
  [=[std::max<int64_t>(remaining * 0, pollSliceMilliseconds)]=]
  RunnerTest.Waits_endByTheDeadlineAndGrowFromShortNaps)
buh_fault_twin(unit_test group_killed_only_at_the_deadline
  [=[if (call->ownGroup) {]=]
  [=[if (call->ownGroup && !call->completed) {]=]
  RunnerTest.HeldPipe_neitherHoldsTheCallNorOutlivesItsGroup)
buh_fault_twin(unit_test naps_never_grow
  [=[std::min<int64_t>(call->napMicroseconds * 2,]=]
  [=[std::min<int64_t>(call->napMicroseconds,]=]
  RunnerTest.IdleChild_isWatchedWithoutBusyWaiting ARGS --slices-only)
buh_fault_twin(unit_test deadline_declared_without_a_last_look
  [=[  if (checkExit(call)) {
    call->timedOut = true;
  }]=]
  [=[  call->timedOut = true;]=]
  RunnerTest.DeadlineChecks_lookOnceMoreForTheExit ARGS --slices-only)
buh_fault_twin(unit_test exit_seen_only_after_end_of_file_unit
  "${exit_check}" "${exit_check_after_end_of_file}"
  RunnerTest.HeldPipe_neitherHoldsTheCallNorOutlivesItsGroup ARGS --slices-only)
buh_fault_twin(unit_test pipe_born_inheritable
  [=[if (pipe2(ends, O_CLOEXEC) != 0) {]=]
  [=[if (pipe(ends) != 0 || fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0) {]=]
  RunnerTest.Pipe_isNeverInheritable)
buh_fault_twin(unit_test caller_signal_state_inherited
  [=[if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&]=]
  [=[if (false && sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&]=]
  RunnerTest.Child_startsWithNoSignalBlockedOrIgnored)
buh_fault_twin(unit_test exit_not_watched_through_a_process_descriptor
  [=[*call->processFd.receive() = internal::openProcessDescriptor(call->child);]=]
  [=[(void)call;]=]
  RunnerTest.ExitBehindAnEscapedHolder_wakesTheCallAtOnce)

buh_fault_twin(process_test dup2_onto_itself "${dup2_kept_in_place}" "${dup2_onto_itself}"
  "${closed_descriptors_caught}" MODEL android5-dup2)
buh_fault_twin(unit_test dup2_onto_itself_unit "${dup2_kept_in_place}" "${dup2_onto_itself}"
  RunnerTest.ClosedStandardDescriptors_giveTheSameOutcome MODEL android5-dup2 ARGS --slices-only)

# Faults in the exit logic that only a test which controls when the child
# exits, or measures it, can see.
buh_fault_twin(unit_test no_last_look_after_the_exit_check
  [=[    if (call->deadline - now <= 0) {
      endAtDeadline(call);]=]
  [=[    if (call->deadline - now <= 0) {
      call->timedOut = true;]=]
  RunnerTest.DeadlineChecks_lookOnceMoreForTheExit)
buh_fault_twin(unit_test no_last_look_at_the_top_of_the_pass
  [=[    if (now >= call->deadline) {
      endAtDeadline(call);]=]
  [=[    if (now >= call->deadline) {
      call->timedOut = true;]=]
  RunnerTest.DeadlineChecks_lookOnceMoreForTheExit)
buh_fault_twin(unit_test process_descriptor_polled_for_nothing
  [=[{call->processFd.get(), POLLIN, 0}]=]
  [=[{call->processFd.get(), 0, 0}]=]
  RunnerTest.ExitBehindAnEscapedHolder_wakesTheCallAtOnce)
buh_fault_twin(unit_test realtime_signals_left_ignored
  [=[for (int number = 1; number < NSIG; ++number) {]=]
  [=[for (int number = 1; number < 32; ++number) {]=]
  RunnerTest.Child_startsWithNoSignalBlockedOrIgnored)
buh_fault_twin(unit_test naps_past_the_deadline
  [=[std::min<int64_t>(call->napMicroseconds, int64_t{slice} * 1000)]=]
  [=[((void)slice, call->napMicroseconds)]=]
  RunnerTest.Waits_endByTheDeadlineAndGrowFromShortNaps ARGS --slices-only)
buh_fault_twin(unit_test realtime_signals_left_blocked
  [=[  return sigprocmask(SIG_SETMASK, &none, nullptr) == 0;]=]
  [=[  for (int number = 1; number < 32; ++number) {
    sigaddset(&none, number);
  }
  return sigprocmask(SIG_UNBLOCK, &none, nullptr) == 0;]=]
  RunnerTest.Child_startsWithNoSignalBlockedOrIgnored)
buh_fault_twin(unit_test first_nap_a_whole_slice
  [=[constexpr int64_t firstNapMicroseconds = 50;]=]
  [=[constexpr int64_t firstNapMicroseconds = 100000;]=]
  RunnerTest.FastExit_isNotDelayedByEndOfFile ARGS --slices-only)
# The waits as the runner asked for them, whatever the load: a first nap of
# a millisecond delays no call measurably, a slice of a second shows only in
# fewer wake-ups, and naps that never grow, which IdleChild counts, must also
# show in what was asked.
buh_fault_twin(unit_test first_nap_a_millisecond
  [=[constexpr int64_t firstNapMicroseconds = 50;]=]
  [=[constexpr int64_t firstNapMicroseconds = 1000;]=]
  RunnerTest.Waits_endByTheDeadlineAndGrowFromShortNaps ARGS --slices-only)
buh_fault_twin(unit_test slice_of_a_second
  [=[constexpr int pollSliceMilliseconds = 100;]=]
  [=[constexpr int pollSliceMilliseconds = 1000;]=]
  RunnerTest.Waits_endByTheDeadlineAndGrowFromShortNaps)
buh_fault_twin(unit_test slice_slept_before_the_kill
  [=[void endAtDeadline(Call* call) {]=]
  [=[void endAtDeadline(Call* call) {
  timespec slice{0, pollSliceMilliseconds * 1000000L};
  nanosleep(&slice, nullptr);]=]
  RunnerTest.Deadline_endsASilentChildOnTime)
buh_fault_twin(unit_test naps_never_grow_as_asked
  [=[std::min<int64_t>(call->napMicroseconds * 2,]=]
  [=[std::min<int64_t>(call->napMicroseconds,]=]
  RunnerTest.Waits_endByTheDeadlineAndGrowFromShortNaps ARGS --slices-only)
