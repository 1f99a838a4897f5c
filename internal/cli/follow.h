// The Job follower of `run`: one line on standard error per step of the
// Job's life, the Job's log on standard output, Ctrl+C as a question (cancel
// or detach), and at the end the final line with outcome, duration and cost
// and the exit code scripts rely on (0, the program's own code, 124, 125 or
// 130).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelvo::cli::core {
class App;
class getter;
}

namespace kelvo::cli {

// Prints the phase lines of one followed Job; every line it writes, and the
// follower's prompts, go through printf under one mutex.
class phasePrinter {
 public:
  phasePrinter(core::App& a, TimePoint start) : a(a), since(start) {}

  // Prints what the Job object's change of placement or phase calls for;
  // true when its phase is Succeeded, Failed or Cancelled.
  bool update(const nlohmann::json& job);
  // " SYMBOL PHASE(padded to 14) TEXT" without trailing blanks, with "\n".
  static std::string line(std::string_view symbol, std::string_view phase, std::string_view text);
  // Writes text to the App's standard error under the mutex; write errors
  // are ignored.
  void printf(std::string_view text);
  template <class... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) {
    printf(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
  }

  // The last phase seen ("" at first); read by the follower's watch task.
  std::string currentPhase();
  // When the Job was first seen running; the epoch until then.
  TimePoint startedAt();

 private:
  core::App& a;
  std::mutex mu;
  std::string phase;
  TimePoint since;
  TimePoint started{};
  bool scheduled = false;
};

// Follows job NAME in project until it ends, the user detaches or a request
// fails. Returns none (the Job succeeded) or an exitError with the code and,
// where there is one, the error to print; a failure to map "jobs" comes back
// as it is.
Status followJob(core::App& a, const Context& ctx, core::getter& g, const std::string& project,
                 const std::string& name);

// Sends the merge patch {"spec":{"state":"Cancelled"}} to the Job; the
// mapping or patch error.
Status cancelJob(core::App& a, const Context& ctx, core::getter& g, const std::string& project,
                 const std::string& name);

// Prints the final line of a Job in a terminal phase and returns its exit
// code: none for Succeeded, else an exitError (130 for a Job this client
// cancelled, 125 for one somebody else cancelled, the newest attempt's code
// for OOMKilled and BackoffLimitExceeded, 124 for DeadlineExceeded, 125
// otherwise).
Status finish(core::App& a, const Context& ctx, core::getter& g, const nlohmann::json& job, TimePoint start,
              phasePrinter& p, bool cancelledByUs);

// The integer status.exitCode of the Job's newest Attempt, when there is one.
std::optional<int> lastExitCode(core::App& a, const Context& ctx, core::getter& g, const nlohmann::json& job);

}  // namespace kelvo::cli
