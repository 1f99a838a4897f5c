/*
 * Exercises the top-up command of the billing CLI, from parsing an amount up to whole runs against
 * an emulated API server. Small helpers are checked with tables, while the TopUp fixture runs the
 * command in-process and swaps the browser for a hook that receives the checkout link. Where
 * something has to happen while the command waits, a second thread polls the server's request
 * journal until a watch of topups appears, and then acts. That thread uses the same server as the
 * command, so it is joined before the results are read.
 */
#include "internal/cli/topup.h"
#include "internal/json/nlohmann.h"

#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/gotext/gotext.h"
#include "tests/internal/cli/browser_support.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/platform/billing.h"

namespace kelvo::cli {
namespace {

using core::App;

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::EmulatedApp;

// Both bounds are inclusive: 5 and 1000 pass while 4.99 and 1000.01 do not. Text that is no amount
// and an amount out of range get different messages. 9999999.99 still parses and is out of range,
// but the eight digits of 10000000 are refused as text.
TEST(ParseUSD, FormsAndBounds) {
  struct Case {
    std::string text;
    std::string want;  // "" when an error is wanted
    std::string error;
  } cases[] = {
      {"1000", "1000.00", ""},
      {"5", "5.00", ""},
      {"20.5", "20.50", ""},
      {"20.05", "20.05", ""},
      {" $20 ", "20.00", ""},
      {"\t007\n", "7.00", ""},
      {"1000.01", "", "top-up: $1000.01 is outside $5.00\xe2\x80\x93$1000.00"},
      {"4.99", "", "top-up: $4.99 is outside $5.00\xe2\x80\x93$1000.00"},
      {"0", "", "top-up: $0.00 is outside"},
      {"10000000", "", "top-up: \"10000000\" is not a dollar amount in whole cents, such as 20 or 20.50"},
      {"9999999.99", "", "top-up: $9999999.99 is outside"},
      {"20.505", "", "top-up: \"20.505\" is not a dollar amount"},
      {"1,000", "", "\"1,000\" is not"},
      {"-5", "", "\"-5\" is not"},
      {"+5", "", "\"+5\" is not"},
      {".50", "", "\".50\" is not"},
      {"20.", "", "\"20.\" is not"},
      {"$$5", "", "\"$$5\" is not"},
      {"\xd9\xa5", "", "is not"},  // an Arabic-Indic five is no ASCII digit
      {" 2 0 ", "", "top-up: \" 2 0 \" is not"},  // the error quotes the text as typed
      {"", "", "top-up: \"\" is not"},
  };
  for (const auto& c : cases) {
    // The first argument becomes the prefix of the message, and the bounds are whole dollars.
    auto r = parseUSD("top-up", c.text, 5, 1000);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.text;
      // The error is matched as a substring, so a row may give just the part that tells the two
      // kinds of refusal apart.
      EXPECT_THAT(r.error().what(), HasSubstr(c.error)) << c.text;
    } else {
      // gtest evaluates the streamed text on failure alone, so error() is not called on a result
      // that holds a value.
      ASSERT_TRUE(r) << c.text << ": " << r.error().what();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Succeeded and Failed both end the wait, and the spelling must match exactly. The phase decides
// before the reason does: a Succeeded top-up with the reason Expired is no failure.
TEST(TopUpState, DoneFailedAndExpiry) {
  auto withStatus = [](json status) { return json{{"status", std::move(status)}}; };
  EXPECT_TRUE(topUpDone(withStatus({{"phase", "Succeeded"}})));
  EXPECT_TRUE(topUpDone(withStatus({{"phase", "Failed"}})));
  EXPECT_FALSE(topUpDone(withStatus({{"phase", "succeeded"}})));
  // An object without a status counts as still pending.
  EXPECT_FALSE(topUpDone(json::object()));
  EXPECT_FALSE(topUpFailed(withStatus({{"phase", "Succeeded"}, {"reason", "Expired"}})));
  EXPECT_EQ(topUpFailed(withStatus({{"phase", "Failed"}}))->what(), "the top-up failed");
  EXPECT_EQ(topUpFailed(withStatus({{"phase", "Failed"}, {"reason", "Expired"}}))->what(),
            "the Checkout session expired before payment; run `kelvo billing top-up` again");
  EXPECT_EQ(topUpFailed(withStatus({{"phase", "Failed"}, {"reason", "CardDeclined"}}))->what(),
            "the top-up failed (CardDeclined); try another card with `kelvo billing top-up`");

  App a;
  auto clock = std::make_shared<FakeClock>();  // 2026-01-01T00:00:00Z
  a.Clock = clock;
  // Minutes are rounded to the nearest: 29 min 30 s gives 30, and one millisecond less gives 29.
  EXPECT_EQ(minutesUntil(a, "2026-01-01T00:29:30Z"), "expires in 30 min");
  EXPECT_EQ(minutesUntil(a, "2026-01-01T00:29:29.999Z"), "expires in 29 min");
  // The offset is applied first: 01:29:30+01:00 is 00:29:30Z, again 29.5 minutes ahead.
  EXPECT_EQ(minutesUntil(a, "2026-01-01T01:29:30+01:00"), "expires in 30 min");
  // A past time gives a negative count with halves rounded away from zero: 90 seconds ago is -1.5
  // and becomes -2. The next case, 29 seconds ago, becomes 0 without a minus sign.
  EXPECT_EQ(minutesUntil(a, "2025-12-31T23:58:30Z"), "expires in -2 min");
  EXPECT_EQ(minutesUntil(a, "2025-12-31T23:59:31Z"), "expires in 0 min");
  // A missing time, or one without the T, seconds and zone, yields empty text and no error.
  EXPECT_EQ(minutesUntil(a, ""), "");
  EXPECT_EQ(minutesUntil(a, "2026-01-01 00:30"), "");
}

// The path alone picks the page, after percent-decoding and without the query: %63 is "c", so
// /%63anceled counts as /canceled. Any other path tried here gets the paid page, including
// /canceled/ with its trailing slash.
TEST(TopUpReturnPage, AnswersEveryRequest) {
  const std::string paid = "<!doctype html><title>Kelvo</title><p>Payment received. You can close this tab and return to your terminal.</p>";
  const std::string canceled = "<!doctype html><title>Kelvo</title><p>Checkout canceled. Nothing was charged; you can close this tab.</p>";
  struct Case {
    std::string method, target, want;
  } cases[] = {
      {"GET", "/paid?session=cs_1", paid}, {"GET", "/canceled", canceled}, {"POST", "/canceled?x=1", canceled},
      {"GET", "/%63anceled", canceled},    {"GET", "/favicon.ico", paid},   {"GET", "/canceled/", paid},
      {"HEAD", "/", paid},
  };
  for (const auto& c : cases) {
    callbackReply r = checkoutReturn({c.method, c.target});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    EXPECT_EQ(r.body, c.want) << c.target;
  }
}

// The first journal request that is a watch of topups; waits for it.
bool waitForWatch(emulator::Server& s, std::size_t count = 1) {
  // Gives up after 4000 rounds of 5 ms, about 20 seconds, so a command that does not start its
  // watch fails the test and does not hang it.
  for (int i = 0; i < 4000; ++i) {
    std::size_t seen = 0;
    for (auto& r : s.journal()) {
      // Counting starts at the beginning of the journal, so a watch left over from an earlier run
      // counts too. A test that runs the command repeatedly has to clear the journal first.
      if (r.path == "/apis/kelvo.dev/v1/topups" && r.queryValue("watch") == "true") ++seen;
    }
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Holds one emulated app with its server and the switches of the billing emulation, which decide
// when a checkout link appears. The pointer is borrowed and is not freed here.
class TopUp : public ::testing::Test {
 protected:
  void SetUp() override {
    controls = &emulator::billing(*t.server);
    // The checkout's expiry is on the server's clock.
    t.clock->set(std::chrono::system_clock::now());
  }
  // Body of the first create request, or null when none was sent. The browser hooks use it to
  // learn the return addresses, which the client picks at run time.
  json created() {
    for (auto& r : t.server->journal()) {
      if (r.method == "POST" && r.path == "/apis/kelvo.dev/v1/topups") return json::parse(r.body);
    }
    return json();
  }
  // Gives "" for none and also for several, so a stray second TopUp shows up as a failed
  // comparison.
  std::string onlyTopUp() {
    auto all = t.server->list("kelvo.dev/v1", "TopUp");
    return all.size() == 1 ? all[0]["metadata"]["name"].get<std::string>() : "";
  }
  EmulatedApp t;
  emulator::Billing* controls = nullptr;
};

// The full path of a payment: the TopUp is created without a link, the watch delivers the link,
// the browser pays and is sent to the local return page, and the command reports the credit and
// the receipt.
TEST_F(TopUp, PaidThroughTheBrowser) {
  controls->holdCheckouts(true);
  // Has to start before run(), which blocks until the command ends.
  std::thread linker([this] {
    // The link arrives while the client watches for it.
    ASSERT_TRUE(waitForWatch(*t.server));
    ASSERT_TRUE(controls->attachCheckout(onlyTopUp()));
  });
  testing::BrowserVisit visit;
  std::string returnURL;
  t.a.OpenBrowser = [&](const std::string& url) -> Status {
    returnURL = created()["spec"]["successURL"];
    visit = testing::browse(url);
    // Another tab asking the same page for its icon.
    auto icon = testing::browse(returnURL.substr(0, returnURL.size() - 5) + "/favicon.ico");
    // Cutting five characters removes "/paid" from returnURL, so the request reaches the same
    // local listener. It must neither end the wait nor get an error page.
    EXPECT_THAT(icon.body, HasSubstr("Payment received."));
    return {};
  };
  ASSERT_EQ(t.run({"billing", "top-up", "$20.5", "--save-card"}), 0) << t.err->str();
  linker.join();
  std::string name = onlyTopUp();
  // MatchesRegex compares the whole output. The remaining time is rounded and depends on two
  // clocks read at different moments, so 29 and 30 are both accepted.
  EXPECT_THAT(t.out->str(),
              MatchesRegex("Opening " + t.server->baseURL() + "/pay/checkout/" + name +
                           " \\(expires in (29|30) min\\)\nWaiting for payment\\.\\.\\. added \\$20\\.50\\. Available "
                           "\\$20\\.50\\.\nReceipt: " + t.server->baseURL() + "/pay/receipts/" + name + "\n"));
  EXPECT_EQ(visit.status, 200);
  EXPECT_EQ(visit.contentType, "text/html; charset=utf-8");
  // The checkout page redirected the browser to the address sent in successURL.
  EXPECT_EQ(visit.finalURL, returnURL);
  EXPECT_THAT(visit.body, HasSubstr("Payment received. You can close this tab and return to your terminal."));

  json spec = created()["spec"];
  EXPECT_EQ(spec["amountUSD"], "20.50");
  EXPECT_EQ(spec["savePaymentMethod"], true);
  EXPECT_THAT(spec["successURL"].get<std::string>(), MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/paid"));
  EXPECT_THAT(spec["cancelURL"].get<std::string>(), MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/canceled"));
  // Comparing the whole metadata shows that the client sends no name and leaves the choice to the
  // server.
  EXPECT_EQ(created()["metadata"], json({{"generateName", "topup-"}}));
  // Looks at all create requests, so a repeated one would need the key as well.
  for (auto& r : t.server->journal()) {
    if (r.method == "POST" && r.path == "/apis/kelvo.dev/v1/topups") {
      EXPECT_THAT(r.header("Idempotency-Key"), ::testing::StartsWith("kelvo-topups-"));
    }
  }
  // The return page is gone with the command.
  EXPECT_FALSE(testing::browse(returnURL).reached);
}

// The cancel query makes the emulated checkout redirect to cancelURL and fail the TopUp with the
// reason Canceled, which the command reports with exit code 1.
TEST_F(TopUp, CanceledInTheBrowser) {
  std::string cancelURL;
  t.a.OpenBrowser = [&](const std::string& url) -> Status {
    cancelURL = created()["spec"]["cancelURL"];
    auto v = testing::browse(url + "?cancel=1");
    EXPECT_EQ(v.finalURL, cancelURL);
    EXPECT_THAT(v.body, HasSubstr("Checkout canceled. Nothing was charged; you can close this tab."));
    return {};
  };
  EXPECT_EQ(t.run({"billing", "top-up", "5"}), 1);
  // The progress line is ended with a newline before the error goes to standard error, so the two
  // do not share a line on a terminal.
  EXPECT_THAT(t.out->str(), ::testing::EndsWith("\nWaiting for payment... \n"));
  EXPECT_THAT(t.err->str(), HasSubstr("Error: the top-up failed (Canceled); try another card with `kelvo billing top-up`"));
  // The local listener is closed after a failure too.
  EXPECT_FALSE(testing::browse(cancelURL).reached);
}

TEST_F(TopUp, NoWaitNoOpen) {
  std::vector<std::string> opened;
  t.a.OpenBrowser = [&](const std::string& url) -> Status {
    opened.push_back(url);
    return {};
  };
  ASSERT_EQ(t.run({"billing", "top-up", "20", "--no-open", "--no-wait"}), 0) << t.err->str();
  std::string name = onlyTopUp();
  EXPECT_THAT(t.out->str(), MatchesRegex("Pay at " + t.server->baseURL() + "/pay/checkout/" + name +
                                         " \\(expires in (29|30) min\\)\ntopup/" + name +
                                         " is waiting for payment; `kelvo get topup/" + name +
                                         "` shows when it is credited\\.\n"));
  EXPECT_TRUE(opened.empty());
  json spec = created()["spec"];
  // Without waiting, no local page would be there to return to, so the addresses are left out and
  // not sent empty.
  EXPECT_FALSE(spec.contains("successURL"));
  EXPECT_FALSE(spec.contains("cancelURL"));
  EXPECT_EQ(spec["savePaymentMethod"], false);

  // A browser hook that fails prints the link too.
  t.a.OpenBrowser = [](const std::string&) -> Status { return fail(newError("no display")); };
  t.out->clear();
  // By now the server holds two TopUps and onlyTopUp() would give "", so just the start of the
  // output is checked.
  ASSERT_EQ(t.run({"billing", "top-up", "20", "--no-wait"}), 0);
  EXPECT_THAT(t.out->str(), ::testing::StartsWith("Pay at "));
}

TEST_F(TopUp, FailuresAndEnds) {
  struct Case {
    const char* name;
    json status;  // what the TopUp turns into once the link is opened
    bool remove;
    std::string error;
  } cases[] = {
      {"expired", {{"phase", "Failed"}, {"reason", "Expired"}}, false,
       "Error: the Checkout session expired before payment; run `kelvo billing top-up` again"},
      {"declined", {{"phase", "Failed"}, {"reason", "CardDeclined"}}, false, "(CardDeclined); try another card"},
      {"no reason", {{"phase", "Failed"}}, false, "Error: the top-up failed\n"},
      {"deleted", json(), true, "topups/"},
  };
  for (const auto& c : cases) {
    // onlyTopUp() needs exactly one object, and waitForWatch() must not be satisfied by the watch
    // of the previous case, hence both are reset.
    for (auto& old : t.server->list("kelvo.dev/v1", "TopUp")) t.server->remove("kelvo.dev/v1", "TopUp", "", old["metadata"]["name"].get<std::string>());
    t.server->clearJournal();
    std::thread changer;
    t.a.OpenBrowser = [&](const std::string&) -> Status {
      std::string name = onlyTopUp();
      // The name is copied because the hook returns before the thread is done with it. The case
      // can be held by reference since the thread is joined in the same iteration.
      changer = std::thread([this, &c, name] {
        ASSERT_TRUE(waitForWatch(*t.server));
        if (c.remove) {
          t.server->remove("kelvo.dev/v1", "TopUp", "", name);
          return;
        }
        auto obj = *t.server->get("kelvo.dev/v1", "TopUp", "", name);
        // update() merges the keys, so the rest of the status, such as what the server set for the
        // checkout, stays in place.
        obj["status"].update(c.status);
        ASSERT_TRUE(t.server->put(obj));
      });
      return {};
    };
    controls->holdCheckouts(false);
    t.out->clear();
    t.err->clear();
    EXPECT_EQ(t.run({"billing", "top-up", "10"}), 1) << c.name;
    changer.join();
    EXPECT_THAT(t.out->str(), ::testing::EndsWith("Waiting for payment... \n")) << c.name;
    EXPECT_THAT(t.err->str(), HasSubstr(c.error)) << c.name;
    if (c.remove) {
      EXPECT_THAT(t.err->str(), HasSubstr(" was deleted")) << c.name;
    }
  }
}

TEST_F(TopUp, InterruptedWhileWaitingForPayment) {
  // The test feeds this channel itself, so the command sees an interrupt without a real signal
  // reaching the test process.
  t.a.Interrupts = std::make_shared<Channel<int>>(1);
  t.a.ReleaseInterrupts = [] {};
  std::thread ctrlC;
  t.a.OpenBrowser = [&](const std::string&) -> Status {
    ctrlC = std::thread([this] {
      // Waiting for the watch makes the interrupt arrive during the wait for payment and not
      // during the create.
      ASSERT_TRUE(waitForWatch(*t.server));
      ASSERT_TRUE(t.a.Interrupts->send(SIGINT));
    });
    return {};
  };
  // 130 is the shell convention for SIGINT, 128 + 2.
  EXPECT_EQ(t.run({"billing", "top-up", "10"}), 130);
  ctrlC.join();
  std::string name = onlyTopUp();
  EXPECT_THAT(t.out->str(), ::testing::EndsWith("\nWaiting for payment... \n"));
  // The whole of standard error is compared: an interrupt prints this hint and no "Error:" line.
  EXPECT_EQ(t.err->str(), "Stopped waiting; a payment still completes. `kelvo get topup/" + name + "` shows its state.\n");
  // The TopUp is left as it was: a payment still completes.
  EXPECT_EQ((*t.server->get("kelvo.dev/v1", "TopUp", "", name))["status"]["phase"], "Pending");
}

TEST_F(TopUp, AmountsAreCheckedFirst) {
  // Without a key the session would fail, so exit code 2 with the amount message shows that the
  // arguments are checked before it.
  t.a.Env.APIKey.clear();
  EXPECT_EQ(t.run({"billing", "top-up", "4.99"}), 2);
  EXPECT_THAT(t.err->str(), HasSubstr("top-up: $4.99 is outside $5.00\xe2\x80\x93$1000.00"));
  EXPECT_EQ(t.run({"billing", "top-up"}), 2);
  EXPECT_THAT(t.err->str(), HasSubstr("accepts 1 arg(s), received 0"));
  EXPECT_TRUE(t.server->list("kelvo.dev/v1", "TopUp").empty());
}

}  // namespace
}  // namespace kelvo::cli
