// Byte streams behind small interfaces, so commands write to the App's
// streams and tests capture them.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Status write(std::string_view data) = 0;
  // The file descriptor behind the stream, or -1.
  virtual int fd() const { return -1; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most n bytes into buf; 0 means end of stream.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  virtual int fd() const { return -1; }
};

// Writes to a file descriptor it does not own.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status write(std::string_view data) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

// Collects what is written; safe to use from several threads.
class StringWriter final : public Writer {
 public:
  Status write(std::string_view data) override;
  std::string str() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Reads bytes it does not own: the caller keeps them alive and unchanged
// while it is read. Writers of large bodies that know its type may take the
// unread bytes whole instead of copying them out.
class ViewReader final : public Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;
  // The bytes not read yet.
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Reads the whole stream.
Result<std::string> readAll(Reader& r);
// Reads one line without its "\n" (and without a "\r" before it); nullopt-like
// end is reported as an empty Result value with eof set.
struct Line {
  std::string text;
  bool eof = false;  // true when the stream ended before a line end
};
Result<Line> readLine(Reader& r);

}  // namespace kelvo
