/*
 * Cuts JSON text into one view per top-level value by tracking nesting, strings and escapes,
 * leaving real syntax checks to a parser. Each next() scans on from pos_ and, when the data runs
 * out mid-value, drops the consumed front of buf_, reads another chunk and carries on. In the
 * in-memory form eof_ is set from the start, so the reader is never touched.
 */
#include "internal/json/splitter.h"

namespace kelvo::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

StreamSplitter::StreamSplitter(std::shared_ptr<Reader> in, std::size_t maxValue) : in_(std::move(in)), max_(maxValue) {}

StreamSplitter::StreamSplitter(std::string_view text) : max_(text.size()), data_(text), eof_(true) {}

Result<std::optional<std::string_view>> StreamSplitter::next() {
  // The scan's state survives refills, so a value split across reads is
  // found where it ends.
  std::size_t start = std::string::npos;
  int depth = 0;
  bool inString = false, escaped = false, scalar = false;
  std::size_t i = pos_;
  for (;;) {
    for (; i < data_.size(); ++i) {
      char c = data_[i];
      if (start == std::string::npos) {
        if (isSpace(c)) continue;
        start = i;
        if (c == '{' || c == '[') {
          depth = 1;
        } else if (c == '"') {
          inString = true;
        } else {
          // Any other first character opens a scalar, even a stray closing bracket; refusing it is
          // left to whoever parses the text.
          scalar = true;
        }
        continue;
      }
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
          if (depth == 0) {
            pos_ = i + 1;
            return std::optional<std::string_view>(data_.substr(start, i + 1 - start));
          }
        }
        continue;
      }
      if (scalar) {
        // A number or literal ends where the next value or a blank begins.
        if (isSpace(c) || c == '{' || c == '[' || c == '"') {
          pos_ = i;
          return std::optional<std::string_view>(data_.substr(start, i - start));
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          pos_ = i + 1;
          return std::optional<std::string_view>(data_.substr(start, i + 1 - start));
        }
      }
    }
    // At the end only a scalar may finish without a closing character. Blank remains give nullopt,
    // and an open string or container is an error.
    if (eof_) {
      pos_ = data_.size();
      if (start == std::string::npos) return std::optional<std::string_view>();
      if (scalar) return std::optional<std::string_view>(data_.substr(start));
      return fail(newError("unexpected EOF"));
    }
    // Drop what was consumed before reading more.
    std::size_t keep = start == std::string::npos ? buf_.size() : start;
    buf_.erase(0, keep);
    // Indexes move with the erased front. With {"a":1} {"b in the buffer, start is 8 and i is 11,
    // so keep is 8 and i becomes 3.
    i -= keep;
    if (start != std::string::npos) start = 0;
    pos_ = 0;
    if (buf_.size() > max_) {
      tooLarge_ = true;
      return fail(errorf("JSON value larger than {} bytes", max_));
    }
    char chunk[65536];
    auto n = in_->read(chunk, sizeof chunk);
    if (!n) return fail(n.error());
    if (*n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, *n);
    }
    // Appending may have moved the buffer's storage, so the view is taken anew before scanning
    // goes on.
    data_ = buf_;
  }
}

}  // namespace kelvo::json
