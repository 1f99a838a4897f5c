// A gzip (RFC 1952) writer that deflates on several threads and still makes
// one gzip member: the input is cut into fixed-size chunks, each deflated on
// its own with the previous chunk's last 32 KiB as dictionary and ended on a
// byte boundary, and the compressed chunks are written in order with one
// CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace kelvo::archive {

struct GzipOptions {
  int level = 1;  // zlib compression level
  // Deflate threads; 0 means one per processor. The output does not depend
  // on it.
  unsigned threads = 0;
  // Uncompressed bytes per chunk. Memory use is about four chunks per thread.
  std::size_t chunkSize = 256 * 1024;
};

// Writes a gzip stream with an empty header (no name, no comment, time 0) to
// out. Only one thread at a time calls out, but not always the caller's.
class GzipWriter final : public Writer {
 public:
  explicit GzipWriter(Writer& out, GzipOptions options = {});
  ~GzipWriter() override;  // abandons an unclosed stream
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Takes data for compression; fails once writing to out has failed.
  Status write(std::string_view data) override;

  // Compresses what is left, writes the gzip trailer and waits for out.
  // Returns the first error of compression or of out.
  Status close();

  // Uncompressed bytes taken so far.
  std::uint64_t total() const { return total_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::uint64_t total_ = 0;
};

}  // namespace kelvo::archive
