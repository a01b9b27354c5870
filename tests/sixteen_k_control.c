// The control of a run on 16 KB pages: C alone, no C++ runtime, linked and
// edited as the programs under test. When this does not start, the system's
// own loader cannot run programs on such a kernel, whatever we built.
#include <unistd.h>

int main(void) {
  static const char line[] = "sixteen_k_control: started\n";
  return write(1, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) ? 0 : 1;
}
