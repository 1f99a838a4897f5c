// Signals that end the process remove its registered files (POSIX systems).
#include "internal/base/tempfiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelvo {
namespace {

struct Child {
  bool signalled = false;
  int signal = 0;
  int code = -1;
};

// Runs body in a forked child, which ends with exit code 0 unless a signal
// ends it first; the handlers it installs stay in the child.
template <class F>
Child inChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Child c;
  c.signalled = WIFSIGNALED(status);
  c.signal = c.signalled ? WTERMSIG(status) : 0;
  c.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

std::string tempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()))).string();
}

void touch(const std::string& path) { ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)); }

TEST(TempFiles, ASignalRemovesRegisteredFilesAndStillEndsTheProcess) {
  for (int sig : {SIGTERM, SIGHUP}) {
    std::string kept = tempPath("kelvo-kept-"), removed = tempPath("kelvo-removed-");
    Child c = inChild([&] {
      ::signal(sig, SIG_DFL);
      removeTempFilesOnSignals({SIGTERM, SIGHUP});
      touch(removed);
      touch(kept);
      int slot = registerTempFile(removed);
      int other = registerTempFile(kept);
      unregisterTempFile(other);  // its owner takes care of it
      if (slot < 0) ::_exit(3);
      ::raise(sig);
      ::_exit(4);
    });
    EXPECT_TRUE(c.signalled) << "exit code " << c.code;
    EXPECT_EQ(c.signal, sig);
    EXPECT_FALSE(std::filesystem::exists(removed)) << sig;
    EXPECT_TRUE(std::filesystem::exists(kept)) << sig;
    std::filesystem::remove(kept);
  }
}

TEST(TempFiles, AnInheritedIgnoredSignalStaysIgnored) {
  // As under nohup: SIGHUP neither ends the process nor removes its files.
  std::string file = tempPath("kelvo-nohup-");
  Child c = inChild([&] {
    ::signal(SIGHUP, SIG_IGN);
    removeTempFilesOnSignals({SIGTERM, SIGHUP});
    touch(file);
    registerTempFile(file);
    ::raise(SIGHUP);
  });
  EXPECT_FALSE(c.signalled);
  EXPECT_EQ(c.code, 0);
  EXPECT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace kelvo
