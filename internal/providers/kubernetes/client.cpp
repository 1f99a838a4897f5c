/*
 * Carries JSON calls to a Kubernetes API server over a restricted HTTPS transport. make checks the
 * CA text, sets the transport's limits and hooks guardDial into it, so a connection's address is
 * judged when it is dialled. send builds the request, makes the round trip through that transport,
 * reads a bounded answer and decodes it. Connection failures are sorted by transportError, and
 * statuses outside 2xx become an apiError. make sets the server and token, and send only reads
 * them.
 */
#include "internal/providers/kubernetes/client.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/netaddr/netaddr.h"
#include "internal/transport/redirects.h"

namespace kelvo::providers::kubernetes {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kAnswerLimit = 8u << 20;

Error refusal(const transport::DialTarget& t, std::string_view why) {
  return wrapWith(fmt::format("dial tcp {}: {}", t.ip.find(':') != std::string::npos ? "[" + t.ip + "]:" + std::to_string(t.port)
                                                                                      : t.ip + ":" + std::to_string(t.port),
                              why),
                  errNotPublic());
}

// Whether the PEM text holds at least one certificate that parses.
bool holdsCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  bool found = false;
  // Reading stops at the end of the text or at the first certificate that does not parse; those
  // read before it still count. Each X509 returned is owned here and must be freed.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    found = true;
  }
  BIO_free(bio);
  return found;
}

// Go's url.Values.Encode: keys in order, both sides query-escaped.
std::string encodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += "&";
    out += gotext::queryEscape(k) + "=" + gotext::queryEscape(v);
  }
  return out;
}

Error callError(std::string_view method, std::string_view path, std::string_view what) {
  return errorf("{} {}: {}", method, op(path), what);
}

}  // namespace

// Checks run from network type to port to address. An allowed prefix lifts only the address check:
// port 8443 is refused on an allowed private address too, unless Ports lists it.
Status guardDial(const transport::DialTarget& t, const Options& o) {
  if (!t.tcp) return fail(wrapWith("dial: prohibited network type", errNotPublic()));
  const std::vector<int> defaults{443, 6443};
  const auto& ports = o.Ports.empty() ? defaults : o.Ports;
  auto addr = netaddr::parseAddr(t.ip);
  if (!addr || t.port <= 0 || t.port > 65535) {
    return fail(wrapWith("dial: invalid host and port", errNotPublic()));
  }
  if (std::find(ports.begin(), ports.end(), t.port) == ports.end()) return fail(refusal(t, "prohibited port"));
  if (netaddr::specialPurpose(*addr)) {
    // contains judges an IPv4-mapped IPv6 address by the IPv4 prefixes.
    bool allowed = std::any_of(o.Allow.begin(), o.Allow.end(),
                               [&](const netaddr::Prefix& p) { return netaddr::contains(p, *addr); });
    if (!allowed) return fail(refusal(t, "prohibited address"));
  }
  return {};
}

const Error& transportError(const Error& e) {
  // The order decides when an error matches more than one class: a refused address that also
  // counts as a failed dial stays errNotPublic, not errUnreachable. What matches none counts as no
  // answer.
  if (e.is(errNotPublic())) return errNotPublic();
  if (e.is(transport::errCertificateVerify())) return errCertificate();
  if (e.is(transport::errDial())) return errUnreachable();
  return errNoAnswer();
}

Result<std::shared_ptr<const Client>> Client::make(std::string server, std::string token, std::string caPEM,
                                                   const Options& o, Duration timeout) {
  if (!caPEM.empty() && !holdsCertificate(caPEM)) return fail(newError("the certificate authority holds no PEM certificate"));
  transport::CurlOptions c;
  c.proxy = transport::ProxyEnv{};  // never a proxy, whatever the environment says
  c.caPEM = std::move(caPEM);
  c.tls12Minimum = true;
  // Captures o by copy, since the guard is called after make has returned and the caller's options
  // may be gone.
  c.dialGuard = [o](const transport::DialTarget& t) { return guardDial(t, o); };
  // libcurl's connection limit covers the TLS handshake too: the dial's 10
  // seconds and the handshake's 10, which tlsHandshakeTimeout bounds alone.
  c.connectTimeout = 20s;
  c.tlsHandshakeTimeout = 10s;
  c.responseHeaderTimeout = 30s;
  c.timeout = timeout;
  c.keepAlive = 30s;
  c.idleConnectionTimeout = 90s;
  c.maxIdleConnections = 10;
  c.followRedirects = false;
  // make_shared cannot reach the private constructor, so the object is made with new.
  std::shared_ptr<Client> client(new Client());
  client->http_ = transport::newCurlTransport(std::move(c), transport::Redirects::None);
  client->server_ = std::move(server);
  client->token_ = std::move(token);
  return std::shared_ptr<const Client>(std::move(client));
}

Status Client::send(const Context& ctx, std::string_view method, std::string_view path,
                    const std::map<std::string, std::string>& query, std::string_view contentType,
                    const nlohmann::json* body, nlohmann::json* result) const {
  transport::Request req;
  if (body != nullptr) {
    try {
      // dump throws on strings that are not valid UTF-8; the catch turns that into an ordinary
      // error.
      req.body = body->dump();
    } catch (const nlohmann::json::exception& e) {
      return fail(errorf("encode the request: {}", e.what()));
    }
  }
  req.method = std::string(method);
  req.url = server_ + std::string(path);
  if (!query.empty()) req.url += "?" + encodeQuery(query);
  // The bearer token goes to https servers only; anything else cannot be
  // built into a request.
  auto url = netaddr::parseURL(req.url);
  if (!url || url->Scheme != "https" || url->Host.empty()) return fail(callError(method, path, "build the request"));
  req.header.set("Authorization", "Bearer " + token_);
  req.header.set("Accept", "application/json");
  if (body != nullptr) req.header.set("Content-Type", std::string(contentType));
  if (auto st = transport::checkHeader(req.header); !st) return fail(callError(method, path, "build the request"));
  req.ctx = ctx;

  auto resp = http_->roundTrip(req);
  if (!resp) {
    const Error& kind = transportError(resp.error());
    // The message names only the class; the transport's own error is passed along beside it.
    return fail(wrapWith(fmt::format("{} {}: {}", method, op(path), kind.what()), kind, resp.error()));
  }
  std::string answer;
  std::string chunk(64 * 1024, '\0');
  while (answer.size() < kAnswerLimit) {
    // Asks for no more than is left of the limit, so answer stops at 8 MiB. A longer JSON object
    // is cut there and, when a result is wanted, fails to decode below.
    auto n = resp->body->read(chunk.data(), std::min(chunk.size(), kAnswerLimit - answer.size()));
    if (!n) return fail(wrapWith(fmt::format("{} {}: {}", method, op(path), errNoAnswer().what()), errNoAnswer(), n.error()));
    if (*n == 0) break;
    answer.append(chunk.data(), *n);
  }
  resp->body.reset();  // closes the answer whatever remains of it

  // Redirects are not followed, so a 302 ends here as an API error too.
  if (resp->status < 200 || resp->status > 299) {
    std::string reason, kind, message;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which is no
    // object: reason, kind and message stay empty, and the status still reaches the caller.
    auto status = nlohmann::json::parse(answer, nullptr, false);
    if (status.is_object()) {
      auto text = [](const nlohmann::json& j, const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      reason = text(status, "reason");
      message = text(status, "message");
      if (auto d = status.find("details"); d != status.end() && d->is_object()) kind = text(*d, "kind");
    }
    return fail(apiError(std::string(method), op(path), resp->status, sanitize(reason), kind, message));
  }
  // Without a result to fill, a 2xx status is success whatever the body holds. With one, even an
  // empty 204 answer fails, as empty text is not JSON.
  if (result != nullptr) {
    *result = nlohmann::json::parse(answer, nullptr, false);
    if (result->is_discarded()) return fail(callError(method, path, "the answer does not decode"));
  }
  return {};
}

}  // namespace kelvo::providers::kubernetes
