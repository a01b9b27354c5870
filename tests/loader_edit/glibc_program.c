// A glibc program for 32-bit ARM Linux, linked as a PIE by lld with both hash
// tables and symbol versions, so that the dynamic-section edit can be run on
// a real dynamic linker: its edited copy must print what the link output
// prints. It uses what an edit could break: imports through the PLT,
// versioned symbols of libc.so.6, relative relocations in a table of
// pointers, and a callback from the C library into the program.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* const words[] = {"linker", "edited", "dynamic", "section"};

static int byText(const void* left, const void* right) {
  return strcmp(*(const char* const*)left, *(const char* const*)right);
}

int main(void) {
  const char* sorted[sizeof(words) / sizeof(words[0])];
  memcpy(sorted, words, sizeof(words));
  qsort(sorted, sizeof(sorted) / sizeof(sorted[0]), sizeof(sorted[0]), byText);
  long sum = strtol("42", NULL, 10) + (long)strlen(sorted[0]);
  printf("glibc program: %s %s %s %s %ld\n", sorted[0], sorted[1], sorted[2], sorted[3], sum);
  return 0;
}
