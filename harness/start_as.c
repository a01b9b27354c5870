#define _GNU_SOURCE
/* Starts a program as Android's init starts a service: as its own user,
 * with its groups and its ambient capabilities. A device's logd runs so
 * (AID_LOGD with SETGID, AUDIT_CONTROL and SYSLOG) and stops when started
 * as root. Built static for a device's guest (harness/device.py).
 *
 *   start_as UID GID GROUP,... CAPABILITY,... PROGRAM [ARGUMENT...]
 */
#include <grp.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static int numbers(char *list, unsigned long *out, int most) {
  int count = 0;
  for (char *item = strtok(list, ","); item != NULL && count < most; item = strtok(NULL, ","))
    out[count++] = strtoul(item, NULL, 10);
  return count;
}

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: start_as UID GID GROUP,... CAPABILITY,... PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  uid_t uid = strtoul(argv[1], NULL, 10);
  gid_t gid = strtoul(argv[2], NULL, 10);
  unsigned long listed[64];
  gid_t groups[64];
  int group_count = numbers(argv[3], listed, 64);
  for (int i = 0; i < group_count; i++)
    groups[i] = listed[i];
  unsigned long capabilities[64];
  int capability_count = numbers(argv[4], capabilities, 64);

  // The capabilities are kept across the change of user, then made the
  // only ones, and ambient so that they survive the exec.
  if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(group_count, groups) != 0 ||
      setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
    perror("start_as: the user");
    return 1;
  }
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2];
  memset(data, 0, sizeof data);
  for (int i = 0; i < capability_count; i++) {
    unsigned int bit = 1u << (capabilities[i] % 32);
    data[capabilities[i] / 32].permitted |= bit;
    data[capabilities[i] / 32].effective |= bit;
    data[capabilities[i] / 32].inheritable |= bit;
  }
  if (syscall(SYS_capset, &header, data) != 0) {
    perror("start_as: capset");
    return 1;
  }
  for (int i = 0; i < capability_count; i++) {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capabilities[i], 0, 0) != 0) {
      perror("start_as: an ambient capability");
      return 1;
    }
  }
  execv(argv[5], argv + 5);
  perror("start_as: exec");
  return 127;
}
