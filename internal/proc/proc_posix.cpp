#include "internal/proc/proc.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "internal/base/strings.h"
#include "internal/proc/system.h"

extern char** environ;

namespace kelvo::proc {

namespace {

// Lower-case, as the errno texts of other tools ("exec format error").
std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// One redirected stream: the descriptor the child gets as 0, 1 or 2, and our
// end of the pipe when the stream has no descriptor of its own.
struct plumbing {
  int childFd = -1;
  int ourEnd = -1;
  bool ownsChildFd = false;
};

Status pipeFor(bool childReads, plumbing& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", errnoText(errno)));
  p.childFd = childReads ? fds[0] : fds[1];
  p.ourEnd = childReads ? fds[1] : fds[0];
  p.ownsChildFd = true;
  return {};
}

void copyOut(int fd, Writer* w) {
  char buf[16 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A failing writer still drains the pipe, so the child never blocks on it.
    (void)w->write(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

void copyIn(Reader* r, int fd) {
  // A child that stops reading makes the write fail with EPIPE; with the
  // signal blocked on this thread it cannot end the whole process.
  sigset_t pipeSig;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);
  char buf[16 * 1024];
  bool open = true;
  while (open) {
    auto n = r->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    std::size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        open = false;
        break;
      }
      off += static_cast<std::size_t>(w);
    }
  }
  // The child sees the end of its input.
  ::close(fd);
}

}  // namespace

std::string detail::signalName(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "signal " + std::to_string(sig);
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  return lowerFirst(d);
}

Result<std::string> findProgram(const std::string& name) {
  Error notFound = errorf("exec: \"{}\": executable file not found in $PATH", name);
  if (name.empty()) return fail(notFound);
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return fail(errorf("exec: \"{}\": {}", name, errnoText(errno == 0 ? ENOENT : errno)));
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view path = pathEnv == nullptr ? "" : pathEnv;
  while (true) {
    std::size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return fail(notFound);
}

struct Child::State {
  pid_t pid = -1;
  bool ownGroup = false;
  std::mutex mu;
  bool reaped = false;
  bool waited = false;
  std::vector<std::thread> pumps;
};

void Child::endUnlessWaited() {
  if (s_ && !s_->waited) {
    signal(SIGKILL);
    (void)wait();
  }
}

pid_t Child::pid() const { return s_ ? s_->pid : -1; }

void Child::signal(int sig) {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  if (!s_->reaped) ::kill(s_->ownGroup ? -s_->pid : s_->pid, sig);
}

Result<ExitStatus> Child::wait() {
  if (!s_ || s_->waited) return fail(newError("wait: the child was already waited for"));
  s_->waited = true;
  // Wait without reaping first, so that a concurrent signal() never hits a
  // pid the system has already handed to another process.
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  int status = 0;
  int waitErr = 0;
  {
    std::lock_guard lk(s_->mu);
    // The unreaped leader keeps its pid, the group's id, from being reused.
    if (rc == 0 && s_->ownGroup) ::kill(-s_->pid, SIGKILL);
    pid_t w;
    while ((w = ::waitpid(s_->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w < 0) waitErr = errno;
    s_->reaped = true;
  }
  // The piped outputs end when the child (and whatever it left running with
  // them) has closed them.
  for (std::thread& t : s_->pumps) {
    if (t.joinable()) t.join();
  }
  s_->pumps.clear();
  if (waitErr != 0) return fail(errorf("wait: {}", errnoText(waitErr)));
  ExitStatus es;
  if (WIFEXITED(status)) {
    es.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    es.code = -1;
    es.signal = WTERMSIG(status);
    es.coreDumped = WCOREDUMP(status);
  }
  return es;
}

Result<Child> Child::start(const Options& opts) {
  if (opts.argv.empty()) return fail(newError("exec: no command"));
  auto path = findProgram(opts.argv[0]);
  if (!path) return fail(path.error());

  plumbing in, out, err;
  auto closeAll = [&] {
    for (plumbing* p : {&in, &out, &err}) {
      closeFd(p->ourEnd);
      if (p->ownsChildFd) closeFd(p->childFd);
    }
  };
  if (opts.in) {
    if (opts.in->fd() >= 0) {
      in.childFd = opts.in->fd();
    } else if (auto st = pipeFor(true, in); !st) {
      closeAll();
      return fail(st.error());
    }
  }
  for (auto [w, p] : {std::pair{opts.out, &out}, std::pair{opts.err, &err}}) {
    if (!w) continue;
    if (w->fd() >= 0) {
      p->childFd = w->fd();
    } else if (auto st = pipeFor(false, *p); !st) {
      closeAll();
      return fail(st.error());
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in.childFd >= 0) posix_spawn_file_actions_adddup2(&actions, in.childFd, 0);
  if (out.childFd >= 0) posix_spawn_file_actions_adddup2(&actions, out.childFd, 1);
  if (err.childFd >= 0) posix_spawn_file_actions_adddup2(&actions, err.childFd, 2);
  // Only the standard streams go along. Descriptors that a library opened
  // without close-on-exec (a listening socket, an API connection) would
  // otherwise outlive the command in whatever the child leaves running.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Whatever this process blocks (a signal-waiting thread) or ignores
  // (SIGPIPE, SIGINT while it waits) must not carry over into the program:
  // it gets an empty mask and default dispositions, as from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.ownProcessGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const std::string& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (opts.env) {
    for (const std::string& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return fail(errorf("fork/exec {}: {}", *path, errnoText(rc)));
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->ownGroup = opts.ownProcessGroup;
  // The child holds its own copies; ours would keep the pipes open forever.
  for (plumbing* p : {&in, &out, &err}) {
    if (p->ownsChildFd) closeFd(p->childFd);
  }
  if (in.ourEnd >= 0) state->pumps.emplace_back(copyIn, opts.in, in.ourEnd);
  if (out.ourEnd >= 0) state->pumps.emplace_back(copyOut, out.ourEnd, opts.out);
  if (err.ourEnd >= 0) state->pumps.emplace_back(copyOut, err.ourEnd, opts.err);
  return Child(std::move(state));
}

Result<ExitStatus> run(const kelvo::Context& ctx, const Options& opts) {
  auto child = Child::start(opts);
  if (!child) return fail(child.error());
  // The callback may run on the cancelling thread after we have returned,
  // so it keeps the state alive and never touches a reaped pid.
  std::shared_ptr<Child::State> state = child->s_;
  auto stop = ctx.afterFunc([state] {
    std::lock_guard lk(state->mu);
    if (!state->reaped) ::kill(state->ownGroup ? -state->pid : state->pid, SIGKILL);
  });
  auto result = child->wait();
  stop();
  return result;
}

Status startDetached(const Options& opts) {
  if (auto st = detail::checkDetachable(opts); !st) return st;
  auto child = Child::start(opts);
  if (!child) return fail(child.error());
  // Reaped by a thread of its own, so it never lingers as our zombie; the
  // Child no longer kills it when it goes.
  child->s_->waited = true;
  std::thread([pid = child->s_->pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace kelvo::proc
