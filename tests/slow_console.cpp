// Standard output as a slow console gives it to the process test, with the
// stream that Android's C library keeps in error once a write has failed.
// Linked into the process test, it takes std::cout's place before main.
//
// On a slow console (a serial line, an adb reader that lags) a write blocks,
// and a caught signal without SA_RESTART ends it with EINTR. The model makes
// that certain, whatever the machine: every line flushed while the storm's
// SIGALRM could be delivered fails so, and nothing is written after it.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/time.h>
#include <unistd.h>

#include <iostream>
#include <streambuf>
#include <string>

namespace {

// Whether a signal could end a write that blocked now: SIGALRM is caught
// without SA_RESTART and not blocked, and its interval timer runs.
bool stormCanInterrupt() {
  struct sigaction action {};
  sigset_t blocked;
  itimerval timer{};
  return sigaction(SIGALRM, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
         action.sa_handler != SIG_IGN && (action.sa_flags & SA_RESTART) == 0 &&
         sigprocmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGALRM) == 0 &&
         getitimer(ITIMER_REAL, &timer) == 0 &&
         (timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0);
}

class SlowConsole : public std::streambuf {
 protected:
  int overflow(int c) override {
    if (c != EOF) {
      pending_ += static_cast<char>(c);
    }
    return failed_ ? EOF : 0;
  }

  std::streamsize xsputn(const char* data, std::streamsize size) override {
    pending_.append(data, static_cast<size_t>(size));
    return failed_ ? 0 : size;
  }

  // The stream's one write of what it holds.
  int sync() override {
    std::string line;
    line.swap(pending_);
    if (failed_) {
      return -1;
    }
    if (stormCanInterrupt()) {
      failed_ = true;
      return -1;
    }
    for (size_t written = 0; written < line.size();) {
      ssize_t count = write(STDOUT_FILENO, line.data() + written, line.size() - written);
      if (count <= 0) {
        failed_ = true;
        return -1;
      }
      written += static_cast<size_t>(count);
    }
    return 0;
  }

 private:
  std::string pending_;
  bool failed_ = false;
};

SlowConsole console;

struct Installed {
  Installed() { std::cout.rdbuf(&console); }
} installed;

}  // namespace
