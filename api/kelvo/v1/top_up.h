// The TopUp kind of kelvo.dev/v1: a purchase of credit through a checkout
// page, and its records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// The amount is text, so "20.10" keeps its exact decimal digits. It is the only field marked
// Always, since the request means nothing without it.
struct TopUpSpec {
  std::string AmountUSD;  // always written, also when empty
  // Defaults to false, so keeping a payment method has to be asked for explicitly.
  bool SavePaymentMethod = false;
  std::string SuccessURL;
  std::string CancelURL;
  std::string Origin;
  friend bool operator==(const TopUpSpec&, const TopUpSpec&) = default;
};
KELVO_RECORD(TopUpSpec,
  KELVO_FIELD(AmountUSD, "amountUSD", Always),
  KELVO_FIELD(SavePaymentMethod, "savePaymentMethod", Empty),
  KELVO_FIELD(SuccessURL, "successURL", Empty),
  KELVO_FIELD(CancelURL, "cancelURL", Empty),
  KELVO_FIELD(Origin, "origin", Empty));

// Last4 is text and not a number because leading zeros count: "0042" would otherwise turn into 42.
struct TopUpPaymentMethod {
  std::string Brand;
  std::string Last4;
  friend bool operator==(const TopUpPaymentMethod&, const TopUpPaymentMethod&) = default;
};
KELVO_RECORD(TopUpPaymentMethod,
  KELVO_FIELD(Brand, "brand", Always),
  KELVO_FIELD(Last4, "last4", Always));

// Follows a purchase from the checkout page to payment and any refund. The fields fill in over
// time, so a reader has to accept any of them being empty.
struct TopUpStatus {
  std::string Phase;
  std::string Reason;
  std::string CheckoutURL;
  std::optional<kube::Time> ExpirationTime;
  // Set or unset is the signal: an unset time means no payment is recorded, whatever the other
  // texts hold.
  std::optional<kube::Time> PaidTime;
  std::string CreditedUSD;
  // Kept apart from CreditedUSD, so a credit of "50" with a refund of "20" shows both amounts; the
  // net value is for the reader to work out.
  std::string RefundedUSD;
  std::string PaymentIntent;
  std::string ReceiptURL;
  std::string InvoicePDFURL;
  // Unset when no method is recorded; when it is set, both of its keys are marked Always.
  std::optional<TopUpPaymentMethod> PaymentMethod;
  std::string Transaction;
  std::vector<kube::Condition> Conditions;
  friend bool operator==(const TopUpStatus&, const TopUpStatus&) = default;
};
KELVO_RECORD(TopUpStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(CheckoutURL, "checkoutURL", Empty),
  KELVO_FIELD(ExpirationTime, "expirationTime", Empty),
  KELVO_FIELD(PaidTime, "paidTime", Empty),
  KELVO_FIELD(CreditedUSD, "creditedUSD", Empty),
  KELVO_FIELD(RefundedUSD, "refundedUSD", Empty),
  KELVO_FIELD(PaymentIntent, "paymentIntent", Empty),
  KELVO_FIELD(ReceiptURL, "receiptURL", Empty),
  KELVO_FIELD(InvoicePDFURL, "invoicePDFURL", Empty),
  KELVO_FIELD(PaymentMethod, "paymentMethod", Empty),
  KELVO_FIELD(Transaction, "transaction", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty));

// The spec holds what the buyer asked for and the status what came of it, so the requested and the
// credited amount can be compared on one object.
struct TopUp : Object<TopUpSpec, TopUpStatus> {
  static constexpr const char* kKind = "TopUp";
};
KELVO_KIND(TopUp);
struct TopUpList : List<TopUp> {
  static constexpr const char* kKind = "TopUpList";
};
KELVO_KIND(TopUpList);

// Registers TopUp, TopUpList under kelvo.dev/v1.
Status addTopUpKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
