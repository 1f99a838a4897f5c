/*
 * Builds the commands that delete, patch, label and annotate existing objects, and carries out
 * their requests. Deletion gathers its targets from arguments, manifests and a selector through
 * one kube builder, stops on lookup errors before the first removal, then takes the objects in
 * turn. The other commands turn their input into a patch document and end in patchObject, which
 * resolves a single object, sends the patch and prints the outcome. Input that can be judged
 * locally is checked before a session is opened.
 */
#include "internal/cli/patch.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/cli/apply.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/watch.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/status.h"

namespace kelvo::cli {

using core::App, core::usageErrorOf, core::usagef, core::getter, core::sessionGetter;

namespace {

// The flag values of one `delete`.
struct deleteOptions {
  std::vector<std::string> filenames;
  std::string selector;
  std::string cascade;
  bool ignoreNotFound = false;
  bool wait = false;
  // Used only when wait is set, and given whole to waitGone for each object, not divided among
  // them.
  Duration timeout{};
};

// The flag values of one `patch`.
struct patchOptions {
  std::string patch;
  std::string type;
};

// What label and annotate edit, and the word each prints.
struct metadataVerb {
  std::string_view verb;
  std::string_view field;
  std::string_view past;
};
// Each row holds the word typed, the key under metadata that is edited, and the word printed after
// the object.
constexpr metadataVerb kMetadataVerbs[] = {
    {"label", "labels", "labeled"},
    {"annotate", "annotations", "annotated"},
};

constexpr Duration kDefaultDeleteTimeout = std::chrono::minutes(10);

// Declared ahead of its definition because newDeleteCmd's closure calls it; the unnamed namespace
// further down is the same one.
Status runDelete(App& a, const Context& ctx, const deleteOptions& o, const std::vector<std::string>& args);

// "orphan" and "foreground" pick their policy; every other word, the
// default included, deletes in the background.
std::string propagationPolicy(std::string_view cascade) {
  if (cascade == "orphan") return "Orphan";
  if (cascade == "foreground") return "Foreground";
  return "Background";
}

// A kind alone (no names, no KIND/NAME) selects every object of it.
bool namesNoObject(const std::vector<std::string>& args) {
  // True for "job"; false for "job/x", for the pair "job" "x" and for an empty list, so -f without
  // arguments gets past this test.
  return args.size() == 1 && args.front().find('/') == std::string::npos;
}

}  // namespace

std::unique_ptr<command::Command> newDeleteCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("delete KIND/NAME... | -f FILE", "Delete resources");
  cmd->example =
      "  kelvo delete job/finetune --wait\n"
      "  kelvo delete -f job.yaml";
  cmd->args = command::arbitraryArgs();
  // The flags write into this struct and the closure reads it after this function has returned, so
  // the closure shares its ownership.
  auto o = std::make_shared<deleteOptions>();
  command::FlagSet& fs = cmd->flags();
  fs.stringSliceVar(o->filenames, "filename", "f", {}, "Manifests naming the resources to delete");
  fs.stringVar(o->selector, "selector", "l", "", "Label selector");
  fs.stringVar(o->cascade, "cascade", "", "background", "background, foreground or orphan");
  fs.boolVar(o->ignoreNotFound, "ignore-not-found", "", false, "Succeed when a resource is already gone");
  fs.boolVar(o->wait, "wait", "", false, "Wait until the resources are gone (finalizers cleared)");
  fs.durationVar(o->timeout, "timeout", "", kDefaultDeleteTimeout, "How long --wait waits");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runDelete(a, c.context(), *o, args);
  };
  return cmd;
}

std::unique_ptr<command::Command> newPatchCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("patch KIND/NAME --patch PATCH [--type merge|json]",
                                                "Update fields of a resource with a merge or JSON patch");
  cmd->example = "  kelvo patch job/x --patch '{\"spec\":{\"maxCostUSD\":\"50.00\"}}'";
  // Two arguments allow the form KIND NAME beside KIND/NAME.
  cmd->args = command::rangeArgs(1, 2);
  auto o = std::make_shared<patchOptions>();
  cmd->flags().stringVar(o->patch, "patch", "", "", "The patch document (JSON)");
  cmd->flags().stringVar(o->type, "type", "", "merge", "merge or json");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    kube::PatchType type;
    if (o->type == "merge") {
      type = kube::PatchType::Merge;
    } else if (o->type == "json") {
      type = kube::PatchType::JSON;
    } else {
      return fail(usageErrorOf("--type must be merge or json"));
    }
    // An explicit --patch '' is refused just like a missing flag.
    if (o->patch.empty()) return fail(usageErrorOf("--patch is required"));
    return patchObject(a, c.context(), args, type, o->patch, "patched");
  };
  return cmd;
}

std::unique_ptr<command::Command> newLabelCmd(App& a, std::string_view verb) {
  // Points into a table with static storage, so the closure may keep the pointer. The verb must be
  // one of the table's words, since row is dereferenced below without a test.
  const metadataVerb* row = nullptr;
  for (const auto& v : kMetadataVerbs) {
    if (v.verb == verb) row = &v;
  }
  auto cmd = std::make_unique<command::Command>(std::string(verb) + " KIND/NAME KEY=VALUE... [KEY-]",
                                                "Set or remove " + std::string(row->field));
  cmd->args = command::minimumNArgs(2);
  cmd->run = [&a, row](command::Command& c, const std::vector<std::string>& args) -> Status {
    // The first argument names the object and the rest are changes; minimumNArgs(2) guarantees at
    // least one change. A malformed change fails here, before patchObject opens a session.
    auto doc = metadataPatch(row->field, std::vector<std::string>(args.begin() + 1, args.end()));
    if (!doc) return fail(doc.error());
    return patchObject(a, c.context(), {args.front()}, kube::PatchType::Merge, std::move(*doc), row->past);
  };
  return cmd;
}

namespace {

Status runDelete(App& a, const Context& ctx, const deleteOptions& o, const std::vector<std::string>& args) {
  if (args.empty() && o.filenames.empty()) return fail(usageErrorOf("specify KIND/NAME or -f FILE"));
  // With -l a bare kind passes, as in "job -l team=a"; "job" alone stops here, even when -f is
  // also given.
  if (o.selector.empty() && namesNoObject(args)) {
    return fail(usageErrorOf("resource(s) were provided, but no name was specified"));
  }
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;

  kube::Builder b = g.builder();
  if (!o.selector.empty()) b.labelSelector(o.selector);
  if (!o.filenames.empty()) {
    b.filenames(o.filenames, false);
    b.stdinReader(a.Streams.In);
  }
  if (!args.empty()) b.resourceArgs(args, false);
  auto built = b.run(ctx);
  if (!built) return fail(built.error());
  std::vector<Error> errors = built->errors;
  // Only not-found errors are dropped. Whatever remains ends the command before anything is
  // deleted, so one bad name among three leaves the other two in place.
  if (o.ignoreNotFound) std::erase_if(errors, [](const Error& e) { return kube::isNotFound(e); });
  if (!errors.empty()) return fail(kube::aggregateErrors(errors));

  auto dyn = g.dynamic();
  if (!dyn) return fail(dyn.error());
  kube::DeleteOptions del;
  del.propagationPolicy = propagationPolicy(o.cascade);
  // The first failure returns at once; objects removed by earlier rounds stay removed and have
  // already been reported.
  for (const auto& info : built->infos) {
    auto r = dyn->resource(info.mapping, info.namespace_).remove(ctx, info.name, del);
    if (!r) {
      // The object vanished between lookup and removal. It is skipped without a wait or a
      // "deleted" line.
      if (o.ignoreNotFound && kube::isNotFound(r.error())) continue;
      return fail(r.error());
    }
    // The wait comes before the output, so with --wait the "deleted" line appears only after
    // waitGone has succeeded.
    if (o.wait) {
      if (auto st = waitGone(a, ctx, g, info, o.timeout); !st) return st;
    }
    if (auto st = a.out().write(infoRef(info) + " deleted\n"); !st) return st;
  }
  return {};
}

}  // namespace

// Lookup comes first because the request needs the mapping, namespace and name it yields. Nothing
// is printed unless the server accepted the patch.
Status patchObject(App& a, const Context& ctx, const std::vector<std::string>& args, kube::PatchType type,
                   std::string document, std::string_view verb) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  auto info = g.object(args);
  if (!info) return fail(info.error());
  auto dyn = g.dynamic();
  if (!dyn) return fail(dyn.error());
  kube::PatchOptions po;
  po.fieldManager = "kelvo";
  auto r = dyn->resource(info->mapping, info->namespace_).patch(ctx, info->name, type, std::move(document), po);
  if (!r) return fail(r.error());
  return a.out().write(fmt::format("{} {}\n", infoRef(*info), verb));
}

Result<std::string> metadataPatch(std::string_view field, const std::vector<std::string>& changes) {
  nlohmann::json values = nlohmann::json::object();
  for (const auto& c : changes) {
    auto eq = c.find('=');
    if (eq == std::string::npos && !c.empty() && c.back() == '-') {
      // In a merge patch null removes a key, and keys that are not mentioned stay as they are.
      values[c.substr(0, c.size() - 1)] = nullptr;
    } else if (eq != std::string::npos) {
      // "k=a=b" sets k to "a=b", "k=v-" sets "v-" rather than removing anything, and "k=" sets an
      // empty string.
      values[c.substr(0, eq)] = c.substr(eq + 1);
    } else {
      return fail(usagef("{} is not KEY=VALUE or KEY-", gotext::quote(c)));
    }
  }
  // A braced pair that starts with a string becomes an object member, so the labels changes "a=1"
  // and "b-" give {"metadata":{"labels":{"a":"1","b":null}}}.
  return json::write(nlohmann::json{{"metadata", {{std::string(field), values}}}});
}

}  // namespace kelvo::cli
