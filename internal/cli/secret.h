// Secrets a command reads (cloud API keys, kubeconfigs) and the buffers that
// hold them on their way to the server: every buffer is overwritten with
// zeros when it is let go, on every road out of the command. Copies the
// libraries make (the YAML reader's, the HTTP stack's) are beyond reach, so
// this shortens a secret's life in memory; it cannot end it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace kelvo::cli {

// A growable byte buffer that never leaves a copy behind: growing moves the
// bytes to a larger block and zeroes the old one, and the destructor zeroes
// the whole block. Not copyable.
class secretBuffer {
 public:
  // label names the buffer for the wipe observer ("cloud key", ...).
  explicit secretBuffer(std::string label, std::size_t reserve = 0);
  ~secretBuffer() { wipe(); }
  secretBuffer(const secretBuffer&) = delete;
  secretBuffer& operator=(const secretBuffer&) = delete;
  secretBuffer(secretBuffer&& o) noexcept;
  secretBuffer& operator=(secretBuffer&&) = delete;

  void append(std::string_view bytes);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Drops bytes from the end (zeroing them) so size() is n.
  void truncate(std::size_t n);
  // The bytes with surrounding white space removed, as a view into this
  // buffer.
  std::string_view trimmed() const;
  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Zeroes the whole block (also the bytes beyond size()) and empties the
  // buffer; the block is kept for reuse.
  void wipe();

 private:
  void grow(std::size_t need);
  std::string label_;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Zeroes a string's bytes (its whole capacity) and empties it.
void wipeString(std::string& s, std::string_view label);

// A test hook: called right after each wipe with the buffer's label and its
// whole block, so a test can see that every buffer that held a secret was
// zeroed on each road. Unset in the program.
using wipeObserver = std::function<void(std::string_view label, std::string_view block)>;
void setWipeObserver(wipeObserver fn);

// Reads one line from the terminal fd with echo off, up to but without its
// line feed (at most max bytes are kept; the rest of a longer line is read
// and dropped). Echo is restored before returning, also when ctx ends (a
// Ctrl+C), which gives ctx's cause. End of input ends the line.
Result<secretBuffer> readHiddenLine(const Context& ctx, int fd, std::size_t max, std::string label);

// Reads r to its end, keeping the first max bytes (the rest is read and
// dropped).
Result<secretBuffer> readCapped(Reader& r, std::size_t max, std::string label);

}  // namespace kelvo::cli
