#pragma once

// The signal mask as the kernel keeps it, 64 bits (bit n-1 for signal n),
// read and written with the raw system call: glibc's own sigprocmask would
// quietly drop signals 32 and 33, which the models must be able to block.

#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform_model {

constexpr uint64_t signalBit(int number) {
  return uint64_t{1} << (number - 1);
}

// Signals from..to, both included.
constexpr uint64_t signalRange(int from, int to) {
  return (to >= 64 ? ~uint64_t{0} : (uint64_t{1} << to) - 1) & ~((uint64_t{1} << (from - 1)) - 1);
}

inline uint64_t kernelBits(const sigset_t& set) {
  uint64_t bits = 0;
  memcpy(&bits, &set, sizeof(bits));
  return bits;
}

inline void toSigset(uint64_t bits, sigset_t* set) {
  memset(set, 0, sizeof(*set));
  memcpy(set, &bits, sizeof(bits));
}

inline int kernelMask(const uint64_t* next, uint64_t* old) {
  return static_cast<int>(syscall(SYS_rt_sigprocmask, SIG_SETMASK, next, old, sizeof(uint64_t)));
}

}  // namespace platform_model
