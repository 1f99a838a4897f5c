/*
 * Implements the billing commands around the org's single BillingAccount. Replies arrive as JSON;
 * member and text pick out fields, turning missing ones into null or "", and usd formats the money
 * texts for display. Changes go out as POSTs to subresources of the account or, for auto-recharge,
 * as a merge patch. A command that talks to the server first gets its session through sessionOf
 * and must hold the owning pointer for as long as it uses the raw one.
 */
#include "internal/cli/billing.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/env.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/topup.h"
#include "internal/cli/usage.h"
#include "internal/cli/watch.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/document.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"
#include "internal/tabwriter/tabwriter.h"

namespace kelvo::cli {

using core::App, core::usageErrorOf, core::noArgs, core::getter, core::sessionGetter, core::isWebURL, core::parseTime,
      core::usd;

namespace {

using nlohmann::json;

constexpr std::string_view kDot = " \xc2\xb7 ";  // " · "
// These paths fix the API group and version for the raw requests. account() reads the same object
// through the resource mapping instead, so a change of version has to be made here as well.
constexpr std::string_view kAccountPath = "/apis/kelvo.dev/v1/billingaccounts/default";
constexpr std::string_view kBudgetsPath = "/apis/kelvo.dev/v1/budgets";
constexpr std::string_view kTopUpsPath = "/apis/kelvo.dev/v1/topups";

// A missing key or a non-object yields one shared null, so nested calls such as member(member(t,
// "spec"), "origin") can walk through absent levels without checks. Otherwise the result points
// into obj, which must outlive it; do not pass a temporary and keep the reference.
const json& member(const json& obj, std::string_view key) {
  static const json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// A value of another type reads the same as a missing one: the JSON number 20 gives "", the string
// "20" gives "20".
std::string text(const json& obj, std::string_view key) {
  const json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Pads s with blanks to width code points, on the right or (right-aligned)
// on the left, as fmt's %-Ns and %Ns do.
std::string pad(std::string_view s, std::size_t width, bool left) {
  std::size_t n = gotext::runeCount(s);
  // The comparison comes before the subtraction because both sizes are unsigned and would wrap for
  // a long text. With width 8, "$12.50" gets two blanks; a text of eight or more code points is
  // returned whole, never cut.
  std::string fill(n < width ? width - n : 0, ' ');
  return left ? std::string(s) + fill : fill + std::string(s);
}

// Only blanks at the end are removed. A summary line with an empty detail would otherwise end in
// the three blanks that separate the columns.
Status writeTrimmed(Writer& w, std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return w.write(line + "\n");
}

// The month and day of an RFC 3339 text in its own zone, as Go's layouts
// "Jan 2" and "Jan 2, 2006" print them; nothing when it does not parse.
struct civilDate {
  std::string month;
  int day = 0;
  std::string year;
};
std::optional<civilDate> dateOf(std::string_view rfc3339) {
  // The parse has to come first, because the reads below use fixed positions without checking the
  // length. "2025-01-01T00:30:00+02:00" gives month 1 from bytes 5 and 6 and day 1 from bytes 8
  // and 9, so it prints as Jan 1 although the instant is still Dec 31 in UTC.
  if (!gotext::parseRFC3339Instant(rfc3339)) return std::nullopt;
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A valid RFC 3339 text starts with its own date.
  int m = (rfc3339[5] - '0') * 10 + (rfc3339[6] - '0');
  int d = (rfc3339[8] - '0') * 10 + (rfc3339[9] - '0');
  if (m < 1 || m > 12) return std::nullopt;
  return civilDate{months[m - 1], d, std::string(rfc3339.substr(0, 4))};
}

// The returned pointer is borrowed from keep, which owns the getter. Callers declare keep in the
// scope where they use the pointer, so that the session lives until the command is done.
Result<getter*> sessionOf(App& a, std::shared_ptr<getter>& keep) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  keep = std::move(*gs);
  return keep.get();
}

// POST of body to a subresource of the account into reply.
Status postAccount(const Context& ctx, getter& g, std::string_view sub, const json& body, json& reply) {
  return g.rawJSON(ctx, "POST", std::string(kAccountPath) + "/" + std::string(sub), {}, {}, &body, &reply);
}

// Declared early because newBillingCmd uses them before their definitions. The second unnamed
// namespace below is the same one as this, so the definitions there match.
std::unique_ptr<command::Command> newRedeemCmd(App& a);
std::unique_ptr<command::Command> newReceiptsCmd(App& a);
std::unique_ptr<command::Command> newPortalCmd(App& a);
std::unique_ptr<command::Command> newAutoRechargeCmd(App& a);
std::unique_ptr<command::Command> newBillingDealCmd(App& a);

}  // namespace

std::unique_ptr<command::Command> newBillingCmd(App& a) {
  auto cmd = std::make_unique<command::Command>(
      "billing", "Show the org's balance; top up, redeem a code and manage auto-recharge");
  cmd->longHelp =
      "Without a subcommand, billing summarizes the org's BillingAccount: what is available to spend, what open\n"
      "holds reserve, spend this month against the fullest budget, and auto-recharge. Billing changes need the\n"
      "billing:write scope (Owners and Admins).";
  cmd->example =
      "  kelvo billing\n"
      "  kelvo billing top-up 20\n"
      "  kelvo billing redeem LAUNCH-25\n"
      "  kelvo billing auto-recharge --threshold 10 --amount 50";
  cmd->args = noArgs;
  cmd->run = [&a](command::Command& c, const std::vector<std::string>&) { return billingSummary(a, c.context()); };
  cmd->addCommand(newTopUpCmd(a));
  cmd->addCommand(newRedeemCmd(a));
  cmd->addCommand(newReceiptsCmd(a));
  cmd->addCommand(newPortalCmd(a));
  cmd->addCommand(newAutoRechargeCmd(a));
  cmd->addCommand(newUsageCmd(a, "usage"));
  cmd->addCommand(newBillingDealCmd(a));
  return cmd;
}

namespace {

struct autoRechargeOptions {
  std::string threshold;
  std::string amount;
  bool off = false;
  bool noOpen = false;
  bool noWait = false;
};

std::unique_ptr<command::Command> newAutoRechargeCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("auto-recharge --threshold USD --amount USD | --off",
                                                "Top up automatically when available credit falls below a threshold");
  cmd->longHelp =
      "auto-recharge charges the saved card for --amount whenever available credit falls below --threshold. With no\n"
      "card on file it opens card setup first and turns auto-recharge on once the card is saved. Three failed\n"
      "charges in a row turn it off and notify the org's Owners and Admins.";
  cmd->example =
      "  kelvo billing auto-recharge --threshold 10 --amount 50\n"
      "  kelvo billing auto-recharge --off";
  cmd->args = noArgs;
  // The flags are bound to the fields of this object and the run callback reads them after
  // parsing, when this function has long returned. The shared pointer captured by the callback
  // keeps the fields alive until then.
  auto o = std::make_shared<autoRechargeOptions>();
  command::FlagSet& fs = cmd->flags();
  fs.stringVar(o->threshold, "threshold", "", "10", "Recharge when available credit falls below this many dollars (at least 5)");
  fs.stringVar(o->amount, "amount", "", "20", "Dollars to add each time ($5–$1,000)");
  fs.boolVar(o->off, "off", "", false, "Turn auto-recharge off");
  fs.boolVar(o->noOpen, "no-open", "", false, "Print the card setup link instead of opening the browser");
  fs.boolVar(o->noWait, "no-wait", "", false,
             "With no card on file, print the setup link and return without turning auto-recharge on");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>&) -> Status {
    // Handled before the amounts are parsed. Both flags have defaults, so their texts are never
    // empty by themselves, and only flagChanged can tell a flag the user gave from one left alone.
    if (o->off) {
      // Given at all, even with its default value.
      if (c.flagChanged("threshold") || c.flagChanged("amount")) {
        return fail(usageErrorOf("--off takes no --threshold or --amount"));
      }
      return setAutoRecharge(a, c.context(), json{{"enabled", false}});
    }
    // With neither flag given, the defaults 10 and 20 are parsed here, so the bare command turns
    // auto-recharge on. Both texts must pass before any request is sent.
    auto threshold = parseUSD("--threshold", o->threshold, 5, 1000);
    if (!threshold) return fail(threshold.error());
    auto amount = parseUSD("--amount", o->amount, 5, 1000);
    if (!amount) return fail(amount.error());
    return enableAutoRecharge(a, c.context(), *threshold, *amount, o->noOpen, o->noWait);
  };
  return cmd;
}

std::unique_ptr<command::Command> newPortalCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("portal", "Open the billing portal: cards, invoices and billing details");
  cmd->args = noArgs;
  auto setup = std::make_shared<bool>(false);
  auto print = std::make_shared<bool>(false);
  cmd->flags().boolVar(*setup, "setup", "", false, "Add a card without buying credits");
  cmd->flags().boolVar(*print, "print", "", false, "Print the link instead of opening the browser");
  cmd->run = [&a, setup, print](command::Command& c, const std::vector<std::string>&) -> Status {
    std::shared_ptr<getter> keep;
    auto g = sessionOf(a, keep);
    if (!g) return fail(g.error());
    // --setup changes only the type of session requested; both kinds of link are then opened or
    // printed in the same way.
    auto url = billingSession(c.context(), **g, *setup ? "PaymentMethodSetup" : "Portal");
    if (!url) return fail(url.error());
    return openOrPrint(a, *url, *print);
  };
  return cmd;
}

std::unique_ptr<command::Command> newReceiptsCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("receipts", "List top-ups with their receipt links");
  cmd->args = noArgs;
  cmd->run = [&a](command::Command& c, const std::vector<std::string>&) -> Status {
    std::shared_ptr<getter> keep;
    auto g = sessionOf(a, keep);
    if (!g) return fail(g.error());
    json list;
    if (auto st = (*g)->rawJSON(c.context(), "GET", std::string(kTopUpsPath), {}, {}, nullptr, &list); !st) return st;
    std::vector<json> items;
    // The entries are copied into a vector of their own for sorting. A reply whose "items" is
    // missing or no array leaves it empty and ends in the "No top-ups yet" message.
    if (const json& all = member(list, "items"); all.is_array()) items.assign(all.begin(), all.end());
    // Newest first; equal times keep the server's order.
    auto created = [](const json& t) {
      // A missing or unparsable time counts as the earliest possible one, so such a top-up sorts
      // to the end of the list.
      return gotext::parseRFC3339(text(member(t, "metadata"), "creationTimestamp")).value_or(TimePoint::min());
    };
    std::stable_sort(items.begin(), items.end(), [&](const json& x, const json& y) { return created(x) > created(y); });
    // The hint goes to the error output and the header is skipped, so a pipe reading the table
    // receives nothing.
    if (items.empty()) return a.errOut().write("No top-ups yet; `kelvo billing top-up 20` buys credit.\n");

    tabwriter::TabWriter tw(a.out(), 6, 4, 3, ' ', tabwriter::RememberWidths);
    const printers::Sink to = a.outSink();
    std::string out = "TOPUP\tORIGIN\tAMOUNT\tPHASE\tPAID\tRECEIPT\n";
    for (const json& t : items) {
      const json& spec = member(t, "spec");
      const json& status = member(t, "status");
      std::string origin = text(spec, "origin");
      std::string paid = text(status, "paidTime");
      std::string receipt = text(status, "receiptURL");
      // One cell for each header column, in the same order; a new column needs a change in both
      // places. The paid time is cut to its first ten characters only once it parses:
      // "2025-03-04T10:00:00Z" shows as "2025-03-04", and an unpaid top-up as "-".
      std::vector<std::string> cells{
          text(member(t, "metadata"), "name"),
          origin.empty() ? "Checkout" : origin,
          usd(text(spec, "amountUSD")),
          text(status, "phase"),
          parseTime(paid) ? paid.substr(0, 10) : "-",
          receipt.empty() ? "-" : receipt,
      };
      for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += '\t';
        printers::appendShownCell(out, cells[i], to);
      }
      out += '\n';
    }
    if (auto st = tw.write(out); !st) return st;
    // Column widths depend on later rows, so the writer may still hold text after the write.
    // Without the flush the table could be lost or cut short.
    return tw.flush();
  };
  return cmd;
}

std::unique_ptr<command::Command> newRedeemCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("redeem CODE", "Redeem a promo code for credit");
  cmd->longHelp = "redeem adds the code's credit to the org as a CreditGrant. Redeeming the same code again changes nothing.";
  cmd->example = "  kelvo billing redeem LAUNCH-25";
  cmd->args = command::exactArgs(1);
  cmd->run = [&a](command::Command& c, const std::vector<std::string>& args) -> Status {
    std::shared_ptr<getter> keep;
    auto g = sessionOf(a, keep);
    if (!g) return fail(g.error());
    json reply;
    // Blanks around the code are dropped before it is sent. Whether the code is valid is left to
    // the server, whose error is returned unchanged.
    if (auto st = postAccount(c.context(), **g, "redemptions", json{{"code", std::string(trimSpace(args[0]))}}, reply);
        !st) {
      return st;
    }
    std::string line = "Redeemed " + text(reply, "code") + ": " + usd(text(reply, "amountUSD")) + " of credit";
    // The expiry and the grant name are optional parts of the line. An expiry of
    // "2026-09-03T00:00:00Z" adds ", expires Sep 3, 2026"; without a parsable one the sentence
    // simply goes on.
    if (auto date = dateOf(text(reply, "expirationTime"))) {
      line += fmt::format(", expires {} {}, {}", date->month, date->day, date->year);
    }
    if (std::string grant = text(reply, "creditGrant"); !grant.empty()) line += " (creditgrant/" + grant + ")";
    return a.out().write(printers::shown(line, a.outSink()) + ".\n");
  };
  return cmd;
}

std::unique_ptr<command::Command> newBillingDealCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("deal [CODE]", "View partner offers or request an eligibility review");
  cmd->example =
      "  kelvo billing deal\n"
      "  kelvo billing deal INCEPTION --note 'Seed-stage robotics startup, 6 engineers'";
  cmd->args = command::maximumNArgs(1);
  auto note = std::make_shared<std::string>();
  cmd->flags().stringVar(*note, "note", "", "", "Company or batch information for eligibility review");
  cmd->run = [&a, note](command::Command& c, const std::vector<std::string>& args) -> Status {
    std::shared_ptr<getter> keep;
    auto g = sessionOf(a, keep);
    if (!g) return fail(g.error());
    // The argument selects the mode: with a code the command posts a request for review, without
    // one it lists the offers. The note is sent only along with a code.
    if (!args.empty()) {
      json reply;
      json body = {{"code", std::string(trimSpace(args[0]))}, {"note", *note}};
      if (auto st = postAccount(c.context(), **g, "deals", body, reply); !st) return st;
      return a.out().write(fmt::format(
          "Partner offer {}: {}. Eligibility review is required before credit is granted.\n",
          gotext::quote(text(reply, "title")), gotext::quote(text(reply, "state"))));
    }
    // Written from the text as received: a tree of nlohmann's would round
    // integers beyond 64 bits.
    std::string text;
    // From its declaration to the end of the callback, this local string hides the helper function
    // text(), so fields cannot be read with the helper below this point.
    if (auto st = (*g)->rawJSONText(c.context(), "GET", std::string(kAccountPath) + "/deals", {}, {}, nullptr, text);
        !st) {
      return st;
    }
    // An empty body is no valid JSON, so it is read as "null" and printed as such instead of
    // ending in a parse error.
    auto reply = kelvo::json::parseDocument(text.empty() ? std::string_view("null") : std::string_view(text));
    if (!reply) return fail(reply.error());
    return a.out().write(kelvo::json::write((*reply)->root(), kelvo::json::WriteOptions{"  ", "", true}) + "\n");
  };
  return cmd;
}

}  // namespace

Status billingSummary(App& a, const Context& ctx) {
  std::shared_ptr<getter> keep;
  auto g = sessionOf(a, keep);
  if (!g) return fail(g.error());
  auto acct = account(ctx, **g);
  if (!acct) return fail(acct.error());
  const json& status = member(*acct, "status");

  std::string available = "purchased " + usd(text(status, "purchasedUSD")) + std::string(kDot) + "credits " +
                          usd(text(status, "grantsUSD"));
  if (std::string expiry = grantExpiry(status); !expiry.empty()) available += " (" + expiry + ")";
  // This second request is made before the first line is written, so the summary does not stall
  // halfway. If it fails, the "This month" line loses its detail and the command still succeeds.
  std::string budget = fullestBudget(ctx, **g);

  Writer& w = a.out();
  const printers::Sink to = a.outSink();
  if (auto st = summaryLine(w, to, "Available", usd(text(status, "availableUSD")), available); !st) return st;
  if (auto st = summaryLine(w, to, "Reserved", usd(text(status, "pendingUSD")),
                            "open holds, released or captured as work ends");
      !st) {
    return st;
  }
  // An empty text, 0, 0.00 and -0.00 are no arrears.
  if (std::string arrears = text(status, "arrearsUSD"); !trimChars(arrears, "-+0.").empty()) {
    // Reached when trimming signs, zeros and points leaves something over: "0.50" leaves "5" and
    // "10.00" leaves "1". This finds a nonzero amount without converting it to a number; the line
    // shows the untrimmed text.
    if (auto st = summaryLine(w, to, "Arrears", usd(arrears), "new work is paused until paid: kelvo billing top-up 5");
        !st) {
      return st;
    }
  }
  if (auto st = summaryLine(w, to, "This month", usd(text(member(status, "monthToDate"), "spentUSD")), budget); !st) {
    return st;
  }
  // The one line whose value is aligned to the left.
  auto [state, detail] = autoRechargeLine(*acct);
  // The widths 14 and 8 and the three blanks repeat those of summaryLine, so the details of all
  // lines start in the same column. Change them together. The state is one of two fixed words, so
  // only the detail goes through shown.
  return writeTrimmed(w, pad("Auto-recharge", 14, true) + " " + pad(state, 8, true) + "   " + printers::shown(detail, to));
}

Result<json> account(const Context& ctx, getter& g) {
  auto m = g.resourceFor("billingaccounts");
  if (!m) return fail(m.error());
  auto d = g.dynamic();
  if (!d) return fail(d.error());
  return d->resource(*m, "").get(ctx, "default");
}

std::string cardOf(const json& account) {
  const json& pm = member(member(account, "status"), "paymentMethod");
  std::string last4 = text(pm, "last4");
  // The empty result means "no card" to the callers: hasCard falls back on it, and the
  // auto-recharge texts leave the card out. A brand without last4 therefore counts as no card.
  if (last4.empty()) return "";
  return text(pm, "brand") + " \xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2 " + last4;
}

Status summaryLine(Writer& w, printers::Sink to, std::string_view label, std::string_view value, std::string_view detail) {
  // The value is made printable before it is padded, so the width is counted on the text that
  // appears. "$5.00" gets three blanks in front; a value longer than eight code points pushes its
  // detail to the right.
  std::string shownValue = pad(printers::shown(value, to), 8, false);
  return writeTrimmed(w, pad(label, 14, true) + " " + shownValue + "   " + printers::shown(detail, to));
}

std::string grantExpiry(const json& status) {
  const json& next = member(status, "nextGrantExpiry");
  auto date = dateOf(text(next, "expirationTime"));
  // Both a missing grant and an unreadable time end here, and billingSummary then leaves out the
  // parentheses too. The year is not part of this short form, unlike in the redeem message.
  if (!date) return "";
  return usd(text(next, "remainingUSD")) + " expires " + date->month + " " + std::to_string(date->day);
}

std::pair<std::string, std::string> autoRechargeLine(const json& account) {
  const json& ar = member(member(account, "spec"), "autoRecharge");
  std::vector<std::string> parts;
  std::string state = "off";
  // Only the JSON value true counts as on; a missing field, a null or the string "true" leaves the
  // state "off".
  if (const json& on = member(ar, "enabled"); on.is_boolean() && on.get<bool>()) {
    state = "on";
    parts.push_back("add " + usd(text(ar, "amountUSD")) + " below " + usd(text(ar, "thresholdUSD")));
  }
  // The card is listed in either state, so an account with auto-recharge off can still show its
  // card as the only detail. With it on, the result reads like "add $50 below $10 · Visa ••••
  // 4242".
  if (std::string card = cardOf(account); !card.empty()) parts.push_back(card);
  return {state, join(parts, kDot)};
}

std::string fullestBudget(const Context& ctx, getter& g) {
  json list;
  // Without the right to read budgets the line just has no detail.
  if (!g.rawJSON(ctx, "GET", std::string(kBudgetsPath), {}, {}, nullptr, &list)) return "";
  const json& items = member(list, "items");
  if (!items.is_array()) return "";
  // Starting below zero lets a budget with 0 percent used win, so a list of untouched budgets
  // still names its first one. With a start of 0 the strict comparison would pass over them all.
  double best = -1;
  std::string result;
  for (const json& item : items) {
    const json& used = member(member(item, "status"), "percentUsed");
    double value = 0;
    // The percentage may come as a JSON number or as a decimal text. Anything else, or a text that
    // does not parse, counts as 0 and does not drop the budget from the comparison.
    if (used.is_number()) {
      value = used.get<double>();
    } else if (used.is_string()) {
      value = gotext::parseFloat(used.get<std::string>()).value_or(0);
    }
    // For uses of 40, 75.5 and 75.5 the second budget is taken and the third does not replace it.
    // The precision of -1 below prints the shortest exact form, so 75.5 stays "75.5" and 40 has no
    // decimals.
    if (value > best) {
      best = value;
      result = fmt::format("budget {} {} % of {}", text(member(item, "metadata"), "name"),
                           gotext::formatFloat(value, 'f', -1), usd(text(member(item, "spec"), "limitUSD")));
    }
  }
  return result;
}

// --- Auto-recharge, portal, receipts, redeem and deals. ---

Result<std::string> billingSession(const Context& ctx, getter& g, std::string_view type) {
  json reply;
  if (auto st = postAccount(ctx, g, "sessions", json{{"type", type}}, reply); !st) return fail(st.error());
  std::string url = text(reply, "url");
  // A successful request is not enough: text() also gives "" for a missing or non-string url, and
  // callers rely on a successful result holding a link.
  if (url.empty()) return fail(newError("the server returned no session URL"));
  return url;
}

Status openOrPrint(App& a, const std::string& url, bool printOnly) {
  // Only web links go to the browser hook: the system's URL handler would
  // start whatever program claims another scheme.
  if (!printOnly && a.OpenBrowser && isWebURL(url) && a.OpenBrowser(url)) {
    // The browser hook is the last condition tested, so it is called only if it is set and the
    // link has passed isWebURL. When it returns false, control falls through to printing the bare
    // URL, and a failed opening is no error of the command.
    return a.out().write("Opening " + printers::shown(url, a.outSink()) + "\n");
  }
  return a.out().write(printers::shown(url, a.outSink()) + "\n");
}

bool hasCard(const json& account) {
  const json& conditions = member(member(account, "status"), "conditions");
  if (conditions.is_array()) {
    for (const json& c : conditions) {
      if (!c.is_object()) continue;
      if (const json& t = member(c, "type"); t.is_string() && t.get<std::string>() == "PaymentMethodPresent") {
        const json& s = member(c, "status");
        // The first condition of this type settles the answer, even against the card data: with
        // status "False" or "Unknown" the result is false although last4 may be present.
        return s.is_string() && s.get<std::string>() == "True";
      }
    }
  }
  // Reached only when the conditions are missing or none has that type.
  return !cardOf(account).empty();
}

// An account with a card goes straight to the patch at the end. Otherwise the steps are a setup
// session, opening or printing its link, waiting for the card, then the patch. Each early return
// comes before the patch and so leaves the stored settings as they were.
Status enableAutoRecharge(App& a, const Context& ctx, const std::string& threshold, const std::string& amount,
                          bool noOpen, bool noWait) {
  std::shared_ptr<getter> keep;
  auto g = sessionOf(a, keep);
  if (!g) return fail(g.error());
  auto acct = account(ctx, **g);
  if (!acct) return fail(acct.error());
  if (!hasCard(*acct)) {
    auto url = billingSession(ctx, **g, "PaymentMethodSetup");
    if (!url) return fail(url.error());
    if (auto st = a.out().write("No card on file: add one through the billing portal first.\n"); !st) return st;
    if (auto st = openOrPrint(a, *url, noOpen); !st) return st;
    // Nothing has been patched yet and the chosen amounts are not stored, so the next run has to
    // be given the same flags again.
    if (noWait) return a.out().write("Run this command again once the card is saved.\n");
    if (auto st = a.out().write("Waiting for the card... "); !st) return st;
    // The wait uses the same test that led into this branch, so it ends on the state that would
    // have skipped the card setup.
    Status waited = watchObject(a, ctx, **g, "billingaccounts", "", "default", [](json obj) { return hasCard(obj); });
    // The line "Waiting for the card... " is still open, so a line feed ends it before the error
    // is reported. The result of that write is dropped on purpose: the caller should receive the
    // error of the wait.
    if (!waited) {
      (void)a.out().write("\n");
      return waited;
    }
    if (auto st = a.out().write("saved.\n"); !st) return st;
  }
  // The amounts are passed as JSON strings. setAutoRecharge reads them back with text() for its
  // message, where a JSON number would come out as "".
  return setAutoRecharge(a, ctx, json{{"enabled", true}, {"thresholdUSD", threshold}, {"amountUSD", amount}});
}

Status setAutoRecharge(App& a, const Context& ctx, const json& settings) {
  std::shared_ptr<getter> keep;
  auto g = sessionOf(a, keep);
  if (!g) return fail(g.error());
  // The nested braces build {"spec":{"autoRecharge":{...}}}, as nlohmann turns a list of pairs
  // that start with a string into an object. Under merge-patch rules fields left out keep their
  // stored values, so {"enabled":false} turns recharging off without erasing the threshold and
  // amount.
  json body = {{"spec", {{"autoRecharge", settings}}}};
  json updated;
  if (auto st = (*g)->rawJSON(ctx, "PATCH", std::string(kAccountPath), {},
                              {{"Content-Type", "application/merge-patch+json"}}, &body, &updated);
      !st) {
    return st;
  }
  const json& on = member(settings, "enabled");
  // The message follows the settings that were sent, not the reply. Settings without a true
  // "enabled" are reported as off.
  if (!(on.is_boolean() && on.get<bool>())) return a.out().write("Auto-recharge off.\n");
  std::string line = "Auto-recharge on: add " + usd(text(settings, "amountUSD")) + " when available credit falls below " +
                     usd(text(settings, "thresholdUSD"));
  // The card is taken from the patched account in the reply, since settings holds none. If the
  // reply shows no card, the sentence ends after the threshold.
  if (std::string card = cardOf(updated); !card.empty()) line += ", charged to " + printers::shown(card, a.outSink());
  return a.out().write(line + ".\n");
}

}  // namespace kelvo::cli
