// A Zstandard writer: one frame over everything written, compressed on the
// caller's thread, so equal input gives equal bytes on every machine.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

struct ZSTD_CCtx_s;

namespace kelvo::archive {

// The compressor's own default level.
inline constexpr int kZstdDefaultLevel = 3;

class ZstdWriter final : public Writer {
 public:
  explicit ZstdWriter(Writer& out, int level = kZstdDefaultLevel);
  ~ZstdWriter() override;  // abandons an unclosed frame
  ZstdWriter(const ZstdWriter&) = delete;
  ZstdWriter& operator=(const ZstdWriter&) = delete;

  // Takes data for compression; fails with "zstd: …" or out's error.
  Status write(std::string_view data) override;
  // Ends the frame and writes what is left to out.
  Status close();

 private:
  Status push(std::string_view data, bool end);

  Writer& out_;
  ZSTD_CCtx_s* cctx_;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace kelvo::archive
