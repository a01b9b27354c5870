"""The test harness's logic, as tables and the functions that read them:

  elf       one reading of the ELF files of every NDK ABI
  loader    the dynamic-section edit, the loader audit and the 16 KB audit
  guests    the qemu guests, one record each, and how one is booted
  console   a guest's console log, parsed into its checks
  releases  what each Android release needs and what must pass or fail on it
  systems   pulled /system directories: their layout, stage and guest
  runs      the guest runs: what each stages and runs, and each check's judgement
  plugin    the runs as tests for pytest (with pytest-xdist): progress, table
  matrix    the command line of scripts/android-system-test and the CI guests

The scripts under scripts/ are glue around these; the tests in
tests/loader_edit_test.py call them directly."""
