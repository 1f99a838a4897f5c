/*
 * Turns the command's flags into a log query, looks up the named object and copies its log to the
 * app's output, as one stream or as one stream per Job index. Both routes end in copyLogs, which
 * makes the request and runs the copy loop. The indexed route hands it a prefixed writer instead
 * of the real one, so bytes pass through a per-stream buffer and then a shared lineWriter. A
 * failure found after the context has ended counts as a normal stop.
 */
#include "internal/cli/logs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/errors.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/command/command.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/restconfig.h"
#include "internal/transport/transport.h"

namespace kelvo::cli {

using core::App, core::usageErrorOf, core::getter, core::sessionGetter;

namespace {

// The most streams of an Indexed Job followed at once.
constexpr std::size_t kMaxIndexStreams = 32;
// The most of an error answer read; the rest is discarded.
constexpr std::size_t kMaxErrorBody = 1 << 20;

// The flag values of one command. A tail of -1 and a zero since or attempt mean "not given", and
// buildQuery then leaves their keys out.
struct logsOptions {
  bool follow = false;
  bool timestamps = false;
  int tail = -1;
  Duration since{0};
  int attempt = 0;
  bool allRanks = false;
  bool allIndexes = false;
  std::string process;
  core::target target;
};

// Whole seconds of --since, fractions dropped; a positive duration under a
// second still asks for the last second, because a server refuses a
// sinceSeconds of 0.
std::int64_t sinceSeconds(Duration d) {
  // The cast truncates: 1500ms gives 1, while 400ms gives 0 and is raised to 1 by the next line.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s == 0 && d > Duration::zero()) return 1;
  return s;
}

// The target's own keys go in first, so a flag that sets the same key replaces the target's value.
logQuery buildQuery(const logsOptions& o) {
  logQuery q;
  for (auto& [k, v] : o.target.query()) q[k] = v;
  if (o.follow) q["follow"] = "true";
  if (o.timestamps) q["timestamps"] = "true";
  // Zero is a real request, sent as tailLines=0, so only a negative value such as the default -1
  // omits the key.
  if (o.tail >= 0) q["tailLines"] = std::to_string(o.tail);
  if (o.since > Duration::zero()) q["sinceSeconds"] = std::to_string(sinceSeconds(o.since));
  if (o.attempt > 0) q["attempt"] = std::to_string(o.attempt);
  if (o.allRanks) q["rank"] = "all";
  if (!o.process.empty()) q["process"] = o.process;
  return q;
}

// True when the caller's context or the run context has ended: the copy was
// stopped on purpose, so whatever failed because of it is no error.
bool ended(getter& g, const Context& ctx) {
  if (ctx.done()) return true;
  auto run = g.a.runContext();
  return run && run->done();
}

// spec.completions as a count of indexes; anything but a positive integer
// counts as one.
std::int64_t completions(const nlohmann::json& job) {
  if (!job.is_object()) return 1;
  auto spec = job.find("spec");
  if (spec == job.end() || !spec->is_object()) return 1;
  auto c = spec->find("completions");
  // This holds for signed and unsigned JSON integers but not for 3.0 or "3", which therefore count
  // as 1.
  if (c == spec->end() || !c->is_number_integer()) return 1;
  std::int64_t n = c->get<std::int64_t>();
  return n > 0 ? n : 1;
}

Status runLogs(App& a, const Context& ctx, const logsOptions& o, const std::vector<std::string>& args) {
  auto g = sessionGetter(a);
  if (!g) return fail(g.error());
  auto info = (*g)->object(args);
  if (!info) return fail(info.error());
  logQuery q = buildQuery(o);
  if (!o.allIndexes) return copyLogs(**g, ctx, info->mapping, info->namespace_, info->name, q, a.out());
  if (o.target.index < 0) return copyIndexLogs(**g, ctx, *info, q, a.out());
  return fail(usageErrorOf("--index and --all-indexes are exclusive"));
}

}  // namespace

void lineWriter::line(std::string_view b) {
  // The lock spans the whole write, so streams sharing this object never enter the underlying
  // writer at the same time.
  std::lock_guard lk(mu);
  (void)w.write(b);
}

// Chunks may end in mid-line, so the tail waits in buf. With prefix "[2] " and "ab" pending, the
// data "c\nd" writes "[2] abc\n" and leaves "d".
Status prefixed::write(std::string_view data) {
  buf.append(data);
  std::size_t start = 0;
  for (auto nl = buf.find('\n', start); nl != std::string::npos; nl = buf.find('\n', start)) {
    std::string one;
    one.reserve(prefix.size() + nl + 1 - start);
    one.append(prefix).append(buf, start, nl + 1 - start);
    out.line(one);
    start = nl + 1;
  }
  // Here start is just past the last line break, or 0 when none was found, so exactly the
  // unfinished line stays.
  buf.erase(0, start);
  return {};
}

void prefixed::flush() {
  if (buf.empty()) return;
  out.line(prefix + buf + "\n");
  buf.clear();
}

Status copyLogs(getter& g, const Context& ctx, const kube::RESTMapping& mapping, std::string_view ns,
                std::string_view name, const logQuery& query, Writer& w) {
  kube::QueryValues values(query.begin(), query.end());
  transport::Request req;
  req.method = "GET";
  // The "?" stays even when the query is empty.
  req.url = g.s.Server + kube::objectPath(mapping, ns, name, {"log"}) + "?" + kube::encodeQuery(std::move(values));
  req.ctx = ctx;
  transport::RoundTripperPtr rt = kube::transportFor(g.ToRESTConfig());
  auto resp = transport::send(*rt, req);
  if (!resp) {
    // The request carries ctx, so cancelling it can surface here as a send failure.
    if (ended(g, ctx)) return {};
    return fail(resp.error());
  }
  // The body is released on every path when resp goes out of scope.
  if (!kube::isSuccessStatus(resp->status)) {
    std::string body;
    // Other non-success answers, such as a redirect, are reported with an empty body.
    if (resp->status >= 400 && resp->body) {
      char buf[32768];
      while (body.size() < kMaxErrorBody) {
        // The smaller size keeps body within the limit: with 1,040,000 bytes held, at most 8,576
        // more are asked for. A read error ends the loop like the end of the body, because the
        // answer's status is reported either way.
        auto n = resp->body->read(buf, std::min(sizeof buf, kMaxErrorBody - body.size()));
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
    }
    return fail(kube::statusFromAnswer(*resp, body));
  }
  if (!resp->body) return {};
  char buf[32768];
  for (;;) {
    auto n = resp->body->read(buf, sizeof buf);
    if (!n) {
      if (ended(g, ctx)) return {};
      return fail(n.error());
    }
    if (*n == 0) break;
    if (Status st = w.write(std::string_view(buf, *n)); !st) {
      if (ended(g, ctx)) return {};
      return st;
    }
  }
  return {};
}

Status copyIndexLogs(getter& g, const Context& ctx, const kube::Info& info, const logQuery& query, Writer& w) {
  // A parsed copy that has to outlive obj, which points into it; with no object, obj is null and
  // the Job check below fails.
  const nlohmann::json full = info.object ? json::toValue(*info.object) : nlohmann::json();
  const nlohmann::json* obj = info.object ? &full : nullptr;
  if (obj == nullptr || !obj->is_object() || !obj->contains("kind") || !(*obj)["kind"].is_string() ||
      (*obj)["kind"].get<std::string>() != "Job") {
    return fail(usageErrorOf("--all-indexes applies to Jobs"));
  }
  const std::int64_t count = completions(*obj);
  lineWriter out(w);

  // Runs on several threads at once when following, so each call takes its own copy of the query
  // and its own line buffer. The flush comes before the status is returned, so an unfinished last
  // line is shown even when the copy failed.
  auto stream = [&](std::int64_t i) -> Status {
    logQuery q = query;
    q["index"] = std::to_string(i);
    prefixed p(out, fmt::format("[{}] ", i));
    Status st = copyLogs(g, ctx, info.mapping, info.namespace_, info.name, q, p);
    p.flush();
    return st;
  };

  auto follow = query.find("follow");
  if (follow == query.end() || follow->second != "true") {
    for (std::int64_t i = 0; i < count; ++i) {
      if (Status st = stream(i); !st) return st;
    }
    return {};
  }

  // A pool of workers taking the indexes in order: a stream starts only when
  // fewer than the limit run, and every stream runs to its end whatever the
  // others do.
  std::atomic<std::int64_t> next{0};
  std::mutex errMu;
  std::optional<Error> first;
  {
    // Leaving this block joins the threads. That is why first can be read afterwards without the
    // lock, and why the locals captured by reference outlive their use.
    std::vector<std::jthread> workers;
    // Five indexes get 5 workers and 100 get 32; index 32 then waits until one of the first 32
    // streams ends.
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(count, kMaxIndexStreams));
    workers.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      workers.emplace_back([&] {
        // The atomic increment hands each index to exactly one worker.
        for (std::int64_t i = next++; i < count; i = next++) {
          Status st = stream(i);
          if (!st) {
            std::lock_guard lk(errMu);
            // Keeps the failure that was recorded first in time, which need not be that of the
            // lowest index.
            if (!first) first = st.error();
          }
        }
      });
    }
  }
  if (first) return fail(*first);
  return {};
}

std::unique_ptr<command::Command> newLogsCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("logs KIND/NAME [-f]", "Print or follow a resource's output");
  cmd->example =
      "  kelvo logs -f job/finetune\n"
      "  kelvo logs job/ddp --all-ranks\n"
      "  kelvo logs sb/dev --process 12";
  cmd->args = command::rangeArgs(1, 2);
  // Shared with the run function below, since the flags write into these fields after this
  // function has returned.
  auto o = std::make_shared<logsOptions>();
  command::FlagSet& fs = cmd->flags();
  fs.boolVar(o->follow, "follow", "f", false, "Stream new output");
  fs.boolVar(o->timestamps, "timestamps", "", false, "Prefix each line with its time");
  fs.intVar(o->tail, "tail", "", -1, "Lines of backlog to show");
  fs.durationVar(o->since, "since", "", Duration::zero(), "Only output newer than this, such as 10m");
  fs.intVar(o->attempt, "attempt", "", 0, "Attempt number (default: the current one)");
  fs.boolVar(o->allRanks, "all-ranks", "", false, "Every gang member, each line prefixed with its rank");
  fs.boolVar(o->allIndexes, "all-indexes", "", false, "Every index of an Indexed Job");
  fs.stringVar(o->process, "process", "", "", "A Process of a Sandbox or Workspace, by sequence number");
  o->target.registerFlags(*cmd);
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runLogs(a, c.context(), *o, args);
  };
  return cmd;
}

}  // namespace kelvo::cli
