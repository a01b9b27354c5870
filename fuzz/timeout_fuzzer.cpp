// Fuzzes the deadline override parsing against a plain reference that does
// not use strtol: the result is always in range, and agrees with the rule
// "optional leading white space, one optional sign, base-10 digits and
// nothing after them, from 20 to 60000; else 60000".

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "business_uid_holder/package_manager_internal.h"

namespace internal = business_uid_holder::internal;

namespace {

bool isSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

int reference(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  size_t firstDigit = i;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Anything past a million is out of range anyway; stop growing there.
    value = value > 1000000 ? value : value * 10 + (text[i] - '0');
    ++i;
  }
  if (i == firstDigit || i != text.size()) {
    return internal::defaultTimeoutMilliseconds;
  }
  value = negative ? -value : value;
  if (value < internal::minimumTimeoutMilliseconds ||
      value > internal::maximumTimeoutMilliseconds) {
    return internal::defaultTimeoutMilliseconds;
  }
  return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The environment holds C strings: everything after a NUL is invisible.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  int parsed = internal::parseTimeoutMilliseconds(text.c_str());
  if (parsed < internal::minimumTimeoutMilliseconds ||
      parsed > internal::maximumTimeoutMilliseconds || parsed != reference(text)) {
    abort();
  }
  return 0;
}
