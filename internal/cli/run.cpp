/*
 * Turns one `run` command line into a created Job, or passes a Python app target to its runner.
 * registerFlags binds the flags to a runOptions; runCommand sorts the arguments by where "--"
 * stood and settles the exit status; runJob does the work in between. There the manifest comes
 * from job(), the uploaded source's digest is added to it, and a single POST under an idempotency
 * key creates the Job before followJob takes over. Steps that can fail locally on bad flags come
 * before the upload, and the upload comes before the POST that names its blob.
 */
#include "internal/cli/run.h"

#include <cctype>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/errors.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/follow.h"
#include "internal/cli/login.h"
#include "internal/cli/python.h"
#include "internal/cli/upload.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"
#include "internal/transport/transport.h"

namespace kelvo::cli {

using core::App, core::exitError, core::usageError, core::exitWith, core::usagef, core::getter, core::sessionGetter,
      core::objectPath, core::nestedString, core::isAPIError, core::estimateLine;

namespace {

using nlohmann::json;

constexpr int kTTLSecondsAfterFinished = 2592000;  // 30 days

// Keeps empty parts, so "a::b" gives "a", "" and "b", and an empty string gives one empty part.
// The result therefore has at least one element, and callers need to check only for the parts
// after the first.
std::vector<std::string> splitAll(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t i = s.find(sep, start);
    if (i == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// The duration text of a manifest: Go's canonical form ("1h30m0s").
std::string durationText(Duration d) { return gotext::formatDuration(d); }

Status runCommand(App& a, command::Command& cmd, const runOptions& o, const std::vector<std::string>& args) {
  // The number of arguments before "--", negative when there was none. "run app.py" has no dash
  // and goes to the Python runner, while "run -- app.py" gives 0 and is an ordinary command, even
  // though the word looks like a target.
  int atDash = cmd.argsLenAtDash();
  if (atDash < 0 && !args.empty() && isPythonTarget(args[0])) {
    return runPython(a, cmd.context(), "run", args);
  }
  // Covers both a missing "--" and one with nothing after it: "run --" gives 0 >= 0. Past this
  // check the command has at least one word.
  if (atDash < 0 || static_cast<std::size_t>(atDash) >= args.size()) {
    return fail(usagef("usage: kelvo run [flags] -- COMMAND [ARGS...]"));
  }
  if (atDash > 0) {
    std::vector<std::string> before(args.begin(), args.begin() + atDash);
    return fail(usagef("unexpected arguments before --: {}", join(before, " ")));
  }
  std::vector<std::string> command(args.begin() + atDash, args.end());
  Status st = runJob(a, cmd.context(), o, command);
  if (st) return {};
  // Errors that already carry their meaning pass unchanged: a usage error, or an exitError such as
  // the follower's. The rest is wrapped with status 125, so that a failure of the client or the
  // API can be told from the exit code of the user's command.
  const Error& err = st.error();
  if (err.as<exitError>() != nullptr || err.as<usageError>() != nullptr) return st;
  return fail(exitWith(125, err));
}

}  // namespace

std::string camel(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); i++) {
    // toupper and tolower are defined only for unsigned char values and EOF, so a byte above 127
    // must not reach them as a negative char.
    unsigned char c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

std::string runIdempotencyKey(std::string_view key, std::string_view digest) {
  // A key given by the user is taken verbatim, because a retry counts as the same request only if
  // it repeats the key exactly.
  if (!key.empty()) return std::string(key);
  if (!digest.empty()) {
    std::string_view hex = digest;
    if (hex.starts_with("sha256:")) hex.remove_prefix(7);
    // The random tail gives two runs of the same source different keys, so the second is not
    // mistaken for a retry of the first. A digest shorter than 16 digits is used whole, as substr
    // stops at the end.
    return "run-" + std::string(hex.substr(0, 16)) + "-" + randomString(6);
  }
  return "run-" + randomString(12);
}

// The flags are bound to the fields of this very object, so it must stay in place and alive until
// the command has run; newRunCmd keeps it in a shared_ptr for that.
void runOptions::registerFlags(command::FlagSet& fs) {
  fs.stringVar(name, "name", "", "", "Job name (default: generated run-xxxxx)");
  fs.stringVar(image, "image", "", "", "Image, such as kelvo/pytorch");
  fs.stringVar(gpu, "gpu", "", "", "Accelerator TYPE[:COUNT], such as L4 or H100:8");
  fs.stringVar(cpu, "cpu", "", "", "vCPUs");
  fs.stringVar(memory, "memory", "", "", "Memory, such as 64Gi");
  fs.stringVar(disk, "disk", "", "", "Disk, such as 200Gi");
  fs.stringSliceVar(labels, "label", "l", {}, "Labels k=v");
  fs.stringArrayVar(env, "env", "", {}, "Environment variable K=V");
  fs.stringArrayVar(secrets, "secret", "", {}, "Secret to expose as environment variables");
  fs.stringArrayVar(volumes, "volume", "", {}, "Volume NAME:/path[:ro]");
  fs.stringArrayVar(outputs, "output", "", {}, "Output NAME=/path");
  fs.boolVar(noSource, "no-source", "", false, "Do not upload the current directory");
  fs.boolVar(allowLargeSource, "allow-large-source", "", false, "Upload source above 500 MiB compressed");
  fs.stringVar(maxCost, "max-cost", "", "", "Spend cap in USD");
  fs.stringVar(completeBy, "complete-by", "", "", "Finish-by time (RFC 3339) for placement");
  fs.durationVar(timeout, "timeout", "", Duration(0), "Wall-clock limit, such as 2h");
  fs.durationVar(expectedDuration, "expected-duration", "", Duration(0), "Expected runtime, for the estimate");
  fs.boolVar(keep, "keep", "", false, "Keep the Job after it finishes (no 30-day TTL)");
  fs.boolVar(noWarm, "no-warm", "", false, "Release capacity at once instead of keeping it warm for 60 s");
  fs.boolVar(dryRun, "dry-run", "", false, "Print the estimate only");
  fs.boolVar(detach, "detach", "d", false, "Return once the Job is created");
  // A bare --interruptible counts as "prefer". Without the flag the field stays empty and job()
  // leaves it out of the placement.
  fs.stringVar(interruptible, "interruptible", "", "", "Interruptible capacity: allow, prefer or never").noOptDefVal =
      "prefer";
  fs.stringVar(region, "region", "", "", "Region class, such as us or eu");
  fs.stringVar(profile, "profile", "", "", "Placement profile: Balanced, Cost or Speed");
  fs.stringVar(continuity, "continuity", "", "", "Recovery: Checkpointed, Restartable or Ephemeral");
  fs.stringVar(checkpoint, "checkpoint", "", "", "Checkpoint path (default /kelvo/state)");
  fs.intVar(completions, "completions", "", 0, "Indexed completions");
  fs.intVar(parallelism, "parallelism", "", 0, "Indexes running at once");
  fs.stringVar(idempotencyKey, "idempotency-key", "", "", "Override the generated idempotency key");
  fs.intVar(nodes, "nodes", "", 0, "Beta: gang nodes");
  fs.intVar(totalGPUs, "total-gpus", "", 0, "Beta: total GPUs across the gang");
  fs.intVar(gpusPerNode, "gpus-per-node", "", 0, "Beta: GPUs per gang node");
  fs.stringVar(launcher, "launcher", "", "", "Beta: plain, torchrun, ray or verl");
  fs.stringVar(network, "network", "", "", "Beta: colocated, regional or global");
  fs.stringVar(transport, "transport", "", "", "Beta: direct or auto");
  fs.durationVar(startupTimeout, "startup-timeout", "", Duration(0), "Beta: gang assembly budget");
}

// Builds the manifest from the fields alone, without any request. Empty strings, empty lists and
// counts or durations that are not above zero are treated as not given and left out, as are whole
// sections such as resources or placement when nothing in them was set.
Result<json> runOptions::job(const std::string& project, const std::vector<std::string>& command) const {
  json envList = json::array();
  for (const auto& e : env) {
    // Splits at the first "=", so "OPTS=a=b" gives the name OPTS and the value "a=b", and "OPTS="
    // gives an empty value.
    auto eq = e.find('=');
    if (eq == std::string::npos) return fail(usagef("--env {} is not K=V", gotext::quote(e)));
    envList.push_back({{"name", e.substr(0, eq)}, {"value", e.substr(eq + 1)}});
  }
  json volumeList = json::array();
  for (const auto& v : volumes) {
    // "data:/mnt/data:ro" gives the volume data, the mountPath /mnt/data and readOnly true. With
    // two parts the readOnly field is not sent at all.
    auto parts = splitAll(v, ':');
    if (parts.size() < 2) return fail(usagef("--volume {} is not NAME:/path[:ro]", gotext::quote(v)));
    json m = {{"volume", parts[0]}, {"mountPath", parts[1]}};
    if (parts.size() >= 3 && parts[2] == "ro") m["readOnly"] = true;
    volumeList.push_back(std::move(m));
  }
  json outputList = json::array();
  for (const auto& out : outputs) {
    auto eq = out.find('=');
    if (eq == std::string::npos) return fail(usagef("--output {} is not NAME=/path", gotext::quote(out)));
    outputList.push_back({{"name", out.substr(0, eq)}, {"path", out.substr(eq + 1)}});
  }
  json labelMap = json::object();
  for (const auto& l : labels) {
    auto eq = l.find('=');
    if (eq == std::string::npos) return fail(usagef("--label {} is not k=v", gotext::quote(l)));
    // Labels are an object, so a repeated key keeps its last value; the env list above keeps both
    // entries.
    labelMap[l.substr(0, eq)] = l.substr(eq + 1);
  }

  json meta = {{"namespace", project}};
  // Without --name the server completes the generateName prefix, which is why runJob takes the
  // final name from the reply.
  if (!name.empty()) meta["name"] = name;
  else meta["generateName"] = "run-";
  if (!labelMap.empty()) meta["labels"] = labelMap;

  json spec = {{"command", command}};
  if (!image.empty()) spec["image"] = image;
  json resources = json::object();
  if (!gpu.empty()) {
    std::string g = gpu;
    // The per-node count fills in only a missing count: "H100" with --gpus-per-node 8 becomes
    // "H100:8", while "H100:4" stays as typed.
    if (gpusPerNode > 0 && g.find(':') == std::string::npos) g += ":" + std::to_string(gpusPerNode);
    resources["gpu"] = g;
  }
  if (!cpu.empty()) resources["cpu"] = cpu;
  if (!memory.empty()) resources["memory"] = memory;
  if (!disk.empty()) resources["disk"] = disk;
  if (!resources.empty()) spec["resources"] = resources;
  if (!envList.empty()) spec["env"] = envList;
  if (!secrets.empty()) spec["secrets"] = secrets;
  if (!volumeList.empty()) spec["volumes"] = volumeList;
  if (!outputList.empty()) spec["outputs"] = outputList;
  if (!maxCost.empty()) spec["maxCostUSD"] = maxCost;
  if (timeout > Duration(0)) spec["timeout"] = durationText(timeout);
  if (!completeBy.empty()) spec["completeByTime"] = completeBy;
  if (expectedDuration > Duration(0)) spec["expectedDuration"] = durationText(expectedDuration);
  if (completions > 0) spec["completions"] = completions;
  if (parallelism > 0) spec["parallelism"] = parallelism;
  // With --keep the field is absent rather than zero, since a TTL of 0 would make a finished Job
  // eligible for deletion at once.
  if (!keep) spec["ttlSecondsAfterFinished"] = kTTLSecondsAfterFinished;
  if (noWarm) spec["scaledownWindow"] = "0s";

  json placement = json::object();
  if (!interruptible.empty()) placement["interruptible"] = camel(interruptible);
  if (!profile.empty()) placement["profile"] = camel(profile);
  // The region is sent as typed, inside a list of one; the other two placement values are enum
  // words and go through camel, so "cost" becomes "Cost".
  if (!region.empty()) placement["regions"] = json::array({region});
  if (!placement.empty()) spec["placement"] = placement;

  json recovery = json::object();
  if (!continuity.empty()) recovery["continuity"] = camel(continuity);
  if (!checkpoint.empty()) recovery["checkpoint"] = {{"paths", json::array({checkpoint})}};
  if (!recovery.empty()) spec["recovery"] = recovery;

  json distributed = json::object();
  if (nodes > 0) distributed["nodes"] = nodes;
  if (totalGPUs > 0) distributed["totalGPUs"] = totalGPUs;
  // The count is sent here as well as in resources.gpu above, so --gpus-per-node alone is enough
  // to produce a distributed section.
  if (gpusPerNode > 0) distributed["gpusPerNode"] = gpusPerNode;
  if (!launcher.empty()) distributed["launcher"] = camel(launcher);
  if (!network.empty()) distributed["network"] = camel(network);
  if (!transport.empty()) distributed["transport"] = camel(transport);
  if (startupTimeout > Duration(0)) distributed["startupTimeout"] = durationText(startupTimeout);
  if (!distributed.empty()) spec["distributed"] = distributed;

  return json{{"apiVersion", "kelvo.dev/v1"}, {"kind", "Job"}, {"metadata", meta}, {"spec", spec}};
}

std::unique_ptr<command::Command> newRunCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("run [flags] -- COMMAND [ARGS...] | run APP.py[::FUNCTION] [ARGS...]",
                                                "Run a command as a Job: estimate, phases, logs and the final cost");
  cmd->longHelp =
      "Uploads the current directory (unless --no-source), creates a Job, prints its estimate and phases,\n"
      "streams its logs and ends with the cost line. The command's exit code becomes kelvo's; 125 means a Kelvo or\n"
      "API error, 124 a timeout and 130 an interrupt. On a terminal Ctrl+C asks before canceling; -d detaches.";
  cmd->example =
      "  kelvo run --gpu L4 --image kelvo/pytorch -- python train.py\n"
      "  kelvo run --gpu H100:8 --max-cost 40 -d -- torchrun train.py\n"
      "  kelvo run app.py::main";
  auto o = std::make_shared<runOptions>();
  o->registerFlags(cmd->flags());
  // Any number is accepted here because runCommand judges the arguments by the position of "--"
  // and words its own usage errors.
  cmd->args = command::arbitraryArgs();
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runCommand(a, c, *o, args);
  };
  return cmd;
}

Status runJob(App& a, const Context& ctx, const runOptions& o, const std::vector<std::string>& command) {
  auto g = sessionGetter(a);
  if (!g) return fail(g.error());
  // A reference into the object that g owns, so g has to live until followJob returns.
  getter& gt = **g;
  const std::string project = gt.s.Project;

  // Built before the upload, so that a malformed flag value fails before any source is sent.
  auto manifest = o.job(project, command);
  if (!manifest) return fail(manifest.error());

  std::string digest;
  if (!o.noSource) {
    auto d = uploadSource(a, ctx, gt, ".", o.allowLargeSource);
    if (!d) return fail(d.error());
    digest = *d;
    (*manifest)["spec"]["source"] = {{"blob", digest}};
  }

  // Made once and kept: the header and the retry hint below must show the same key, and a second
  // call would draw new random characters.
  std::string key = runIdempotencyKey(o.idempotencyKey, digest);

  auto mapping = gt.resourceFor("jobs");
  if (!mapping) return fail(mapping.error());
  // The name is empty because a create is posted to the collection, not to an object.
  std::string path = objectPath(*mapping, project, "");

  kube::QueryValues query;
  if (o.dryRun) query.push_back({"dryRun", "All"});
  json reply;
  Status st = gt.rawJSON(ctx, "POST", path, query, {{"Idempotency-Key", key}}, &*manifest, &reply);
  // A connection that breaks after the request went out leaves it open whether the Job exists.
  // Only then is the key printed, so that a retry can repeat it.
  if (!st) {
    // A refused answer, or a request that never left (a key the header
    // cannot carry), has a known outcome.
    if (!isAPIError(st.error()) && !st.error().is(transport::errNotSent())) {
      (void)a.errOut().write(
          fmt::format("The outcome is unknown; retry with --idempotency-key {} to avoid a duplicate Job.\n", key));
    }
    return st;
  }

  std::string name = nestedString(reply, {"metadata", "name"});
  json estimate;
  // Each level is checked before it is read, because operator[] on a non-const json value throws
  // for a string or number and inserts a null for a missing key. Without an estimate the value
  // stays null.
  if (reply.is_object() && reply.contains("status") && reply["status"].is_object() &&
      reply["status"].contains("estimate")) {
    estimate = reply["status"]["estimate"];
  }
  std::string est = estimateLine(estimate);

  if (o.dryRun) {
    // A dry-run reply may carry no name, so the one from --name is shown next, and then the bare
    // generateName prefix.
    std::string shown = !name.empty() ? name : !o.name.empty() ? o.name : "run-";
    (void)a.errOut().write(printers::shown(fmt::format("job/{} (dry run) · {}\n", shown, est), a.errSink()));
    return {};
  }
  // Without a name there is no Job to report or follow: the create did not
  // answer with what it made (an empty 204, for one).
  if (name.empty()) return fail(newError("create job: the server's answer names no Job"));
  std::string tail = o.detach ? " · kelvo logs -f job/" + name : " · Ctrl+C to cancel, -d to detach";
  (void)a.errOut().write(printers::shown(fmt::format("job/{} created · {}{}\n", name, est, tail), a.errSink()));
  // Success here means only that the Job was created; its own result is not awaited.
  if (o.detach) return {};
  // The follower's status becomes the result, and runCommand lets its exitError through untouched.
  return followJob(a, ctx, gt, project, name);
}

}  // namespace kelvo::cli
