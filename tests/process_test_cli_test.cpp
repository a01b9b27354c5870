// Black-box tests of the process test program's own failure paths and of its
// fixture role, run as a separate process exactly as a user or the runner
// would start it.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_helpers.h"

namespace {

using child_helpers::sleepMilliseconds;

struct Finished {
  int status = 0;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char directory[] = "/tmp/process-test-cli.XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    directory_ = directory;
    pidFile_ = directory_ + "/writer.pid";
  }

  void TearDown() override {
    // Every descendant, writers included, has ended and been reaped.
    EXPECT_TRUE(reapDescendants()) << "a process was left running";
    EXPECT_EQ(system(("rm -rf '" + directory_ + "'").c_str()), 0);
  }

  // Starts the program with `arguments`; `environment` entries of the form
  // "NAME=value" are set and bare "NAME" entries removed.
  pid_t start(const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment, bool closeStdout = false) {
    pid_t child = fork();
    if (child == 0) {
      for (const char* name : {"TALVERN_PROCESS_TEST_WORK_ROOT", "TALVERN_PROCESS_TEST_TIMEOUT_MS",
                               "TALVERN_TEST_PM_WRITER_PID"}) {
        unsetenv(name);
      }
      for (const std::string& entry : environment) {
        size_t equals = entry.find('=');
        if (equals == std::string::npos) {
          unsetenv(entry.c_str());
        } else {
          setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
      }
      int out = open((directory_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open((directory_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      if (closeStdout) {
        close(STDOUT_FILENO);
      }
      std::vector<char*> argv{const_cast<char*>(PROCESS_TEST_PATH)};
      for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
      }
      argv.push_back(nullptr);
      execv(PROCESS_TEST_PATH, argv.data());
      _exit(99);
    }
    return child;
  }

  // Waits up to ten seconds; a program that does not end then is killed.
  Finished finish(pid_t child) {
    Finished result;
    for (int tries = 0; tries < 1000 && waitpid(child, &result.status, WNOHANG) == 0; ++tries) {
      sleepMilliseconds(10);
    }
    if (kill(child, 0) == 0 && waitpid(child, &result.status, WNOHANG) == 0) {
      kill(child, SIGKILL);
      waitpid(child, &result.status, 0);
      ADD_FAILURE() << "the program did not end";
    }
    result.out = slurp(directory_ + "/stdout");
    result.err = slurp(directory_ + "/stderr");
    return result;
  }

  Finished runProgram(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, bool closeStdout = false) {
    return finish(start(arguments, environment, closeStdout));
  }

  // Orphans come to us as subreaper; collects them for up to two seconds.
  static bool reapDescendants() {
    for (int tries = 0; tries < 200; ++tries) {
      pid_t reaped = waitpid(-1, nullptr, WNOHANG);
      if (reaped < 0 && errno == ECHILD) {
        return true;
      }
      if (reaped == 0) {
        sleepMilliseconds(10);
      }
    }
    return false;
  }

  std::string directory_;
  std::string pidFile_;
};

bool abortedWith(const Finished& result, const std::string& condition) {
  return WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGABRT &&
         result.err.find("Assertion `" + condition + "' failed") != std::string::npos;
}

TEST_F(ProgramTest, DriverSettings_rejectedWithTheConditionText) {
  const std::string timeoutCondition =
      "end != selected && *end == '\\0' && timeoutMilliseconds >= 200 && "
      "timeoutMilliseconds <= 5000";
  const std::string rootCondition = "workRoot[0] == '/'";
  struct Row {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string condition;
  } rows[] = {
      {{}, {"TALVERN_PROCESS_TEST_TIMEOUT_MS=199"}, timeoutCondition},
      {{}, {"TALVERN_PROCESS_TEST_TIMEOUT_MS=5001"}, timeoutCondition},
      {{}, {"TALVERN_PROCESS_TEST_TIMEOUT_MS="}, timeoutCondition},
      {{}, {"TALVERN_PROCESS_TEST_TIMEOUT_MS=250ms"}, timeoutCondition},
      {{}, {"TALVERN_PROCESS_TEST_TIMEOUT_MS=0x12c"}, timeoutCondition},
      // Not the option itself, so the normal sequence and its timeout rule.
      {{"--production-timeout=1"}, {"TALVERN_PROCESS_TEST_TIMEOUT_MS=x"}, timeoutCondition},
      {{"--production-timeout", "x"}, {"TALVERN_PROCESS_TEST_TIMEOUT_MS=x"}, timeoutCondition},
      // A fixture path behind a directory is no fixture: the driver runs.
      {{"/dir/fixture/success"}, {"TALVERN_PROCESS_TEST_TIMEOUT_MS=x"}, timeoutCondition},
      {{}, {"TALVERN_PROCESS_TEST_WORK_ROOT="}, rootCondition},
      {{}, {"TALVERN_PROCESS_TEST_WORK_ROOT=relative/root"}, rootCondition},
  };
  mkdir((directory_ + "/root").c_str(), 0700);
  for (const Row& row : rows) {
    // A later entry of the same name wins, so a row's own root overrides this.
    std::vector<std::string> environment{"TALVERN_PROCESS_TEST_WORK_ROOT=" + directory_ + "/root"};
    environment.insert(environment.end(), row.environment.begin(), row.environment.end());
    Finished result = runProgram(row.arguments, environment);
    EXPECT_TRUE(abortedWith(result, row.condition)) << row.environment.back() << "\n" << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(ProgramTest, Fixtures_direct) {
  // The fixture role sets nothing up: no work directory appears in the root.
  const std::string root = directory_ + "/root";
  mkdir(root.c_str(), 0700);
  Finished success = runProgram({"/fixture/success", "install", "-r", "/unused-test.apk"},
                                {"TALVERN_PROCESS_TEST_WORK_ROOT=" + root});
  EXPECT_EQ(rmdir(root.c_str()), 0) << "the fixture role created something in the work root";
  EXPECT_TRUE(WIFEXITED(success.status) && WEXITSTATUS(success.status) == 0);
  EXPECT_EQ(success.out, "Success\n");

  Finished failure = runProgram({"/fixture/failure"}, {});
  EXPECT_TRUE(WIFEXITED(failure.status) && WEXITSTATUS(failure.status) == 7);
  EXPECT_EQ(failure.out, "");

  Finished flood = runProgram({"/fixture/flood"}, {}, /*closeStdout=*/true);
  EXPECT_TRUE(WIFEXITED(flood.status) && WEXITSTATUS(flood.status) == 0);
}

TEST_F(ProgramTest, WriterWithoutPidFileVariable_endsBothProcesses) {
  Finished result = runProgram({"/fixture/owned-writer"}, {"TALVERN_TEST_PM_WRITER_PID"});
  EXPECT_TRUE(abortedWith(result, "read(ready[0], &value, 1) == 1 && value == 'R'")) << result.err;
  EXPECT_NE(result.err.find("Assertion `path' failed"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

TEST_F(ProgramTest, Writers_recordTheirPidAndChooseTheirGroup) {
  struct Row {
    std::string argument;
    bool escapes;
  } rows[] = {
      {"/fixture/", true},
      {"/fixture/Success", true},
      {"/fixture/escaped-writer-timeout", true},
      {"/fixture/owned-writer", false},
  };
  for (const Row& row : rows) {
    // A longer earlier content must not survive the writer's truncation.
    std::ofstream(pidFile_) << "123456789012345678";
    pid_t fixture = start({row.argument}, {"TALVERN_TEST_PM_WRITER_PID=" + pidFile_});
    pid_t writer = 0;
    for (int tries = 0; tries < 500 && writer == 0; ++tries) {
      std::string text = slurp(pidFile_);
      if (text != "123456789012345678" && !text.empty()) {
        EXPECT_EQ(text, std::to_string(atol(text.c_str()))) << "digits only";
        writer = static_cast<pid_t>(atol(text.c_str()));
      }
      sleepMilliseconds(10);
    }
    ASSERT_GT(writer, 1) << row.argument;
    if (row.escapes) {
      EXPECT_EQ(getpgid(writer), writer) << row.argument;
      EXPECT_EQ(getsid(writer), writer) << row.argument;
    } else {
      EXPECT_EQ(getpgid(writer), getpgid(fixture)) << row.argument;
    }
    // Both wait forever: neither has ended by itself.
    EXPECT_EQ(waitpid(fixture, nullptr, WNOHANG), 0) << row.argument;
    kill(writer, SIGKILL);
    kill(fixture, SIGKILL);
    Finished result = finish(fixture);
    EXPECT_EQ(result.out, "") << row.argument;
    EXPECT_TRUE(reapDescendants());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writers orphaned by a fixture come to us, so that none is left behind.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
