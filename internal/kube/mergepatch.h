// JSON merge patches (RFC 7386) computed the way Kubernetes clients compute
// them: the two-way patch that turns one document into another, and the
// three-way patch of `apply` that takes the last applied manifest as its
// memory, so fields the server or other clients set are left alone.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace kelvo::kube {

// Answers whether a computed patch is acceptable.
using PatchPrecondition = std::function<bool(const json::Value& patch)>;

// The patch must not hold the top-level key (apiVersion, kind).
PatchPrecondition requireKeyUnchanged(std::string key);
// The patch must not hold the key inside metadata (name).
PatchPrecondition requireMetadataKeyUnchanged(std::string key);

// The merge patch that turns original into modified: changed and added
// values, null for each removed key, nested objects diffed key by key,
// lists and values of another type replaced whole, numbers compared by
// value. Both must be objects, or both lists (then the patch is modified
// itself when they differ, else an empty list).
// Errors: "Invalid JSON Document", "Mismatched JSON documents".
Result<json::Value> createMergePatch(const json::Value& original, const json::Value& modified);

// The three-way merge patch of JSON texts (an empty text counts as {}):
// the deletions (nulls) of original → modified, merged with the additions
// and changes of current → modified without their nulls. An explicitly
// empty object in modified is kept; an object left empty by dropping
// nulls is not. Fails with "Invalid JSON Document" when a text is not a
// JSON object, with "patch:\n…\nconflicts with changes made from original
// to current:\n…" when the two halves disagree, and with "precondition
// failed for: map[…]" (the patch in Go's %v form) when a precondition
// refuses the patch.
Result<json::Value> createThreeWayMergePatch(std::string_view original, std::string_view modified,
                                             std::string_view current,
                                             const std::vector<PatchPrecondition>& preconditions = {});

// The preconditions of `apply`: no apiVersion, no kind, no metadata.name.
std::vector<PatchPrecondition> applyPreconditions();

}  // namespace kelvo::kube
