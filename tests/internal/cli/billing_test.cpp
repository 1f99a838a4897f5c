/*
 * Runs the billing commands against the emulated server's billing support and compares their text,
 * exit codes and requests. Test data comes in three ways: objects put straight into the server,
 * promo codes and offers added through the controls pointer, and faults that replace a single
 * answer. Expected output is mostly compared whole, so column widths and line ends count. Requests
 * are read back from the journal, which keeps growing within a test unless it is cleared.
 */
#include "internal/cli/billing.h"
#include "internal/json/nlohmann.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/internal/cli/browser_support.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/platform/billing.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using testing::EmulatedApp;
using testing::requestsTo;

// The bullets are spelled as UTF-8 bytes. The space before the digits is needed: a hex escape
// takes in as many hex digits as follow, so 4242 would otherwise become part of the last one.
constexpr const char* kCard = "Visa \xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2 4242";

// The name is fixed because the commands read and patch the single account called default. It has
// no namespace, matching the empty one passed to get and remove.
json accountWith(json spec, json status) {
  return {{"apiVersion", "kelvo.dev/v1"},
          {"kind", "BillingAccount"},
          {"metadata", {{"name", "default"}}},
          {"spec", std::move(spec)},
          {"status", std::move(status)}};
}

// The percentage is json rather than a number, because the summary has to accept both a number and
// a string such as "42.5".
json budget(const std::string& name, json used, const std::string& limit) {
  return {{"apiVersion", "kelvo.dev/v1"},
          {"kind", "Budget"},
          {"metadata", {{"name", name}}},
          {"spec", {{"limitUSD", limit}}},
          {"status", {{"percentUsed", std::move(used)}}}};
}

// GoogleTest builds a new fixture for each test, so no test sees the account, faults or journal of
// another.
class Billing : public ::testing::Test {
 protected:
  // The pointer is borrowed from the server and not owned by the fixture. It is set here because
  // the server exists only once t has been built.
  void SetUp() override { controls = &emulator::billing(*t.server); }
  EmulatedApp t;
  emulator::Billing* controls = nullptr;
};

// In the arrears case the budgets stand at 40, "42.5" and 42.5 percent; the highest is named, and
// on the tie the first one, b, stays. The grant expires at 23:30 on September 3 at offset -05:00,
// which is already September 4 in UTC, yet the date is printed as written in the stamp.
TEST_F(Billing, Summaries) {
  struct Case {
    const char* name;
    // Null keeps the account the server already has. The fresh case depends on that and must stay
    // first, because the later cases overwrite the account and nothing restores it.
    json account;
    std::vector<json> budgets;
    // A failed budget list does not fail the command: it still exits with 0 and merely leaves the
    // budget out of the month line.
    bool budgetsFail;
    std::string want;
  } cases[] = {
      {"fresh account", json(), {}, false,
       "Available         $0.00   purchased $0.00 \xc2\xb7 credits $0.00\n"
       "Reserved          $0.00   open holds, released or captured as work ends\n"
       "This month        $0.00\n"
       "Auto-recharge  off\n"},
      {"arrears, grant, card, budgets",
       accountWith({{"autoRecharge", {{"enabled", true}, {"amountUSD", "50"}, {"thresholdUSD", "10"}}}},
                   {{"availableUSD", "-12.50"},
                    {"purchasedUSD", "20.00"},
                    {"grantsUSD", "5"},
                    {"nextGrantExpiry", {{"expirationTime", "2026-09-03T23:30:00-05:00"}, {"remainingUSD", "5"}}},
                    {"pendingUSD", "1234567.25"},
                    {"arrearsUSD", "12.50"},
                    {"monthToDate", {{"spentUSD", "30.00"}}},
                    {"paymentMethod", {{"brand", "Visa"}, {"last4", "4242"}}}}),
       {budget("a", 40, "50.00"), budget("b", "42.5", "100.00"), budget("c", 42.5, "10.00")},
       false,
       "Available       -$12.50   purchased $20.00 \xc2\xb7 credits $5 ($5 expires Sep 3)\n"
       "Reserved       $1234567.25   open holds, released or captured as work ends\n"
       "Arrears          $12.50   new work is paused until paid: kelvo billing top-up 5\n"
       "This month       $30.00   budget b 42.5 % of $100.00\n"
       "Auto-recharge  on         add $50 below $10 \xc2\xb7 " + std::string(kCard) + "\n"},
      {"no arrears spelled three ways, a bad expiry, a failed budget list",
       accountWith({{"autoRecharge", {{"enabled", false}}}},
                   {{"availableUSD", "3"},
                    {"nextGrantExpiry", {{"expirationTime", "Sep 3"}, {"remainingUSD", "5"}}},
                    {"arrearsUSD", "-0.00"},
                    {"paymentMethod", {{"brand", "Visa"}, {"last4", "4242"}}}}),
       {budget("a", 40, "50.00")}, true,
       "Available            $3   purchased - \xc2\xb7 credits -\n"
       "Reserved              -   open holds, released or captured as work ends\n"
       "This month            -\n"
       "Auto-recharge  off        " + std::string(kCard) + "\n"},
      {"a budget at zero is still named", accountWith(json::object(), {{"arrearsUSD", "0"}}),
       {budget("zero", 0, "5")}, false,
       "Available             -   purchased - \xc2\xb7 credits -\n"
       "Reserved              -   open holds, released or captured as work ends\n"
       "This month            -   budget zero 0 % of $5\n"
       "Auto-recharge  off\n"},
  };
  for (const auto& c : cases) {
    if (!c.account.is_null()) {
      ASSERT_TRUE(t.server->put(c.account));
    }
    // Putting budgets only adds or replaces, so those of the previous case are removed first.
    // Otherwise an old budget with a higher percentage could be the one named.
    for (const auto& b : t.server->list("kelvo.dev/v1", "Budget")) t.server->remove("kelvo.dev/v1", "Budget", "", b["metadata"]["name"].get<std::string>());
    for (const auto& b : c.budgets) ASSERT_TRUE(t.server->put(b));
    // Drops the 403 of an earlier case, which could otherwise hide this case's budgets.
    t.server->clearFaults();
    if (c.budgetsFail) {
      t.server->addFault(emulator::Fault::respond("GET", "/apis/kelvo.dev/v1/budgets", 403,
                                                  emulator::statusBody(403, "Forbidden", "budgets: forbidden")));
    }
    t.out->clear();
    t.err->clear();
    ASSERT_EQ(t.run({"billing"}), 0) << c.name << ": " << t.err->str();
    EXPECT_EQ(t.out->str(), c.want) << c.name;
  }

  t.out->clear();
  EXPECT_EQ(t.run({"billing", "x", "y"}), 2);
  EXPECT_THAT(t.err->str(), HasSubstr("unexpected arguments: x y"));
  EXPECT_EQ(t.out->str(), "");
}

// Without the account there is nothing to summarise. The lookup has to fail before the first line
// is written, so no half summary appears.
TEST_F(Billing, SummaryFailsWithoutWriting) {
  ASSERT_TRUE(t.server->remove("kelvo.dev/v1", "BillingAccount", "", "default"));
  EXPECT_EQ(t.run({"billing"}), 1);
  EXPECT_THAT(t.err->str(), HasSubstr("Error from server (NotFound)"));
  EXPECT_EQ(t.out->str(), "");
}

TEST_F(Billing, AutoRechargeFlags) {
  // The card details and the condition are both set, so these cases get past the card check and
  // reach the PATCH.
  ASSERT_TRUE(t.server->put(accountWith({}, {{"paymentMethod", {{"brand", "Visa"}, {"last4", "4242"}}},
                                             {"conditions", {{{"type", "PaymentMethodPresent"}, {"status", "True"}}}}})));
  struct Case {
    // Amounts are normalised before they are sent and printed: " $7.5 " becomes 7.50 and 1000
    // becomes 1000.00, the upper end of the allowed range. Flags left out fall back to a threshold
    // of 10.00 and an amount of 20.00. With --off only enabled is sent, so the stored amounts are
    // not touched.
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
    json patch;  // null: no PATCH sent
  } cases[] = {
      {{"--off", "--threshold", "10"}, 2, "", "--off takes no --threshold or --amount", json()},
      {{"--amount=20", "--off"}, 2, "", "--off takes no --threshold or --amount", json()},
      {{"--off"}, 0, "Auto-recharge off.\n", "", {{"spec", {{"autoRecharge", {{"enabled", false}}}}}}},
      {{}, 0, "Auto-recharge on: add $20.00 when available credit falls below $10.00, charged to " + std::string(kCard) + ".\n",
       "", {{"spec", {{"autoRecharge", {{"enabled", true}, {"thresholdUSD", "10.00"}, {"amountUSD", "20.00"}}}}}}},
      {{"--threshold", " $7.5 ", "--amount", "1000"}, 0,
       "Auto-recharge on: add $1000.00 when available credit falls below $7.50, charged to " + std::string(kCard) + ".\n",
       "", {{"spec", {{"autoRecharge", {{"enabled", true}, {"thresholdUSD", "7.50"}, {"amountUSD", "1000.00"}}}}}}},
      // The threshold is checked first; the amount is not looked at.
      {{"--threshold", "4", "--amount", "lots"}, 2, "", "--threshold: $4.00 is outside $5.00\xe2\x80\x93$1000.00", json()},
      {{"--amount", "1,000"}, 2, "",
       "--amount: \"1,000\" is not a dollar amount in whole cents, such as 20 or 20.50", json()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"billing", "auto-recharge"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Each case counts its own PATCH requests, so those of earlier cases must be gone.
    t.server->clearJournal();
    t.out->clear();
    t.err->clear();
    EXPECT_EQ(t.run(args), c.code) << args.size() << ": " << t.err->str();
    EXPECT_EQ(t.out->str(), c.out);
    if (!c.err.empty()) {
      EXPECT_THAT(t.err->str(), HasSubstr(c.err));
    }
    auto patches = requestsTo(*t.server, "PATCH", "/apis/kelvo.dev/v1/billingaccounts/default");
    // The rejected command lines have no expected patch: a usage error has to be found before
    // anything is sent.
    if (c.patch.is_null()) {
      EXPECT_TRUE(patches.empty());
    } else {
      ASSERT_EQ(patches.size(), 1u);
      EXPECT_EQ(patches[0].header("Content-Type"), "application/merge-patch+json");
      // Parsed json is compared, so the key order in the body does not matter.
      EXPECT_EQ(json::parse(patches[0].body), c.patch);
    }
  }
  auto acct = t.server->get("kelvo.dev/v1", "BillingAccount", "", "default");
  // The last accepted case set 1000.00. The two rejected ones after it must have left that value
  // in place.
  EXPECT_EQ((*acct)["spec"]["autoRecharge"]["amountUSD"], "1000.00");
}

TEST_F(Billing, AutoRechargeWithoutACard) {
  // The condition decides over a card left in the status.
  ASSERT_TRUE(t.server->put(accountWith({}, {{"paymentMethod", {{"brand", "Visa"}, {"last4", "4242"}}},
                                             {"conditions", {{{"type", "PaymentMethodPresent"}, {"status", "False"}}}}})));
  // With --no-wait the command prints the link and ends with 0, although auto-recharge has not
  // been turned on.
  ASSERT_EQ(t.run({"billing", "auto-recharge", "--no-wait"}), 0) << t.err->str();
  std::string setup = t.server->baseURL() + "/pay/setup";
  EXPECT_EQ(t.out->str(), "No card on file: add one through the billing portal first.\n" + setup +
                              "\nRun this command again once the card is saved.\n");
  auto sessions = requestsTo(*t.server, "POST", "/apis/kelvo.dev/v1/billingaccounts/default/sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(json::parse(sessions[0].body), json({{"type", "PaymentMethodSetup"}}));
  EXPECT_THAT(sessions[0].header("Idempotency-Key"), ::testing::StartsWith("kelvo-sessions-"));
  // The setting is not sent ahead of the card; the user has to run the command again.
  EXPECT_TRUE(requestsTo(*t.server, "PATCH", "/apis/kelvo.dev/v1/billingaccounts/default").empty());

  // Waiting: the browser saves the card once the client watches the account.
  std::thread browser;
  // The callback starts a thread and returns at once. The command opens its watch only after this
  // call, so waiting for the watch inside the callback itself would hold up both sides.
  t.a.OpenBrowser = [&](const std::string& url) -> Status {
    // The url is captured by value because the thread can outlive the reference passed to the
    // callback.
    browser = std::thread([this, url] {
      // Two thousand tries with a pause of 5 ms give the command about ten seconds to open its
      // watch before the test reports a failure.
      for (int i = 0; i < 2000; ++i) {
        for (auto& r : t.server->journal()) {
          if (r.path == "/apis/kelvo.dev/v1/billingaccounts" && r.queryValue("watch") == "true") {
            // Visiting the page saves the card. Doing it only now means the change has to arrive
            // through the watch and not through an earlier read.
            auto v = testing::browse(url);
            EXPECT_EQ(v.status, 200);
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ADD_FAILURE() << "the client never watched the account";
    });
    return {};
  };
  t.out->clear();
  ASSERT_EQ(t.run({"billing", "auto-recharge", "--amount", "50"}), 0) << t.err->str();
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // ends the program.
  browser.join();
  // The run carries on by itself once the card is saved. Only the amount was given, so the
  // threshold is the default $10.00.
  EXPECT_EQ(t.out->str(), "No card on file: add one through the billing portal first.\nOpening " + setup +
                              "\nWaiting for the card... saved.\n"
                              "Auto-recharge on: add $50.00 when available credit falls below $10.00, charged to " +
                              std::string(kCard) + ".\n");
}

TEST_F(Billing, Portal) {
  // With --print the output is the bare link, without the "Opening" line, so it can be used in a
  // script.
  ASSERT_EQ(t.run({"billing", "portal", "--print"}), 0);
  EXPECT_EQ(t.out->str(), t.server->baseURL() + "/pay/portal\n");
  // Collects the links handed to the browser over the whole test, so the last size check also
  // covers the runs in between.
  std::vector<std::string> opened;
  t.a.OpenBrowser = [&](const std::string& url) -> Status {
    opened.push_back(url);
    return {};
  };
  t.out->clear();
  ASSERT_EQ(t.run({"billing", "portal", "--setup"}), 0);
  EXPECT_EQ(t.out->str(), "Opening " + t.server->baseURL() + "/pay/setup\n");
  EXPECT_EQ(opened, std::vector<std::string>{t.server->baseURL() + "/pay/setup"});
  // A failing browser falls back to the link alone.
  t.a.OpenBrowser = [](const std::string&) -> Status { return fail(newError("no display")); };
  t.out->clear();
  // A browser that fails to start is not an error for the command: the exit code stays 0 and the
  // link is there to copy.
  ASSERT_EQ(t.run({"billing", "portal"}), 0);
  EXPECT_EQ(t.out->str(), t.server->baseURL() + "/pay/portal\n");

  // A link of another scheme is shown, never handed to the browser.
  t.a.OpenBrowser = [&](const std::string& url) -> Status {
    opened.push_back(url);
    return {};
  };
  t.server->addFault(emulator::Fault::respond("POST", "/apis/kelvo.dev/v1/billingaccounts/default/sessions", 201,
                                              R"({"url":"file:///etc/passwd\u001b[2J"})"));
  // The output is made to pass for a terminal. The escape character in the link is then printed as
  // ^[, so the sequence after it shows as text and does not clear the screen.
  t.a.IsTerminal = [](int) { return true; };
  t.out->clear();
  ASSERT_EQ(t.run({"billing", "portal"}), 0);
  EXPECT_EQ(t.out->str(), "file:///etc/passwd^[[2J\n");
  // The one entry is still the --setup link from above; the file link was not added.
  EXPECT_EQ(opened.size(), 1u);

  t.server->addFault(emulator::Fault::respond("POST", "/apis/kelvo.dev/v1/billingaccounts/default/sessions", 201,
                                              R"({"url":""})"));
  t.out->clear();
  EXPECT_EQ(t.run({"billing", "portal"}), 1);
  EXPECT_THAT(t.err->str(), HasSubstr("Error: the server returned no session URL"));
  EXPECT_EQ(t.out->str(), "");
  EXPECT_EQ(t.run({"billing", "portal", "extra"}), 2);
}

TEST_F(Billing, Receipts) {
  // Having no top-ups is a success. The hint goes to the error stream, so standard output stays
  // empty for a program that reads it.
  EXPECT_EQ(t.run({"billing", "receipts"}), 0);
  EXPECT_EQ(t.out->str(), "");
  EXPECT_EQ(t.err->str(), "No top-ups yet; `kelvo billing top-up 20` buys credit.\n");

  // Builds a TopUp with its own creation time, which decides its place in the table.
  auto topUp = [](const std::string& name, const std::string& created, json spec, json status) {
    return json{{"apiVersion", "kelvo.dev/v1"},
                {"kind", "TopUp"},
                {"metadata", {{"name", name}, {"creationTimestamp", created}}},
                {"spec", std::move(spec)},
                {"status", std::move(status)}};
  };
  // The three are stored as old, new, bad but printed newest first by creation time: September 1,
  // August 15, August 1. This payment at 23:30 with offset -05:00 falls on August 2 in UTC, yet
  // the table shows 2026-08-01, the date in the stamp.
  ASSERT_TRUE(t.server->put(topUp("topup-old", "2026-08-01T00:00:00Z", {{"amountUSD", "20.00"}},
                                  {{"phase", "Succeeded"}, {"paidTime", "2026-08-01T23:30:00-05:00"},
                                   {"receiptURL", "https://pay.example/r/1"}})));
  ASSERT_TRUE(t.server->put(topUp("topup-new", "2026-09-01T00:00:00Z",
                                  {{"amountUSD", "50.00"}, {"origin", "AutoRecharge"}}, {{"phase", "Pending"}})));
  // Odd values must not break the table. The negative amount is printed as -$5, the unreadable
  // paid time as a dash, and the missing origin as Checkout.
  ASSERT_TRUE(t.server->put(topUp("topup-bad", "2026-08-15T00:00:00Z", {{"amountUSD", "-5"}},
                                  {{"phase", "Failed"}, {"paidTime", "not a time"}})));
  t.err->clear();
  ASSERT_EQ(t.run({"billing", "receipts"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(),
            "TOPUP       ORIGIN         AMOUNT   PHASE       PAID         RECEIPT\n"
            "topup-new   AutoRecharge   $50.00   Pending     -            -\n"
            "topup-bad   Checkout       -$5      Failed      -            -\n"
            "topup-old   Checkout       $20.00   Succeeded   2026-08-01   https://pay.example/r/1\n");
}

TEST_F(Billing, Redeem) {
  // The expiry is already January 1, 2027 in UTC, but the message shows the date as written, Dec
  // 31, 2026.
  controls->addPromoCode("LAUNCH", {{"code", "LAUNCH"},
                                    {"amountUSD", "25.00"},
                                    {"expirationTime", "2026-12-31T23:00:00-08:00"},
                                    {"creditGrant", "launch-1"}});
  // No expiry and no grant name, so the message has to drop both of those parts and still read as
  // a sentence.
  controls->addPromoCode("BARE", {{"code", "BARE"}, {"amountUSD", "5"}});
  // The blank and the line end around the code are trimmed before sending, as when a code is
  // pasted; the body checked below holds just LAUNCH.
  ASSERT_EQ(t.run({"billing", "redeem", " LAUNCH\n"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(), "Redeemed LAUNCH: $25.00 of credit, expires Dec 31, 2026 (creditgrant/launch-1).\n");
  auto posts = requestsTo(*t.server, "POST", "/apis/kelvo.dev/v1/billingaccounts/default/redemptions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body), json({{"code", "LAUNCH"}}));
  EXPECT_THAT(posts[0].header("Idempotency-Key"), ::testing::StartsWith("kelvo-redemptions-"));

  t.out->clear();
  ASSERT_EQ(t.run({"billing", "redeem", "BARE"}), 0);
  EXPECT_EQ(t.out->str(), "Redeemed BARE: $5 of credit.\n");
  t.out->clear();
  // An unknown code is refused by the server and exits with 1, while the missing argument further
  // down is a usage error and exits with 2.
  EXPECT_EQ(t.run({"billing", "redeem", "NOPE"}), 1);
  EXPECT_THAT(t.err->str(), HasSubstr("Error from server (NotFound): promo code \"NOPE\" is not valid"));
  EXPECT_EQ(t.run({"billing", "redeem"}), 2);
  EXPECT_THAT(t.err->str(), HasSubstr("accepts 1 arg(s), received 0"));
}

TEST_F(Billing, Deals) {
  controls->addPartnerOffer("INCEPTION", "<Startups> & \"friends\"");
  ASSERT_EQ(t.run({"billing", "deal"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(),
            "{\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"code\": \"INCEPTION\",\n"
            "      \"state\": \"Available\",\n"
            "      \"title\": \"\\u003cStartups\\u003e \\u0026 \\\"friends\\\"\"\n"
            "    }\n"
            "  ]\n"
            "}\n");

  t.out->clear();
  // The code is trimmed here as well, and without --note the request still carries a note, as an
  // empty string.
  ASSERT_EQ(t.run({"billing", "deal", " INCEPTION "}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(),
            "Partner offer \"<Startups> & \\\"friends\\\"\": \"PendingReview\". Eligibility review is required before "
            "credit is granted.\n");
  auto posts = requestsTo(*t.server, "POST", "/apis/kelvo.dev/v1/billingaccounts/default/deals");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body), json({{"code", "INCEPTION"}, {"note", ""}}));

  // The next check takes the first deals request in the journal, which would otherwise be the one
  // sent above without a note.
  t.server->clearJournal();
  ASSERT_EQ(t.run({"billing", "deal", "INCEPTION", "--note", "robots, 6 people"}), 0);
  EXPECT_EQ(json::parse(requestsTo(*t.server, "POST", "/apis/kelvo.dev/v1/billingaccounts/default/deals")[0].body)["note"],
            "robots, 6 people");
  // Every digit of an integer beyond 64 bits.
  const std::string big = "123456789012345678901234567890";
  // Thirty digits fit neither a 64-bit integer nor a double without loss, so the number has to
  // pass from the reply to the output as text.
  t.server->addFault(emulator::Fault::respond("GET", "/apis/kelvo.dev/v1/billingaccounts/default/deals", 200,
                                              R"({"items":[{"code":"BIG","creditMicros":)" + big + "}]}"));
  t.out->clear();
  ASSERT_EQ(t.run({"billing", "deal"}), 0) << t.err->str();
  EXPECT_THAT(t.out->str(), HasSubstr("\"creditMicros\": " + big + "\n"));
  t.err->clear();
  EXPECT_EQ(t.run({"billing", "deal", "a", "b"}), 2);
  EXPECT_THAT(t.err->str(), HasSubstr("accepts at most 1 arg(s), received 2"));
  // One argument is a valid command line, so this code goes to the server and the failure is 1,
  // not the 2 given for too many arguments.
  EXPECT_EQ(t.run({"billing", "deal", "UNKNOWN"}), 1);
}

}  // namespace
}  // namespace kelvo::cli
