/*
 * A failed server answer and a command's error take separate routes here. The transport layer
 * decodes the answer into a shared apiStatus and hands it to a sink; the error is turned into
 * text, passed through printers::shown for the target sink, and written. Rendering reads the
 * status carried by the error itself, not the one last captured. Resource arguments are split by
 * the shape of the string alone, without asking the server.
 */
#include "internal/cli/core/errors.h"

#include <algorithm>
#include <cctype>

#include "internal/cli/core/app.h"
#include "internal/printers/terminal.h"

namespace kelvo::cli::core {
namespace {

constexpr std::size_t kCaptureLimit = 1 << 20;

// v1, v2beta3, v1alpha1: the version forms of Kubernetes-style APIs.
bool isKubeVersion(std::string_view v) {
  // Moves i past a number through the reference, so the checks below go on from the character
  // after it. A leading zero is refused, so v0 and v01 are no versions.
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
  // For v2beta3, i is 2 here, the stage moves it to 6 and the number must end the text at 7;
  // v1beta and v1beta2x therefore fail.
  for (std::string_view stage : {"alpha", "beta"}) {
    if (v.substr(i, stage.size()) == stage) {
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
  // The server's own advice wins; the login hint stands in only for a 401 that brings none.
  if (!st.fix.empty()) {
    out += fmt::format("fix: {}\n", st.fix);
  } else if (st.code == 401) {
    out += "fix: run `kelvo login`, or set KELVO_API_KEY\n";
  }
  if (!st.docs.empty()) out += fmt::format("docs: {}\n", st.docs);
  if (!st.requestId.empty()) out += fmt::format("request-id: {}\n", st.requestId);
  return out;
}

}  // namespace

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
  // In jobs.v1.kelvo.dev the dots at 4 and 7 enclose v1, which leaves kelvo.dev as the group. A
  // version needs that second dot: jobs.v1 gives group v1 and no version.
  auto second = s.find('.', first + 1);
  if (second != std::string::npos && isKubeVersion(s.substr(first + 1, second - first - 1))) {
    out.version = s.substr(first + 1, second - first - 1);
    out.group = s.substr(second + 1);
  } else {
    // jobs.kelvo.dev names a group, not version "kelvo" of group "dev".
    out.group = s.substr(first + 1);
  }
  return out;
}

std::string renderError(const Error& err, printers::Sink to) {
  if (const apiError* e = err.as<apiError>()) return printers::shown(renderStatus(e->status()), to);
  return printers::shown(fmt::format("Error: {}\n", err.what()), to);
}

void printError(App& a, const Error& err) { (void)a.errOut().write(renderError(err, a.errSink())); }

transport::RoundTripperPtr statusCapture(transport::RoundTripperPtr next, StatusSink sink) {
  auto observe = [sink = std::move(sink)](const transport::Response& resp, std::string_view body) {
    auto st = std::make_shared<apiStatus>();
    // Leaving without calling the sink keeps whatever failure it stored before.
    if (!decodeStatus(body, *st) || st->message.empty()) return;
    if (st->requestId.empty()) st->requestId = resp.header.get("X-Request-Id");
    if (sink) sink(std::move(st));
  };
  return transport::withFailureObserver(std::move(next), std::move(observe), kCaptureLimit);
}

transport::RoundTripperPtr statusCapture(transport::RoundTripperPtr next, App& a) {
  // The App is captured by reference, so it must outlive the returned transport.
  return statusCapture(std::move(next), [&a](std::shared_ptr<const apiStatus> st) { a.setLastFailure(std::move(st)); });
}

}  // namespace kelvo::cli::core
