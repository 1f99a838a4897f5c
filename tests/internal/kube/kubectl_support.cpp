/*
 * Runs kubectl in a child process and collects its standard output through a pipe, giving a result
 * when it exits with zero; the version probe and the local label command are built on that call.
 */
#include "tests/internal/kube/kubectl_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kelvo::kube::testing {

std::optional<std::string> kubectl(const std::vector<std::string>& args,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (std::FILE* devnull = std::fopen("/dev/null", "w")) dup2(fileno(devnull), 2);
    // Never let the peer pick up a real cluster from the user's config.
    setenv("KUBECONFIG", "/dev/null", 1);
    // Applied after the default, so a caller's KUBECONFIG wins.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>("kubectl")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("kubectl", argv.data());
    // Reached when execvp fails; _exit skips the exit handlers inherited from the parent, and 127
    // becomes nullopt there.
    _exit(127);
  }
  // With this end left open, read would never see end of file.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // Output is drained before waiting, since a child blocked on a full pipe would not exit.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool haveKubectl() { return kubectl({"version", "--client"}).has_value(); }

std::optional<std::string> kubectlPrintLocal(const std::string& file, const std::string& output) {
  return kubectl({"label", "--local", "-f", file, "peer=yes", "--overwrite", "-o", output});
}

}  // namespace kelvo::kube::testing
