// The emulator's Job life: every Job without a phase (created through the
// API, or put by a test without status.phase) walks through phases with an
// Attempt, a log and an outcome. By default each Job follows a
// script (phases, log text, exit code, reason) so tests are deterministic.
// With runJobs the emulator is a local stand-in for the platform's nodes: it
// unpacks the Job's source archive from the blob store into a scratch
// directory, runs spec.command there, streams the real output as the log,
// records the real exit code in the Attempt and kills the command's whole
// process group when the Job is cancelled or the command ends. Only Jobs created by an accepted principal are run.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/nlohmann.h"

namespace kelvo::emulator {

class Server;

// One step of a scripted Job, applied in order.
struct JobStep {
  std::string phase;  // status.phase to set (empty: unchanged)
  std::string reason;
  std::string message;
  std::string fix;
  // Merged into status before the phase is set (placement, cost, ...).
  nlohmann::json status = nlohmann::json::object();
  std::string log;                // appended to the Job's log
  bool closeLog = false;          // ends the Job's log after this step
  std::optional<int> exitCode;    // puts an Attempt with this status.exitCode
  bool attempt = false;           // puts an Attempt without an exit code
  bool hold = false;              // waits for Jobs::release before this step
};

struct JobOptions {
  // Run the Job's command for real (see the file comment).
  bool runJobs = false;
  // The principals whose Jobs runJobs may run; empty: none are run.
  std::vector<std::string> trustedUsers;
  // Scratch directories are made below this one; empty: the system's
  // temporary directory.
  std::string scratchRoot;
};

class Jobs {
 public:
  // The steps every Job created from now on follows (not with runJobs). The
  // default: Provisioning, Running with one log line, Succeeded with a final
  // cost and an Attempt that exited with 0.
  void setScript(std::vector<JobStep> steps);
  // Lets n held steps go on.
  void release(int n = 1);
  // Jobs whose life has started, and those whose life has ended.
  std::size_t started() const;
  std::size_t finished() const;
  // Waits until at least n Jobs have finished; false on time-out.
  bool waitFinished(std::size_t n, std::chrono::milliseconds timeout) const;
  // Cancel patches seen.
  std::size_t cancels() const;

  struct Impl;
  explicit Jobs(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts the Job life on s (once; the options of the first call hold) and
// returns its controls.
Jobs& jobs(Server& s, const JobOptions& options = {});
// The same, for the emulator binary's start-up list.
void installJobs(Server& s, const JobOptions& options);

// Extracts a gzip-compressed tar into dir (which must exist): regular files
// and directories only; an absolute name, a ".." component, a duplicate, or
// more than maxBytes of content fails with a message; other entry types are
// skipped. Returns the message on failure, nothing on success.
std::optional<std::string> extractSource(const std::string& archive, const std::string& dir,
                                         std::uint64_t maxBytes = 1ull << 30);

}  // namespace kelvo::emulator
