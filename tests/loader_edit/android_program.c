// A program with the shape of our Android executables as lld links them: a
// PIE for /system/bin/linker (linker64 on the 64-bit ABIs) with imports from
// libc, libm and libdl through the PLT and a relative relocation. Linked as a
// library, it stands for the shipped C++ runtime. It is read, never run. Each
// WITH_ macro plants one thing that some release's linker refuses or warns
// about.

int puts(const char* text);
double cos(double x);
void* dlopen(const char* file, int mode);

static int value = 1;
int* pointer = &value;

#if defined(WITH_TEXT_RELOCATION) && defined(__LP64__)
// An absolute address in the code: the loader must write to the text.
__asm__(".text\n.globl addressInText\naddressInText: .quad puts\n");
#elif defined(WITH_TEXT_RELOCATION)
__asm__(".text\n.globl addressInText\naddressInText: .long puts\n");
#endif

#if defined(WITH_THREAD_LOCAL)
__attribute__((used)) __thread int perThread = 1;
#endif

#if defined(WITH_EXTRA_LIBRARY)
int extra(void);
#endif

#if defined(WITH_VARIANT_PCS)
// An import that keeps other registers than the standard call: lld tells a
// lazy binder so with DT_AARCH64_VARIANT_PCS.
int variantCall(void);
#endif

int main(void) {
  puts("loaded");
#if defined(WITH_EXTRA_LIBRARY)
  extra();
#endif
#if defined(WITH_VARIANT_PCS)
  variantCall();
#endif
  return dlopen(0, 0) != 0 ? 1 : (int)cos(*pointer);
}
