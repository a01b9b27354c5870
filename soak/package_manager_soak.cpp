// Soak of the package-manager runner: many calls over every kind of child,
// with SIGALRM arriving every millisecond without automatic restart. Every
// outcome is checked, and at the end the process must hold the descriptors,
// children and resident memory it held after warm-up.
//
//   package_manager_soak [CALLS]     (default 10000)

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "business_uid_holder/package_manager.h"
#include "child_helpers.h"

namespace {

volatile sig_atomic_t alarms = 0;
long writersLate = 0;
void onAlarm(int) {
  alarms = alarms + 1;
}

enum class Writer { none, owned, escaped };

struct Kind {
  const char* name;
  const char* script;  // helper script, or a shell path for a failed launch
  const char* timeout;
  Writer writer;
  bool ok;
  bool finished;
  bool launchFailed;
  const char* output;  // expected exactly, or null: ends with the timeout marker
};

// Deadline kinds use the shortest accepted deadline, except where a writer
// must be started first: a fixture, its writer and their handshake need a few
// milliseconds, many more on a loaded machine. The escaped writer that exits
// needs one poll slice before its exit is seen.
const Kind kinds[] = {
    {"success", "/helper/success", "1000", Writer::none, true, true, false, "Success"},
    {"failure", "/helper/exit", "1000", Writer::none, false, true, false, ""},
    {"flood", "/helper/flood", "20", Writer::none, false, false, false, nullptr},
    {"owned writer", "/helper/owned", "50", Writer::owned, false, false, false, nullptr},
    {"escaped writer exiting", "/helper/escaped", "1000", Writer::escaped, true, true, false,
     "Success"},
    {"escaped writer timing out", "/helper/escaped-wait", "50", Writer::escaped, false, false,
     false, nullptr},
    {"launch failure", "", "1000", Writer::none, false, true, true, ""},
    {"killed by a signal", "/helper/killed", "1000", Writer::none, false, true, false, ""},
};

long residentKilobytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Orphans come to us as subreaper; none may be left once a call is judged.
bool noChildren() {
  for (;;) {
    pid_t reaped = waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0 && errno == EINTR) {
      continue;
    }
    return reaped < 0 && errno == ECHILD;
  }
}

// The deadline struck before the writer recorded itself. An escaped writer
// that got as far as its own session lives on and records itself soon; one
// that died with the group, or was never forked, leaves at most an orphan
// that has come to us.
pid_t awaitLateWriter(const std::string& pidFile) {
  ++writersLate;
  for (int tries = 0; tries < 100; ++tries) {
    pid_t writer = child_helpers::readPid(pidFile);
    if (writer > 1) {
      return writer;
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    child_helpers::sleepMilliseconds(10);
  }
  return 0;
}

// Runs one call of `kind` and judges it; the writer it left is ended here.
bool soakOne(const Kind& kind, const std::string& self, const std::string& pidFile) {
  bool launch = kind.script[0] == '\0';
  setenv("TALVERN_TEST_PM_SHELL", launch ? "/nonexistent-soak-shell" : self.c_str(), 1);
  setenv("TALVERN_TEST_PM_SCRIPT", launch ? "/helper/success" : kind.script, 1);
  setenv("TALVERN_TEST_PM_TIMEOUT_MS", kind.timeout, 1);
  std::vector<std::string> arguments{kind.writer == Writer::none ? "7" : pidFile};
  std::string output = "stale";
  bool launchFailed = !kind.launchFailed;
  bool finished = !kind.finished;
  bool ok =
      business_uid_holder::runPackageManagerForTest(arguments, &output, &launchFailed, &finished);
  bool right = ok == kind.ok && finished == kind.finished && launchFailed == kind.launchFailed &&
               output.size() <= 2048;
  if (kind.output != nullptr) {
    right = right && output == kind.output;
  } else {
    const std::string marker = "\n[package manager timeout]";
    right = right && output.size() >= marker.size() &&
            output.compare(output.size() - marker.size(), marker.size(), marker) == 0;
  }
  if (kind.writer != Writer::none) {
    pid_t writer = child_helpers::readPid(pidFile);
    bool late = writer <= 1 && kind.output == nullptr;
    if (late) {
      writer = awaitLateWriter(pidFile);
    }
    unlink(pidFile.c_str());
    if (writer <= 1) {
      right = right && late;
    } else if (kind.writer == Writer::owned) {
      right = child_helpers::diedOfKill(writer) && right;
    } else {
      pid_t alive;
      while ((alive = waitpid(writer, nullptr, WNOHANG)) < 0 && errno == EINTR) {
      }
      right = alive == 0 && right;
      kill(writer, SIGKILL);
      right = child_helpers::diedOfKill(writer) && right;
    }
  }
  if (!right) {
    printf("soak: wrong outcome for %s: ok=%d finished=%d launchFailed=%d output=[%s]\n", kind.name,
           ok, finished, launchFailed, output.c_str());
  }
  return right;
}

}  // namespace

int main(int argc, char** argv) {
  if (child_helpers::isHelperInvocation(argc, argv)) {
    return child_helpers::runHelper(argc, argv);
  }
  long calls = argc > 1 ? atol(argv[1]) : 10000;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  char directory[] = "/tmp/package-manager-soak.XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    perror("soak: mkdtemp");
    return 2;
  }
  const std::string pidFile = std::string(directory) + "/writer.pid";
  const std::string self = child_helpers::selfPath();
  // The runner's diagnostic lines would drown the report.
  if (freopen("/dev/null", "w", stderr) == nullptr) {
    return 2;
  }

  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = onAlarm;
  sigaction(SIGALRM, &action, nullptr);
  itimerval timer{{0, 1000}, {0, 1000}};
  setitimer(ITIMER_REAL, &timer, nullptr);

  const long kindCount = sizeof(kinds) / sizeof(kinds[0]);
  long wrong = 0;
  // A warm-up round lets the allocator and stdio reach their steady state.
  for (long call = 0; call < kindCount; ++call) {
    wrong += soakOne(kinds[call % kindCount], self, pidFile) ? 0 : 1;
  }
  size_t descriptors = child_helpers::openDescriptors().size();
  long resident = residentKilobytes();
  for (long call = 0; call < calls; ++call) {
    if (!soakOne(kinds[call % kindCount], self, pidFile)) {
      ++wrong;
      printf("soak: call %ld (%s) was wrong\n", call, kinds[call % kindCount].name);
      fflush(stdout);
    }
  }
  itimerval stop{};
  setitimer(ITIMER_REAL, &stop, nullptr);

  long descriptorDelta =
      static_cast<long>(child_helpers::openDescriptors().size()) - static_cast<long>(descriptors);
  bool childrenLeft = !noChildren();
  long residentDelta = residentKilobytes() - resident;
  rmdir(directory);
  // Allocator noise stays well under this; a leak of even a few bytes per
  // call over thousands of calls does not.
  const long residentSlackKilobytes = 256;
  bool leaked = descriptorDelta != 0 || childrenLeft || residentDelta > residentSlackKilobytes;
  printf(
      "soak: calls=%ld signals=%ld wrong=%ld writers_late=%ld descriptor_delta=%ld "
      "children_left=%d resident_delta_kb=%ld -> %s\n",
      calls, static_cast<long>(alarms), wrong, writersLate, descriptorDelta, childrenLeft ? 1 : 0,
      residentDelta, wrong == 0 && !leaked ? "PASS" : "FAIL");
  return wrong == 0 && !leaked ? 0 : 1;
}
