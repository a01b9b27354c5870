#include "child_helpers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace child_helpers {

void sleepMilliseconds(long milliseconds) {
  timespec pause{milliseconds / 1000, milliseconds % 1000 * 1000000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

std::string selfPath() {
  char path[4096] = {};
  return readlink("/proc/self/exe", path, sizeof(path) - 1) > 0 ? path : "";
}

pid_t readPid(const std::string& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

bool diedOfKill(pid_t pid) {
  for (int tries = 0; tries < 200; ++tries) {
    int status = 0;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid) {
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    if (reaped < 0 && errno != EINTR) {
      return false;
    }
    sleepMilliseconds(10);
  }
  return false;
}

namespace {

void writeAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t count = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (count <= 0) {
      _exit(90);
    }
    done += static_cast<size_t>(count);
  }
}

[[noreturn]] void pauseForever() {
  for (;;) {
    pause();
  }
}

volatile sig_atomic_t told = 0;

void onTold(int) {
  told = 1;
}

// SA_RESTART: the telling may come while the helper still waits for its
// writer's word, a read that must not fail for it; pause returns all the
// same.
void listenForTheTelling() {
  struct sigaction action {};
  action.sa_handler = onTold;
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);
}

// Until SIGUSR1: a test's hold then decides the moment of the exit. The
// teller repeats the signal until the exit, so one that lands between the
// check and pause is not lost for good.
void waitUntilTold() {
  while (!told) {
    pause();
  }
}

}  // namespace

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return fds;
  }
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.' && atoi(entry->d_name) != dirfd(dir)) {
      fds.push_back(atoi(entry->d_name));
    }
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

namespace {

std::string linkOf(int fd) {
  char target[256] = {};
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  return readlink(path.c_str(), target, sizeof(target) - 1) > 0 ? target : "?";
}

// Forks a writer that stays in (owned) or leaves (escaped) this helper's
// group, keeps our standard output, and records its pid in pidFile before
// the helper goes on.
void startWriter(const char* pidFile, bool escape) {
  int ready[2];
  if (pipe(ready) != 0) {
    _exit(91);
  }
  pid_t writer = fork();
  if (writer < 0) {
    _exit(92);
  }
  if (writer == 0) {
    if (escape && setsid() < 0) {
      _exit(93);
    }
    std::string pid = std::to_string(getpid());
    int file = open(pidFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0 || write(file, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
      _exit(94);
    }
    close(file);
    if (write(ready[1], "R", 1) != 1) {
      _exit(95);
    }
    pauseForever();
  }
  close(ready[1]);
  char byte = 0;
  if (read(ready[0], &byte, 1) != 1) {
    _exit(96);
  }
  close(ready[0]);
}

}  // namespace

void exitRecorded(int status) {
  const char* file = getenv("CHILD_HELPERS_EXIT_RECORD");
  if (file != nullptr) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::string text =
        std::to_string(static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec);
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t ignored = write(fd, text.data(), text.size());
      (void)ignored;
      close(fd);
    }
  }
  _exit(status);
}

long long takeExitRecord(const std::string& file) {
  long long nanoseconds = -1;
  {
    std::ifstream in(file);
    if (!(in >> nanoseconds)) {
      nanoseconds = -1;
    }
  }
  unlink(file.c_str());
  return nanoseconds;
}

bool isHelperInvocation(int argc, char** argv) {
  return argc >= 2 && strcmp(argv[0], "sh") == 0;
}

int runHelper(int argc, char** argv) {
  std::string name = argv[1];
  name = name.rfind("/helper/", 0) == 0 ? name.substr(8) : "args";
  const char* argument = argc > 2 ? argv[2] : "0";
  if (name == "success") {
    writeAll("Success\n");
    return 0;
  }
  if (name == "exit") {
    return atoi(argument);
  }
  if (name == "killed") {
    kill(getpid(), SIGTERM);
    pauseForever();
  }
  if (name == "silent") {
    pauseForever();
  }
  if (name == "flood") {
    std::string block;
    while (block.size() < 4096) {
      block += "0123456789abcdef";
    }
    writeAll(block);
    if (argc > 2) {
      close(open(argument, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    }
    for (;;) {
      writeAll(block);
    }
  }
  if (name == "closed") {
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    long milliseconds = atol(argument);
    if (milliseconds < 0) {
      pauseForever();
    }
    sleepMilliseconds(milliseconds);
    return 0;
  }
  if (name == "bytes") {
    std::string all;
    for (int byte = 0; byte < 256; ++byte) {
      all += static_cast<char>(byte);
    }
    writeAll(all + std::string("\n\0", 2));
    return 0;
  }
  if (name == "fds") {
    std::string text;
    for (int fd : openDescriptors()) {
      text += std::to_string(fd) + " ";
    }
    char byte;
    text += "|stdin=" + linkOf(STDIN_FILENO) + (read(STDIN_FILENO, &byte, 1) == 0 ? " eof" : "");
    text += linkOf(STDOUT_FILENO) == linkOf(STDERR_FILENO) ? "|merged" : "|split";
    writeAll(text);
    return 0;
  }
  if (name == "escaped" || name == "escaped-wait" || name == "owned") {
    // The output comes first and the exit later, so that nothing on the
    // pipe announces the exit while the writer holds it open. Once the
    // writer has recorded itself, the output is in the pipe and the helper
    // listens for the telling.
    listenForTheTelling();
    writeAll("Success\n");
    startWriter(argument, name != "owned");
    if (name == "escaped-wait" || (name == "owned" && argc <= 3)) {
      waitUntilTold();
    } else {
      sleepMilliseconds(argc > 3 ? atol(argv[3]) : 0);
    }
    return 0;
  }
  if (name == "tagged" && argc > 4) {
    writeAll(argv[2]);
    sleepMilliseconds(atol(argv[4]));
    return atoi(argv[3]);
  }
  if (name == "signals") {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string text;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
        text += line + "\n";
      }
    }
    writeAll(text);
    return 0;
  }
  // Any other script, the default "/system/bin/pm" included: echo the vector.
  std::string text;
  for (int i = 0; i < argc; ++i) {
    text += std::string(i == 0 ? "" : "|") + argv[i];
  }
  writeAll(text);
  return 0;
}

}  // namespace child_helpers
