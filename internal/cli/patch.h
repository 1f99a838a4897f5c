// The commands that change or remove existing objects of any kind without a
// manifest: `delete`, `patch`, `label` and `annotate`, and patchObject, the
// one routine that sends a patch to one object and prints the outcome (the
// state commands and pool actions use it too).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kube/dynamic.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// "delete KIND/NAME... | -f FILE": deletes named, selected or manifest
// objects one by one, optionally waiting until each is gone (exit 124 on a
// time-out). A bare kind needs -l: it never deletes every object of a kind.
std::unique_ptr<command::Command> newDeleteCmd(core::App& a);

// "patch KIND/NAME --patch PATCH [--type merge|json]".
std::unique_ptr<command::Command> newPatchCmd(core::App& a);

// "label KIND/NAME KEY=VALUE... [KEY-]" for verb "label" (metadata.labels,
// prints "labeled") and the same for "annotate" (metadata.annotations,
// "annotated"). Any other verb is a programming error.
std::unique_ptr<command::Command> newLabelCmd(core::App& a, std::string_view verb);

// Resolves the session (an API key required), looks up the one object args
// name (KIND/NAME, or KIND and NAME), PATCHes it with document under the
// field manager "kelvo" (no dry run, no idempotency key) and prints "KIND/NAME
// VERB". Errors of the lookup and the server come back unchanged.
Status patchObject(core::App& a, const Context& ctx, const std::vector<std::string>& args, kube::PatchType type,
                   std::string document, std::string_view verb);

// The merge patch of label or annotate changes: {"metadata":{FIELD:{...}}}
// with KEY=VALUE setting VALUE (the text after the first "=") and KEY-
// (no "=") removing KEY as null; later changes of a key replace earlier
// ones; compact JSON with sorted keys. Fails with the usage error "%q is
// not KEY=VALUE or KEY-" for any other argument.
Result<std::string> metadataPatch(std::string_view field, const std::vector<std::string>& changes);

}  // namespace kelvo::cli
