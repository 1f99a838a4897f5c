/*
 * Lets a user change a live object as YAML in an editor, and shows what applying manifests would
 * change. For an edit, runEdit fetches the object, editInEditor returns the saved text, and the
 * two texts become a merge patch that withResourceVersion ties to the version that was opened.
 * When the edited text cannot be parsed or the server turns the patch down, keepEdits stores it,
 * since the editor's own directory is gone by then. For a diff, runDiff compares each live object
 * with the server's dry-run answer through unifiedDiff.
 */
#include "internal/base/strings.h"
#include "internal/cli/edit.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/io.h"
#include "internal/base/native.h"
#include "internal/base/tempfiles.h"
#include "internal/cli/apply.h"
#include "internal/cli/core/env.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/system/system.h"
#include "internal/codec/path.h"
#include "internal/command/command.h"
#include "internal/diff/unified.h"
#include "internal/gotext/gotext.h"
#include "internal/json/document.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/mergepatch.h"
#include "internal/kube/status.h"
#include "internal/proc/proc.h"
#include "internal/yaml/yaml.h"

namespace kelvo::cli {

using core::App, core::exitWith, core::usagef, core::noArgs, core::getter, core::sessionGetter, core::refOf,
      core::getEnv;

namespace {

// A fresh private directory, removed with all it holds when this goes.
class editDir {
 public:
  static Result<editDir> make() {
    std::string pattern = system::childPath(tempDir(), "kelvo-edit-XXXXXX");
    std::string made = pattern;
    if (!system::makeTempDir(made)) return fail(pathError("mkdtemp", pattern, errno));
    return editDir(made);
  }
  // Empties the source by hand, because a moved-from string may keep its text and two destructors
  // would then remove the same directory.
  editDir(editDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  editDir& operator=(editDir&&) = delete;
  // Removes whatever the editor left beside the file too, such as swap or backup files. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~editDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(nativePath(path_), ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit editDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The words of the editor text: split at white space, no quoting.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// The JSON text of a YAML document.
Result<std::string> yamlToJSON(std::string_view text) {
  auto v = yaml::parse(text);
  if (!v) return fail(v.error());
  // YAML can hold infinities and NaN, which JSON has no way to write, so they are refused here.
  if (auto st = json::checkFinite(*v); !st) return fail(st.error());
  return json::write(*v);
}

// The object without the fields only the server keeps, as YAML.
Result<std::string> diffText(const json::Value* obj) {
  if (obj == nullptr) return std::string();
  json::Value copy = *obj;
  if (auto md = copy.find("metadata"); md != copy.end() && md->is_object()) {
    md->erase("resourceVersion");
    md->erase("generation");
    md->erase("managedFields");
    if (auto ann = md->find("annotations"); ann != md->end() && ann->is_object()) ann->erase(kLastApplied);
  }
  StringWriter w;
  if (auto st = yaml::write(w, copy); !st) return fail(st.error());
  return w.str();
}

// A patch that would rename the object or change its kind or group: the
// server would apply it to the object the user opened, not the one typed.
bool changesIdentity(const json::Value& patch) {
  if (!patch.is_object()) return false;
  // A merge patch holds just the fields that differ, so the presence of a key is already a change;
  // a null, meaning the field was deleted, counts as well.
  if (patch.contains("apiVersion") || patch.contains("kind")) return true;
  auto md = patch.find("metadata");
  return md != patch.end() && md->is_object() && md->contains("name");
}

// err, after the saved text is written to a kelvo-edit-*.yaml of its own in
// the temporary directory (mode 0600) and its path is named on standard
// error, so the user can take the edits up again. A file that cannot be
// written leaves err alone.
Status keepEdits(App& a, std::string_view saved, Error err) {
  auto made = createTempFile(system::childPath(tempDir(), "kelvo-edit-"), ".yaml");
  if (!made) return fail(std::move(err));
  const std::string& path = made->path;
  bool written = static_cast<bool>(FdWriter(made->fd).write(saved));
  // close runs whatever the write gave, and its own result counts, because some file systems
  // report a failed write at that point.
  written = ::close(made->fd) == 0 && written;
  if (!written) {
    // A partial copy would pass for the whole of the user's work, so it is removed and no path is
    // printed.
    system::removeFile(path);
    return fail(std::move(err));
  }
  (void)a.errOut().write(fmt::format("A copy of your changes has been stored to {}\n", gotext::quote(path)));
  return fail(std::move(err));
}

// The object fetched at the start is also the source of the resourceVersion. Fetching it again
// before the patch would tie the edit to a version the user never saw.
Status runEdit(App& a, command::Command& cmd, const std::vector<std::string>& args) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  auto info = g.object(args);
  if (!info) return fail(info.error());
  if (!info->object) return fail(errorf("{} has no object to edit", infoRef(*info)));
  json::Value live = json::toValue(*info->object);

  std::string shown = yaml::write(live);
  auto saved = editInEditor(a, cmd.context(), info->name, shown);
  if (!saved) return fail(saved.error());
  // Blanks at either end do not count as an edit, since editors often add or drop a final newline.
  if (kelvo::trimSpace(*saved) == kelvo::trimSpace(shown)) {
    return a.errOut().write("Edit canceled, no changes made.\n");
  }

  // Derived from the shown text and not from live, so both sides of the patch went through the
  // same YAML parser and differ just by what was typed.
  auto original = yamlToJSON(shown);
  if (!original) return fail(original.error());
  // From here on a failure keeps the user's work in a file of its own.
  auto refused = [&](Error err) { return keepEdits(a, *saved, std::move(err)); };
  auto modified = yamlToJSON(*saved);
  if (!modified) return refused(usagef("the edited file is not valid YAML: {}", modified.error().what()));
  // The shown object is both the base and the current state: the patch
  // holds what the user changed and a null for what they removed.
  auto patch = kube::createThreeWayMergePatch(*original, *modified, *original);
  if (!patch) return refused(patch.error());
  if (changesIdentity(*patch)) return refused(newError("At least one of apiVersion, kind and name was changed"));
  // If another writer changed the object meanwhile, the server sees an old resourceVersion and
  // answers with a conflict, which leaves through refused below. An edit of comments or layout
  // alone gives the patch {}, which goes out without a version.
  std::string body = withResourceVersion(json::write(*patch), kube::nestedString(live, {"metadata", "resourceVersion"}));

  auto dyn = g.dynamic();
  if (!dyn) return fail(dyn.error());
  kube::PatchOptions po;
  po.fieldManager = "kelvo";
  auto r = dyn->resource(info->mapping, info->namespace_)
               .patch(cmd.context(), info->name, kube::PatchType::Merge, std::move(body), po);
  if (!r) return refused(r.error());
  return a.out().write(fmt::format("{} edited\n", refOf(live)));
}

struct diffOptions {
  std::vector<std::string> filenames;
  bool recursive = false;
};

// Stops at the first failure, by which time the diffs of earlier objects are already printed. The
// exit code for differences is raised after the loop, so one differing object does not hide the
// rest.
Status runDiff(App& a, const Context& ctx, const diffOptions& o) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  auto infos = manifestInfos(a, ctx, g, o.filenames, o.recursive);
  if (!infos) return fail(infos.error());
  auto dyn = g.dynamic();
  if (!dyn) return fail(dyn.error());
  bool differs = false;
  for (const kube::Info& info : *infos) {
    std::optional<json::Value> live;
    auto got = dyn->resource(info.mapping, info.namespace_).get(ctx, info.name);
    if (got) {
      live = std::move(*got);
    } else if (!kube::isNotFound(got.error())) {
      return fail(got.error());
    }
    // The server merges and fills in defaults as for a real apply but stores nothing, so the
    // comparison is with its result and not with the manifest.
    auto merged = applyOne(a, ctx, g, info, /*serverDryRun=*/true);
    if (!merged) return fail(merged.error());
    auto text = unifiedDiff(refOf(*merged->object), live ? &*live : nullptr, *merged->object);
    if (!text) return fail(text.error());
    if (text->empty()) continue;
    differs = true;
    if (auto st = a.out().write(*text); !st) return st;
  }
  if (differs) return fail(exitWith(1));
  return {};
}

}  // namespace

std::string editorText() {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    if (auto v = getEnv(name); v && !v->empty()) return *v;
  }
  return system::kFallbackEditor;
}

Result<std::string> editInEditor(App& a, const Context& ctx, std::string_view name, std::string_view yaml) {
  auto dir = editDir::make();
  if (!dir) return fail(dir.error());
  // Only the last component: the name cannot place the file elsewhere.
  std::string base(codec::pathSplit(name).second);
  std::string path = system::childPath(dir->path(), base + ".yaml");
  if (auto st = writePrivateFile(path, yaml); !st) return fail(st.error());
  // From here to unregisterTempFile there is no early return: each outcome is put in out, so the
  // slot is released in all cases. Keep it so when adding a step.
  int slot = registerTempFile(path);

  std::string editor = editorText();
  proc::Options opts;
  opts.argv = words(editor);
  // Text of blanks alone passes the check for empty in editorText but splits into no words.
  if (opts.argv.empty()) opts.argv.push_back(system::kFallbackEditor);
  opts.argv.push_back(path);
  opts.in = a.Streams.In.get();
  opts.out = a.Streams.Out.get();
  opts.err = a.Streams.ErrOut.get();
  // The editor owns the terminal: a Ctrl+C there is the editor's (vi's
  // "cancel this command"), not the end of the edit.
  auto [presses, release] = a.claimInterrupts();
  auto status = proc::run(ctx, opts);
  release();
  Result<std::string> out = fail(newError("no result"));
  if (!status) {
    out = fail(wrapWith(fmt::format("editor {}: {}", editor, status.error().what()), status.error()));
  } else if (!status->success()) {
    out = fail(errorf("editor {}: {}", editor, status->text()));
  } else if (auto data = readFileIfExists(path); !data) {
    out = fail(data.error());
  } else if (!*data) {
    // An editor that exits well but leaves no file is an error. Passing on empty text would read
    // as an edit that deleted everything.
    out = fail(pathError("open", path, ENOENT));
  } else {
    out = std::move(**data);
  }
  unregisterTempFile(slot);
  return out;
}

std::string withResourceVersion(const std::string& patch, std::string_view resourceVersion) {
  // Adding the version to {} would turn a patch without changes into one that has content.
  if (resourceVersion.empty() || patch == "{}") return patch;
  json::Value doc = json::Value::parse(patch, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return patch;
  // operator[] creates a missing metadata as null, which the next line turns into an object. For
  // version 42, {"spec":{"x":1}} becomes {"metadata":{"resourceVersion":"42"},"spec":{"x":1}}.
  json::Value& md = doc["metadata"];
  if (!md.is_object()) md = json::Value::object();
  md["resourceVersion"] = std::string(resourceVersion);
  return json::write(doc);
}

Result<std::string> unifiedDiff(std::string_view ref, const json::Value* live, const json::Value& merged) {
  auto from = diffText(live);
  if (!from) return fail(from.error());
  auto to = diffText(&merged);
  if (!to) return fail(to.error());
  return diff::unified(*from, *to, fmt::format("live/{}", ref), fmt::format("merged/{}", ref));
}

std::unique_ptr<command::Command> newEditCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("edit KIND/NAME", "Edit a resource in $EDITOR and save it as a merge patch");
  cmd->example = "  kelvo edit job/finetune\n  EDITOR=nano kelvo edit budget/research-monthly";
  cmd->args = command::rangeArgs(1, 2);
  cmd->run = [&a](command::Command& c, const std::vector<std::string>& args) -> Status { return runEdit(a, c, args); };
  return cmd;
}

std::unique_ptr<command::Command> newDiffCmd(App& a) {
  auto cmd = std::make_unique<command::Command>(
      "diff -f FILE", "Show what apply would change, from a server dry-run (exit 1 when there are differences)");
  // Shared because the flags write into it and run reads it after this function has returned; the
  // copy of the pointer in run keeps it alive.
  auto o = std::make_shared<diffOptions>();
  command::FlagSet& fs = cmd->flags();
  fs.stringSliceVar(o->filenames, "filename", "f", {}, "Manifest file, directory or - for stdin");
  fs.boolVar(o->recursive, "recursive", "R", false, "Read directories recursively");
  cmd->args = noArgs;
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>&) -> Status {
    return runDiff(a, c.context(), *o);
  };
  return cmd;
}

}  // namespace kelvo::cli
