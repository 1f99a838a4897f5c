#include "internal/archive/pack.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unistd.h>
#include <vector>

#include "internal/archive/system.h"
#include "internal/archive/tar.h"
#include "internal/base/file.h"
#include "internal/base/native.h"
#include "internal/base/tempfiles.h"
#include "internal/archive/walk.h"
#include "internal/archive/zstd.h"
#include "internal/codec/hex.h"
#include "internal/digest/digest.h"

namespace kelvo::archive {
namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the whole file behind fd into the tar entry, and one probe read
// more, so that a file grown since its status was read is noticed. The
// context is checked between reads: one large file must not hold up an
// interrupt until it is copied.
Status copyContent(const Context& ctx, int fd, const std::string& path, TarWriter& tw, std::vector<char>& buf,
                   std::uint64_t& total) {
  for (;;) {
    if (auto err = ctx.err()) return fail(*err);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(newError(osErrorText("read", path, errno)));
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > tw.remaining()) {
      return fail(newError("archive/tar: write too long").wrap(path + " grew while it was packed"));
    }
    if (Status s = tw.write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !s) return s;
    total += static_cast<std::uint64_t>(n);
  }
  if (tw.remaining() > 0) {
    return fail(errorf("archive/tar: missed writing {} bytes", tw.remaining()).wrap(path + " shrank while it was packed"));
  }
  return {};
}

// Writes through a large buffer to a file while hashing every byte.
class HashingFileWriter final : public Writer {
 public:
  HashingFileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buf_.reserve(kBufSize); }

  Status write(std::string_view data) override {
    hash_.update(data);
    written_ += data.size();
    if (buf_.size() + data.size() > kBufSize) {
      if (Status s = flush(); !s) return s;
    }
    if (data.size() >= kBufSize) return writeAll(data);
    buf_.append(data);
    return {};
  }

  Status flush() {
    if (buf_.empty()) return {};
    Status s = writeAll(buf_);
    buf_.clear();
    return s;
  }

  // The hex SHA-256 of every byte written; once only.
  std::string hexDigest() { return codec::hex(hash_.finish()); }

  std::uint64_t written() const { return written_; }

 private:
  static constexpr std::size_t kBufSize = 1 << 20;

  Status writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(newError(osErrorText("write", path_, errno)));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int fd_;
  std::string path_;
  digest::Sha256 hash_;
  std::string buf_;
  std::uint64_t written_ = 0;
};

}  // namespace

namespace {

struct Packed {
  std::uint64_t contentBytes = 0;
  std::uint64_t files = 0;
};

// The compressor of the options over out, as one writer with a close.
class Compressor final : public Writer {
 public:
  Compressor(Writer& out, const PackOptions& o) {
    if (o.compression == Compression::Zstd) zstd_.emplace(out);
    else gzip_.emplace(out, o.gzip);
  }
  Status write(std::string_view data) override { return zstd_ ? zstd_->write(data) : gzip_->write(data); }
  Status close() { return zstd_ ? zstd_->close() : gzip_->close(); }

 private:
  std::optional<ZstdWriter> zstd_;
  std::optional<GzipWriter> gzip_;
};

Result<Packed> pack(const Context& ctx, const std::string& dir, Writer& out, const PackOptions& options) {
  auto matcher = loadIgnoreFiles(dir);
  if (!matcher) return fail(matcher.error());
  if (!options.extraPatterns.empty()) matcher->addLines(options.extraPatterns);
  auto files = listSourceFiles(ctx, dir, *matcher, dirIdentities(options.skipDirs));
  if (!files) return fail(files.error());

  Compressor z(out, options);
  TarWriter tw(z);
  std::vector<char> buf(kCopyBuffer);
  Packed packed;
  for (const std::string& rel : *files) {
    if (auto err = ctx.err()) return fail(*err);
    std::string path = joinRoot(dir, rel);
    // The walk saw a regular file; a symbolic link or a FIFO put in its place
    // since must neither pull in a file from elsewhere nor block the packer.
    int fd = sys::openRead(path, true);
    if (fd < 0) return fail(newError(osErrorText("open", path, errno)));
    FdCloser closer{fd};
    sys::FileStatus st;
    if (!sys::fileStatus(fd, st)) return fail(newError(osErrorText("stat", path, errno)));
    if (!st.regular) return fail(errorf("open {}: not a regular file", path));
    if (options.checkFile) {
      if (Status s = options.checkFile(path, fd); !s) return fail(s.error());
    }
    TarEntry entry{rel, st.perm | 0600, st.size};
    if (Status s = tw.writeHeader(entry); !s) return fail(s.error());
    if (options.beforeCopy) options.beforeCopy(path);
    if (Status s = copyContent(ctx, fd, path, tw, buf, packed.contentBytes); !s) return fail(s.error());
    ++packed.files;
  }
  if (Status s = tw.close(); !s) return fail(s.error());
  if (Status s = z.close(); !s) return fail(s.error());
  return packed;
}

}  // namespace

Result<std::uint64_t> packSource(const Context& ctx, const std::string& dir, Writer& out,
                                 const PackOptions& options) {
  auto packed = pack(ctx, dir, out, options);
  if (!packed) return fail(packed.error());
  return packed->contentBytes;
}

SourceArchive::SourceArchive(std::string path, int fd)
    : path_(std::move(path)), fd_(fd), tempSlot_(registerTempFile(path_)) {}

SourceArchive& SourceArchive::operator=(SourceArchive&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    tempSlot_ = o.tempSlot_;
    o.tempSlot_ = -1;
    compressedSize = o.compressedSize;
    contentBytes = o.contentBytes;
    files = o.files;
    sha256 = std::move(o.sha256);
    o.fd_ = -1;
    o.path_.clear();
  }
  return *this;
}

void SourceArchive::release() {
  unregisterTempFile(tempSlot_);
  tempSlot_ = -1;
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(nativePath(path_), ignored);
  }
  fd_ = -1;
  path_.clear();
}

Result<SourceArchive> packToTempFile(const Context& ctx, const std::string& dir, const PackOptions& options) {
  auto temp = createTempFile(tempDir() + "/kelvo-source-",
                             options.compression == Compression::Zstd ? ".tar.zst" : ".tar.gz");
  if (!temp) return fail(temp.error());
  const int fd = temp->fd;
  // From here on the archive object owns the file: every return removes it
  // unless the archive is handed to the caller.
  SourceArchive archive(temp->path, fd);
  HashingFileWriter w(fd, temp->path);
  auto total = pack(ctx, dir, w, options);
  if (!total) return fail(total.error().wrap("pack source"));
  if (Status s = w.flush(); !s) return fail(s.error().wrap("pack source"));
  off_t offset = ::lseek(fd, 0, SEEK_CUR);
  archive.compressedSize = offset >= 0 ? static_cast<std::uint64_t>(offset) : w.written();
  archive.contentBytes = total->contentBytes;
  archive.files = total->files;
  archive.sha256 = w.hexDigest();
  return archive;
}

}  // namespace kelvo::archive
