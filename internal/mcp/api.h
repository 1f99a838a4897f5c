// The MCP server's own REST adapter and kinds catalogue: the requests every
// tool sends (API, Streamer and their HTTP implementation HTTPAPI), the
// error value of a failed reply, and the kinds of kelvo.dev/v1 as discovery
// and the OpenAPI document describe them, with the tool gates of each.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/platform/netx/netx.h"
#include "internal/records/fields.h"
#include "internal/transport/transport.h"

namespace kelvo::mcp {

// What one tool call carries to the platform besides its request: the
// call's cancellation and, for a hosted caller, the caller's complete
// Authorization value and organisation ("" counts as absent).
struct CallContext {
  Context ctx = Context::background();
  std::string credential;
  std::string org;
};
CallContext WithCredential(CallContext c, std::string authorization);
CallContext WithOrg(CallContext c, std::string org);

// One REST call; Path begins with "/" and is relative to the server. An
// absent Body is no body, which differs from an empty one.
struct Request {
  std::string Method = "GET";
  std::string Path;
  std::map<std::string, std::vector<std::string>> Query;
  std::optional<std::string> Body;
  transport::Header Header;
};

// A reply with at most 4 MiB of its body.
struct Response {
  int Status = 0;
  transport::Header Header;
  std::string Body;
};

// The most of a reply body Do reads; the rest is left unread, unmarked.
inline constexpr std::size_t kMaxBody = 4 << 20;

// The error of a reply outside 200–299: "%d %s: %s" (status, reason,
// message), then " (fix: FIX)" when there is a fix. Found with
// kelvo::Error::as<mcp::Error>().
class Error final : public ErrorNode {
 public:
  Error(int status, std::string reason, std::string message, std::string fix)
      : Status(status), Reason(std::move(reason)), Message(std::move(message)), Fix(std::move(fix)) {}
  std::string text() const override;

  int Status;
  std::string Reason;
  std::string Message;
  std::string Fix;
};

// Nothing for a status from 200 to 299; otherwise an Error with the reason,
// message and fix of the body's Status, the message being the trimmed body
// when the body is no Status or its message is empty.
Status statusError(const Response& r);

// Sends the JSON requests of the tools.
class API {
 public:
  virtual ~API() = default;
  // A transport failure comes back as it is; any status is a reply.
  virtual Result<Response> Do(const CallContext& c, const Request& req) = 0;
};

// Sends requests whose bodies are streamed (file contents).
class Streamer {
 public:
  virtual ~Streamer() = default;
  // The raw answer, whatever its status; the caller reads and drops its
  // body. With a body, its length is announced as size.
  virtual Result<transport::Response> Stream(const CallContext& c, const Request& req, std::shared_ptr<Reader> body,
                                             std::int64_t size) = 0;
};

// Both over HTTP. A plain value: copies share nothing mutable.
class HTTPAPI final : public API, public Streamer {
 public:
  std::string BaseURL;
  // Absent: callClient for Do and streamClient for Stream.
  std::optional<netx::Client> Client;
  std::string Token;      // the server's own API key; may be empty
  std::string UserAgent;  // may be empty

  Result<Response> Do(const CallContext& c, const Request& req) override;
  Result<transport::Response> Stream(const CallContext& c, const Request& req, std::shared_ptr<Reader> body,
                                     std::int64_t size) override;

  // The request Do and Stream send: BaseURL without trailing "/" and the
  // path, the query with its keys sorted; the request's headers; JSON as
  // Content-Type when there is a body and Accept when none is given; the
  // caller's credential as Authorization, else "Bearer " + Token (either
  // replaces a given one); the caller's organisation as Kelvo-Org unless
  // given; UserAgent when set.
  transport::Request newRequest(const CallContext& c, const Request& req) const;
};

// The four outbound clients of the tools, made when the program starts and
// shared by every call.
// Streamed file transfers: 30 min per attempt, no retries.
extern const netx::Client streamClient;
// Every other REST call: 330 s per attempt, 2 retries of idempotent or keyed
// requests; redirects come back to the caller unfollowed.
extern const netx::Client callClient;
// The PUT of a source archive to a presigned URL: 30 min, no retries.
extern const netx::Client uploadClient;
// The GET of a signed download URL: 600 s, 2 retries.
extern const netx::Client signedGetClient;

// One kind of the API group as discovery lists it, with the platform's MCP
// extensions. Its JSON form is discovery's, and api_resources answers it.
struct Kind {
  std::string KindName;  // "kind": the kind's name, such as Job (the `Kind` field)
  std::string Plural;    // "name": the resource of paths, such as jobs
  std::string Singular;
  std::vector<std::string> ShortNames;
  bool Namespaced = false;
  std::vector<std::string> Verbs;
  std::vector<std::string> Categories;
  std::vector<std::string> Tools;     // the tool gate words the kind supports
  std::vector<std::string> States;    // the spec.state values set_state may set
  std::vector<std::string> Requests;  // the actions request may request
  std::vector<std::string> Records;   // the record subresources record may create

  // The universal tools (get, events, whoami, explain, describe,
  // api_resources) and the words of Tools.
  bool Supports(std::string_view gate) const;
  // Plural + ":write" or ":read".
  std::string Scope(bool write) const;
  // /apis/kelvo.dev/v1[/namespaces/PROJECT]/PLURAL[/NAME][/SEGMENT...], the
  // project, name and segments escaped (escape). Fails with "%s is
  // project-scoped: pass project" for a namespaced kind without a project
  // (a kind that is not namespaced ignores the project), and for a value
  // that is "." or "..".
  Result<std::string> Path(std::string_view project, std::string_view name,
                           const std::vector<std::string>& segments = {}) const;
};
KELVO_RECORD(Kind, KELVO_FIELD(KindName, "kind", Always), KELVO_FIELD(Plural, "name", Always),
             KELVO_FIELD(Singular, "singularName", Empty), KELVO_FIELD(ShortNames, "shortNames", Empty),
             KELVO_FIELD(Namespaced, "namespaced", Always), KELVO_FIELD(Verbs, "verbs", Empty),
             KELVO_FIELD(Categories, "categories", Empty), KELVO_FIELD(Tools, "x-kelvo-mcp-tools", Empty),
             KELVO_FIELD(States, "x-kelvo-mcp-states", Empty), KELVO_FIELD(Requests, "x-kelvo-mcp-requests", Empty),
             KELVO_FIELD(Records, "x-kelvo-mcp-records", Empty));

// A path segment as the server must see it: url.PathEscape's escaping, so
// "/" becomes %2F and "?" %3F (and "%", "#", blanks and controls are
// escaped too).
std::string escape(std::string_view s);

// The kinds in discovery order; read-only once made.
class Catalog {
 public:
  Catalog() = default;
  explicit Catalog(std::vector<Kind> kinds) : kinds_(std::move(kinds)) {}

  const std::vector<Kind>& kinds() const { return kinds_; }
  bool empty() const { return kinds_.empty(); }
  // The first kind whose name lower-cased, or whose plural, singular or a
  // short name as they stand, equals the word lower-cased; else "unknown
  // kind %q: call api_resources for the list" quoting the word as given.
  Result<const Kind*> Lookup(std::string_view word) const;
  // Every kind's name, sorted by bytes, duplicates kept.
  std::vector<std::string> Names() const;

 private:
  std::vector<Kind> kinds_;
};

// GET /apis/kelvo.dev/v1 (subresources such as jobs/log dropped), then the
// OpenAPI annotations (annotate). "discovery: %w" on a failed request, a
// reply outside 2xx or a body that is no resource list.
Result<Catalog> Discover(const CallContext& c, API& api);

// The "x-kelvo-mcp" extension of each kind's schema in the OpenAPI document
// (components.schemas[KIND]) replaces its Tools, States and Requests, all
// three; any failure leaves the kinds as they are. Never fails.
std::vector<Kind> annotate(const CallContext& c, API& api, std::vector<Kind> kinds);

}  // namespace kelvo::mcp
