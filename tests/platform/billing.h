// The emulator's side of the organisation's money: the BillingAccount
// "default" with its sessions, redemptions and deals, TopUps paid through a
// hosted checkout page, and the usage and transaction reports.
//
// The payment provider's pages live under /pay/ and need no API key, as a
// browser opens them:
// - GET /pay/checkout/NAME pays TopUp NAME: it is Succeeded, credited with
//   its amount (added to the account's available credit, a TopUp
//   Transaction posted) and the browser is sent on (303) to the TopUp's
//   successURL; with ?cancel=1 it fails with the reason "Canceled" and the
//   browser goes to the cancelURL. With settleOnReturn the payment waits
//   instead until the browser, back from the return page, asks for
//   /pay/checkout/NAME/returned: then a client cannot see the TopUp
//   credited (and close its return page) before the browser got there.
// - GET /pay/setup saves the card "Visa" 4242 on the account (the condition
//   PaymentMethodPresent turns "True"); GET /pay/portal shows a page.
//
// UsageRecords and Transactions are read-only objects of the store: a Job
// that ends is metered as one UsageRecord of its compute seconds (at no
// charge), a paid TopUp posts a Transaction, and a test may put more. GET
// of their collections answers the report: filtered by
// since and until (30d, 12h, 2w, a date or an RFC 3339 time), by a field
// selector of KEY=VALUE terms on the record's own fields (dotted paths),
// and, for usage with groupBy, summed into a UsageSummary.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace kelvo::emulator {

class Server;

class Billing {
 public:
  // Holds new TopUps without a checkout link until attachCheckout (for
  // waits that must see the link arrive); off by default.
  void holdCheckouts(bool hold);
  // Credits a paid checkout only once the browser reports its return
  // (see above); off by default.
  void settleOnReturn(bool wait);
  // Gives TopUp NAME its checkout link and expiry (30 minutes from now).
  Status attachCheckout(const std::string& name);
  // A promotional code that redemptions accept; reply is the answer's
  // body (code, amountUSD, expirationTime, creditGrant as the test wants).
  void addPromoCode(const std::string& code, const nlohmann::json& reply);
  // A partner offer that deal requests accept, with its title.
  void addPartnerOffer(const std::string& code, const std::string& title);

  struct Impl;
  explicit Billing(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Serves the billing kinds and routes on s (once), puts the BillingAccount
// "default" (available 0.00, auto-recharge off, no card) and returns the
// controls.
Billing& billing(Server& s);
// The same, for the emulator binary's start-up list.
void installBilling(Server& s);

}  // namespace kelvo::emulator
