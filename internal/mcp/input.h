// The input of a serve, read so that the end of its context ends a wait
// for input (input_posix.cpp, input_windows.cpp). Private to the MCP
// package.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace kelvo::mcp {

class InputReader {
 public:
  // From now on in is read through this object alone. An input without a
  // file descriptor (text in memory) is read as it is, never waited on.
  InputReader(std::shared_ptr<Reader> in, const Context& ctx);
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // At most n bytes of the input into buf, 0 at its end; nullopt once ctx
  // ended, whether or not input waits. Fails with the input's error.
  Result<std::optional<std::size_t>> read(const Context& ctx, char* buf, std::size_t n);

  struct State;

 private:
  std::shared_ptr<Reader> in_;
  std::shared_ptr<State> s_;
  std::function<bool()> unregister_;
};

}  // namespace kelvo::mcp
