// `kelvo convert`: the job files of the 0.x generation (kelvo.toml,
// kelvo.json) turned into a Job, or a Pipeline when they declare stages,
// for `kelvo apply`. Offline: it resolves no session and sends nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/json/json.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// "convert kelvo.toml | kelvo.json | kelvo.training.json".
std::unique_ptr<command::Command> newConvertCmd(core::App& a);

// The manifests of one legacy file and the warnings of its conversion, in
// the order they arose.
struct conversion {
  std::vector<json::Value> manifests;
  std::vector<std::string> warnings;
};

// Reads, decodes (by the file name: .toml or .json) and converts the file;
// name, when not empty, replaces the name the file or its directory gives.
Result<conversion> convertFile(const std::string& path, const std::string& name, const std::string& image);

// The legacy value of a TOML document: tables as objects, integers and
// floats as such, date-times as UTC texts in binary values of subtype
// kLegacyDateTime, times of day as binary values of subtype
// kLegacyTimeOfDay. Errors are the decoder's message with its position.
Result<json::Value> decodeLegacyTOML(std::string_view text);
inline constexpr std::uint64_t kLegacyDateTime = 1;
inline constexpr std::uint64_t kLegacyTimeOfDay = 2;

// One manifest alone, or several as YAML documents ("---" between) or as
// one JSON List; keys sorted.
Status writeManifests(Writer& w, const std::vector<json::Value>& manifests, std::string_view format);

}  // namespace kelvo::cli
