/*
 * Runs the usage and transaction reports against the emulated server and compares what is printed
 * and what is requested. The Reports fixture installs the billing emulation and one member, and
 * putRecords() adds two usage records that differ in nearly all fields, so grouping, sorting and
 * missing values become visible. Output gathers in t.out and t.err over several runs, which is why
 * the tests clear them before comparing whole texts. The CSV writer and the attribute reader are
 * also called directly, without a server.
 */
#include "internal/cli/usage.h"
#include "internal/json/nlohmann.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/io.h"
#include "internal/json/document.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/internal/cli/home_support.h"
#include "tests/platform/billing.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::EmulatedApp;

// The fields are merged at the top level only. Passing "metadata" here would replace the name, so
// putRecords() adds labels afterwards.
json record(const std::string& name, json fields) {
  json r = {{"apiVersion", "kelvo.dev/v1"}, {"kind", "UsageRecord"}, {"metadata", {{"name", name}}}};
  r.update(fields);
  return r;
}

json transaction(const std::string& name, json fields) {
  json r = {{"apiVersion", "kelvo.dev/v1"}, {"kind", "Transaction"}, {"metadata", {{"name", name}}}};
  r.update(fields);
  return r;
}

// The last request the client sent to path.
emulator::Request lastTo(const EmulatedApp& t, const std::string& path) {
  // Without a match the default request comes back with an empty method, which the callers' check
  // for GET catches.
  emulator::Request last;
  for (auto& r : t.server->journal()) {
    if (r.path == path) last = r;
  }
  return last;
}

// The one member links the id u-alice to an e-mail address, which the member grouping is expected
// to print in place of the id.
class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::installBilling(*t.server);
    ASSERT_TRUE(t.server->put({{"apiVersion", "kelvo.dev/v1"},
                               {"kind", "Member"},
                               {"metadata", {{"name", "alice"}}},
                               {"status", {{"user", {{"id", "u-alice"}, {"email", "alice@example.com"}}}}}}));
  }
  // The amounts 2.50 and 0.04 add up to 2.54 and the quantities 3600 and 60 to 3660, as the
  // summary test expects. The first record has no labels, the second no unit, rate or transaction,
  // and one rank is a fraction.
  void putRecords() {
    ASSERT_TRUE(t.server->put(record("use-1", {{"periodStartTime", "2026-09-01T10:00:00Z"},
                                               {"object", {{"kind", "Job"}, {"name", "train"}}},
                                               {"meter", "ComputeSeconds"},
                                               {"segment", "Running"},
                                               {"quantity", "3600"},
                                               {"amountUSD", "2.50"},
                                               {"unit", "s"},
                                               {"rank", 3},
                                               {"rate", {{"usd", "0.000694"}, {"per", "s"}}},
                                               {"transaction", "txn-1"}})));
    auto r2 = record("use-2", {{"periodStartTime", "2026-09-02T10:00:00Z"},
                               {"object", {{"kind", "Sandbox"}, {"name", "dev"}}},
                               {"meter", "ComputeSeconds"},
                               {"segment", "Boot"},
                               {"quantity", "60"},
                               {"amountUSD", "0.04"},
                               {"rank", 2.5}});
    // The created-by label holds the member's id and is what grouping by member works on.
    r2["metadata"]["labels"] = {{"kelvo.dev/created-by", "u-alice"}, {"team", "nlp"}};
    ASSERT_TRUE(t.server->put(r2));
  }
  EmulatedApp t;
};

TEST_F(Reports, OptionsAreCheckedBeforeTheSession) {
  // The row with -o bogus and --group-by cost has two faults and expects the one about the output
  // format. A time such as 2026-09-01T10:00 is refused because it lacks seconds and a zone, and
  // 30m because minutes are no accepted unit.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--since", "30m"}, "--since: \"30m\" is not a duration such as 30d or 12h, or a time such as 2026-09-01"},
      {{"--since", "1.5d"}, "--since: \"1.5d\""},
      {{"--until", "2026-09-01T10:00"}, "--until: \"2026-09-01T10:00\" is not a duration"},
      {{"-o", "bogus", "--group-by", "cost"}, "--output: \"bogus\" is not one of wide, csv, json and yaml"},
      {{"--object", "job"}, "--object: \"job\" is not KIND/NAME, such as job/train"},
      {{"--object", "/x"}, "--object: \"/x\""},
      {{"--object", "job/"}, "--object: \"job/\""},
      {{"--group-by", "day,cost"},
       "--group-by: \"cost\" is not one of project, kind, meter, day, segment, offering, rank, member, label:<key>"},
  };
  // Without a key: a malformed option is still the first thing said.
  t.a.Env.APIKey.clear();
  for (const auto& c : cases) {
    std::vector<std::string> args{"get", "usage"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    t.err->clear();
    // Exit code 2 marks a usage error, while the missing key further down gives 1.
    EXPECT_EQ(t.run(args), 2) << c.args[0];
    EXPECT_THAT(t.err->str(), HasSubstr(c.message));
  }
  t.err->clear();
  EXPECT_EQ(t.run({"get", "transactions", "--since", "7x"}), 2);
  EXPECT_THAT(t.err->str(), HasSubstr("--since: \"7x\""));
  // Well-formed options reach the session, which wants a key.
  t.err->clear();
  // Two weeks is a valid duration, so this run gets past the option checks and stops at the login.
  EXPECT_EQ(t.run({"get", "usage", "--since", "2w"}), 1);
  EXPECT_THAT(t.err->str(), HasSubstr("not logged in"));
}

// Options turn into query keys as follows. --object becomes two selector terms placed after the
// user's own, with short kinds expanded: sb/dev gives object.kind=Sandbox,object.name=dev.
// Repeated --group-by flags are joined with commas, and member becomes label:kelvo.dev/created-by.
// Times go out as typed, with no conversion of the offset.
TEST_F(Reports, QueryKeys) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::pair<std::string, std::string>> want;  // key, value; "" for absent
  } cases[] = {
      {{"get", "usage", "--since", "30d", "--until", "2026-09-01T10:00:00+02:00"},
       "/apis/kelvo.dev/v1/usagerecords",
       {{"since", "30d"}, {"until", "2026-09-01T10:00:00+02:00"}, {"fieldSelector", ""}, {"groupBy", ""}}},
      {{"get", "usage", "--since", "2026-09-01", "--object", "sb/dev", "--field-selector", "meter=ComputeSeconds"},
       "/apis/kelvo.dev/v1/usagerecords",
       {{"since", "2026-09-01"}, {"fieldSelector", "meter=ComputeSeconds,object.kind=Sandbox,object.name=dev"}}},
      {{"get", "usage", "--object", "Pipeline/p", "--since", "12h"},
       "/apis/kelvo.dev/v1/usagerecords",
       {{"fieldSelector", "object.kind=Pipeline,object.name=p"}}},
      {{"get", "usage", "--group-by", "member,label:team", "--group-by", "day"},
       "/apis/kelvo.dev/v1/usagerecords",
       {{"groupBy", "label:kelvo.dev/created-by,label:team,day"}, {"since", ""}}},
      {{"billing", "usage", "--object", "TJ/x"},
       "/apis/kelvo.dev/v1/usagerecords",
       {{"fieldSelector", "object.kind=TrainingJob,object.name=x"}}},
      {{"get", "transactions", "--type", "Capture", "--field-selector", "bucket.kind=Purchased"},
       "/apis/kelvo.dev/v1/transactions",
       {{"fieldSelector", "bucket.kind=Purchased,type=Capture"}}},
      {{"get", "transactions", "--type", "Grant"}, "/apis/kelvo.dev/v1/transactions", {{"fieldSelector", "type=Grant"}}},
  };
  for (const auto& c : cases) {
    // Clearing the journal keeps lastTo() from finding the request of an earlier row with the same
    // path.
    t.server->clearJournal();
    t.err->clear();
    EXPECT_EQ(t.run(c.args), 0) << c.args[2] << ": " << t.err->str();
    auto req = lastTo(t, c.path);
    ASSERT_EQ(req.method, "GET") << c.args[2];
    EXPECT_EQ(req.header("Accept"), "application/json");
    // queryValue() gives "" for a key that is not there, so the empty entries check that unused
    // options add nothing to the query.
    for (const auto& [k, v] : c.want) EXPECT_EQ(req.queryValue(k), v) << c.args[2] << " " << k;
  }
}

TEST_F(Reports, GroupedTables) {
  putRecords();
  // The member id is replaced by its e-mail address, and the record without a label gets a dash
  // and sorts last.
  ASSERT_EQ(t.run({"get", "usage", "--group-by", "member,rank"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(),
            "MEMBER              RANK   AMOUNT\n"
            "alice@example.com   2.5    $0.04\n"
            "-                   3      $2.50\n");
  t.out->clear();
  // This time the QUANTITY column is there, which the table by member and rank leaves out.
  ASSERT_EQ(t.run({"get", "usage", "--group-by", "label:team,meter", "-o", "wide", "--no-headers"}), 0);
  EXPECT_EQ(t.out->str(),
            "nlp   ComputeSeconds   60     $0.04\n"
            "-     ComputeSeconds   3600   $2.50\n");
  t.out->clear();
  // CSV keeps its header line despite --no-headers, and amounts come without the dollar sign.
  ASSERT_EQ(t.run({"get", "usage", "--group-by", "kind,day", "-o", "csv", "--no-headers"}), 0);
  EXPECT_EQ(t.out->str(),
            "KIND,DAY,QUANTITY,AMOUNT\n"
            "Job,2026-09-01,3600,2.50\n"
            "Sandbox,2026-09-02,60,0.04\n");

  // A failed member lookup leaves the raw values.
  t.server->addFault(emulator::Fault::respond("GET", "/apis/kelvo.dev/v1/members", 403,
                                              emulator::statusBody(403, "Forbidden", "members: forbidden")));
  t.out->clear();
  // The report still succeeds when members may not be listed; it prints the id u-alice where the
  // address stood before.
  ASSERT_EQ(t.run({"get", "usage", "--group-by", "member"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(), "MEMBER    AMOUNT\nu-alice   $0.04\n-         $2.50\n");
}

TEST_F(Reports, ItemisedAndTransactionTables) {
  putRecords();
  ASSERT_EQ(t.run({"get", "usage"}), 0) << t.err->str();
  // The object column joins the lower-cased kind and the name: Job and train give job/train.
  EXPECT_EQ(t.out->str(),
            "START                  OBJECT        METER            SEGMENT   QUANTITY   AMOUNT\n"
            "2026-09-01T10:00:00Z   job/train     ComputeSeconds   Running   3600       $2.50\n"
            "2026-09-02T10:00:00Z   sandbox/dev   ComputeSeconds   Boot      60         $0.04\n");
  t.out->clear();
  // Wide output appends four columns. The rate is put together from its two parts, 0.000694 and s,
  // as $0.000694/s.
  ASSERT_EQ(t.run({"get", "usage", "-o", "wide", "--field-selector", "segment=Running"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(),
            "START                  OBJECT      METER            SEGMENT   QUANTITY   AMOUNT   UNIT   RANK   RATE"
            "          TRANSACTION\n"
            "2026-09-01T10:00:00Z   job/train   ComputeSeconds   Running   3600       $2.50    s      3      "
            "$0.000694/s   txn-1\n");

  ASSERT_TRUE(t.server->put(transaction("txn-1", {{"time", "2026-09-01T10:00:00Z"},
                                                  {"type", "Capture"},
                                                  {"amountUSD", "-2.50"},
                                                  {"balanceAfterUSD", "17.50"},
                                                  {"reference", {{"kind", "Job"}, {"name", "train"}}},
                                                  {"bucket", {{"kind", "Granted"}, {"creditGrant", "welcome"}}},
                                                  {"cause", "Usage"},
                                                  // Server text reaches the terminal with its controls visible.
                                                  {"description", "job \x1b]0;x\x07 train\nsecond line"}})));
  // Leaves out the balance, reference, bucket, cause and description, so the table has to show a
  // dash for each.
  ASSERT_TRUE(t.server->put(transaction("txn-2", {{"time", "2026-09-02T10:00:00Z"}, {"type", "TopUp"},
                                                  {"amountUSD", "20.00"}})));
  t.out->clear();
  // On a terminal, control characters from the server must not take effect: ESC is printed as ^[
  // and BEL as ^G. The description is cut at its first line break and ends in "...".
  t.a.IsTerminal = [](int) { return true; };
  ASSERT_EQ(t.run({"get", "transactions", "-o", "wide"}), 0) << t.err->str();
  // The sign goes before the dollar, so -2.50 becomes -$2.50, and the bucket joins its kind and
  // grant as Granted:welcome.
  EXPECT_EQ(t.out->str(),
            "TIME                   TYPE      AMOUNT   BALANCE   REFERENCE   BUCKET            CAUSE   DESCRIPTION\n"
            "2026-09-01T10:00:00Z   Capture   -$2.50   $17.50    job/train   Granted:welcome   Usage   "
            "job ^[]0;x^G train...\n"
            "2026-09-02T10:00:00Z   TopUp     $20.00   -         -           -                 -       -\n");
}

TEST_F(Reports, EmptyRanges) {
  ASSERT_EQ(t.run({"get", "usage", "--since", "7d"}), 0);
  EXPECT_EQ(t.out->str(), "");
  // The notice goes to standard error, so a pipe reading standard output receives nothing.
  EXPECT_EQ(t.err->str(), "No usage in this range.\n");
  t.err->clear();
  ASSERT_EQ(t.run({"get", "transactions"}), 0);
  EXPECT_EQ(t.out->str(), "");
  EXPECT_EQ(t.err->str(), "No transactions in this range.\n");
  t.err->clear();
  ASSERT_EQ(t.run({"get", "usage", "--group-by", "meter", "-o", "csv", "--no-headers"}), 0);
  // CSV with no rows is still a valid file of one header line, and no notice is printed.
  EXPECT_EQ(t.out->str(), "METER,QUANTITY,AMOUNT\n");
  EXPECT_EQ(t.err->str(), "");
}

TEST_F(Reports, MachineFormats) {
  putRecords();
  ASSERT_EQ(t.run({"get", "usage", "-o", "json", "--field-selector", "segment=Boot"}), 0) << t.err->str();
  json itemised = json::parse(t.out->str());
  // The itemised document has "items" as its single key, whereas the grouped one below also
  // carries apiVersion and kind.
  ASSERT_EQ(itemised.size(), 1u);
  ASSERT_EQ(itemised["items"].size(), 1u);
  EXPECT_EQ(itemised["items"][0]["metadata"]["name"], "use-2");
  // Checked as text because parsing would hide the indentation of four spaces.
  EXPECT_THAT(t.out->str(), ::testing::StartsWith("{\n    \"items\": [\n"));

  t.out->clear();
  ASSERT_EQ(t.run({"get", "usage", "--group-by", "meter", "-o", "json"}), 0);
  // Amount and quantity are sums over both records: 2.50 + 0.04 = 2.54 and 3600 + 60 = 3660. They
  // stay strings, as they were received.
  EXPECT_EQ(t.out->str(),
            "{\n    \"apiVersion\": \"kelvo.dev/v1\",\n    \"kind\": \"UsageSummary\",\n    \"rows\": [\n"
            "        {\n            \"amountUSD\": \"2.54\",\n            \"group\": {\n"
            "                \"meter\": \"ComputeSeconds\"\n            },\n"
            "            \"quantity\": \"3660\"\n        }\n    ]\n}\n");

  t.out->clear();
  ASSERT_EQ(t.run({"get", "transactions", "-o", "yaml"}), 0);
  // An empty list is still printed as a document, unlike the table format, which leaves standard
  // output empty.
  EXPECT_EQ(t.out->str(), "items: []\n");
}

// A number of 30 digits fits no 64-bit integer, and reading it as a double would keep about 17
// digits. Each output format has to carry the original digits through.
TEST_F(Reports, IntegersBeyond64BitsKeepEveryDigit) {
  const std::string big = "123456789012345678901234567890";
  // The answer is written as text because a nlohmann json value could not hold the number exactly.
  const std::string items = R"({"items":[{"amountUSD":"0.04","metadata":{"name":"use-1"},)"
                            R"("object":{"kind":"Job","name":"train"},"quantity":"60","rank":)" + big + "}]}";
  const std::string summary = R"({"kind":"UsageSummary","rows":[{"amountUSD":"0.04","group":{"rank":)" + big + "}}]}";
  struct Case {
    std::vector<std::string> args;
    // The parts of the expected text around the number matter: with a newline, comma or blanks
    // next to it, a cut or lengthened number does not match.
    std::string answer, want;  // want: a part of standard output
  } cases[] = {
      {{"-o", "json"}, items, "\"rank\": " + big + "\n"},
      {{"-o", "yaml"}, items, "  rank: " + big + "\n"},
      {{"-o", "wide"}, items, "   " + big + "   "},
      {{"--group-by", "rank"}, summary, "\n" + big + "   $0.04\n"},
      {{"--group-by", "rank", "-o", "csv"}, summary, "\n" + big + ",,0.04\n"},
      {{"--group-by", "rank", "-o", "json"}, summary, "\"rank\": " + big + "\n"},
      {{"--group-by", "rank", "-o", "yaml"}, summary, "    rank: " + big + "\n"},
  };
  for (const auto& c : cases) {
    // The canned answer takes the place of the server's own, so no records need to be stored.
    t.server->addFault(emulator::Fault::respond("GET", "/apis/kelvo.dev/v1/usagerecords", 200, c.answer));
    t.out->clear();
    std::vector<std::string> args{"get", "usage"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(t.run(args), 0) << t.err->str();
    EXPECT_THAT(t.out->str(), HasSubstr(c.want)) << c.args.back();
  }
}

TEST_F(Reports, NamesGoToTheListingOfGet) {
  putRecords();
  t.server->clearJournal();
  // With a name given, the command behaves like a plain get. The time range and grouping are
  // accepted but not sent, and -o name, which is no report format, works.
  ASSERT_EQ(t.run({"get", "usage", "use-1", "--since", "7d", "--group-by", "meter", "-o", "name"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(), "usagerecord.kelvo.dev/use-1\n");
  auto req = lastTo(t, "/apis/kelvo.dev/v1/usagerecords/use-1");
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.query, "");
  // The collection itself must not be requested, just the one record.
  for (auto& r : t.server->journal()) EXPECT_NE(r.path, "/apis/kelvo.dev/v1/usagerecords");
  // csv is no printer of get's.
  t.err->clear();
  EXPECT_EQ(t.run({"get", "usage", "use-1", "-o", "csv"}), 2) << t.err->str();
}

// Cells that a spreadsheet or a careless reader gets wrong come back whole
// through Python's csv module.
TEST_F(Reports, CSVReadsBackInPython) {
  if (testing::runShell("command -v python3 >/dev/null").status != 0) KELVO_PEER_MISSING("python3 is not installed");
  // These cells hold separators, quotes, both kinds of line break, a leading blank, a formula, a
  // lone backslash and dot, and nothing at all.
  const std::vector<std::string> awkward = {
      "a,b", "say \"hi\"", "two\nlines", "=SUM(A1:A2)", " leading blank", "\\.", "crlf\r\nend", "plain", "",
  };
  std::string lines;
  for (std::size_t i = 0; i < awkward.size(); ++i) {
    // The nine entries get the days 01 to 09, so the one-digit suffix gives a valid date and the
    // rows come back in the order of the list.
    ASSERT_TRUE(t.server->put(transaction("txn-" + std::to_string(i),
                                          {{"time", "2026-09-0" + std::to_string(i + 1) + "T00:00:00Z"},
                                           {"type", "Refund"},
                                           {"amountUSD", "-0.40"},
                                           {"description", awkward[i]}})));
  }
  ASSERT_EQ(t.run({"get", "transactions", "-o", "csv"}), 0) << t.err->str();
  testing::TempDir dir;
  std::string file = dir.write("t.csv", t.out->str());
  // Opening with newline="" stops Python from translating line endings, without which the CRLF
  // inside a cell would come back changed.
  auto py = testing::runShell("python3 -c 'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], "
                              "newline=\"\")))))' " + file);
  ASSERT_EQ(py.status, 0) << py.output;
  json rows = json::parse(py.output);
  // One row more than the cells, for the header, which is also why data is read from i + 1 below.
  ASSERT_EQ(rows.size(), awkward.size() + 1);
  EXPECT_EQ(rows[0], json({"TIME", "TYPE", "AMOUNT", "BALANCE", "REFERENCE", "BUCKET", "CAUSE", "DESCRIPTION"}));
  for (std::size_t i = 0; i < awkward.size(); ++i) {
    // Column 7 is DESCRIPTION. The formula cell must come back as it was, with nothing put in
    // front of it.
    EXPECT_EQ(rows[i + 1][7], awkward[i]) << i;
    EXPECT_EQ(rows[i + 1][2], "-0.40");  // as received, no dollar sign
    EXPECT_EQ(rows[i + 1][3], "");       // "-" cells are empty
  }
}

// A cell is quoted when it holds a quote or a carriage return, starts with a space (here a
// no-break space) or is exactly \. by itself. An inner tab or \.x stays bare, an inner quote is
// doubled, and an empty cell is written as nothing.
TEST(CSV, QuotesOnlyWhereNeeded) {
  StringWriter w;
  ASSERT_TRUE(writeCSV(w, {"A", "B"}, {{"x", ""}, {"\\.", "\xc2\xa0nbsp"}, {"a\"b", "c\rd"}, {"\\.x", "tab\tin"}}));
  EXPECT_EQ(w.str(), "A,B\nx,\n\"\\.\",\"\xc2\xa0nbsp\"\n\"a\"\"b\",\"c\rd\"\n\\.x,tab\tin\n");
}

TEST(Attr, PlainTexts) {
  // Uses the project's own document parser, since the integers in i and j do not fit 64 bits; k is
  // the largest unsigned 64-bit value, 2^64 - 1.
  auto doc = kelvo::json::parseDocument(
      R"({"a":{"b":3,"c":2.5,"d":true,"e":null,"f":"x","g":1e21,"h":[1],"i":123456789012345678901234567890,)"
      R"("j":-98765432109876543210,"k":18446744073709551615},"s":"t"})");
  ASSERT_TRUE(doc) << doc.error().what();
  // A reference into the parsed document, so doc has to outlive it.
  const kelvo::json::Node& obj = (*doc)->root();
  EXPECT_EQ(attr(obj, {"a", "i"}), "123456789012345678901234567890");
  EXPECT_EQ(attr(obj, {"a", "j"}), "-98765432109876543210");
  EXPECT_EQ(attr(obj, {"a", "k"}), "18446744073709551615");
  // An array is given as JSON text.
  EXPECT_EQ(attr(obj, {"a", "h"}), "[1]");
  EXPECT_EQ(attr(obj, {"a", "b"}), "3");
  EXPECT_EQ(attr(obj, {"a", "c"}), "2.5");
  EXPECT_EQ(attr(obj, {"a", "d"}), "true");
  // Null and a missing key both read as empty text, so callers cannot tell them apart.
  EXPECT_EQ(attr(obj, {"a", "e"}), "");
  EXPECT_EQ(attr(obj, {"a", "f"}), "x");
  // Written out in plain digits and not in exponent form: a 1 followed by 21 zeros.
  EXPECT_EQ(attr(obj, {"a", "g"}), "1000000000000000000000");
  EXPECT_EQ(attr(obj, {"a", "missing"}), "");
  // Going one step into a string gives empty text and no error.
  EXPECT_EQ(attr(obj, {"s", "deeper"}), "");
  // Short names are found in upper case too, and a full kind name comes back as it is.
  EXPECT_EQ(kindName("SB"), "Sandbox");
  EXPECT_EQ(kindName("Pipeline"), "Pipeline");
}

}  // namespace
}  // namespace kelvo::cli
