// The errors that decide the process's exit code (an explicit code, or the
// usage-error code 2) and the argument check of commands without arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "internal/base/error.h"
#include "internal/command/command.h"

namespace kelvo::cli::core {

// An error that ends the process with code; err is printed, or nothing when
// there is none. Its cause is err, so chain tests see through it.
class exitError final : public ErrorNode {
 public:
  exitError(int code, std::optional<Error> err) : code_(code), err_(std::move(err)) {}
  // err's text; "exit status N" without one.
  std::string text() const override;
  const ErrorNode* cause() const override { return err_ ? err_->node() : nullptr; }
  int code() const { return code_; }
  const std::optional<Error>& err() const { return err_; }

 private:
  int code_;
  std::optional<Error> err_;
};

// An error that ends the process with code 2; its text is msg unchanged.
class usageError final : public ErrorNode {
 public:
  explicit usageError(std::string msg) : msg_(std::move(msg)) {}
  std::string text() const override { return msg_; }

 private:
  std::string msg_;
};

// An exitError with code and err (nullopt: a silent exit).
Error exitWith(int code, std::optional<Error> err = std::nullopt);

// A usageError with the formatted message.
Error usageErrorOf(std::string msg);
template <class... Args>
Error usagef(fmt::format_string<Args...> f, Args&&... args) {
  return usageErrorOf(fmt::format(f, std::forward<Args>(args)...));
}

// True when the text holds one of the command-line framework's usage
// messages ("unknown command", "accepts ", ...): such errors exit with 2.
bool isUsageMessage(std::string_view text);

// The argument check of commands that take no positional arguments:
// "unexpected arguments: a b" as a usageError when any is given.
Status noArgs(command::Command& cmd, const std::vector<std::string>& args);

}  // namespace kelvo::cli::core
