// Stand-ins for the libraries an Android executable of ours links against,
// one export each, built as libc.so, libm.so and libdl.so (and as
// libextra.so, which no Android 4.4 device has), and for the dynamic linker
// of a stand-in system. They carry symbol versions, as Android's own do, so
// that a program linked against them gets the version entries that the
// NDK's links get.

#if defined(STAND_IN_LIBC)
int puts(const char* text) {
  return text != 0;
}
#elif defined(STAND_IN_LIBM)
double cos(double x) {
  return x;
}
#if defined(__aarch64__)
// A function of another calling convention, as those of SVE or vector code.
__asm__(".variant_pcs variantCall");
int variantCall(void) {
  return 0;
}
#endif
#elif defined(STAND_IN_LIBDL)
void* dlopen(const char* file, int mode) {
  (void)file;
  (void)mode;
  return 0;
}
#elif defined(STAND_IN_LINKER)
// Only its class and machine, and for a 12 and later linker the text it
// prints without its configuration, are read.
const char linkerSays[] =
#if defined(WITH_CONFIGURATION_WARNING)
    "failed to find generated linker configuration";
#else
    "linker";
#endif
#elif defined(STAND_IN_EXTRA)
int extra(void) {
  return 0;
}
#endif
