// The records of the billing, marketplace and access kinds: their empty
// encodings, populated objects written back, and their edge cases.
// Secret values are compared without printing them.
#include <string>

#include <gtest/gtest.h>

#include "api/kelvo/v1/budget.h"
#include "api/kelvo/v1/credit_grant.h"
#include "api/kelvo/v1/marketplace_contract.h"
#include "api/kelvo/v1/marketplace_entry.h"
#include "api/kelvo/v1/secret.h"
#include "api/kelvo/v1/service_account.h"
#include "api/kelvo/v1/top_up.h"
#include "api/kelvo/v1/webhook_endpoint.h"
#include "tests/api/kelvo/v1/record_checks.h"

namespace kelvo::api::v1 {
namespace {

// A TopUp's amountUSD and every key of a contract's spec are always
// written; the contract's three times as null.
TEST(BillingRecords, EmptyEncodings) {
  // Some unset times are written as null and others are left out: BudgetPeriodWindow writes
  // startTime but not endTime, and MarketplaceBuyerResearch writes startedAt but not completedAt.
  // A nested record that always writes keys can itself be left out of its parent.
  // MarketplaceSourcing gives topology and unit, yet the empty MarketplaceEntrySpec has no
  // sourcing. The contract and entry specs each appear twice, alone and inside their object, so
  // both copies must change together.
  const Golden goldens[] = {
      row<BudgetScope>("BudgetScope", R"({})"),
      row<BudgetNotify>("BudgetNotify", R"({})"),
      row<BudgetSpec>("BudgetSpec", R"({"limitUSD":""})"),
      row<BudgetPeriodWindow>("BudgetPeriodWindow", R"({"startTime":null})"),
      row<BudgetStatus>("BudgetStatus", R"({"percentUsed":0})"),
      row<Budget>("Budget", R"({"metadata":{"creationTimestamp":null},"spec":{"limitUSD":""},)"
          R"("status":{"percentUsed":0}})"),
      row<CreditGrantSpec>("CreditGrantSpec", R"({"amountUSD":"","source":""})"),
      row<CreditGrantStatus>("CreditGrantStatus", R"({"grantedTime":null})"),
      row<CreditGrant>("CreditGrant", R"({"metadata":{"creationTimestamp":null},"spec":{"amountUSD":"",)"
          R"("source":""},"status":{"grantedTime":null}})"),
      row<TopUpSpec>("TopUpSpec", R"({"amountUSD":""})"),
      row<TopUpPaymentMethod>("TopUpPaymentMethod", R"({"brand":"","last4":""})"),
      row<TopUpStatus>("TopUpStatus", R"({})"),
      row<TopUp>("TopUp", R"({"metadata":{"creationTimestamp":null},"spec":{"amountUSD":""},"status":{}})"),
      row<MarketplaceContractSpec>("MarketplaceContractSpec", R"({"buyerOrg":"","sellerOrg":"","buyerName":"",)"
          R"("sellerName":"","request":"","listing":"","requestUID":"","listingUID":"","requestGeneration":0,)"
          R"("listingGeneration":0,"hardware":"","region":"","network":"","memoryGiB":0,"quantity":0,)"
          R"("startsAt":null,"endsAt":null,"expiresAt":null,"totalUSD":"","capacityUSD":"","costAllowanceUSD":"",)"
          R"("terms":""})"),
      row<MarketplaceContractStatus>("MarketplaceContractStatus", R"({})"),
      row<MarketplaceContract>("MarketplaceContract", R"({"metadata":{"creationTimestamp":null},)"
          R"("spec":{"buyerOrg":"","sellerOrg":"","buyerName":"","sellerName":"","request":"","listing":"",)"
          R"("requestUID":"","listingUID":"","requestGeneration":0,"listingGeneration":0,"hardware":"","region":"",)"
          R"("network":"","memoryGiB":0,"quantity":0,"startsAt":null,"endsAt":null,"expiresAt":null,"totalUSD":"",)"
          R"("capacityUSD":"","costAllowanceUSD":"","terms":""},"status":{}})"),
      row<MarketplaceSourcing>("MarketplaceSourcing", R"({"topology":"","unit":""})"),
      row<MarketplaceEntrySpec>("MarketplaceEntrySpec", R"({"intent":"","title":"","company":"","contactEmail":"",)"
          R"("hardware":"","quantity":0,"memoryGiB":0,"region":"","network":"","startsAt":null,"endsAt":null,)"
          R"("rateUSDPerUnitHour":"","minimumHours":0,"state":""})"),
      row<MarketplaceIntake>("MarketplaceIntake", R"({"stage":"","generation":0,"updatedAt":null})"),
      row<MarketplaceBuyerCheck>("MarketplaceBuyerCheck", R"({"evidence":"","checkedAt":null})"),
      row<MarketplaceBuyerSource>("MarketplaceBuyerSource", R"({"url":"","kind":"","retrievedAt":null})"),
      row<MarketplaceBuyerResearch>("MarketplaceBuyerResearch", R"({"generation":0,"state":"","startedAt":null})"),
      row<MarketplaceBuyerVerification>("MarketplaceBuyerVerification", R"({"generation":0,"fingerprint":""})"),
      row<MarketplaceEntryStatus>("MarketplaceEntryStatus", R"({})"),
      row<MarketplaceEntry>("MarketplaceEntry", R"({"metadata":{"creationTimestamp":null},"spec":{"intent":"",)"
          R"("title":"","company":"","contactEmail":"","hardware":"","quantity":0,"memoryGiB":0,"region":"",)"
          R"("network":"","startsAt":null,"endsAt":null,"rateUSDPerUnitHour":"","minimumHours":0,"state":""},)"
          R"("status":{}})"),
      row<WebhookEndpointSpec>("WebhookEndpointSpec", R"({"url":""})"),
      row<WebhookSecretRotation>("WebhookSecretRotation", R"({"previousExpirationTime":null})"),
      row<WebhookLastDelivery>("WebhookLastDelivery", R"({"time":null,"eventType":"","statusCode":0,"attempt":0})"),
      row<WebhookDeliveryCounts>("WebhookDeliveryCounts", R"({"succeeded":0,"failed":0})"),
      row<WebhookEndpointStatus>("WebhookEndpointStatus", R"({})"),
      row<WebhookEndpoint>("WebhookEndpoint", R"({"metadata":{"creationTimestamp":null},"spec":{"url":""},)"
          R"("status":{}})"),
      row<SecretSpec>("SecretSpec", R"({})"),
      row<SecretVersionInfo>("SecretVersionInfo", R"({"version":0,"createTime":null})"),
      row<SecretStatus>("SecretStatus", R"({})"),
      row<Secret>("Secret", R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})"),
      row<ServiceAccountSpec>("ServiceAccountSpec", R"({})"),
      row<ServiceAccountStatus>("ServiceAccountStatus", R"({})"),
      row<ServiceAccount>("ServiceAccount", R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})"),
  };
  expectGoldens(goldens);
}

// These objects fill the keys that the empty encodings leave out, and they need not make sense as
// business data. The records store what they read and do not check one field against another.
TEST(BillingRecords, PopulatedObjectsRoundTrip) {
  // The scope names a project and a selector together, and both are kept. The selector has the
  // Kubernetes form, with exact labels beside expressions that have a key, an operator and values.
  // Thresholds and percentUsed are whole numbers, while the amounts of money are decimal text.
  expectRoundTrip<Budget>(R"({
  "kind":"Budget", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "limitUSD":"1.25", "period":"period",
    "scope":{
      "project":"project",
      "selector":{"matchLabels":{"team":"ml"},"matchExpressions":[{"key":"tier","operator":"In","values":["gpu"]}]}
    },
    "action":"action", "thresholds":[7], "notify":{"emails":["emails"]}
  },
  "status":{
    "currentPeriod":{"startTime":"2024-05-01T10:00:00Z","endTime":"2024-05-01T10:00:00Z"}, "spentUSD":"1.25",
    "heldUSD":"1.25", "remainingUSD":"1.25", "percentUsed":3, "notifiedThresholds":[7],
    "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}]
  }
})"
  );
  // The amounts are carried, not calculated: remaining, held, spent and expired are 1.25 each,
  // 5.00 together, against a grant of 1.25. The grantedTime key is written as null when unset, but
  // expirationTime is left out, so only a value given here covers it.
  expectRoundTrip<CreditGrant>(R"({
  "kind":"CreditGrant", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "amountUSD":"1.25", "source":"source", "reason":"reason", "expirationTime":"2024-05-01T10:00:00Z",
    "promoCode":"promoCode", "scope":"scope"
  },
  "status":{
    "remainingUSD":"1.25", "heldUSD":"1.25", "spentUSD":"1.25", "expiredUSD":"1.25",
    "grantedTime":"2024-05-01T10:00:00Z",
    "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}]
  }
})"
  );
  // The text fields take any string: last4 holds a word here, not four digits, and the URLs are
  // not parsed. The spec's only key that survives when empty is amountUSD, so the others must be
  // filled to be seen.
  expectRoundTrip<TopUp>(R"({
  "kind":"TopUp", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "amountUSD":"1.25", "savePaymentMethod":true, "successURL":"successURL", "cancelURL":"cancelURL",
    "origin":"origin"
  },
  "status":{
    "phase":"Running", "reason":"reason", "checkoutURL":"checkoutURL", "expirationTime":"2024-05-01T10:00:00Z",
    "paidTime":"2024-05-01T10:00:00Z", "creditedUSD":"1.25", "refundedUSD":"1.25",
    "paymentIntent":"paymentIntent", "receiptURL":"receiptURL", "invoicePDFURL":"invoicePDFURL",
    "paymentMethod":{"brand":"brand","last4":"last4"}, "transaction":"transaction",
    "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}]
  }
})"
  );
  // The spec lists the same keys as its empty encoding, since none of them is ever left out; the
  // status is the opposite and starts as {}. Start, end and expiry share one instant, and the
  // contract is both confirmed and declined, because the record enforces no order between times
  // and no single outcome.
  expectRoundTrip<MarketplaceContract>(R"({
  "kind":"MarketplaceContract", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "buyerOrg":"buyerOrg", "sellerOrg":"sellerOrg", "buyerName":"buyerName", "sellerName":"sellerName",
    "request":"request", "listing":"listing", "requestUID":"requestUID", "listingUID":"listingUID",
    "requestGeneration":7, "listingGeneration":7, "hardware":"hardware", "region":"region", "network":"network",
    "memoryGiB":3, "quantity":3, "startsAt":"2024-05-01T10:00:00Z", "endsAt":"2024-05-01T10:00:00Z",
    "expiresAt":"2024-05-01T10:00:00Z", "totalUSD":"1.25", "capacityUSD":"1.25", "costAllowanceUSD":"1.25",
    "terms":"terms"
  },
  "status":{
    "buyerConfirmedAt":"2024-05-01T10:00:00Z", "sellerConfirmedAt":"2024-05-01T10:00:00Z",
    "declinedAt":"2024-05-01T10:00:00Z", "declinedBy":"declinedBy", "buyerConfirmedBy":"buyerConfirmedBy",
    "sellerConfirmedBy":"sellerConfirmedBy"
  }
})"
  );
  // The buyer's authority check has a null checkedAt next to a company check with a real time, so
  // both forms of the same field are covered: null is read as unset and written as null again. The
  // research sits two levels below the status and holds its own list of sources, which tests
  // nested records and arrays together.
  expectRoundTrip<MarketplaceEntry>(R"({
  "kind":"MarketplaceEntry", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "intent":"intent", "title":"title", "company":"company", "contactEmail":"contactEmail", "hardware":"hardware",
    "quantity":3, "memoryGiB":3, "region":"region", "network":"network", "startsAt":"2024-05-01T10:00:00Z",
    "endsAt":"2024-05-01T10:00:00Z", "rateUSDPerUnitHour":"1.25", "minimumHours":3, "notes":"notes",
    "sourcing":{
      "website":"website", "legalName":"legalName", "registration":"registration", "topology":"topology",
      "unit":"unit", "gpusPerServer":3, "workload":"workload", "alternatives":"alternatives", "cpu":"cpu",
      "storage":"storage", "software":"software", "security":"security", "startTiming":"startTiming",
      "desiredHours":3, "timingFlexibility":"timingFlexibility", "contactName":"contactName",
      "contactRole":"contactRole", "procurementStage":"procurementStage"
    },
    "publish":true, "authorityConfirmed":true, "state":"state"
  },
  "status":{
    "intake":{"stage":"stage","outcome":"outcome","message":"message","generation":7,"updatedAt":"2024-05-01T10:00:00Z"},
    "notifiedGeneration":7,
    "buyer":{
      "researchAttempts":3, "generation":7, "fingerprint":"fingerprint", "emailVerifiedAt":"2024-05-01T10:00:00Z",
      "company":{"evidence":"evidence","checkedAt":"2024-05-01T10:00:00Z"},
      "authority":{"evidence":"evidence","checkedAt":null},
      "research":{
        "generation":7, "state":"state", "startedAt":"2024-05-01T10:00:00Z", "completedAt":"2024-05-01T10:00:00Z",
        "summary":"summary", "findings":["findings"], "questions":["questions"],
        "sources":[{"url":"url","kind":"kind","retrievedAt":"2024-05-01T10:00:00Z"}]
      }
    },
    "lastReservation":"lastReservation", "review":"review", "observedGeneration":7, "message":"message",
    "reviewedAt":"2024-05-01T10:00:00Z", "validUntil":"2024-05-01T10:00:00Z", "customerRateUSDPerUnitHour":"1.25",
    "costAllowanceUSDPerUnitHour":"1.25"
  }
})"
  );
  // A statusCode of 3 is no HTTP status, which shows that the number is stored without a range
  // check. The enabled flag is true here; the edge cases below cover false and absent.
  expectRoundTrip<WebhookEndpoint>(R"({
  "kind":"WebhookEndpoint", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{"url":"url","eventTypes":["eventTypes"],"projects":["projects"],"enabled":true,"description":"description"},
  "status":{
    "signingSecret":"signingSecret", "secretRotation":{"previousExpirationTime":"2024-05-01T10:00:00Z"},
    "lastDelivery":{"time":"2024-05-01T10:00:00Z","eventType":"eventType","statusCode":3,"attempt":3},
    "deliveries24h":{"succeeded":3,"failed":3}, "failingSince":"2024-05-01T10:00:00Z",
    "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}],
    "observedGeneration":7
  }
})"
  );
  // The same key k stands in data and in stringData, and both come back: the record keeps two
  // separate maps and does not merge one into the other. The data value must be proper Base64 with
  // its padding, because it is decoded to bytes on reading and encoded again on writing.
  expectRoundTrip<Secret>(R"({
  "kind":"Secret", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{"type":"type","data":{"k":"aGk="},"stringData":{"k":"stringData"}},
  "status":{
    "phase":"Running", "reason":"reason", "version":3, "keys":["keys"],
    "versions":[{"version":3,"createTime":"2024-05-01T10:00:00Z","createdBy":"createdBy","keys":["keys"]}],
    "lastUsedTime":"2024-05-01T10:00:00Z"
  }
})"
  );
  // The spec and status have no key that is written when empty, so this is the only place where
  // their three fields are seen in JSON.
  expectRoundTrip<ServiceAccount>(R"({
  "kind":"ServiceAccount", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{"scopes":["scopes"],"description":"description"}, "status":{"lastUsedTime":"2024-05-01T10:00:00Z"}
})"
  );
}

// As in the agents' edge cases, each sentence states a rule and its lambda checks it. Cases that
// expect a failure compare the whole message, so its wording, the path to the field and the type
// name are all fixed by the test.
TEST(BillingRecords, EdgeCases) {
  const Check cases[] = {
      {"a Secret's data is Base64 bytes, its string data plain text, both written with sorted keys",
       [] {
         SecretSpec s;
         // The keys are given out of order, b before a and z before y, so that sorted output can
         // be told apart from output in input order.
         ASSERT_TRUE(records::fromJSON(R"({"type":"Opaque","data":{"b":"aGk=","a":"AAE="},"stringData":{"z":"aGk=","y":"x"}})",
                                       s));
         // Four Base64 characters with one padding sign give two bytes, so aGk= becomes 'h' and
         // 'i'. Wrapping the comparison in EXPECT_TRUE reports only false on a failure, where
         // EXPECT_EQ would print both values.
         EXPECT_TRUE(s.Data["b"] == (records::Bytes{'h', 'i'}));
         // The first byte is zero, which must count as data and not end the value: AAE= is the two
         // bytes 0 and 1.
         EXPECT_TRUE(s.Data["a"] == (records::Bytes{0, 1}));
         // This is the same text that data decodes to two bytes, but under stringData it stays
         // four plain characters.
         EXPECT_TRUE(s.StringData["z"] == "aGk=");
         // Both maps are sorted on writing, a before b and y before z, and the bytes are encoded
         // back to the Base64 text they came from.
         EXPECT_EQ(records::toJSON(s), R"({"type":"Opaque","data":{"a":"AAE=","b":"aGk="},"stringData":{"y":"x","z":"aGk="}})");
       }},
      {"invalid Base64 in a Secret's data fails, naming data",
       [] {
         Secret secret;
         // The star is outside the Base64 alphabet. It is the second character of a*k=, and the
         // message counts from zero, hence byte 1.
         auto st = records::fromJSON(R"({"spec":{"data":{"k":"a*k="}}})", secret);
         // The result must hold a failure before error() is read on the next line, so this check
         // has to stop the case.
         ASSERT_FALSE(st);
         // The path begins with the type that holds the field, SecretSpec, followed by the way
         // down from the root, spec.data. It stops at the map and does not name the key k. The
         // type []uint8 is Go's name for a byte slice, as the message follows the wording of Go's
         // JSON package.
         EXPECT_EQ(st.error().what(),
                   "json: cannot unmarshal string into Go struct field SecretSpec.spec.data of type []uint8: "
                   "illegal base64 data at input byte 1");
       }},
      {"a present enabled: false is kept; an absent one is left out",
       [] {
         WebhookEndpointSpec w;
         ASSERT_TRUE(records::fromJSON(R"({"url":"https://hooks.example/k","enabled":false})", w));
         // The optional separates false from absent: an empty one would not equal an optional
         // holding false.
         EXPECT_EQ(w.Enabled, std::optional<bool>(false));
         EXPECT_EQ(records::toJSON(w), R"({"url":"https://hooks.example/k","enabled":false})");
         // The assignment in the argument empties the record and passes that same record on, so
         // the false from the first read cannot linger and be taken for a value of the second.
         ASSERT_TRUE(records::fromJSON(R"({"url":"https://hooks.example/k"})", w = {}));
         EXPECT_FALSE(w.Enabled.has_value());
         // With no value held, the key is left out rather than written as false, so reading the
         // text again would give the same absent state.
         EXPECT_EQ(records::toJSON(w), R"({"url":"https://hooks.example/k"})");
       }},
      {"a Budget's scope selects by labels and expressions; thresholds are integers",
       [] {
         BudgetSpec b;
         // This text is already in the form the writer produces, with no spaces and with keys in
         // the record's order, because the result is later compared with it directly. Changing the
         // layout or the key order here would break that comparison.
         const std::string in =
             R"({"limitUSD":"500.00","period":"Monthly","scope":{"selector":{"matchLabels":{"team":"ml"},)"
             R"("matchExpressions":[{"key":"env","operator":"NotIn","values":["dev","test"]},)"
             R"({"key":"gpu","operator":"Exists"}]}},"thresholds":[50,80,100]})";
         ASSERT_TRUE(records::fromJSON(in, b));
         // Both optionals are checked before the lines below reach through them. The && stops at a
         // missing scope, so the selector is not touched when there is nothing to hold it.
         ASSERT_TRUE(b.Scope.has_value() && b.Scope->Selector.has_value());
         EXPECT_EQ(b.Scope->Selector->matchExpressions.size(), 2u);
         // The member ends in an underscore because operator is a C++ keyword; the JSON key is
         // still plain "operator".
         EXPECT_EQ(b.Scope->Selector->matchExpressions[1].operator_, "Exists");
         EXPECT_EQ(b.Thresholds, (std::vector<std::int64_t>{50, 80, 100}));
         // Getting the same text back also shows that 500.00 keeps its zeros, that the Exists
         // expression gains no empty values key and that the thresholds keep their order.
         EXPECT_EQ(records::toJSON(b), in);
         // A fraction is refused, not rounded to 50 or 51. The read goes into the record filled
         // above, whose content is not looked at again after the failure.
         auto st = records::fromJSON(R"({"thresholds":[50.5]})", b);
         ASSERT_FALSE(st);
         // The root is the BudgetSpec itself, so the path is just the field name, with no spec
         // part as in the Secret's message. The position inside the array is not given.
         EXPECT_EQ(st.error().what(),
                   "json: cannot unmarshal number 50.5 into Go struct field BudgetSpec.thresholds of type int64");
       }},
      {"a TopUp's amount is written even when empty",
       [] {
         TopUp t;
         // Setting another field leaves the amount as the only empty one that is still written, so
         // its place before savePaymentMethod is checked too.
         t.spec.SavePaymentMethod = true;
         // Only the spec is encoded, so neither metadata nor status appears in the expected text.
         EXPECT_EQ(records::toJSON(t.spec), R"({"amountUSD":"","savePaymentMethod":true})");
       }},
  };
  runChecks(cases);
}

}  // namespace
}  // namespace kelvo::api::v1
