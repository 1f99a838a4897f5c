/*
 * Checks that a stream of JSON values written one after another, with or without blanks between
 * them, is cut at the right places, and how it ends when a value is incomplete or too long.
 */
#include "internal/json/splitter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/internal/kube/fakeapi.h"

namespace kelvo::json {
namespace {

using kube::testing::DribbleReader;

// Drains the splitter. An error ends the loop and fills err, an empty result means a clean end and
// leaves err as it was; the values found before either are returned.
std::vector<std::string> all(StreamSplitter& s, std::string* err = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    auto v = s.next();
    if (!v) {
      if (err != nullptr) *err = v.error().what();
      return out;
    }
    if (!*v) return out;
    out.emplace_back(**v);
  }
}

TEST(StreamSplitter, SplitsAtTheEndsOfValues) {
  const std::string text = "{\"a\":\"} in \\\"string\\\" {\"}\n[1,[2]] \"s\\\\\"{}12 true\n\tnull{\"b\":{}}";
  const std::vector<std::string> want = {"{\"a\":\"} in \\\"string\\\" {\"}", "[1,[2]]", "\"s\\\\\"", "{}", "12",
                                         "true", "null", "{\"b\":{}}"};
  StreamSplitter whole(text);
  EXPECT_EQ(all(whole), want);
  for (std::size_t step : {1, 3, 7, 64}) {
    StreamSplitter read(std::make_shared<DribbleReader>(text, step), 1 << 20);
    EXPECT_EQ(all(read), want) << step;
  }
}

TEST(StreamSplitter, EndsInsideAValueOrPastTheBound) {
  std::string err;
  StreamSplitter cut("{\"a\":1} {\"b\":");
  EXPECT_EQ(all(cut, &err), std::vector<std::string>{"{\"a\":1}"});
  EXPECT_EQ(err, "unexpected EOF");
  EXPECT_FALSE(cut.tooLarge());

  // The first value is still delivered before the second passes the bound, and tooLarge tells this
  // apart from a cut stream.
  StreamSplitter big(std::make_shared<DribbleReader>("{\"a\":1}{\"b\":\"" + std::string(300000, 'x') + "\"}", 4096),
                     100000);
  EXPECT_EQ(all(big, &err), std::vector<std::string>{"{\"a\":1}"});
  EXPECT_EQ(err, "JSON value larger than 100000 bytes");
  EXPECT_TRUE(big.tooLarge());

  StreamSplitter blank(" \n\t ");
  EXPECT_TRUE(all(blank, &err).empty());
}

}  // namespace
}  // namespace kelvo::json
