/*
 * Builds the error values whose type tells how the process should exit, and recognises usage
 * errors that arrive only as text. Both factories return an Error sharing ownership of its node,
 * so copies keep the concrete type that callers look for.
 */
#include "internal/cli/core/exit.h"

#include <array>
#include <memory>

namespace kelvo::cli::core {

std::string exitError::text() const {
  if (err_) return err_->what();
  return fmt::format("exit status {}", code_);
}

Error exitWith(int code, std::optional<Error> err) {
  return Error(std::make_shared<exitError>(code, std::move(err)));
}

Error usageErrorOf(std::string msg) { return Error(std::make_shared<usageError>(std::move(msg))); }

bool isUsageMessage(std::string_view text) {
  // The framework's own wordings; a plain, case-sensitive substring test.
  static constexpr std::array<std::string_view, 9> fragments = {
      "unknown command",  "unknown flag",      "unknown shorthand", "flag needs an argument", "invalid argument",
      "accepts ",         "requires at least", "requires at most",  "required flag",
  };
  // A match anywhere in the text counts, so a message wrapped in a prefix is still recognised.
  for (std::string_view f : fragments) {
    if (text.find(f) != std::string_view::npos) return true;
  }
  return false;
}

Status noArgs(command::Command&, const std::vector<std::string>& args) {
  if (args.empty()) return {};
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return fail(usagef("unexpected arguments: {}", joined));
}

}  // namespace kelvo::cli::core
