/*
 * Turns a failed HTTP answer into an apiError with a code, a message and, where one is known, a
 * reason. Fields decoded from the body come first, and gaps are filled from the HTTP status.
 * statusErrorFrom accepts only a body whose kind is Status, whereas statusFromBody and
 * statusFromAnswer take the fields of any JSON object. Answers below 400 go to unexpectedAnswer,
 * which does not look at a body.
 */
#include "internal/kube/status.h"

#include <cctype>

#include "internal/base/strings.h"
#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/transport/transport.h"

namespace kelvo::kube {
namespace {

// Go's encoding/json filling a struct: keys match the field names
// case-insensitively, unknown keys and nulls are skipped, and a value of the
// wrong type marks the decode failed while the other fields are kept.
class Decoder {
 public:
  // Goes from true to false and never back, so each decode needs a new Decoder.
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
    // 404.0 is held as a float and "404" as a string, so both mark the decode failed and leave out
    // as it was.
    if (v.is_number_integer() || v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
    } else {
      ok = false;
    }
  }

  // Keys that differ only in case, such as "message" and "Message", reach the same field, and the
  // one visited later wins.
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
      if (is(k, "reason")) text(x, c.reason);
      else if (is(k, "message")) text(x, c.message);
      else if (is(k, "field")) text(x, c.field);
    });
  }

  void details(const json::Value& v, std::optional<StatusDetails>& out) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      ok = false;
      return;
    }
    // Starts from what is already there, so a second key such as "Details" adds to the first one's
    // fields instead of wiping them.
    StatusDetails d = out.value_or(StatusDetails{});
    fields(v, [&](const std::string& k, const json::Value& x) {
      if (is(k, "name")) text(x, d.name);
      else if (is(k, "group")) text(x, d.group);
      else if (is(k, "kind")) text(x, d.kind);
      else if (is(k, "uid")) text(x, d.uid);
      else if (is(k, "retryAfterSeconds")) integer(x, d.retryAfterSeconds);
      else if (is(k, "causes")) causes(x, d.causes);
    });
    out = std::move(d);
  }

  void causes(const json::Value& x, std::vector<StatusCause>& out) {
    if (x.is_null()) return;
    if (!x.is_array()) {
      ok = false;
      return;
    }
    // A second array replaces the first instead of adding to it.
    out.clear();
    for (const auto& c : x) {
      StatusCause sc;
      // The cause is kept whatever its element holds: null gives an empty one, and so does a
      // number, which also marks the decode failed.
      cause(c, sc);
      out.push_back(std::move(sc));
    }
  }

  void status(const json::Value& v, apiStatus& st) {
    // A top-level null fails here, though fields would pass over it: a body of null is no status,
    // and the callers must build their message another way.
    if (!v.is_object()) {
      ok = false;
      return;
    }
    fields(v, [&](const std::string& k, const json::Value& x) {
      if (is(k, "kind")) text(x, st.kind);
      else if (is(k, "apiVersion")) text(x, st.apiVersion);
      else if (is(k, "status")) text(x, st.status);
      else if (is(k, "message")) text(x, st.message);
      else if (is(k, "reason")) text(x, st.reason);
      else if (is(k, "code")) integer(x, st.code);
      else if (is(k, "details")) details(x, st.details);
      else if (is(k, "fix")) text(x, st.fix);
      else if (is(k, "docs")) text(x, st.docs);
      else if (is(k, "requestId")) text(x, st.requestId);
    });
  }

 private:
  static bool is(const std::string& key, std::string_view field) { return gotext::equalFold(key, field); }
};

// The client library's message for a failed answer that carries no Status.
std::string codeMessage(int code, std::string_view contentType, std::string_view body) {
  switch (code) {
    case 400: return "the server rejected our request for an unknown reason";
    case 401: return "the server has asked for the client to provide credentials";
    case 403: return "the server does not allow access to the requested resource";
    case 404: return "the server could not find the requested resource";
    case 405: return "the server does not allow this method on the requested resource";
    case 406: return "the server was unable to respond with a content type that the client supports";
    case 409: return "the server reported a conflict";
    case 410: return "the server has asked for the client to try again later";
    case 415: return "the server does not support the content type of the request";
    case 422: return "the server rejected our request due to an error in our request";
    case 429: return "the server has received too many requests and has asked us to try again later";
    case 503: return "the server is currently unable to handle the request";
    case 504: return "the server was unable to return a response in the time allotted, but may still be processing the request";
    default: break;
  }
  if (code >= 500) {
    // A short plain-text answer says more than the code; a page of HTML or a
    // long text would only bury the message.
    std::string_view t = gotext::trimSpace(body);
    bool html = contentType.find("html") != std::string_view::npos || (!t.empty() && t.front() == '<');
    // A 502 with the plain body "upstream gone" puts that text, quoted, in the brackets. An empty
    // body, one that starts with "<" or one of 257 bytes or more after trimming gives "unknown".
    std::string inner = !t.empty() && !html && t.size() <= 256 ? gotext::quote(t) : "unknown";
    return "an error on the server (" + inner + ") has prevented the request from succeeding";
  }
  return "the server responded with the status code " + std::to_string(code) +
         " but did not return more information";
}

Error withRequestID(apiStatus st, std::string body, const transport::Response& resp) {
  // An id in the body wins over the header.
  if (st.requestId.empty()) st.requestId = resp.header.get("X-Request-Id");
  return Error(std::make_shared<apiError>(std::move(st), std::move(body)));
}

}  // namespace

// On false, st may be partly filled, because fields of the right type are kept. A caller that
// wants all or nothing must reset it, as statusErrorFrom does.
bool decodeStatus(std::string_view body, apiStatus& st) {
  auto v = json::parse(body);
  if (!v) return false;
  Decoder d;
  d.status(*v, st);
  return d.ok;
}

std::string reasonForCode(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 406: return "NotAcceptable";
    case 409: return "Conflict";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    // Codes below 500 that are not listed, such as 418, have no reason and give an empty string.
    default: return code >= 500 ? "InternalError" : "";
  }
}

namespace {

apiStatus jsonCallStatus(int httpStatus, std::string_view body) {
  apiStatus st;
  // Without a usable message the trimmed body becomes the message, and a blank body gives the
  // status text. For {"code":7} on a 404 the message is that JSON itself, the code stays 7 and the
  // reason is NotFound, since the reason follows the HTTP status. Other fields survive a failed
  // decode.
  if (!decodeStatus(body, st) || st.message.empty()) {
    st.message = std::string(gotext::trimSpace(body));
    if (st.message.empty()) st.message = transport::statusText(httpStatus);
  }
  if (st.code == 0) st.code = httpStatus;
  if (st.reason.empty()) st.reason = reasonForCode(httpStatus);
  return st;
}

}  // namespace

Error statusFromBody(int httpStatus, std::string_view body) {
  return Error(std::make_shared<apiError>(jsonCallStatus(httpStatus, body), std::string(body)));
}

Error statusFromAnswer(const transport::Response& resp, std::string_view body) {
  if (resp.status < 400) return unexpectedAnswer(resp);
  return withRequestID(jsonCallStatus(resp.status, body), std::string(body), resp);
}

Error statusErrorFrom(const transport::Response& resp, std::string body) {
  if (resp.status < 400) return unexpectedAnswer(resp);
  apiStatus st;
  // Only a Status object counts; any other JSON is a body like any other.
  if (!decodeStatus(body, st) || st.kind != "Status") st = apiStatus{};
  if (st.message.empty()) st.message = codeMessage(resp.status, resp.header.get("Content-Type"), body);
  if (st.code == 0) st.code = resp.status;
  if (st.reason.empty()) st.reason = reasonForCode(resp.status);
  // body is given away only here, after codeMessage has read it.
  return withRequestID(std::move(st), std::move(body), resp);
}

Error unexpectedAnswer(const transport::Response& resp) {
  apiStatus st;
  st.kind = "Status";
  st.apiVersion = "v1";
  st.status = "Failure";
  st.code = resp.status;
  // The empty arguments stand for a body that was not read. A 302 gives "the server responded with
  // the status code 302 but did not return more information", then the redirect note. The reason
  // is left unset.
  st.message = codeMessage(resp.status, "", "") + redirectNote(resp);
  return withRequestID(std::move(st), "", resp);
}

std::string redirectNote(const transport::Response& resp) {
  if (resp.status < 300 || resp.status >= 400 || !resp.header.has("Location")) return "";
  std::string origin = transport::redirectOrigin(resp);
  // Both forms begin with a space because the note is appended to a message. If no origin can be
  // had from the answer, the note says only that it was a redirect.
  return origin.empty() ? " (redirect)" : " (redirect to " + origin + ")";
}

bool isAPIError(const Error& err) { return err.as<apiError>() != nullptr; }

bool isNotFound(const Error& err) {
  const apiError* e = err.as<apiError>();
  // Tests the code in the status, which a nonzero code in the body sets before the HTTP status
  // can: an HTTP 500 whose Status says 404 counts as not found. Errors that are not an apiError
  // give false.
  return e != nullptr && e->status().code == 404;
}

}  // namespace kelvo::kube
