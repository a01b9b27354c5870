// Process test of the package-manager runner. One executable, two roles: run
// without a fixture argument it is the driver; the runner's shell points back
// at this executable, whose first argument "/fixture/NAME" then selects the
// scripted package manager that the driver's case needs.

#undef NDEBUG  // every check must run in every build type
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "business_uid_holder/package_manager.h"

namespace {

long timeoutMilliseconds = 200;
volatile sig_atomic_t interruptions = 0;

void onAlarm(int) {
  interruptions = interruptions + 1;
}

// Fixture role: plays the package manager named by `name`. Writes go straight
// to descriptor 1, so that whatever was written is in the runner's pipe even
// when the group is killed a moment later.
int worker(const std::string& name) {
  if (name == "success") {
    assert(write(STDOUT_FILENO, "Success\n", 8) == 8);
    return 0;
  }
  if (name == "failure") {
    return 7;
  }
  if (name == "flood") {
    char buffer[1024];
    memset(buffer, 'x', sizeof(buffer));
    while (write(STDOUT_FILENO, buffer, sizeof(buffer)) > 0) {
    }
    return 0;
  }

  // Every other name starts a writer that keeps our standard output open.
  int ready[2];
  assert(pipe(ready) == 0);
  pid_t writer = fork();
  assert(writer >= 0);
  if (writer == 0) {
    close(ready[0]);
    if (name != "owned-writer") {
      assert(setsid() > 0);
    }
    const char* path = getenv("TALVERN_TEST_PM_WRITER_PID");
    assert(path);
    int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    assert(file >= 0);
    std::string value = std::to_string(getpid());
    assert(write(file, value.data(), value.size()) == static_cast<ssize_t>(value.size()));
    close(file);
    // The pid file is complete before the fixture may go on.
    assert(write(ready[1], "R", 1) == 1);
    close(ready[1]);
    for (;;) {
      pause();
    }
  }
  // Our copy of the write end goes first, so that a writer that dies early
  // ends the read below with end of file instead of leaving us waiting.
  close(ready[1]);
  char value = 0;
  assert(read(ready[0], &value, 1) == 1 && value == 'R');
  close(ready[0]);
  if (name == "escaped-writer-exit") {
    assert(write(STDOUT_FILENO, "Success\n", 8) == 8);
    return 0;
  }
  for (;;) {
    pause();
  }
}

// Decides whether the case's writer outlived the runner call, then leaves no
// writer and no pid file behind whatever the verdict.
void cleanWriter(const std::string& pidFile, bool shouldSurvive) {
  std::ifstream file(pidFile);
  pid_t pid = 0;
  file >> pid;
  assert(pid > 1);
  int status = 0;
  pid_t waited = 0;
  // A writer that must die gets about a second: SIGKILL is delivered at once,
  // but the exit and the hand-over to us take scheduling time.
  int probes = shouldSurvive ? 1 : 100;
  for (int probe = 0; probe < probes; ++probe) {
    waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      break;
    }
    assert(waited == 0);
    if (!shouldSurvive) {
      usleep(10000);
    }
  }
  bool survived = waited == 0;
  if (survived) {
    assert(kill(pid, SIGKILL) == 0);
    assert(waitpid(pid, &status, 0) == pid);
  }
  assert(unlink(pidFile.c_str()) == 0);
  assert(survived == shouldSurvive);
  file.close();
}

// Writes one result line on standard output, whole. A storm signal that
// interrupts a write to a slow reader (a serial console, a lagging adb) puts
// the stream in error, and Android's C library then drops every later line
// while the exit status still says 0: SIGALRM waits until the line is out.
void printResult(const std::string& line) {
  sigset_t alarm;
  sigset_t previous;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  assert(sigprocmask(SIG_BLOCK, &alarm, &previous) == 0);
  std::cout << line;
  assert(sigprocmask(SIG_SETMASK, &previous, nullptr) == 0);
}

int64_t nanoseconds(const timespec& reading) {
  return static_cast<int64_t>(reading.tv_sec) * 1000000000 + reading.tv_nsec;
}

void run(const std::string& name, const std::string& pidFile, bool expectedSuccess,
         bool expectedFinished, bool checkWriter, bool shouldSurvive) {
  fprintf(stderr, "CASE_START=%s pid=%ld\n", name.c_str(), static_cast<long>(getpid()));
  std::string script = "/fixture/" + name;
  assert(setenv("TALVERN_TEST_PM_SCRIPT", script.c_str(), 1) == 0);
  // Preset to the failing values: a runner that leaves one unwritten fails.
  bool launchFailed = true;
  bool finished = !expectedFinished;
  std::string output;
  pid_t group = getpgrp();
  timespec start{};
  timespec stop{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool ok = business_uid_holder::runPackageManagerForTest({"install", "-r", "/unused-test.apk"},
                                                          &output, &launchFailed, &finished);
  clock_gettime(CLOCK_MONOTONIC, &stop);
  int64_t elapsed = (nanoseconds(stop) - nanoseconds(start)) / 1000000;
  fprintf(stderr, "CASE_RETURN=%s ok=%d finished=%d elapsed_ms=%lld\n", name.c_str(), ok ? 1 : 0,
          finished ? 1 : 0, static_cast<long long>(elapsed));
  if (checkWriter) {
    cleanWriter(pidFile, shouldSurvive);
  }
  assert(ok == expectedSuccess);
  assert(finished == expectedFinished);
  assert(!launchFailed);
  assert(output.size() <= 2048);
  if (expectedSuccess) {
    assert(output == "Success");
  }
  if (name == "flood") {
    assert(output.size() == 2048);
  }
  if (!expectedFinished) {
    assert(elapsed >= timeoutMilliseconds - 50);
    assert(output.find("[package manager timeout]") != std::string::npos);
  }
  assert(elapsed < timeoutMilliseconds + 1300);
  assert(getpgrp() == group);
  printResult(name + ": " + std::to_string(elapsed) + "ms PASS\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]).find("/fixture/") == 0) {
    return worker(std::string(argv[1] + 9));
  }

  // Setup.
  std::cout << std::unitbuf;
  // Writers that escape a fixture's group are handed to us when the fixture
  // ends, so that cleanWriter can wait for them by pid.
  assert(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
  const char* root = getenv("TALVERN_PROCESS_TEST_WORK_ROOT");
  std::string workRoot = root != nullptr ? root : "/data/local/tmp";
  assert(workRoot[0] == '/');
  std::string templatePath = workRoot + "/uid-holder-process-test.XXXXXX";
  std::vector<char> directory(templatePath.begin(), templatePath.end());
  directory.push_back('\0');
  assert(mkdtemp(directory.data()));
  const std::string pidFile = std::string(directory.data()) + "/writer.pid";
  char self[4096];
  memset(self, 0, sizeof(self));
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  assert(length > 0 && length < static_cast<ssize_t>(sizeof(self) - 1));
  assert(setenv("TALVERN_TEST_PM_SHELL", self, 1) == 0);
  bool productionTimeout = argc == 2 && strcmp(argv[1], "--production-timeout") == 0;
  if (productionTimeout) {
    timeoutMilliseconds = 60000;
    assert(unsetenv("TALVERN_TEST_PM_TIMEOUT_MS") == 0);
  } else {
    const char* selected = getenv("TALVERN_PROCESS_TEST_TIMEOUT_MS");
    if (selected != nullptr) {
      char* end = nullptr;
      timeoutMilliseconds = strtol(selected, &end, 10);
      assert(end != selected && *end == '\0' && timeoutMilliseconds >= 200 &&
             timeoutMilliseconds <= 5000);
    }
    assert(setenv("TALVERN_TEST_PM_TIMEOUT_MS", std::to_string(timeoutMilliseconds).c_str(), 1) ==
           0);
  }
  assert(setenv("TALVERN_TEST_PM_WRITER_PID", pidFile.c_str(), 1) == 0);

  if (productionTimeout) {
    run("owned-writer", pidFile, false, false, true, false);
    assert(rmdir(directory.data()) == 0);
    assert(prctl(PR_SET_CHILD_SUBREAPER, 0) == 0);
    printResult("production 60-second timeout: PASS\n");
    return 0;
  }

  run("success", pidFile, true, true, false, false);
  run("failure", pidFile, false, true, false, false);
  run("escaped-writer-exit", pidFile, true, true, true, true);
  run("owned-writer", pidFile, false, false, true, false);
  run("escaped-writer-timeout", pidFile, false, false, true, true);
  run("flood", pidFile, false, false, false, false);

  // The same owned-writer case while SIGALRM interrupts every blocking call:
  // no restart flag, so the runner must resume them itself.
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = onAlarm;
  sigemptyset(&action.sa_mask);
  assert(sigaction(SIGALRM, &action, nullptr) == 0);
  itimerval timer;
  memset(&timer, 0, sizeof(timer));
  timer.it_interval.tv_usec = 5000;
  timer.it_value.tv_usec = 5000;
  assert(setitimer(ITIMER_REAL, &timer, nullptr) == 0);
  run("owned-writer", pidFile, false, false, true, false);
  memset(&timer, 0, sizeof(timer));
  assert(setitimer(ITIMER_REAL, &timer, nullptr) == 0);
  assert(interruptions > 5);

  // A caller without standard descriptors: the runner's own pipe and
  // /dev/null land on 0 to 2 and must not be confused with the child's.
  assert(setenv("TALVERN_TEST_PM_SCRIPT", "/fixture/success", 1) == 0);
  pid_t closedCaller = fork();
  assert(closedCaller >= 0);
  if (closedCaller == 0) {
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    std::string output;
    bool launchFailed = false;
    bool finished = false;
    bool ok = business_uid_holder::runPackageManagerForTest({}, &output, &launchFailed, &finished);
    _exit(ok && finished && !launchFailed && output == "Success" ? 0 : 1);
  }
  int closedStatus = 0;
  assert(waitpid(closedCaller, &closedStatus, 0) == closedCaller);
  assert(WIFEXITED(closedStatus) && WEXITSTATUS(closedStatus) == 0);
  printResult("closed standard descriptors: PASS\n");

  assert(setenv("TALVERN_TEST_PM_SHELL", "/nonexistent-test-shell", 1) == 0);
  std::string output;
  bool launchFailed = false;
  bool finished = false;
  assert(!business_uid_holder::runPackageManagerForTest({}, &output, &launchFailed, &finished));
  assert(launchFailed && finished);

  // Teardown: the directory must be empty by now.
  assert(rmdir(directory.data()) == 0);
  assert(prctl(PR_SET_CHILD_SUBREAPER, 0) == 0);
  printResult("launch failure and repeated EINTR: PASS\n");
  return 0;
}
