#pragma once

#include <string>
#include <vector>

namespace business_uid_holder {

// Runs the platform shell on the package-manager script with `arguments` as a
// child that leads its own process group, under a deadline (60 s by default)
// on the monotonic clock, which stops while the device suspends: the deadline
// counts awake time.
//
// Keeps at most 2048 bytes of the child's merged standard output and error,
// never waits for end of file, kills the child's whole group at the end and
// reaps the child before returning.
//
// Returns true only when the child exited with status 0 before the deadline,
// was reaped, and its output could be read without error. Each out-parameter
// may be null:
//   output        the captured output with control bytes blanked and trailing
//                 white space removed; ends with "[package manager timeout]"
//                 when the deadline struck.
//   launchFailed  true when the child exited with status 127 (the shell could
//                 not be started, or the script reported a failed start).
//                 A shell's 126 (a program found but not executable) is an
//                 ordinary failure.
//   finished      true when no child was started, or when the child's exit
//                 was seen before the deadline and the child was reaped.
//
// The child starts as a fresh program does: no signal blocked or ignored
// but those the C library keeps for itself (on Android 32 to 41, which the
// library manages in every program), standard input from /dev/null. On Android
// 4.4 the C library can unblock only signals 1 to 32: real-time signals that
// the caller blocked stay blocked in the child. Calls from several threads at
// once are safe.
// A caller that reaps children itself (SIGCHLD ignored, or a wait for any
// child) may take ours: the call then returns false with finished false and
// leaves the child's group alone, since its id may already belong to others.
// Two lines go to standard error per call; a standard error that is a full
// pipe nobody reads blocks the call, and one without a reader raises SIGPIPE.
//
// For tests, TALVERN_TEST_PM_SHELL and TALVERN_TEST_PM_SCRIPT replace the shell
// and the script (absolute paths only) and TALVERN_TEST_PM_TIMEOUT_MS the
// deadline in milliseconds, from 20 to 60000; all three are read anew on every
// call. The deadline is read as strtol reads base 10: leading white space and
// one sign are accepted ("  +500" is 500), nothing may follow the digits
// ("500ms" and "500 " are malformed). A malformed or out-of-range value gives
// the 60-second default.
bool runPackageManagerForTest(const std::vector<std::string>& arguments, std::string* output,
                              bool* launchFailed, bool* finished);

}  // namespace business_uid_holder
