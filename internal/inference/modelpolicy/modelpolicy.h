// The reviewed open-weight model checkpoints: for each inference provider and
// upstream model, the weight repository and pinned revision that were
// reviewed. A checkpoint missing from the table is unavailable.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::modelpolicy {

// The model hub every reviewed repository lives on.
inline constexpr std::string_view kHubPrefix = "https://huggingface.co/";

// Reads the tab-separated evidence (provider, model, repository, revision,
// licence; "#" comments) into "provider:model" → "repository@revision".
// "invalid open-weight checkpoint evidence" for a malformed row and
// "duplicate open-weight checkpoint evidence" for a repeated key.
Result<std::map<std::string, std::string>> loadCheckpoints(std::string_view text);

// The reviewed checkpoint of a provider's model, if any.
std::optional<std::string> reviewedCheckpoint(std::string_view provider, std::string_view model);
// The number of reviewed checkpoints.
std::size_t reviewedCount();

// Loads the shipped table; from main, once.
Status init();

}  // namespace kelvo::modelpolicy
