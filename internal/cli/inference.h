// `kelvo inference`: the platform's hosted models from the terminal, over
// the OpenAI-style data plane at the inference origin of the current
// context — the models that serve now, one chat completion with its
// request id, routed model, tokens and charge on standard error, and the
// receipt of one request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::command {
class Command;
}
namespace kelvo::transport {
class Header;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// "inference" with models, chat and receipt, and the persistent --base-url.
std::unique_ptr<command::Command> newInferenceCmd(core::App& a);

// The inference origin of an API URL: scheme "://" host, with a host that
// begins with "api." (exactly, in lower case) starting "inference." instead;
// path, query and fragment dropped. A URL without "scheme://" or a host,
// or with a control character, comes back unchanged.
std::string inferenceOrigin(std::string_view apiURL);

// A token count as the models table shows it: "-" for zero or less, N/1024
// followed by "K" for a whole multiple of 1024, else the decimal number.
std::string tokens(std::int64_t n);

// The API error of a data-plane answer of 400 or more: an answer in the
// error form {"error": {"message", "code"}} with a message becomes a
// Failure with the code as reason, the status as code, the
// Kelvo-Request-Id header as request id and the fix the code calls for;
// any other answer takes statusFromBody's rule.
Error inferenceError(int status, std::string_view body, const transport::Header& headers);

}  // namespace kelvo::cli
