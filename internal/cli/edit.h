// `edit`, which round-trips one live object through the user's editor and
// sends back only what changed, refused when the object changed meanwhile
// (an edit that fails after the save is kept in a kelvo-edit-*.yaml of the
// temporary directory, named on standard error); and `diff`, which shows
// per manifest object what `apply` would change, from the server's own dry
// run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// "edit KIND/NAME" (or KIND NAME).
std::unique_ptr<command::Command> newEditCmd(core::App& a);

// "diff -f FILE": exit 1 without a message when anything differs.
std::unique_ptr<command::Command> newDiffCmd(core::App& a);

// The editor the user chose: VISUAL, else EDITOR, else the platform's own
// (vi; notepad on Windows).
std::string editorText();

// Writes yaml to NAME.yaml (the last path component of name) in a fresh
// 0700 "kelvo-edit-*" directory under the temporary directory, runs the
// editor on it with the App's streams and returns what was saved. The
// directory goes on every way out. While the editor runs, Ctrl+C is the
// editor's. Fails with "editor TEXT: CAUSE" when the editor cannot start or
// ends unsuccessfully; ctx ending kills it.
Result<std::string> editInEditor(core::App& a, const Context& ctx, std::string_view name, std::string_view yaml);

// The merge patch with metadata.resourceVersion set to resourceVersion, so
// the server applies it only to that version (compact JSON, sorted keys).
// An empty version, the patch "{}", or a patch that is not a JSON object
// come back unchanged.
std::string withResourceVersion(const std::string& patch, std::string_view resourceVersion);

// The unified diff from live (none: an empty text) to merged, both as YAML
// with sorted keys and without the bookkeeping fields (resourceVersion,
// generation, managedFields, the last-applied annotation), labelled
// "live/REF" and "merged/REF". Empty when they agree.
Result<std::string> unifiedDiff(std::string_view ref, const json::Value* live, const json::Value& merged);

}  // namespace kelvo::cli
