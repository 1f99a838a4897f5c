/*
 * Checks the printers against fixed expected text, without kubectl. Objects reach a printer along
 * three paths: as plain JSON values through printObjects, as infos that point into a document
 * through printInfos, and as a listing read with its items set aside through printListing. Several
 * tests print the same input along two of these paths and require equal text. The rest cover
 * format and template errors, custom columns, names, ages, KYAML and server-side tables. A printer
 * keeps state between calls, such as a header already written, so tests that compare output make a
 * new one for each run.
 */
#include "internal/json/nlohmann.h"
#include "internal/printers/printers.h"
#include "internal/yaml/yaml.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/internal/printers/fixtures.h"
#include "tests/support/support.h"

namespace kelvo::printers {
namespace {

using namespace fixtures;
using kube::completeItem;
using kube::Info;

using nlohmann::json;

TEST(Printers, IntegersBeyond64BitsKeepTheirDigits) {
  // The first number is about 1.2e29, while an unsigned 64-bit integer ends near 1.8e19 and a
  // double keeps about 17 digits. The text goes through printNodes, so the digits must survive
  // both the document and the writer.
  const std::string text = R"({"kind":"X","a":123456789012345678901234567890,"b":-98765432109876543210})";
  EXPECT_EQ(printNodes("json", {text}),
            "{\n    \"a\": 123456789012345678901234567890,\n    \"b\": -98765432109876543210,\n    \"kind\": \"X\"\n}\n");
  EXPECT_EQ(printNodes("yaml", {text}), "a: 123456789012345678901234567890\nb: -98765432109876543210\nkind: X\n");
}

TEST(Printers, YAMLRefusesTreesDeeperThanItReads) {
  // A server object nested 9,990 deep is valid JSON; the YAML printer stops
  // at the reader's bound with an error instead of running out of stack.
  std::string deep = R"({"kind":"X","a":)" + std::string(9990, '[') + std::string(9990, ']') + "}";
  auto p = objectPrinter("yaml", Sink::file);
  ASSERT_TRUE(p);
  auto d = kelvo::json::parseDocument(deep);
  ASSERT_TRUE(d);
  StringWriter w;
  auto st = printInfos(**p, {Info{.object = kelvo::json::rootOf(*d)}}, "yaml", w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "yaml: exceeded max depth of 1000");
  // The refusal comes before the first byte, so a reader never gets half a document.
  EXPECT_EQ(w.str(), "");
}

TEST(Printers, ListWrapping) {
  json a = json::parse(kObjects[0]);
  json c = json::parse(kObjects[1]);
  std::string got = print("json", {a, c});
  json list = json::parse(got);
  EXPECT_EQ(list["apiVersion"], "v1");
  EXPECT_EQ(list["kind"], "List");
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][1]["metadata"]["name"], "c");
  EXPECT_EQ(list.size(), 3u);  // apiVersion, items, kind: nothing else
  // No objects still give a valid List with an empty items array, not empty output.
  EXPECT_EQ(print("json", {}), "{\n    \"apiVersion\": \"v1\",\n    \"items\": [],\n    \"kind\": \"List\"\n}\n");
  EXPECT_EQ(print("yaml", {}), "apiVersion: v1\nitems: []\nkind: List\n");
}

TEST(Printers, AloneOrOneList) {
  json a = json::parse(kObjects[0]);
  json c = json::parse(kObjects[1]);
  struct Case {
    const char* format;
    std::size_t objects;
    const char* want;
  };
  // Formats fall into two groups. name, jsonpath, jsonpath-as-json and go-template run on one
  // object after another with nothing added between them, so two objects under {.kind} give
  // JobConfigMap and none give empty text. template= sees one List of the objects, so {{len
  // .items}} is 2 for two of them and {{.kind}} is List even for none.
  const Case cases[] = {
      {"name", 2, "job.kelvo.dev/a\nconfigmap/c\n"},
      {"name", 0, ""},
      {"jsonpath={.kind} ", 2, "Job ConfigMap "},
      {"jsonpath={.kind}", 2, "JobConfigMap"},
      {"go-template={{.kind}} ", 2, "Job ConfigMap "},
      {"template={{.kind}} {{len .items}}", 2, "List 2"},
      {"templatefile=", 0, nullptr},
      {"jsonpath={.kind}", 1, "Job"},
      {"go-template={{.kind}}", 0, ""},
      {"template={{.kind}}", 0, "List"},
      {"jsonpath-as-json={.metadata.name}", 2, "[\n    \"a\"\n]\n[\n    \"c\"\n]\n"},
  };
  for (const auto& c2 : cases) {
    if (c2.want == nullptr) continue;
    std::vector<json> objs;
    if (c2.objects >= 1) objs.push_back(a);
    if (c2.objects >= 2) objs.push_back(c);
    EXPECT_EQ(print(c2.format, objs), c2.want) << c2.format << " x" << c2.objects;
  }
  // "jsonpath" alone is 8 characters: no template, and not the alone rule.
  auto p = objectPrinter("jsonpath", Sink::file);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().what(), "template format specified but no template given");
}

TEST(Printers, PrintInfos) {
  std::vector<Info> infos(2);
  infos[0].object = kelvo::json::rootOf(kelvo::json::fromValue(json::parse(kObjects[0])));
  infos[1].object = kelvo::json::rootOf(kelvo::json::fromValue(json::parse(kObjects[2])));
  auto p = objectPrinter("name", Sink::file);
  ASSERT_TRUE(p);
  StringWriter w;
  ASSERT_TRUE(printInfos(**p, infos, "name", w));
  EXPECT_EQ(w.str(), "job.kelvo.dev/a\ndeployment.apps/d\n");
  // Names of nodes are those of their trees, for Lists and odd objects too.
  const std::vector<std::string> odd = {
      R"({"kind":"List","items":[{"kind":"Pod","apiVersion":"v1","metadata":{"name":"p"}},3,{"kind":"X"}]})",
      R"({"kind":"JOB","apiVersion":"a.b/v1/x","metadata":{"name":7}})",
      R"({"metadata":[],"items":{}})",
  };
  // No text is spelled out here: the check is that documents and plain values give the same names
  // for a List with a 3 among its items, a name that is a number, and items that is no array.
  for (const auto& text : odd) EXPECT_EQ(printNodes("name", {text}), print("name", {json::parse(text)})) << text;
}

// Infos of one listing point into its items array; the List printed of them
// is the same as of separate objects, and items that are no objects (or
// infos without one) are left out of it.
TEST(Printers, ListOfOneListingsItems) {
  const std::string a = R"({"kind":"Job","metadata":{"name":"a"}})";
  const std::string b = R"({"kind":"Job","metadata":{"name":"b"}})";
  // The three listings hold the same two objects, with a number between them or a null after them
  // that must not reach the output.
  for (const std::string& items : {a + "," + b, a + ",7," + b, a + "," + b + ",null"}) {
    auto doc = kelvo::json::parseDocument(R"({"kind":"JobList","items":[)" + items + "]}");
    ASSERT_TRUE(doc) << items;
    std::vector<Info> infos;
    for (const auto& item : (*doc)->root().find("items")->items()) {
      // The reference points at the item inside the shared document, so the infos are neighbours
      // in one array.
      infos.push_back(Info{.object = kelvo::json::refInto(*doc, &item)});
    }
    // An info without an object goes between the two real ones, so the printer can't treat the
    // infos as one unbroken run of items.
    infos.insert(infos.begin() + 1, Info{.name = "not fetched"});
    for (const char* format : {"json", "yaml"}) {
      auto p = objectPrinter(format, Sink::file);
      ASSERT_TRUE(p);
      StringWriter w;
      ASSERT_TRUE(printInfos(**p, infos, format, w));
      EXPECT_EQ(w.str(), printNodes(format, {a, b})) << items << " " << format;
    }
  }
}

// A listing read with its items set aside prints, one item at a time, what
// the infos of the same listing read whole print.
TEST(Printers, ListingPrintedItemByItem) {
  // 120 characters with 70 blanks in a row and then one-letter words, which gives a YAML writer
  // that folds long lines break points on both sides of its limit.
  const std::string folded = "a" + std::string(70, ' ') + "b c d e f g h i j k l m n o p q r s t u v w x y z";
  std::vector<std::string> listings = {
      // Items without kind or version get the list's.
      R"({"apiVersion":"kelvo.dev/v1","kind":"JobList","metadata":{"resourceVersion":"7"},"items":[
          {"metadata":{"name":"a"},"spec":{"l":[[1,[]],{},{"k":null}],"s":"<&>","e":""}},
          {"apiVersion":"x/v2","kind":"Other","metadata":{"name":"b\u00e9"},"spec":{"multi":"l1\nl2\n","y":"yes"}},
          {"kind":"Job","data":{"long":")" + folded + R"(","big":123456789012345678901234567890,"f":1.5e-7}}]})",
      // Items that are no objects are left out of the List.
      R"({"kind":"JobList","items":[{"a":1},7,null,{"b":[{"c":{"d":[]}}]}]})",
      // One item alone is the item; none that is an object, an empty List.
      R"({"kind":"JobList","apiVersion":"v1","items":[{"metadata":{"name":"only"}}]})",
      R"({"kind":"JobList","items":[1,2]})",
  };
  // Many items, more than one piece of output, of every length of text up
  // to 70, ids led by digits, escapes, numbers and nesting to 40.
  std::string many = R"({"apiVersion":"kelvo.dev/v1","kind":"JobList","items":[)";
  // Text lengths run from 0 to 70 and nesting from 0 to 40. 71 and 41 share no factor and 71 * 41
  // = 2911 is more than 2000, so no pair of length and depth comes twice. Ids such as 7919e1-4c1a
  // begin like a number in exponent form but must be read back as text.
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (int j = 0; j < i % 71; ++j) text += static_cast<char>('a' + (i + j) % 26);
    int depth = i % 41;
    many += std::string(i ? "," : "") + R"({"metadata":{"name":"job-)" + std::to_string(i) + R"(","uid":")" +
            std::to_string(i * 7919) + "e" + std::to_string(i) + R"(-4c1a"},"spec":{"text":")" + text +
            R"(","esc":"\"\t\u00e9\ud83d\ude00<)" + text.substr(0, i % 9) + R"(","n":[)" + std::to_string(i) +
            R"(,-0,1.5e-7,1e21,123456789012345678901234567890],"deep":)" + std::string(depth, '[') + "{}" +
            std::string(depth, ']') + "}}";
  }
  listings.push_back(many + "]}");
  kelvo::json::ParseOptions aside;
  // Makes the parser keep the items apart from the rest of the listing, which is the form
  // printListing takes.
  aside.setItemsAside = true;
  for (const auto& text : listings) {
    auto whole = kelvo::json::parseDocument(text);
    auto set = kelvo::json::parseDocument(text, aside);
    ASSERT_TRUE(whole && set) << text;
    // Makes sure the items really were set aside; otherwise the comparison below would not test
    // that way of reading.
    ASSERT_FALSE((*set)->itemsAside().empty());
    // The infos the builder makes of the listing read whole.
    std::vector<Info> infos;
    for (auto& item : (*whole)->itemsOf(*(*whole)->root().find("items"))) {
      // The completed item is written back to its place in the array, because the info made next
      // points at that place and would otherwise show the item without its kind and version.
      item = completeItem(**whole, (*whole)->root(), item);
      infos.push_back(Info{.object = kelvo::json::refInto(*whole, &item)});
    }
    for (const char* format : {"json", "yaml", "YAML", "name", "jsonpath={.kind} ", "custom-columns=N:.metadata.name"}) {
      auto p = objectPrinter(format, Sink::file);
      // A second printer is needed because the first remembers what it has printed: a YAML printer
      // used again would start with a separator, and custom-columns would leave out its header.
      auto q = objectPrinter(format, Sink::file);
      ASSERT_TRUE(p && q) << format;
      StringWriter want, got;
      ASSERT_TRUE(printInfos(**p, infos, format, want)) << format;
      ASSERT_TRUE(printListing(**q, **set, format, got)) << format;
      EXPECT_EQ(got.str(), want.str()) << format << " of " << text;
    }
  }
  // Items nested beyond what YAML reads are refused before anything is
  // written, as the whole List is.
  std::string deep = R"({"kind":"JobList","items":[{"a":1},{"b":)" + std::string(998, '[') + std::string(998, ']') + "}]}";
  auto set = kelvo::json::parseDocument(deep, aside);
  ASSERT_TRUE(set);
  auto p = objectPrinter("yaml", Sink::file);
  ASSERT_TRUE(p);
  StringWriter w;
  // The list, its items array and the item are three levels, and 998 brackets make 1001, one more
  // than the bound. The item before it is harmless, so the empty output shows that the depth is
  // checked for the whole listing before the first item is written.
  auto st = printListing(**p, **set, "yaml", w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "yaml: exceeded max depth of 1000");
  EXPECT_EQ(w.str(), "");
}

TEST(Printers, YAMLDocumentsOfOnePrinterAreSeparated) {
  auto p = objectPrinter("yaml", Sink::file);
  ASSERT_TRUE(p);
  StringWriter w;
  json a = {{"a", 1}};
  // The separator goes before the second document and not after the first, so a single document
  // has none; the printer itself remembers that it has printed.
  ASSERT_TRUE((*p)->printObj(a, w));
  ASSERT_TRUE((*p)->printObj(a, w));
  EXPECT_EQ(w.str(), "a: 1\n---\na: 1\n");
}

TEST(Printers, FormatErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"xml", "unsupported output \"xml\": use wide, json, yaml, name, jsonpath=..., go-template=... or custom-columns=..."},
      {"wide", "unsupported output \"wide\": use wide, json, yaml, name, jsonpath=..., go-template=... or custom-columns=..."},
      {"Name", "unsupported output \"Name\": use wide, json, yaml, name, jsonpath=..., go-template=... or custom-columns=..."},
      {"jsonpath={.x", "error parsing jsonpath {.x, unclosed action"},
      {"go-template={{.x", "error parsing template {{.x, template: output:1: unclosed action"},
      {"custom-columns=NAME", "custom-columns: \"NAME\" is not HEADER:.json.path"},
      {"custom-columns=NAME:.a,:.b", "custom-columns: \":.b\" is not HEADER:.json.path"},
      {"custom-columns=NAME:", "custom-columns: \"NAME:\" is not HEADER:.json.path"},
      {"custom-columns=NAME:.a[", "custom-columns NAME: unterminated array"},
      {"jsonpath-file=/nonexistent/x", "error reading --template /nonexistent/x, open /nonexistent/x: no such file or directory"},
  };
  // These errors come from objectPrinter, before there is an object to print: templates are
  // parsed, column specs checked and template files read at that point. Name is refused although
  // JSON in capitals is accepted elsewhere, and wide is no format for objects. The error type
  // matters as well as the text, since it lets a caller tell wrong usage from a failure while
  // printing.
  for (const auto& [format, want] : cases) {
    auto p = objectPrinter(format, Sink::file);
    ASSERT_FALSE(p) << format;
    EXPECT_EQ(p.error().what(), want) << format;
    EXPECT_NE(p.error().as<PrinterUsageError>(), nullptr) << format;
  }
}

TEST(Printers, TemplateFiles) {
  std::string file = ::testing::TempDir() + "printers_tmpl.txt";
  // The stream is a temporary, so it is closed, and the file complete, at the end of this
  // statement.
  std::ofstream(file) << "{.metadata.name}";
  EXPECT_EQ(print("jsonpath-file=" + file, {json::parse(kObjects[0])}), "a");
  // Opening the file again empties it first. The second print makes its own printer and so reads
  // the new text.
  std::ofstream(file) << "{{.metadata.name}}";
  EXPECT_EQ(print("go-template-file=" + file, {json::parse(kObjects[0])}), "a");
}

TEST(Printers, ExecutionErrorOfJSONPath) {
  // The path is well formed, so making the printer succeeds; the index fails when it meets an
  // array of three elements.
  auto p = objectPrinter("jsonpath={.spec.l[9]}", Sink::file);
  ASSERT_TRUE(p);
  StringWriter w;
  auto st = (*p)->printObj(json::parse(kObjects[0]), w);
  ASSERT_FALSE(st);
  // Compares the start alone, because the report goes on after the template with more detail.
  EXPECT_TRUE(st.error().what().starts_with(
      "error executing jsonpath \"{.spec.l[9]}\": Error executing template: array index out of bounds: index 9, "
      "length 3. Printing more information for debugging the template:\n\ttemplate was:\n\t\t{.spec.l[9]}\n"))
      << st.error().what();
  EXPECT_EQ(w.str(), "");
}

// The template's own output is the machine format and keeps its bytes; the
// report of its failure quotes the object and is shown as server text is:
// controls visible on a terminal, as sent to a file or a pipe.
TEST(Printers, TemplateFailureReportIsShownForItsSink) {
  for (Sink to : {Sink::terminal, Sink::file}) {
    // {{.s}} is written before {{len .n}} fails, as n is a number and has no length, so the output
    // holds both the template's own text and the report.
    auto p = objectPrinter("go-template={{.s}}{{len .n}}", to);
    ASSERT_TRUE(p);
    StringWriter w;
    auto st = (*p)->printObj(json{{"s", "a\x1b[2J"}, {"n", 1}}, w);
    ASSERT_FALSE(st);
    // rfind with position 0 can match at the start alone, so this is a test for a prefix. The
    // escape from the template is raw for both sinks.
    EXPECT_EQ(w.str().rfind("a\x1b[2JError executing template: ", 0), 0u) << w.str();
    if (to == Sink::terminal) {
      EXPECT_NE(w.str().find("map[n:1 s:a^[[2J]"), std::string::npos) << w.str();
      // The raw escape of the template's own text is at index 1, so the search starts behind it
      // and must find no other.
      EXPECT_EQ(w.str().find('\x1b', 2), std::string::npos) << w.str();
    } else {
      EXPECT_NE(w.str().find("map[n:1 s:a\x1b[2J]"), std::string::npos) << w.str();
    }
  }
}

TEST(CustomColumns, Rows) {
  // The three columns use the three spellings of a path: with a leading dot, with $ and in braces.
  auto p = newColumnsPrinter("NAME:.metadata.name,PHASE:$.status.phase,L:{.spec.l[*]}");
  ASSERT_TRUE(p);
  StringWriter w;
  json list = listOf({json::parse(kObjects[0]), json::parse(kObjects[1])});
  ASSERT_TRUE((*p)->printObj(list, w));
  EXPECT_EQ(w.str(),
            "NAME   PHASE     L\n"
            "a      Running   1 two {\"k\":\"v\"}\n"
            "c      <none>    <none>\n");
  // The header goes out once per printer.
  w.clear();
  ASSERT_TRUE((*p)->printObj(json::parse(kObjects[1]), w));
  // Widths are worked out anew for each call: the first column takes 6 characters here but 7
  // above, where the header NAME and three blanks set it.
  EXPECT_EQ(w.str(), "c     <none>   <none>\n");
}

// With headed set beforehand, the printer takes the header as already written and starts with the
// rows.
TEST(CustomColumns, NoHeaders) {
  auto p = newColumnsPrinter("N:.metadata.name");
  ASSERT_TRUE(p);
  (*p)->headed = true;
  StringWriter w;
  ASSERT_TRUE((*p)->printObj(json::parse(kObjects[0]), w));
  EXPECT_EQ(w.str(), "a\n");
}

TEST(Printers, NameOfObject) {
  // The kind is put in lower case and the group follows it after a dot. apps/v1 gives .apps, while
  // v1 has no group and so adds nothing.
  EXPECT_EQ(nameOfObject(json::parse(kObjects[0])), "job.kelvo.dev/a");
  EXPECT_EQ(nameOfObject(json::parse(kObjects[1])), "configmap/c");
  EXPECT_EQ(nameOfObject(json::parse(kObjects[2])), "deployment.apps/d");
}

TEST(HumanDuration, Table) {
  using namespace std::chrono;
  // Each unit lasts a while before the next takes over, and the smaller part is dropped once the
  // larger is big enough: 119 s stays in seconds, 200 s is 3m20s, but from 10 minutes on the
  // seconds go. Hours lose their minutes at 8h, days their hours at 8d. A negative age is cut to
  // whole seconds first, so -1999 ms counts as -1 s and prints 0s, while -2 s is invalid.
  const std::pair<Duration, const char*> cases[] = {
      {-seconds(3), "<invalid>"}, {-seconds(2), "<invalid>"}, {-milliseconds(1999), "0s"}, {-seconds(1), "0s"},
      {milliseconds(500), "0s"},  {seconds(5), "5s"},         {seconds(119), "119s"},     {seconds(120), "2m"},
      {seconds(200), "3m20s"},    {seconds(599), "9m59s"},    {seconds(600), "10m"},      {minutes(95), "95m"},
      {minutes(179), "179m"},     {minutes(180), "3h"},       {minutes(330), "5h30m"},    {hours(8), "8h"},
      {hours(47), "47h"},         {hours(48), "2d"},          {hours(76), "3d4h"},        {hours(24 * 8), "8d"},
      {hours(24 * 729), "729d"},  {hours(24 * 730), "2y"},    {hours(24 * 760), "2y30d"}, {hours(24 * 365 * 9), "9y"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(humanDuration(d), want) << want;
}

TEST(KYAML, Shape) {
  json obj = json::parse(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x","labels":{}},
                             "data":{"yes":"no","a b":"1"},"l":[1,true,null,"s"],"e":[],
                             "ports":[{"port":80,"name":"http"},{"port":443}]})");
  // Text values are in quotes, but keys are when they need it: "a b" has a blank and "yes" could
  // be read as a boolean. Empty collections stay on one line. An array of objects joins its
  // brackets as [{ and }, {, while plain values get a line each.
  EXPECT_EQ(writeKYAML(obj),
            "---\n{\n  apiVersion: \"v1\",\n  data: {\n    \"a b\": \"1\",\n    \"yes\": \"no\",\n  },\n"
            "  e: [],\n  kind: \"ConfigMap\",\n  l: [\n    1,\n    true,\n    null,\n    \"s\",\n  ],\n"
            "  metadata: {\n    labels: {},\n    name: \"x\",\n  },\n"
            "  ports: [{\n    name: \"http\",\n    port: 80,\n  }, {\n    port: 443,\n  }],\n}\n");
}

// KYAML's strings are JSON's, except for what no YAML reader takes raw
// (DEL, the C1 controls, a BOM, U+FFFE, U+FFFF): ours and PyYAML read every
// string back.
TEST(KYAML, EveryReaderReadsTheStringsBack) {
  // Besides control characters and special code points, the list has strings that are harmless in
  // JSON but mean something else as plain YAML, such as ~ for null, 0x1F and 1e3 for numbers and
  // << for a merge.
  std::vector<std::string> strings = {"del\x7f", "\xc2\x85nel", "csi\xc2\x9b", "\xc2\x80\xc2\x9f", "\ufeffbom",
                                      "in\ufeffside", "\ufffe\uffff", "a\u2028b\u2029", "\x1b[2J\x01\t\r\n",
                                      "\"q\\", "=", "<<", "y", "~", "0x1F", "1e3", "\u00e9\U0001F600"};
  json obj = {{"list", strings}, {"keys", json::object()}};
  // The strings are used as keys too, and each has its own index as value, so keys that were mixed
  // up or fell together would show in the comparison.
  for (std::size_t i = 0; i < strings.size(); ++i) obj["keys"][strings[i]] = i;
  const std::string text = writeKYAML(obj);
  EXPECT_EQ(text.find('\x7f'), std::string::npos) << text;
  EXPECT_EQ(text.find("\xc2\x85"), std::string::npos) << text;

  // Our own reader is checked before Python is looked for, so this half of the test runs on
  // machines without PyYAML as well.
  auto ours = yaml::parse(text);
  ASSERT_TRUE(ours) << ours.error().what() << "\n" << text;
  EXPECT_EQ(*ours, obj);
  if (testsupport::runShell("python3 -c 'import yaml' 2>/dev/null").status != 0) {
    GTEST_SKIP() << "python3 with PyYAML is not installed";
  }
  testsupport::TempDir dir("kelvo-kyaml");
  std::string file = dir.write("doc.yaml", text);
  // Python prints what it read as ASCII JSON, so the locale's encoding can't change the result.
  // Its errors go to the same output and appear in the failure message.
  auto r = testsupport::runShell(
      "python3 -c 'import json, sys, yaml; "
      "print(json.dumps(yaml.load(open(sys.argv[1], \"rb\").read(), Loader=yaml.SafeLoader), ensure_ascii=True))' " +
      file + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  // Parsing with exceptions off gives a discarded value for bad JSON. That is not equal to obj, so
  // the test fails with the output shown instead of throwing.
  EXPECT_EQ(json::parse(r.out, nullptr, false), obj) << r.out;
}

// --- server-side tables ----------------------------------------------------------

TEST(TablePrinter, Layout) {
  json table = json::parse(kTable);
  // A column is as wide as its longest cell plus three blanks: a-much-longer-name has 18
  // characters, so PHASE starts after 21.
  EXPECT_EQ(printTable(table, {}),
            "NAME                 PHASE     GPUS   READY   AGE\n"
            "a                    Running   8      true    5m\n"
            "a-much-longer-name   Pending   0      false   400d\n"
            "c                              1.5    true    3h\n");
  EXPECT_EQ(printTable(table, {.noHeaders = true}).substr(0, 4), "a   ");
  // Same columns again: no second header.
  std::string twice = printTable(table, {}, 2);
  // The search starts at 1 to pass over the header at the very start.
  EXPECT_EQ(twice.find("NAME", 1), std::string::npos);
}

TEST(TablePrinter, AsTableRejects) {
  // The document is a temporary that lasts until the end of this expression, so the answer is
  // reduced to a bool before it goes away.
  auto table = [](const json& v) { return asTable(kelvo::json::fromValue(v)->root()).has_value(); };
  EXPECT_FALSE(table(json{{"kind", "List"}}));
  EXPECT_FALSE(table(json{{"kind", "Table"}, {"rows", "x"}}));
  EXPECT_FALSE(table(json{{"kind", "Table"}, {"columnDefinitions", {{{"name", 1}}}}}));
  EXPECT_FALSE(table(json{{"kind", "Table"}, {"columnDefinitions", {{{"name", "a"}, {"priority", 1.5}}}}}));
  // Missing columns and rows are accepted. What the cases above refuse is another kind or a member
  // of the wrong type, such as a priority of 1.5.
  EXPECT_TRUE(table(json{{"kind", "Table"}}));
}

}  // namespace
}  // namespace kelvo::printers
