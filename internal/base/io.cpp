/*
 * Moves bytes between the Reader and Writer interfaces and descriptors or strings in memory.
 * readAll and readLine work on any Reader through read alone: a count of 0 ends the stream, and an
 * error discards what was gathered. The in-memory readers advance a position with each read.
 */
#include "internal/base/io.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kelvo {

Status FdWriter::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("write: {}", std::strerror(errno)));
    }
    // The system may take only part: with 4 of 10 bytes written, the loop goes on with the other
    // 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> FdReader::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("read: {}", std::strerror(errno)));
    }
    return static_cast<std::size_t>(got);
  }
}

Status StringWriter::write(std::string_view data) {
  std::lock_guard lk(mu_);
  buf_.append(data);
  return {};
}

std::string StringWriter::str() const {
  std::lock_guard lk(mu_);
  return buf_;
}

void StringWriter::clear() {
  std::lock_guard lk(mu_);
  buf_.clear();
}

Result<std::size_t> StringReader::read(char* buf, std::size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap; at the end k is 0.
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::size_t> ViewReader::read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::string> readAll(Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<Line> readLine(Reader& r) {
  Line line;
  char c;
  for (;;) {
    // One byte at a time, so nothing after the line end is consumed from r.
    auto n = r.read(&c, 1);
    if (!n) return fail(n.error());
    if (*n == 0) {
      // An unfinished line keeps its text, even a last "\r".
      line.eof = true;
      return line;
    }
    if (c == '\n') break;
    line.text.push_back(c);
  }
  if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  return line;
}

}  // namespace kelvo
