// The framing of watch streams and JSON manifests: a stream of JSON values
// split without parsing them. Read from a stream in small pieces it splits
// as it does whole in memory.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/json/splitter.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace kelvo;

// Hands out its bytes a few at a time, as a network stream may.
class Trickle final : public Reader {
 public:
  explicit Trickle(std::string_view data) : data_(data) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = std::min({n, data_.size() - pos_, step_++ % 7 + 1});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0, step_ = 0;
};

struct Split {
  std::vector<std::string> values;
  std::string error;
};

Split splitAll(json::StreamSplitter& s) {
  Split out;
  for (;;) {
    auto v = s.next();
    if (!v) {
      out.error = v.error().what();
      return out;
    }
    if (!*v) return out;
    (void)json::parse(**v);
    out.values.emplace_back(**v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  json::StreamSplitter whole(text);
  json::StreamSplitter pieces(std::make_shared<Trickle>(text), size);
  Split a = splitAll(whole), b = splitAll(pieces);
  fuzz::check(a.values == b.values && a.error == b.error, "a stream read in pieces splits differently", text);
  return 0;
}
