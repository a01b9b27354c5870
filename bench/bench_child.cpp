// The benchmark's child: as small as a program gets, so that its start-up
// does not hide the runner's own cost. Started as the runner's shell, it sees
// "sh" as argv[0] and "/bench/MODE" as argv[1]; started directly, it sees its
// own path as argv[0] and the same argv[1].
//   success         writes "Success\n", exits 0
//   silent          waits forever
//   flood           writes without end
//   bytes N         writes N bytes, exits 0
//   escaped FILE    starts a writer in a new session that keeps the output
//                   open (pid in FILE), then writes "Success <exit ns>" and
//                   exits 0
//   escaped FILE MS the same, but writes "Success\n" at once and exits
//                   silently MS ms later, its exit ns in FILE.exit

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

char block[65536];

void writeAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t count = write(STDOUT_FILENO, data, size);
    if (count <= 0) {
      _exit(3);
    }
    data += count;
    size -= static_cast<size_t>(count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 && strncmp(argv[1], "/bench/", 7) == 0 ? argv[1] + 7 : "";
  if (strcmp(mode, "success") == 0) {
    writeAll("Success\n", 8);
    return 0;
  }
  if (strcmp(mode, "silent") == 0) {
    for (;;) {
      pause();
    }
  }
  if (strcmp(mode, "flood") == 0 || strcmp(mode, "bytes") == 0) {
    memset(block, 'x', sizeof(block));
    bool endless = mode[0] == 'f';
    long long left = argc > 2 ? atoll(argv[2]) : 0;
    while (endless || left > 0) {
      size_t size = endless || left > static_cast<long long>(sizeof(block))
                        ? sizeof(block)
                        : static_cast<size_t>(left);
      writeAll(block, size);
      left -= static_cast<long long>(size);
    }
    return 0;
  }
  if (strcmp(mode, "escaped") == 0 && argc > 2) {
    int ready[2];
    if (pipe(ready) != 0) {
      return 4;
    }
    pid_t writer = fork();
    if (writer == 0) {
      setsid();
      char pid[32];
      int length = snprintf(pid, sizeof(pid), "%d", static_cast<int>(getpid()));
      int file = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (file < 0 || write(file, pid, static_cast<size_t>(length)) != length) {
        _exit(5);
      }
      close(file);
      if (write(ready[1], "R", 1) != 1) {
        _exit(6);
      }
      for (;;) {
        pause();
      }
    }
    close(ready[1]);
    char byte;
    if (writer < 0 || read(ready[0], &byte, 1) != 1) {
      return 7;
    }
    char line[64];
    if (argc > 3) {
      writeAll("Success\n", 8);
      long milliseconds = atol(argv[3]);
      timespec pause{milliseconds / 1000, milliseconds % 1000 * 1000000};
      nanosleep(&pause, nullptr);
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long exited = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    if (argc > 3) {
      char path[4096];
      if (snprintf(path, sizeof(path), "%s.exit", argv[2]) >= static_cast<int>(sizeof(path))) {
        return 8;
      }
      FILE* file = fopen(path, "w");
      if (file == nullptr || fprintf(file, "%lld", exited) <= 0 || fclose(file) != 0) {
        return 8;
      }
      return 0;
    }
    int length = snprintf(line, sizeof(line), "Success %lld\n", exited);
    writeAll(line, static_cast<size_t>(length));
    return 0;
  }
  return 2;
}
