// The top-up road through the real binary: the browser is a program on the
// PATH in xdg-open's place that follows the checkout link like a browser,
// back to the client's return page, and then tells the checkout it got there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "process_support.h"
#include "tests/platform/billing.h"
#include "tests/platform/emulator.h"

namespace kelvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Drives the billing commands of the kelvo binary against an emulator with one account. The top-up
// test puts a shell script named xdg-open in bin, which env() hands to baseEnv for the PATH, so
// the client's attempt to open a browser runs that script. Later commands then read the balance
// and the posting back from the same server.
class BillingProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::runShell("command -v curl >/dev/null 2>&1").status != 0) KELVO_PEER_MISSING("curl is not installed");
    emulator::Options o;
    o.tokens = {{"peer-key", "alice"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    // The payment settles when the browser reports its return to the checkout, so the script's
    // last request is what lets the waiting top-up finish.
    emulator::billing(*server).settleOnReturn(true);
  }
  std::map<std::string, std::string> env() {
    return baseEnv(home.path(), bin.path(), {{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "peer-key"}});
  }
  std::unique_ptr<emulator::Server> server;
  TempDir home;
  TempDir bin;
};

TEST_F(BillingProcess, TopUpThroughTheBrowser) {
  std::string visit = bin / "visit.txt";
  std::string fds = bin / "fds.txt";
  // The script first lists the descriptors it inherited from the client. curl then follows the
  // redirects and records status, content type and final URL. That record is written under a .part
  // name and renamed, so visit.txt is complete once it exists. The && chain reports the return
  // only after the page was fetched. Mode 0755 makes the file executable.
  bin.write("xdg-open",
            "#!/bin/sh\n"
            "ls -l /proc/self/fd > '" + fds + "'\n"
            "curl -sSL --noproxy '*' -o '" + (bin / "page.html") + "' -w '%{http_code} %{content_type} %{url_effective}'"
            " \"$1\" > '" + visit + ".part' && mv '" + visit + ".part' '" + visit + "' &&"
            " curl -sS --noproxy '*' -o /dev/null \"$1/returned\"\n",
            0755);
  auto r = runKelvo({"billing", "top-up", "25"}, env());
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto topUps = server->list("kelvo.dev/v1", "TopUp");
  ASSERT_EQ(topUps.size(), 1u);
  std::string name = topUps[0]["metadata"]["name"];
  std::string successURL = topUps[0]["spec"]["successURL"];
  // The name comes from the stored TopUp, so the pattern is built from it. Either 29 or 30 minutes
  // is accepted because some time passes before the client prints what is left.
  EXPECT_THAT(r.out, MatchesRegex("Opening " + server->baseURL() + "/pay/checkout/" + name +
                                  " \\(expires in (29|30) min\\)\nWaiting for payment\\.\\.\\. added \\$25\\.00\\. "
                                  "Available \\$25\\.00\\.\nReceipt: " + server->baseURL() + "/pay/receipts/" + name + "\n"));
  EXPECT_EQ(r.err, "");
  // The browser came back to the return page before the payment counted.
  EXPECT_EQ(testsupport::runShell("cat '" + visit + "'").out, "200 text/html; charset=utf-8 " + successURL);
  // The browser holds neither the return page's listener nor the API
  // connection.
  EXPECT_EQ(testsupport::slurp(fds).find("socket:"), std::string::npos) << testsupport::slurp(fds);
  EXPECT_EQ(testsupport::runShell("cat '" + (bin / "page.html") + "'").out,
            "<!doctype html><title>Kelvo</title><p>Payment received. You can close this tab and return to your "
            "terminal.</p>");

  // The summary shows the credit.
  auto s = runKelvo({"billing"}, env());
  // A new process gets this figure from the server, not from the top-up command's memory.
  ASSERT_EQ(s.exitCode, 0) << s.err;
  EXPECT_THAT(s.out, ::testing::StartsWith("Available        $25.00   purchased $25.00 \xc2\xb7 credits $0.00\n"));
  // And the wallet its posting, as CSV.
  auto csv = runKelvo({"get", "transactions", "--type", "TopUp", "-o", "csv"}, env());
  // The time varies from run to run, so it is matched by its characters. The two commas after
  // Purchased are an empty CAUSE.
  ASSERT_EQ(csv.exitCode, 0) << csv.err;
  EXPECT_THAT(csv.out, MatchesRegex("TIME,TYPE,AMOUNT,BALANCE,REFERENCE,BUCKET,CAUSE,DESCRIPTION\n"
                                    "[0-9T:Z-]+,TopUp,25\\.00,25\\.00,topup/" + name + ",Purchased,,Checkout top-up\n"));
}

// Every JSON the reports and offers print is JSON to Python as well.
TEST_F(BillingProcess, JSONOutputsParseInPython) {
  if (testsupport::runShell("command -v python3 >/dev/null 2>&1").status != 0) KELVO_PEER_MISSING("python3 is not installed");
  // Tags, an ampersand and the line separator U+2028 are characters that JSON writers may treat
  // specially, so the offer text tests the escaping.
  emulator::billing(*server).addPartnerOffer("INCEPTION", "<b>Founders</b> & co \u2028");
  ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                           {"kind", "UsageRecord"},
                           {"metadata", {{"name", "use-1"}}},
                           {"periodStartTime", "2026-09-01T10:00:00Z"},
                           {"meter", "ComputeSeconds"},
                           {"quantity", "60"},
                           {"amountUSD", "0.04"}}));
  // The usage report is run both plain and grouped, since the two can differ in shape.
  const std::vector<std::vector<std::string>> commands = {
      {"billing", "deal"},
      {"get", "usage", "-o", "json"},
      {"get", "usage", "--group-by", "meter,day", "-o", "json"},
      {"get", "transactions", "-o", "json"},
  };
  for (const auto& args : commands) {
    auto r = runKelvo(args, env());
    ASSERT_EQ(r.exitCode, 0) << args[1] << ": " << r.err;
    std::string file = bin.write("out.json", r.out);
    // ok is printed only if Python parsed the file; otherwise the output is empty and the
    // comparison fails.
    auto py = testsupport::runShell("python3 -m json.tool '" + file + "' >/dev/null 2>&1 && echo ok");
    EXPECT_EQ(py.out, "ok\n") << args[1] << ": " << r.out;
  }
}

// Values that cannot be read count as usage errors and exit with 2: an amount with a thousands
// comma, and a duration in m where the message offers d and h.
TEST_F(BillingProcess, UsageErrorsExitTwo) {
  auto r = runKelvo({"billing", "top-up", "1,000"}, env());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "Error: top-up: \"1,000\" is not a dollar amount in whole cents, such as 20 or 20.50\n");
  r = runKelvo({"get", "usage", "--since", "30m"}, env());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("--since: \"30m\" is not a duration such as 30d or 12h, or a time such as 2026-09-01"));
}

}  // namespace
}  // namespace kelvo::testing
