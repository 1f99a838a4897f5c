// Completion as a user meets it: bash (with bash-completion), zsh and fish
// run interactively on a pseudo-terminal with the scripts of `kelvo
// completion`, and TAB is pressed after `kelvo get jo` and `kelvo get job/`
// while the real binary asks the emulator.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "process_support.h"
#include "tests/platform/emulator.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// An interactive shell on a pseudo-terminal: what it writes is collected,
// what the test types reaches it as keys.
class PtyShell {
 public:
  PtyShell(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::vector<std::string> envStrings;
    for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    struct winsize ws = {24, 100, 0, 0};
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~PtyShell() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool started() const { return pid_ > 0; }

  // Reads until the output from `from` on holds needle and returns the
  // offset just past it; npos when the shell ends or a minute passes
  // without it (a hung shell fails the test instead of hanging it).
  std::size_t waitFor(std::string_view needle, std::size_t from) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::size_t at;
    while ((at = out_.find(needle, from)) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return std::string::npos;
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::string::npos;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return at + needle.size();
  }
  void type(std::string_view keys) { (void)!::write(fd_, keys.data(), keys.size()); }
  const std::string& output() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

constexpr std::string_view kPrompt = "kelvo-test$ ";

class ShellCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options o;
    o.tokens = {{"k-alice", "alice"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    for (const char* name : {"train-a", "train-b"}) {
      ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                               {"kind", "Job"},
                               {"metadata", {{"name", name}, {"namespace", "default"}}}}));
    }
    bin = home.path() + "/bin";
    fs::create_directories(bin);
    fs::create_symlink(kelvoBinary(), bin + "/kelvo");
  }

  std::map<std::string, std::string> env() {
    auto e = baseEnv(home.path(), bin,
                     {{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "k-alice"}, {"TERM", "xterm"}});
    e["XDG_CONFIG_HOME"] = home.path() + "/config";
    e["XDG_DATA_HOME"] = home.path() + "/data";
    e["ZDOTDIR"] = home.path() + "/zsh";
    return e;
  }

  // Types each line up to its TAB, waits until the shell has completed it,
  // then runs it behind printf, which prints each word in brackets.
  void expectCompletions(PtyShell& sh) {
    ASSERT_TRUE(sh.started());
    struct Case {
      std::string typed, shows, words;
    } cases[] = {
        {"kelvo get jo", "jobs", "[kelvo][get][jobs]"},
        {"kelvo get job/", "train-", "[kelvo][get][job/train-]"},
    };
    constexpr std::size_t npos = std::string::npos;
    std::size_t at = 0;
    for (const auto& c : cases) {
      ASSERT_NE(at = sh.waitFor(kPrompt, at), npos) << "no prompt before " << c.typed << ":\n" << sh.output();
      sh.type(c.typed + "\t");
      ASSERT_NE(sh.waitFor(c.shows, at), npos) << c.typed << ":\n" << sh.output();
      // Ctrl+A to the line's start, then a printf in front of the words.
      sh.type("\x01printf '[%s]' \r");
      ASSERT_NE(at = sh.waitFor(c.words, at), npos) << c.typed << ":\n" << sh.output();
    }
  }

  std::unique_ptr<emulator::Server> server;
  TempDir home;
  std::string bin;
};

TEST_F(ShellCompletion, Bash) {
  const std::string bashCompletion = "/usr/share/bash-completion/bash_completion";
  if (!have("bash") || !fs::exists(bashCompletion)) KELVO_PEER_MISSING("bash or bash-completion not installed");
  std::string rc = home.write("bashrc", "source " + bashCompletion + "\nsource <(kelvo completion bash)\nPS1='" +
                                            std::string(kPrompt) + "'\n");
  PtyShell sh({"/bin/bash", "--noprofile", "--rcfile", rc, "-i"}, env());
  expectCompletions(sh);
}

TEST_F(ShellCompletion, Zsh) {
  if (!have("zsh")) KELVO_PEER_MISSING("zsh not installed");
  home.write("zsh/.zshrc", "autoload -U compinit && compinit -u\nsource <(kelvo completion zsh)\nPS1='" +
                               std::string(kPrompt) + "'\n");
  PtyShell sh({"/usr/bin/zsh", "-i"}, env());
  expectCompletions(sh);
}

TEST_F(ShellCompletion, Fish) {
  if (!have("fish")) KELVO_PEER_MISSING("fish not installed");
  home.write("config/fish/config.fish", "set -g fish_greeting\nkelvo completion fish | source\n"
                                        "function fish_prompt; printf '%s' '" + std::string(kPrompt) + "'; end\n");
  PtyShell sh({"/usr/bin/fish", "-i"}, env());
  expectCompletions(sh);
}

// fish's own entry point, as its TAB calls it: nothing when the server is
// slower than the time limit, and the context names without a key.
TEST_F(ShellCompletion, FishEntryPointSilentWhenSlowAndContextsWithoutKey) {
  if (!have("fish")) KELVO_PEER_MISSING("fish not installed");
  auto run = [&](const std::string& line, std::map<std::string, std::string> e) {
    Process::Options o;
    o.args = {"-c", "kelvo completion fish | source; complete -C '" + line + "'"};
    o.env = std::move(e);
    Process p("/usr/bin/fish", o);
    return p.wait();
  };
  server->addFault(emulator::Fault::delayBy("GET", "/apis/kelvo.dev/v1/namespaces/default/jobs",
                                            std::chrono::seconds(3)));
  ProcessResult slow = run("kelvo get job/", env());
  EXPECT_EQ(slow.out, "");
  EXPECT_EQ(slow.err, "");

  home.write(".kelvo/config",
             "apiVersion: v1\nkind: Config\ncontexts:\n- name: lab\n  context: {cluster: c}\n"
             "- name: acme\n  context: {cluster: c}\n",
             0600);
  auto noKey = env();
  noKey.erase("KELVO_API_KEY");
  ProcessResult contexts = run("kelvo get --context ", noKey);
  EXPECT_EQ(contexts.out, "acme\nlab\n");
  EXPECT_EQ(contexts.err, "");
}

}  // namespace
}  // namespace kelvo::testing
