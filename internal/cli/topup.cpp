/*
 * Buys prepaid credit: parseUSD checks the amount, then topUp posts a TopUp object, watches it
 * until it has a checkout link or is finished, shows or opens the link and watches again until the
 * payment succeeds or fails. Unless noWait is set, a loopback server meanwhile answers the
 * returning browser with checkoutReturn's page, but the outcome is read from the object alone. The
 * server must listen before the object is created, since its address goes into the spec.
 */
#include "internal/cli/topup.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/clock.h"
#include "internal/base/strings.h"
#include "internal/cli/billing.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/env.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/watch.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"

namespace kelvo::cli {

using core::App, core::usagef, core::getter, core::sessionGetter, core::nestedString, core::isWebURL, core::usd;

namespace {

using nlohmann::json;

constexpr std::string_view kTopUpsPath = "/apis/kelvo.dev/v1/topups";
// How long the return page waits for the head of a request.
constexpr Duration kReturnHeaderTimeout = std::chrono::seconds(5);

// The loopback server of one top-up, closed (connections dropped) and its
// task joined on every way out of topUp.
struct returnPage {
  std::unique_ptr<loopbackServer> server;
  ~returnPage() {
    if (server) server->close();
  }
};

}  // namespace

Result<std::string> parseUSD(std::string_view name, std::string_view text, int lo, int hi) {
  // Takes one to seven whole digits and up to two decimals, so ".5", "1,000" and "5.123" do not
  // match. The digit limit also keeps stoll and the multiplication by 100 far from overflow.
  static const RE2 pattern(R"(^\$?(\d{1,7})(?:\.(\d{1,2}))?$)");
  std::string dollarDigits, centDigits;
  if (!RE2::FullMatch(gotext::trimSpace(text), pattern, &dollarDigits, &centDigits)) {
    return fail(usagef("{}: {} is not a dollar amount in whole cents, such as 20 or 20.50", name, gotext::quote(text)));
  }
  long long dollars = std::stoll(dollarDigits);
  // "5" after the point is 50 cents, "05" five.
  int cents = std::stoi((centDigits + "00").substr(0, 2));
  // Comparing in cents keeps the inclusive bounds exact: with lo 5, "4.99" is 499 against 500 and
  // is refused. Without decimals centDigits is empty and the padding yields zero cents, so "20"
  // returns "20.00".
  long long total = dollars * 100 + cents;
  if (total < static_cast<long long>(lo) * 100 || total > static_cast<long long>(hi) * 100) {
    return fail(usagef("{}: ${}.{:02d} is outside ${}.00\xe2\x80\x93${}.00", name, dollars, cents, lo, hi));
  }
  return fmt::format("{}.{:02d}", dollars, cents);
}

std::unique_ptr<command::Command> newTopUpCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("top-up USD", "Buy prepaid credit through checkout ($5–$1,000)");
  cmd->longHelp =
      "top-up creates a TopUp, opens its hosted checkout page and waits until the payment is credited. Top-ups\n"
      "settle any arrears before they credit the wallet. The receipt is sent to the billing email.";
  cmd->example =
      "  kelvo billing top-up 20\n"
      "  kelvo billing top-up 50 --save-card\n"
      "  kelvo billing top-up 20 --no-open --no-wait";
  cmd->args = command::exactArgs(1);
  struct options {
    bool saveCard = false;
    bool noOpen = false;
    bool noWait = false;
  };
  // Shared, because the flags write to these options and the run callback reads them after this
  // function has returned.
  auto o = std::make_shared<options>();
  command::FlagSet& fs = cmd->flags();
  fs.boolVar(o->saveCard, "save-card", "", false, "Save the card for auto-recharge");
  fs.boolVar(o->noOpen, "no-open", "", false, "Print the Checkout link instead of opening the browser");
  fs.boolVar(o->noWait, "no-wait", "", false, "Return once the Checkout link exists, without waiting for the payment");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    // The amount is checked before any request, and topUp gets the normalized form: "$20" arrives
    // as "20.00".
    auto amount = parseUSD("top-up", args[0], 5, 1000);
    if (!amount) return fail(amount.error());
    return topUp(a, c.context(), *amount, o->saveCard, o->noOpen, o->noWait);
  };
  return cmd;
}

Status topUp(App& a, const Context& ctx, const std::string& amount, bool saveCard, bool noOpen, bool noWait) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;

  json spec = {{"amountUSD", amount}, {"savePaymentMethod", saveCard}};
  returnPage page;
  // With noWait this process does not stay to answer the browser, so the spec carries no return
  // URLs.
  if (!noWait) {
    // Listening before the TopUp exists: the checkout may send the browser
    // back as soon as it has a link.
    auto server = loopbackServer::listen();
    if (!server) return fail(server.error());
    page.server = std::move(*server);
    (void)page.server->serve(checkoutReturn, kReturnHeaderTimeout);
    std::string base = "http://" + page.server->address() + ":" + std::to_string(page.server->port());
    spec["successURL"] = base + "/paid";
    spec["cancelURL"] = base + "/canceled";
  }

  json object = {{"apiVersion", "kelvo.dev/v1"},
                 {"kind", "TopUp"},
                 {"metadata", {{"generateName", "topup-"}}},
                 {"spec", std::move(spec)}};
  json created;
  if (auto st = g.rawJSON(ctx, "POST", std::string(kTopUpsPath), {}, {}, &object, &created); !st) return st;
  // The request gives only generateName, so the full name is known from the reply alone.
  std::string name = nestedString(created, {"metadata", "name"});

  // Replaced by each object the watches hand over, so later steps read the last state seen.
  json newest = created;
  Status linked = watchObject(a, ctx, g, "topups", "", name, [&newest](json obj) {
    // A finished phase ends the wait too; otherwise a TopUp that failed or was paid without ever
    // having a link would be waited for in vain. The test must come before obj is moved from.
    bool ready = !nestedString(obj, {"status", "checkoutURL"}).empty() || topUpDone(obj);
    newest = std::move(obj);
    return ready;
  });
  if (!linked) return linked;
  if (auto failed = topUpFailed(newest)) return fail(*failed);

  // A TopUp may be paid before it ever had a link: nothing to open then.
  if (std::string link = nestedString(newest, {"status", "checkoutURL"}); !link.empty()) {
    std::string expiry = minutesUntil(a, nestedString(newest, {"status", "expirationTime"}));
    std::string suffix = expiry.empty() ? "" : " (" + expiry + ")";
    // Evaluated left to right, so the browser is started only when that is allowed, an opener is
    // set and the link is a web URL. Otherwise the link is printed after "Pay at" for the user to
    // open.
    bool opened = !noOpen && a.OpenBrowser && isWebURL(link) && a.OpenBrowser(link);
    std::string shown = printers::shown(link, a.outSink()) + suffix;
    if (auto st = a.out().write((opened ? "Opening " : "Pay at ") + shown + "\n"); !st) return st;
  }
  if (noWait) {
    return a.out().write(fmt::format(
        "topup/{0} is waiting for payment; `kelvo get topup/{0}` shows when it is credited.\n", name));
  }

  if (auto st = a.out().write("Waiting for payment... "); !st) return st;
  Status paid = watchObject(a, ctx, g, "topups", "", name, [&newest](json obj) {
    bool done = topUpDone(obj);
    newest = std::move(obj);
    return done;
  });
  // The newline ends the unfinished "Waiting for payment... " line. The hint below appears only
  // when ctx has ended, not when the watch failed for another reason.
  if (!paid) {
    (void)a.out().write("\n");
    if (ctx.done()) {
      (void)a.errOut().write(fmt::format(
          "Stopped waiting; a payment still completes. `kelvo get topup/{}` shows its state.\n", name));
    }
    return paid;
  }
  if (auto failed = topUpFailed(newest)) {
    (void)a.out().write("\n");
    return fail(*failed);
  }

  // The credited sum may differ from the amount asked, as arrears are settled first; the amount
  // stands in when the status has none.
  std::string credited = nestedString(newest, {"status", "creditedUSD"});
  std::string line = "added " + usd(credited.empty() ? amount : credited) + ".";
  // The balance is an extra: if account fails, the line goes out without it and the command still
  // succeeds.
  if (auto acct = account(ctx, g)) line += " Available " + usd(nestedString(*acct, {"status", "availableUSD"})) + ".";
  if (auto st = a.out().write(printers::shown(line, a.outSink()) + "\n"); !st) return st;
  if (std::string receipt = nestedString(newest, {"status", "receiptURL"}); !receipt.empty()) {
    return a.out().write("Receipt: " + printers::shown(receipt, a.outSink()) + "\n");
  }
  return {};
}

bool topUpDone(const json& topUp) {
  std::string phase = nestedString(topUp, {"status", "phase"});
  // Any other phase, or none yet, counts as unfinished and keeps the watch going.
  return phase == "Succeeded" || phase == "Failed";
}

std::optional<Error> topUpFailed(const json& topUp) {
  if (nestedString(topUp, {"status", "phase"}) != "Failed") return std::nullopt;
  std::string reason = nestedString(topUp, {"status", "reason"});
  if (reason.empty()) return newError("the top-up failed");
  // Expiry has its own text, since the advice below to try another card would not fit it.
  if (reason == "Expired") {
    return newError("the Checkout session expired before payment; run `kelvo billing top-up` again");
  }
  return errorf("the top-up failed ({}); try another card with `kelvo billing top-up`", reason);
}

std::string minutesUntil(App& a, std::string_view rfc3339) {
  auto at = gotext::parseRFC3339Instant(rfc3339);
  if (!at) return "";
  gotext::Instant now = gotext::instantOf(a.Clock->now());
  // 128 bits are needed because 64 bits of nanoseconds span only about 292 years either way, and
  // an RFC 3339 date can lie much further off.
  __int128 left = (static_cast<__int128>(at->seconds) - now.seconds) * 1000000000 + (at->nanos - now.nanos);
  constexpr __int128 minute = static_cast<__int128>(60) * 1000000000;
  // Division cuts toward zero and rest keeps the sign of left. With 150 s left, minutes is 2 and
  // rest 30 s, which rounds to 3; 90 s in the past gives -1 and -30 s, which rounds to -2.
  __int128 minutes = left / minute;
  __int128 rest = left % minute;
  // Halfway values round away from zero, as Go's Duration.Round does.
  if (rest * 2 >= minute) ++minutes;
  if (rest * 2 <= -minute) --minutes;
  return fmt::format("expires in {} min", static_cast<long long>(minutes));
}

callbackReply checkoutReturn(const callbackRequest& req) {
  // The page only closes the tab: what happened is read from the TopUp.
  std::string paragraph = requestPath(req.target) == "/canceled"
                              ? "Checkout canceled. Nothing was charged; you can close this tab."
                              : "Payment received. You can close this tab and return to your terminal.";
  callbackReply reply;
  reply.status = 200;
  reply.contentType = "text/html; charset=utf-8";
  // Both paragraphs are fixed text, so the body needs no HTML escaping; text taken from the
  // request would.
  reply.body = "<!doctype html><title>Kelvo</title><p>" + paragraph + "</p>";
  return reply;
}

}  // namespace kelvo::cli
