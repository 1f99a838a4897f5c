/*
 * Checks that a GPU request can be decoded from a short text such as "H100!:8" or from a JSON
 * object, and that it is encoded as an object whichever form it came from. The tables pair each
 * input with either the expected request or the exact error message, and the want helper builds
 * those requests. The two forms treat a missing count differently: text yields 1, an object leaves
 * 0. Secret mounts get the same treatment, as a bare name or an object, and a small local record
 * exercises both types as fields, optionals and list elements.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/kelvo/v1/gpu.h"
#include "internal/json/nlohmann.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {
namespace {

// Places the two-form types where a real record would: directly, in an optional and in lists. That
// shows their own decoding is also reached through a parent.
struct Holder {
  GPURequest gpu;
  std::optional<GPURequest> maybe;
  std::vector<GPURequest> list;
  std::vector<SecretMount> secrets;
};
// The rule decides what an unset field writes: Always keeps the key, Empty drops it, as happens to
// maybe in the encoding test.
KELVO_RECORD(Holder,
  KELVO_FIELD(gpu, "gpu", Always),
  KELVO_FIELD(maybe, "maybe", Empty),
  KELVO_FIELD(list, "list", Empty),
  KELVO_FIELD(secrets, "secrets", Empty));
KELVO_RECORD_CODEC(Holder);

// Fields without a parameter, such as minMemory and interconnect, keep their defaults.
GPURequest want(std::vector<std::string> type, bool exact, int count) {
  GPURequest r;
  r.type = std::move(type);
  r.exact = exact;
  r.count = count;
  return r;
}

TEST(GPURequestText, Table) {
  // The text splits at the first colon, so "a:b:4" leaves "b:4" as the count and fails. One
  // trailing "!" before the colon sets exact, so "H100!!" keeps a "!" in the type. A comma does
  // not separate types. 2147483648 exceeds int32 and is reported as not a number, while
  // -2147483648 fits and gets the range message.
  struct Case {
    std::string text;
    // Set for inputs that must decode; when empty, err holds the full expected message.
    std::optional<GPURequest> ok;
    std::string err;
  } cases[] = {
      {"H100", want({"H100"}, false, 1), ""},
      {"H100:8", want({"H100"}, false, 8), ""},
      {"H100!:8", want({"H100"}, true, 8), ""},
      {"H100!", want({"H100"}, true, 1), ""},
      {"H100:3", want({"H100"}, false, 3), ""},
      {"H100:+4", want({"H100"}, false, 4), ""},
      {"H100:0004", want({"H100"}, false, 4), ""},
      {"H100:1000", want({"H100"}, false, 1000), ""},
      {":4", want({}, false, 4), ""},
      {"", want({}, false, 1), ""},
      {"!", want({}, true, 1), ""},
      {"A100,H100:2", want({"A100,H100"}, false, 2), ""},
      {"H100!!", want({"H100!"}, true, 1), ""},
      {"a b", want({"a b"}, false, 1), ""},
      {"H100:8!", std::nullopt, "gpu \"H100:8!\": the count after ':' must be a number"},
      {"H100:", std::nullopt, "gpu \"H100:\": the count after ':' must be a number"},
      {"H100: 4", std::nullopt, "gpu \"H100: 4\": the count after ':' must be a number"},
      {"a:b:4", std::nullopt, "gpu \"a:b:4\": the count after ':' must be a number"},
      {"H100:99999999999", std::nullopt, "gpu \"H100:99999999999\": the count after ':' must be a number"},
      {"H100:2147483648", std::nullopt, "gpu \"H100:2147483648\": the count after ':' must be a number"},
      {"H100:+", std::nullopt, "gpu \"H100:+\": the count after ':' must be a number"},
      {"H100:0", std::nullopt, "gpu \"H100:0\": the count after ':' must be 1, 2, 4 or 8"},
      {"H100:-2", std::nullopt, "gpu \"H100:-2\": the count after ':' must be 1, 2, 4 or 8"},
      {"H100:-2147483648", std::nullopt, "gpu \"H100:-2147483648\": the count after ':' must be 1, 2, 4 or 8"},
      {"\"x\":0", std::nullopt, "gpu \"\\\"x\\\":0\": the count after ':' must be 1, 2, 4 or 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GPURequest got;
    auto st = records::decode(nlohmann::json(c.text), got);
    // Wraps the text as a JSON string value directly, so quotes in a case need no JSON escaping.
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().what();
      EXPECT_EQ(got, *c.ok);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), c.err);
    }
  }
}

TEST(GPURequestText, StringForm) {
  EXPECT_EQ(gpuRequestText(nullptr), "");
  auto two = want({"A100", "H100"}, true, 2);
  EXPECT_EQ(two.String(), "A100,H100!:2");
  GPURequest back;
  // Decoding succeeds although the result differs from the original: the joined types return as a
  // single one.
  ASSERT_TRUE(parseGPURequestText(two.String(), back));
  EXPECT_EQ(back.type, std::vector<std::string>{"A100,H100"});  // only single types survive
  auto one = want({"H100"}, false, 1);
  EXPECT_EQ(gpuRequestText(&one), "H100:1");
  // back still holds exact and a count of 2 from the previous parse; equality with one requires
  // both to be overwritten.
  ASSERT_TRUE(parseGPURequestText(one.String(), back));
  EXPECT_EQ(back, one);
  // An object without a count means one GPU but prints ":0", which the text form refuses.
  auto objectForm = want({"H100"}, false, 0);
  EXPECT_EQ(objectForm.String(), "H100:0");
  EXPECT_FALSE(parseGPURequestText(objectForm.String(), back));
}

TEST(GPURequestObject, Table) {
  struct Case {
    const char* json;
    std::optional<GPURequest> ok;
    std::string err;
  } cases[] = {
      {R"({"type":["H100"]})", want({"H100"}, false, 0), ""},
      {R"({"type":["A100","H100"],"exact":true,"count":2,"interconnect":"nvlink"})", [] {
         // want has no parameter for interconnect, so a lambda called on the spot adds it.
         auto r = want({"A100", "H100"}, true, 2);
         r.interconnect = "nvlink";
         return r;
       }(), ""},
      {R"({"count":0})", std::nullopt,
       "gpu.count 0: the count must be 1, 2, 4 or 8; omit it for one GPU, or omit gpu for no GPU"},
      {R"({"type":["H100"],"count":0})", std::nullopt,
       "gpu.count 0: the count must be 1, 2, 4 or 8; omit it for one GPU, or omit gpu for no GPU"},
      {R"({"count":"2"})", std::nullopt,
       "json: cannot unmarshal string into Go struct field GPURequest.count of type int32"},
      {R"(5)", std::nullopt, "json: cannot unmarshal number into Go value of type GPURequest"},
      {R"([])", std::nullopt, "json: cannot unmarshal array into Go value of type GPURequest"},
      {R"(null)", want({}, false, 1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    GPURequest got;
    auto st = records::fromJSON(c.json, got);
    if (c.ok) {
      ASSERT_TRUE(st) << st.error().what();
      EXPECT_EQ(got, *c.ok);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), c.err);
    }
  }
}

TEST(GPURequestObject, MinMemoryAndPartialFill) {
  // One request is reused across the decodes on purpose, since what survives from the previous one
  // is under test.
  GPURequest r;
  ASSERT_TRUE(records::fromJSON(R"({"minMemory":"80Gi"})", r));
  ASSERT_TRUE(r.minMemory.has_value());
  EXPECT_EQ(r.minMemory->String(), "80Gi");
  // The object form keeps fields it does not mention; the text form resets them.
  ASSERT_TRUE(records::fromJSON(R"({"type":["H100"]})", r));
  EXPECT_TRUE(r.minMemory.has_value());
  ASSERT_TRUE(records::fromJSON(R"("H100")", r));
  EXPECT_FALSE(r.minMemory.has_value());
  EXPECT_EQ(r.count, 1);
}

TEST(GPURequestObject, EncodesTheObjectForm) {
  EXPECT_EQ(records::toJSON(want({"H100"}, true, 8)), R"({"type":["H100"],"exact":true,"count":8})");
  // A count of 0 means unset and is omitted, so the output avoids the explicit 0 that decoding
  // refuses.
  EXPECT_EQ(records::toJSON(GPURequest{}), "{}");
  Holder h;
  ASSERT_TRUE(records::fromJSON(
      R"({"gpu":"H100!:8","maybe":null,"list":["A100",{"count":2}],"secrets":["db",{"name":"api","version":3}]})",
      h));
  EXPECT_EQ(h.gpu, want({"H100"}, true, 8));
  // null leaves the optional empty instead of producing the one-GPU request that a bare null
  // decodes to.
  EXPECT_FALSE(h.maybe.has_value());
  ASSERT_EQ(h.list.size(), 2u);
  EXPECT_EQ(h.list[0], want({"A100"}, false, 1));
  EXPECT_EQ(h.list[1], want({}, false, 2));
  ASSERT_EQ(h.secrets.size(), 2u);
  EXPECT_EQ(h.secrets[0].name, "db");
  EXPECT_FALSE(h.secrets[0].version.has_value());
  EXPECT_EQ(h.secrets[1].version, 3);
  // Text elements come back as objects: "A100" gains the count of 1 its text implied.
  EXPECT_EQ(records::toJSON(h),
            R"({"gpu":{"type":["H100"],"exact":true,"count":8},"list":[{"type":["A100"],"count":1},{"count":2}],"secrets":[{"name":"db"},{"name":"api","version":3}]})");
  Holder inList;
  auto st = records::fromJSON(R"({"list":["H100:0"]})", inList);
  ASSERT_FALSE(st);
  // The text form's message arrives unchanged, without the list's key or index.
  EXPECT_EQ(st.error().what(), "gpu \"H100:0\": the count after ':' must be 1, 2, 4 or 8");
}

TEST(SecretMount, Forms) {
  SecretMount m;
  // A leftover version, so the bare name must clear it and not just set the name.
  m.version = 9;
  ASSERT_TRUE(records::fromJSON(R"("db")", m));
  EXPECT_EQ(m.name, "db");
  EXPECT_FALSE(m.version.has_value());
  ASSERT_TRUE(records::fromJSON(R"({"name":"db","version":3})", m));
  EXPECT_EQ(m.version, 3);
  // null resets both fields, including the version 3 just decoded.
  ASSERT_TRUE(records::fromJSON("null", m));
  EXPECT_EQ(m.name, "");
  EXPECT_FALSE(m.version.has_value());
  EXPECT_EQ(records::toJSON(SecretMount{}), R"({"name":""})");
  auto st = records::fromJSON(R"({"name":"db","version":"3"})", m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "json: cannot unmarshal string into Go struct field SecretMount.version of type int32");
}

}  // namespace
}  // namespace kelvo::api::v1
