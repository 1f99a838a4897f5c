/*
 * Starts kubectl as a child process and gives back its exit code, standard output and standard
 * error. kubectlRun does the work: it builds the child's environment and arguments, forks, then
 * reads two pipes until both end and reaps the child. kubectl cuts such a run down to its standard
 * output, or nullopt on a nonzero code, and haveKubectl and kubectlPrintLocal build on that.
 * kubectlRunAll shares a list of runs among worker threads, which meet only in an atomic counter.
 */
#include "tests/support/kubectl.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvo::testsupport {

KubectlRun kubectlRun(const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  KubectlRun run;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0) return run;
  if (pipe(errPipe) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return run;
  }
  // Never let the peer pick up a real cluster from the user's config. The
  // environment and arguments are made before the fork: the child of a
  // process with threads may only make async-signal-safe calls before exec.
  std::vector<std::pair<std::string, std::string>> overrides{{"KUBECONFIG", "/dev/null"}};
  overrides.insert(overrides.end(), env.begin(), env.end());
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : overrides) replaced = replaced || name == k;
    if (!replaced) envs.emplace_back(entry);
  }
  // The last setting of a name counts, as with setenv one after another.
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    // A caller's KUBECONFIG=/tmp/c puts that name in the list twice: i = 0 finds the later one and
    // is dropped, i = 1 is pushed, so the caller's value beats /dev/null.
    bool later = false;
    for (std::size_t j = i + 1; j < overrides.size(); ++j) later = later || overrides[j].first == overrides[i].first;
    if (!later) envs.push_back(overrides[i].first + "=" + overrides[i].second);
  }
  // Holds pointers into the strings of envs, so envs must not change from here until the exec.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>("kubectl")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    execvpe("kubectl", argv.data(), envp.data());
    // Reached only when the exec fails. _exit runs no exit handlers or static destructors of the
    // copied test program.
    _exit(127);
  }
  // With a write end still open in this process, read would never return 0 and the loop below
  // would not finish.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return run;
  }
  // Both streams at once, so neither pipe fills while the other is read.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP can come without POLLIN once the writer is gone; the read must still happen, as
      // its 0 is what closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll passes over an entry whose descriptor is negative.
        fds[i].fd = -1;
        open--;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<KubectlRun> kubectlRunAll(const std::vector<std::vector<std::string>>& runs) {
  std::vector<KubectlRun> out(runs.size());
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 6; ++w) {
      workers.emplace_back([&] {
        // next++ gives an index to one worker only, and out has its full size already, so the
        // slots need no lock and keep the order of runs. With two runs, the other workers draw 2
        // or more and end at once.
        for (std::size_t i; (i = next++) < runs.size();) out[i] = kubectlRun(runs[i]);
      });
    }
  }
  return out;
}

std::optional<std::string> kubectl(const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  KubectlRun r = kubectlRun(args, env);
  if (r.code != 0) return std::nullopt;
  return r.out;
}

bool haveKubectl() { return kubectl({"version", "--client"}).has_value(); }

std::vector<std::string> printLocalArgs(const std::string& file, const std::string& output) {
  return {"label", "--local", "-f", file, "peer=yes", "--overwrite", "-o", output};
}

std::optional<std::string> kubectlPrintLocal(const std::string& file, const std::string& output) {
  return kubectl(printLocalArgs(file, output));
}

}  // namespace kelvo::testsupport
