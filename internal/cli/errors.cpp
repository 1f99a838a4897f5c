/*
 * Turns failed server answers into errors and prints them in one form. statusCapture sits in the
 * HTTP transport and, through captureStatus, hands the Status decoded from an error answer to the
 * App. When a command fails, printError takes that last failure, and renderError uses it to add
 * the fix, docs and request id that the library's own error lacks. statusFromBody builds an error
 * straight from a body, and Decoder does the tolerant JSON reading beneath both.
 */
#include "internal/cli/errors.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "internal/cli/app.h"
#include "internal/json/json.h"
#include "internal/kube/restconfig.h"

namespace kelvo::cli {
namespace {

// 1 MiB: the most that captureStatus collects from one answer.
constexpr std::size_t kCaptureLimit = 1 << 20;

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Decodes the way Go's encoding/json fills a struct: keys match the field
// names case-insensitively, unknown keys and nulls are skipped, and a value
// of the wrong type marks the decode failed while the other fields are kept.
class Decoder {
 public:
  // Cleared by the first value of a wrong type, and nothing here sets it back, so use a new
  // Decoder for each document.
  bool ok = true;

  void text(const json::Value& v, std::string& out) {
    if (v.is_null()) return;
    if (v.is_string()) {
      out = v.get<std::string>();
    } else {
      ok = false;
    }
  }
  void integer(const json::Value& v, std::int64_t& out) {
    if (v.is_null()) return;
    // A number with a fraction or exponent, such as 404.0, parses as floating point and is refused
    // here.
    if (v.is_number_integer() || v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
    } else {
      ok = false;
    }
  }

  template <class F>
  void fields(const json::Value& obj, F&& field) {
    if (obj.is_null()) return;
    if (!obj.is_object()) {
      ok = false;
      return;
    }
    for (auto it = obj.begin(); it != obj.end(); ++it) field(it.key(), it.value());
  }

  void cause(const json::Value& v, StatusCause& c) {
    fields(v, [&](const std::string& k, const json::Value& x) {
      if (asciiEqualFold(k, "reason")) text(x, c.reason);
      else if (asciiEqualFold(k, "message")) text(x, c.message);
      else if (asciiEqualFold(k, "field")) text(x, c.field);
    });
  }

  void details(const json::Value& v, std::optional<StatusDetails>& out) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      ok = false;
      return;
    }
    // Starts from what is already there, because keys that differ just in case, such as details
    // and Details, both land here and the later one adds to the earlier.
    StatusDetails d = out.value_or(StatusDetails{});
    fields(v, [&](const std::string& k, const json::Value& x) {
      if (asciiEqualFold(k, "name")) text(x, d.name);
      else if (asciiEqualFold(k, "group")) text(x, d.group);
      else if (asciiEqualFold(k, "kind")) text(x, d.kind);
      else if (asciiEqualFold(k, "uid")) text(x, d.uid);
      else if (asciiEqualFold(k, "retryAfterSeconds")) integer(x, d.retryAfterSeconds);
      else if (asciiEqualFold(k, "causes")) {
        if (x.is_null()) return;
        if (!x.is_array()) {
          ok = false;
          return;
        }
        // A repeated list replaces the earlier one. A null element still yields a cause, with its
        // fields empty.
        d.causes.clear();
        for (const auto& c : x) {
          StatusCause sc;
          cause(c, sc);
          d.causes.push_back(std::move(sc));
        }
      }
    });
    out = std::move(d);
  }

  void status(const json::Value& v, apiStatus& st) {
    fields(v, [&](const std::string& k, const json::Value& x) {
      if (asciiEqualFold(k, "kind")) text(x, st.kind);
      else if (asciiEqualFold(k, "apiVersion")) text(x, st.apiVersion);
      else if (asciiEqualFold(k, "status")) text(x, st.status);
      else if (asciiEqualFold(k, "message")) text(x, st.message);
      else if (asciiEqualFold(k, "reason")) text(x, st.reason);
      else if (asciiEqualFold(k, "code")) integer(x, st.code);
      else if (asciiEqualFold(k, "details")) details(x, st.details);
      else if (asciiEqualFold(k, "fix")) text(x, st.fix);
      else if (asciiEqualFold(k, "docs")) text(x, st.docs);
      else if (asciiEqualFold(k, "requestId")) text(x, st.requestId);
    });
  }
};

// Fills st from body; false when the body is not JSON or does not fit.
bool decodeInto(std::string_view body, apiStatus& st) {
  // st may be partly filled even when the result is false; statusFromBody goes on to use those
  // fields, while captureStatus drops them.
  auto v = json::parse(body);
  if (!v) return false;
  Decoder d;
  d.status(*v, st);
  return d.ok;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// v1, v2beta3, v1alpha1: the version forms of Kubernetes-style APIs.
bool isKubeVersion(std::string_view v) {
  // Reads a number without a leading zero and moves i past it; v0 therefore fails.
  auto digits = [&](std::size_t& i) {
    std::size_t start = i;
    if (i >= v.size() || v[i] < '1' || v[i] > '9') return false;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    return i > start;
  };
  std::size_t i = 0;
  if (v.empty() || v[0] != 'v') return false;
  ++i;
  if (!digits(i)) return false;
  if (i == v.size()) return true;
  for (std::string_view stage : {"alpha", "beta"}) {
    if (v.substr(i, stage.size()) == stage) {
      // For v2beta3, i is 2 after the first number and 6 after beta, and the 3 brings it to 7, the
      // length. v1beta fails, as a stage needs a number.
      i += stage.size();
      return digits(i) && i == v.size();
    }
  }
  return false;
}

std::string renderStatus(const apiStatus& st) {
  std::string out = fmt::format("Error from server ({}): {}\n",
                                st.reason.empty() ? "Unknown" : st.reason, st.message);
  if (st.details) {
    for (const auto& c : st.details->causes) out += fmt::format("  {}: {}\n", c.field, c.message);
  }
  // The server's own fix wins; the login hint fills in just for a 401 without one.
  if (!st.fix.empty()) {
    out += fmt::format("fix: {}\n", st.fix);
  } else if (st.code == 401) {
    out += "fix: run `kelvo login`, or set KELVO_API_KEY\n";
  }
  if (!st.docs.empty()) out += fmt::format("docs: {}\n", st.docs);
  if (!st.requestId.empty()) out += fmt::format("request-id: {}\n", st.requestId);
  return out;
}

// Leaves fix, docs and requestId empty; renderError fills them from the captured answer when it
// has a matching one.
apiStatus fromLibraryStatus(const kube::MetaStatus& m) {
  apiStatus st;
  st.kind = m.kind;
  st.apiVersion = m.apiVersion;
  st.status = m.status;
  st.message = m.message;
  st.reason = m.reason;
  st.code = m.code;
  st.details = m.details;
  return st;
}

}  // namespace

// Unlike decodeInto, keeps the two failures apart: the parser's error for text that is not JSON, a
// fixed message for JSON of the wrong shape. No partial result is returned.
Result<apiStatus> decodeStatus(std::string_view body) {
  apiStatus st;
  auto v = json::parse(body);
  if (!v) return fail(v.error());
  Decoder d;
  d.status(*v, st);
  if (!d.ok) return fail(newError("json: cannot unmarshal the answer into a Status"));
  return st;
}

Error statusFromBody(int httpStatus, std::string_view body) {
  apiStatus st;
  bool decoded = decodeInto(body, st);
  // Without a usable message the body itself becomes the message. A 502 with the body " upstream
  // down\n" reads "upstream down" with code 502; for a blank body the text of the HTTP status
  // stands in.
  if (!decoded || st.message.empty()) {
    st.message = std::string(trimSpace(body));
    if (st.message.empty()) st.message = transport::statusText(httpStatus);
  }
  if (st.code == 0) st.code = httpStatus;
  if (st.reason.empty()) st.reason = kube::reasonForCode(httpStatus);
  return Error(std::make_shared<apiError>(std::move(st), std::string(body)));
}

bool isAPIError(const Error& err) { return err.as<apiError>() != nullptr || err.as<kube::StatusError>() != nullptr; }

bool isNotFound(const Error& err) {
  if (const apiError* e = err.as<apiError>()) return e->status().code == 404;
  return kube::isNotFoundStatus(err);
}

GroupVersionResource schemaResource(std::string_view arg) {
  std::string s(arg);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  GroupVersionResource out;
  auto first = s.find('.');
  if (first == std::string::npos) {
    out.resource = s;
    return out;
  }
  out.resource = s.substr(0, first);
  auto second = s.find('.', first + 1);
  // Jobs.v1.kelvo.dev gives resource jobs, version v1 and group kelvo.dev. A version needs a
  // second dot behind it, so jobs.v1 is read as the group v1.
  if (second != std::string::npos && isKubeVersion(s.substr(first + 1, second - first - 1))) {
    out.version = s.substr(first + 1, second - first - 1);
    out.group = s.substr(second + 1);
  } else {
    // jobs.kelvo.dev names a group, not version "kelvo" of group "dev".
    out.group = s.substr(first + 1);
  }
  return out;
}

std::string renderError(const Error& err, const apiStatus* lastFail) {
  // An apiError carries the platform's extra keys itself, so it needs nothing from lastFail.
  if (const apiError* e = err.as<apiError>()) return renderStatus(e->status());
  if (const kube::StatusError* e = err.as<kube::StatusError>()) {
    apiStatus st = fromLibraryStatus(e->status());
    // The library's error keeps only the Status; the captured answer of the
    // same message holds the platform's extra keys.
    if (lastFail != nullptr && lastFail->message == st.message) {
      // Matching on the message keeps out the fix and request id of an earlier, unrelated failure.
      st.fix = lastFail->fix;
      st.docs = lastFail->docs;
      st.requestId = lastFail->requestId;
    }
    return renderStatus(st);
  }
  // An error that tells of a server answer in its own words still shows what
  // the server said, with its fix and request id.
  if (lastFail != nullptr && !lastFail->message.empty() &&
      err.what().find(lastFail->message) != std::string::npos)
    return renderStatus(*lastFail);
  return fmt::format("Error: {}\n", err.what());
}

void printError(App& a, const Error& err) {
  // Holding the shared pointer keeps the status alive while renderError works with a raw pointer
  // to it.
  std::shared_ptr<const apiStatus> last = a.lastFailure();
  (void)a.errOut().write(renderError(err, last.get()));
}

void captureStatus(transport::Response& resp, const StatusSink& sink) {
  // Success answers go through unread, so streams and large bodies are not held back.
  if (resp.status < 400) return;
  if (resp.header.get("Content-Type").find("json") == std::string::npos) return;
  std::string data;
  bool readOK = true;
  if (resp.body) {
    char buf[32 * 1024];
    while (data.size() < kCaptureLimit) {
      auto n = resp.body->read(buf, std::min(sizeof buf, kCaptureLimit - data.size()));
      if (!n) {
        readOK = false;
        break;
      }
      if (*n == 0) break;
      data.append(buf, *n);
    }
  }
  // The loop has used up the stream, so the caller is given the collected bytes to read instead.
  resp.body = std::make_shared<StringReader>(data);
  if (!readOK) return;
  auto st = std::make_shared<apiStatus>();
  // An answer without a message is not passed on: renderError finds its match by the message.
  if (!decodeInto(data, *st) || st->message.empty()) return;
  if (st->requestId.empty()) st->requestId = resp.header.get("X-Request-Id");
  if (sink) sink(std::move(st));
}

// The sink refers to the App, which must outlive this transport.
statusCapture::statusCapture(transport::RoundTripperPtr next, App& a)
    : next_(std::move(next)),
      sink_([&a](std::shared_ptr<const apiStatus> st) { a.setLastFailure(std::move(st)); }) {}

Result<transport::Response> statusCapture::roundTrip(transport::Request& req) {
  auto resp = next_->roundTrip(req);
  if (!resp) return resp;
  captureStatus(*resp, sink_);
  return resp;
}

}  // namespace kelvo::cli
