#include "pipe_birth.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> bornCount{0};
std::atomic<int> inheritableCount{0};

// Looks before anything else of the caller's can run: this is the instant in
// which another thread's exec would inherit an end.
void inspect(int result, const int ends[2]) {
  if (result != 0) {
    return;
  }
  int saved = errno;
  ++bornCount;
  for (int i = 0; i < 2; ++i) {
    int flags = fcntl(ends[i], F_GETFD);
    if (flags < 0 || !(flags & FD_CLOEXEC)) {
      ++inheritableCount;
    }
  }
  errno = saved;
}

}  // namespace

extern "C" int __real_pipe(int ends[2]);
extern "C" int __real_pipe2(int ends[2], int flags);

extern "C" int __wrap_pipe(int ends[2]) {
  int result = __real_pipe(ends);
  inspect(result, ends);
  return result;
}

extern "C" int __wrap_pipe2(int ends[2], int flags) {
  int result = __real_pipe2(ends, flags);
  inspect(result, ends);
  return result;
}

namespace pipe_birth {

void reset() {
  bornCount = 0;
  inheritableCount = 0;
}

int born() {
  return bornCount;
}

int bornInheritable() {
  return inheritableCount;
}

}  // namespace pipe_birth
