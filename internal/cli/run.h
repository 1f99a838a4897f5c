// `run`: the flags and the command after "--" become a Job manifest; the
// working directory is uploaded as its source, the Job is created with one
// keyed POST, its estimate is printed, and the follower takes over unless the
// user detached or asked for a dry run.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/command/command.h"

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// The flag values of one `run` invocation, in the order the flags are
// registered.
struct runOptions {
  std::string name;
  std::string image;
  std::string gpu;
  std::string cpu;
  std::string memory;
  std::string disk;
  std::vector<std::string> labels;
  std::vector<std::string> env;
  std::vector<std::string> secrets;
  std::vector<std::string> volumes;
  std::vector<std::string> outputs;
  bool noSource = false;
  bool allowLargeSource = false;
  std::string maxCost;
  std::string completeBy;
  Duration timeout{0};
  Duration expectedDuration{0};
  bool keep = false;
  bool noWarm = false;
  bool dryRun = false;
  bool detach = false;
  std::string interruptible;
  std::string region;
  std::string profile;
  std::string continuity;
  std::string checkpoint;
  int completions = 0;
  int parallelism = 0;
  std::string idempotencyKey;
  int nodes = 0;
  int totalGPUs = 0;
  int gpusPerNode = 0;
  std::string launcher;
  std::string network;
  std::string transport;
  Duration startupTimeout{0};

  // Registers every flag of `run` on fs, bound to these fields.
  void registerFlags(command::FlagSet& fs);

  // The Job manifest for project with command as spec.command (no source
  // yet). Fails with the usage error of the first malformed --env, --volume,
  // --output or --label value, checked in that order.
  Result<nlohmann::json> job(const std::string& project, const std::vector<std::string>& command) const;
};

// The enum word form: first byte upper case, the rest lower case ("prefer"
// gives "Prefer"); "" stays "".
std::string camel(std::string_view s);

// The idempotency key of a run: key when non-empty; else "run-", the first
// 16 hex digits of the digest ("sha256:…", when a source was uploaded), "-"
// and randomString(6); else "run-" and randomString(12).
std::string runIdempotencyKey(std::string_view key, std::string_view digest);

// Builds the `run` command.
std::unique_ptr<command::Command> newRunCmd(core::App& a);

// Resolves the session, builds the manifest, uploads the source, creates the
// Job and follows it. Returns none, the follower's exitError, a usageError
// or the error that stopped it.
Status runJob(core::App& a, const Context& ctx, const runOptions& o, const std::vector<std::string>& command);

}  // namespace kelvo::cli
