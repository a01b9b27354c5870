"""The test harness's logic, as tables and the functions that read them:

  elf       one reading of the ELF files of every NDK ABI
  loader    the dynamic-section edit, the loader audit and the 16 KB audit
  guests    the qemu guests, one record each, and how one is booted
  console   a guest's console log, parsed into its checks
  checks    the checks, one record each: command, programs, and what must
            pass or fail on which release or page size
  releases  a pulled system's release, and whether it may run on 16 KB pages
  systems   pulled /system directories: their layout, stage and guest
  properties  a system property area, as bionic lays it out
  device    a device from a pulled system: its root, logd, adbd, adb
  runs      the guest runs: what each stages and runs, and each check's judgement
  plugin    the runs as tests for pytest (with pytest-xdist): progress, table
  matrix    the command line of scripts/android-system-test and the CI guests

The scripts under scripts/ are glue around these; tests/harness_test.py and
tests/loader_edit_test.py call them directly."""

import os

# The source tree that holds this package.
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What it reads of that tree beside itself; a copy of the package (a planted
# fault's) needs them beside it.
READS = ("CMakePresets.json", os.path.join("tests", "platform_models.cmake"))
