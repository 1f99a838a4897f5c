// The platform emulator: an in-memory Kubernetes-style API server of the
// platform for integration and process-level tests. It listens on 127.0.0.1
// only, over plain HTTP or HTTPS with a test CA made at start, keeps a journal
// of the requests it saw and can be scripted to fail in the ways a real
// server and network fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "tests/platform/test_ca.h"

namespace kelvo {
class Clock;
}

namespace kelvo::emulator {

// One API key the emulator accepts and the principal it stands for; the
// principal becomes the "kelvo.dev/created-by" label of what it creates.
struct Principal {
  std::string token;
  std::string user;
};

inline constexpr std::uint64_t kDefaultMaxBody = 64 << 20;

struct Options {
  // "HOST:PORT"; the host must be a loopback address. Port 0 picks one.
  std::string listen = "127.0.0.1:0";
  bool tls = false;
  // Where the PEM of the test CA is written with tls; empty: a file in a
  // fresh temporary directory (see Server::caFile).
  std::string caFile;
  // With tls, a certificate that no client may accept, for their refusals.
  CertificateFlaw certificateFlaw = CertificateFlaw::kNone;
  // Accepted API keys. Empty: no bearer check at all.
  std::vector<Principal> tokens;
  // A manifest file or a directory of them (*.json) loaded at start.
  std::string seed;
  int threads = 4;
  // Request bodies over this many bytes are answered 413 (and the
  // connection closed once the client has sent them). Bodies over the
  // default are kept in the journal without their bytes, so a benchmark's
  // uploads do not stay in memory.
  std::uint64_t maxBody = kDefaultMaxBody;
  // The emulator's time: creation and event times, the ages of tables and
  // the steps of the lifecycles it runs. Empty: the real clock.
  std::shared_ptr<Clock> clock;
};

// One request as the journal keeps it. The Authorization value is never
// kept: only its scheme followed by "<redacted>".
struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string principal;  // the user of the accepted token, or empty
  // Its place among the requests the server admitted, from 1.
  std::uint64_t sequence = 0;
  // The Authorization value as sent, for a handler that checks a signature
  // made with it; never kept in the journal.
  std::string authorization;
  // The value of a header (case-insensitive name), or empty.
  std::string header(std::string_view name) const;
  // The decoded value of a query key, or empty.
  std::string queryValue(std::string_view key) const;
};

// The decoded value of key in URL form-encoded text (a query, or a form
// body), or empty.
std::string formValue(std::string_view form, std::string_view key);

// The time t in RFC 3339, in UTC with whole seconds ("2026-01-01T00:00:00Z").
std::string rfc3339(std::time_t t);

// A scripted answer for the next `count` requests whose method matches
// (empty: any) and whose path starts with `pathPrefix`.
struct Fault {
  enum class Action {
    Respond,    // answer with status, contentType, body and headers
    Delay,      // wait `delay`, then serve the request normally
    Hold,       // keep the connection open until released or the client leaves
    Drop,       // read the request, then close without answering
    Oversized,  // answer `size` bytes: a JSON Status when contentType has json
  };
  Action action = Action::Respond;
  std::string method;
  std::string pathPrefix;
  int count = 1;  // negative: every matching request
  int status = 500;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  std::size_t size = 0;

  static Fault respond(std::string method, std::string prefix, int status, std::string body,
                       std::string contentType = "application/json");
  static Fault delayBy(std::string method, std::string prefix, std::chrono::milliseconds d);
  static Fault hold(std::string method, std::string prefix);
  static Fault drop(std::string method, std::string prefix);
  static Fault oversized(std::string method, std::string prefix, int status, std::size_t bytes,
                         std::string contentType);
};

// The extra keys of the platform's Status body.
struct StatusExtras {
  std::string fix;
  std::string docs;
  std::string requestId;
  // Causes as (field, reason, message).
  std::vector<std::tuple<std::string, std::string, std::string>> causes;
};

// A Status failure body: kind, apiVersion, metadata, status, message, reason,
// details (when causes are given), code, then fix, docs, requestId when set.
std::string statusBody(int code, std::string_view reason, std::string_view message,
                       const StatusExtras& extras = {});

// An answer of the JSON body, and one of a Status failure body. Their
// text, as statusBody's, has each byte of a string that is no UTF-8 as
// U+FFFD, as the platform's Go encoder writes it.
struct Reply;
Reply replyJSON(int status, const nlohmann::json& body);
Reply replyStatus(int code, std::string_view reason, std::string_view message);
// JSON text by the same rule, for what is not a whole answer: a line of a
// listing, a message on a stream, a quoted name within a message.
std::string jsonText(const nlohmann::json& value);

// The writing end of a streamed answer (a chunked body), handed to a
// Reply's stream function, which runs on a thread of its own.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Queues text as the next part of the body; false once the client is gone.
  virtual bool write(std::string_view text) = 0;
  // True once the client closed the connection or the server is stopping.
  virtual bool gone() const = 0;
  // Ends the answer abruptly: the connection closes without the body's end.
  virtual void abort() = 0;
};

class Watch;

// The server's end of an accepted WebSocket (see Reply::webSocket). Its
// calls block and may come from several threads.
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  // The subprotocol agreed on; empty when none.
  virtual const std::string& protocol() const = 0;
  // The next message; nullopt once the client closed or the connection
  // ended.
  virtual std::optional<std::string> read() = 0;
  // As read, into m, whose buffer may serve a later message; false at the
  // end.
  virtual bool read(std::string& m) {
    auto next = read();
    if (next) m = std::move(*next);
    return next.has_value();
  }
  // Queues one binary message (waiting while much is queued); false once
  // the connection is gone.
  virtual bool write(std::string_view data) = 0;
  // Sends what is queued, then a close frame with code and reason, and
  // waits for the client's answer or the connection's end.
  virtual void close(int code, std::string_view reason = {}) = 0;
  // Ends the connection at once, without a close frame.
  virtual void abort() = 0;
  // True once the connection is gone.
  virtual bool gone() const = 0;
};

// An answer of the emulator. With `stream` set the body is chunked and made
// by that function; it may block, and the answer ends when it returns.
struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::function<void(StreamSink&)> stream;
  // Set by the store for a watch: the body is the watch's event lines.
  std::shared_ptr<Watch> watch;
  std::optional<std::chrono::seconds> watchTimeout;
  // A WebSocket endpoint: a request that asks to upgrade and offers one of
  // webSocketProtocols (the first it offers wins; "" in the list accepts a
  // client that offers none) is answered 101, and the function runs on a
  // thread of its own with the connection (closed with 1000 when it
  // returns without closing). Any other request gets 400.
  std::function<void(std::shared_ptr<WebSocketPeer>)> webSocket;
  std::vector<std::string> webSocketProtocols;
  // The function reads the connection until its end: its reads then read
  // the frames themselves rather than wait for a reader thread, so a
  // message costs no hand-off between threads. Without it every message is
  // read as it comes, and a function that stops reading still sees the
  // connection end at once.
  bool webSocketReads = false;
  // "HOST:PORT" on loopback: the request (without its Authorization) is
  // passed on to that server as it came, and the bytes of both ways are
  // copied until either side ends, so another program answers the client.
  std::string tunnel;
  // "HOST:PORT" on loopback: the emulator accepts the WebSocket upgrade
  // itself (no subprotocol) and carries the bytes of each binary message to
  // a TCP connection to that server, and what the server sends back in
  // binary messages, as the platform's SSH gateway does in front of sshd.
  std::string bridge;
};

// A handler of the requests that a subsystem adds to the emulator; nullopt
// passes the request on to the next handler and finally to the store.
using RouteHandler = std::function<std::optional<Reply>(const Request&)>;

// The admission of one kind's creates by the store (Server::onCreate): it
// runs once the object has passed the store's own checks, just before it
// is stored (also for a dry run, which stores nothing), and may fill the
// object in. Keys it puts into answerOnly are merged into the answer to
// this create and never stored (a key shown once). A Reply it returns
// refuses the create with that answer. It runs under the store's lock, so
// it must not call the server's store.
using CreateHook = std::function<std::optional<Reply>(const Request& req, nlohmann::json& object,
                                                      nlohmann::json& answerOnly, bool dryRun)>;

// One resource the emulator serves; kinds.cpp holds the built-in table.
struct ResourceInfo {
  std::string group;
  std::string version;
  std::string kind;
  std::string resource;  // plural
  std::string singular;
  std::vector<std::string> shortNames;
  bool namespaced = true;
  std::vector<std::string> verbs;
  std::vector<std::string> categories;
  std::vector<std::string> subresources;
};

// The resources served at start, in discovery order.
const std::vector<ResourceInfo>& builtinResources();

class Server {
 public:
  // Binds, makes the TLS material when asked, loads the seed and starts
  // serving. Fails on a non-loopback address, a bind error, an unreadable
  // seed or a CA file that cannot be written.
  static Result<std::unique_ptr<Server>> start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
  std::string baseURL() const;
  // Path of the test CA's PEM; empty without tls.
  std::string caFile() const;

  std::vector<Request> journal() const;
  void clearJournal();
  // Waits until the journal holds at least n requests; false on time-out.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  void addFault(Fault f);
  void clearFaults();
  // Lets every held request go on to its normal answer.
  void releaseHeld();
  std::size_t heldCount() const;
  // Requests whose client went away while they were held.
  std::size_t heldDisconnects() const;
  bool waitForHeld(std::size_t n, std::chrono::milliseconds timeout) const;

  // Store access. put creates or replaces the object named by its
  // apiVersion, kind, metadata.namespace and metadata.name, filling
  // resourceVersion, uid and creationTimestamp; watchers see it. Fails on an
  // unknown kind or a missing name.
  Status put(const nlohmann::json& object);
  std::optional<nlohmann::json> get(std::string_view apiVersion, std::string_view kind,
                                    std::string_view ns, std::string_view name) const;
  std::vector<nlohmann::json> list(std::string_view apiVersion, std::string_view kind,
                                   std::string_view ns = {}) const;
  bool remove(std::string_view apiVersion, std::string_view kind, std::string_view ns,
              std::string_view name);
  // Changes one stored object in place, under the store's lock, so no
  // client's write in between is lost: change may edit anything but the
  // object's identity (and must not call the server). An edit that alters
  // the object is committed and watchers see it MODIFIED. Returns the
  // object as stored; fails when there is no such object.
  Result<nlohmann::json> update(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                                std::string_view name, const std::function<void(nlohmann::json&)>& change);
  // Calls fn with the type (ADDED, MODIFIED or DELETED) and the object of
  // every later change of the store, in order, on a thread of the store's
  // own, so fn may use the server. Observers end when the server stops.
  void observe(std::function<void(const std::string& type, const nlohmann::json& object)> fn);
  // Waits until the observers have seen every change made so far (and so
  // have made what they make of them).
  void settle();
  // The emulator's clock (Options::clock, or the real one), and its time
  // now in RFC 3339 (UTC, whole seconds).
  Clock& clock() const;
  std::string timestamp() const;

  // Accepts one more API key from now on, as if Options::tokens named it;
  // revokeToken forgets one again. Without Options::tokens no key is
  // checked at all, and these change nothing.
  void acceptToken(Principal p);
  void revokeToken(std::string_view token);

  // Adds a handler for authenticated requests whose method matches (empty:
  // any) and whose path starts with prefix; handlers run in the order added,
  // after the scripted faults and the bearer check, before the store.
  void route(std::string method, std::string prefix, RouteHandler handler);

  // Adds the admission of the creates of one kind (one per kind; a later
  // one replaces it).
  void onCreate(std::string apiVersion, std::string kind, CreateHook hook);
  // The options the server was started with.
  const Options& options() const;

  // Serves one more resource from now on (discovery and the store).
  void addResource(ResourceInfo info);
  // Stops serving every version of group/resource ("" for the core group),
  // as a server without that resource would.
  void removeResource(std::string_view group, std::string_view resource);

  // Watch controls: a BOOKMARK to watchers that allow them; an ERROR event
  // with a Status of `code` to every watcher; closing every watch from the
  // server side (also one whose request is in the journal but not yet
  // open: it ends as soon as it opens); forgetting the change history so
  // older positions are gone.
  void sendBookmarks();
  void sendWatchError(int code, std::string_view reason, std::string_view message);
  void closeWatches();
  void compactHistory();

  // Stops accepting, closes every connection and joins the threads.
  void stop();

  // The state of one module of the emulator on this server (T names the
  // module): made by make() at the first call and returned by every later
  // one, so the options of the first call hold. make may ask for other
  // modules. The modules go, the newest first, when the server is
  // destroyed, while its store still stands.
  template <class T, class Make>
  std::shared_ptr<T> module(Make&& make) {
    return std::static_pointer_cast<T>(moduleOf(typeid(T), [&]() -> std::shared_ptr<void> { return make(); }));
  }

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::shared_ptr<void> moduleOf(const std::type_info& type, const std::function<std::shared_ptr<void>()>& make);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::emulator
