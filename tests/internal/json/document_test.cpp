#include "internal/json/document.h"
#include "internal/json/nlohmann.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::json {
namespace {

std::shared_ptr<Document> mustParse(std::string_view text, ParseOptions o = {}) {
  auto d = parseDocument(text, o);
  EXPECT_TRUE(d) << text << ": " << (d ? "" : d.error().what());
  return d ? *d : std::make_shared<Document>();
}

class CollectingWriter final : public Writer {
 public:
  Status write(std::string_view d) override {
    text += d;
    ++pieces;
    return {};
  }
  std::string text;
  int pieces = 0;
};

TEST(Document, WritesAsGoWritesWhatItRead) {
  const std::pair<std::string, std::string> cases[] = {
      // Keys in byte order; the last of equal keys wins, as in a Go map.
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"z":{"y":1,"x":[]},"a":{}})", R"({"a":{},"z":{"x":[],"y":1}})"},
      // Integers keep every digit, also beyond 64 bits; -0 is 0 as Go's
      // int64 reads it.
      {"[123456789012345678901234567890,-98765432109876543210,18446744073709551615,-0]",
       "[123456789012345678901234567890,-98765432109876543210,18446744073709551615,0]"},
      {"[1.0,-0.0,1e21,1.5e-7,1e-400,0.1]", "[1,-0,1e+21,1.5e-7,0,0.1]"},
      {R"(["<&>","\u00e9\ud83d\ude00","\ud800","a\u0000b","\/"])",
       "[\"\\u003c\\u0026\\u003e\",\"\xc3\xa9\xf0\x9f\x98\x80\",\"\xef\xbf\xbd\",\"a\\u0000b\",\"/\"]"},
      {"\"bad \xff byte\"", "\"bad \xef\xbf\xbd byte\""},
      {" true ", "true"},
      {"null", "null"},
  };
  for (const auto& [in, want] : cases) {
    auto d = mustParse(in);
    EXPECT_EQ(write(d->root()), want) << in;
    // The same as the tree nlohmann holds of it, which has no integers
    // beyond 64 bits.
    if (in.find("1234567890123456789") == std::string::npos) {
      EXPECT_EQ(write(toValue(d->root())), want) << in;
    }
  }
}

// One character at the lengths the writer copies without a call (32 and 64
// bytes) and across them, in a string of 71, and the lengths alone.
TEST(Document, CharactersAcrossTheCopiedLengthsAreWrittenAsGoWritesThem) {
  struct Case {
    const char* in;   // as the text has it
    const char* out;  // as Go writes it
  };
  const Case cases[] = {
      {R"(\")", R"(\")"}, {"<", R"(\u003c)"}, {">", R"(\u003e)"}, {"&", R"(\u0026)"}, {R"(\\)", R"(\\)"},
      {R"(\/)", "/"}, {"\u00e9", "\u00e9"}, {"\U0001F600", "\U0001F600"}, {R"(\ud83d\ude00)", "\U0001F600"},
      {R"(\t)", R"(\t)"}, {R"(\u0001)", R"(\u0001)"}, {"\u2028", R"(\u2028)"}, {"\xff", "\ufffd"},
  };
  std::string letters;
  for (int i = 0; i < 70; ++i) letters += static_cast<char>('a' + i % 26);
  for (std::size_t at : {31, 32, 33, 63, 64}) {
    for (const auto& c : cases) {
      std::string in = R"({"k":")" + letters.substr(0, at) + c.in + letters.substr(at) + "\"}";
      std::string want = R"({"k":")" + letters.substr(0, at) + c.out + letters.substr(at) + "\"}";
      EXPECT_EQ(write(mustParse(in)->root()), want) << in;
    }
  }
  for (std::size_t n : {0, 1, 31, 32, 33, 63, 64, 65, 200}) {
    std::string text = "\"" + std::string(n, 'x') + "\"";
    std::string in = "{" + text + ":" + text + "}";
    EXPECT_EQ(write(mustParse(in)->root()), in) << n;
  }
}

TEST(Document, AnEmptyTextIsAnError) {
  // An empty answer body is common (a 204, a cut connection): it makes an
  // empty buffer, which must take the empty text without touching memory.
  for (std::string_view in : {std::string_view(), std::string_view(""), std::string_view(" \n")}) {
    auto d = parseDocument(in);
    ASSERT_FALSE(d) << '"' << in << '"';
    EXPECT_EQ(d.error().what(), "unexpected end of JSON input");
  }
  TextBuffer empty(0);
  empty.append("");
  EXPECT_EQ(empty.view(), "");
}

TEST(Document, KeepOrderKeepsTheText) {
  ParseOptions o;
  o.keepOrder = true;
  auto d = mustParse(R"({"b":1,"a":2,"b":3})", o);
  EXPECT_EQ(write(d->root()), R"({"b":1,"a":2,"b":3})");
  ASSERT_NE(d->root().find("b"), nullptr);
  EXPECT_EQ(d->root().find("b")->intValue(), 3);
  EXPECT_EQ(write(toOrdered(d->root())), R"({"b":3,"a":2})");
}

TEST(Document, FindAndEdit) {
  auto d = mustParse(R"({"metadata":{"name":"x"},"items":[{"a":1},{"c":3}]})");
  const Node& root = d->root();
  ASSERT_NE(root.find("metadata"), nullptr);
  EXPECT_EQ(root.find("metadata")->stringAt("name")->str(), "x");
  EXPECT_EQ(root.find("nope"), nullptr);
  EXPECT_EQ(root.find("items")->stringAt("a"), nullptr);
  auto items = d->itemsOf(*root.find("items"));
  items[0] = d->with(items[0], "b", d->string("two"));
  items[1] = d->with(items[1], "c", Node::integer(4));
  EXPECT_EQ(write(root), R"({"items":[{"a":1,"b":"two"},{"c":4}],"metadata":{"name":"x"}})");
}

TEST(Document, ConvertsBothWays) {
  auto v = Value::parse(R"({"u":18446744073709551615,"i":-1,"f":0.5,"s":"x","n":null,"b":false,"a":[{}],"o":{"k":[]}})");
  auto d = fromValue(v);
  EXPECT_EQ(write(d->root()), write(v));
  EXPECT_EQ(toValue(d->root()), v);
  // Types as nlohmann's own parser gives them.
  auto n = mustParse("[1,-1,18446744073709551615,184467440737095516150]");
  Value t = toValue(n->root());
  EXPECT_TRUE(t[0].is_number_unsigned());
  EXPECT_TRUE(t[1].is_number_integer() && !t[1].is_number_unsigned());
  EXPECT_TRUE(t[2].is_number_unsigned());
  EXPECT_TRUE(t[3].is_number_float());
}

TEST(Document, StreamedWriteIsTheSameText) {
  std::string text = "{\"items\":[";
  for (int i = 0; i < 3000; ++i) {
    if (i) text += ',';
    text += R"({"name":"job-)" + std::to_string(i) + R"(","note":"a <b> \"c\"","n":)" + std::to_string(i * 7) + "}";
  }
  text += "]}";
  auto d = mustParse(text);
  WriteOptions o{"    ", "", true};
  CollectingWriter w;
  ASSERT_TRUE(write(w, d->root(), o, "\n"));
  EXPECT_EQ(w.text, write(d->root(), o) + "\n");
  EXPECT_GT(w.pieces, 1);

  // A sink that writes JSON of its own on the same thread, with other
  // indents, between the pieces: neither write disturbs the other.
  class NestingWriter final : public Writer {
   public:
    Status write(std::string_view piece) override {
      text += piece;
      auto small = mustParse(R"({"piece":[1,{"b":2}]})");
      nested.push_back(json::write(small->root(), WriteOptions{"\t", ">", true}));
      return {};
    }
    std::string text;
    std::vector<std::string> nested;
  };
  NestingWriter nesting;
  ASSERT_TRUE(write(nesting, d->root(), o, "\n"));
  EXPECT_EQ(nesting.text, w.text);
  ASSERT_GT(nesting.nested.size(), 1u);
  for (const auto& n : nesting.nested) EXPECT_EQ(n, "{\n>\t\"piece\": [\n>\t\t1,\n>\t\t{\n>\t\t\t\"b\": 2\n>\t\t}\n>\t]\n>}");
}

// Indented output of both writers agrees at any depth and prefix, for long
// strings, and appended after what the string already holds.
TEST(Document, IndentedWriteMatchesTheTreeWriter) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += R"({"k":[1,)";
  deep += '"' + std::string(1000, 'y') + R"(<\n>")";
  for (int i = 0; i < 40; ++i) deep += "]}";
  for (const char* text : {deep.c_str(), R"({"a":[],"b":{},"c":[{}],"d":-1.5e-9,"e":"\u2028"})", "[]", "7"}) {
    auto d = mustParse(text);
    for (const WriteOptions& o : {WriteOptions{"\t", ">", true}, WriteOptions{"    ", "", false}, WriteOptions{}}) {
      std::string out = "kept:";
      write(out, d->root(), o);
      EXPECT_EQ(out, "kept:" + write(toValue(d->root()), o)) << text << " indent '" << o.indent << "'";
    }
  }
}

TEST(Document, LargeTextsStayWhole) {
  // A text past the size where blocks come from the kernel in huge pages.
  std::string big(5u << 20, 'x');
  TextBuffer b(16);
  b.append("[\"");
  for (std::size_t at = 0; at < big.size(); at += 100000) b.append(std::string_view(big).substr(at, 100000));
  b.append("\"]");
  auto d = parseDocument(std::move(b));
  ASSERT_TRUE(d);
  ASSERT_EQ((*d)->root().items().size(), 1u);
  EXPECT_EQ((*d)->root().items()[0].str(), big);
}

TEST(Document, ItemsSetAside) {
  struct Case {
    std::string text;
    std::vector<std::string> aside;  // the texts set aside
    std::string tree;                // the tree that is kept
  };
  const Case cases[] = {
      // The root's items alone: blanks around elements are no part of them,
      // items deeper in are kept, and so are escapes in the texts.
      {R"({"kind":"JobList", "items": [ {"a":{"items":[1]}} , 2,"s\u00e9",[{}] ,null],"z":1})",
       {R"({"a":{"items":[1]}})", "2", R"("s\u00e9")", "[{}]", "null"},
       R"({"items":[],"kind":"JobList","z":1})"},
      {R"({"items":[]})", {}, R"({"items":[]})"},
      // Every escape, a lone surrogate and invalid UTF-8 are taken in the
      // texts as in the tree.
      {"{\"items\":[{\"b\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\ud800\",\"a\":[-1.5e3,true,false,null,{}]},\"\xff\"]}",
       {"{\"b\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\ud800\",\"a\":[-1.5e3,true,false,null,{}]}", "\"\xff\""},
       R"({"items":[]})"},
      {R"({"items":{"a":[1]}})", {}, R"({"items":{"a":[1]}})"},
      {R"([{"items":[1]}])", {}, R"([{"items":[1]}])"},
      // Named twice: the tree keeps the last, whole, and nothing is aside.
      {R"({"items":[1,2],"items":[3]})", {}, R"({"items":[3]})"},
      {R"({"items":[],"items":[3]})", {}, R"({"items":[3]})"},
  };
  ParseOptions aside;
  aside.setItemsAside = true;
  for (const auto& c : cases) {
    auto d = mustParse(c.text, aside);
    EXPECT_EQ(write(d->root()), c.tree) << c.text;
    EXPECT_EQ(std::vector<std::string>(d->itemsAside().begin(), d->itemsAside().end()), c.aside) << c.text;
  }
  // Faults in the items are the faults of the whole text.
  const std::string deep = R"({"items":[)" + std::string(10000, '[') + std::string(10000, ']') + "]}";
  const std::string bads[] = {
      R"({"items":[{"a":}]})", R"({"items":[1,]})", R"({"items":[1e999]})", R"({"items":[1})",
      std::string("{\"items\":[{\"a\":\"x\x01\"}]}"), R"({"items":["\q"]})", R"({"items":["\u12"]})",
      R"({"items":["\u12g4"]})", R"({"items":[{"a" 1}]})", R"({"items":[{"a":1,}]})", R"({"items":[tru]})",
      R"({"items":[-]})", R"({"items":[01]})", R"({"items":["abc]})", deep,
  };
  for (const std::string& bad : bads) {
    auto whole = parseDocument(bad);
    auto set = parseDocument(bad, aside);
    ASSERT_FALSE(whole) << bad;
    ASSERT_FALSE(set) << bad;
    EXPECT_EQ(set.error().what(), whole.error().what()) << bad;
  }
  // The items take the same arena over and over: a thousand of them no
  // more than ten, and the depth counts them in.
  auto listOf = [](int n) {
    std::string t = R"({"kind":"List","items":[)";
    for (int i = 0; i < n; ++i) t += std::string(i ? "," : "") + R"({"metadata":{"name":"n\u0041","l":[[[1]]]}})";
    return t + "]}";
  };
  auto ten = mustParse(listOf(10), aside);
  auto thousand = mustParse(listOf(1000), aside);
  EXPECT_EQ(thousand->itemsAside().size(), 1000u);
  EXPECT_EQ(thousand->arenaBytes(), ten->arenaBytes());
  EXPECT_LT(thousand->arenaBytes(), mustParse(listOf(1000))->arenaBytes() / 20);
  EXPECT_EQ(thousand->depth(), 7u);
  EXPECT_EQ(mustParse(listOf(1000))->depth(), 7u);
}

TEST(Document, ClearedDocumentsTakeTheirMemoryAgain) {
  Document d;
  std::size_t arena = 0;
  for (int i = 0; i < 100; ++i) {
    d.clear();
    auto n = parseInto(d, R"({"a":[1,2,{"b":"\u00e9"}],"c":"d"})");
    ASSERT_TRUE(n);
    EXPECT_EQ(write(*n), R"({"a":[1,2,{"b":"é"}],"c":"d"})");
    if (i == 0) arena = d.arenaBytes();
  }
  EXPECT_EQ(d.arenaBytes(), arena);
}

}  // namespace
}  // namespace kelvo::json
