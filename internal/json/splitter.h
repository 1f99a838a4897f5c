// Splits a stream of JSON values (newline-delimited, or just concatenated)
// into one text per value without parsing them: the framing of watch
// streams and of JSON manifests.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace kelvo::json {

class StreamSplitter {
 public:
  // Values read from in as they arrive; one larger than maxValue bytes
  // fails (see tooLarge).
  StreamSplitter(std::shared_ptr<Reader> in, std::size_t maxValue);
  // The values of a whole text in memory.
  explicit StreamSplitter(std::string_view text);

  // The next value's text, valid until the next call; nullopt at the end of
  // the stream. A stream that ends inside a value fails with "unexpected
  // EOF", as Go's decoder says; a read failure is the reader's error.
  Result<std::optional<std::string_view>> next();
  // True when the last failure was a value past maxValue ("JSON value
  // larger than N bytes"), not the stream's own failure.
  bool tooLarge() const { return tooLarge_; }

 private:
  std::shared_ptr<Reader> in_;
  std::size_t max_;
  std::string buf_;
  std::string_view data_;  // buf_, or the whole text
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool tooLarge_ = false;
};

}  // namespace kelvo::json
