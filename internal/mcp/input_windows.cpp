// Windows has no wait for a pipe to become readable, so a thread of the
// reader's own reads the input a chunk at a time, each only once the one
// before was taken, and the reader waits for that chunk or the end of the
// context, whichever comes first.
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "internal/mcp/input.h"

namespace kelvo::mcp {

struct InputReader::State {
  std::mutex mu;
  std::condition_variable changed;
  std::string chunk;  // read and not yet taken
  bool ended = false;  // the input's end
  std::optional<kelvo::Error> failure;  // the base error, not the MCP one
  bool abandoned = false;  // the reader is gone
  bool pumping = false;
};

namespace {

constexpr std::size_t kChunk = 64 << 10;

// Ends after the input's end or failure, or after the read that was under
// way when the reader went (what it read is dropped with the reader).
void pump(std::shared_ptr<Reader> in, std::shared_ptr<InputReader::State> s) {
  std::string buf(kChunk, '\0');
  for (;;) {
    auto got = in->read(buf.data(), buf.size());
    std::unique_lock lk(s->mu);
    if (!got) {
      s->failure = got.error();
    } else if (*got == 0) {
      s->ended = true;
    } else {
      s->chunk.assign(buf.data(), *got);
    }
    s->changed.notify_all();
    if (!got || *got == 0) return;
    s->changed.wait(lk, [&] { return s->chunk.empty() || s->abandoned; });
    if (s->abandoned) return;
  }
}

}  // namespace

InputReader::InputReader(std::shared_ptr<Reader> in, const Context& ctx)
    : in_(std::move(in)), s_(std::make_shared<State>()) {
  if (in_->fd() < 0) return;
  try {
    // Detached: a read under way when the reader goes cannot be called
    // back; the thread ends once it returns.
    std::thread(pump, in_, s_).detach();
  } catch (const std::system_error&) {
    return;  // no thread to be had: the input is read as it is
  }
  s_->pumping = true;
  unregister_ = ctx.afterFunc([s = s_] {
    std::lock_guard lk(s->mu);
    s->changed.notify_all();
  });
}

InputReader::~InputReader() {
  if (unregister_) unregister_();
  std::lock_guard lk(s_->mu);
  s_->abandoned = true;
  s_->changed.notify_all();
}

Result<std::optional<std::size_t>> InputReader::read(const Context& ctx, char* buf, std::size_t n) {
  if (!s_->pumping) {
    auto got = in_->read(buf, n);
    if (!got) return fail(got.error());
    return std::optional<std::size_t>(*got);
  }
  std::unique_lock lk(s_->mu);
  s_->changed.wait(lk, [&] { return ctx.done() || !s_->chunk.empty() || s_->ended || s_->failure; });
  if (ctx.done()) return std::optional<std::size_t>();
  if (!s_->chunk.empty()) {
    std::size_t taken = std::min(n, s_->chunk.size());
    s_->chunk.copy(buf, taken);
    s_->chunk.erase(0, taken);
    if (s_->chunk.empty()) s_->changed.notify_all();
    return std::optional<std::size_t>(taken);
  }
  if (s_->failure) return fail(*s_->failure);
  return std::optional<std::size_t>(0);
}

}  // namespace kelvo::mcp
