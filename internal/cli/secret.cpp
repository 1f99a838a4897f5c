#include "internal/cli/secret.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>

namespace kelvo::cli {
namespace {

std::mutex observerMu;
wipeObserver& observer() {
  static wipeObserver fn;
  return fn;
}

void observe(std::string_view label, const char* block, std::size_t n) {
  wipeObserver fn;
  {
    std::lock_guard lock(observerMu);
    fn = observer();
  }
  if (fn) fn(label, std::string_view(block, n));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Closes both ends of a pipe on every return.
struct selfPipe {
  int fds[2] = {-1, -1};
  ~selfPipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

secretBuffer::secretBuffer(std::string label, std::size_t reserve) : label_(std::move(label)) {
  if (reserve > 0) grow(reserve);
}

secretBuffer::secretBuffer(secretBuffer&& o) noexcept
    : label_(std::move(o.label_)), data_(std::move(o.data_)), size_(o.size_), cap_(o.cap_) {
  o.size_ = 0;
  o.cap_ = 0;
}

void secretBuffer::grow(std::size_t need) {
  if (need <= cap_) return;
  std::size_t cap = std::max<std::size_t>({need, cap_ * 2, 64});
  std::unique_ptr<char[]> next(new char[cap]);
  if (size_ > 0) std::memcpy(next.get(), data_.get(), size_);
  if (data_) {
    OPENSSL_cleanse(data_.get(), cap_);
    observe(label_, data_.get(), cap_);
  }
  data_ = std::move(next);
  cap_ = cap;
}

void secretBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  grow(size_ + bytes.size());
  std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void secretBuffer::truncate(std::size_t n) {
  if (n >= size_) return;
  OPENSSL_cleanse(data_.get() + n, size_ - n);
  size_ = n;
}

std::string_view secretBuffer::trimmed() const {
  std::string_view v = view();
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
  return v;
}

void secretBuffer::wipe() {
  if (!data_) return;
  OPENSSL_cleanse(data_.get(), cap_);
  size_ = 0;
  observe(label_, data_.get(), cap_);
}

void wipeString(std::string& s, std::string_view label) {
  // The whole capacity: a string that shrank keeps old bytes past its end.
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  observe(label, s.data(), s.size());
  s.clear();
}

void setWipeObserver(wipeObserver fn) {
  std::lock_guard lock(observerMu);
  observer() = std::move(fn);
}

Result<secretBuffer> readHiddenLine(const Context& ctx, int fd, std::size_t max, std::string label) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return fail(errorf("read the terminal: {}", std::strerror(errno)));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return fail(errorf("read the terminal: {}", std::strerror(errno)));
  // Echo comes back on every road out, a Ctrl+C included.
  struct restore {
    int fd;
    const termios& t;
    ~restore() { ::tcsetattr(fd, TCSANOW, &t); }
  } restorer{fd, saved};

  // The run context's end (Ctrl+C) wakes the wait through a pipe.
  selfPipe wake;
  if (::pipe2(wake.fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errorf("read the terminal: {}", std::strerror(errno)));
  int wakeWrite = wake.fds[1];
  auto stop = ctx.afterFunc([wakeWrite] {
    char b = 1;
    (void)!::write(wakeWrite, &b, 1);
  });
  struct unregister {
    std::function<bool()>& f;
    ~unregister() { f(); }
  } unreg{stop};

  secretBuffer line(std::move(label), std::min<std::size_t>(max, 256));
  char buf[256];
  for (;;) {
    pollfd pfds[2] = {{fd, POLLIN, 0}, {wake.fds[0], POLLIN, 0}};
    int n = ::poll(pfds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("read the terminal: {}", std::strerror(errno)));
    }
    if (pfds[1].revents != 0 || ctx.done()) {
      OPENSSL_cleanse(buf, sizeof buf);
      return fail(ctx.cause().value_or(canceledError()));
    }
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      OPENSSL_cleanse(buf, sizeof buf);
      return fail(errorf("read the terminal: {}", std::strerror(errno)));
    }
    if (got == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    auto nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    if (line.size() < max) line.append(part.substr(0, max - line.size()));
    if (nl != std::string_view::npos) break;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  // A terminal in raw-ish modes may end the line with CR.
  if (!line.empty() && line.view().back() == '\r') line.truncate(line.size() - 1);
  return line;
}

Result<secretBuffer> readCapped(Reader& r, std::size_t max, std::string label) {
  secretBuffer out(std::move(label), std::min<std::size_t>(max, 4096));
  char buf[4096];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) {
      OPENSSL_cleanse(buf, sizeof buf);
      return fail(n.error());
    }
    if (*n == 0) break;
    if (out.size() < max) out.append(std::string_view(buf, std::min(*n, max - out.size())));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

}  // namespace kelvo::cli
