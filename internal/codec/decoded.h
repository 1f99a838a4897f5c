// What the decoders of this folder give: the bytes, or the refusal in the
// words of Go's encoding packages, which callers pass on as they stand.
#pragma once

#include <string>
#include <utility>

#include "internal/codec/expected.h"

namespace kelvo::codec {

class DecodeError {
 public:
  explicit DecodeError(std::string text) : text_(std::move(text)) {}
  // Go's err.Error(): "illegal base64 data at input byte 4".
  const std::string& what() const { return text_; }

 private:
  std::string text_;
};

using Decoded = tl::expected<std::string, DecodeError>;

}  // namespace kelvo::codec
