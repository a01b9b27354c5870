#include "business_uid_holder/package_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "business_uid_holder/package_manager_internal.h"

// Where a build may ask for process descriptors: see openProcessDescriptor.
#if defined(__ANDROID__)
#if __ANDROID_API__ >= 31
#include <sys/pidfd.h>
#define BUH_PROCESS_DESCRIPTORS 1
#endif
#elif defined(__linux__)
#include <sys/syscall.h>
#if defined(SYS_pidfd_open)
#define BUH_PROCESS_DESCRIPTORS 1
#endif
#endif

extern char** environ;

namespace business_uid_holder {
namespace internal {

namespace {
std::atomic<bool> processDescriptorsEnabled{true};
}  // namespace

void useProcessDescriptorsForTest(bool enabled) {
  processDescriptorsEnabled = enabled;
}

int openProcessDescriptor(pid_t pid) {
  if (!processDescriptorsEnabled) {
    errno = ENOSYS;
    return -1;
  }
  // Android's seccomp filter (8.0 on) kills an app with SIGSYS on any system
  // call that its C library does not itself expose, and the C library exposes
  // pidfd_open only from platform 31: there the library's own call, and a
  // build for an older platform does not contain the call at all. Elsewhere
  // on Linux the raw system call is safe to try; kernels before 5.3 answer
  // ENOSYS, and every failure falls back to the poll slices.
#if defined(__ANDROID__) && defined(BUH_PROCESS_DESCRIPTORS)
  return pidfd_open(pid, 0);
#elif defined(BUH_PROCESS_DESCRIPTORS)
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int parseTimeoutMilliseconds(const char* value) {
  if (value == nullptr) {
    return defaultTimeoutMilliseconds;
  }
  char* end = nullptr;
  // A value beyond long saturates and then fails the range check below.
  long parsed = strtol(value, &end, 10);
  if (end == value || *end != '\0' || parsed < minimumTimeoutMilliseconds ||
      parsed > maximumTimeoutMilliseconds) {
    return defaultTimeoutMilliseconds;
  }
  return static_cast<int>(parsed);
}

int64_t toMilliseconds(const timespec& reading) {
  return static_cast<int64_t>(reading.tv_sec) * 1000 + reading.tv_nsec / 1000000;
}

void appendCapped(std::string* collected, const char* data, size_t size) {
  if (collected->size() < outputLimit) {
    collected->append(data, std::min(size, outputLimit - collected->size()));
  }
}

std::string shapeOutput(std::string collected, bool timedOut) {
  if (timedOut) {
    // The marker must survive the cap, so it takes the place of the output's tail.
    collected.resize(std::min(collected.size(), outputLimit - timeoutMarkerSize));
    collected.append(timeoutMarker, timeoutMarkerSize);
  }
  for (char& c : collected) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      c = ' ';
    }
  }
  size_t last = collected.find_last_not_of(" \t\n\r");
  collected.erase(last == std::string::npos ? 0 : last + 1);
  return collected;
}

}  // namespace internal

namespace {

using internal::appendCapped;
using internal::outputLimit;

constexpr char defaultShell[] = "/system/bin/sh";
constexpr char defaultScript[] = "/system/bin/pm";

// Small reads into one stack buffer; 16 of them per burst bound the time
// between exit and deadline checks while a child floods its output.
constexpr size_t readChunkSize = 512;
constexpr int readsPerBurst = 16;
// The longest single sleep, so that without a process descriptor an exit
// hidden behind a pipe that someone else keeps open is still noticed within a
// tenth of a second.
constexpr int pollSliceMilliseconds = 100;
// Without a process descriptor: after end of file the exit follows within
// microseconds, but waitid may not show it yet; the naps start far below a
// millisecond and grow to the slice.
constexpr int64_t firstNapMicroseconds = 50;

// Exit statuses of the child before the script runs, as shells use them.
constexpr int childSetupFailed = 126;
constexpr int childExecFailed = 127;

// Owns one descriptor. close() is never retried: Linux releases the
// descriptor even when close reports EINTR, and a retry could close a
// descriptor that another thread has just been given.
class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int* receive() { return &fd_; }

  // Keeps errno, so that cleanup on a failure path does not hide its cause.
  void reset() {
    if (fd_ >= 0) {
      int saved = errno;
      close(fd_);
      errno = saved;
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

// Everything one call owns. What the child needs is complete before fork, so
// the child never allocates.
struct Call {
  int64_t deadline = 0;
  UniqueFd readEnd;
  UniqueFd writeEnd;
  UniqueFd processFd;
  std::vector<char*> argv;
  const char* shell = nullptr;
  pid_t child = -1;
  bool ownGroup = false;
  std::string collected;
  bool pipeClosed = false;
  bool completed = false;
  bool timedOut = false;
  bool readFailed = false;
  bool lostChild = false;
  int waitStatus = 0;
  int64_t napMicroseconds = firstNapMicroseconds;
};

bool readClock(int64_t* milliseconds) {
  timespec reading{};
  if (clock_gettime(CLOCK_MONOTONIC, &reading) != 0) {
    return false;
  }
  *milliseconds = internal::toMilliseconds(reading);
  return *milliseconds >= 0;
}

// Only an absolute path is taken, so a stray relative value cannot make the
// child search the caller's working directory.
const char* absoluteOverride(const char* variable, const char* fallback) {
  const char* value = getenv(variable);
  return value != nullptr && value[0] == '/' ? value : fallback;
}

bool createPipe(Call* call) {
  int ends[2];
  // Close-on-exec from the instant the ends exist: another thread of the
  // caller may start a program at any moment, and one that kept our write end
  // would also hold off end of file. Only our own child gets the write end,
  // as 1 and 2.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return false;
  }
  *call->readEnd.receive() = ends[0];
  *call->writeEnd.receive() = ends[1];
  // The read end alone: the child's writes must block on a full pipe.
  return fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0;
}

void buildArgumentVector(Call* call, const std::vector<std::string>& arguments) {
  call->argv.reserve(arguments.size() + 3);
  call->argv.push_back(const_cast<char*>("sh"));
  call->argv.push_back(
      const_cast<char*>(absoluteOverride("TALVERN_TEST_PM_SCRIPT", defaultScript)));
  for (const std::string& argument : arguments) {
    call->argv.push_back(const_cast<char*>(argument.c_str()));
  }
  call->argv.push_back(nullptr);
}

// The signals the C library keeps for itself, left as the library set them.
// glibc refuses to read or set its own (32 and 33), so the query below skips
// them. Android's C library lets sigaction touch its reserved ones (32 to 41
// at most, across versions; from 11 it ignores 38 in every program it
// starts), so a build for it must not: a constant range, since SIGRTMIN is a
// function call that platform 19 lacks.
#if defined(__ANDROID__)
constexpr int firstLibrarySignal = 32;
constexpr int lastLibrarySignal = 41;
#else
constexpr int firstLibrarySignal = 0;
constexpr int lastLibrarySignal = -1;
#endif

// A fresh program starts with no signal blocked and none ignored, but the
// caller's mask and ignored signals survive exec (only handlers are reset).
// A shell that inherits an ignored SIGPIPE, say, makes every broken pipe of
// the script a message in its output.
bool resetSignals() {
  struct sigaction defaults;
  memset(&defaults, 0, sizeof(defaults));
  defaults.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) {
    if (number >= firstLibrarySignal && number <= lastLibrarySignal) {
      continue;
    }
    struct sigaction current;
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&
        sigaction(number, &defaults, nullptr) != 0) {
      return false;
    }
  }
  sigset_t none;
  sigemptyset(&none);
  return sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

// Makes `target` refer to what `fd` refers to. Android 5.0 and 5.1 implement
// dup2 as dup3, which refuses equal descriptors with EINVAL, so one that is
// already in place is left alone.
bool placeOn(int fd, int target) {
  return fd == target || dup2(fd, target) == target;
}

// Runs in the forked child: only async-signal-safe calls and no allocation,
// since another thread of the caller may have held the allocator's lock at
// the moment of the fork. _exit, not exit: the caller's atexit handlers and
// stdio buffers belong to the caller.
[[noreturn]] void becomePackageManager(const Call& call) {
  int writeEnd = call.writeEnd.get();
  if (setpgid(0, 0) != 0) {
    _exit(childSetupFailed);
  }
  close(call.readEnd.get());
  // When the caller had 0, 1 or 2 closed, the pipe and /dev/null may already
  // sit where they belong. Those numbers are never closed below, and clearing
  // close-on-exec last covers every such collision.
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0 || !placeOn(devNull, STDIN_FILENO)) {
    _exit(childSetupFailed);
  }
  if (devNull > STDERR_FILENO) {
    close(devNull);
  }
  if (!placeOn(writeEnd, STDOUT_FILENO) || !placeOn(writeEnd, STDERR_FILENO)) {
    _exit(childSetupFailed);
  }
  if (writeEnd > STDERR_FILENO) {
    close(writeEnd);
  }
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_SETFD, 0) != 0) {
      _exit(childSetupFailed);
    }
  }
  // Last, so that a signal unblocked here has the shortest time to reach a
  // handler of the caller's that this copy still has.
  if (!resetSignals()) {
    _exit(childSetupFailed);
  }
  execve(call.shell, call.argv.data(), environ);
  _exit(childExecFailed);
}

long groupOf(pid_t pid) {
  return static_cast<long>(getpgid(pid));
}

// One line on standard error, written whole by one write on descriptor 2 and
// resumed when a signal interrupts it; a line that cannot be written is lost
// and nothing else happens. Not through the caller's stderr stream: an
// interrupted write there sets the stream's error flag, after which Android
// 5.1's C library drops everything written to it, the caller's own lines too.
void announce(const char* tag, pid_t child, const char* flagName, bool flag) {
  int savedErrno = errno;
  char line[192];
  int length = snprintf(line, sizeof(line),
                        "%s caller=%ld child=%ld caller_group=%ld child_group=%ld %s=%d\n", tag,
                        static_cast<long>(getpid()), static_cast<long>(child),
                        static_cast<long>(getpgrp()), groupOf(child), flagName, flag ? 1 : 0);
  size_t size = length > 0 ? std::min(static_cast<size_t>(length), sizeof(line) - 1) : 0;
  for (size_t written = 0; written < size;) {
    ssize_t result = write(STDERR_FILENO, line + written, size - written);
    if (result > 0) {
      written += static_cast<size_t>(result);
    } else if (result == 0 || errno != EINTR) {
      break;
    }
  }
  errno = savedErrno;
}

bool launch(Call* call, bool* finished) {
  call->child = fork();
  if (call->child < 0) {
    return false;
  }
  if (call->child == 0) {
    becomePackageManager(*call);
  }
  if (finished != nullptr) {
    *finished = false;
  }
  call->writeEnd.reset();
  // The child sets its group too; whichever runs first, the group exists
  // before supervision starts. Once the child has executed, setpgid fails
  // with EACCES, so ask the kernel instead.
  call->ownGroup = setpgid(call->child, call->child) == 0 || getpgid(call->child) == call->child;
  announce("PM_CHILD", call->child, "own_group", call->ownGroup);
  return true;
}

// A descriptor that polls readable once the child has exited, so that the
// exit wakes the loop at once even while something else holds the pipe. Any
// failure (an old kernel, an old Android platform, no descriptor left) leaves
// the descriptor unset and the loop on its slices and naps.
void watchExit(Call* call) {
  *call->processFd.receive() = internal::openProcessDescriptor(call->child);
}

// Reads what the pipe holds now, at most readsPerBurst chunks, so that a
// flooding child cannot keep us from the exit and deadline checks.
// Returns false on a hard read error.
bool readBurst(Call* call) {
  char buffer[readChunkSize];
  for (int reads = 0; reads < readsPerBurst; ++reads) {
    ssize_t count = read(call->readEnd.get(), buffer, sizeof(buffer));
    if (count > 0) {
      appendCapped(&call->collected, buffer, static_cast<size_t>(count));
    } else if (count == 0) {
      call->pipeClosed = true;
      return true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;
    } else if (errno != EINTR) {
      call->readFailed = true;
      return false;
    }
  }
  return true;
}

// Sees the exit without reaping: the child must stay waitable until its
// group has been signalled (see cleanUp). Returns false when supervision ends.
bool checkExit(Call* call) {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  if (waitid(P_PID, static_cast<id_t>(call->child), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    call->completed = info.si_pid == call->child;
    return !call->completed;
  }
  if (errno == EINTR) {
    return true;
  }
  // ECHILD: something else in this process reaped our child.
  call->lostChild = errno == ECHILD;
  return false;
}

// Without a process descriptor, once the pipe is closed there is nothing to
// wait on but the exit itself, which follows end of file within
// microseconds: nap briefly and back off.
void napAfterEndOfFile(Call* call, int slice) {
  int64_t nap = std::min<int64_t>(call->napMicroseconds, int64_t{slice} * 1000);
  call->napMicroseconds =
      std::min<int64_t>(call->napMicroseconds * 2, pollSliceMilliseconds * 1000);
  timespec pause{static_cast<time_t>(nap / 1000000), static_cast<long>(nap % 1000000 * 1000)};
  nanosleep(&pause, nullptr);
}

// Sleeps until the pipe or the child has news or the slice ends, never past
// the deadline. A signal ends the wait early; the caller's next pass rechecks
// the clock, so a storm of signals cannot postpone the deadline. Returns
// false on error.
bool waitForNews(Call* call, int64_t remaining) {
  int slice = static_cast<int>(std::min<int64_t>(remaining, pollSliceMilliseconds));
  if (call->pipeClosed && call->processFd.get() < 0) {
    napAfterEndOfFile(call, slice);
    return true;
  }
  // poll skips an entry whose descriptor is negative.
  pollfd entries[] = {{call->pipeClosed ? -1 : call->readEnd.get(), POLLIN | POLLHUP, 0},
                      {call->processFd.get(), POLLIN, 0}};
  return poll(entries, 2, slice) >= 0 || errno == EINTR;
}

// The last slice ends at the deadline, and an exit during it may have left
// nothing on the pipe to wake us: look once more before calling it a timeout.
void endAtDeadline(Call* call) {
  if (checkExit(call)) {
    call->timedOut = true;
  }
}

void supervise(Call* call) {
  for (;;) {
    int64_t now;
    if (!readClock(&now)) {
      return;
    }
    if (now >= call->deadline) {
      endAtDeadline(call);
      return;
    }
    if (!call->pipeClosed && !readBurst(call)) {
      return;
    }
    if (!checkExit(call)) {
      return;
    }
    if (!readClock(&now)) {
      return;
    }
    if (call->deadline - now <= 0) {
      endAtDeadline(call);
      return;
    }
    if (!waitForNews(call, call->deadline - now)) {
      return;
    }
  }
}

void cleanUp(Call* call) {
  announce("PM_CLEANUP", call->child, "completed", call->completed);
  // The group first: while the leader is an unreaped zombie its pid, and so
  // the group id, cannot be reused, and whatever the child left running in its
  // group dies with it.
  if (call->ownGroup) {
    kill(-call->child, SIGKILL);
  }
  if (!call->completed) {
    kill(call->child, SIGKILL);
  }
  pid_t reaped;
  do {
    reaped = waitpid(call->child, &call->waitStatus, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != call->child) {
    call->completed = false;
    call->waitStatus = 0;
  }
}

// Takes what is left in the pipe without waiting for end of file: a process
// outside the child's group may hold the write end for as long as it likes.
void drain(Call* call, bool* finished) {
  if (!call->pipeClosed) {
    readBurst(call);
  }
  if (finished != nullptr) {
    *finished = call->completed;
  }
  call->readEnd.reset();
  call->processFd.reset();
}

bool reportOutcome(Call* call, std::string* output, bool* launchFailed) {
  if (output != nullptr) {
    *output = internal::shapeOutput(std::move(call->collected), call->timedOut);
  }
  bool exited = call->completed && WIFEXITED(call->waitStatus);
  if (launchFailed != nullptr && exited && WEXITSTATUS(call->waitStatus) == childExecFailed) {
    *launchFailed = true;
  }
  return exited && WEXITSTATUS(call->waitStatus) == 0 && !call->readFailed;
}

bool runPackageManager(const std::vector<std::string>& arguments, std::string* output,
                       bool* launchFailed, bool* finished) {
  if (finished != nullptr) {
    *finished = true;
  }
  if (output != nullptr) {
    output->clear();
  }
  if (launchFailed != nullptr) {
    *launchFailed = false;
  }
  Call call;
  int64_t start;
  if (!readClock(&start)) {
    return false;
  }
  call.deadline = start + internal::parseTimeoutMilliseconds(getenv("TALVERN_TEST_PM_TIMEOUT_MS"));
  if (!createPipe(&call)) {
    return false;
  }
  buildArgumentVector(&call, arguments);
  call.shell = absoluteOverride("TALVERN_TEST_PM_SHELL", defaultShell);
  // Reserved now so that nothing between fork and reap allocates: an
  // allocation failure there would leave the child unreaped.
  call.collected.reserve(outputLimit);
  if (!launch(&call, finished)) {
    return false;
  }
  watchExit(&call);
  supervise(&call);
  if (!call.lostChild) {
    cleanUp(&call);
  }
  drain(&call, finished);
  return reportOutcome(&call, output, launchFailed);
}

}  // namespace

bool runPackageManagerForTest(const std::vector<std::string>& arguments, std::string* output,
                              bool* launchFailed, bool* finished) {
  return runPackageManager(arguments, output, launchFailed, finished);
}

}  // namespace business_uid_holder
