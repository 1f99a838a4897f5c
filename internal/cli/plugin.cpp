// External plug-ins: a first word that names no command runs "kelvo-WORD"
// from the PATH with the remaining arguments, the App's streams and the
// whole environment; its exit code becomes ours, unmapped.
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/cli/root.h"

extern char** environ;

namespace kelvo::cli {

namespace {

// Go's errno texts are lower-case ("exec format error").
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// One of the child's standard streams: the App's own descriptor when the
// stream has one, else a pipe pumped by a thread of ours.
struct childStream {
  int childFd = -1;  // what the child gets
  int ourEnd = -1;   // our end of the pipe, or -1
  std::thread pump;
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Status openOutput(Writer& w, childStream& s) {
  if (w.fd() >= 0) {
    s.childFd = w.fd();
    return {};
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", errnoText(errno)));
  s.childFd = p[1];
  s.ourEnd = p[0];
  return {};
}

Status openInput(Reader& r, childStream& s) {
  if (r.fd() >= 0) {
    s.childFd = r.fd();
    return {};
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", errnoText(errno)));
  s.childFd = p[0];
  s.ourEnd = p[1];
  return {};
}

void startOutputPump(Writer& w, childStream& s) {
  if (s.ourEnd < 0) return;
  closeFd(s.childFd);  // the child holds its own copy now
  s.pump = std::thread([&w, fd = s.ourEnd] {
    char buf[16 * 1024];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      (void)w.write(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  });
}

// The pump owns its end of the pipe and closes it at the end of r, or when
// the child stops reading, so the child sees the end of its input.
void startInputPump(Reader& r, childStream& s) {
  if (s.ourEnd < 0) return;
  closeFd(s.childFd);
  int fd = s.ourEnd;
  s.ourEnd = -1;
  s.pump = std::thread([&r, fd] {
    // A child that closed its input makes the write fail with EPIPE; the
    // signal stays blocked on this thread so it cannot end the process.
    sigset_t pipeSig;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);
    char buf[16 * 1024];
    bool open = true;
    while (open) {
      auto n = r.read(buf, sizeof buf);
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
    ::close(fd);
  });
}

// Waits for a pump and closes what is left of the pipe.
void finish(childStream& s) {
  if (s.pump.joinable()) s.pump.join();
  closeFd(s.ourEnd);
}

// Runs path with argv, waits, and returns its exit status (-1 when it did
// not exit normally), or the error of starting it.
Result<int> runProgram(App& a, const std::string& path, const std::vector<std::string>& args) {
  childStream in, out, errs;
  auto cleanup = [&] {
    for (childStream* s : {&in, &out, &errs}) {
      if (s->ourEnd >= 0) {
        closeFd(s->ourEnd);
        if (s->childFd >= 0) closeFd(s->childFd);
      }
    }
  };
  if (auto st = openInput(a.in(), in); !st) return fail(st.error());
  if (auto st = openOutput(a.out(), out); !st) {
    cleanup();
    return fail(st.error());
  }
  if (auto st = openOutput(a.errOut(), errs); !st) {
    cleanup();
    return fail(st.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.childFd, 0);
  posix_spawn_file_actions_adddup2(&actions, out.childFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errs.childFd, 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    cleanup();
    return fail(errorf("fork/exec {}: {}", path, errnoText(rc)));
  }

  startInputPump(a.in(), in);
  startOutputPump(a.out(), out);
  startOutputPump(a.errOut(), errs);

  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  int waitErr = errno;
  // The outputs end when the child (and anything it left running with
  // them) closes them; the input pump ends at the end of its stream.
  finish(out);
  finish(errs);
  finish(in);
  if (w < 0) return fail(errorf("wait: {}", errnoText(waitErr)));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

std::pair<int, bool> runPlugin(App& a, command::Command& root, const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty() || args[0][0] == '-' || !a.LookPath) return {0, false};
  if (auto found = root.find(args); found && found->command != &root) return {0, false};
  const std::string& word = args[0];
  if (word == "help" || word == "completion" || word == "__complete") return {0, false};
  // A word with a slash would name a file outside the PATH ("kelvo-x/../y").
  if (word.find('/') != std::string::npos) return {0, false};
  auto path = a.LookPath("kelvo-" + word);
  if (!path) return {0, false};
  auto code = runProgram(a, *path, args);
  if (!code) {
    (void)a.errOut().write(fmt::format("Error: plugin {}: {}\n", *path, code.error().what()));
    return {1, true};
  }
  return {*code, true};
}

}  // namespace kelvo::cli
