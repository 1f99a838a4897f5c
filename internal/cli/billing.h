// `kelvo billing`: the organisation's BillingAccount "default" summarised in
// a few lines, and the commands that change it: prepaid top-ups through a
// hosted checkout (topup.h), auto-recharge from the saved card, the billing
// portal, receipts, promotional codes and partner offers. Money travels as
// decimal dollar texts and is only ever shown, never computed with.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/printers/terminal.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
class getter;
}

namespace kelvo::cli {

// "billing": the summary without a subcommand; top-up, redeem, receipts,
// portal, auto-recharge, usage and deal, in that order.
std::unique_ptr<command::Command> newBillingCmd(core::App& a);

// The summary of the BillingAccount on standard output: available,
// reserved, arrears (only when there are any), this month and
// auto-recharge. The session's or the account's error before anything is
// written.
Status billingSummary(core::App& a, const Context& ctx);

// The BillingAccount "default" (organisation-level) through the mapping of
// "billingaccounts" and the dynamic client; the mapping's or the GET's
// error unchanged.
Result<nlohmann::json> account(const Context& ctx, core::getter& g);

// The saved card of an account as "Visa •••• 4242"; "" without last4.
std::string cardOf(const nlohmann::json& account);

// "%-14s %8s   %s" (widths in code points) without trailing blanks, and a
// line feed, to w, which goes to `to` (value and detail are shown for it);
// the write error.
Status summaryLine(Writer& w, printers::Sink to, std::string_view label, std::string_view value, std::string_view detail);

// The next grant's remainder and expiry day ("$5 expires Sep 3", the day
// in the time's own zone) from an account's status; "" without a parsable
// expiry.
std::string grantExpiry(const nlohmann::json& status);

// The auto-recharge state word ("on" or "off") and its detail (amount and
// threshold when on, then the card, joined by " · ").
std::pair<std::string, std::string> autoRechargeLine(const nlohmann::json& account);

// "budget NAME 35.5 % of $100" for the budget with the highest use (the
// first of equals); "" when there is none or the list fails.
std::string fullestBudget(const Context& ctx, core::getter& g);

// The URL of a billing session of type ("Portal", "PaymentMethodSetup");
// the request's error, or "the server returned no session URL".
Result<std::string> billingSession(const Context& ctx, core::getter& g, std::string_view type);

// Opens url in the browser ("Opening URL") unless printOnly, the URL is no
// http or https link, or there is no browser hook or it fails; then the URL
// alone on a line. The write error.
Status openOrPrint(core::App& a, const std::string& url, bool printOnly);

// Turns auto-recharge on with the given amount texts, through card set-up
// first (and a wait for the saved card unless noWait) when the account has
// no card.
Status enableAutoRecharge(core::App& a, const Context& ctx, const std::string& threshold, const std::string& amount,
                          bool noOpen, bool noWait);

// Merge-patches spec.autoRecharge of the account with settings and prints
// the outcome line; the request's error.
Status setAutoRecharge(core::App& a, const Context& ctx, const nlohmann::json& settings);

// Whether the account has a saved card: the first PaymentMethodPresent
// condition decides, else whether cardOf is not empty.
bool hasCard(const nlohmann::json& account);

}  // namespace kelvo::cli
