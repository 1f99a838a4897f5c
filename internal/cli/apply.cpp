/*
 * Turns manifests into creates, merge patches and, on request, deletes. The run callback checks
 * the flags, reads the manifests into infos and passes them one by one to applyOne, whose result
 * goes to a shared reporter; a client dry run prints the prepared objects instead. The
 * last-applied annotation ties the steps together: withLastApplied writes it, the three-way merge
 * reads it to find removed fields, and prune reads it to tell applied objects from others. Pruning
 * comes last, once the whole manifest set has gone through without an error.
 */
#include "internal/cli/apply.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/core/rawjson.h"
#include "internal/cli/get.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/mergepatch.h"
#include "internal/kube/status.h"
#include "internal/printers/printers.h"

namespace kelvo::cli {

using core::App, core::usageErrorOf, core::usagef, core::noArgs, core::getter, core::sessionGetter, core::nestedString,
      core::refOf, core::keyedHelper, core::reportUncertain, core::estimateLine;

namespace {

constexpr std::string_view kFieldManager = "kelvo";

// An empty result stands for an object without the annotation, and prune skips such objects.
std::string lastAppliedOf(const json::Value& obj) {
  return nestedString(obj, {"metadata", "annotations", std::string(kLastApplied)});
}

}  // namespace

std::unique_ptr<command::Command> newApplyCmd(App& a) {
  auto cmd = std::make_unique<command::Command>(
      "apply -f FILE|DIR|-", "Create or update resources from manifests (client-side three-way merge)");
  cmd->example =
      "  kelvo apply -f job.yaml\n"
      "  kelvo apply -f job.yaml --dry-run=server -o estimate\n"
      "  kelvo apply -f manifests/ --prune -l app=trainer";
  cmd->args = noArgs;
  // The flags write straight into these fields, and the callback holds its own reference, so the
  // storage outlives this function.
  auto o = std::make_shared<applyOptions>();
  manifestFlags(a, *cmd, o->filenames, o->recursive, o->dryRun, o->output);
  cmd->flags().boolVar(o->prune, "prune", "", false, "Delete objects matching -l that the manifests no longer contain");
  cmd->flags().stringVar(o->selector, "selector", "l", "", "Label selector for --prune");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>&) -> Status {
    return runApply(a, c.context(), *o);
  };
  return cmd;
}

void manifestFlags(App&, command::Command& cmd, std::vector<std::string>& files, bool& recursive,
                   std::string& dryRun, std::string& output) {
  command::FlagSet& fs = cmd.flags();
  fs.stringSliceVar(files, "filename", "f", {}, "Manifest files or directories; - reads stdin");
  fs.boolVar(recursive, "recursive", "R", false, "Walk directories recursively");
  fs.stringVar(dryRun, "dry-run", "", "none", "server returns the estimate without creating; none, server or client")
      .noOptDefVal = "server";
  fs.stringVar(output, "output", "o", "", "Output format: name, json, yaml, or estimate (with --dry-run=server)");
}

Result<std::vector<kube::Info>> manifestInfos(App& a, const Context& ctx, getter& g,
                                              const std::vector<std::string>& files, bool recursive) {
  if (files.empty()) return fail(usageErrorOf("-f is required"));
  kube::Builder b = g.builder();
  b.filenames(files, recursive);
  b.stdinReader(a.Streams.In);
  return b.infos(ctx);
}

Result<std::string> parseDryRun(std::string_view text) {
  if (text == "none" || text == "server" || text == "client") return std::string(text);
  return fail(usagef("--dry-run must be none, server or client, not {}", gotext::quote(text)));
}

Status runApply(App& a, const Context& ctx, const applyOptions& o) {
  // These flag checks come before the session is opened, so a wrong combination is reported
  // without needing one.
  auto dryRun = parseDryRun(o.dryRun);
  if (!dryRun) return fail(dryRun.error());
  if (o.prune && o.selector.empty()) {
    return fail(usageErrorOf("--prune needs -l SELECTOR so it only deletes objects this manifest set owns"));
  }
  if (*dryRun == "client" && o.output == "estimate") {
    return fail(usageErrorOf("-o estimate needs --dry-run=server; a client dry run never reaches the server"));
  }
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  auto infos = manifestInfos(a, ctx, g, o.filenames, o.recursive);
  if (!infos) return fail(infos.error());
  // The whole set is checked before the first request, so a nameless object at the end of the list
  // does not leave the earlier ones applied. The name is needed because applyOne looks up the live
  // object by it.
  for (const auto& info : *infos) {
    if (info.name.empty()) {
      return fail(usageErrorOf("apply needs metadata.name on every object; use kelvo create for generateName"));
    }
  }

  if (*dryRun == "client") {
    // No live object is fetched or merged here: what is shown is each manifest plus its
    // annotation. Working on a copy keeps the infos as they were read.
    std::vector<kube::Info> shown = *infos;
    for (auto& info : shown) {
      auto obj = withLastApplied(info);
      if (!obj) return fail(obj.error());
      info.object = json::rootOf(json::fromValue(*obj));
    }
    if (auto st = printObjects(a, shown, o.output.empty() ? "yaml" : o.output); !st) return st;
  } else {
    bool server = *dryRun == "server";
    reporter r(a, o.output, server);
    // Objects are applied in source order and the first failure returns at once. Earlier objects
    // stay applied, and prune below is not reached.
    for (const auto& info : *infos) {
      auto res = applyOne(a, ctx, g, info, server);
      if (!res) return fail(res.error());
      if (auto st = r.report(info, *res->object, res->verb); !st) return st;
    }
  }
  if (o.prune) return prune(a, ctx, g, *infos, o.selector, *dryRun);
  return {};
}

Result<json::Value> withLastApplied(const kube::Info& info) {
  if (!info.object || !info.object->isObject()) return fail(errorf("{} has no object to apply", infoRef(info)));
  json::Value copy = json::toValue(*info.object);
  // Serialised from the info's own object before the copy is annotated, so the annotation does not
  // contain itself. A manifest {"metadata":{"name":"x"}} is stored as exactly that text.
  std::string text = json::write(*info.object);
  // Indexing creates a missing key as null, so an absent, null or wrongly typed metadata or
  // annotations becomes an empty object before it is written to.
  json::Value& md = copy["metadata"];
  if (!md.is_object()) md = json::Value::object();
  json::Value& ann = md["annotations"];
  if (!ann.is_object()) ann = json::Value::object();
  ann[std::string(kLastApplied)] = text;
  return copy;
}

Result<appliedObject> applyOne(App& a, const Context& ctx, getter& g, const kube::Info& info, bool serverDryRun) {
  auto dyn = g.dynamic();
  if (!dyn) return fail(dyn.error());
  auto [helper, key] = keyedHelper(*dyn, info, "apply");
  auto modified = withLastApplied(info);
  if (!modified) return fail(modified.error());

  auto live = helper.get(ctx, info.name);
  if (!live) {
    // Only a not-found answer proves that there is nothing to update. After any other failure the
    // object may well exist, so creating it would be wrong.
    if (!kube::isNotFound(live.error())) return fail(live.error());
    // A manifest saved from a live object can still carry a resourceVersion, which has no meaning
    // for an object that does not exist yet.
    if (auto md = modified->find("metadata"); md != modified->end() && md->is_object()) md->erase("resourceVersion");
    kube::CreateOptions co;
    co.fieldManager = kFieldManager;
    co.dryRun = serverDryRun;
    auto created = helper.create(ctx, *modified, co);
    if (!created) {
      reportUncertain(a, created.error(), "creating " + infoRef(info), key);
      return fail(created.error());
    }
    return appliedObject{"created", std::make_shared<json::Value>(std::move(*created))};
  }

  // The last applied text reveals what the manifest dropped. With last applied {a:1,b:2}, manifest
  // {a:1} and live {a:1,b:2,c:3}, the patch holds b:null, which removes b, while c stays because
  // no manifest set it.
  auto patch = kube::createThreeWayMergePatch(lastAppliedOf(*live), json::write(*modified), json::write(*live),
                                              kube::applyPreconditions());
  if (!patch) return fail(patch.error());
  std::string body = json::write(*patch);
  // The annotation is part of the modified object, so a manifest edit that the live object already
  // matches still gives a patch that refreshes the annotation. "unchanged" therefore means the
  // stored manifest matches as well.
  if (body == "{}") return appliedObject{"unchanged", std::make_shared<json::Value>(std::move(*live))};
  kube::PatchOptions po;
  po.fieldManager = kFieldManager;
  po.dryRun = serverDryRun;
  auto patched = helper.patch(ctx, info.name, kube::PatchType::Merge, std::move(body), po);
  if (!patched) return fail(patched.error());
  return appliedObject{"configured", std::make_shared<json::Value>(std::move(*patched))};
}

std::string infoRef(const kube::Info& info) { return kube::kindRef(info.mapping->kind, info.name); }

reporter::reporter(App& a, std::string output, bool serverDryRun)
    : a_(a), output_(std::move(output)), serverDryRun_(serverDryRun) {}

reporter::~reporter() = default;

Status reporter::report(const kube::Info& info, const json::Value& result, std::string_view verb) {
  if (output_ == "estimate") {
    // Stays null when the answer has no status.estimate, and estimateLine is then given that null.
    json::Value estimate;
    if (auto st = result.find("status"); st != result.end() && st->is_object()) {
      if (auto e = st->find("estimate"); e != st->end()) estimate = *e;
    }
    return a_.out().write(fmt::format("{}: {}\n", refOf(result), estimateLine(estimate)));
  }
  if (!output_.empty()) {
    if (!printer_) {
      auto p = objectPrinter(a_, output_);
      if (!p) return fail(p.error());
      printer_ = std::move(*p);
    }
    // The copy lets the server's answer be printed under the info's mapping while the caller's
    // info keeps its manifest object.
    kube::Info shown = info;
    shown.object = json::rootOf(json::fromValue(result));
    return printers::printInfos(*printer_, {shown}, output_, a_.out());
  }
  // A name the server generated is the only way to find a real create again.
  std::string name = info.name;
  if (name.empty() && !serverDryRun_) name = nestedString(result, {"metadata", "name"});
  return a_.out().write(fmt::format("{} {}{}\n", kube::kindRef(info.mapping->kind, name), verb,
                                    serverDryRun_ ? " (server dry run)" : ""));
}

// Works from the resources named in the manifests: a kind that has vanished from all of them is
// not listed, so its objects stay. With no infos there is nothing to list or delete.
Status prune(App& a, const Context& ctx, getter& g, const std::vector<kube::Info>& applied,
             const std::string& selector, const std::string& dryRun) {
  auto dyn = g.dynamic();
  if (!dyn) return fail(dyn.error());
  auto resourceText = [](const kube::RESTMapping& m) {
    return m.group + "/" + m.version + ", Resource=" + m.resource;
  };
  std::set<std::string> identities;
  // Per resource, in the order the manifests first name it: its last info.
  std::vector<std::string> order;
  std::map<std::string, const kube::Info*> kept;
  for (const auto& info : applied) {
    std::string res = resourceText(info.mapping);
    // The key joins resource, namespace and name, for example "batch/v1, Resource=jobs/dev/train",
    // so equal names in different namespaces or resources stay apart. The lookup below must build
    // its key in the same form.
    identities.insert(res + "/" + info.namespace_ + "/" + info.name);
    if (!kept.contains(res)) order.push_back(res);
    kept[res] = &info;
  }
  std::string suffix = dryRun == "server" ? " (server dry run)" : dryRun == "client" ? " (client dry run)" : "";
  for (const auto& res : order) {
    const kube::Info& info = *kept[res];
    kube::ListOptions lo;
    lo.labelSelector = selector;
    auto list = dyn->resource(info.mapping, info.namespace_).list(ctx, lo);
    if (!list) return fail(list.error());
    auto items = list->find("items");
    if (items == list->end() || !items->is_array()) continue;
    for (const auto& item : *items) {
      std::string ns = nestedString(item, {"metadata", "namespace"});
      std::string name = nestedString(item, {"metadata", "name"});
      if (identities.contains(res + "/" + ns + "/" + name)) continue;
      // A matching label alone is not enough to delete: an object made by other means can carry it
      // too, and without the annotation it is left alone.
      if (lastAppliedOf(item).empty()) continue;
      // A client dry run still lists live objects to name what would go, but sends no delete. A
      // server dry run sends the delete with dryRun set, so a refusal by the server shows up here.
      if (dryRun != "client") {
        kube::DeleteOptions del;
        del.dryRun = dryRun == "server";
        if (auto r = dyn->resource(info.mapping, ns).remove(ctx, name, del); !r) return fail(r.error());
      }
      // Written after the delete has succeeded, so if a later one fails, the lines already printed
      // still tell what was pruned.
      if (auto st = a.out().write(fmt::format("{} pruned{}\n", kube::kindRef(info.mapping->kind, name), suffix)); !st) {
        return st;
      }
    }
  }
  return {};
}

}  // namespace kelvo::cli
