// The program's two JSON readers: its own (internal/json: API answers,
// repository blobs) and nlohmann's (the tar.zst manifest, the answers of a
// few peers). They agree on what is JSON, apart from where ours reads as
// Go does: invalid UTF-8 and lone surrogates become U+FFFD, a byte order
// mark is not skipped, nesting past 10,000 and numbers past float64 fail;
// and nlohmann takes a NUL byte between tokens for the end of the text.
// Where both read a text they read the same value, and what ours reads,
// written and read again (compact, indented, as a document, as a raw
// message), is that value again.
#include <optional>
#include <string>

#include "internal/json/compact.h"
#include "internal/json/document.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace kelvo;

// Why nlohmann refused text, or nullopt when it read it into out.
template <class J>
std::optional<std::string> nlohmannReads(std::string_view text, J& out) {
  try {
    out = J::parse(text);
    return std::nullopt;
  } catch (const nlohmann::json::exception& e) {
    return std::string(e.what());
  }
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// ours: what our reader made of text up to its first NUL byte.
template <class J>
void readersAgree(std::string_view text, const Result<J>& ours) {
  J theirs;
  auto refused = nlohmannReads(text, theirs);
  if (ours && refused) {
    fuzz::check(contains(*refused, "ill-formed UTF-8") || contains(*refused, "surrogate"),
                "nlohmann refuses JSON that the Go reader takes", *refused);
  } else if (!ours && !refused) {
    const std::string why = ours.error().what();
    fuzz::check(text.starts_with("\xef\xbb\xbf") || contains(why, "exceeded max depth") ||
                    contains(why, "cannot unmarshal number"),
                "nlohmann takes JSON that the Go reader refuses", why);
  } else if (ours) {
    fuzz::check(*ours == theirs, "the readers read different values", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::text(data, size);
  auto value = json::parse(text);
  std::string_view beforeNul = text.substr(0, text.find('\0'));
  if (beforeNul.size() == text.size()) {
    readersAgree(text, value);
  } else {
    readersAgree(text, json::parse(beforeNul));
  }
  readersAgree(text, json::parseOrdered(beforeNul));

  auto raw = json::compact(text);
  fuzz::check(static_cast<bool>(raw) == static_cast<bool>(value), "compact and parse disagree", text);
  if (!value) return 0;
  auto again = json::parse(*raw);
  fuzz::check(again && *again == *value, "a compacted text reads as another value", *raw);

  for (const json::WriteOptions& o : {json::WriteOptions{}, json::WriteOptions{"  ", "", false}}) {
    std::string written = json::write(*value, o);
    auto back = json::parse(written);
    fuzz::check(back && *back == *value, "written JSON reads back as another value", written);
  }

  // A float -0 is written "-0", which reads back as the integer 0 (as
  // kubectl reads it): the text is stable from the second writing on.
  auto doc = json::parseDocument(text);
  fuzz::check(static_cast<bool>(doc), "the document reader refuses what the tree reader takes", text);
  auto second = json::parseDocument(json::write((*doc)->root()));
  fuzz::check(static_cast<bool>(second), "a written document does not read back", text);
  std::string written = json::write((*second)->root());
  auto third = json::parseDocument(written);
  fuzz::check(third && json::write((*third)->root()) == written, "a written document reads back as another",
              written);

  // A listing's items, set aside and each read on its own, are the items.
  json::ParseOptions aside;
  aside.setItemsAside = true;
  auto listing = json::parseDocument(text, aside);
  fuzz::check(static_cast<bool>(listing), "setting the items aside refuses the text", text);
  const auto& items = (*listing)->itemsAside();
  if (!items.empty()) {
    const json::Value& want = value->at("items");
    fuzz::check(want.is_array() && want.size() == items.size(), "items set aside are not the items", text);
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto item = json::parse(items[i]);
      fuzz::check(item && *item == want[i], "an item set aside reads as another value", items[i]);
    }
  }
  return 0;
}
