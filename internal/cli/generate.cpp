/*
 * Turns rows of generator data into commands that create objects. Registering a row's fields binds
 * each flag to a holder; when the command runs, the holders become JSON values merged at dotted
 * paths into a manifest, which the resource builder reads back as an info and which is then
 * created, dry-run or just printed. The row's prepare hook may change the manifest before it is
 * read back, and its after-function gets the final result. A create that yields a shown-once value
 * prints that value in place of the usual report.
 */
#include "internal/cli/generate.h"

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/cli/apply.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/core/rawjson.h"
#include "internal/cli/get.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"

namespace kelvo::cli {

using core::App, core::usagef, core::getter, core::sessionGetter, core::refOf, core::keyedHelper, core::reportUncertain;

namespace {

constexpr std::string_view kFieldManager = "kelvo";
// The longest line of a KEY=VALUE file, as Go's line scanner reads them.
constexpr std::size_t kMaxEnvLine = 64 * 1024;

// The items of a KEY=VALUE file: its lines trimmed, blank and "#" lines
// left out, each with its line number.
Result<std::vector<std::pair<std::string, int>>> envFileItems(const std::string& path) {
  auto data = readFileIfExists(path);
  if (!data) return fail(data.error());
  // A missing file reads as an empty optional, not as an error, so it is turned into an "open"
  // error here.
  if (!*data) return fail(pathError("open", path, ENOENT));
  std::vector<std::pair<std::string, int>> items;
  std::string_view rest = **data;
  int line = 0;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    ++line;
    // The length is checked before trimming, so it covers blanks and comment lines as well; 65535
    // bytes is the longest line that passes.
    if (raw.size() >= kMaxEnvLine) return fail(newError("bufio.Scanner: token too long"));
    std::string_view item = gotext::trimSpace(raw);
    if (item.empty() || item.front() == '#') continue;
    items.emplace_back(std::string(item), line);
  }
  return items;
}

}  // namespace

// Each holder sits behind a shared pointer, so its address stays the same when the map is moved or
// copied. The flags refer to the value inside the variant, so a holder must keep the alternative
// it was made with.
fieldHolders registerFields(command::FlagSet& fs, const std::vector<field>& fields) {
  fieldHolders holders;
  for (const auto& f : fields) {
    std::shared_ptr<fieldHolder> h;
    switch (f.kind) {
      case fieldInt:
        h = std::make_shared<fieldHolder>(0);
        fs.intVar(std::get<int>(*h), f.flag, "", 0, f.usage);
        break;
      // Plain lists and KEY=VALUE items are collected alike; fieldValue tells them apart later by
      // the field's kind.
      case fieldList:
      case fieldKV:
        h = std::make_shared<fieldHolder>(std::vector<std::string>{});
        fs.stringArrayVar(std::get<std::vector<std::string>>(*h), f.flag, "", {}, f.usage);
        break;
      case fieldCommaList:
        h = std::make_shared<fieldHolder>(std::vector<std::string>{});
        fs.stringSliceVar(std::get<std::vector<std::string>>(*h), f.flag, "", {}, f.usage);
        break;
      default:
        h = std::make_shared<fieldHolder>(std::string());
        fs.stringVar(std::get<std::string>(*h), f.flag, "", f.def, f.usage);
        break;
    }
    holders[f.flag] = std::move(h);
  }
  return holders;
}

Result<std::optional<json::Value>> fieldValue(App& a, const fieldHolder& h, bool changed, const field& f) {
  if (const auto* text = std::get_if<std::string>(&h)) {
    // A default that is not empty is written even when the user did not give the flag, and an
    // explicitly empty text writes nothing.
    if (text->empty()) return std::optional<json::Value>();
    if (f.conv) {
      auto v = f.conv(a, *text);
      if (!v) return fail(v.error());
      return std::optional<json::Value>(std::move(*v));
    }
    return std::optional<json::Value>(*text);
  }
  if (const auto* list = std::get_if<std::vector<std::string>>(&h)) {
    if (list->empty()) return std::optional<json::Value>();
    if (f.kind == fieldList || f.kind == fieldCommaList) return std::optional<json::Value>(*list);
    auto pairs = kvPairs(f.flag, *list);
    if (!pairs) return fail(pairs.error());
    return std::optional<json::Value>(json::Value(*pairs));
  }
  // 0 is a value a user may mean, so only the changed flag can tell it from the unset default.
  if (!changed) return std::optional<json::Value>();
  return std::optional<json::Value>(std::get<int>(h));
}

Result<std::map<std::string, std::string>> kvPairs(std::string_view flag, const std::vector<std::string>& values) {
  // The items of a secret's flags are its data: a malformed one is named by
  // its position, never shown.
  const bool fromFile = flag == "from-env-file";
  const bool secretData = fromFile || flag == "from-literal";
  std::map<std::string, std::string> out;
  int position = 0;
  for (const auto& v : values) {
    std::vector<std::pair<std::string, int>> items;
    if (fromFile) {
      auto got = envFileItems(v);
      if (!got) return fail(got.error());
      items = std::move(*got);
    } else {
      // Positions start at 1 and count the flag's occurrences, so an error can point at a secret
      // item without printing it.
      items.emplace_back(v, ++position);
    }
    for (const auto& [item, where] : items) {
      // Only the first "=" splits: "URL=a=b" gives the key URL and the value "a=b". "A=" is
      // accepted with an empty value, "=b" is refused.
      auto eq = item.find('=');
      if (eq == std::string::npos || eq == 0) {
        if (fromFile) return fail(usagef("--{} {}: line {} is not KEY=VALUE", flag, gotext::quote(v), where));
        if (secretData) return fail(usagef("--{} value {} is not KEY=VALUE", flag, where));
        return fail(usagef("--{} {} is not KEY=VALUE", flag, gotext::quote(item)));
      }
      out[item.substr(0, eq)] = item.substr(eq + 1);
    }
  }
  return out;
}

// With the path "spec.resources.gpu" and the value 2, spec and resources are made as maps where
// needed and gpu is set to 2; keys already beside them stay.
void mergeAt(json::Value& m, std::string_view path, json::Value value) {
  if (!m.is_object()) m = json::Value::object();
  json::Value* cur = &m;
  std::size_t from = 0;
  for (;;) {
    auto dot = path.find('.', from);
    std::string seg(path.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    json::Value& slot = (*cur)[seg];
    if (dot == std::string_view::npos) {
      // The merge is one level deep: {"a":{"x":1}} merged with {"a":{"y":2}} leaves {"a":{"y":2}}.
      if (value.is_object() && slot.is_object()) {
        for (auto& [k, v] : value.items()) slot[k] = std::move(v);
      } else {
        slot = std::move(value);
      }
      return;
    }
    // Anything on the way that is not a map, a text written earlier for instance, is replaced and
    // lost, so the order of a row's fields matters when paths overlap.
    if (!slot.is_object()) slot = json::Value::object();
    cur = &slot;
    from = dot + 1;
  }
}

Result<json::Value> manifestFor(App& a, getter& g, std::string_view kind, std::string_view name,
                                const std::vector<field>& fields, const fieldHolders& holders,
                                const command::FlagSet& fs) {
  json::Value values = json::Value::object();
  for (const auto& f : fields) {
    auto h = holders.find(f.flag);
    // A field without a registered holder is skipped, so a command may register only some of the
    // fields it passes here.
    if (h == holders.end() || !h->second) continue;
    auto v = fieldValue(a, *h->second, fs.changed(f.flag), f);
    if (!v) return fail(v.error());
    if (*v) mergeAt(values, f.path, std::move(**v));
  }
  // The kind is resolved after the values, so a malformed flag is reported without this lookup.
  auto m = g.resourceFor(kind);
  if (!m) return fail(m.error());
  json::Value manifest = json::Value::object();
  // The group "batch" with version "v1" gives "batch/v1"; the core group has an empty name and
  // gives just "v1".
  manifest["apiVersion"] = m->group.empty() ? m->version : m->group + "/" + m->version;
  manifest["kind"] = m->kind;
  json::Value md = json::Value::object();
  if (!name.empty()) md["name"] = std::string(name);
  manifest["metadata"] = std::move(md);
  for (auto& [k, v] : values.items()) manifest[k] = std::move(v);
  return manifest;
}

// Writes the manifest as JSON and feeds it to the builder as a stream, so a generated object takes
// the form of info that createInfos expects. The first info is the one returned.
Result<kube::Info> infoOf(getter& g, const Context& ctx, std::string_view source, const json::Value& manifest) {
  kube::Builder b = g.builder();
  b.stream(json::write(manifest), std::string(source));
  auto infos = b.infos(ctx);
  if (!infos) return fail(infos.error());
  if (infos->empty()) return fail(errorf("{}: the manifest holds no object", source));
  return std::move(infos->front());
}

Result<json::Value> createOne(App& a, const Context& ctx, getter& g, const kube::Info& info, bool serverDryRun) {
  auto dyn = g.dynamic();
  if (!dyn) return fail(dyn.error());
  auto [helper, key] = keyedHelper(*dyn, info, "create");
  kube::CreateOptions co;
  co.fieldManager = kFieldManager;
  co.dryRun = serverDryRun;
  json::Value obj = info.object ? json::toValue(*info.object) : json::Value::object();
  auto created = helper.create(ctx, obj, co);
  if (!created) {
    // The key is kept beside the helper for this report: after a create whose outcome is unclear,
    // it is what identifies the attempt. The error itself is still returned.
    reportUncertain(a, created.error(), "creating " + infoRef(info), key);
    return fail(created.error());
  }
  return std::move(*created);
}

Status createInfos(App& a, const Context& ctx, getter& g, const std::vector<kube::Info>& infos,
                   const createOptions& o) {
  // The dry-run word is checked before the loop, so a wrong one fails before any object is
  // created.
  auto dryRun = parseDryRun(o.dryRun);
  if (!dryRun) return fail(dryRun.error());
  // A client dry run ends here and sends no create; without -o it prints YAML.
  if (*dryRun == "client") return printObjects(a, infos, o.output.empty() ? "yaml" : o.output);
  const bool server = *dryRun == "server";
  reporter r(a, o.output, server);
  for (const auto& info : infos) {
    auto created = createOne(a, ctx, g, info, server);
    if (!created) return fail(created.error());
    // The value is revealed only after a real create without -o. The "created" line is then left
    // out, so standard output holds the value alone and a script can capture it.
    if (o.secret && o.output.empty() && !server) {
      if (auto st = revealSecret(a, *created, *o.secret); !st) return st;
      continue;
    }
    if (auto st = r.report(info, *created, "created"); !st) return st;
  }
  return {};
}

// Follows the keys down the created object. A missing key, a step that is not a map, a value that
// is not a string and an empty string all end in the same error. The object exists by then, which
// is why the text says to delete it first.
Status revealSecret(App& a, const json::Value& created, const genSecret& s) {
  const json::Value* v = &created;
  for (const auto& k : s.path) {
    if (!v->is_object()) {
      v = nullptr;
      break;
    }
    auto it = v->find(k);
    if (it == v->end()) {
      v = nullptr;
      break;
    }
    v = &*it;
  }
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
    return fail(errorf("{} was created, but the server did not return its {}, which it shows only once: "
                       "delete it and create it again",
                       refOf(created), s.what));
  }
  // The value goes out before the notice, and a failed write returns at once without the notice.
  if (auto st = a.out().write(printers::shown(v->get_ref<const std::string&>(), a.outSink()) + "\n"); !st) return st;
  std::string notice = s.notice ? s.notice(created) : "";
  return a.errOut().write(printers::shown(notice, a.errSink()) + "\n");
}

std::unique_ptr<command::Command> newGeneratorCmd(App& a, const generator& row) {
  const bool optionalName = row.ext && row.ext->optionalName;
  auto cmd = std::make_unique<command::Command>(row.kind + (optionalName ? " [NAME]" : " NAME"),
                                                row.short_.empty() ? "Create a " + row.kind : row.short_);
  std::string example;
  // Indents each line by two blanks: "a\nb" becomes "  a\n  b". The search restarts just after
  // each newline and stops at the last line.
  for (std::size_t from = 0; from <= row.example.size();) {
    auto nl = row.example.find('\n', from);
    if (!example.empty()) example += "\n";
    example += "  " + row.example.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  cmd->example = example;
  cmd->args = optionalName ? command::maximumNArgs(1) : command::exactArgs(1);
  // The rows are the program's generator table, which outlives every
  // command; a copy per command would be most of the tree's start-up memory.
  const generator* r = &row;
  // The field flags come first because the extension's hook may build on them, with aliases for
  // example.
  auto holders = std::make_shared<fieldHolders>(registerFields(cmd->flags(), r->fields));
  if (r->ext && r->ext->flags) r->ext->flags(*cmd);
  auto o = std::make_shared<createOptions>();
  if (r->ext) o->secret = r->ext->secret;
  command::FlagSet& fs = cmd->flags();
  fs.stringVar(o->dryRun, "dry-run", "", "none", "server returns the estimate without creating; client prints the manifest")
      .noOptDefVal = "server";
  fs.stringVar(o->output, "output", "o", "", "Output format: name, json, yaml, or estimate (with --dry-run=server)");
  cmd->run = [&a, r, holders, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    auto gs = sessionGetter(a);
    if (!gs) return fail(gs.error());
    getter& g = **gs;
    const Context ctx = c.context();
    std::string name = args.empty() ? "" : args.front();
    afterFunc after;
    // The steps run inside a lambda called on the spot, so that each early return lands in result
    // and the after-function below sees failures as well as success.
    Status result = [&]() -> Status {
      auto manifest = manifestFor(a, g, r->kind, name, r->fields, *holders, c.flags());
      if (!manifest) return fail(manifest.error());
      if (r->ext && r->ext->prepare) {
        // This must come before infoOf, which works on the written manifest: a change made to the
        // manifest later would not reach the server. If prepare itself fails, there is no
        // after-function to call.
        auto af = r->ext->prepare(a, c, g, *manifest, *o);
        if (!af) return fail(af.error());
        after = std::move(*af);
      }
      auto info = infoOf(g, ctx, r->kind, *manifest);
      if (!info) return fail(info.error());
      return createInfos(a, ctx, g, {*info}, *o);
    }();
    if (after) after(result);
    return result;
  };
  return cmd;
}

}  // namespace kelvo::cli
