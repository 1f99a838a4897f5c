// What the real binary costs at start: which shared libraries it loads and
// whether it starts threads. Commands that make no request (version, help,
// completion served from a fresh discovery cache) load none of the HTTP or credential-store libraries and run
// on the main thread alone; a request command shows both checks can see it.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "internal/codec/path.h"
#include "process_support.h"
#include "tests/platform/emulator.h"

namespace kelvo::testing {
namespace {

#ifdef KELVO_SANITIZED
constexpr bool kSanitized = true;  // such builds link the program's libraries shared
#else
constexpr bool kSanitized = false;
#endif

// Commands that must start cheaply: shell completion runs one on every TAB.
const std::vector<std::vector<std::string>> kQuickCommands = {
    {"version"}, {"__complete", ""}, {"__complete", "get", ""}, {"help"}, {"completion", "bash"},
    {"volume", "put", "--help"},
};

// A request command, to an address where nothing listens.
const std::vector<std::string> kRequest = {"get", "jobs"};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options o;
    o.tokens = {{"k-1", "alice"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    // Completing a kind reads discovery from the disk cache while it is
    // fresh: the first TAB filled it, so the next ones make no request.
    ASSERT_EQ(runKelvo({"__complete", "get", ""}, quickEnv()).exitCode, 0);
  }
  TempDir home;
  std::unique_ptr<emulator::Server> server;
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("KELVO_API_URL", "http://127.0.0.1:1");
    extra.emplace("KELVO_API_KEY", "k-1");
    return baseEnv(home.path(), "", extra);
  }
  // The quick commands' environment: signed in to the emulator.
  std::map<std::string, std::string> quickEnv() { return env({{"KELVO_API_URL", server->baseURL()}}); }
};

// The file names the dynamic loader opened for the run, as LD_DEBUG=files
// reports them.
std::set<std::string> loadedLibraries(const std::vector<std::string>& args, std::map<std::string, std::string> e) {
  e["LD_DEBUG"] = "files";
  auto r = runKelvo(args, e);
  std::set<std::string> out;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("file=");
    if (at == std::string::npos) continue;
    auto end = line.find_first_of(" \t[;", at + 5);
    std::string path = line.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
    out.insert(codec::pathBase(path));
  }
  return out;
}

bool anyOf(const std::set<std::string>& libs, std::initializer_list<const char*> stems) {
  for (const auto& l : libs) {
    for (const char* s : stems) {
      if (l.rfind(s, 0) == 0) return true;
    }
  }
  return false;
}

TEST_F(Startup, QuickCommandsLoadOnlyTheCLibrary) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitized build links OpenSSL and the other libraries shared; "
                    "what the program loads at start is checked by the release build";
  }
  for (const auto& args : kQuickCommands) {
    auto libs = loadedLibraries(args, quickEnv());
    std::string shown;
    for (const auto& l : libs) shown += l + " ";
    EXPECT_FALSE(anyOf(libs, {"libcurl", "libsecret", "libglib", "libgio", "libgobject", "libssl", "libarchive"}))
        << args[0] << ": " << shown;
    // Everything else is linked into the program (cmake/program.cmake).
    for (const auto& l : libs) {
      EXPECT_TRUE(l == "libc.so.6" || l == "libm.so.6" || l == "ld-linux-x86-64.so.2") << args[0] << ": " << l;
    }
  }
  // The loader's report is read right: a request opens libcurl.
  EXPECT_TRUE(anyOf(loadedLibraries(kRequest, env()), {"libcurl"}));
}

// Runs kelvo with thread creation forbidden: a clone that makes a thread
// kills the process with SIGSYS. Returns the wait status.
int runWithoutThreads(const std::vector<std::string>& args, const std::map<std::string, std::string>& e) {
  std::string bin = kelvoBinary();
  std::vector<std::string> argStore = {bin};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  for (const auto& [k, v] : e) envStore.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  for (auto& v : envStore) envp.push_back(v.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      // clone3's flags sit in memory the filter cannot read: refuse it, so
      // the C library falls back to clone.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls between fork and exec: the parent has threads.
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(120);
    }
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(121);
  }
  ::close(devnull);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST_F(Startup, QuickCommandsStartNoThread) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the thread filter is written for x86-64";
#endif
  for (const auto& args : kQuickCommands) {
    int status = runWithoutThreads(args, quickEnv());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << args[0] << ": " << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                    : "exit " + std::to_string(WEXITSTATUS(status)));
  }
  // The filter bites: a request waits on the run, so its watcher starts.
  int status = runWithoutThreads(kRequest, env());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
}

// The code the quick commands run sits in the block the program's link puts
// ahead of the rest (cmake/program.cmake), so that a start faults in that
// block instead of pages spread over all of the text; code only requests run
// stays behind it.
TEST(StartupLayout, QuickCommandCodeIsPlacedTogether) {
  if (kSanitized) GTEST_SKIP() << "sanitized builds link the program without the start-up order";
  if (testsupport::runShell("command -v objdump >/dev/null 2>&1").status != 0) {
    KELVO_PEER_MISSING("objdump is not installed");
  }
  auto table = testsupport::runShell("objdump -t -C " + testsupport::shellQuote(kelvoBinary()));
  ASSERT_EQ(table.status, 0);
  // objdump -t: "ADDRESS FLAGS SECTION\tSIZE NAME"; the section of each name.
  std::map<std::string, std::string> sectionOf;
  std::istringstream in(table.out);
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos || line.find(" F ") == std::string::npos) continue;
    std::string section = line.substr(line.rfind(' ', tab) + 1, tab - line.rfind(' ', tab) - 1);
    std::istringstream rest(line.substr(tab + 1));
    std::string size, name;
    rest >> size >> std::ws;
    std::getline(rest, name);
    sectionOf.emplace(name, section);
  }
  const std::pair<const char*, const char*> cases[] = {
      {"main", ".text.quick"},
      {"kelvo::server::init()", ".text.quick"},
      {"kelvo::cli::newRoot(kelvo::cli::core::App&)", ".text.quick"},
      {"kelvo::transport::(anonymous namespace)::CurlTransport::roundTrip(kelvo::transport::Request&)", ".text"},
  };
  for (const auto& [function, section] : cases) {
    auto at = sectionOf.find(function);
    ASSERT_NE(at, sectionOf.end()) << function;
    EXPECT_EQ(at->second, section) << function;
  }
}

}  // namespace
}  // namespace kelvo::testing
