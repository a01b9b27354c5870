#pragma once

// What the C library under a test binary does differently from glibc, where
// the tests can see it. A native build links platform_native.cpp; each
// platform model (platform_models.cmake) links its own file instead, which
// also wraps the C library calls that it changes.

namespace platform_model {

struct Facts {
  const char* name;
  // Signals 32 to 41 belong to the C library, which may block or ignore them
  // in every program it starts.
  bool librarySignals;
  // SIG_SETMASK replaces signals 1 to 32 only: real-time signals that the
  // caller blocked stay blocked.
  bool realtimeMaskKept;
};

const Facts& current();

}  // namespace platform_model
