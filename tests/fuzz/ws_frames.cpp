// The frames of a WebSocket as read once the handshake is done, in both
// roles: as the client reads a server's frames and as the server's end
// reads a client's (masked) ones. The input arrives a few bytes at a time;
// every message is taken until the connection ends; what the reader sends
// back (pongs, closes) is dropped.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "internal/ws/frames.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo;
using ws::detail::Frames;
using ws::detail::IOError;

namespace {

class Feed final : public ws::detail::Channel {
 public:
  explicit Feed(std::string_view data) : data_(data) {}
  std::optional<IOError> readSome(char* to, std::size_t n, std::size_t& got) override {
    if (aborted_) return IOError{IOError::kAborted, ""};
    if (pos_ == data_.size()) return IOError{IOError::kEnd, ""};
    got = std::min({n, data_.size() - pos_, step_++ % 5 * 3 + 1});
    std::memcpy(to, data_.data() + pos_, got);
    pos_ += got;
    return std::nullopt;
  }
  bool sealing() const override { return false; }
  std::optional<IOError> seal(std::span<const std::string_view>, std::string&) override { return std::nullopt; }
  std::optional<IOError> send(std::span<const std::string_view>) override {
    if (aborted_) return IOError{IOError::kAborted, ""};
    return std::nullopt;
  }
  void shutdownSend() override {}
  void abort(bool) override { aborted_ = true; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0, step_ = 0;
  std::atomic<bool> aborted_{false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (Frames::Role role : {Frames::Role::kClient, Frames::Role::kServer}) {
    Feed feed(fuzz::text(data, size));
    Frames frames(feed, role, 4096);
    ws::Message m;
    while (frames.read(m)) {
    }
  }
  return 0;
}
