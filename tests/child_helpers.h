#pragma once

// Scripted children for the runner's unit tests and soak. Their binaries point
// the runner's shell at themselves; the child then sees "sh" as argv[0] and
// the script path "/helper/NAME" as argv[1], followed by the runner's
// arguments. Names:
//   success        writes "Success\n", exits 0
//   exit N         exits with status N
//   killed         ends by SIGTERM
//   silent         waits forever
//   flood [FILE]   writes a 16-byte pattern without end; creates FILE once
//                  the first 4096 bytes are in the pipe
//   closed MS      closes 1 and 2, exits 0 after MS ms (never when negative)
//   bytes          writes every byte value, then "\n\0", exits 0
//   fds            describes its descriptors and its standard input
//   escaped FILE [MS]  writes "Success\n", starts a writer that leaves the
//                  group (pid in FILE), exits 0 after MS ms (default 0)
//   escaped-wait FILE  the same, but exits 0 only when told (SIGUSR1, heard
//                  once the writer is recorded)
//   owned FILE [MS]  the same with a writer that stays in the group; without
//                  MS it exits 0 only when told
//   tagged TAG STATUS MS  writes TAG, exits with STATUS after MS ms
//   signals        writes its SigBlk and SigIgn lines of /proc/self/status
//   anything else  echoes argv joined by "|" (so "/system/bin/pm" shows up)

#include <sys/types.h>

#include <string>
#include <vector>

namespace child_helpers {

bool isHelperInvocation(int argc, char** argv);
int runHelper(int argc, char** argv);
// Ends a helper with `status`. When CHILD_HELPERS_EXIT_RECORD names a file,
// the monotonic clock in nanoseconds goes there first, just before _exit:
// when the child really exited, whatever it had planned.
[[noreturn]] void exitRecorded(int status);
// The time that file holds, or -1 when there is none (the child did not
// exit by itself); the file is removed.
long long takeExitRecord(const std::string& file);

// The descriptors open in this process, ascending.
std::vector<int> openDescriptors();
// Sleeps through signals.
void sleepMilliseconds(long milliseconds);
// The path of the running executable.
std::string selfPath();
// The pid a writer recorded in `file`, or 0.
pid_t readPid(const std::string& file);
// Waits up to two seconds for a descendant (ours as subreaper) to end; true
// when it died of SIGKILL and has been reaped.
bool diedOfKill(pid_t pid);

}  // namespace child_helpers
