#include "tests/platform/processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"
#include "tests/platform/server_impl.h"

extern char** environ;

namespace kelvo::emulator {

namespace {

using json = nlohmann::json;

constexpr const char* kRemoteCommand = "v5.channel.k8s.io";
constexpr const char* kPortForward = "v4.channel.k8s.io";

// Writes data to fd, a pipe whose reader may have gone (a command that
// ended or closed its input): the write then fails with EPIPE, and the
// SIGPIPE it raises is held back on this thread and taken, so that it ends
// neither the emulator nor the test that runs it, whatever they do with
// SIGPIPE.
bool writeAll(int fd, std::string_view data) {
  sigset_t pipeSignal, old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && !pendingBefore) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
      }
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// Reads fd in chunks into messages of channel, each after the channel's
// byte, and hands them to send in order until fd's end or until send
// refuses one. Over TLS a message costs about as much to seal as to read, so
// a stream's reads run on a thread of their own a few chunks ahead of the
// sends, and the two overlap; a small read that finds nothing queued or
// being sent is sent by the reading thread itself, so that a keystroke's
// echo costs no hand-off. Whoever ends the stream early ends fd's reads too
// (a socket's shutdown, a pipe's writer gone).
void pumpChunks(int fd, unsigned char channel, std::size_t chunk, const std::function<bool(std::string_view)>& send) {
  constexpr std::size_t kAhead = 4;
  constexpr std::size_t kSmall = 16u << 10;
  std::string chunks[kAhead];
  std::size_t sizes[kAhead] = {};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t filled = 0, taken = 0;
  bool ended = false, refused = false, sending = false;
  std::jthread reader([&] {
    for (std::size_t i = 0;;) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return refused || filled - taken < kAhead; });
        if (refused) return;
      }
      std::string& buf = chunks[i % kAhead];
      if (buf.empty()) {
        buf.assign(chunk + 1, '\0');
        buf[0] = static_cast<char>(channel);
      }
      ssize_t n;
      do {
        n = ::read(fd, buf.data() + 1, chunk);
      } while (n < 0 && errno == EINTR);
      std::unique_lock lk(mu);
      // The end, or EIO once a terminal's last user left.
      if (n <= 0) {
        ended = true;
        cv.notify_all();
        return;
      }
      std::size_t size = static_cast<std::size_t>(n) + 1;
      if (size <= kSmall && filled == taken && !sending) {
        sending = true;
        lk.unlock();
        bool ok = send(std::string_view(buf.data(), size));
        lk.lock();
        sending = false;
        refused = !ok;
        cv.notify_all();
        if (!ok) return;
        continue;
      }
      sizes[i % kAhead] = size;
      ++filled;
      ++i;
      cv.notify_all();
    }
  });
  for (;;) {
    std::size_t at;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return refused || (filled > taken && !sending) || (ended && filled == taken); });
      if (refused || filled == taken) break;
      at = taken % kAhead;
      sending = true;
    }
    bool ok = send(std::string_view(chunks[at].data(), sizes[at]));
    {
      std::lock_guard lk(mu);
      sending = false;
      ++taken;
      refused = !ok;
    }
    cv.notify_all();
    if (!ok) break;
  }
}

// Every value of a query key, decoded.
std::vector<std::string> queryValues(const Request& req, std::string_view key) {
  std::vector<std::string> out;
  std::string_view q = req.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq), true) == key) {
      out.push_back(eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

bool queryTrue(const Request& req, std::string_view key) {
  auto v = req.queryValue(key);
  return v == "true" || v == "1";
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

std::string successStatus() { return R"({"metadata":{},"status":"Success"})"; }

// The error channel carries a Status of its own form (no kind, apiVersion
// or code, as the platform's remote-command streams write it), so not
// statusBody's; its text follows the answers' rule on UTF-8 all the same.
std::string failureStatus(std::string_view message, std::string_view reason = "InternalError") {
  return jsonText(json{{"metadata", json::object()}, {"status", "Failure"}, {"message", message}, {"reason", reason}});
}

std::string exitStatus(const std::vector<std::string>& argv, int code) {
  if (code == 0) return successStatus();
  std::string joined;
  for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  return jsonText(json{{"metadata", json::object()},
                       {"status", "Failure"},
                       {"message", fmt::format("command terminated with non-zero exit code: error executing command [{}], "
                                               "message: \"exit status {}\"",
                                               joined, code)},
                       {"reason", "NonZeroExitCode"},
                       {"details", {{"causes", json::array({{{"reason", "ExitCode"}, {"message", std::to_string(code)}}})}}}});
}

std::string channelMessage(unsigned char channel, std::string_view data) {
  std::string m;
  m.reserve(data.size() + 1);
  m += static_cast<char>(channel);
  m.append(data);
  return m;
}

// One command running on this machine, with its streams.
class Running {
 public:
  struct Spec {
    std::vector<std::string> argv;
    bool tty = false;
    bool in = false;
    bool err = true;  // a stderr of its own (never with tty)
    std::size_t messageBytes = ProcessOptions{}.messageBytes;  // the most output in one message
    // Called with the exit code once the command has ended.
    std::function<void(int)> exited;
  };

  // Starts the command with its output going to peer from the first byte;
  // the error is the Status message of a command that could not start.
  static std::shared_ptr<Running> start(const Spec& spec, const std::shared_ptr<WebSocketPeer>& peer,
                                        std::string& error) {
    auto r = std::shared_ptr<Running>(new Running(spec));
    r->current_ = peer;
    if (!r->spawn(error)) return nullptr;
    r->threads_.emplace_back([r = r.get()] { r->pump(r->outFd_, 1); });
    if (r->errFd_ >= 0) r->threads_.emplace_back([r = r.get()] { r->pump(r->errFd_, 2); });
    r->threads_.emplace_back([r = r.get()] { r->waitExit(); });
    return r;
  }

  ~Running() {
    stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    for (int fd : {inFd_, outFd_, errFd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Makes peer the connection that gets the output from now on; false when
  // the command has ended already (the peer then got the Status).
  bool attach(const std::shared_ptr<WebSocketPeer>& peer) {
    std::string status;
    {
      std::lock_guard lk(mu_);
      if (!finished_) {
        current_ = peer;
        return true;
      }
      status = status_;
    }
    peer->write(channelMessage(3, status));
    peer->close(1000);
    return false;
  }

  void detach(const std::shared_ptr<WebSocketPeer>& peer) {
    std::lock_guard lk(mu_);
    if (current_ == peer) current_.reset();
  }

  void input(std::string_view data) {
    std::lock_guard lk(inMu_);
    if (inFd_ >= 0) (void)writeAll(inFd_, data);
  }

  void endInput() {
    if (spec_.tty) return;  // the terminal stays; the program reads its EOF character
    std::lock_guard lk(inMu_);
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = -1;
  }

  void resize(int width, int height) {
    if (!spec_.tty) return;
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(width);
    ws.ws_row = static_cast<unsigned short>(height);
    ::ioctl(outFd_, TIOCSWINSZ, &ws);
  }

  std::shared_ptr<WebSocketPeer> current() {
    std::lock_guard lk(mu_);
    return current_;
  }

  // Ends the command (a cancelled or deleted Process).
  void stop() {
    std::lock_guard lk(mu_);
    if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
  }

 private:
  explicit Running(Spec spec) : spec_(std::move(spec)) {}

  bool spawn(std::string& error) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    int childEnds[3] = {-1, -1, -1};
    if (spec_.tty) {
      // A session of its own whose controlling terminal is the pty, so the
      // terminal's signals (Ctrl+C as a byte) reach the program.
      int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      char name[128];
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
          ::ptsname_r(master, name, sizeof name) != 0) {
        error = fmt::format("open a pseudo-terminal: {}", std::strerror(errno));
        if (master >= 0) ::close(master);
        return false;
      }
      flags |= POSIX_SPAWN_SETSID;
      posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR, 0);
      posix_spawn_file_actions_adddup2(&fa, 0, 1);
      posix_spawn_file_actions_adddup2(&fa, 0, 2);
      inFd_ = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
      outFd_ = master;
    } else {
      int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
      if (spec_.in && ::pipe2(in, O_CLOEXEC) != 0) return pipeFailed(error);
      if (::pipe2(out, O_CLOEXEC) != 0) return pipeFailed(error);
      if (spec_.err && ::pipe2(err, O_CLOEXEC) != 0) return pipeFailed(error);
      // Larger pipes: fewer switches between the command and us for bulk
      // streams (best effort).
      for (int fd : {in[1], out[0], err[0]}) {
        if (fd >= 0) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
      }
      if (spec_.in) {
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        inFd_ = in[1];
        childEnds[0] = in[0];
      } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      }
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
      outFd_ = out[0];
      childEnds[1] = out[1];
      if (spec_.err) {
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        errFd_ = err[0];
        childEnds[2] = err[1];
      } else {
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      }
      // Its own process group, so that stopping the emulator ends what it
      // started in the background too.
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    // Nothing of the emulator's own: an inherited copy of a client's socket
    // would keep that connection open after the emulator closed it.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_setflags(&attr, flags);
    std::vector<char*> argv;
    for (auto& a : spec_.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    for (int fd : childEnds) {
      if (fd >= 0) ::close(fd);
    }
    if (rc != 0) {
      error = rc == ENOENT ? fmt::format("exec: \"{}\": executable file not found in $PATH", spec_.argv[0])
                           : fmt::format("exec {}: {}", spec_.argv[0], std::strerror(rc));
      return false;
    }
    pid_ = pid;
    return true;
  }

  bool pipeFailed(std::string& error) {
    error = fmt::format("pipe: {}", std::strerror(errno));
    return false;
  }

  void pump(int fd, unsigned char channel) {
    // Output goes to whoever is attached when it is sent; none drops it.
    pumpChunks(fd, channel, spec_.messageBytes, [this](std::string_view m) {
      if (auto peer = current()) peer->write(m);
      return true;
    });
    std::lock_guard lk(mu_);
    pumpsDone_++;
    cv_.notify_all();
  }

  void waitExit() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::shared_ptr<WebSocketPeer> peer;
    {
      std::unique_lock lk(mu_);
      reaped_ = true;
      std::size_t pumps = errFd_ >= 0 ? 2 : 1;
      cv_.wait(lk, [&] { return pumpsDone_ >= pumps; });
      finished_ = true;
      status_ = exitStatus(spec_.argv, code);
      peer = current_;
    }
    endInput();
    if (spec_.exited) spec_.exited(code);
    if (peer) {
      peer->write(channelMessage(3, status_));
      peer->close(1000);
    }
  }

  Spec spec_;
  pid_t pid_ = -1;
  int inFd_ = -1, outFd_ = -1, errFd_ = -1;
  std::mutex inMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pumpsDone_ = 0;
  bool reaped_ = false;
  bool finished_ = false;
  std::string status_;
  std::shared_ptr<WebSocketPeer> current_;
  std::vector<std::jthread> threads_;
};

// The far end of a command that runs to completion instead of being
// attached to: it keeps what the command writes and its exit Status.
class Capture final : public WebSocketPeer {
 public:
  // Output as a JSON string: bytes that are no UTF-8 as U+FFFD.
  static json text(const std::string& bytes) { return json::parse(jsonText(bytes)); }

  const std::string& protocol() const override { return protocol_; }
  std::optional<std::string> read() override { return std::nullopt; }
  bool write(std::string_view data) override {
    if (data.empty()) return true;
    std::lock_guard lk(mu_);
    std::string_view body = data.substr(1);
    switch (static_cast<unsigned char>(data[0])) {
      case 1: out_.append(body); break;
      case 2: err_.append(body); break;
      case 3: status_ = std::string(body); break;
    }
    return true;
  }
  void close(int, std::string_view) override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void abort() override { close(0, {}); }
  bool gone() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Waits until the command ended, at most `limit`; then what it wrote,
  // with its exit code once it ended.
  json result(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    bool ended = cv_.wait_for(lk, limit, [this] { return closed_; });
    json status = {{"phase", "Running"}, {"stdout", text(out_)}, {"stderr", text(err_)}};
    if (!ended) return status;
    json st = json::parse(status_, nullptr, false);
    int code = 0;
    if (st.is_object() && st.value("status", "") != "Success") {
      code = 1;
      for (const auto& cause : st["details"]["causes"]) {
        if (cause.value("reason", "") == "ExitCode") code = std::atoi(cause.value("message", "1").c_str());
      }
    }
    status["phase"] = code == 0 ? "Succeeded" : "Failed";
    status["exitCode"] = code;
    return status;
  }

 private:
  std::string protocol_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_, status_;
  bool closed_ = false;
};

// One Process object and what its attaches saw.
struct Record {
  std::string ns;
  std::string name;
  std::string owner;  // the principal that created it
  json object;
  Running::Spec spec;
  std::shared_ptr<Running> running;
  std::vector<std::pair<int, int>> sizes;
  bool inputEnded = false;
  std::size_t attached = 0;
  std::vector<std::weak_ptr<WebSocketPeer>> peers;
};

// The status of a Process whose command ended with code.
json endedStatus(int code) { return {{"phase", code == 0 ? "Succeeded" : "Failed"}, {"exitCode", code}}; }

std::string kindOf(const std::string& resource) {
  if (resource == "jobs") return "Job";
  if (resource == "sandboxes") return "Sandbox";
  if (resource == "workspaces") return "Workspace";
  return "";
}

std::string asciiLowerOf(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string shortNameOf(const std::string& resource) {
  for (const auto& r : builtinResources()) {
    if (r.resource == resource && r.group == "kelvo.dev") return r.shortNames.empty() ? resource : r.shortNames.front();
  }
  return resource;
}

}  // namespace

struct Processes::Impl {
  Impl(Server& s, ProcessOptions o) : server(s), opts(std::move(o)) {}

  Server& server;
  ProcessOptions opts;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, std::shared_ptr<Record>> records;  // by "NS/NAME"
  std::map<std::string, int> sequence;                      // by owner object
  std::size_t forwardCount = 0;
  std::atomic<int> podExecs{0};

  bool trusted(const Request& req) const {
    return !req.principal.empty() &&
           std::find(opts.trustedUsers.begin(), opts.trustedUsers.end(), req.principal) != opts.trustedUsers.end();
  }

  std::shared_ptr<Record> find(const std::string& name) const {
    std::lock_guard lk(mu);
    for (const auto& [key, r] : records) {
      if (r->name == name) return r;
    }
    return nullptr;
  }

  // The answer to a Process asked of work that does not run (yet): a
  // Sandbox or Workspace that is starting, or stopped (which the request
  // starts), answers 503 with a time to retry after; one that failed or is
  // going away 409. Work without a phase, or running, takes Processes.
  std::optional<Reply> notRunning(const json& owner, const std::string& kind, const std::string& ns,
                                  const std::string& name) {
    if (kind != "Sandbox" && kind != "Workspace") return std::nullopt;
    std::string phase = owner.contains("status") && owner["status"].is_object() ? owner["status"].value("phase", "") : "";
    if (phase.empty() || phase == "Running") return std::nullopt;
    std::string word = kind == "Sandbox" ? "sandbox" : "workspace";
    if (phase == "Failed" || phase == "Terminating") {
      std::string reason = kind != "Sandbox" ? "Conflict" : phase == "Failed" ? "SandboxFailed" : "SandboxNotRunning";
      return replyStatus(409, reason, fmt::format("{} \"{}\" is {}", word, name, phase == "Failed" ? "failed" : "being deleted"));
    }
    if (phase == "Stopped" || phase == "Stopping") {
      (void)server.update("kelvo.dev/v1", kind, ns, name, [](json& o) { o["spec"]["state"] = "Running"; });
    }
    StatusExtras ex;
    ex.fix = fmt::format("retry after the Retry-After interval, or run `kelvo wait {}/{} --for=condition=Ready`", word, name);
    json body = json::parse(statusBody(503, kind + "Starting", fmt::format("{} \"{}\" is starting", word, name), ex));
    body["details"] = {{"name", name}, {"group", "kelvo.dev"}, {"kind", kind}, {"retryAfterSeconds", 1}};
    Reply r = replyJSON(503, body);
    r.headers.push_back({"Retry-After", "1"});
    return r;
  }

  // Records the end of a Process's command in its object.
  void ended(const std::string& ns, const std::string& name, const json& status) {
    (void)server.update("kelvo.dev/v1", "Process", ns, name, [&](json& o) {
      if (!o["status"].is_object()) o["status"] = json::object();
      o["status"].merge_patch(status);
    });
  }

  Reply create(const Request& req, const std::string& ns, const std::string& resource, const std::string& name) {
    std::string kind = kindOf(resource);
    auto owner = server.get("kelvo.dev/v1", kind, ns, name);
    if (!owner) return replyStatus(404, "NotFound", fmt::format("{}.kelvo.dev \"{}\" not found", resource, name));
    if (auto busy = notRunning(*owner, kind, ns, name)) return *busy;
    json body = json::parse(req.body, nullptr, false);
    const json* command = nullptr;
    if (body.is_object() && body.contains("spec") && body["spec"].is_object() && body["spec"].contains("command")) {
      command = &body["spec"]["command"];
    }
    if (command == nullptr || !command->is_array() || command->empty() ||
        !std::all_of(command->begin(), command->end(), [](const json& a) { return a.is_string(); })) {
      return replyStatus(422, "Invalid", "spec.command: Required value: a list of one or more strings");
    }
    const json& spec = body["spec"];
    auto r = std::make_shared<Record>();
    r->ns = ns;
    r->owner = req.principal;
    r->spec.argv = command->get<std::vector<std::string>>();
    r->spec.messageBytes = opts.messageBytes;
    r->spec.tty = spec.contains("tty") && spec["tty"] == true;
    r->spec.in = spec.contains("stdin") && spec["stdin"] == true;
    {
      std::lock_guard lk(mu);
      do {
        int n = ++sequence[ns + "/" + resource + "/" + name];
        r->name = fmt::format("{}-{}-{}", shortNameOf(resource), name, n);
      } while (records.count(ns + "/" + r->name) != 0 || server.get("kelvo.dev/v1", "Process", ns, r->name));
      // Labelled with its work object and owned by it, so the Processes of
      // one object are listed together and go when it goes.
      json owned = {{"apiVersion", "kelvo.dev/v1"}, {"kind", kind}, {"name", name},
                    {"uid", (*owner)["metadata"].value("uid", "")}};
      r->object = json{{"apiVersion", "kelvo.dev/v1"},
                       {"kind", "Process"},
                       {"metadata",
                        {{"name", r->name},
                         {"namespace", ns},
                         {"labels", {{"kelvo.dev/" + asciiLowerOf(kind), name}, {"kelvo.dev/created-by", req.principal}}},
                         {"ownerReferences", json::array({owned})}}},
                       {"spec", spec},
                       {"status", {{"phase", "Pending"}}}};
      records[ns + "/" + r->name] = r;
    }
    std::string pname = r->name;
    r->spec.exited = [this, ns, pname](int code) { ended(ns, pname, endedStatus(code)); };
    (void)server.put(r->object);
    if (auto stored = server.get("kelvo.dev/v1", "Process", ns, r->name)) r->object = *stored;
    if (!queryTrue(req, "wait")) return replyJSON(201, r->object);
    // Run to completion: the whole input, and the answer when the command
    // has ended or the time-out has passed (the command is then stopped).
    if (!trusted(req)) return replyStatus(403, "Forbidden", "running commands is not enabled for this caller");
    std::string input = spec.contains("stdin") && spec["stdin"].is_string() ? spec["stdin"].get<std::string>() : "";
    long limit = std::strtol(req.queryValue("timeoutSeconds").c_str(), nullptr, 10);
    Running::Spec run = r->spec;
    run.in = true;
    auto capture = std::make_shared<Capture>();
    std::string error;
    auto running = Running::start(run, capture, error);
    if (!running) return replyStatus(500, "InternalError", error);
    running->input(input);
    running->endInput();
    json status = capture->result(std::chrono::seconds(limit > 0 ? limit : 60));
    running.reset();
    ended(ns, pname, status);
    std::lock_guard lk(mu);
    r->object["status"] = status;
    return replyJSON(201, r->object);
  }

  void markRunning(const std::string& ns, const std::string& name) {
    (void)server.update("kelvo.dev/v1", "Process", ns, name, [](json& o) {
      if (o["status"].is_object() && o["status"].contains("exitCode")) return;
      o["status"]["phase"] = "Running";
    });
  }

  // Ends the command of a Process that was cancelled or deleted.
  void stopCommand(const std::string& ns, const std::string& name) {
    std::shared_ptr<Running> running;
    {
      std::lock_guard lk(mu);
      auto it = records.find(ns + "/" + name);
      if (it != records.end()) running = it->second->running;
    }
    if (running) running->stop();
  }

  // A peer is known before the command can write to it: a caller who saw
  // its first output may abort it at once.
  void enlist(const std::shared_ptr<Record>& rec, const std::shared_ptr<WebSocketPeer>& peer) {
    std::lock_guard lk(mu);
    rec->peers.push_back(peer);
  }

  // The v5 session of one attach: output from the command, input, sizes
  // and the end of input to it.
  void session(const std::shared_ptr<Record>& rec, const std::shared_ptr<Running>& running,
               const std::shared_ptr<WebSocketPeer>& peer, bool in) {
    {
      std::lock_guard lk(mu);
      rec->attached++;
    }
    changed.notify_all();
    if (!running->attach(peer)) return;
    std::string m;  // one buffer for every message
    while (peer->read(m)) {
      if (m.empty()) continue;
      auto channel = static_cast<unsigned char>(m[0]);
      std::string_view data(m);
      data.remove_prefix(1);
      if (channel == 0 && in) {
        running->input(data);
      } else if (channel == 255 && !data.empty() && data[0] == 0) {
        {
          std::lock_guard lk(mu);
          rec->inputEnded = true;
        }
        changed.notify_all();
        running->endInput();
      } else if (channel == 4) {
        json size = json::parse(data, nullptr, false);
        if (size.is_object() && size.contains("Width") && size.contains("Height") && size["Width"].is_number() &&
            size["Height"].is_number()) {
          int w = size["Width"].get<int>(), h = size["Height"].get<int>();
          {
            std::lock_guard lk(mu);
            rec->sizes.emplace_back(w, h);
          }
          changed.notify_all();
          running->resize(w, h);
        }
      }
    }
    running->detach(peer);
  }

  std::optional<Reply> attach(const Request& req, const std::string& ns, const std::string& name) {
    std::shared_ptr<Record> rec;
    {
      std::lock_guard lk(mu);
      auto it = records.find(ns + "/" + name);
      if (it != records.end()) rec = it->second;
    }
    if (!rec) return replyStatus(404, "NotFound", fmt::format("processes.kelvo.dev \"{}\" not found", name));
    bool trustedCaller = trusted(req);
    bool in = queryTrue(req, "stdin");
    Reply r;
    r.webSocketProtocols = {kRemoteCommand};
    r.webSocket = [this, rec, trustedCaller, in](std::shared_ptr<WebSocketPeer> peer) {
      if (!trustedCaller) {
        peer->write(channelMessage(3, failureStatus("running commands is not enabled for this caller", "Forbidden")));
        return;
      }
      enlist(rec, peer);
      std::shared_ptr<Running> running;
      std::string error;
      bool started = false;
      {
        std::lock_guard lk(mu);
        if (!rec->running) {
          rec->running = Running::start(rec->spec, peer, error);
          started = rec->running != nullptr;
        }
        running = rec->running;
      }
      if (!running) {
        peer->write(channelMessage(3, failureStatus(error)));
        return;
      }
      if (started) markRunning(rec->ns, rec->name);
      session(rec, running, peer, in);
    };
    return r;
  }

  std::optional<Reply> podExec(const Request& req, const std::string& ns, const std::string& pod) {
    auto argv = queryValues(req, "command");
    if (argv.empty()) return replyStatus(400, "BadRequest", "you must specify at least 1 command");
    auto rec = std::make_shared<Record>();
    rec->ns = ns;
    rec->name = fmt::format("pod-{}-{}", pod, ++podExecs);
    rec->spec.argv = argv;
    rec->spec.messageBytes = opts.messageBytes;
    rec->spec.tty = queryTrue(req, "tty");
    rec->spec.in = queryTrue(req, "stdin");
    rec->spec.err = !rec->spec.tty && queryTrue(req, "stderr");
    {
      std::lock_guard lk(mu);
      records[ns + "/" + rec->name] = rec;
    }
    bool trustedCaller = trusted(req);
    Reply r;
    r.webSocketProtocols = {kRemoteCommand};
    r.webSocket = [this, rec, trustedCaller](std::shared_ptr<WebSocketPeer> peer) {
      if (!trustedCaller) {
        peer->write(channelMessage(3, failureStatus("running commands is not enabled for this caller", "Forbidden")));
        return;
      }
      enlist(rec, peer);
      std::string error;
      auto running = Running::start(rec->spec, peer, error);
      if (!running) {
        peer->write(channelMessage(3, failureStatus(error)));
        return;
      }
      {
        std::lock_guard lk(mu);
        rec->running = running;
      }
      session(rec, running, peer, rec->spec.in);
    };
    return r;
  }

  int targetPort(int remote) const {
    auto it = opts.ports.find(remote);
    return it == opts.ports.end() ? remote : it->second;
  }

  std::optional<Reply> portForward(const Request& req, const std::string& ns, const std::string& resource,
                                   const std::string& name) {
    if (!server.get("kelvo.dev/v1", kindOf(resource), ns, name)) {
      return replyStatus(404, "NotFound", fmt::format("{}.kelvo.dev \"{}\" not found", resource, name));
    }
    std::vector<int> ports;
    std::string listText = req.queryValue("ports");
    std::string_view list = listText;
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string one(list.substr(0, comma));
      int p = 0;
      auto [ptr, ec] = std::from_chars(one.data(), one.data() + one.size(), p);
      if (ec != std::errc() || ptr != one.data() + one.size() || p < 1 || p > 65535) {
        return replyStatus(400, "BadRequest", fmt::format("invalid port {}", one));
      }
      ports.push_back(p);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    if (ports.empty()) return replyStatus(400, "BadRequest", "query parameter \"ports\" is required");
    if (!trusted(req)) return replyStatus(403, "Forbidden", "port forwarding is not enabled for this caller");
    Reply r;
    r.webSocketProtocols = {kPortForward, ""};
    r.webSocketReads = true;  // forward reads until the end
    r.webSocket = [this, ports, name](std::shared_ptr<WebSocketPeer> peer) {
      {
        std::lock_guard lk(mu);
        forwardCount++;
      }
      changed.notify_all();
      forward(peer, ports, name);
    };
    return r;
  }

  // One port-forward connection: a TCP connection per requested port, each
  // with its data channel 2i and error channel 2i+1.
  void forward(const std::shared_ptr<WebSocketPeer>& peer, const std::vector<int>& ports, const std::string& name) {
    std::vector<int> fds(ports.size(), -1);
    for (std::size_t i = 0; i < ports.size(); ++i) {
      std::string portBytes{static_cast<char>(ports[i] & 0xff), static_cast<char>((ports[i] >> 8) & 0xff)};
      peer->write(channelMessage(static_cast<unsigned char>(2 * i), portBytes));
      peer->write(channelMessage(static_cast<unsigned char>(2 * i + 1), portBytes));
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(targetPort(ports[i])));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        peer->write(channelMessage(static_cast<unsigned char>(2 * i + 1),
                                   fmt::format("error forwarding port {} to {}: dial tcp4 127.0.0.1:{}: connect: {}",
                                               ports[i], name, targetPort(ports[i]), why)));
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fds[i] = fd;
    }
    std::vector<std::jthread> pumps;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0) continue;
      pumps.emplace_back([this, peer, fd = fds[i], channel = static_cast<unsigned char>(2 * i)] {
        pumpChunks(fd, channel, opts.messageBytes, [&](std::string_view m) { return peer->write(m); });
        // The remote side ended: so does the connection.
        peer->close(1000);
      });
    }
    std::string m;  // one buffer for every message
    while (peer->read(m)) {
      if (m.empty()) continue;
      auto channel = static_cast<unsigned char>(m[0]);
      std::size_t i = channel / 2;
      if (channel % 2 != 0 || i >= fds.size() || fds[i] < 0) continue;
      if (!writeAll(fds[i], std::string_view(m).substr(1))) break;
    }
    for (int fd : fds) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    pumps.clear();
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::optional<Reply> handle(const Request& req) {
    auto parts = splitPath(req.path);
    // /api and /api/v1: the core group's discovery, pods only.
    if (req.method == "GET" && parts.size() == 1 && parts[0] == "api") {
      return replyJSON(200, json{{"kind", "APIVersions"},
                                 {"versions", {"v1"}},
                                 {"serverAddressByClientCIDRs",
                                  json::array({{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1"}}})}});
    }
    if (req.method == "GET" && parts.size() == 2 && parts[0] == "api" && parts[1] == "v1") {
      json resources = json::array();
      resources.push_back({{"name", "pods"},
                           {"singularName", "pod"},
                           {"namespaced", true},
                           {"kind", "Pod"},
                           {"verbs", {"get"}},
                           {"shortNames", {"po"}}});
      for (const char* sub : {"pods/exec", "pods/attach", "pods/portforward"}) {
        resources.push_back({{"name", sub}, {"singularName", ""}, {"namespaced", true}, {"kind", "PodExecOptions"},
                             {"verbs", {"create", "get"}}});
      }
      return replyJSON(200, json{{"kind", "APIResourceList"}, {"groupVersion", "v1"}, {"resources", resources}});
    }
    // /api/v1/namespaces/NS/pods/NAME[/exec]
    if (parts.size() >= 6 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "namespaces" && parts[4] == "pods") {
      const std::string& ns = parts[3];
      const std::string& pod = parts[5];
      if (parts.size() == 6 && req.method == "GET") {
        return replyJSON(200, json{{"apiVersion", "v1"},
                                   {"kind", "Pod"},
                                   {"metadata", {{"name", pod}, {"namespace", ns}, {"uid", "pod-" + pod}}},
                                   {"spec", {{"containers", json::array({{{"name", "main"}, {"image", "local"}}})}}},
                                   {"status", {{"phase", "Running"}}}});
      }
      if (parts.size() == 7 && parts[6] == "exec") return podExec(req, ns, pod);
      return std::nullopt;
    }
    // /apis/kelvo.dev/v1/namespaces/NS/...
    if (parts.size() < 6 || parts[0] != "apis" || parts[1] != "kelvo.dev" || parts[2] != "v1" ||
        parts[3] != "namespaces") {
      return std::nullopt;
    }
    const std::string& ns = parts[4];
    if (parts.size() == 8 && parts[5] == "processes" && parts[7] == "attach") return attach(req, ns, parts[6]);
    if (parts.size() == 8 && !kindOf(parts[5]).empty()) {
      if (parts[7] == "processes" && req.method == "POST") return create(req, ns, parts[5], parts[6]);
      if (parts[7] == "portforward") return portForward(req, ns, parts[5], parts[6]);
    }
    return std::nullopt;
  }
};

std::vector<std::pair<int, int>> Processes::sizes(const std::string& name) const {
  auto r = impl_->find(name);
  std::lock_guard lk(impl_->mu);
  return r ? r->sizes : std::vector<std::pair<int, int>>{};
}

bool Processes::inputEnded(const std::string& name) const {
  auto r = impl_->find(name);
  std::lock_guard lk(impl_->mu);
  return r && r->inputEnded;
}

bool Processes::waitAttached(const std::string& name, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->changed.wait_for(lk, timeout, [&] {
    for (const auto& [k, r] : impl_->records) {
      if (r->name == name) return r->attached >= n;
    }
    return false;
  });
}

bool Processes::waitSizes(const std::string& name, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->changed.wait_for(lk, timeout, [&] {
    for (const auto& [k, r] : impl_->records) {
      if (r->name == name) return r->sizes.size() >= n;
    }
    return false;
  });
}

void Processes::abortAttached(const std::string& name) {
  auto r = impl_->find(name);
  if (!r) return;
  std::vector<std::shared_ptr<WebSocketPeer>> live;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& w : r->peers) {
      if (auto p = w.lock()) live.push_back(p);
    }
  }
  for (auto& p : live) p->abort();
}

std::size_t Processes::forwards() const {
  std::lock_guard lk(impl_->mu);
  return impl_->forwardCount;
}

Processes& processes(Server& s, const ProcessOptions& options) {
  return *s.module<Processes>([&] {
    auto impl = std::make_shared<Processes::Impl>(s, options);
    s.route("", "/api", [impl](const Request& req) { return impl->handle(req); });
    s.observe([weak = std::weak_ptr<Processes::Impl>(impl)](const std::string& type, const json& obj) {
      if (obj.value("kind", "") != "Process") return;
      auto cancelled = obj.contains("spec") && obj["spec"].is_object() && obj["spec"].value("state", "") == "Cancelled";
      if (type != "DELETED" && !cancelled) return;
      if (auto impl = weak.lock()) impl->stopCommand(obj["metadata"].value("namespace", ""), obj["metadata"].value("name", ""));
    });
    return std::make_shared<Processes>(impl);
  });
}

}  // namespace kelvo::emulator
