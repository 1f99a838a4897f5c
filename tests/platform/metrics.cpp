/*
 * Answers metric queries in the form of Prometheus's HTTP API from a list of series held in
 * memory. MetricsBook::set and clear change that list, while the route hands requests to
 * Impl::handle, which takes the project from the path and the query from the form or URL.
 * QueryParser turns the text into an aggregation, labels to group by, a metric and matchers;
 * handle then groups the matching values and reduces each group to one sample. The mutex guards
 * the series alone, so parsing and arithmetic run outside it.
 */
#include "tests/platform/metrics.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {

namespace {

using nlohmann::json;
using Labels = std::map<std::string, std::string>;

struct Series {
  std::string project;
  std::string metric;
  Labels labels;
  double value = 0;
};

// AGG by (LABEL, ...) (METRIC{LABEL="VALUE", ...})
struct Query {
  std::string aggregation;
  std::vector<std::string> by;
  std::string metric;
  Labels matchers;
};

class QueryParser {
 public:
  explicit QueryParser(std::string_view s) : s_(s) {}

  // Reads the query from left to right in one pass without going back. The first mismatch ends it
  // through bad, which fills err; on success err is left alone.
  std::optional<Query> parse(std::string& err) {
    Query q;
    q.aggregation = identifier();
    if (q.aggregation != "sum" && q.aggregation != "avg" && q.aggregation != "min" && q.aggregation != "max" &&
        q.aggregation != "count") {
      return bad(err, "unknown aggregation");
    }
    if (identifier() != "by" || !take('(')) return bad(err, "expected by (...)");
    // Commas are optional here, so "by (a b)" and "by (a,)" both pass. An empty "by ()" is
    // accepted too and puts all matching series into one group.
    while (!take(')')) {
      std::string l = identifier();
      if (l.empty()) return bad(err, "expected a label name");
      q.by.push_back(l);
      take(',');
    }
    if (!take('(')) return bad(err, "expected (");
    q.metric = identifier();
    if (q.metric.empty()) return bad(err, "expected a metric name");
    if (take('{')) {
      while (!take('}')) {
        std::string l = identifier();
        if (l.empty() || !take('=')) return bad(err, "expected LABEL=\"VALUE\"");
        auto v = quoted();
        if (!v) return bad(err, "bad string");
        // A label named twice keeps its last value.
        q.matchers[l] = *v;
        take(',');
      }
    }
    if (!take(')')) return bad(err, "expected )");
    skipSpace();
    if (pos_ != s_.size()) return bad(err, "unexpected text after the query");
    return q;
  }

 private:
  // The position is where reading stopped, counted from 1: for the query "foo" the name has been
  // consumed, so the message starts with "1:4:".
  std::optional<Query> bad(std::string& err, std::string_view what) {
    err = fmt::format("1:{}: parse error: {}", pos_ + 1, what);
    return std::nullopt;
  }
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n')) ++pos_;
  }
  // Skips blanks even when the character is not there, but consumes the character itself only on a
  // match.
  bool take(char c) {
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Returns an empty string, not an error, when no name stands here; callers check for that. A
  // leading digit is accepted.
  std::string identifier() {
    skipSpace();
    std::size_t b = pos_;
    // isalnum is undefined for negative values, which plain char can give for bytes above 127,
    // hence the cast.
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' || s_[pos_] == ':')) {
      ++pos_;
    }
    return std::string(s_.substr(b, pos_ - b));
  }
  // A double-quoted string with the escapes of Go's string literals.
  std::optional<std::string> quoted() {
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != '"') return std::nullopt;
    ++pos_;
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\\': case '"': case '\'': out += e; break;
        case 'x': case 'u': case 'U': {
          std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          if (pos_ + n > s_.size()) return std::nullopt;
          unsigned long v = 0;
          auto [p, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + n, v, 16);
          // All n characters must be digits: "\x1g" stops after one and is refused.
          if (ec != std::errc() || p != s_.data() + pos_ + n) return std::nullopt;
          pos_ += n;
          if (e == 'x') {
            out += static_cast<char>(v);
          } else {
            gotext::appendRune(out, static_cast<char32_t>(v));
          }
          break;
        }
        default: return std::nullopt;
      }
    }
    // The text ran out before the closing quote.
    if (pos_ >= s_.size()) return std::nullopt;
    ++pos_;
    return out;
  }


  std::string_view s_;
  std::size_t pos_ = 0;
};

// A sample value as Prometheus writes it: the shortest decimal without an
// exponent, "NaN", "+Inf" or "-Inf".
std::string valueText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Large enough for any finite double written without an exponent: the largest has 309 digits
  // before the point, and the smallest need well under 400 characters too, so ec needs no check.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, p);
}

Reply badData(const std::string& message) {
  return replyJSON(400, {{"status", "error"}, {"errorType", "bad_data"}, {"error", message}});
}

}  // namespace

struct MetricsBook::Impl {
  std::mutex mu;
  std::vector<Series> series;

  Reply handle(const Request& req) {
    // /metrics/v1/namespaces/PROJECT/api/v1/query
    constexpr std::string_view prefix = "/metrics/v1/namespaces/";
    constexpr std::string_view suffix = "/api/v1/query";
    std::string_view path = req.path;
    // The length test makes sure that prefix and suffix do not overlap and that a project of at
    // least one character lies between them; the subtraction below depends on it.
    if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size()) {
      return replyJSON(404, {{"status", "error"}, {"errorType", "not_found"}, {"error", "no such endpoint"}});
    }
    std::string project(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
    // A project is one path segment, so anything with a slash in between is a different endpoint.
    if (project.find('/') != std::string::npos) {
      return replyJSON(404, {{"status", "error"}, {"errorType", "not_found"}, {"error", "no such endpoint"}});
    }
    std::string text;
    if (req.method == "POST") {
      if (req.header("Content-Type") != "application/x-www-form-urlencoded") {
        return badData("expected a form body");
      }
      text = formValue(req.body, "query");
    } else if (req.method == "GET") {
      text = req.queryValue("query");
    } else {
      return replyJSON(405, {{"status", "error"}, {"errorType", "bad_data"}, {"error", "method not allowed"}});
    }
    if (text.empty()) return badData("invalid parameter \"query\": unknown position: parse error: no expression found in input");
    std::string err;
    auto q = QueryParser(text).parse(err);
    if (!q) return badData("invalid parameter \"query\": " + err);

    std::map<Labels, std::vector<double>> groups;
    {
      std::lock_guard lk(mu);
      for (const auto& s : series) {
        if (s.project != project || s.metric != q->metric) continue;
        bool match = true;
        for (const auto& [k, v] : q->matchers) {
          auto it = s.labels.find(k);
          // A label the series lacks counts as empty, so the matcher user="" selects series
          // without a user label.
          if ((it == s.labels.end() ? std::string() : it->second) != v) match = false;
        }
        if (!match) continue;
        Labels key;
        for (const auto& l : q->by) {
          // A grouping label the series lacks is left out of the key: by (user) collects series
          // without a user under an empty label set.
          if (auto it = s.labels.find(l); it != s.labels.end()) key[l] = it->second;
        }
        // Groups come into being only here, together with a value, so front() and the division for
        // avg below have at least one to work on.
        groups[key].push_back(s.value);
      }
    }
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Starts as an array so that a query matching nothing answers with an empty list and status
    // 200 rather than null.
    json result = json::array();
    for (const auto& [key, values] : groups) {
      double v = 0;
      if (q->aggregation == "count") {
        v = static_cast<double>(values.size());
      } else if (q->aggregation == "min" || q->aggregation == "max") {
        v = values.front();
        // fmin and fmax pass over NaN when the other value is a number, whereas in sum and avg one
        // NaN makes the whole result NaN.
        for (double x : values) v = q->aggregation == "min" ? std::fmin(v, x) : std::fmax(v, x);
      } else {
        for (double x : values) v += x;
        if (q->aggregation == "avg") v /= static_cast<double>(values.size());
      }
      // The time is in seconds, rounded to milliseconds: 1700000000.12345 becomes 1700000000.123.
      // The pair starts with a number, so it becomes a JSON array and not an object.
      result.push_back({{"metric", key}, {"value", {std::round(now * 1000) / 1000, valueText(v)}}});
    }
    return replyJSON(200, {{"status", "success"}, {"data", {{"resultType", "vector"}, {"result", result}}}});
  }
};

MetricsBook::MetricsBook() : impl_(std::make_shared<Impl>()) {}
MetricsBook::~MetricsBook() = default;

void MetricsBook::set(const std::string& project, const std::string& metric, Labels labels, double value) {
  std::lock_guard lk(impl_->mu);
  // Project, metric and the full label set identify a series. Setting it again replaces the value,
  // so count does not see it twice.
  for (auto& s : impl_->series) {
    if (s.project == project && s.metric == metric && s.labels == labels) {
      s.value = value;
      return;
    }
  }
  impl_->series.push_back({project, metric, std::move(labels), value});
}

void MetricsBook::clear() {
  std::lock_guard lk(impl_->mu);
  impl_->series.clear();
}

namespace {

}  // namespace

std::shared_ptr<MetricsBook> sharedMetricsBook(Server& s) {
  return s.module<MetricsBook>([&] {
    auto book = std::make_shared<MetricsBook>();
    // Holds impl_ rather than the book, so the series stay alive as long as the route. No method
    // is named because handle distinguishes POST and GET and answers others with 405.
    s.route("", "/metrics/v1/", [impl = book->impl_](const Request& req) -> std::optional<Reply> {
      return impl->handle(req);
    });
    return book;
  });
}

// The reference outlives the temporary shared_ptr, so it depends on the server holding the book.
MetricsBook& metrics(Server& s) { return *sharedMetricsBook(s); }

void installMetrics(Server& s) { (void)metrics(s); }

}  // namespace kelvo::emulator
