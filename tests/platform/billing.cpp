/*
 * Plays the billing side of the platform: one account with a balance, top-ups paid on browser
 * pages, promo codes, partner deals, and reports of usage and transactions. Accounts, top-ups,
 * transactions and usage records are objects in the server's store; Billing::Impl adds only the
 * test's switches and code tables, guarded by its mutex. A top-up is stored as Pending with a
 * checkout URL, and opening that URL credits the account, writes a Transaction and marks the
 * top-up Succeeded. Meanwhile an observer turns each ended Job into a UsageRecord, which the
 * report routes filter by time and field and can sum into groups.
 */
#include "tests/platform/billing.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <optional>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAccountPath = "/apis/kelvo.dev/v1/billingaccounts/default";
constexpr std::string_view kTopUpsPath = "/apis/kelvo.dev/v1/topups";
// Used both to register the route and, in report, to compare the whole request path, so a path
// that goes on to a single record is left to the store.
constexpr std::string_view kUsagePath = "/apis/kelvo.dev/v1/usagerecords";
constexpr std::string_view kTransactionsPath = "/apis/kelvo.dev/v1/transactions";
constexpr std::string_view kApiVersion = "kelvo.dev/v1";

Reply page(int status, const std::string& text) {
  Reply r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body = "<!doctype html><title>Checkout</title><p>" + text + "</p>";
  return r;
}

Reply redirect(const std::string& location) {
  // Status 303 makes the browser fetch the new location with GET.
  Reply r = page(303, "See " + location);
  r.headers.emplace_back("Location", location);
  return r;
}

std::string nowRFC3339() { return gotext::formatRFC3339(std::chrono::system_clock::now()); }

// Decimal dollar texts in billionths, so the emulator can add what it
// credits; the client never does.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  // Worked example: "12.5" collects the digits 125 with one fraction digit, then eight more
  // multiplications by ten give 12500000000. An empty text, a lone sign, a second point or any
  // other character gives nullopt.
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t units = 0;
  // -1 means that no point has been seen yet; from the point on it counts the fraction digits
  // taken.
  int fraction = -1;
  for (char c : s) {
    if (c == '.' && fraction < 0) {
      fraction = 0;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    // Digits past the ninth are dropped without rounding, but they have already been checked to be
    // digits.
    if (fraction >= 9) continue;
    units = units * 10 + (c - '0');
    if (fraction >= 0) ++fraction;
  }
  // Scales up to nine decimals, whatever number was written: "3" is multiplied nine times and
  // "0.25" seven times.
  for (int i = fraction < 0 ? 0 : fraction; i < 9; ++i) units *= 10;
  return negative ? -units : units;
}

// At least two decimals, no trailing zeros past them.
std::string formatDecimal(std::int64_t units, int minDecimals = 2) {
  // The sign is set aside first, so quotient and remainder are taken from a non-negative number
  // and amounts between -1 and 0 keep their minus: -500000000 gives "-0.50".
  bool negative = units < 0;
  std::uint64_t u = negative ? static_cast<std::uint64_t>(-units) : static_cast<std::uint64_t>(units);
  // Padded to nine digits, because leading zeros count in a fraction: 50000000 billionths is
  // "050000000", which the loop below trims to "05".
  std::string frac = fmt::format("{:09d}", u % 1000000000ULL);
  while (frac.size() > static_cast<std::size_t>(minDecimals) && frac.back() == '0') frac.pop_back();
  std::string out = (negative ? "-" : "") + std::to_string(u / 1000000000ULL);
  // With minDecimals 0 a whole number loses its entire fraction, and the point must go with it:
  // 3000000000 gives "3".
  if (!frac.empty()) out += "." + frac;
  return out;
}

// A missing, non-string or unreadable amount counts as zero, so the first credit works on an
// account without the field. "10.00" and "2.5" give "12.50".
std::string addDecimal(const json& a, std::string_view b) {
  std::int64_t x = a.is_string() ? parseDecimal(a.get<std::string>()).value_or(0) : 0;
  return formatDecimal(x + parseDecimal(b).value_or(0));
}

// The value at a dotted path of obj, or null.
json at(const json& obj, std::string_view path) {
  const json* cur = &obj;
  while (true) {
    // Each round takes one key off the front: "spec.amountUSD" looks up spec, then amountUSD. A
    // key that itself holds a dot cannot be reached this way.
    auto dot = path.find('.');
    std::string key(path.substr(0, dot));
    // Anything on the way that is missing or not an object ends in null rather than an exception,
    // so callers can probe a client's body freely.
    if (!cur->is_object() || !cur->contains(key)) return json();
    cur = &(*cur)[key];
    if (dot == std::string_view::npos) return *cur;
    path.remove_prefix(dot + 1);
  }
}

// Gives selectors and group sums one text form to work with: a number 5 becomes "5", and null or a
// missing value becomes "".
std::string textOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A --since or --until value as a time: a whole number of hours, days or
// weeks back from now, a date (midnight UTC) or an RFC 3339 time.
std::optional<TimePoint> rangeTime(const std::string& v) {
  // Tested first, since an RFC 3339 time ends in Z or in the digits of its offset and cannot be
  // mistaken for a duration. "2w" is 2 * 168 = 336 hours back from now.
  if (v.size() > 1 && (v.back() == 'h' || v.back() == 'd' || v.back() == 'w')) {
    auto n = gotext::parseInt(std::string_view(v).substr(0, v.size() - 1));
    if (!n || *n < 0) return std::nullopt;
    std::int64_t hours = *n * (v.back() == 'h' ? 1 : v.back() == 'd' ? 24 : 24 * 7);
    return std::chrono::system_clock::now() - std::chrono::hours(hours);
  }
  // Ten characters is the length of YYYY-MM-DD, which the added time turns into a full RFC 3339
  // value for the parser.
  if (v.size() == 10) {
    auto t = gotext::parseRFC3339(v + "T00:00:00Z");
    if (!t) return std::nullopt;
    return *t;
  }
  auto t = gotext::parseRFC3339(v);
  if (!t) return std::nullopt;
  return *t;
}

// The objects of a report collection inside the request's range and field
// selector; the error reply of a bad query value otherwise.
std::variant<std::vector<json>, Reply> selected(Server& s, const Request& req, std::string_view kind,
                                                std::string_view timeField) {
  std::optional<TimePoint> since, until;
  // Both bounds go through the same parsing; key names the query value in the error and slot is
  // where the result goes.
  for (auto [key, slot] : {std::pair<const char*, std::optional<TimePoint>*>{"since", &since}, {"until", &until}}) {
    std::string v = req.queryValue(key);
    if (v.empty()) continue;
    *slot = rangeTime(v);
    if (!*slot) return replyStatus(400, "BadRequest", fmt::format("{} {} is not a duration or a time", key, gotext::quote(v)));
  }
  std::vector<std::pair<std::string, std::string>> terms;
  if (std::string sel = req.queryValue("fieldSelector"); !sel.empty()) {
    std::size_t start = 0;
    // The comparison is <= so that a trailing comma is seen as an empty last term and refused with
    // 400, like any other term without a key and =.
    while (start <= sel.size()) {
      auto comma = sel.find(',', start);
      std::string term = sel.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      auto eq = term.find('=');
      if (eq == std::string::npos || eq == 0) {
        return replyStatus(400, "BadRequest", fmt::format("invalid field selector term {}", gotext::quote(term)));
      }
      terms.emplace_back(term.substr(0, eq), term.substr(eq + 1));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::vector<json> out;
  for (auto& obj : s.list(kApiVersion, kind)) {
    auto t = gotext::parseRFC3339(textOf(at(obj, timeField)));
    // An object without a readable time cannot be placed in a range and is left out, but it stays
    // in when no range is asked for. This check also makes the *t below valid.
    if ((since || until) && !t) continue;
    if (since && *t < *since) continue;
    // The range includes since and excludes until, so two adjoining ranges never report the same
    // object twice.
    if (until && *t >= *until) continue;
    bool match = true;
    for (const auto& [k, v] : terms) {
      // All terms must match. A field that is absent reads as "", so a term such as "rank="
      // selects the objects without that field.
      if (textOf(at(obj, k)) != v) match = false;
    }
    if (match) out.push_back(std::move(obj));
  }
  return out;
}

// The UsageSummary of records by the request's group keys, rows in the
// order of their keys.
std::variant<json, Reply> summary(const std::vector<json>& records, const std::string& groupBy) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (true) {
    auto comma = groupBy.find(',', start);
    keys.push_back(groupBy.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Maps a group key to its path in the record. The key kind means the metered object's kind,
  // since the record's own kind is UsageRecord for every row.
  static const std::map<std::string, std::string, std::less<>> paths = {
      {"project", "project"}, {"kind", "object.kind"},   {"meter", "meter"}, {"segment", "segment"},
      {"offering", "offering"}, {"rank", "rank"},
  };
  struct Sum {
    json group;
    std::int64_t quantity = 0;
    std::int64_t amount = 0;
  };
  std::map<std::string, Sum> sums;
  for (const auto& r : records) {
    json group = json::object();
    for (const auto& k : keys) {
      json v;
      if (k == "day") {
        // The day is the first ten characters of the period's start, as written, with no
        // conversion between time zones.
        std::string start = textOf(r.value("periodStartTime", json()));
        if (start.size() >= 10) v = start.substr(0, 10);
      } else if (k.starts_with("label:")) {
        // Label keys hold dots and slashes: looked up whole.
        json labels = at(r, "metadata.labels");
        if (labels.is_object() && labels.contains(k.substr(6))) v = labels[k.substr(6)];
      } else if (auto p = paths.find(k); p != paths.end()) {
        v = at(r, p->second);
      } else {
        return replyStatus(400, "BadRequest", fmt::format("groupBy {} is not a group key", gotext::quote(k)));
      }
      // A record that lacks a value still counts: its group just leaves out that key. If it has
      // none of them, it lands in the row whose group is {}.
      if (!v.is_null()) group[k] = v;
    }
    // The serialized group is the map key. Object members are sorted by name, so equal groups give
    // equal text, and the rows come out in the order of that text.
    Sum& s = sums[group.dump()];
    s.group = group;
    // Added up as integer billionths, so no rounding error builds up: amounts of "0.10" and "0.20"
    // give exactly "0.30". Unreadable values add nothing.
    s.quantity += parseDecimal(textOf(r.value("quantity", json()))).value_or(0);
    s.amount += parseDecimal(textOf(r.value("amountUSD", json()))).value_or(0);
  }
  json rows = json::array();
  for (auto& [_, s] : sums) {
    // Quantities are written without forced decimals ("5", "1.5"), dollar amounts with at least
    // two ("0.30").
    rows.push_back({{"group", s.group}, {"quantity", formatDecimal(s.quantity, 0)}, {"amountUSD", formatDecimal(s.amount)}});
  }
  return json{{"apiVersion", kApiVersion}, {"kind", "UsageSummary"}, {"rows", std::move(rows)}};
}

std::string randomSuffix() {
  // The generator is shared by all servers of the process and its state changes with each draw,
  // hence a mutex of its own.
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  static constexpr char alphabet[] = "bcdfghjklmnpqrstvwxz2456789";
  std::lock_guard lk(mu);
  std::string s;
  // sizeof counts the closing NUL of the literal, and the - 1 keeps it from being drawn.
  for (int i = 0; i < 5; ++i) s += alphabet[rng() % (sizeof(alphabet) - 1)];
  return s;
}

ResourceInfo orgResource(std::string kind, std::string resource, std::vector<std::string> verbs,
                         std::vector<std::string> subresources = {}) {
  ResourceInfo info;
  info.group = "kelvo.dev";
  info.version = "v1";
  info.kind = std::move(kind);
  info.resource = std::move(resource);
  // Drops the last letter ("usagerecords" becomes "usagerecord"), so this helper fits only
  // resource names whose plural is a plain s. The resource name must already be moved into info
  // here.
  info.singular = info.resource.substr(0, info.resource.size() - 1);
  // Billing objects belong to no project, which is why the lookups in this code pass an empty
  // namespace.
  info.namespaced = false;
  info.verbs = std::move(verbs);
  info.categories = {"billing"};
  info.subresources = std::move(subresources);
  return info;
}

}  // namespace

// Shared by the Billing handle and the route handlers. It holds the server by reference, so the
// server must outlive it.
struct Billing::Impl {
  explicit Impl(Server& s) : server(s) {}

  Server& server;
  // Guards the two switches and the three maps below. Store objects are read and written through
  // the server, not under this lock.
  std::mutex mu;
  bool hold = false;
  bool waitForReturn = false;
  std::map<std::string, json> promoCodes;
  std::map<std::string, std::string> offers;     // code → title
  std::map<std::string, std::string> requested;  // code → note

  json account() { return server.get(kApiVersion, "BillingAccount", "", "default").value_or(json::object()); }

  // Fills in the object it is given and stores nothing; the caller has to put it. The name must be
  // set by then, because it becomes the last part of the URL.
  void checkout(json& topUp) {
    topUp["status"]["checkoutURL"] = server.baseURL() + "/pay/checkout/" + topUp["metadata"]["name"].get<std::string>();
    topUp["status"]["expirationTime"] = gotext::formatRFC3339(std::chrono::system_clock::now() + 30min);
  }

  void saveCard(json& acct) {
    acct["status"]["paymentMethod"] = {{"brand", "Visa"}, {"last4", "4242"}};
    // Conditions are keyed by type, so the old PaymentMethodPresent entry is dropped before the
    // new one goes in; otherwise the seeded "False" would stay beside "True". Conditions of other
    // types are kept in their order. The caller stores the account.
    json conditions = json::array();
    if (acct["status"].contains("conditions") && acct["status"]["conditions"].is_array()) {
      for (const auto& c : acct["status"]["conditions"]) {
        if (!(c.is_object() && c.value("type", "") == "PaymentMethodPresent")) conditions.push_back(c);
      }
    }
    conditions.push_back({{"type", "PaymentMethodPresent"}, {"status", "True"}});
    acct["status"]["conditions"] = std::move(conditions);
  }

  std::optional<Reply> createTopUp(const Request& req) {
    // nullopt declines the request, so only a POST to the collection itself creates a top-up.
    if (req.path != kTopUpsPath) return std::nullopt;
    json obj = json::parse(req.body, nullptr, false);
    // The amount has to be a JSON string: 25 as a number is refused with 422, "25.00" is taken. A
    // body that does not parse fails the first test.
    if (!obj.is_object() || !obj.contains("spec") || !at(obj, "spec.amountUSD").is_string()) {
      return replyStatus(422, "Invalid", "TopUp is invalid: spec.amountUSD: Required value");
    }
    std::string name = textOf(at(obj, "metadata.name"));
    // An explicit name wins; otherwise the client's generateName gets five random characters
    // appended, so "topup-" becomes something like "topup-x7k2m".
    if (name.empty()) name = textOf(at(obj, "metadata.generateName")) + randomSuffix();
    obj["metadata"]["name"] = name;
    obj["metadata"].erase("generateName");
    // Replaces whatever status the client sent, so a top-up cannot be created as already paid.
    obj["status"] = {{"phase", "Pending"}};
    bool held;
    {
      std::lock_guard lk(mu);
      held = hold;
    }
    // A held top-up is stored without a checkoutURL. The client has to wait until attachCheckout
    // adds one.
    if (!held) checkout(obj);
    if (auto st = server.put(obj); !st) return replyStatus(500, "InternalError", st.error().what());
    // Read back from the store, so the answer shows the object as stored, not as it was sent.
    return replyJSON(201, *server.get(kApiVersion, "TopUp", "", name));
  }

  Reply pay(const Request& req) {
    std::string name = req.path.substr(std::string_view("/pay/checkout/").size());
    bool returned = name.ends_with("/returned");
    // With the suffix cut off, both "/pay/checkout/NAME" and "/pay/checkout/NAME/returned" lead to
    // the same top-up.
    if (returned) name.resize(name.size() - std::string_view("/returned").size());
    auto topUp = server.get(kApiVersion, "TopUp", "", name);
    if (!topUp) return page(404, "No such checkout.");
    json& t = *topUp;
    // Only a Pending top-up can be settled, so reloading the page after payment answers 409 and
    // does not credit the amount again.
    if (textOf(at(t, "status.phase")) != "Pending") return page(409, "This checkout is over.");
    bool deferred;
    {
      std::lock_guard lk(mu);
      deferred = waitForReturn;
    }
    // With settleOnReturn on, the first visit only sends the browser on and the top-up stays
    // Pending; the visit ending in /returned goes through to the crediting below. A cancel is
    // never deferred.
    if (deferred && !returned && req.queryValue("cancel").empty()) {
      std::string back = textOf(at(t, "spec.successURL"));
      return back.empty() ? page(200, "Paid.") : redirect(back);
    }
    // Any non-empty cancel value counts. The top-up ends as Failed with reason Canceled, and the
    // account is left alone.
    if (!req.queryValue("cancel").empty()) {
      t["status"]["phase"] = "Failed";
      t["status"]["reason"] = "Canceled";
      (void)server.put(t);
      std::string back = textOf(at(t, "spec.cancelURL"));
      return back.empty() ? page(200, "Canceled.") : redirect(back);
    }
    std::string amount = textOf(at(t, "spec.amountUSD"));
    json acct = account();
    // A balance of "5.00" and a top-up of "10.00" make "15.00", which goes into both the account
    // and the transaction's balanceAfterUSD.
    std::string available = addDecimal(at(acct, "status.availableUSD"), amount);
    acct["status"]["availableUSD"] = available;
    acct["status"]["purchasedUSD"] = addDecimal(at(acct, "status.purchasedUSD"), amount);
    // Compared with the JSON value true, so a missing field or the string "true" saves no card.
    if (at(t, "spec.savePaymentMethod") == json(true)) saveCard(acct);
    (void)server.put(acct);
    (void)server.put({{"apiVersion", kApiVersion},
                      {"kind", "Transaction"},
                      {"metadata", {{"name", "txn-" + name}}},
                      {"time", nowRFC3339()},
                      {"type", "TopUp"},
                      {"amountUSD", amount},
                      {"balanceAfterUSD", available},
                      {"reference", {{"kind", "TopUp"}, {"name", name}}},
                      {"bucket", {{"kind", "Purchased"}}},
                      {"description", "Checkout top-up"}});
    // The top-up is stored last, after the account and the transaction. A client that polls until
    // it sees Succeeded then finds the new balance and the transaction already in place.
    t["status"]["phase"] = "Succeeded";
    t["status"]["creditedUSD"] = amount;
    t["status"]["paidTime"] = nowRFC3339();
    t["status"]["receiptURL"] = server.baseURL() + "/pay/receipts/" + name;
    (void)server.put(t);
    std::string back = textOf(at(t, "spec.successURL"));
    return back.empty() ? page(200, "Paid.") : redirect(back);
  }

  // Serves the subresources of the account for every method and checks the method itself. Any
  // combination not handled here, and the account object itself, is declined with nullopt.
  std::optional<Reply> accountRoute(const Request& req) {
    std::string prefix = std::string(kAccountPath) + "/";
    if (!req.path.starts_with(prefix)) return std::nullopt;
    std::string sub = req.path.substr(prefix.size());
    // A malformed body becomes a discarded value, from which at reads null. The request then fails
    // below as an empty type or code, without an exception.
    json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (sub == "sessions" && req.method == "POST") {
      std::string type = textOf(at(body, "type"));
      if (type == "Portal") return replyJSON(201, {{"url", server.baseURL() + "/pay/portal"}});
      if (type == "PaymentMethodSetup") return replyJSON(201, {{"url", server.baseURL() + "/pay/setup"}});
      return replyStatus(400, "BadRequest", fmt::format("session type {} is not Portal or PaymentMethodSetup", gotext::quote(type)));
    }
    if (sub == "redemptions" && req.method == "POST") {
      std::string code = textOf(at(body, "code"));
      std::lock_guard lk(mu);
      auto it = promoCodes.find(code);
      if (it == promoCodes.end()) return replyStatus(404, "NotFound", fmt::format("promo code {} is not valid", gotext::quote(code)));
      // The reply is the one the test registered, and the code is not used up: redeeming it again
      // gives the same answer. The account's balance does not change here.
      return replyJSON(201, it->second);
    }
    if (sub == "deals" && req.method == "GET") {
      std::lock_guard lk(mu);
      json items = json::array();
      for (const auto& [code, title] : offers) {
        // The state is worked out on each listing: an offer is PendingReview once its code has
        // been requested and Available before that.
        json item = {{"code", code}, {"title", title}, {"state", requested.contains(code) ? "PendingReview" : "Available"}};
        items.push_back(std::move(item));
      }
      return replyJSON(200, {{"items", std::move(items)}});
    }
    if (sub == "deals" && req.method == "POST") {
      std::string code = textOf(at(body, "code"));
      std::lock_guard lk(mu);
      auto it = offers.find(code);
      if (it == offers.end()) return replyStatus(404, "NotFound", fmt::format("partner offer {} not found", gotext::quote(code)));
      // Asking again for the same offer replaces the note and answers 201 as before.
      requested[code] = textOf(at(body, "note"));
      return replyJSON(201, {{"code", code}, {"title", it->second}, {"state", "PendingReview"}});
    }
    return std::nullopt;
  }

  std::optional<Reply> report(const Request& req, std::string_view path, std::string_view kind,
                              std::string_view timeField) {
    // Named objects, watches and table listings are the store's.
    if (req.path != path || !req.queryValue("watch").empty() ||
        req.header("Accept").find("as=Table") != std::string::npos) {
      return std::nullopt;
    }
    auto chosen = selected(server, req, kind, timeField);
    if (auto* r = std::get_if<Reply>(&chosen)) return *r;
    auto& items = std::get<std::vector<json>>(chosen);
    // Only usage can be grouped. The range and selector have been applied by now, so the rows add
    // up just the chosen records; on transactions a groupBy is ignored.
    if (std::string groupBy = req.queryValue("groupBy"); !groupBy.empty() && kind == "UsageRecord") {
      auto s = summary(items, groupBy);
      if (auto* r = std::get_if<Reply>(&s)) return *r;
      return replyJSON(200, std::get<json>(s));
    }
    return replyJSON(200, {{"apiVersion", kApiVersion},
                           {"kind", std::string(kind) + "List"},
                           {"metadata", json::object()},
                           {"items", items}});
  }
};

// Read on each visit of a checkout page, so a change also affects top-ups that are already
// waiting.
void Billing::settleOnReturn(bool wait) {
  std::lock_guard lk(impl_->mu);
  impl_->waitForReturn = wait;
}

// Looked at only when a top-up is created. Turning it off gives no URL to the ones already held;
// those need attachCheckout.
void Billing::holdCheckouts(bool hold) {
  std::lock_guard lk(impl_->mu);
  impl_->hold = hold;
}

// Completes a top-up created while checkouts were held, with an expiration time that runs 30
// minutes from this call. Fails if no top-up has that name.
Status Billing::attachCheckout(const std::string& name) {
  auto t = impl_->server.get(kApiVersion, "TopUp", "", name);
  if (!t) return fail(errorf("no TopUp {}", name));
  impl_->checkout(*t);
  return impl_->server.put(*t);
}

void Billing::addPromoCode(const std::string& code, const json& reply) {
  std::lock_guard lk(impl_->mu);
  impl_->promoCodes[code] = reply;
}

// Adding a code again changes its title but keeps any request already made for it, so the offer
// still lists as PendingReview.
void Billing::addPartnerOffer(const std::string& code, const std::string& title) {
  std::lock_guard lk(impl_->mu);
  impl_->offers[code] = title;
}

namespace {

// The account, the billing kinds and their routes of one server.
std::shared_ptr<Billing> installAccount(Server& s) {
  auto impl = std::make_shared<Billing::Impl>(s);
  // Clients may only read usage records and transactions; the emulator writes them itself through
  // the server's put.
  const std::vector<std::string> readOnly{"get", "list", "watch"};
  s.addResource(orgResource("BillingAccount", "billingaccounts", {"get", "list", "patch", "update", "watch"},
                            {"deals", "redemptions", "sessions"}));
  s.addResource(orgResource("UsageRecord", "usagerecords", readOnly));
  s.addResource(orgResource("Transaction", "transactions", readOnly));
  (void)s.put({{"apiVersion", kApiVersion},
               {"kind", "BillingAccount"},
               {"metadata", {{"name", "default"}}},
               {"spec", {{"autoRecharge", {{"enabled", false}}}}},
               {"status",
                {{"availableUSD", "0.00"},
                 {"purchasedUSD", "0.00"},
                 {"grantsUSD", "0.00"},
                 {"pendingUSD", "0.00"},
                 {"arrearsUSD", "0.00"},
                 {"monthToDate", {{"spentUSD", "0.00"}}},
                 {"conditions", json::array({{{"type", "PaymentMethodPresent"}, {"status", "False"}}})}}}});

  // Each Job that ends is metered: one UsageRecord of its compute seconds,
  // free on this machine, so the usage reports show the work done here.
  s.observe([srv = &s](const std::string& type, const json& obj) {
    if (type == "DELETED" || obj.value("kind", "") != "Job" || !obj.contains("status") || !obj["status"].is_object()) {
      return;
    }
    const std::string phase = obj["status"].value("phase", "");
    // Jobs are seen here on every change, and those still waiting or running are passed over until
    // they reach one of the three final phases.
    if (phase != "Succeeded" && phase != "Failed" && phase != "Cancelled") return;
    const std::string ns = obj["metadata"].value("namespace", "");
    const std::string name = obj["metadata"].value("name", "");
    const std::string record = "usage-" + ns + "-" + name;
    // The record's name is derived from the Job's project and name, so further changes to an ended
    // Job find the record and do not meter it twice.
    if (srv->get(kApiVersion, "UsageRecord", "", record)) return;
    const std::string now = srv->timestamp();
    // Metering runs from the Job's creation to the moment its end is first seen here. Without a
    // creation time both ends are now, which counts as one second.
    const std::string start = obj["metadata"].value("creationTimestamp", now);
    auto seconds = [](const std::string& t) -> long long {
      std::tm tm{};
      if (strptime(t.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return 0;
      // timegm reads the fields as UTC, matching the Z in the format, so the machine's time zone
      // has no influence.
      return static_cast<long long>(timegm(&tm));
    };
    // At least one second is charged: a Job that ends 90 seconds after its creation counts 90, one
    // that ends within the same second counts 1.
    long long used = std::max(1LL, seconds(now) - seconds(start));
    (void)srv->put({{"apiVersion", kApiVersion},
                    {"kind", "UsageRecord"},
                    {"metadata", {{"name", record}}},
                    {"periodStartTime", start},
                    {"project", ns},
                    {"object", {{"kind", "Job"}, {"name", name}, {"project", ns}}},
                    {"meter", "ComputeSeconds"},
                    {"unit", "s"},
                    {"quantity", std::to_string(used)},
                    {"amountUSD", "0.00"}});
  });

  // Each handler holds its own reference to impl, so the state lasts as long as the routes do.
  s.route("POST", std::string(kTopUpsPath), [impl](const Request& req) { return impl->createTopUp(req); });
  // The empty method registers the route for all methods, because accountRoute tells GET and POST
  // apart for the same path.
  s.route("", std::string(kAccountPath) + "/", [impl](const Request& req) { return impl->accountRoute(req); });
  s.route("GET", std::string(kUsagePath), [impl](const Request& req) {
    return impl->report(req, kUsagePath, "UsageRecord", "periodStartTime");
  });
  s.route("GET", std::string(kTransactionsPath), [impl](const Request& req) {
    return impl->report(req, kTransactionsPath, "Transaction", "time");
  });
  s.route("GET", "/pay/", [impl](const Request& req) -> std::optional<Reply> {
    if (req.path.starts_with("/pay/checkout/")) return impl->pay(req);
    // Saves the card as soon as the page is opened, with no top-up involved. This is the URL that
    // a PaymentMethodSetup session hands out.
    if (req.path == "/pay/setup") {
      json acct = impl->account();
      impl->saveCard(acct);
      (void)impl->server.put(acct);
      return page(200, "Card saved.");
    }
    if (req.path == "/pay/portal") return page(200, "Billing portal.");
    return page(404, "Not found.");
  });
  return std::make_shared<Billing>(impl);
}

}  // namespace

// installAccount registers routes and an observer and seeds the account each time it runs, so it
// must be reached only through module, not called directly.
Billing& billing(Server& s) { return *s.module<Billing>([&] { return installAccount(s); }); }

void installBilling(Server& s) { (void)billing(s); }

}  // namespace kelvo::emulator
