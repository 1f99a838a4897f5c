#include "internal/workspaces/sshcli/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/rand.h>

#include "internal/base/file.h"
#include "internal/codec/hex.h"
#include "internal/codec/path.h"
#include "internal/workspaces/sshcli/config.h"

namespace kelvo::sshcli::sys {

const char* const kNullDevice = "/dev/null";

Result<int> openNullDevice() {
  int null = ::open(kNullDevice, O_RDWR | O_CLOEXEC);
  if (null < 0) return fail(pathError("open", kNullDevice, errno));
  return null;
}

// ProxyCommand runs through the user's shell and KnownHostsCommand is
// split by OpenSSH itself: POSIX words read the same in both.
std::string proxyCommandWord(std::string_view s) { return shellQuote(s); }

Result<bool> nothingAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return fail(pathError("lstat", path, errno));
  return true;
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<int> openRegular(const std::string& path, bool makePrivate, const Error& notRegular) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail(notRegular);
    return fail(pathError("open", path, errno));
  }
  auto failWith = [&](Error e) -> Result<int> {
    ::close(fd);
    return fail(std::move(e));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return failWith(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return failWith(notRegular);
  if (makePrivate && ::fchmod(fd, 0600) != 0) return failWith(pathError("chmod", path, errno));
  return fd;
}

Status publishFile(const std::string& path, std::string_view text) {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) return fail(newError("desktop SSH identity: no secure randomness"));
  const std::string tmp =
      codec::pathDir(path) + "/.kelvo-key-" + codec::hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(pathError("open", tmp, errno));
  struct removeTemp {
    const std::string& p;
    ~removeTemp() { ::unlink(p.c_str()); }
  } cleanup{tmp};
  auto failWith = [&](std::string_view op, int e) -> Status {
    ::close(fd);
    return fail(pathError(op, tmp, e));
  };
  if (::fchmod(fd, 0600) != 0) return failWith("chmod", errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith("write", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return failWith("sync", errno);
  if (::close(fd) != 0) return fail(pathError("close", tmp, errno));
  // The first link wins; a file already there is the identity.
  if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) return fail(pathError("link", path, errno));
  return {};
}

}  // namespace kelvo::sshcli::sys
