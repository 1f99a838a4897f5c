/*
 * Feeds written data through one zstd streaming context and passes each stretch of output on to
 * the underlying writer.
 */
#include "internal/archive/zstd.h"

#include <zstd.h>

namespace kelvo::archive {

ZstdWriter::ZstdWriter(Writer& out, int level) : out_(out), cctx_(ZSTD_createCCtx()) {
  buf_.resize(ZSTD_CStreamOutSize());
  if (cctx_ != nullptr) ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, level);
}

ZstdWriter::~ZstdWriter() { ZSTD_freeCCtx(cctx_); }

Status ZstdWriter::push(std::string_view data, bool end) {
  if (cctx_ == nullptr) return fail(newError("zstd: cannot create an encoder"));
  if (closed_) return fail(newError("zstd: write after close"));
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
    std::size_t left = ZSTD_compressStream2(cctx_, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
    if (ZSTD_isError(left)) return fail(errorf("zstd: {}", ZSTD_getErrorName(left)));
    if (out.pos > 0) {
      if (Status s = out_.write(std::string_view(buf_.data(), out.pos)); !s) return s;
    }
    // While writing, it is enough that the input is consumed; the encoder may keep output back for
    // later calls. At the end only a return of 0 means the frame is complete and flushed.
    if (end ? left == 0 : in.pos == in.size) return {};
  }
}

Status ZstdWriter::write(std::string_view data) { return push(data, false); }

Status ZstdWriter::close() {
  Status s = push({}, true);
  // Set after push, which refuses once closed_ is true; a second close therefore fails.
  closed_ = true;
  return s;
}

}  // namespace kelvo::archive
