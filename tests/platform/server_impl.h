// The emulator's server state behind Server, shared by the files that make
// it up: emulator.cpp (the state and its rules, no networking), session.cpp
// (HTTP exchanges over one connection) and listener.cpp (sockets, TLS and
// the I/O threads). Only those files include it; it names no Beast or Asio
// type, so the request rules compile without them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "tests/platform/emulator.h"

namespace kelvo::emulator {

class Store;
class Watch;

// The queue between a streamed answer's producer thread and its connection.
class QueueSink : public StreamSink {
 public:
  bool write(std::string_view text) override;
  bool gone() const override;
  void abort() override { end(true); }
  void finish() { end(false); }
  void markGone();
  void setWake(std::function<void()> wake);
  // The queued parts; done once the producer has ended, aborted when it
  // ended abruptly.
  std::vector<std::string> take(bool& done, bool& aborted);

 private:
  void end(bool abrupt);
  mutable std::mutex mu_;
  std::vector<std::string> parts_;
  bool done_ = false;
  bool aborted_ = false;
  bool gone_ = false;
  std::function<void()> wake_;
};

// The key and certificate chain of an HTTPS server.
struct TlsMaterial {
  std::string certificatePEM;
  std::string privateKeyPEM;
};

// The sockets, the TLS context and the I/O threads (listener.cpp).
class Network {
 public:
  virtual ~Network() = default;
  // Binds the address given to openNetwork, with TLS when material is
  // given; then baseURL is known.
  virtual Status bind(const std::optional<TlsMaterial>& tls) = 0;
  // The bound address as "http://127.0.0.1:PORT" or "https://…".
  virtual std::string baseURL() const = 0;
  // Starts accepting and the I/O threads.
  virtual void run() = 0;
  // Stops the I/O loop and joins its threads; open connections stay until
  // the Network is destroyed.
  virtual void stop() = 0;
};

// Checks "HOST:PORT" (the host must be a loopback address) and makes the
// I/O loop for `threads` threads; nothing is bound yet.
Result<std::unique_ptr<Network>> openNetwork(Server::Impl& impl, const std::string& listen, int threads);

struct RouteEntry {
  std::string method;
  std::string prefix;
  RouteHandler handler;
};

// What the server does with a request before its normal answer.
struct Admission {
  std::string requestId;
  std::optional<std::string> principal;
  std::optional<Fault> fault;
};

struct Server::Impl {
  Options opts;
  std::shared_ptr<Clock> clock;  // opts.clock, or the real one
  std::string base;
  std::string caPath;
  std::string tempDir;  // made for the CA file, removed at the end
  std::unique_ptr<Store> store;
  std::unique_ptr<Network> network;
  std::atomic<bool> stopped{false};

  mutable std::mutex journalMu;
  mutable std::condition_variable journalCv;
  std::vector<Request> journal;
  std::uint64_t admitted = 0;  // requests admitted so far (journalMu)

  std::mutex faultMu;
  std::list<Fault> faults;

  // Keys accepted besides opts.tokens (Server::acceptToken).
  mutable std::mutex tokenMu;
  std::vector<Principal> acceptedTokens;

  mutable std::mutex holdMu;
  mutable std::condition_variable holdCv;
  std::uint64_t releaseGeneration = 0;
  std::size_t held = 0;
  std::size_t heldGone = 0;
  std::vector<std::function<void()>> holdWakers;

  std::mutex routeMu;
  std::vector<RouteEntry> routes;

  // The modules of Server::module, in the order they were made. Recursive:
  // a module's make asks for the modules it builds on.
  std::recursive_mutex moduleMu;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> modules;

  std::mutex streamMu;
  std::vector<std::thread> streamThreads;
  std::vector<std::weak_ptr<QueueSink>> sinks;
  std::vector<std::function<void()>> socketStoppers;

  Impl();
  ~Impl();

  void shutdown();

  // Sets the request's principal, journals it and takes its scripted
  // fault.
  Admission admit(Request& req, const std::string& authorization);
  // Journals a request that is answered before it is admitted; returns the
  // id of its answer.
  std::string record(const Request& req);
  // The answer to a request that no fault took: the bearer check, the
  // routes, then the store.
  Reply answer(const Request& req, const Admission& admission);
  // The reply of an Oversized fault.
  static Reply oversized(const Fault& fault);

  // The hold of one request: begin returns the release generation it waits
  // for; released tells whether it may go on.
  std::uint64_t beginHold(std::function<void()> wake);
  bool holdReleased(std::uint64_t generation) const;
  void endHold(bool clientGone);

  // Starts the producer thread of a streamed answer.
  void startStream(const std::shared_ptr<QueueSink>& sink, std::function<void(StreamSink&)> produce);
  // Runs the handler of an accepted WebSocket on a thread of its own;
  // stopper runs at shutdown, before the threads are joined.
  void startSocketHandler(std::function<void()> handler, std::function<void()> stopper);
  // Forgets a watch whose connection is done with it.
  void endWatch(const std::shared_ptr<Watch>& watch);

  std::optional<Fault> takeFault(const Request& r);
  std::optional<std::string> principalOf(const std::string& auth) const;
  bool authExempt(const Request& r) const;
};

// Decodes %XX escapes (and '+' as a space when plusIsSpace).
std::string percentDecode(std::string_view s, bool plusIsSpace);
// ASCII case-insensitive equality, as HTTP header names compare.
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace kelvo::emulator
