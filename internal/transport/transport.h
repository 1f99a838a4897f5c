// HTTP requests and responses behind a RoundTripper interface, so the
// transport chain (bearer token, request log, App hook, status capture,
// run-context binding) is a stack of small wrappers around one real client.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace kelvo {
class Clock;
}

namespace kelvo::transport {

// Header fields in arrival order; names compare case-insensitively.
class Header {
 public:
  // The first value of name, or "".
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of name.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute, with the query
  Header header;
  std::string body;
  // When set, the body is streamed from here instead of `body`;
  // contentLength -1 means unknown (chunked).
  std::shared_ptr<Reader> bodyReader;
  std::int64_t contentLength = -1;
  Context ctx = Context::background();
};

struct Response {
  int status = 0;
  Header header;
  // The body as it arrives; reading it after the request's context ended
  // fails. Dropping the last reference closes it (and frees the connection).
  std::shared_ptr<Reader> body;
  // The final URL (after same-origin redirects).
  std::string url;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // One exchange. An answer with any status is a success here; failure means
  // no answer (connection refused, reset, time-out, cancellation).
  virtual Result<Response> roundTrip(Request& req) = 0;
};

using RoundTripperPtr = std::shared_ptr<RoundTripper>;
// Wraps a round tripper in another (the App's Transport hook has this type).
using WrapTransport = std::function<RoundTripperPtr(RoundTripperPtr)>;

// The real client, the chain's small layers and the helpers around them.

// Go's http.StatusText: "OK" for 200, "" for a code without a phrase.
std::string statusText(int code);

// The proxy settings of the environment, in Go's names; upper case wins over
// lower case when both are set.
struct ProxyEnv {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  // Reads HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy.
  static ProxyEnv fromEnvironment();
};

// The proxy URL for a request URL by Go's ProxyFromEnvironment rules, or ""
// for a direct connection (localhost and loopback addresses are never
// proxied). A proxy value without a scheme means http://. Fails on a proxy
// value that is not a URL.
Result<std::string> proxyFor(std::string_view url, const ProxyEnv& env);

// One address the client is about to connect to.
struct DialTarget {
  bool tcp = true;  // a TCP stream socket of the IPv4 or IPv6 family
  std::string ip;   // the address in its text form; empty when not IPv4 or IPv6
  int port = 0;
};

struct CurlOptions {
  // The proxy settings; read from the environment when not given.
  std::optional<ProxyEnv> proxy;
  // CA bundle file and directory; SSL_CERT_FILE and SSL_CERT_DIR when empty.
  std::string caFile;
  std::string caDir;
  // Response bytes buffered ahead of the reader before the transfer pauses.
  std::size_t bufferLimit = 1 << 20;
  // The longest a TLS handshake may take, as client-go's transport allows;
  // zero or less means no limit.
  Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  // The libcurl to load at the first request.
  std::string library = "libcurl.so.4";
  // Follows same-origin redirects itself (below); false hands every
  // redirect answer back, for a client that follows them hop by hop.
  bool followRedirects = true;

  // The settings below are off unless set; a client that speaks to a
  // server named by outside input (a customer's cluster) sets them all.

  // PEM certificates that replace the system's roots (and caFile, caDir and
  // the SSL_CERT_* variables) as the trusted authorities.
  std::string caPEM;
  // Refuses TLS versions below 1.2.
  bool tls12Minimum = false;
  // Consulted before every connection, with the address actually about to
  // be dialled (after name resolution, for each address tried): a failure
  // refuses that address, nothing is sent to it, and the request fails with
  // that error in its chain when no other address connects.
  std::function<Status(const DialTarget&)> dialGuard;
  // The longest the connection phase (look-up, TCP and TLS) may take;
  // zero: libcurl's own limit.
  Duration connectTimeout{0};
  // The longest to wait for the answer's headers once the request is on its
  // way; zero: no limit. Fails with "net/http: timeout awaiting response
  // headers".
  Duration responseHeaderTimeout{0};
  // The longest a whole exchange may take, body included; zero: no limit.
  Duration timeout{0};
  // TCP keep-alive probes after this much idle time; zero: libcurl's own.
  Duration keepAlive{0};
  // Connections idle longer than this are not reused; zero: libcurl's own.
  Duration idleConnectionTimeout{0};
  // Idle connections kept for reuse.
  std::size_t maxIdleConnections = 8;
};

// The real HTTP client on libcurl: http and https only, TLS verification on,
// redirects followed within the request's origin only (a redirect elsewhere
// is returned as the response), at most 10 of them, no overall time-out.
// Header fields that cannot be sent as given (a CR, LF or other control
// character in a value, a name that is no token) fail the request before
// anything is sent, as Go's transport does. libcurl is loaded at the first
// request; when it cannot be, every request fails saying so.
// The body streams as it arrives; ending the request's context aborts the
// exchange and every later read with the context's cause.
RoundTripperPtr newCurlTransport(CurlOptions options = {});

// Causes in the chain of a failed exchange that tell how far it came,
// compared by identity: the name look-up or the connection failed, or the
// server's certificate did not verify. Either way nothing of the request
// reached the server.
const Error& errDial();
const Error& errCertificateVerify();

// Why the server's certificate was refused, as far as Go's TLS client has
// words for it.
enum class CertificateFault { kUnknownAuthority, kOtherHost, kOther };
// The error of a refused certificate, wrapping errCertificateVerify(), the
// same on every road to a server: "tls: failed to verify certificate: x509:
// certificate signed by unknown authority", "…: x509: certificate is not
// valid for HOST", else "…: " and detail (the verifier's own words, "SSL
// certificate problem: certificate has expired").
Error certificateError(CertificateFault fault, std::string_view host, std::string_view detail);

// The cause in the chain of a request that failed before anything of it was
// sent (a header field that cannot be sent, no HTTP library): its outcome is
// known. Compared by identity (Error::is).
const Error& errNotSent();

// Refuses header fields that cannot be sent as given, as Go's transport
// does: a name that is no token, a value with a control character other
// than tab (a CR or LF would start a field the caller never meant). The
// message names the field, never its value, which may be a key: "net/http:
// invalid header field value for \"Authorization\"", wrapping errNotSent().
Status checkHeader(const Header& header);

// Go's canonical header-key spelling ("content-type" gives "Content-Type");
// a key with a character outside the token set is returned unchanged.
std::string canonicalHeaderKey(std::string_view key);

// The headers an upload to a presigned URL must carry, from the map the
// server hands out: each under its canonical name, less Host,
// Content-Length and Transfer-Encoding, which the transport sets from the
// request itself (a second copy would contradict the body actually sent).
Header presignedHeaders(const std::map<std::string, std::string>& fields);

// Sends req like Go's http.Client: a failure reads `Get "URL": cause`
// (method in Go's Op form; the URL without its query, which may hold a
// signature, and with any password masked), the cause chained.
Result<Response> send(RoundTripper& rt, Request& req);

// The origin (scheme://host[:port], no user information) that the Location
// of a redirect answer names, resolved against the answer's URL; "" when it
// does not parse.
std::string redirectOrigin(const Response& resp);

// The URL with its query (and fragment) removed and any password replaced by
// "xxxxx", as the request log shows it.
std::string redactedURL(std::string_view url);

// Sets User-Agent (when the request has none) and "Authorization: Bearer
// token" (when the token is set and the request has no Authorization).
RoundTripperPtr withAuth(RoundTripperPtr next, std::string bearerToken, std::string userAgent);

// The request log: one write of "METHOD URL STATUS\n" per request (URL
// without query, STATUS "200 OK" or "error"); never headers or bodies.
RoundTripperPtr withRequestLog(RoundTripperPtr next, std::shared_ptr<Writer> out);

// Binds every request to the context that runCtx returns (none: unbound).
// Once that context ends, requests in flight and their bodies fail with its
// cause; the binding lasts until the response body is released.
RoundTripperPtr withContextBinding(RoundTripperPtr next, std::function<std::optional<Context>()> runCtx);

// Calls observe with every response of status 400 or above whose
// Content-Type contains "json", and the first `limit` bytes of its body; the
// caller then reads exactly those bytes.
using FailureObserver = std::function<void(const Response&, std::string_view body)>;
RoundTripperPtr withFailureObserver(RoundTripperPtr next, FailureObserver observe,
                                    std::size_t limit = 1 << 20);

// A token bucket: starts full with `burst` tokens, refills at qps a second
// on the given clock.
class TokenBucket {
 public:
  TokenBucket(float qps, int burst, std::shared_ptr<Clock> clock);
  // Takes one token, waiting for it; fails with ctx's cause when ctx ends
  // first.
  Status wait(const Context& ctx);

 private:
  std::mutex mu_;
  double qps_;
  double burst_;
  double tokens_;
  TimePoint last_;
  std::shared_ptr<Clock> clock_;
};

// Waits on the bucket (with the request's context) before every request.
RoundTripperPtr withRateLimit(RoundTripperPtr next, std::shared_ptr<TokenBucket> bucket);

// A body that reads `data`, for layers that replace a body they consumed.
std::shared_ptr<Reader> stringBody(std::string data);

}  // namespace kelvo::transport
