// The HTTP answers of the transport: a server on loopback answers every
// request with the input's bytes, which libcurl reads and hands to our own
// readers (the status line of each answer, interim and redirect answers
// included, header lines and their folding, the body's buffering and
// pausing under a small read-ahead limit, same-origin redirects followed),
// and the body is read in pieces of changing size. An answer either fails
// or gives a status of three digits and a body no longer than the bytes
// sent; a JSON error answer is observed with that very body.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "internal/transport/transport.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo;

namespace {

// Answers each connection with the same bytes, then closes it.
class Server {
 public:
  Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    fuzz::check(listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::listen(listener_, 16) == 0 &&
                    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0,
                "no loopback server");
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  void answer(std::string bytes) {
    std::lock_guard lk(mu_);
    answer_ = std::move(bytes);
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The whole request first: a close with request bytes unread would
      // reset the connection and lose the answer.
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < (1 << 16)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string bytes;
      {
        std::lock_guard lk(mu_);
        bytes = answer_;
      }
      for (std::size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server* const server = new Server();
  static std::string observed;
  static bool wasObserved = false;
  static const transport::RoundTripperPtr rt = [] {
    transport::CurlOptions o;
    o.proxy = transport::ProxyEnv{};
    // A few bytes ahead of the reader, so that pausing and holding back
    // are reached by short answers; no connection is kept for the next.
    o.bufferLimit = 7;
    o.maxIdleConnections = 0;
    return transport::withFailureObserver(
        transport::newCurlTransport(o),
        [](const transport::Response&, std::string_view body) {
          wasObserved = true;
          observed = body;
        },
        64);
  }();
  const std::string_view answer = fuzz::text(data, size);
  server->answer(std::string(answer));
  wasObserved = false;

  transport::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/a?b=c";
  req.header.set("Accept", "application/json");
  auto resp = transport::send(*rt, req);
  if (!resp) return 0;
  fuzz::check(resp->status >= 100 && resp->status <= 999, "a status of other than three digits", answer);
  (void)transport::redirectOrigin(*resp);
  std::string body;
  static constexpr std::size_t kPieces[] = {1, 5, 64, 3, 16384};
  char buf[16384];
  for (std::size_t i = 0;; ++i) {
    auto n = resp->body->read(buf, kPieces[i % std::size(kPieces)]);
    if (!n || *n == 0) break;
    body.append(buf, *n);
    fuzz::check(body.size() <= size, "the body is longer than the answer", answer);
  }
  if (wasObserved) fuzz::check(body == observed, "the observed body is not the body read", answer);
  return 0;
}
