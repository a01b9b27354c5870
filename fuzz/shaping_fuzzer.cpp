// Fuzzes capture and output shaping. The first byte chooses the deadline
// flag and the chunk size; the rest is the child's output. Checks: the 2048
// byte bound, no control bytes but tab, line feed and carriage return, no
// trailing white space, the marker after a deadline, idempotence, and
// agreement with a plain reference.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "business_uid_holder/package_manager_internal.h"

namespace internal = business_uid_holder::internal;

namespace {

void check(bool condition) {
  if (!condition) {
    abort();
  }
}

bool isTrailing(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string reference(const std::string& stream, bool timedOut) {
  std::string text = stream.substr(0, 2048);
  if (timedOut) {
    text = text.substr(0, 2022) + "\n[package manager timeout]";
  }
  std::string out;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    out += byte < 0x20 && !(byte == 9 || byte == 10 || byte == 13) ? ' ' : c;
  }
  while (!out.empty() && isTrailing(out.back())) {
    out.pop_back();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  bool timedOut = data[0] & 1;
  size_t chunk = 1 + (data[0] >> 1) * 5;
  std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string collected;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    size_t piece = std::min(chunk, stream.size() - at);
    internal::appendCapped(&collected, stream.data() + at, piece);
  }
  check(collected == stream.substr(0, internal::outputLimit));

  std::string shaped = internal::shapeOutput(collected, timedOut);
  check(shaped.size() <= internal::outputLimit);
  for (char c : shaped) {
    unsigned char byte = static_cast<unsigned char>(c);
    check(byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r');
  }
  check(shaped.empty() || !isTrailing(shaped.back()));
  if (timedOut) {
    const std::string marker = "\n[package manager timeout]";
    check(shaped.size() >= marker.size() &&
          shaped.compare(shaped.size() - marker.size(), marker.size(), marker) == 0);
  }
  check(internal::shapeOutput(shaped, false) == shaped);
  check(shaped == reference(stream, timedOut));
  return 0;
}
