// Unit tests of the package-manager runner. The test binary is also its own
// child: the runner's shell points at this executable, which sees "sh" as its
// argv[0] and plays the helper named by the script path "/helper/NAME".

#include "business_uid_holder/package_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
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
#include "platform/kernel_mask.h"
#include "platform_model.h"
#include "runner_waits.h"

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
// Set by --expect-glibc: the signal test expects glibc's behaviour whatever
// C library the platform model stands for, to show that the model matters.
bool expectGlibc = false;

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

int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Nanoseconds this thread has spent runnable but waiting for a CPU: time the
// machine, not the code, spent. 0 where the kernel does not keep the figure.
int64_t queuedNanoseconds() {
  std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/schedstat");
  long long running = 0;
  long long waiting = 0;
  return in >> running >> waiting ? waiting : 0;
}

struct Outcome {
  bool ok = false;
  std::string output;
  bool launchFailed = true;
  bool finished = false;
  int64_t elapsed = 0;
  // Monotonic nanoseconds: the call's start and end, and the child's exit as
  // the child itself recorded it (-1 when it did not exit by itself).
  int64_t startAt = 0;
  int64_t endAt = 0;
  int64_t exitAt = -1;
  // Milliseconds of the call that the calling thread waited for a CPU.
  int64_t queued = 0;
  std::vector<runner_waits::Wait> waits;
  runner_waits::End end;
};

std::string describe(const Outcome& outcome) {
  std::string exit = outcome.exitAt < 0
                         ? std::string("none")
                         : std::to_string((outcome.exitAt - outcome.startAt) / 1000000);
  return "ok=" + std::to_string(outcome.ok) + " finished=" + std::to_string(outcome.finished) +
         " launchFailed=" + std::to_string(outcome.launchFailed) +
         " elapsed=" + std::to_string(outcome.elapsed) + " child_exit_ms=" + exit +
         " queued_ms=" + std::to_string(outcome.queued) + " output=[" + outcome.output + "]";
}

// Milliseconds from the child's recorded exit to the call's return, less
// the time the caller waited for a CPU.
int64_t exitToReturn(const Outcome& outcome) {
  return (outcome.endAt - outcome.exitAt) / 1000000 - outcome.queued;
}

const std::string marker = "[package manager timeout]";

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
    exitRecord_ = directory_ + "/exit.time";
    ASSERT_EQ(setenv("CHILD_HELPERS_EXIT_RECORD", exitRecord_.c_str(), 1), 0);
  }

  void TearDown() override {
    unsetenv("CHILD_HELPERS_EXIT_RECORD");
    unlink(exitRecord_.c_str());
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

  // One call, with every wait it asked for; `jump` moves its clock (see
  // runner_waits.h).
  Outcome run(const std::string& helperName, const std::vector<std::string>& arguments = {},
              const char* timeoutMilliseconds = "5000",
              runner_waits::Jump jump = runner_waits::Jump::never, int64_t leftMicroseconds = 0) {
    EXPECT_EQ(setenv("TALVERN_TEST_PM_SCRIPT", ("/helper/" + helperName).c_str(), 1), 0);
    EXPECT_EQ(setenv("TALVERN_TEST_PM_TIMEOUT_MS", timeoutMilliseconds, 1), 0);
    unlink(exitRecord_.c_str());
    Outcome outcome;
    outcome.output = "stale";
    int64_t queued = queuedNanoseconds();
    outcome.startAt = monotonicNanoseconds();
    runner_waits::observe(atoi(timeoutMilliseconds), jump, leftMicroseconds);
    outcome.ok = runPackageManagerForTest(arguments, &outcome.output, &outcome.launchFailed,
                                          &outcome.finished);
    outcome.waits = runner_waits::observed();
    outcome.end = runner_waits::observedEnd();
    outcome.endAt = monotonicNanoseconds();
    outcome.queued = (queuedNanoseconds() - queued) / 1000000;
    outcome.elapsed = (outcome.endAt - outcome.startAt) / 1000000;
    outcome.exitAt = child_helpers::takeExitRecord(exitRecord_);
    return outcome;
  }

  void expectOutcomes(const std::string& context);

  // A hold's condition: the child has been told to exit and has. It is told
  // (SIGUSR1, see child_helpers.h) only once it has recorded its writer, by
  // which time it listens: before, the signal would kill it.
  runner_waits::Ready toldToExit() const {
    std::string pidFile = pidFile_;
    return [pidFile](pid_t child) {
      if (runner_waits::childExited(child)) {
        return true;
      }
      if (readPid(pidFile) > 1) {
        kill(child, SIGUSR1);
      }
      return false;
    };
  }

  // A flooding child, whose deadline must not strike before its output is
  // there: the runner is held at its first look until it is, however slowly
  // the child starts.
  Outcome runFlood(const char* timeoutMilliseconds) {
    const std::string written = directory_ + "/written";
    runner_waits::arm(runner_waits::Where::afterExitCheck,
                      [written](pid_t) { return access(written.c_str(), F_OK) == 0; });
    Outcome outcome = run("flood", {written}, timeoutMilliseconds);
    EXPECT_TRUE(runner_waits::disarm()) << "the runner never reached the hold";
    unlink(written.c_str());
    return outcome;
  }

  // Ends the escaped writer that the last call's helper left behind.
  void endEscapedWriter() {
    pid_t writer = readPid(pidFile_);
    ASSERT_GT(writer, 1);
    EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "the escaped writer should be alive";
    kill(writer, SIGKILL);
    EXPECT_EQ(waitpid(writer, nullptr, 0), writer);
    unlink(pidFile_.c_str());
  }

  std::string directory_;
  std::string pidFile_;
  std::string exitRecord_;

 private:
  std::vector<int> descriptorsBefore_;
};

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

// What each kind of child makes a call report: the one place where
// outcomes are checked, with and without a storm of signals.
void RunnerTest::expectOutcomes(const std::string& context) {
  std::string flood;
  while (flood.size() < 2022) {
    flood += "0123456789abcdef";
  }
  flood.resize(2022);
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
      {"flood", {}, "100", false, false, false, flood + "\n" + marker},
      {"closed", {"0"}, "5000", true, true, false, ""},
      {"closed", {"100"}, "5000", true, true, false, ""},
      {"closed", {"-1"}, "200", false, false, false, "\n" + marker},
  };
  for (const Row& row : rows) {
    Outcome outcome = std::string(row.helper) == "flood"
                          ? runFlood(row.timeout)
                          : run(row.helper, row.arguments, row.timeout);
    std::string where = context + std::string(row.helper) + " " +
                        (row.arguments.empty() ? "" : row.arguments[0]) + ": " + describe(outcome);
    EXPECT_EQ(outcome.ok, row.ok) << where;
    EXPECT_EQ(outcome.finished, row.finished) << where;
    EXPECT_EQ(outcome.launchFailed, row.launchFailed) << where;
    EXPECT_EQ(outcome.output, row.output) << where;
  }
}

TEST_F(RunnerTest, Outcomes_matchTheChildsFate) {
  expectOutcomes("");
}

TEST_F(RunnerTest, OutParameters_anyMayBeNullWithoutChangingTheResult) {
  struct Row {
    const char* helper;
    const char* timeout;
  } rows[] = {{"success", "5000"}, {"exit", "5000"}, {"silent", "20"}};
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
  // A real-time signal that no C library reserves. It is blocked through
  // the kernel's own call: on 32-bit Android sigset_t has 32 bits at every
  // platform level before 28, so sigaddset cannot name it, yet a caller's
  // thread can have it blocked all the same.
  constexpr int realtime = 50;
  uint64_t saved = 0;
  ASSERT_EQ(platform_model::kernelMask(nullptr, &saved), 0);
  const uint64_t blocked = saved | platform_model::signalBit(SIGCHLD) |
                           platform_model::signalBit(SIGALRM) | platform_model::signalBit(SIGTERM) |
                           platform_model::signalBit(realtime);
  ASSERT_EQ(platform_model::kernelMask(&blocked, nullptr), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction savedActions[3] = {};
  const int ignored[3] = {SIGPIPE, SIGINT, realtime};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(sigaction(ignored[i], &ignore, &savedActions[i]), 0);
  }
  Outcome outcome = run("signals");
  for (int i = 0; i < 3; ++i) {
    sigaction(ignored[i], &savedActions[i], nullptr);
  }
  platform_model::kernelMask(&saved, nullptr);
  EXPECT_TRUE(outcome.ok) << describe(outcome);

  unsigned long long childBlocked = ~0ULL;
  unsigned long long childIgnored = ~0ULL;
  ASSERT_EQ(
      sscanf(outcome.output.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &childBlocked, &childIgnored),
      2)
      << outcome.output;
  platform_model::Facts facts = platform_model::current();
  if (expectGlibc) {
    facts.librarySignals = false;
    facts.realtimeMaskKept = false;
  }
  // Bit n-1 stands for signal n. The C library's own signals are its
  // business: Android's may block 32 and ignore 38 in every program.
  unsigned long long library = facts.librarySignals ? ((1ULL << 41) - 1) & ~((1ULL << 31) - 1) : 0;
  unsigned long long kept = facts.realtimeMaskKept ? 1ULL << (realtime - 1) : 0;
  EXPECT_EQ(childBlocked & ~library, kept) << facts.name << ": SigBlk " << std::hex << childBlocked;
  EXPECT_EQ(childIgnored & ~library, 0u) << facts.name << ": SigIgn " << std::hex << childIgnored;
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
  // Every byte value in order, then "\n\0", which the tail strip takes.
  std::string expected = std::string(9, ' ') + "\t\n  \r" + std::string(18, ' ') +
                         " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                         "abcdefghijklmnopqrstuvwxyz{|}~\x7f";
  for (int byte = 0x80; byte <= 0xff; ++byte) {
    expected += static_cast<char>(byte);  // as they came
  }
  ASSERT_EQ(expected.size(), 256u);
  Outcome outcome = run("bytes");
  EXPECT_TRUE(outcome.ok) << describe(outcome);
  EXPECT_EQ(outcome.output, expected);
}

// Each wait of a call: what was asked, with what time left, and how long
// the machine took to end it.
std::string describeWaits(const Outcome& outcome) {
  std::string text;
  for (const runner_waits::Wait& wait : outcome.waits) {
    text += std::string(wait.nap ? "\n  nap" : "\n  poll") + " asked " +
            std::to_string(wait.askedMicroseconds / 1000) + " ms with " +
            std::to_string(wait.leftMicroseconds / 1000) + " ms left, took " +
            std::to_string(wait.tookMicroseconds / 1000) + " ms";
  }
  return text;
}

TEST_F(RunnerTest, Deadline_endsASilentChildOnTime) {
  // Deadlines that are not multiples of the 100 ms slice. A child that keeps
  // its output open is waited for in poll; one that closed it, without a
  // process descriptor, in naps. The call ends at its deadline when the
  // runner kills at its first look past it and then waits for nothing but
  // the reap; that its waits end by the deadline is judged, on any load, by
  // Waits_endByTheDeadlineAndGrowFromShortNaps. A shared machine can stretch
  // any wait (a neighbour's stalls are not this thread's queued time), so
  // the elapsed time is bounded only as far as such a machine honours it,
  // and a miss shows each wait as asked and as taken.
  struct Row {
    const char* helper;
    std::vector<std::string> arguments;
  } rows[] = {{"silent", {}}, {"closed", {"-1"}}};
  constexpr int64_t overshootBound = 1000;
  for (const Row& row : rows) {
    for (int deadline : {110, 230}) {
      Outcome outcome = run(row.helper, row.arguments, std::to_string(deadline).c_str());
      std::string context = std::string(row.helper) + ", deadline " + std::to_string(deadline) +
                            ": " + describe(outcome) + describeWaits(outcome);
      EXPECT_FALSE(outcome.finished) << context;
      // The runner's clock counts whole milliseconds: its deadline may
      // fall up to one before ours.
      EXPECT_GE(outcome.elapsed, deadline - 1) << context;
      ASSERT_GE(outcome.end.deadlineSeen, 0) << "the runner never saw its deadline; " << context;
      EXPECT_EQ(outcome.end.killed, outcome.end.deadlineSeen)
          << "waits asked between the first look past the deadline and the kill; " << context;
      EXPECT_EQ(outcome.end.killed, static_cast<int>(outcome.waits.size()))
          << "waits asked after the kill; " << context;
      EXPECT_LT(outcome.elapsed - deadline, overshootBound) << "overshoot in ms; " << context;
    }
  }
}

// What is wrong with a wait the runner asked for, or null. `previousNap`:
// the nap before it, or -1.
const char* faultIn(const runner_waits::Wait& wait, int64_t previousNap) {
  // The runner counts whole milliseconds: one of rounding.
  if (wait.askedMicroseconds > wait.leftMicroseconds + 1000) {
    return "past the deadline";
  }
  if (wait.askedMicroseconds > 100000) {
    return "longer than a slice";
  }
  if (wait.nap && previousNap < 0 && wait.askedMicroseconds >= 500) {
    return "the first nap after end of file is long";
  }
  if (wait.nap && previousNap >= 0 && wait.askedMicroseconds <= previousNap &&
      wait.askedMicroseconds < 100000 && wait.askedMicroseconds < wait.leftMicroseconds) {
    return "the naps do not grow, and neither the slice nor the deadline cut this one";
  }
  return nullptr;
}

TEST_F(RunnerTest, Waits_endByTheDeadlineAndGrowFromShortNaps) {
  // Each wait the runner asks for, judged against the time it knew was left.
  // Deadlines off the 100 ms slice show the waits as they come; with a long
  // deadline the clock jumps to 5 ms before it after the first wait (a nap
  // once the naps have grown), so that every call meets its deadline with a
  // wait to cut, however this machine stretched the ones before.
  struct Row {
    const char* helper;
    std::vector<std::string> arguments;
    int deadline;
    runner_waits::Jump jump;
  } rows[] = {
      {"silent", {}, 110, runner_waits::Jump::never},
      {"silent", {}, 230, runner_waits::Jump::never},
      {"closed", {"-1"}, 110, runner_waits::Jump::never},
      {"closed", {"-1"}, 230, runner_waits::Jump::never},
      {"silent", {}, 5000, runner_waits::Jump::afterAWait},
      {"closed", {"-1"}, 5000, runner_waits::Jump::afterAWait},
  };
  for (const Row& row : rows) {
    Outcome outcome =
        run(row.helper, row.arguments, std::to_string(row.deadline).c_str(), row.jump, 5000);
    std::string context = std::string(row.helper) + ", deadline " + std::to_string(row.deadline) +
                          (row.jump == runner_waits::Jump::never ? "" : ", clock jumped");
    EXPECT_FALSE(outcome.finished) << context;
    if (row.jump != runner_waits::Jump::never) {
      // The first wait and the one after the jump, at least.
      ASSERT_GE(outcome.waits.size(), 2u) << context;
    }
    int64_t previousNap = -1;
    for (size_t i = 0; i < outcome.waits.size(); ++i) {
      const runner_waits::Wait& wait = outcome.waits[i];
      if (const char* fault = faultIn(wait, previousNap)) {
        ADD_FAILURE() << context << ", wait " << i << (wait.nap ? " (nap)" : " (poll)")
                      << ": asked " << wait.askedMicroseconds << " us with "
                      << wait.leftMicroseconds << " us left: " << fault;
        break;
      }
      if (wait.nap) {
        previousNap = wait.askedMicroseconds;
      }
    }
  }
}

TEST_F(RunnerTest, Flood_neitherOutgrowsTheCapNorHoldsOffTheDeadline) {
  Outcome outcome = runFlood("300");
  EXPECT_EQ(outcome.output.size(), 2048u);
  EXPECT_LT(outcome.elapsed, 1600);
}

TEST_F(RunnerTest, HeldPipe_neitherHoldsTheCallNorOutlivesItsGroup) {
  // A writer started by the child holds the pipe: no end of file announces
  // the exit, and after a timeout none ever comes. A writer in the child's
  // group must die with it, however the call ended; one that left the group
  // is none of the call's business. The hold makes each row's order
  // certain: the child exits while the runner waits, with the deadline far
  // ahead; or the writer is there before the deadline strikes.
  struct Row {
    const char* helper;
    bool owned;
    bool exits;
  } rows[] = {
      {"owned", true, true},
      {"escaped-wait", false, true},
      {"owned", true, false},
      {"escaped-wait", false, false},
  };
  const std::string pidFile = pidFile_;
  for (const Row& row : rows) {
    std::string plan = std::string(row.owned ? "owned" : "escaped") + " writer, child " +
                       (row.exits ? "exits" : "never exits");
    if (row.exits) {
      runner_waits::arm(runner_waits::Where::inWait, toldToExit());
    } else {
      runner_waits::arm(runner_waits::Where::afterExitCheck,
                        [pidFile](pid_t) { return readPid(pidFile) > 1; });
    }
    Outcome outcome = run(row.helper, {pidFile_}, row.exits ? "2000" : "200");
    EXPECT_TRUE(runner_waits::disarm()) << plan << ": the runner never reached the hold";
    if (row.exits) {
      EXPECT_TRUE(outcome.ok && outcome.finished && outcome.output == "Success")
          << plan << ": " << describe(outcome);
    } else {
      EXPECT_TRUE(!outcome.ok && !outcome.finished && outcome.output == "Success\n\n" + marker)
          << plan << ": " << describe(outcome);
      EXPECT_LT(outcome.elapsed, 1500) << plan << ": the call waited for the writer";
    }
    pid_t writer = readPid(pidFile_);
    ASSERT_GT(writer, 1) << plan;
    if (row.owned) {
      EXPECT_TRUE(diedOfKill(writer)) << plan << ": the writer outlived the call";
      unlink(pidFile_.c_str());
    } else {
      endEscapedWriter();
    }
  }
}

TEST_F(RunnerTest, DeadlineChecks_lookOnceMoreForTheExit) {
  // The loop checks the deadline twice a pass: after the look at the child,
  // and at the top of the next pass, behind the wait. Here the child exits
  // just after a look that found it running, and the runner's clock then
  // jumps to its deadline: each check must look once more before it calls
  // the call a timeout. The hold and the jump make the order certain,
  // whatever the load.
  struct Row {
    runner_waits::Where where;
    const char* check;
  } rows[] = {
      {runner_waits::Where::afterExitCheck, "after the look at the child"},
      {runner_waits::Where::inWait, "at the top of the next pass"},
  };
  for (const Row& row : rows) {
    runner_waits::arm(row.where, toldToExit());
    Outcome outcome = run("escaped-wait", {pidFile_}, "5000", runner_waits::Jump::afterTheHold, 0);
    EXPECT_TRUE(runner_waits::disarm()) << row.check << ": the runner never reached the hold";
    endEscapedWriter();
    EXPECT_TRUE(outcome.ok && outcome.finished && outcome.output == "Success")
        << row.check << ": " << describe(outcome);
  }
}

TEST_F(RunnerTest, ExitBehindAnEscapedHolder_wakesTheCallAtOnce) {
  if (!processDescriptorsInUse()) {
    GTEST_SKIP() << (slicesOnly ? "forced onto the slices" : "no process descriptors here");
  }
  // The child writes, and exits just after a look that found it running,
  // while an escaped writer holds the pipe: nothing on it announces the
  // exit. The wait that follows must end because the process descriptor is
  // readable, not because its slice ran out.
  runner_waits::arm(runner_waits::Where::afterExitCheck, toldToExit());
  Outcome outcome = run("escaped-wait", {pidFile_});
  EXPECT_TRUE(runner_waits::disarm()) << "the runner never reached the hold";
  endEscapedWriter();
  EXPECT_TRUE(outcome.ok && outcome.finished) << describe(outcome);
  ASSERT_FALSE(outcome.waits.empty());
  const runner_waits::Wait& last = outcome.waits.back();
  EXPECT_TRUE(!last.nap && last.processDescriptorWoke)
      << "the last wait asked " << last.askedMicroseconds << " us and ended without the exit";
  EXPECT_LT(exitToReturn(outcome), 20) << "ms from the exit to the return; " << describe(outcome);
}

TEST_F(RunnerTest, ClosedOutput_exitIsStillSeen) {
  Outcome outcome = run("closed", {"300"});
  EXPECT_TRUE(outcome.ok) << describe(outcome);
  EXPECT_GE(outcome.elapsed, 300);
  EXPECT_LT(outcome.elapsed, 2000);
}

TEST_F(RunnerTest, FastExit_isNotDelayedByEndOfFile) {
  // End of file reaches the pipe a moment before waitid can see the exit;
  // without short naps after end of file each such call would sleep a whole
  // slice past the child's exit. A busy machine hides that moment (the
  // runner, woken late, finds the exit already visible), so the hold makes
  // every call meet it.
  std::vector<int64_t> delays;
  for (int round = 0; round < 21; ++round) {
    runner_waits::arm(runner_waits::Where::exitHiddenOnce, nullptr);
    Outcome outcome = run("success");
    ASSERT_TRUE(runner_waits::disarm()) << describe(outcome);
    ASSERT_TRUE(outcome.ok) << describe(outcome);
    ASSERT_GE(outcome.exitAt, 0) << describe(outcome);
    delays.push_back(exitToReturn(outcome));
  }
  std::sort(delays.begin(), delays.end());
  EXPECT_LT(delays[delays.size() / 2], 20)
      << "median ms from the child's exit to the return, less the wait for a CPU";
}

TEST_F(RunnerTest, IdleChild_isWatchedWithoutBusyWaiting) {
  // A silent child keeps its output open; a closed one leaves nothing to poll
  // but the exit, and without a process descriptor the naps must grow. The
  // runner's own sleeps are counted where it takes them, so that a busy
  // machine, which adds context switches of its own, cannot blur the count.
  struct Row {
    const char* helper;
    std::vector<std::string> arguments;
  } rows[] = {{"silent", {}}, {"closed", {"-1"}}};
  for (const Row& row : rows) {
    rusage before{};
    rusage after{};
    getrusage(RUSAGE_SELF, &before);
    int sleepsBefore = runner_waits::sleeps();
    Outcome outcome = run(row.helper, row.arguments, "1000");
    int wakeUps = runner_waits::sleeps() - sleepsBefore;
    getrusage(RUSAGE_SELF, &after);
    EXPECT_FALSE(outcome.finished) << row.helper;
    auto micros = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
    int64_t cpu = micros(after.ru_utime) - micros(before.ru_utime) + micros(after.ru_stime) -
                  micros(before.ru_stime);
    // Ten slices of 100 ms, and the naps that grow up to one slice.
    EXPECT_LE(wakeUps, 30) << row.helper;
    EXPECT_LT(cpu, 50000) << row.helper << ": microseconds of CPU over one second";
  }
}

volatile sig_atomic_t alarms = 0;
void countAlarm(int) {
  alarms = alarms + 1;
}

TEST_F(RunnerTest, SignalStorm_changesNoOutcome) {
  struct sigaction action {};
  action.sa_handler = countAlarm;  // no SA_RESTART: blocking calls fail with EINTR
  struct sigaction found {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &found), 0);
  itimerval timer{{0, 1000}, {0, 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
  alarms = 0;
  expectOutcomes("under a 1 ms storm of SIGALRM: ");
  // An alarm may still be on its way when the timer stops (valgrind, for
  // one, delivers them late): blocked, stopped, taken, and only then the
  // action found is back.
  sigset_t alarm;
  sigset_t before;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm, &before), 0);
  itimerval stop{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &stop, nullptr), 0);
  sigset_t pending;
  int taken = 0;
  while (sigpending(&pending) == 0 && sigismember(&pending, SIGALRM) == 1 &&
         sigwait(&alarm, &taken) == 0) {
  }
  sigaction(SIGALRM, &found, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_GT(alarms, 100);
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
  // Every set of closed standard descriptors: the runner's own pipe and
  // /dev/null then land on 0 to 2, some of them already where they belong.
  ASSERT_EQ(setenv("TALVERN_TEST_PM_SCRIPT", "/helper/success", 1), 0);
  for (const char* closed : {"0", "1", "2", "01", "02", "12", "012"}) {
    int status = inChild([closed] {
      for (const char* fd = closed; *fd != '\0'; ++fd) {
        close(*fd - '0');
      }
      std::string output;
      bool launchFailed = true;
      bool finished = false;
      bool ok = runPackageManagerForTest({"install"}, &output, &launchFailed, &finished);
      return ok && finished && !launchFailed && output == "Success" ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "closed: " << closed;
  }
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
    child_helpers::exitRecorded(child_helpers::runHelper(argc, argv));
  }
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--slices-only") == 0) {
      slicesOnly = true;
      internal::useProcessDescriptorsForTest(false);
    }
    if (strcmp(argv[i], "--expect-glibc") == 0) {
      expectGlibc = true;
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
