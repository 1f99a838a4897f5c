/*
 * Implements the emulator's server apart from its network I/O: request parsing helpers, fault
 * rules, the queue behind streamed answers, and the server's state and lifetime. A request is
 * first admitted, which finds its user, numbers and journals it and picks a fault; answering then
 * checks authentication and tries the routes in order before the store. Start builds the network,
 * certificates, store and seed before any request is served, and shutdown ends watches, streams
 * and sockets before joining their threads. The shared state is split among several mutexes, and
 * callbacks that may lock again are mostly run after the lock is released.
 */
#include "tests/platform/emulator.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "tests/platform/server_impl.h"
#include "tests/platform/store.h"
#include "tests/platform/test_ca.h"

namespace kelvo::emulator {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Decodes leniently: an escape that is cut short or not hexadecimal, such as "%2" or "%zz", is
// kept as it stands. "a%20b" becomes "a b", while "a+b" becomes "a b" only with plusIsSpace.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Both digits were checked above, so stoi cannot throw. The loop's own increment then steps
      // past the last digit.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The salt is drawn once per process and the counter is atomic, so concurrent calls get different
// ids. The first one ends in 00000001.
std::string newRequestId() {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t salt = std::random_device{}();
  return fmt::format("req_{:08x}{:08x}", static_cast<std::uint32_t>(salt), ++counter);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string Request::header(std::string_view name) const {
  // The first header of that name wins, and an absent header looks the same as an empty one.
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return "";
}

// Keys are decoded before they are compared, and the first match wins: "a=1&a=2" gives "1" for
// "a". A key without "=" gives "", the same as a missing key.
std::string formValue(std::string_view form, std::string_view key) {
  std::string_view q = form;
  while (!q.empty()) {
    auto amp = q.find('&');
    // Without a further "&", amp is npos and substr takes all that is left.
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq), true) == key) {
      return eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

std::string Request::queryValue(std::string_view key) const { return formValue(query, key); }

// The factories fill in only what their action uses and leave the other fields, such as the count,
// at their defaults. The method and prefix decide in takeFault which requests are hit.
Fault Fault::respond(std::string method, std::string prefix, int status, std::string body,
                     std::string contentType) {
  Fault f;
  f.action = Action::Respond;
  f.method = std::move(method);
  f.pathPrefix = std::move(prefix);
  f.status = status;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  return f;
}

Fault Fault::delayBy(std::string method, std::string prefix, std::chrono::milliseconds d) {
  Fault f;
  f.action = Action::Delay;
  f.method = std::move(method);
  f.pathPrefix = std::move(prefix);
  f.delay = d;
  return f;
}

Fault Fault::hold(std::string method, std::string prefix) {
  Fault f;
  f.action = Action::Hold;
  f.method = std::move(method);
  f.pathPrefix = std::move(prefix);
  return f;
}

Fault Fault::drop(std::string method, std::string prefix) {
  Fault f;
  f.action = Action::Drop;
  f.method = std::move(method);
  f.pathPrefix = std::move(prefix);
  return f;
}

// Keeps only the size; the body itself is built by Server::Impl::oversized.
Fault Fault::oversized(std::string method, std::string prefix, int status, std::size_t bytes,
                       std::string contentType) {
  Fault f;
  f.action = Action::Oversized;
  f.method = std::move(method);
  f.pathPrefix = std::move(prefix);
  f.status = status;
  f.size = bytes;
  f.contentType = std::move(contentType);
  return f;
}

// ---------------------------------------------------------------------------

bool QueueSink::write(std::string_view text) {
  // Never waits for the reader: parts queue up without a limit. A false result tells the producer
  // that nobody reads any more and it should return.
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (gone_) return false;
    parts_.emplace_back(text);
    // Copied here and called after the lock is released, because a callback that calls take()
    // would otherwise deadlock on mu_.
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

bool QueueSink::gone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

// Parts already queued stay and no wake-up is sent; only later writes are refused.
void QueueSink::markGone() {
  std::lock_guard lock(mu_);
  gone_ = true;
}

// Text written before this call caused no wake-up, so a reader has to call take() once after
// setting the callback.
void QueueSink::setWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

// The parts and the flags are read under one lock, so a reader that sees done also holds
// everything written before the end.
std::vector<std::string> QueueSink::take(bool& done, bool& aborted) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.swap(parts_);
  done = done_;
  aborted = aborted_;
  return out;
}

void QueueSink::end(bool abrupt) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    // The first end wins; a later one can neither change aborted_ nor wake the reader again.
    if (done_) return;
    done_ = true;
    aborted_ = abrupt;
    wake = wake_;
  }
  if (wake) wake();
}

// ---------------------------------------------------------------------------

Server::Impl::Impl() = default;

// Also cleans up after a start that failed halfway, which is why the store may be null here.
Server::Impl::~Impl() {
  shutdown();
  if (store) store->stopObservers();
  // The modules' threads may still read and write the store: they end
  // before it does, the newest module first, and then the routes that
  // share them.
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> made;
  {
    std::lock_guard lock(moduleMu);
    // Swapped out so that the destructors run without moduleMu, which a module's ending thread
    // might still want.
    made.swap(modules);
  }
  while (!made.empty()) made.pop_back();
  // Handlers can own shared state, as the capacity routes do, so they too are destroyed outside
  // their lock.
  std::vector<RouteEntry> routed;
  {
    std::lock_guard lock(routeMu);
    routed.swap(routes);
  }
}

// The order matters: producers and socket handlers must first be told to stop, or the joins below
// could wait for ever. The network object is destroyed only after those threads have ended.
void Server::Impl::shutdown() {
  // Only the first call does the work. The flag is set before streamMu is taken, so a stream
  // starting at the same time either is in the list below or sees the flag itself.
  if (stopped.exchange(true)) return;
  if (store) store->closeWatches();
  {
    std::lock_guard lock(streamMu);
    // The list holds weak pointers, since the sinks of finished streams may be gone already.
    for (auto& weak : sinks) {
      if (auto sink = weak.lock()) sink->markGone();
    }
    for (auto& stop : socketStoppers) stop();
  }
  if (network) network->stop();
  // Producers of streamed answers see gone() and return.
  std::vector<std::thread> producers;
  {
    std::lock_guard lock(streamMu);
    // Moved out so that the joins do not hold streamMu, which a running producer needs if it
    // starts another stream.
    producers.swap(streamThreads);
  }
  for (auto& t : producers) {
    if (t.joinable()) t.join();
  }
  network.reset();  // closes the listener and the open connections
  // Set only when start made its own directory, so a CA file at a path the caller chose is left
  // alone. The error code keeps a failed removal from throwing.
  if (!tempDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tempDir, ec);
  }
}

// The first matching fault in the order of adding is used, and an empty method matches any. With a
// count of 2 the first match leaves 1 and the second removes the fault; a count that is not
// positive stays until clearFaults.
std::optional<Fault> Server::Impl::takeFault(const Request& r) {
  std::lock_guard lock(faultMu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->method.empty() && it->method != r.method) continue;
    if (!r.path.starts_with(it->pathPrefix)) continue;
    // Copied first, because erase destroys the entry.
    Fault f = *it;
    if (it->count > 0 && --it->count == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

// The user of the request's bearer token; nullopt when it carries none
// that is accepted.
std::optional<std::string> Server::Impl::principalOf(const std::string& auth) const {
  // The scheme is compared without regard to case, the token exactly.
  if (auth.size() < 7 || !equalFoldASCII(auth.substr(0, 7), "Bearer ")) return std::nullopt;
  std::string token = auth.substr(7);
  // The options do not change once the server runs, so they are read without a lock; accepted
  // tokens can come and go and need tokenMu.
  for (const auto& p : opts.tokens) {
    if (p.token == token) return p.user;
  }
  std::lock_guard lock(tokenMu);
  for (const auto& p : acceptedTokens) {
    if (p.token == token) return p.user;
  }
  return std::nullopt;
}

// Exempts a request only from the 401 in answer(). If it carries a valid token, admit() still
// records its user.
bool Server::Impl::authExempt(const Request& r) const {
  // Sign-in and the discovery of the console happen before a key exists;
  // the payment provider's pages are opened by a browser, without one; the
  // object store's requests are signed with a grant's credentials instead.
  for (const char* p : {"/.well-known/", "/auth/device/", "/auth/cli-keys/redeem", "/cli-auth", "/pay/", "/s3/"}) {
    if (r.path.starts_with(p)) return true;
  }
  return false;
}

// Journals a request without giving it a user, a sequence number or a fault, unlike admit().
std::string Server::Impl::record(const Request& req) {
  {
    std::lock_guard lock(journalMu);
    journal.push_back(req);
  }
  journalCv.notify_all();
  return newRequestId();
}

// The user and the number are set before the request is copied into the journal, so the entry
// shows both. The fault is taken last, which means that requests hit by a fault are journaled too.
Admission Server::Impl::admit(Request& req, const std::string& authorization) {
  Admission a;
  a.principal = principalOf(authorization);
  if (a.principal) req.principal = *a.principal;
  {
    std::lock_guard lock(journalMu);
    // Numbered under the same lock as the push, so admitted requests stand in the journal in the
    // order of their numbers.
    req.sequence = ++admitted;
    if (req.body.size() > kDefaultMaxBody) {
      // A body over the limit is set aside while the request is copied, so the journal keeps the
      // entry with no body and the request gets its body back.
      std::string body = std::move(req.body);
      journal.push_back(req);
      req.body = std::move(body);
    } else {
      journal.push_back(req);
    }
  }
  journalCv.notify_all();
  a.requestId = newRequestId();
  a.fault = takeFault(req);
  return a;
}

Reply Server::Impl::oversized(const Fault& fault) {
  Reply r;
  r.status = fault.status;
  r.contentType = fault.contentType;
  r.headers = fault.headers;
  if (fault.contentType.find("json") != std::string::npos) {
    // Measures the status JSON with an empty message, then fills the message with the bytes that
    // are lacking. With a shell of 200 bytes and a size of 1000, that is 800 x's; a size below the
    // shell adds none.
    std::string shell = statusBody(fault.status, "InternalError", "", {});
    std::size_t pad = fault.size > shell.size() ? fault.size - shell.size() : 0;
    r.body = statusBody(fault.status, "InternalError", std::string(pad, 'x'), {});
  } else {
    // Lines of 64 bytes, then a remainder without a newline: 150 bytes are two lines and 22 x's.
    // The loop stops at or below the size, so the subtraction cannot wrap.
    std::string line(63, 'x');
    line += '\n';
    while (r.body.size() + line.size() <= fault.size) r.body += line;
    r.body.append(fault.size - r.body.size(), 'x');
  }
  return r;
}

// A route that returns nullopt passes the request on to the next one, and the store takes what no
// route answered.
Reply Server::Impl::answer(const Request& req, const Admission& admission) {
  const std::string& rid = admission.requestId;
  // Authentication is on only if the options name tokens; those added by acceptToken alone do not
  // turn it on.
  if (!opts.tokens.empty() && !authExempt(req) && !admission.principal) {
    bool none = req.header("Authorization").empty();
    StatusExtras ex;
    ex.fix = "run `kelvo login`, or send a valid API key as `Authorization: Bearer <key>`";
    ex.requestId = rid;
    Reply r;
    r.status = 401;
    r.body = statusBody(401, "Unauthorized",
                        none ? "authentication required" : "authentication required: the API key is not valid",
                        ex);
    return r;
  }

  std::optional<Reply> routed;
  std::vector<RouteEntry> handlers;
  {
    std::lock_guard lock(routeMu);
    // Copied so that handlers run without routeMu: they may block, or add routes themselves.
    handlers = routes;
  }
  for (const auto& h : handlers) {
    if (!h.method.empty() && h.method != req.method) continue;
    if (!req.path.starts_with(h.prefix)) continue;
    try {
      routed = h.handler(req);
    } catch (const std::exception& e) {
      // A throwing handler counts as having answered, so neither later routes nor the store see
      // the request.
      Reply r;
      r.status = 500;
      r.body = statusBody(500, "InternalError", fmt::format("handler failed: {}", e.what()),
                          StatusExtras{.requestId = rid});
      routed = r;
    }
    if (routed) break;
  }
  return routed ? std::move(*routed) : store->handle(req, rid);
}

// Reads the generation and registers the callback under one lock, so a release cannot slip in
// between. Each call must be paired with one endHold, or heldCount stays too high.
std::uint64_t Server::Impl::beginHold(std::function<void()> wake) {
  std::uint64_t gen;
  {
    std::lock_guard lock(holdMu);
    gen = releaseGeneration;
    held++;
    holdWakers.push_back(std::move(wake));
  }
  holdCv.notify_all();
  return gen;
}

bool Server::Impl::holdReleased(std::uint64_t generation) const {
  std::lock_guard lock(holdMu);
  // Any release since beginHold counts: a request held at generation 3 is free at 4, while one
  // held at 4 waits for the next release.
  return releaseGeneration != generation || stopped;
}

void Server::Impl::endHold(bool clientGone) {
  {
    std::lock_guard lock(holdMu);
    held--;
    // Counts only holds that ended because the client left, not those that were released.
    if (clientGone) heldGone++;
  }
  holdCv.notify_all();
}

// Runs the producer on a thread of its own, which shutdown joins. The thread shares ownership of
// the sink, so the sink outlives the producer.
void Server::Impl::startStream(const std::shared_ptr<QueueSink>& sink,
                               std::function<void(StreamSink&)> produce) {
  std::lock_guard lock(streamMu);
  // Once stopped, the thread still starts, but its first write is refused.
  if (stopped) sink->markGone();
  sinks.push_back(sink);
  streamThreads.emplace_back([produce = std::move(produce), sink] {
    try {
      produce(*sink);
      sink->finish();
    } catch (...) {
      // A failed producer ends the stream abruptly, so the reader can tell it from a complete one.
      sink->abort();
    }
  });
}

// The stopper is called with streamMu held, so it must not start a stream or another handler. It
// may be called twice, here and again by shutdown, when the two overlap.
void Server::Impl::startSocketHandler(std::function<void()> handler, std::function<void()> stopper) {
  std::lock_guard lock(streamMu);
  socketStoppers.push_back(stopper);
  if (stopped) stopper();
  streamThreads.emplace_back([handler = std::move(handler)] {
    try {
      handler();
    } catch (...) {
    }
  });
}

void Server::Impl::endWatch(const std::shared_ptr<Watch>& watch) { store->unregister(watch); }

// ---------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

// Each step needs the one before: the base URL is read after bind, the store is built with it, and
// the seed goes into the store. An early return destroys impl, whose destructor undoes what was
// done so far.
Result<std::unique_ptr<Server>> Server::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  auto network = openNetwork(*impl, impl->opts.listen, impl->opts.threads);
  if (!network) return fail(network.error());
  impl->network = std::move(*network);

  std::optional<TlsMaterial> tls;
  if (impl->opts.tls) {
    auto certs = makeTestCertificates(impl->opts.certificateFlaw);
    if (!certs) return fail(certs.error().wrap("make the test CA"));
    impl->caPath = impl->opts.caFile;
    if (impl->caPath.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-emulator-XXXXXX").string();
      // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
      if (mkdtemp(tmpl.data()) == nullptr) return fail(errorf("make a directory for the CA: {}", strerror(errno)));
      // Noted before the file is written, so that the directory is removed even if writing fails.
      impl->tempDir = tmpl;
      impl->caPath = tmpl + "/ca.pem";
    }
    {
      std::ofstream out(impl->caPath, std::ios::binary | std::ios::trunc);
      out << certs->caPEM;
      // Closed before the check, since a write error may show only when the buffer is flushed.
      out.close();
      if (!out) return fail(errorf("write the CA to {}: failed", impl->caPath));
    }
    tls = TlsMaterial{certs->serverCertPEM, certs->serverKeyPEM};
  }
  if (auto st = impl->network->bind(tls); !st) return fail(st.error());
  impl->base = impl->network->baseURL();
  impl->clock = impl->opts.clock ? impl->opts.clock : realClock();
  impl->store = std::make_unique<Store>(impl->base, impl->clock);
  if (!impl->opts.seed.empty()) {
    if (auto st = impl->store->seed(impl->opts.seed); !st) return fail(st.error());
  }
  // Comes last, so that the store and its seed are in place before requests are served.
  impl->network->run();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::baseURL() const { return impl_->base; }
std::string Server::caFile() const { return impl_->caPath; }

std::vector<Request> Server::journal() const {
  std::lock_guard lock(impl_->journalMu);
  return impl_->journal;
}

// The sequence numbers go on from where they were; only the entries are dropped.
void Server::clearJournal() {
  std::lock_guard lock(impl_->journalMu);
  impl_->journal.clear();
}

// Counts the entries since the last clearJournal, including those already there, and returns false
// on a timeout.
bool Server::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->journalMu);
  return impl_->journalCv.wait_for(lock, timeout, [&] { return impl_->journal.size() >= n; });
}

void Server::addFault(Fault f) {
  std::lock_guard lock(impl_->faultMu);
  impl_->faults.push_back(std::move(f));
}

void Server::clearFaults() {
  std::lock_guard lock(impl_->faultMu);
  impl_->faults.clear();
}

// Callbacks run after holdMu is released, because a woken request asks holdReleased, which takes
// it. Taking the list empties it, so each callback runs once.
void Server::releaseHeld() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(impl_->holdMu);
    impl_->releaseGeneration++;
    wakers.swap(impl_->holdWakers);
  }
  for (auto& wake : wakers) wake();
}

std::size_t Server::heldCount() const {
  std::lock_guard lock(impl_->holdMu);
  return impl_->held;
}

// A running total, while heldCount is the number held at this moment.
std::size_t Server::heldDisconnects() const {
  std::lock_guard lock(impl_->holdMu);
  return impl_->heldGone;
}

// Waits for n requests held at the same time, not n holds in all.
bool Server::waitForHeld(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->holdMu);
  return impl_->holdCv.wait_for(lock, timeout, [&] { return impl_->held >= n; });
}

Status Server::put(const nlohmann::json& object) { return impl_->store->put(object); }

std::optional<nlohmann::json> Server::get(std::string_view apiVersion, std::string_view kind,
                                          std::string_view ns, std::string_view name) const {
  return impl_->store->get(apiVersion, kind, ns, name);
}

std::vector<nlohmann::json> Server::list(std::string_view apiVersion, std::string_view kind,
                                         std::string_view ns) const {
  return impl_->store->list(apiVersion, kind, ns);
}

bool Server::remove(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                    std::string_view name) {
  return impl_->store->remove(apiVersion, kind, ns, name);
}

std::shared_ptr<void> Server::moduleOf(const std::type_info& type,
                                       const std::function<std::shared_ptr<void>()>& make) {
  // Held while make runs, so two threads asking at once share one module. For the same reason make
  // must not ask for another module, which would deadlock.
  std::lock_guard lock(impl_->moduleMu);
  for (const auto& [t, m] : impl_->modules) {
    if (t == std::type_index(type)) return m;
  }
  auto made = make();
  impl_->modules.emplace_back(std::type_index(type), made);
  return made;
}

Result<nlohmann::json> Server::update(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                                      std::string_view name, const std::function<void(nlohmann::json&)>& change) {
  return impl_->store->update(apiVersion, kind, ns, name, change);
}

void Server::observe(std::function<void(const std::string& type, const nlohmann::json& object)> fn) {
  impl_->store->observe(std::move(fn));
}

void Server::settle() { impl_->store->waitObservers(); }

Clock& Server::clock() const { return *impl_->clock; }

std::string Server::timestamp() const {
  return rfc3339(std::chrono::system_clock::to_time_t(impl_->clock->now()));
}

void Server::acceptToken(Principal p) {
  std::lock_guard lock(impl_->tokenMu);
  impl_->acceptedTokens.push_back(std::move(p));
}

// Affects only tokens added by acceptToken; those in the options stay valid.
void Server::revokeToken(std::string_view token) {
  std::lock_guard lock(impl_->tokenMu);
  std::erase_if(impl_->acceptedTokens, [&](const Principal& p) { return p.token == token; });
}

// Routes are asked in the order they were added, so an earlier one with a shorter prefix can take
// a later one's requests. An empty method matches any.
void Server::route(std::string method, std::string prefix, RouteHandler handler) {
  std::lock_guard lock(impl_->routeMu);
  impl_->routes.push_back({std::move(method), std::move(prefix), std::move(handler)});
}

void Server::addResource(ResourceInfo info) { impl_->store->addResource(std::move(info)); }
void Server::onCreate(std::string apiVersion, std::string kind, CreateHook hook) {
  // The hook's key joins both parts, for example "kelvo.dev/v1/Pool".
  impl_->store->onCreate(apiVersion + "/" + kind, std::move(hook));
}
const Options& Server::options() const { return impl_->opts; }
void Server::removeResource(std::string_view group, std::string_view resource) {
  impl_->store->removeResource(std::string(group), std::string(resource));
}
void Server::sendBookmarks() { impl_->store->sendBookmarks(); }
void Server::sendWatchError(int code, std::string_view reason, std::string_view message) {
  std::uint64_t through;
  {
    std::lock_guard lock(impl_->journalMu);
    // The number of the newest request admitted so far, handed to the store as the bound of this
    // call. journalMu is released before the store is called.
    through = impl_->admitted;
  }
  impl_->store->sendWatchError(code, reason, message, through);
}
void Server::closeWatches() {
  std::uint64_t through;
  {
    std::lock_guard lock(impl_->journalMu);
    through = impl_->admitted;
  }
  // Bounded by the newest admitted request, whereas shutdown calls the store's closeWatches
  // without a bound.
  impl_->store->closeWatches(through);
}
void Server::compactHistory() { impl_->store->compactHistory(); }

// May be called repeatedly: shutdown does its work once, and the destructor calls this again.
void Server::stop() {
  if (!impl_) return;
  // Held requests and watches end before the loop stops, so their clients
  // see a closed connection rather than a hang.
  releaseHeld();
  impl_->shutdown();
}

}  // namespace kelvo::emulator
