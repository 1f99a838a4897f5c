// The source archive of a directory: its regular files, less the ignored
// ones, as a deterministic PAX tar compressed with gzip or Zstandard.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/archive/gzip.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace kelvo::archive {

// The most a source archive may hold once compressed (500 MiB).
inline constexpr std::uint64_t kSourceLimitBytes = 524288000;

enum class Compression { Gzip, Zstd };

struct PackOptions {
  // Zstandard is written at its default level, on the caller's thread.
  Compression compression = Compression::Gzip;
  GzipOptions gzip;  // level 1 unless a caller has a reason
  // Gitignore-style patterns applied after the root's ignore files, as if
  // they were their last lines.
  std::vector<std::string> extraPatterns;
  // Directories left out with everything below them wherever the walk
  // meets them, under any name (see listSourceFiles).
  std::vector<std::string> skipDirs;
  // Called with each file's path and open descriptor before anything of it
  // is written; its failure ends the pack with that error.
  std::function<Status(const std::string& path, int fd)> checkFile;
  // Called after an entry's header is written and before its content is
  // copied; lets tests change a file in that window.
  std::function<void(const std::string& path)> beforeCopy;
};

// Writes the archive of dir to out: the root's ignore files applied, one
// entry per listed file in byte order of its slash path, mode = permission
// bits | 0600, owner 0, time 0, compressed as options say. Returns the
// number of content bytes copied. Fails with the walk, open, status, read,
// checkFile or archive error (a file that grows past or falls short of its
// header's size fails), or with the context's error once it has ended.
Result<std::uint64_t> packSource(const Context& ctx, const std::string& dir, Writer& out,
                                 const PackOptions& options = {});

// A packed archive in a temporary file that is removed when this goes away,
// and also when a signal of removeTempFilesOnSignals ends the process.
class SourceArchive {
 public:
  SourceArchive() = default;
  SourceArchive(std::string path, int fd);
  SourceArchive(SourceArchive&& o) noexcept { *this = std::move(o); }
  SourceArchive& operator=(SourceArchive&& o) noexcept;
  ~SourceArchive() { release(); }

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }  // open for reading and writing
  std::uint64_t compressedSize = 0;
  std::uint64_t contentBytes = 0;  // uncompressed content copied in
  std::uint64_t files = 0;         // entries in the archive
  std::string sha256;              // 64 lower-case hex digits of the file's bytes
  // "sha256:" and the hex digest.
  std::string digest() const { return "sha256:" + sha256; }

 private:
  void release();
  std::string path_;
  int fd_ = -1;
  int tempSlot_ = -1;
};

// Packs dir into a new file "kelvo-source-*.tar.gz" (".tar.zst" for
// Zstandard) of the system's temporary directory, created exclusively with mode 0600, hashing the bytes
// with SHA-256 as they are written. The file is removed again on failure.
// Fails with the creation error as it is, or with "pack source: %w".
Result<SourceArchive> packToTempFile(const Context& ctx, const std::string& dir,
                                     const PackOptions& options = {});

}  // namespace kelvo::archive
