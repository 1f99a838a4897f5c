/*
 * Runs commands in remote work objects and joins the local streams to them. Exec posts a Process,
 * repeating the request while the sandbox starts, and then takes the same attach path that the
 * attach command reaches after turning its --process value into a name. Attaching dials a
 * WebSocket first and only then makes the terminal raw, so that dial errors print on a normal
 * terminal. The stdin and tty choices are settled before a Process is created, because its spec
 * and the stream's query both carry them. A remote exit code travels back as an error value that
 * sets this program's own exit code.
 */
#include "internal/cli/exec.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/errors.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/command/command.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/objectpath.h"
#include "internal/kube/restconfig.h"
#include "internal/stream/remotecommand.h"
#include "internal/term/term.h"
#include "internal/ws/ws.h"

namespace kelvo::cli {

using core::App, core::exitWith, core::usageErrorOf, core::restConfig, core::getter, core::sessionGetter,
      core::objectPath, core::nestedString, core::apiError, core::session, core::target;

namespace {

constexpr const char* kExecUsage = "usage: kelvo exec [-it] KIND/NAME -- COMMAND [ARGS...]";
// Measured from before the first attempt, not from the first refusal.
constexpr auto kStartingLimit = std::chrono::minutes(10);
// Used when the server's answer suggests no positive number of seconds.
constexpr auto kStartingPause = std::chrono::seconds(2);

struct execOptions {
  bool in = false;
  bool tty = false;
  core::target target;
};

struct attachOptions {
  std::string process;
  bool in = false;
  bool tty = false;
  core::target target;
};

// Hands the terminal's sizes to the stream.
class sizeQueue final : public stream::SizeQueue {
 public:
  // Keeps a reference only, so the monitor has to outlive the queue; attachProcess declares them
  // in that order.
  explicit sizeQueue(term::SizeMonitor& m) : m_(m) {}
  // An empty answer from the monitor is passed on as the end of the sizes.
  std::optional<stream::TerminalSize> next() override {
    auto s = m_.next();
    if (!s) return std::nullopt;
    return stream::TerminalSize{s->width, s->height};
  }
  void stop() override { m_.stop(); }

 private:
  term::SizeMonitor& m_;
};

// The App's input is an operating-system file that the terminal test calls
// a terminal.
bool inputIsTerminal(App& a) {
  // A negative descriptor means the input is no system file. The terminal test is a replaceable
  // function that may be unset, which counts as no terminal.
  int fd = a.in().fd();
  return fd >= 0 && a.IsTerminal && a.IsTerminal(fd);
}

// A terminal asked for while the input is none: the remote terminal would
// never see the input's end (a terminal reads no end of file from a pipe),
// so, as kubectl does, say so and run without one. The input stays
// attached, as the terminal would have had it.
void dropTerminalWithoutOne(App& a, bool& in, bool& tty) {
  if (!tty || inputIsTerminal(a)) return;
  (void)a.errOut().write("Unable to use a TTY - input is not a terminal or the right kind of file\n");
  in = true;
  // Clearing the caller's flag also makes a second call return at once: runExec and attachProcess
  // both call this, and the notice is still written once.
  tty = false;
}

// Go's strconv.Atoi accepts it: an optional sign and decimal digits.
bool wholeNumber(std::string_view v) {
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  // Eighteen digits always fit a signed 64-bit integer; a longer run of digits is taken as a name
  // instead.
  if (v.empty() || v.size() > 18) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Status runExecCmd(App& a, const Context& ctx, command::Command& cmd, const execOptions& o,
                  const std::vector<std::string>& args) {
  int dash = cmd.argsLenAtDash();
  // Both sides of "--" must be present. For "job/finetune -- bash -l" dash is 1 of 3 arguments,
  // which gives one object argument and the command "bash -l"; a dash of 0 has no object before
  // it, and one equal to the argument count has no command after it.
  if (dash <= 0 || static_cast<std::size_t>(dash) >= args.size()) return fail(usageErrorOf(kExecUsage));
  std::vector<std::string> objectArgs(args.begin(), args.begin() + dash);
  std::vector<std::string> command(args.begin() + dash, args.end());
  return runExec(a, ctx, objectArgs, command, o.in, o.tty, o.target);
}

// The object is resolved before the process name, since a bare number only becomes a name together
// with the object's resource and name.
Status runAttach(App& a, const Context& ctx, const attachOptions& o, const std::vector<std::string>& args) {
  auto g = sessionGetter(a);
  if (!g) return fail(g.error());
  auto info = (*g)->object(args);
  if (!info) return fail(info.error());
  auto name = (*g)->processName(*info, o.process);
  if (!name) return fail(name.error());
  return attachProcess(a, ctx, (*g)->s, info->namespace_, *name, o.in, o.tty);
}

}  // namespace

std::unique_ptr<command::Command> newExecCmd(App& a) {
  auto cmd = std::make_unique<command::Command>(
      "exec [-it] KIND/NAME -- COMMAND [ARGS...]",
      "Run a command in a running Job, Sandbox or Workspace (recorded as a Process)");
  cmd->example = "  kelvo exec -it job/finetune -- bash\n  kelvo exec sb/dev -- nvidia-smi";
  // Owned jointly with the run closure, as the flags keep writing into it after this function
  // returns.
  auto o = std::make_shared<execOptions>();
  cmd->flags().boolVar(o->in, "stdin", "i", false, "Pass stdin to the command");
  cmd->flags().boolVar(o->tty, "tty", "t", false, "Allocate a terminal");
  o->target.registerFlags(*cmd);
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runExecCmd(a, c.context(), c, *o, args);
  };
  return cmd;
}

std::unique_ptr<command::Command> newAttachCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("attach KIND/NAME --process N [-it]",
                                                "Attach to a running Process of a Job, Sandbox or Workspace");
  cmd->example = "  kelvo attach sb/dev --process 12 -it\n  kelvo attach job/train --process 3 --rank 1";
  // One argument is KIND/NAME, two are KIND NAME.
  cmd->args = command::rangeArgs(1, 2);
  auto o = std::make_shared<attachOptions>();
  cmd->flags().stringVar(o->process, "process", "", "",
                         "Process sequence number (as `kelvo get processes` shows) or full name");
  cmd->flags().boolVar(o->in, "stdin", "i", false, "Pass stdin to the process");
  cmd->flags().boolVar(o->tty, "tty", "t", false, "The process has a terminal");
  // Registered as exec has them; the Process is named by --process alone.
  o->target.registerFlags(*cmd);
  (void)cmd->markFlagRequired("process");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runAttach(a, c.context(), *o, args);
  };
  return cmd;
}

Status runExec(App& a, const Context& ctx, const std::vector<std::string>& objectArgs,
               const std::vector<std::string>& command, bool in, bool tty, const target& member) {
  auto g = sessionGetter(a);
  if (!g) return fail(g.error());
  auto info = (*g)->object(objectArgs);
  if (!info) return fail(info.error());
  // Done before the body is built, so that the Process is not created with a terminal that the
  // attach would then go without.
  dropTerminalWithoutOne(a, in, tty);
  // A terminal implies input, so stdin is true for -t alone; attachProcess applies the same rule
  // to its query.
  nlohmann::json body = {{"apiVersion", "kelvo.dev/v1"},
                         {"kind", "Process"},
                         {"spec", {{"command", command}, {"tty", tty}, {"stdin", in || tty}}}};
  std::string path = objectPath(info->mapping, info->namespace_, info->name, {"processes"});
  std::string name;
  // Only the creation is repeated, never the attach. The closure stores the new Process's name on
  // success, so name is meaningful only once created has been checked.
  Status created = whileStarting(a, ctx, info->mapping->resource + "/" + info->name, [&]() -> Status {
    nlohmann::json answer;
    if (auto st = (*g)->rawJSON(ctx, "POST", path, member.query(), {}, &body, &answer); !st) return st;
    name = nestedString(answer, {"metadata", "name"});
    return {};
  });
  if (!created) return created;
  if (name.empty()) return fail(errorf("the server's answer names no Process"));
  return attachProcess(a, ctx, (*g)->s, info->namespace_, name, in, tty);
}

Status whileStarting(App& a, const Context& ctx, std::string_view label, const std::function<Status()>& attempt) {
  // Taken from the App's clock, as are the later checks and the sleep, so all of them follow one
  // time source.
  const TimePoint deadline = a.Clock->now() + kStartingLimit;
  bool noticed = false;
  for (;;) {
    Status st = attempt();
    if (st) return st;
    const auto* api = st.error().as<apiError>();
    // Success and unrelated errors leave at once. Past the deadline the last SandboxStarting error
    // itself is returned, so the user sees the server's reason rather than a separate timeout
    // text.
    if (api == nullptr || api->status().reason != "SandboxStarting" || !(a.Clock->now() < deadline)) return st;
    if (!noticed) {
      (void)a.errOut().write(fmt::format("{} is starting; waiting for it\n", label));
      noticed = true;
    }
    std::int64_t retry = api->status().details ? api->status().details->retryAfterSeconds : 0;
    // A retry of 5 waits 5 s; 0, a negative number or missing details wait 2 s. The saturating
    // conversion keeps a huge value from the server from overflowing the duration.
    Duration pause = retry > 0 ? saturatingSeconds(retry) : Duration(kStartingPause);
    // A sleep cut short means ctx has ended; its cause is reported, or a plain cancellation when
    // it has none.
    if (!a.Clock->sleep(ctx, pause)) return fail(ctx.cause().value_or(canceledError()));
  }
}

Result<std::string> getter::processName(const kube::Info& object, std::string_view value) {
  // Anything but a whole number is taken as the full name, without asking the server.
  if (!wholeNumber(value)) return std::string(value);
  auto disc = ToDiscoveryClient();
  if (!disc) return fail(disc.error());
  const kube::RESTMapping& m = object.mapping;
  // The core group is written as its version alone, such as "v1"; other groups as "kelvo.dev/v1".
  std::string gv = m.group.empty() ? m.version : m.group + "/" + m.version;
  auto list = (*disc)->serverResourcesForGroupVersion(runCtx(), gv);
  if (!list) return fail(list.error());
  for (const auto& r : list->resources) {
    if (r.name == m.resource && !r.shortNames.empty()) {
      // The resource's first short name is the prefix: with "sb", object "dev" and value "12" the
      // result is "sb-dev-12". A resource without short names, or not in the list, falls back to
      // its own name below.
      return fmt::format("{}-{}-{}", r.shortNames.front(), object.name, value);
    }
  }
  return fmt::format("{}-{}-{}", m.resource, object.name, value);
}

Result<std::unique_ptr<ws::Conn>> dialStream(App& a, const Context& ctx, const session& s, const std::string& url,
                                             const std::string& protocol) {
  kube::RESTConfig cfg = restConfig(a, s);
  ws::DialOptions o;
  if (!cfg.bearerToken.empty()) o.header.set("Authorization", "Bearer " + cfg.bearerToken);
  o.header.set("User-Agent", cfg.userAgent);
  o.protocols = {protocol};
  o.caFile = cfg.tls.caFile;
  o.caDir = cfg.tls.caDir;
  o.clock = a.Clock;
  auto conn = ws::dial(ctx, url, std::move(o));
  // Logged before the error is handled, so failed dials show up too. The word is "error" when the
  // failure carries no HTTP status, and the URL is redacted before it is written.
  if (a.globals().verbose) {
    std::string word = "error";
    if (conn) {
      word = "101 " + transport::statusText(101);
    } else if (const auto* d = conn.error().as<ws::DialError>()) {
      word = fmt::format("{} {}", d->status(), transport::statusText(d->status()));
    }
    (void)a.errOut().write(fmt::format("GET {} {}\n", transport::redactedURL(url), word));
  }
  if (!conn) {
    // The refused handshake is rebuilt as an ordinary response, so that the server's Status
    // message reaches the user as it does for other requests.
    if (const auto* d = conn.error().as<ws::DialError>()) {
      transport::Response resp;
      resp.status = d->status();
      resp.header = d->header();
      resp.url = url;
      return fail(kube::statusFromAnswer(resp, d->body()));
    }
    return fail(conn.error());
  }
  // A completed handshake does not prove that the server chose the protocol, and without that
  // agreement the frames could not be interpreted.
  if ((*conn)->protocol() != protocol) {
    return fail(errorf("the server did not agree to the streaming protocol {}", protocol));
  }
  return conn;
}

Status attachProcess(App& a, const Context& ctx, const session& s, const std::string& project,
                     const std::string& name, bool in, bool tty) {
  dropTerminalWithoutOne(a, in, tty);
  // A terminal merges both outputs into one stream, so stderr is requested only without one; o.err
  // below is set by the same condition.
  kube::QueryValues q = {{"stdout", "true"},
                         {"stderr", tty ? "false" : "true"},
                         {"stdin", in || tty ? "true" : "false"},
                         {"tty", tty ? "true" : "false"}};
  std::string url = s.Server + "/apis/kelvo.dev/v1/namespaces/" + kube::pathSegment(project) + "/processes/" +
                    kube::pathSegment(name) + "/attach?" + kube::encodeQuery(std::move(q));
  auto conn = dialStream(a, ctx, s, url, stream::kRemoteCommandProtocol);
  if (!conn) return fail(conn.error());

  stream::StreamOptions o;
  o.out = &a.out();
  if (!tty) o.err = &a.errOut();
  if (in || tty) o.in = &a.in();

  // The order of these three matters: they are destroyed in reverse, so the queue goes before the
  // monitor it refers to, and the raw mode last.
  std::unique_ptr<term::RawMode> raw;
  std::unique_ptr<term::SizeMonitor> monitor;
  std::optional<sizeQueue> sizes;
  int fd = a.in().fd();
  if (tty && inputIsTerminal(a)) {
    auto r = term::RawMode::enable(fd);
    if (!r) return fail(r.error());
    raw = std::move(*r);
    // A monitor that fails to start is no error; the stream then runs without sizes.
    if (auto m = term::SizeMonitor::start(fd)) {
      monitor = std::move(*m);
      sizes.emplace(*monitor);
      o.sizes = &*sizes;
    }
  }
  Status st = stream::remoteCommand(**conn, o);
  // The terminal is ours again before anything more is printed.
  if (raw) raw->restore();
  if (st) return st;
  // A remote exit with 3 becomes exitWith(3), so a script sees the remote command's code. Other
  // streaming errors are returned unchanged.
  if (const auto* exit = st.error().as<stream::ExitCodeError>()) return fail(exitWith(exit->code()));
  return st;
}

}  // namespace kelvo::cli
