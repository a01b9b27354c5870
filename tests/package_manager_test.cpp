// Unit tests of the package-manager runner. The test binary is also its own
// child: the runner's shell points at this executable, which sees "sh" as its
// argv[0] and plays the helper named by the script path "/helper/NAME".

#include "business_uid_holder/package_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "business_uid_holder/package_manager_internal.h"
#include "child_helpers.h"
#include "pipe_birth.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BUH_ADDRESS_SANITIZER 1
#endif
#endif

using business_uid_holder::runPackageManagerForTest;
using child_helpers::diedOfKill;
using child_helpers::openDescriptors;
using child_helpers::readPid;
using child_helpers::selfPath;
namespace internal = business_uid_holder::internal;

namespace {

// Set by --slices-only: the whole suite then runs on the fallback that
// watches the exit without a process descriptor.
bool slicesOnly = false;

// Whether calls in this run wake at the child's exit through a process
// descriptor.
bool processDescriptorsInUse() {
  int fd = internal::openProcessDescriptor(getpid());
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

// ---------------------------------------------------------------------------
// Driver side

int64_t monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return internal::toMilliseconds(now);
}

struct Outcome {
  bool ok = false;
  std::string output;
  bool launchFailed = true;
  bool finished = false;
  int64_t elapsed = 0;
};

std::string describe(const Outcome& outcome) {
  return "ok=" + std::to_string(outcome.ok) + " finished=" + std::to_string(outcome.finished) +
         " launchFailed=" + std::to_string(outcome.launchFailed) +
         " elapsed=" + std::to_string(outcome.elapsed) + " output=[" + outcome.output + "]";
}

// Every test leaves the process as it found it: the same descriptors, no
// child, and none of the runner's variables.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    descriptorsBefore_ = openDescriptors();
    ASSERT_EQ(setenv("TALVERN_TEST_PM_SHELL", selfPath().c_str(), 1), 0);
    ASSERT_EQ(setenv("TALVERN_TEST_PM_TIMEOUT_MS", "5000", 1), 0);
    // A device has no /tmp; the device script points TMPDIR elsewhere.
    const char* temporary = getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr ? temporary : "/tmp") + "/runner-test.XXXXXX";
    std::vector<char> directory(pattern.begin(), pattern.end());
    directory.push_back('\0');
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    directory_ = directory.data();
    pidFile_ = directory_ + "/writer.pid";
  }

  void TearDown() override {
    unlink(pidFile_.c_str());
    rmdir(directory_.c_str());
    unsetenv("TALVERN_TEST_PM_SHELL");
    unsetenv("TALVERN_TEST_PM_SCRIPT");
    unsetenv("TALVERN_TEST_PM_TIMEOUT_MS");
    EXPECT_EQ(openDescriptors(), descriptorsBefore_) << "a descriptor leaked";
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
    EXPECT_EQ(errno, ECHILD);
  }

  static Outcome run(const std::string& helperName, const std::vector<std::string>& arguments = {},
                     const char* timeoutMilliseconds = "5000") {
    EXPECT_EQ(setenv("TALVERN_TEST_PM_SCRIPT", ("/helper/" + helperName).c_str(), 1), 0);
    EXPECT_EQ(setenv("TALVERN_TEST_PM_TIMEOUT_MS", timeoutMilliseconds, 1), 0);
    Outcome outcome;
    outcome.output = "stale";
    int64_t start = monotonicMilliseconds();
    outcome.ok = runPackageManagerForTest(arguments, &outcome.output, &outcome.launchFailed,
                                          &outcome.finished);
    outcome.elapsed = monotonicMilliseconds() - start;
    return outcome;
  }

  std::string directory_;
  std::string pidFile_;

 private:
  std::vector<int> descriptorsBefore_;
};

const std::string marker = "[package manager timeout]";

// ---------------------------------------------------------------------------
// Pure steps

TEST(PackageManagerTimeout, ParseOverride_acceptsOnlyWholeNumbersInRange) {
  struct Row {
    const char* value;
    int expected;
  } rows[] = {
      {nullptr, 60000},
      {"20", 20},
      {"60000", 60000},
      {"19", 60000},
      {"60001", 60000},
      {"0", 60000},
      {"-20", 60000},
      {"", 60000},
      {"500ms", 60000},
      {"500 ", 60000},
      {"0x200", 60000},
      {" 500", 500},
      {"+500", 500},
      {"+", 60000},
      {" ", 60000},
      {"99999999999999999999", 60000},
      {"1000", 1000},
      {"\t250", 250},
      {"-99999999999999999999", 60000},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(internal::parseTimeoutMilliseconds(row.value), row.expected)
        << "value [" << (row.value ? row.value : "unset") << "]";
  }
}

TEST(PackageManagerClock, ToMilliseconds_staysRightPast32Bits) {
  // About 34.7 days of uptime: over 2^31 milliseconds.
  timespec reading{static_cast<time_t>(3000000), 999999999};
  EXPECT_EQ(internal::toMilliseconds(reading), INT64_C(3000000999));
  timespec early{static_cast<time_t>(0), 1999999};
  EXPECT_EQ(internal::toMilliseconds(early), 1);
}

TEST(PackageManagerCapture, AppendCapped_keepsExactlyTheFirst2048Bytes) {
  std::string collected;
  std::string stream;
  for (int chunk = 0; chunk < 10; ++chunk) {
    std::string piece(300, static_cast<char>('a' + chunk));
    stream += piece;
    internal::appendCapped(&collected, piece.data(), piece.size());
  }
  EXPECT_EQ(collected, stream.substr(0, 2048));
  internal::appendCapped(&collected, "more", 4);
  EXPECT_EQ(collected.size(), 2048u);
}

TEST(PackageManagerShaping, ShapeOutput_blanksControlsStripsTailAndMarksTimeout) {
  std::string full2048(2048, 'x');
  struct Row {
    const char* name;
    std::string collected;
    bool timedOut;
    std::string expected;
  } rows[] = {
      {"plain line", "Success\n", false, "Success"},
      {"controls inside",
       std::string("a\0b\x1b"
                   "c\td\re\nf\x7f\x80\xff",
                   14),
       false, std::string("a b c\td\re\nf\x7f\x80\xff", 14)},
      {"trailing control stripped", std::string("x\n\0", 3), false, "x"},
      {"only white space and controls", std::string("\0\t\n\r \x01", 6), false, ""},
      {"empty", "", false, ""},
      {"leading white space kept", "  x  ", false, "  x"},
      {"deadline without output", "", true, "\n" + marker},
      {"deadline keeps trailing line feed", "partial\n", true, "partial\n\n" + marker},
      {"deadline after flood", full2048, true, std::string(2022, 'x') + "\n" + marker},
      {"deadline at the cut length", std::string(2022, 'y'), true,
       std::string(2022, 'y') + "\n" + marker},
      {"deadline one over the cut length", std::string(2023, 'y'), true,
       std::string(2022, 'y') + "\n" + marker},
      {"deadline with controls", std::string("\0", 1), true, " \n" + marker},
  };
  for (const Row& row : rows) {
    std::string shaped = internal::shapeOutput(row.collected, row.timedOut);
    EXPECT_EQ(shaped, row.expected) << row.name;
    EXPECT_LE(shaped.size(), 2048u) << row.name;
  }
}

// ---------------------------------------------------------------------------
// Calls

TEST_F(RunnerTest, Outcomes_matchTheChildsFate) {
  struct Row {
    const char* helper;
    std::vector<std::string> arguments;
    const char* timeout;
    bool ok;
    bool finished;
    bool launchFailed;
    std::string output;
  } rows[] = {
      {"success", {}, "5000", true, true, false, "Success"},
      {"exit", {"7"}, "5000", false, true, false, ""},
      {"exit", {"126"}, "5000", false, true, false, ""},
      {"exit", {"127"}, "5000", false, true, true, ""},
      {"killed", {}, "5000", false, true, false, ""},
      {"silent", {}, "100", false, false, false, "\n" + marker},
      {"closed", {"0"}, "5000", true, true, false, ""},
      {"closed", {"-1"}, "200", false, false, false, "\n" + marker},
  };
  for (const Row& row : rows) {
    Outcome outcome = run(row.helper, row.arguments, row.timeout);
    std::string context = std::string(row.helper) + ": " + describe(outcome);
    EXPECT_EQ(outcome.ok, row.ok) << context;
    EXPECT_EQ(outcome.finished, row.finished) << context;
    EXPECT_EQ(outcome.launchFailed, row.launchFailed) << context;
    EXPECT_EQ(outcome.output, row.output) << context;
  }
}

TEST_F(RunnerTest, OutParameters_anyMayBeNullWithoutChangingTheResult) {
  struct Row {
    const char* helper;
    const char* timeout;
  } rows[] = {{"success", "5000"}, {"exit", "5000"}, {"silent", "100"}};
  for (const Row& row : rows) {
    Outcome reference = run(row.helper, {"127"}, row.timeout);
    for (int mask = 0; mask < 8; ++mask) {
      std::string output = "stale";
      bool launchFailed = !reference.launchFailed;
      bool finished = !reference.finished;
      bool ok = runPackageManagerForTest({"127"}, (mask & 1) ? &output : nullptr,
                                         (mask & 2) ? &launchFailed : nullptr,
                                         (mask & 4) ? &finished : nullptr);
      std::string context = std::string(row.helper) + " mask " + std::to_string(mask);
      EXPECT_EQ(ok, reference.ok) << context;
      EXPECT_EQ(output, (mask & 1) ? reference.output : "stale") << context;
      EXPECT_EQ(launchFailed, (mask & 2) ? reference.launchFailed : !reference.launchFailed)
          << context;
      EXPECT_EQ(finished, (mask & 4) ? reference.finished : !reference.finished) << context;
    }
  }
}

TEST_F(RunnerTest, Arguments_followShAndTheScriptInOrder) {
  std::vector<std::string> many(10000, "a");
  struct Row {
    std::vector<std::string> arguments;
    std::string expected;
  } rows[] = {
      {{}, "sh|/helper/args"},
      {{"install", "-r", "/unused-test.apk"}, "sh|/helper/args|install|-r|/unused-test.apk"},
      {{"", "two words", std::string("cut\0here", 8)}, "sh|/helper/args||two words|cut"},
  };
  for (const Row& row : rows) {
    Outcome outcome = run("args", row.arguments);
    EXPECT_TRUE(outcome.ok) << describe(outcome);
    EXPECT_EQ(outcome.output, row.expected);
  }
  // Ten thousand arguments reach the child; only the first 2048 bytes come back.
  Outcome outcome = run("args", many);
  EXPECT_TRUE(outcome.ok) << describe(outcome);
  EXPECT_EQ(outcome.output.size(), 2048u);
}

TEST_F(RunnerTest, ScriptOverride_mustBeAbsolute) {
  for (const char* value : {"relative/pm", ""}) {
    ASSERT_EQ(setenv("TALVERN_TEST_PM_SCRIPT", value, 1), 0);
    std::string output;
    EXPECT_TRUE(runPackageManagerForTest({"list"}, &output, nullptr, nullptr));
    EXPECT_EQ(output, "sh|/system/bin/pm|list") << "override [" << value << "]";
  }
}

TEST_F(RunnerTest, LaunchFailure_isExitStatus127) {
  std::string notExecutable = directory_ + "/not-executable";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(notExecutable.c_str(), 0644), 0);
  for (const std::string& shell : {std::string("/nonexistent-test-shell"), notExecutable}) {
    ASSERT_EQ(setenv("TALVERN_TEST_PM_SHELL", shell.c_str(), 1), 0);
    Outcome outcome = run("success");
    EXPECT_FALSE(outcome.ok) << shell;
    EXPECT_TRUE(outcome.launchFailed) << shell;
    EXPECT_TRUE(outcome.finished) << shell;
  }
  unlink(notExecutable.c_str());
}

TEST_F(RunnerTest, ShellOverride_mustBeAbsolute) {
  if (access("/system/bin/sh", X_OK) == 0) {
    GTEST_SKIP() << "the platform shell exists here";
  }
  ASSERT_EQ(setenv("TALVERN_TEST_PM_SHELL", "sh", 1), 0);
  Outcome outcome = run("success");
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(outcome.launchFailed) << "the default shell should have been tried";
}

TEST_F(RunnerTest, RealShell_runsTheScriptWithTheArguments) {
  std::string script = directory_ + "/pm";
  std::ofstream(script) << "echo \"$# $*\"\nexit 0\n";
  const char* shell = access("/system/bin/sh", X_OK) == 0 ? "/system/bin/sh" : "/bin/sh";
  ASSERT_EQ(setenv("TALVERN_TEST_PM_SHELL", shell, 1), 0);
  ASSERT_EQ(setenv("TALVERN_TEST_PM_SCRIPT", script.c_str(), 1), 0);
  std::string output;
  EXPECT_TRUE(runPackageManagerForTest({"install", "-r", "/x.apk"}, &output, nullptr, nullptr));
  EXPECT_EQ(output, "3 install -r /x.apk");
  unlink(script.c_str());
}

TEST_F(RunnerTest, Child_getsDevNullInputMergedOutputAndNoRunnerDescriptor) {
  // A caller whose standard input holds data: the child must read /dev/null
  // all the same, not the caller's input.
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(write(input[1], "caller's data", 13), 13);
  int savedInput = dup(STDIN_FILENO);
  ASSERT_GE(savedInput, 0);
  ASSERT_EQ(dup2(input[0], STDIN_FILENO), STDIN_FILENO);
  close(input[0]);
  // The child inherits what the caller left open without close-on-exec, and
  // nothing of the runner's own.
  std::string expected;
  std::set<int> inherited = {0, 1, 2};
  for (int fd : openDescriptors()) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) {
      inherited.insert(fd);
    }
  }
  for (int fd : inherited) {
    expected += std::to_string(fd) + " ";
  }
  Outcome outcome = run("fds");
  dup2(savedInput, STDIN_FILENO);
  close(savedInput);
  close(input[1]);
  EXPECT_TRUE(outcome.ok) << describe(outcome);
  EXPECT_EQ(outcome.output, expected + "|stdin=/dev/null eof|merged");
}

TEST_F(RunnerTest, Pipe_isNeverInheritable) {
  // Another thread may start a program between any two instructions of ours,
  // so both ends must be close-on-exec the instant they exist.
  pipe_birth::reset();
  Outcome outcome = run("success");
  EXPECT_TRUE(outcome.ok) << describe(outcome);
  EXPECT_GE(pipe_birth::born(), 1);
  EXPECT_EQ(pipe_birth::bornInheritable(), 0) << "pipe ends born without close-on-exec";
}

TEST_F(RunnerTest, Child_startsWithNoSignalBlockedOrIgnored) {
  sigset_t blocked;
  sigset_t saved;
  sigemptyset(&blocked);
  for (int number : {SIGCHLD, SIGALRM, SIGTERM}) {
    sigaddset(&blocked, number);
  }
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, &saved), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction savedPipe {};
  struct sigaction savedInterrupt {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &savedPipe), 0);
  ASSERT_EQ(sigaction(SIGINT, &ignore, &savedInterrupt), 0);
  Outcome outcome = run("signals");
  sigaction(SIGPIPE, &savedPipe, nullptr);
  sigaction(SIGINT, &savedInterrupt, nullptr);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  EXPECT_TRUE(outcome.ok) << describe(outcome);
  EXPECT_EQ(outcome.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000");
}

TEST_F(RunnerTest, ConcurrentCalls_eachGetItsOwnChild) {
  // Several threads call at once; each call must see only its own child's
  // output, status and exit, and leave nothing behind (checked on tear-down).
  constexpr int threads = 4;
  constexpr int callsPerThread = 12;
  ASSERT_EQ(setenv("TALVERN_TEST_PM_SCRIPT", "/helper/tagged", 1), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([t, &wrong] {
      for (int c = 0; c < callsPerThread; ++c) {
        std::string tag = "thread" + std::to_string(t) + "-call" + std::to_string(c);
        int status = (t + c) % 3 == 0 ? 3 : 0;
        std::string output;
        bool launchFailed = true;
        bool finished = false;
        bool ok = runPackageManagerForTest(
            {tag, std::to_string(status), std::to_string((t * 7 + c * 5) % 30)}, &output,
            &launchFailed, &finished);
        if (ok != (status == 0) || !finished || launchFailed || output != tag) {
          ++wrong;
          ADD_FAILURE() << tag << ": ok=" << ok << " finished=" << finished
                        << " launchFailed=" << launchFailed << " output=[" << output << "]";
        }
      }
    });
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(RunnerTest, OutputBytes_arriveWhole_controlsBlanked) {
  std::string expected;
  for (int byte = 0; byte < 256; ++byte) {
    bool blank = byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r';
    expected += blank ? ' ' : static_cast<char>(byte);
  }
  Outcome outcome = run("bytes");
  EXPECT_TRUE(outcome.ok) << describe(outcome);
  EXPECT_EQ(outcome.output, expected);
}

TEST_F(RunnerTest, Deadline_endsASilentChildOnTime) {
  // Deadlines that are not multiples of the 100 ms slice: a wait that ignored
  // the time remaining would overshoot them by 90 and 70 ms. The quickest of
  // three calls shows the runner's own precision, whatever the machine's load.
  for (int deadline : {110, 230}) {
    int64_t quickest = INT64_MAX;
    for (int round = 0; round < 3; ++round) {
      Outcome outcome = run("silent", {}, std::to_string(deadline).c_str());
      EXPECT_FALSE(outcome.ok);
      EXPECT_FALSE(outcome.finished);
      EXPECT_EQ(outcome.output, "\n" + marker);
      EXPECT_GE(outcome.elapsed, deadline);
      quickest = std::min(quickest, outcome.elapsed);
    }
    EXPECT_LT(quickest, deadline + 40) << "deadline " << deadline << " ms";
  }
}

TEST_F(RunnerTest, Flood_isCutTo2022BytesAndTheMarker) {
  std::string pattern;
  while (pattern.size() < 2022) {
    pattern += "0123456789abcdef";
  }
  Outcome outcome = run("flood", {}, "300");
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.finished);
  EXPECT_EQ(outcome.output.size(), 2048u);
  EXPECT_EQ(outcome.output, pattern.substr(0, 2022) + "\n" + marker);
  EXPECT_LT(outcome.elapsed, 1600);
}

TEST_F(RunnerTest, EscapedWriter_neitherHoldsTheCallNorIsKilled) {
  Outcome outcome = run("escaped", {pidFile_});
  EXPECT_TRUE(outcome.ok) << describe(outcome);
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.output, "Success");
  // One poll slice at most, far from the 5-second deadline.
  EXPECT_LT(outcome.elapsed, 2500);
  pid_t writer = readPid(pidFile_);
  ASSERT_GT(writer, 1);
  EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "the escaped writer should be alive";
  kill(writer, SIGKILL);
  EXPECT_EQ(waitpid(writer, nullptr, 0), writer);
}

TEST_F(RunnerTest, OwnedWriter_diesWithTheGroup) {
  // Whether the child is struck by the deadline or exits cleanly, whatever it
  // left running in its group must not outlive the call.
  struct Row {
    std::vector<std::string> extra;
    bool ok;
    std::string output;
  } rows[] = {
      {{}, false, "\n" + marker},
      {{"0"}, true, "Success"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> arguments{pidFile_};
    arguments.insert(arguments.end(), row.extra.begin(), row.extra.end());
    Outcome outcome = run("owned", arguments, "200");
    EXPECT_EQ(outcome.ok, row.ok) << describe(outcome);
    EXPECT_EQ(outcome.finished, row.ok) << describe(outcome);
    EXPECT_EQ(outcome.output, row.output);
    pid_t writer = readPid(pidFile_);
    ASSERT_GT(writer, 1);
    EXPECT_TRUE(diedOfKill(writer)) << "the writer outlived a child that exited: " << row.ok;
    unlink(pidFile_.c_str());
  }
}

TEST_F(RunnerTest, LateExitBehindAHeldPipe_isSeenBeforeTheDeadline) {
  // A holder keeps the pipe open, so no end of file announces the exit, and
  // the output comes before it: only the exit check can see it. The late rows
  // exit about 50 ms before the deadline, inside the last, clipped slice.
  struct Row {
    int deadline;
    int exitAfter;
    const char* holder;
  } rows[] = {
      {50, 0, "owned"},    {50, 0, "escaped"},    {100, 0, "owned"}, {100, 0, "escaped"},
      {100, 50, "owned"},  {100, 50, "escaped"},  {250, 0, "owned"}, {250, 0, "escaped"},
      {250, 200, "owned"}, {250, 200, "escaped"},
  };
  for (const Row& row : rows) {
    Outcome outcome = run(row.holder, {pidFile_, std::to_string(row.exitAfter)},
                          std::to_string(row.deadline).c_str());
    std::string context = std::string(row.holder) + " holder, exit after " +
                          std::to_string(row.exitAfter) + " ms, deadline " +
                          std::to_string(row.deadline) + " ms: " + describe(outcome);
    EXPECT_TRUE(outcome.ok) << context;
    EXPECT_TRUE(outcome.finished) << context;
    EXPECT_EQ(outcome.output, "Success") << context;
    pid_t writer = readPid(pidFile_);
    ASSERT_GT(writer, 1);
    if (std::string(row.holder) == "owned") {
      EXPECT_TRUE(diedOfKill(writer)) << context;
    } else {
      EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << context;
      kill(writer, SIGKILL);
      EXPECT_EQ(waitpid(writer, nullptr, 0), writer);
    }
    unlink(pidFile_.c_str());
  }
}

TEST_F(RunnerTest, ExitBehindAnEscapedHolder_wakesTheCallAtOnce) {
  if (!processDescriptorsInUse()) {
    GTEST_SKIP() << (slicesOnly ? "forced onto the slices" : "no process descriptors here");
  }
  // On the slices the exit is seen at the end of a 100 ms slice; the process
  // descriptor wakes the call at the exit. The middle of five calls is far
  // from both, whatever the machine's load.
  std::vector<int64_t> calls;
  for (int round = 0; round < 5; ++round) {
    Outcome outcome = run("escaped", {pidFile_});
    EXPECT_TRUE(outcome.ok) << describe(outcome);
    calls.push_back(outcome.elapsed);
    pid_t writer = readPid(pidFile_);
    ASSERT_GT(writer, 1);
    kill(writer, SIGKILL);
    EXPECT_EQ(waitpid(writer, nullptr, 0), writer);
    unlink(pidFile_.c_str());
  }
  std::sort(calls.begin(), calls.end());
  EXPECT_LT(calls[2], 50) << "median call in ms";
}

TEST_F(RunnerTest, ClosedOutput_exitIsStillSeen) {
  Outcome outcome = run("closed", {"300"});
  EXPECT_TRUE(outcome.ok) << describe(outcome);
  EXPECT_GE(outcome.elapsed, 300);
  EXPECT_LT(outcome.elapsed, 2000);
}

// A bare fork, exec and wait of the same helper: the floor a runner call
// stands on, whatever the build (sanitizers make both several times slower).
int64_t floorMilliseconds() {
  std::string self = selfPath();
  int64_t start = monotonicMilliseconds();
  pid_t child = fork();
  if (child == 0) {
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("/helper/success"), nullptr};
    execv(self.c_str(), argv);
    _exit(127);
  }
  waitpid(child, nullptr, 0);
  return monotonicMilliseconds() - start;
}

TEST_F(RunnerTest, FastExit_isNotDelayedByEndOfFile) {
  // End of file reaches the pipe a moment before waitid can see the exit;
  // without short naps after end of file most calls would sleep a whole slice.
  std::vector<int64_t> calls;
  std::vector<int64_t> floors;
  for (int round = 0; round < 21; ++round) {
    Outcome outcome = run("success");
    ASSERT_TRUE(outcome.ok) << describe(outcome);
    calls.push_back(outcome.elapsed);
    floors.push_back(floorMilliseconds());
  }
  std::sort(calls.begin(), calls.end());
  std::sort(floors.begin(), floors.end());
  EXPECT_LT(calls[calls.size() / 2], floors[floors.size() / 2] + 50)
      << "median call and median bare fork, exec and wait, in ms";
}

TEST_F(RunnerTest, IdleChild_isWatchedWithoutBusyWaiting) {
  // A silent child keeps its output open; a closed one leaves nothing to poll
  // but the exit, and without a process descriptor the naps must grow.
  struct Row {
    const char* helper;
    std::vector<std::string> arguments;
  } rows[] = {{"silent", {}}, {"closed", {"-1"}}};
  for (const Row& row : rows) {
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_SELF, &before);
    Outcome outcome = run(row.helper, row.arguments, "2000");
    getrusage(RUSAGE_SELF, &after);
    EXPECT_FALSE(outcome.finished) << row.helper;
    long wakeUps = after.ru_nvcsw - before.ru_nvcsw;
    auto micros = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
    int64_t cpu = micros(after.ru_utime) - micros(before.ru_utime) + micros(after.ru_stime) -
                  micros(before.ru_stime);
    // Twenty slices of 100 ms, the naps that grow up to one slice, the fork,
    // the kill and the reap.
    EXPECT_LE(wakeUps, 45) << row.helper;
    EXPECT_LT(cpu, 100000) << row.helper << ": microseconds of CPU over two seconds";
  }
}

int alarms = 0;
void countAlarm(int) {
  ++alarms;
}

TEST_F(RunnerTest, SignalStorm_changesNoOutcome) {
  struct sigaction action {};
  action.sa_handler = countAlarm;  // no SA_RESTART: blocking calls fail with EINTR
  ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
  itimerval timer{{0, 1000}, {0, 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  alarms = 0;
  Outcome success = run("success");
  Outcome failure = run("exit", {"7"});
  Outcome deadline = run("silent", {}, "200");
  Outcome escaped = run("escaped", {pidFile_});
  Outcome closed = run("closed", {"100"});
  itimerval stop{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &stop, nullptr), 0);
  // Ignored rather than reset: an alarm still pending must not end the process.
  signal(SIGALRM, SIG_IGN);

  EXPECT_GT(alarms, 100);
  EXPECT_TRUE(success.ok && success.finished && success.output == "Success") << describe(success);
  EXPECT_TRUE(!failure.ok && failure.finished && !failure.launchFailed) << describe(failure);
  EXPECT_TRUE(!deadline.ok && !deadline.finished && deadline.output == "\n" + marker)
      << describe(deadline);
  EXPECT_GE(deadline.elapsed, 200);
  EXPECT_LT(deadline.elapsed, 1500);
  EXPECT_TRUE(escaped.ok && escaped.finished && escaped.output == "Success") << describe(escaped);
  EXPECT_TRUE(closed.ok && closed.finished) << describe(closed);
  pid_t writer = readPid(pidFile_);
  ASSERT_GT(writer, 1);
  kill(writer, SIGKILL);
  EXPECT_EQ(waitpid(writer, nullptr, 0), writer);
}

// Runs body in a forked copy of this process and returns its exit status.
template <typename Body>
int inChild(Body body) {
  pid_t child = fork();
  if (child == 0) {
    _exit(body());
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(RunnerTest, ClosedStandardDescriptors_giveTheSameOutcome) {
  ASSERT_EQ(setenv("TALVERN_TEST_PM_SCRIPT", "/helper/args", 1), 0);
  int status = inChild([] {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    std::string output;
    bool launchFailed = true;
    bool finished = false;
    bool ok = runPackageManagerForTest({"install"}, &output, &launchFailed, &finished);
    return ok && finished && !launchFailed && output == "sh|/helper/args|install" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(RunnerTest, PipeFailure_leavesTheEntryValues) {
  ASSERT_EQ(setenv("TALVERN_TEST_PM_SCRIPT", "/helper/success", 1), 0);
  int status = inChild([] {
    rlimit limit{64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    while (dup(STDIN_FILENO) >= 0) {
    }
    std::string output = "stale";
    bool launchFailed = true;
    bool finished = false;
    bool ok = runPackageManagerForTest({}, &output, &launchFailed, &finished);
    return !ok && finished && !launchFailed && output.empty() ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(RunnerTest, LostChild_whenSomethingElseReapsIt) {
  signal(SIGCHLD, SIG_IGN);
  testing::internal::CaptureStderr();
  Outcome outcome = run("success");
  std::string diagnostics = testing::internal::GetCapturedStderr();
  signal(SIGCHLD, SIG_DFL);
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.finished);
  EXPECT_FALSE(outcome.launchFailed);
  EXPECT_NE(diagnostics.find("PM_CHILD "), std::string::npos);
  EXPECT_EQ(diagnostics.find("PM_CLEANUP "), std::string::npos);
}

TEST_F(RunnerTest, Diagnostics_nameTheChildAndItsOwnGroup) {
  testing::internal::CaptureStderr();
  Outcome outcome = run("success");
  std::string diagnostics = testing::internal::GetCapturedStderr();
  long caller = 0, child = 0, callerGroup = 0, childGroup = 0;
  int ownGroup = 0, completed = 0;
  ASSERT_EQ(sscanf(diagnostics.c_str(),
                   "PM_CHILD caller=%ld child=%ld caller_group=%ld child_group=%ld own_group=%d",
                   &caller, &child, &callerGroup, &childGroup, &ownGroup),
            5)
      << diagnostics;
  EXPECT_EQ(caller, getpid());
  EXPECT_EQ(callerGroup, getpgrp());
  EXPECT_EQ(childGroup, child);
  EXPECT_EQ(ownGroup, 1);
  std::string cleanup = diagnostics.substr(diagnostics.find("PM_CLEANUP"));
  long cleanupChild = 0;
  ASSERT_EQ(sscanf(cleanup.c_str(), "PM_CLEANUP caller=%*d child=%ld %*s %*s completed=%d",
                   &cleanupChild, &completed),
            2)
      << cleanup;
  EXPECT_EQ(cleanupChild, child);
  EXPECT_EQ(completed, 1);
  EXPECT_TRUE(outcome.ok);
}

}  // namespace

int main(int argc, char** argv) {
  if (child_helpers::isHelperInvocation(argc, argv)) {
    return child_helpers::runHelper(argc, argv);
  }
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--slices-only") == 0) {
      slicesOnly = true;
      internal::useProcessDescriptorsForTest(false);
    }
  }
  // Orphaned writers come back to us, so that tests can see their fate.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
#if defined(__SANITIZE_ADDRESS__) || defined(BUH_ADDRESS_SANITIZER)
  // A helper that LeakSanitizer checks at exit forks a tracer, which would be
  // handed to us as an orphan when the helper is killed; our own leaks are
  // still checked, since the options are read at start-up.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
