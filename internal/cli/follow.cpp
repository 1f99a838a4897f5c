/*
 * Follows one Job with up to three threads. The calling thread waits for Ctrl+C or the end of the
 * watch; a watch thread feeds each Job object to the phase printer and keeps the terminal one; a
 * log thread, started from the watch thread, copies the log to standard output. The watch result
 * passes through a channel, and only after it arrives does the caller read the shared state, let
 * the log drain and print the final line. Once the watch thread runs, the follower leaves through
 * one teardown that cancels, joins and gives the interrupts back.
 */
#include "internal/cli/follow.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "internal/base/channel.h"
#include "internal/base/clock.h"
#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/logs.h"
#include "internal/cli/watch.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"

namespace kelvo::cli {

using core::App, core::exitWith, core::getter, core::newestAttempt, core::roundDuration, core::costLine;

namespace {

using nlohmann::json;

constexpr std::size_t kPhaseColumn = 14;
// The longest wait for the rest of the log once the Job has ended; a log stream that never closes
// would otherwise hold back the final line.
constexpr auto kLogDrain = std::chrono::seconds(10);
constexpr std::size_t kPromptBuffer = 4096;

constexpr std::string_view kDone = "✓";
constexpr std::string_view kRunning = "▶";
constexpr std::string_view kRecovering = "↻";
constexpr std::string_view kPaused = "⏸";
constexpr std::string_view kFailed = "✗";

bool isTerminalPhase(std::string_view phase) {
  return phase == "Succeeded" || phase == "Failed" || phase == "Cancelled";
}

// Walks nested objects by key; null when a key is missing or a step on the way is not an object.
// The result points into obj and is valid only as long as obj is.
const json* jsonField(const json& obj, std::initializer_list<const char*> path) {
  const json* cur = &obj;
  for (const char* k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// A missing field and one that is not a string both read as "", so callers test for empty only.
std::string text(const json& obj, std::initializer_list<const char*> path) {
  const json* v = jsonField(obj, path);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A reader that keeps what it read ahead between prompts, so a second
// answer typed early is not lost.
class promptReader {
 public:
  explicit promptReader(Reader& r) : r_(r) {}

  // One line without its end; nullopt at the end of input or on an error.
  std::optional<std::string> readLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string lineText = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return lineText;
      }
      // At the end of input, text without a final newline still counts as one line; the call after
      // that returns nullopt. A read error sets the same flag, so the reader is not asked again.
      if (eof_) {
        if (buf_.empty()) return std::nullopt;
        std::string rest = std::move(buf_);
        buf_.clear();
        return rest;
      }
      char chunk[kPromptBuffer];
      auto n = r_.read(chunk, sizeof chunk);
      if (!n || *n == 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, *n);
    }
  }

 private:
  Reader& r_;
  std::string buf_;
  bool eof_ = false;
};

// What the tasks of one follow share. The watch task alone writes
// logStarted, logThread and terminal; the command's task reads them only
// after the watch result arrived (or after joining the watch task).
struct followState {
  // One slot lets the watch task leave its single result and end even when nobody is receiving at
  // that moment.
  std::shared_ptr<Channel<Status>> watchResult = std::make_shared<Channel<Status>>(1);
  bool logStarted = false;
  std::optional<json> terminal;
  std::jthread logThread;
};

}  // namespace

// --- phasePrinter ---

std::string phasePrinter::line(std::string_view symbol, std::string_view phase, std::string_view text) {
  std::string out = " ";
  out += symbol;
  out += " ";
  out += phase;
  // Pads by characters, not bytes. "Scheduled" has 9 and gets 5 blanks; a phase of 14 or more gets
  // none and is parted from the text by the single blank below.
  for (std::size_t n = gotext::runeCount(phase); n < kPhaseColumn; n++) out += ' ';
  out += " ";
  out += text;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += "\n";
  return out;
}

void phasePrinter::printf(std::string_view text) {
  std::lock_guard lk(mu);
  (void)a.errOut().write(printers::shown(text, a.errSink()));
}

std::string phasePrinter::currentPhase() {
  std::lock_guard lk(mu);
  return phase;
}

TimePoint phasePrinter::startedAt() {
  std::lock_guard lk(mu);
  return started;
}

// Compares the object with what was seen before, so repeated objects with the same phase print
// nothing new. The lines are collected first and written in one go while the mutex is held;
// calling printf here would lock the same mutex twice.
bool phasePrinter::update(const json& job) {
  std::lock_guard lk(mu);
  std::string out;
  TimePoint now = a.Clock->now();

  std::string offering = text(job, {"status", "placement", "offering"});
  // The placement line appears once per Job; a later change of offering does not print it again.
  if (!scheduled && !offering.empty()) {
    scheduled = true;
    std::string what = offering;
    std::string rate = text(job, {"status", "placement", "rateUSDPerHour"});
    if (!rate.empty()) what += " · $" + rate + "/h (rate frozen)";
    out += line(kDone, "Scheduled", what);
  }

  std::string next = text(job, {"status", "phase"});
  if (next != phase) {
    // Closes the phase being left with the time spent in it: Provisioning first seen at 10:00:00
    // and Running at 10:00:42 gives a Provisioning line with 42 seconds.
    if (phase == "Provisioning" || phase == "Recovering") {
      out += line(kDone, phase, roundDuration(now - since));
    }
    // The start time is set only once. A Job that returns to Running after a recovery prints the
    // line again but keeps its first start, so the final duration covers the recovery too.
    bool zeroStart = started == TimePoint{};
    if (next == "Running") {
      out += line(kRunning, "Running", "");
      // A short Job can end between two watched objects, so Running was never seen. Succeeded
      // proves that it ran; for Failed or Cancelled a startTime must show it, otherwise no Running
      // line is printed.
      if (zeroStart) started = now;
    } else if (isTerminalPhase(next) && zeroStart &&
               (next == "Succeeded" || !text(job, {"status", "startTime"}).empty())) {
      out += line(kRunning, "Running", "");
      started = now;
    } else if (next == "Recovering") {
      out += line(kRecovering, "Recovering", text(job, {"status", "message"}));
    } else if (next == "Suspending" || next == "Suspended") {
      out += line(kPaused, next,
                  std::string(trimSpace(text(job, {"status", "reason"}) + " " + text(job, {"status", "fix"}))));
    }
    phase = next;
    since = now;
  }
  // Offerings, messages, reasons and fixes are the server's words.
  if (!out.empty()) (void)a.errOut().write(printers::shown(out, a.errSink()));
  return isTerminalPhase(next);
}

// --- the follower ---

Status cancelJob(App&, const Context& ctx, getter& g, const std::string& project, const std::string& name) {
  auto mapping = g.resourceFor("jobs");
  if (!mapping) return fail(mapping.error());
  auto dyn = g.dynamic();
  if (!dyn) return fail(dyn.error());
  auto client = dyn->resource(*mapping, project);
  // Success means only that the server took the patch. That the Job really ended is learned from
  // the watch.
  auto r = client.patch(ctx, name, kube::PatchType::Merge, R"({"spec":{"state":"Cancelled"}})");
  if (!r) return fail(r.error());
  return {};
}

std::optional<int> lastExitCode(App& a, const Context& ctx, getter& g, const json& job) {
  auto attempt = newestAttempt(a, ctx, g, job);
  if (!attempt) return std::nullopt;
  const json* code = jsonField(*attempt, {"status", "exitCode"});
  if (code == nullptr || !code->is_number_integer()) return std::nullopt;
  return code->get<int>();
}

Status finish(App& a, const Context& ctx, getter& g, const json& job, TimePoint start, phasePrinter& p,
              bool cancelledByUs) {
  std::string name = text(job, {"metadata", "name"});
  std::string phase = text(job, {"status", "phase"});
  TimePoint from = p.startedAt();
  // A Job that was never seen running is timed from the moment the follower started.
  if (from == TimePoint{}) from = start;
  std::string took = roundDuration(a.Clock->now() - from);
  const json* costField = jsonField(job, {"status", "cost"});
  std::string cost = costLine(costField != nullptr ? *costField : json());

  if (phase == "Cancelled") {
    p.printf(phasePrinter::line(kFailed, "Cancelled", "· " + cost));
    return fail(exitWith(cancelledByUs ? 130 : 125));
  }
  if (phase == "Succeeded") {
    std::string pieces = cost;
    std::string window = text(job, {"spec", "scaledownWindow"});
    // An unset window counts as 60 s and "0s" leaves the note out; "5m" prints "kept warm 300 s".
    // A window that does not parse or is not positive is passed over without an error.
    if (window != "0s") {
      if (window.empty()) window = "60s";
      auto d = gotext::parseDuration(window);
      if (d && *d > Duration(0)) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
        pieces += fmt::format(" · kept warm {} s", secs);
      }
    }
    pieces += " · kelvo describe job/" + name;
    p.printf(phasePrinter::line(kDone, "Succeeded in " + took, "· " + pieces));
    return {};
  }

  std::string reason = text(job, {"status", "reason"});
  p.printf(phasePrinter::line(kFailed, "Failed",
                              fmt::format("({}) after {} · {} · kelvo describe job/{}", reason, took, cost, name)));
  std::string message = text(job, {"status", "message"});
  if (!message.empty()) p.printf("   {}\n", message);
  std::string fix = text(job, {"status", "fix"});
  if (!fix.empty()) p.printf("   fix: {}\n", fix);

  if (reason == "OOMKilled" || reason == "BackoffLimitExceeded") {
    auto code = lastExitCode(a, ctx, g, job);
    // The program's own code is passed on, 137 as 137. A missing code or a 0 becomes 1, so a
    // failed Job never looks like success to a script.
    return fail(exitWith(code && *code != 0 ? *code : 1));
  }
  if (reason == "DeadlineExceeded") return fail(exitWith(124));
  return fail(exitWith(125));
}

Status followJob(App& a, const Context& ctx, getter& g, const std::string& project, const std::string& name) {
  // The claim must be given back on each way out: by hand on the early return below, by teardown
  // after that.
  auto [interrupts, release] = a.claimInterrupts();
  TimePoint start = a.Clock->now();
  phasePrinter p(a, start);

  auto mapping = g.resourceFor("jobs");
  if (!mapping) {
    release();
    return fail(mapping.error());
  }
  const std::string ref = "job/" + name;

  // Watch and log get contexts of their own, so that teardown can stop both without ending the
  // command's context.
  auto [watchCtx, cancelWatch] = withCancel(ctx);
  auto [logCtx, cancelLog] = withCancel(ctx);
  // Ends when the watch task has delivered its result, so the loop below
  // wakes for either the result or an interrupt.
  auto [watchEnded, markWatchEnded] = withCancel(Context::background());
  // Ends when the log task returns (or the command's context ends), so the
  // drain below wakes for it, its time limit or an interrupt.
  auto [logEnded, markLogEnded] = withCancel(ctx);
  auto st = std::make_shared<followState>();

  // Runs on the watch thread. Errors of the log copy are dropped, and logEnded is marked either
  // way so that the drain does not wait out its full limit after a failed copy.
  auto startLogs = [&a, &g, st, logCtx = logCtx, markLogEnded = markLogEnded, m = *mapping, project, name] {
    st->logStarted = true;
    st->logThread = std::jthread([&a, &g, logCtx, markLogEnded, m, project, name] {
      (void)copyLogs(g, logCtx, m, project, name, logQuery{{"follow", "true"}}, a.out());
      markLogEnded();
    });
  };

  // The callback uses locals of this function by reference, among them p and startLogs, so this
  // thread must be joined before the function returns.
  std::jthread watchThread([&, st, watchCtx = watchCtx, markWatchEnded = markWatchEnded] {
    Status result = watchObject(a, watchCtx, g, "jobs", project, name, [&p, st, &startLogs](json obj) {
      bool terminal = p.update(obj);
      // A Job that is already over when first seen still gets its log copied; logStarted keeps a
      // later object from starting a second copy.
      if (!st->logStarted && (terminal || p.currentPhase() == "Running")) startLogs();
      if (terminal) st->terminal = std::move(obj);
      return terminal;
    });
    // The result goes in before the mark. The other way round, the loop could wake, find the
    // channel empty and report a watch without a result.
    st->watchResult->trySend(std::move(result));
    markWatchEnded();
  });

  // Cancelling comes before joining, or the joins could wait for streams that stay open. The watch
  // thread is joined first because it is the one that assigns logThread.
  auto teardown = [&] {
    cancelWatch();
    cancelLog();
    if (watchThread.joinable()) watchThread.join();
    if (st->logThread.joinable()) st->logThread.join();
    markWatchEnded();
    markLogEnded();
    release();
  };

  bool terminalInput = a.IsTerminal && a.IsTerminal(a.in().fd());
  promptReader answers(a.in());
  bool cancelledByUs = false;
  Status outcome;

  for (;;) {
    // No value means that the watch has ended; a value is a Ctrl+C.
    std::optional<int> press = interrupts->recv(watchEnded);
    if (!press) {
      auto result = st->watchResult->tryRecv();
      if (!result) {
        outcome = fail(exitWith(125, newError("watch ended without a result")));
        break;
      }
      // A watch error counts only when no terminal object was seen. With one in hand the outcome
      // is known and the error is ignored.
      if (!*result && !st->terminal) {
        outcome = fail(exitWith(125, result->error()));
        break;
      }
      if (st->logStarted) {
        // The Job has ended, so Ctrl+C here has nothing left to ask about:
        // it only stops waiting for the rest of the log.
        auto [drainCtx, cancelDrain] = withTimeout(logEnded, *a.Clock, kLogDrain);
        (void)interrupts->recv(drainCtx);
        cancelDrain();
      }
      if (!st->terminal) {
        outcome = fail(exitWith(125, result->has_value() ? std::optional<Error>() : result->error()));
        break;
      }
      outcome = finish(a, ctx, g, *st->terminal, start, p, cancelledByUs);
      break;
    }

    if (terminalInput) {
      p.printf("\nCancel {}? [y/N] ", ref);
      auto answer = answers.readLine();
      std::string word = answer ? std::string(trimSpace(*answer)) : std::string();
      // Only a lone y or Y cancels. An empty line, the end of input and even "yes" detach and
      // leave the Job running.
      if (!(word.size() == 1 && (word[0] == 'y' || word[0] == 'Y'))) {
        p.printf("Detached; `kelvo logs -f {}` reattaches.\n", ref);
        outcome = fail(exitWith(130));
        break;
      }
    }
    if (auto c = cancelJob(a, ctx, g, project, name); !c) {
      outcome = fail(exitWith(125, c.error()));
      break;
    }
    p.printf("Canceling {}…\n", ref);
    // On a terminal the loop goes on until the watch reports the end. finish goes by the phase it
    // finds, so a Job that succeeded before the cancel took effect still returns success.
    cancelledByUs = true;
    // Without a terminal there is no question: the first Ctrl+C sends the cancel and returns 130
    // without waiting for the Job to end.
    if (!terminalInput) {
      outcome = fail(exitWith(130));
      break;
    }
  }
  teardown();
  return outcome;
}

}  // namespace kelvo::cli
