// `kelvo apply`: creates or updates objects of any kind from manifests with
// a client-side three-way merge, so a directory of manifests can be applied
// again and again; optionally prunes what the manifests no longer hold.
// Also the pieces `create -f` and `diff` share with it: the manifest flags
// and reader, the dry-run check and the one-line result printer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/kube/builder.h"

namespace kelvo::command {
class Command;
}
namespace kelvo::printers {
class ResourcePrinter;
}

namespace kelvo::cli::core {
class App;
class getter;
}

namespace kelvo::cli {

// The annotation in which an applied object keeps the manifest applied
// last (its compact JSON with sorted keys).
inline constexpr std::string_view kLastApplied = "kelvo.dev/last-applied";

// The flag values of one `apply`.
struct applyOptions {
  std::vector<std::string> filenames;
  bool recursive = false;
  std::string dryRun;
  std::string output;
  bool prune = false;
  std::string selector;
};

// "apply -f FILE|DIR|-"; takes no arguments.
std::unique_ptr<command::Command> newApplyCmd(core::App& a);

// Registers -f/--filename (comma lists, repeatable), -R/--recursive,
// --dry-run (default "none", bare means "server") and -o/--output on cmd,
// bound to the given places (which must outlive the command).
void manifestFlags(core::App& a, command::Command& cmd, std::vector<std::string>& files, bool& recursive,
                   std::string& dryRun, std::string& output);

// The resource infos of every manifest object, in source order: "-" alone
// reads the App's standard input (source "stdin"), other values are files,
// directories (subdirectories only with recursive) or web addresses. Fails
// with the usage error "-f is required" for no values, and with the
// builder's first source, parse or mapping error (nothing is returned then).
Result<std::vector<kube::Info>> manifestInfos(core::App& a, const Context& ctx, core::getter& g,
                                              const std::vector<std::string>& files, bool recursive);

// The --dry-run text when it is "none", "server" or "client"; else the
// usage error "--dry-run must be none, server or client, not %q".
Result<std::string> parseDryRun(std::string_view text);

// Runs apply with the command's context.
Status runApply(core::App& a, const Context& ctx, const applyOptions& o);

// A copy of the info's object with the last-applied annotation set to its
// compact JSON (sorted keys); other annotations stay.
Result<json::Value> withLastApplied(const kube::Info& info);

// What applyOne did: "created", "configured" or "unchanged", and the object
// the server answered with (the live object when unchanged). Shared so the
// header stays free of the JSON library's full definition.
struct appliedObject {
  std::string verb;
  std::shared_ptr<json::Value> object;
};

// Creates the info's object when the server has none, else sends the
// three-way merge patch of (last applied, manifest, live object), or
// nothing when that patch is empty; field manager "kelvo", dryRun=All with
// serverDryRun, a fresh Idempotency-Key on the create (named on standard
// error when its outcome is unknown). Fails with the server's error, or
// the merge's (a failed precondition on apiVersion, kind or metadata.name).
Result<appliedObject> applyOne(core::App& a, const Context& ctx, core::getter& g, const kube::Info& info,
                               bool serverDryRun);

// The lower-case kind of the info's mapping, "/" and its name ("job/x").
std::string infoRef(const kube::Info& info);

// The result printer of apply and create: one per command, so several
// results in YAML are separate documents ("---" between them).
class reporter {
 public:
  reporter(core::App& a, std::string output, bool serverDryRun);
  ~reporter();

  // Prints one result: "-o estimate" as "REF: ESTIMATE"; another -o as the
  // object in that format (an unsupported one fails here, as a usage
  // error); no -o as "KIND/NAME VERB" plus " (server dry run)".
  Status report(const kube::Info& info, const json::Value& result, std::string_view verb);

 private:
  core::App& a_;
  std::string output_;
  bool serverDryRun_;
  std::unique_ptr<printers::ResourcePrinter> printer_;
};

// Deletes the objects of the applied infos' resources (in each resource's
// namespace of its last info) that match selector, carry a non-empty
// last-applied annotation and are not among the infos; prints "REF
// pruned" with " (server dry run)" or " (client dry run)" (a client dry
// run deletes nothing). The first listing or deletion failure ends it.
Status prune(core::App& a, const Context& ctx, core::getter& g, const std::vector<kube::Info>& applied,
             const std::string& selector, const std::string& dryRun);

}  // namespace kelvo::cli
