// The built binary on POSIX systems: a process that cannot dump core (its core size limit and
// its /proc entries, read while it runs as another user).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::cli {
namespace {

TEST(CliBinaryTest, TheProcessCannotDumpCore) {
  // Run as another user, a process that made itself non-dumpable shows its /proc entries as
  // root's; that and its core size limit are what this reads while the chat waits for its
  // prompt on a pipe.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the binary as another user";
  }
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  std::string binary = CORVANE_BINARY_DIR "/corvane";
  std::vector<std::string> args = {binary, "--base-url", "https://gw.example.invalid/v1",
                                   "chat", "-m",         "m"};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "CORVANE_API_KEY=crv_secret",
                                  "CORVANE_CONFIG_DIR=/nonexistent/corvane-test"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(in[0], 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const rlimit some{1 << 20, 1 << 20};  // cores allowed until the program says otherwise
    ::setrlimit(RLIMIT_CORE, &some);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(126);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  const std::string proc = "/proc/" + std::to_string(pid);
  bool no_core_limit = false;
  bool undumpable = false;
  for (int i = 0; i < 200 && !(no_core_limit && undumpable); ++i) {
    std::ifstream limits(proc + "/limits");
    for (std::string line; std::getline(limits, line);) {
      if (line.starts_with("Max core file size")) {
        std::istringstream fields(line.substr(std::string("Max core file size").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        no_core_limit = soft == "0" && hard == "0";
      }
    }
    struct stat st {};
    undumpable = ::stat((proc + "/status").c_str(), &st) == 0 && st.st_uid == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(in[1]);  // the chat reads an empty prompt and ends
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  EXPECT_TRUE(no_core_limit);
  EXPECT_TRUE(undumpable);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 2) << wstatus;
}

}  // namespace
}  // namespace corvane::cli
