// Benchmarks of the package-manager runner against the fork/exec floor and
// against Python's subprocess.run. Every comparison is measured interleaved,
// round by round, in the same run, and quoted as a median and a ratio: the
// machine is shared and noisy, so no absolute time is a goal. Figure 6
// (growth) runs through Google Benchmark afterwards.

#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "business_uid_holder/package_manager.h"
#include "business_uid_holder/package_manager_internal.h"

// Runs one small child program through the runner, through plain fork and posix_spawn, and through
// a Python peer, and prints tables of the times taken. main sets up what the later functions
// share: the environment variables that steer the runner, the pid file path and the running peer.
// The figures then run in order, each collecting its numbers in Samples and printing rows. A call
// that leaves an escaped writer behind has to be followed by endWriter before the next one,
// because the pid file holds one pid at a time. main's exit status depends on that too, since it
// is 0 only when no child is left.
extern char** environ;

namespace {

// Both paths are fixed by the build. childPath has to be absolute: the runner ignores a shell
// override that does not start with '/' and would start its default shell instead.
const char* const childPath = BENCH_CHILD_PATH;
const char* const peerScript = BENCH_PEER_SCRIPT;
// Written by the escaped child, read and removed by endWriter, and read by onOverrun. The
// silent-exit variant adds a second file, this name plus ".exit".
std::string pidFile;

// The peer's process group: ended with everything else if the benchmark's
// own time bound strikes.
volatile pid_t peerGroup = 0;

// Only async-signal-safe calls: ends the peer and the escaped writer of the
// moment, whose pid is in the pid file.
void onOverrun(int) {
  // A group of 0 would make kill signal the benchmark's own group, and the -1 of a failed fork
  // would turn into pid 1.
  if (peerGroup > 0) {
    kill(-peerGroup, SIGKILL);
  }
  int file = open(pidFile.c_str(), O_RDONLY);
  // Zeroed, with the last byte never read into, so atoi gets a terminated string. A missing or
  // empty file ends nothing, and the test for more than 1 keeps out 0 (our own group) and pid 1.
  char digits[16] = {};
  if (file >= 0 && read(file, digits, sizeof(digits) - 1) > 0 && atoi(digits) > 1) {
    kill(atoi(digits), SIGKILL);
  }
  static const char message[] = "bench: over its time bound, stopped\n";
  ssize_t ignored = write(STDERR_FILENO, message, sizeof(message) - 1);
  (void)ignored;
  _exit(1);
}

// The monotonic clock is shared by all processes of the machine, and bench_child stamps its exit
// with the same one, so the two readings can be subtracted.
int64_t nowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double msSince(int64_t start) {
  return static_cast<double>(nowNs() - start) / 1e6;
}

// One measure's values over all rounds.
struct Samples {
  std::vector<double> values;
  void add(double value) { values.push_back(value); }
  double median() {
    // Sorts in place, so the order of the rounds is lost. With 200 values the result is index 100,
    // the upper of the two middle ones; with 15 it is index 7, the exact middle.
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
  }
  // Takes the maximum from the values themselves rather than from a start of 0, since deadline
  // samples can be negative.
  double worst() { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

struct Call {
  bool ok = false;
  // The runner sets this to true on entry, to false once the child is launched, and at the end to
  // whether it saw the child exit. True without ok can therefore also mean that no child was
  // started.
  bool finished = false;
  std::string output;
  double ms = 0;
};

// Mode and timeout reach the runner through the environment, which it reads anew on each call;
// both are set here every time, outside the measured span. A timeout outside the runner's accepted
// range would silently become its default.
Call runnerCall(const std::string& mode, const std::vector<std::string>& arguments, int timeoutMs) {
  setenv("TALVERN_TEST_PM_SCRIPT", ("/bench/" + mode).c_str(), 1);
  setenv("TALVERN_TEST_PM_TIMEOUT_MS", std::to_string(timeoutMs).c_str(), 1);
  Call call;
  int64_t start = nowNs();
  call.ok = business_uid_holder::runPackageManagerForTest(arguments, &call.output, nullptr,
                                                          &call.finished);
  call.ms = msSince(start);
  return call;
}

// The floor: fork, execve and waitpid of the same child, output discarded.
double bareForkExec() {
  int64_t start = nowNs();
  pid_t child = fork();
  if (child == 0) {
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    char* argv[] = {const_cast<char*>("bench_child"), const_cast<char*>("/bench/success"), nullptr};
    execve(childPath, argv, environ);
    // _exit, because exit would flush the copy of the parent's stdio buffers and print pending
    // table rows twice.
    _exit(127);
  }
  waitpid(child, nullptr, 0);
  return msSince(start);
}

// What capturing costs at least: fork and execve with the output on a pipe,
// a blocking read to end of file, then waitpid.
double forkAndRead() {
  int64_t start = nowNs();
  int ends[2];
  // execve closes the child's original ends, while the copy that dup2 puts on standard output does
  // not carry the flag and stays open.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return 0;
  }
  pid_t child = fork();
  if (child == 0) {
    dup2(ends[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>("bench_child"), const_cast<char*>("/bench/success"), nullptr};
    execve(childPath, argv, environ);
    _exit(127);
  }
  // Our own write end has to go first: as long as it is open, the read below can never reach end
  // of file.
  close(ends[1]);
  char buffer[512];
  while (read(ends[0], buffer, sizeof(buffer)) > 0 || errno == EINTR) {
  }
  close(ends[0]);
  waitpid(child, nullptr, 0);
  return msSince(start);
}

// posix_spawn with the output on a pipe, read to end of file, then waitpid.
double spawnAndRead() {
  int64_t start = nowNs();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return 0;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>("bench_child"), const_cast<char*>("/bench/success"), nullptr};
  pid_t child = 0;
  // Returns an error number rather than setting errno. Anything but 0 means there is no child, so
  // the read and the wait below are both skipped.
  int spawned = posix_spawn(&child, childPath, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  char buffer[512];
  while (spawned == 0 && (read(ends[0], buffer, sizeof(buffer)) > 0 || errno == EINTR)) {
  }
  close(ends[0]);
  if (spawned == 0) {
    waitpid(child, nullptr, 0);
  }
  return msSince(start);
}

// Ends the writer that an escaped child left behind and reaps it: we are a
// subreaper, so it is ours once its parent is gone.
void endWriter() {
  std::ifstream in(pidFile);
  // Stays 0 when the file is missing, which makes a second call harmless. That happens after
  // Peer::call has already ended the writer and its caller calls endWriter again.
  long pid = 0;
  in >> pid;
  // Removed before the kill, so that neither a later call nor onOverrun can act on a pid that has
  // been reaped and perhaps given to another process.
  unlink(pidFile.c_str());
  if (pid > 1) {
    kill(static_cast<pid_t>(pid), SIGKILL);
    waitpid(static_cast<pid_t>(pid), nullptr, 0);
  }
}

// Python's subprocess.run, one call per request, interleaved with ours.
class Peer {
 public:
  bool start() {
    int requests[2];
    int replies[2];
    // Close-on-exec keeps these ends out of the programs started later. A request end left open in
    // one of them would hide the end of file that stop relies on.
    if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) {
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // The peer leads its own group, so its pid is also the group id that onOverrun signals, and
      // that signal does not hit the benchmark itself.
      setpgid(0, 0);
      dup2(requests[0], STDIN_FILENO);
      dup2(replies[1], STDOUT_FILENO);
      execlp("python3", "python3", peerScript, childPath, static_cast<char*>(nullptr));
      _exit(127);
    }
    peerGroup = pid_;
    close(requests[0]);
    // With our copy of the write end closed, a peer that dies shows up in call as end of file
    // instead of an endless wait.
    close(replies[1]);
    to_ = requests[1];
    from_ = replies[0];
    return pid_ > 0;
  }

  // Returns the elapsed milliseconds and the outcome. When no answer comes
  // within boundMs, the escaped writer is ended so that a peer blocked on
  // end of file can return, and the outcome says so.
  std::pair<double, std::string> call(const std::string& request, int boundMs) {
    std::string line = request + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return {0, "peer gone"};
    }
    std::string reply;
    bool rescued = false;
    int64_t start = nowNs();
    while (reply.find('\n') == std::string::npos) {
      // Waits in slices of 100 ms so that the bound is checked even while nothing arrives. After
      // the rescue the loop keeps waiting, for the reply or for end of file.
      pollfd entry{from_, POLLIN, 0};
      if (poll(&entry, 1, 100) > 0) {
        char buffer[256];
        ssize_t count = read(from_, buffer, sizeof(buffer));
        if (count <= 0) {
          return {0, "peer gone"};
        }
        reply.append(buffer, static_cast<size_t>(count));
      } else if (!rescued && msSince(start) > boundMs) {
        rescued = true;
        endWriter();
      }
    }
    // A reply is one line, nanoseconds, a space and the outcome: "2500000 done\n" gives 2.5 and
    // "done". The time is the peer's own figure, so the pipe round trip measured from start is not
    // what is reported.
    double elapsed = atof(reply.c_str()) / 1e6;
    // Without a space, npos + 1 wraps to 0 and the whole line becomes the outcome. The loop above
    // guarantees a newline, so there is a character for pop_back to remove.
    std::string outcome = reply.substr(reply.find(' ') + 1);
    outcome.pop_back();
    if (rescued) {
      outcome += ", hung until the bench killed the descendant";
    }
    return {elapsed, outcome};
  }

  // Closing the request pipe is the peer's signal to end, and waitpid blocks until it has.
  // peerGroup is cleared only afterwards, so the time bound still covers a peer that hangs here.
  void stop() {
    close(to_);
    close(from_);
    waitpid(pid_, nullptr, 0);
    peerGroup = 0;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

void row(const char* name, double median, double worst, const std::string& note) {
  printf("| %-48s | %9.2f | %9.2f | %s |\n", name, median, worst, note.c_str());
}

void header(const char* title) {
  printf("\n### %s\n\n| measure | median ms | worst ms | note |\n|---|---:|---:|---|\n", title);
}

// 3.0 against a floor of 1.5 gives "2.00x the floor"; a floor of 0, as from an empty Samples,
// gives 0.00 instead of a division by zero.
std::string ratio(double value, double floor) {
  char text[32];
  snprintf(text, sizeof(text), "%.2fx the floor", floor > 0 ? value / floor : 0);
  return text;
}

void callOverhead(Peer* peer, int rounds) {
  Samples runner, slices, floor, capture, spawn, python, pythonSession;
  int wrong = 0;
  for (int round = 0; round < rounds; ++round) {
    Call call = runnerCall("success", {}, 5000);
    // The child writes "Success\n", but the runner strips trailing white space, so the comparison
    // is without the newline.
    wrong += call.ok && call.output == "Success" ? 0 : 1;
    runner.add(call.ms);
    // Makes the runner fail to get a process descriptor and fall back to its poll slices and naps.
    // Switched back right after the call, so that the next round's first measurement uses the
    // default again.
    business_uid_holder::internal::useProcessDescriptorsForTest(false);
    call = runnerCall("success", {}, 5000);
    business_uid_holder::internal::useProcessDescriptorsForTest(true);
    // Shares the counter with the call above; the sum is shown on the "runner" row.
    wrong += call.ok && call.output == "Success" ? 0 : 1;
    slices.add(call.ms);
    floor.add(bareForkExec());
    capture.add(forkAndRead());
    spawn.add(spawnAndRead());
    python.add(peer->call("plain success 5", 10000).first);
    pythonSession.add(peer->call("session success 5", 10000).first);
  }
  header("1. Call overhead: a child that prints \"Success\" and exits 0");
  double base = floor.median();
  row("fork + execve + waitpid (floor)", base, floor.worst(), "");
  row("fork + execve + pipe read to EOF + waitpid", capture.median(), capture.worst(),
      ratio(capture.median(), base));
  row("posix_spawn + pipe read to EOF + waitpid", spawn.median(), spawn.worst(),
      ratio(spawn.median(), base));
  row("runner", runner.median(), runner.worst(),
      ratio(runner.median(), base) + (wrong ? ", WRONG OUTCOMES: " + std::to_string(wrong) : ""));
  row("runner, slices only (forced)", slices.median(), slices.worst(),
      ratio(slices.median(), base));
  row("python subprocess.run", python.median(), python.worst(), ratio(python.median(), base));
  row("python subprocess.run, start_new_session", pythonSession.median(), pythonSession.worst(),
      ratio(pythonSession.median(), base));
}

void deadlinePrecision(Peer* peer, int rounds) {
  header("2. Deadline precision: a silent child; elapsed minus deadline");
  for (int deadline : {50, 200}) {
    Samples runner, python;
    std::string outcome;
    for (int round = 0; round < rounds; ++round) {
      Call call = runnerCall("silent", {}, deadline);
      // Can be slightly negative, because the runner cuts clock readings to whole milliseconds: a
      // start at 10.9 counts as 10, a 50 ms deadline then falls at 60.0, and the sample is -0.9.
      runner.add(call.ms - deadline);
      // The peer takes its timeout in seconds, so 50 becomes "0.050000".
      auto answer = peer->call("plain silent " + std::to_string(deadline / 1000.0), 10000);
      python.add(answer.first - deadline);
      outcome = answer.second;
    }
    std::string name = "runner, deadline " + std::to_string(deadline) + " ms";
    row(name.c_str(), runner.median(), runner.worst(), "");
    name = "python subprocess.run, timeout " + std::to_string(deadline) + " ms";
    row(name.c_str(), python.median(), python.worst(), outcome);
  }
}

void escapedDescendant(Peer* peer, int rounds) {
  Samples runner;
  int wrong = 0;
  for (int round = 0; round < rounds; ++round) {
    Call call = runnerCall("escaped", {pidFile}, 5000);
    int64_t returned = nowNs();
    // The child wrote its exit time just before exiting.
    long long exited = atoll(call.output.c_str() + std::min<size_t>(8, call.output.size()));
    // Output shorter than the eight characters of "Success " leaves an empty string, which atoll
    // turns into 0 and this line counts as wrong.
    wrong += call.ok && call.finished && exited > 0 ? 0 : 1;
    runner.add(static_cast<double>(returned - exited) / 1e6);
    endWriter();
  }
  header("3. Exit detection while an escaped descendant holds the pipe: exit to return");
  row("runner, exit right after the output", runner.median(), runner.worst(),
      wrong ? "WRONG OUTCOMES: " + std::to_string(wrong) : "");
  // A silent exit 20 ms after the output: nothing on the pipe announces it.
  for (bool descriptors : {true, false}) {
    business_uid_holder::internal::useProcessDescriptorsForTest(descriptors);
    Samples silent;
    int silentWrong = 0;
    for (int round = 0; round < rounds; ++round) {
      // The child exits 20 ms after its output while the writer keeps the pipe open. On slices
      // alone the runner has by then begun a 100 ms sleep, so it notices the exit about 80 ms
      // late.
      Call call = runnerCall("escaped", {pidFile, "20"}, 5000);
      // Taken before the exit file is opened, so that reading it does not count as detection time.
      int64_t returned = nowNs();
      std::ifstream exitFile(pidFile + ".exit");
      long long exited = 0;
      exitFile >> exited;
      // Removed each round, so that a failed round cannot pick up the previous exit time, and so
      // that rmdir in main finds the directory empty.
      unlink((pidFile + ".exit").c_str());
      silentWrong += call.ok && call.finished && call.output == "Success" && exited > 0 ? 0 : 1;
      silent.add(static_cast<double>(returned - exited) / 1e6);
      endWriter();
    }
    row(descriptors ? "runner, silent exit, process descriptor"
                    : "runner, silent exit, slices only (forced)",
        silent.median(), silent.worst(),
        silentWrong   ? "WRONG OUTCOMES: " + std::to_string(silentWrong)
        : descriptors ? "woken by the exit"
                      : "at most one poll slice");
  }
  business_uid_holder::internal::useProcessDescriptorsForTest(true);
  for (const char* session : {"plain", "session"}) {
    // The bound of 3 s leaves room beyond the 1 s timeout. A peer still silent by then is waiting
    // on the pipe, and call frees it by ending the writer.
    auto answer = peer->call(std::string(session) + " escaped 1 " + pidFile, 3000);
    endWriter();
    std::string name = std::string("python subprocess.run, timeout 1 s") +
                       (session[0] == 's' ? ", start_new_session" : "");
    // There is a single call per variant, so the same value fills the median and the worst column.
    row(name.c_str(), answer.first, answer.first, "whole call: " + answer.second);
  }
}

// The first three fields are running totals of which only differences mean something; residentKb
// is the size at that moment.
struct Usage {
  int64_t cpuUs;
  long wakeUps;
  long long bytesRead;
  long residentKb;
};

Usage usageNow() {
  rusage self{};
  // Covers this process alone, so the CPU time a flooding child burns is not charged to the
  // runner.
  getrusage(RUSAGE_SELF, &self);
  Usage usage{};
  usage.cpuUs = (static_cast<int64_t>(self.ru_utime.tv_sec) + self.ru_stime.tv_sec) * 1000000 +
                self.ru_utime.tv_usec + self.ru_stime.tv_usec;
  // Voluntary context switches: the process gave up the CPU to wait, which stands for one sleep
  // and wake-up of the runner's loop.
  usage.wakeUps = self.ru_nvcsw;
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    // Bytes returned by read calls, pipes included. The small reads of /proc made here are counted
    // as well, and the value stays 0 if the file cannot be read.
    if (key == "rchar:") {
      usage.bytesRead = value;
    }
  }
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // statm counts in pages: with pages of 4096 bytes, 500 resident pages are 2000 KB.
  usage.residentKb = resident * (sysconf(_SC_PAGESIZE) / 1024);
  return usage;
}

void idleAndFlood() {
  printf("\n### 4-5. The caller's cost over a 2-second deadline\n\n");
  printf("| child | wake-ups per s | CPU %% of wall | MB read per s | resident KB change |\n");
  printf("|---|---:|---:|---:|---:|\n");
  for (const char* mode : {"silent", "flood"}) {
    Usage before = usageNow();
    // Neither child exits by itself, so the call lasts the whole 2 seconds and ends by the
    // deadline.
    Call call = runnerCall(mode, {}, 2000);
    Usage after = usageNow();
    double seconds = call.ms / 1000;
    // CPU microseconds over wall microseconds: 20000 used in a call of 2000 ms gives 100 * 20000 /
    // 2000000 = 1.00 percent.
    printf("| %s | %.1f | %.2f | %.1f | %ld |\n", mode, (after.wakeUps - before.wakeUps) / seconds,
           100.0 * static_cast<double>(after.cpuUs - before.cpuUs) / (call.ms * 1000),
           static_cast<double>(after.bytesRead - before.bytesRead) / 1e6 / seconds,
           after.residentKb - before.residentKb);
  }
}

// Figure 6, through Google Benchmark: cost against the work.
void growthWithArguments(benchmark::State& state) {
  // Built before the loop, so that filling up to 10000 strings is not part of the measured time.
  std::vector<std::string> arguments(static_cast<size_t>(state.range(0)), "argument");
  for (auto _ : state) {
    Call call = runnerCall("success", arguments, 60000);
    if (!call.ok) {
      state.SkipWithError("wrong outcome");
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void growthWithOutput(benchmark::State& state) {
  std::vector<std::string> arguments{std::to_string(state.range(0))};
  for (auto _ : state) {
    Call call = runnerCall("bytes", arguments, 60000);
    // However much the child writes, at most 2048 characters may come back. The runner reads and
    // drops the rest, so the larger sizes measure reading and not a growing string.
    if (!call.ok || call.output.size() > 2048) {
      state.SkipWithError("wrong outcome");
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

int main(int argc, char** argv) {
  // Escaped writers come back to us once their parent is gone.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  signal(SIGALRM, onOverrun);
  // Ten minutes for the whole run, the growth figures included, since the alarm is not cancelled
  // after the peer has stopped.
  alarm(600);
  // A writable array, because mkdtemp replaces the X characters in place; the result is used again
  // for the pid file and for rmdir.
  char directory[] = "/tmp/package-manager-bench.XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    return 1;
  }
  pidFile = std::string(directory) + "/writer.pid";
  setenv("TALVERN_TEST_PM_SHELL", childPath, 1);
  // The runner's diagnostic lines are not what is measured here.
  if (freopen("/dev/null", "w", stderr) == nullptr) {
    return 1;
  }

  Peer peer;
  if (!peer.start()) {
    return 1;
  }
  callOverhead(&peer, 200);
  deadlinePrecision(&peer, 15);
  escapedDescendant(&peer, 10);
  idleAndFlood();
  peer.stop();
  fflush(stdout);

  printf("\n### 6. Growth (Google Benchmark)\n\n");
  // Pushes the heading out before Google Benchmark starts its own report, so that the two appear
  // in order.
  fflush(stdout);
  benchmark::RegisterBenchmark("arguments", growthWithArguments)
      ->Arg(0)
      ->Arg(100)
      ->Arg(10000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("output_bytes", growthWithOutput)
      ->Arg(0)
      ->Arg(2048)
      ->Arg(1 << 20)
      ->Arg(100 << 20)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Succeeds only on an empty directory, which holds once endWriter and the exit-file unlink have
  // removed their files.
  rmdir(directory);
  // Nothing may be left behind: every child has been reaped.
  return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD ? 0 : 1;
}
