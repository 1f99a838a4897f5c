/*
 * Runs local listeners whose connections are each tunnelled to one remote port. create checks the
 * port arguments and the address before a socket is opened; forwardPorts then binds the listeners,
 * runs an acceptor thread for each and starts a serve thread for each accepted connection. serve
 * reads the WebSocket itself and leaves the local-to-remote direction to a second thread. All of
 * them share one Impl. At the end the acceptors are joined first, then the connections, and the
 * listening sockets are closed last.
 */
#include "internal/stream/portforward.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/gotext/gotext.h"
#include "internal/printers/terminal.h"
#include "internal/stream/pump.h"
#include "internal/stream/system.h"
#include "internal/ws/ws.h"

namespace kelvo::stream {

namespace {

constexpr std::size_t kChunk = 256 * 1024;

Result<std::uint16_t> parsePort(std::string_view s, const char* which) {
  auto v = gotext::parseUint(s, 16);
  if (!v) return fail(errorf("error parsing {} port '{}': {}", which, s, v.error().what()));
  return static_cast<std::uint16_t>(*v);
}

// A listening socket's address.
struct Address {
  int family = AF_INET;
  sockaddr_storage storage{};
  socklen_t len = 0;
  std::string text;  // as the messages show it: 127.0.0.1, [::1]
};

// Takes numeric addresses only, as inet_pton looks up no names; "localhost" is therefore replaced
// first. The port stays zero until setPort.
Result<Address> addressOf(const std::string& address) {
  std::string host = address == "localhost" ? "127.0.0.1" : address;
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    a.len = sizeof *v4;
    a.text = host;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    a.family = AF_INET6;
    a.len = sizeof *v6;
    // The brackets keep the address apart from the ":port" the messages append, as in [::1]:8080.
    a.text = "[" + host + "]";
  } else {
    return fail(errorf("invalid address {}", gotext::quote(address)));
  }
  return a;
}

void setPort(Address& a, std::uint16_t port) {
  if (a.family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
  }
}

// The port the system gave the socket, in host byte order, or 0 when it cannot be asked.
std::uint16_t boundPort(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return 0;
  if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
}

}  // namespace

Result<std::vector<ForwardedPort>> parsePorts(const std::vector<std::string>& specs) {
  std::vector<ForwardedPort> out;
  for (const auto& spec : specs) {
    std::string_view s = spec;
    std::string_view local = s, remote = s;
    // "8080:80" splits into 8080 and 80, ":80" gets local port 0, and "80" has no colon, so both
    // views keep the whole text.
    if (auto colon = s.find(':'); colon != std::string_view::npos) {
      if (s.find(':', colon + 1) != std::string_view::npos) return fail(errorf("invalid port format '{}'", spec));
      local = s.substr(0, colon);
      remote = s.substr(colon + 1);
      if (local.empty()) local = "0";
    }
    auto l = parsePort(local, "local");
    if (!l) return fail(l.error());
    auto r = parsePort(remote, "remote");
    if (!r) return fail(r.error());
    // Zero is refused for the remote side only, since a local 0 asks for a free port; a bare "0"
    // sets both and so fails here.
    if (*r == 0) return fail(errorf("remote port must be > 0"));
    out.push_back({*l, *r});
  }
  return out;
}

// State shared by the acceptor and connection threads. dial, address and ports do not change after
// construction and are read without a lock; dial may be called from several threads at once.
struct Forwarder::Impl {
  PortForwardDialer dial;
  Address address;
  std::vector<ForwardedPort> ports;
  // Both writers are held by reference and must outlive the forwarder.
  Writer& out;
  Writer& err;
  printers::Sink errTo;
  // One lock for both writers, so lines from different threads do not mix even where out and err
  // end in the same place.
  std::mutex writeMu;
  // Guards bound, which localPorts may read while forwardPorts is still adding to it.
  mutable std::mutex mu;
  std::vector<std::uint16_t> bound;

  Impl(PortForwardDialer d, Address a, std::vector<ForwardedPort> p, Writer& o, Writer& e, printers::Sink eTo)
      : dial(std::move(d)), address(std::move(a)), ports(std::move(p)), out(o), err(e), errTo(eTo) {}

  void say(Writer& w, const std::string& line) {
    std::lock_guard lk(writeMu);
    (void)w.write(line);
  }

  void failed(const ForwardedPort& p, std::uint16_t local, const std::string& why) {
    say(err, printers::shown(fmt::format("an error occurred forwarding {} -> {}: {}", local, p.remote, why), errTo) + "\n");
  }

  // One accepted connection over a WebSocket of its own: local bytes go
  // out on the data channel of its port; what comes back on that channel
  // after the port prefix goes to the local socket, and text on the error
  // channel ends the connection.
  void serve(const Context& ctx, int fd, std::size_t index, std::uint16_t local) {
    const ForwardedPort& p = ports[index];
    auto conn = dial(ctx);
    // serve owns fd, so it has to close it on this early way out too.
    if (!conn) {
      failed(p, local, conn.error().what());
      sockets::close(fd);
      return;
    }
    const auto dataChannel = static_cast<unsigned char>(2 * index);
    const auto errorChannel = static_cast<unsigned char>(2 * index + 1);
    // Wakes the upload thread when it waits on a local socket that has nothing to send.
    StopPipe stop;
    std::jthread up([&] {
      // The extra first byte holds the channel number, so each chunk is received right behind it
      // and sent without another copy.
      std::string buf(kChunk + 1, '\0');
      buf[0] = static_cast<char>(dataChannel);
      for (;;) {
        if (!stop.waitSocket(fd)) return;
        std::size_t n = sys::receiveSome(fd, buf.data() + 1, kChunk);
        if (n == 0) break;
        if (!(*conn)->writeBinary(std::string_view(buf.data(), n + 1))) return;
      }
      // The local side is done: so is the connection (the channel form has
      // no half-close).
      (void)(*conn)->close(ws::kCloseNormal);
    });
    bool dataPrefix = false, errorPrefix = false;
    std::string errorText;
    ws::Message m;  // one buffer for every message, handed back as the next is read
    for (;;) {
      if (!(*conn)->read(m)) break;
      std::string_view data = m.data;
      if (data.empty()) continue;
      auto channel = static_cast<unsigned char>(data[0]);
      data.remove_prefix(1);
      bool& prefixed = channel == dataChannel ? dataPrefix : errorPrefix;
      if (channel != dataChannel && channel != errorChannel) continue;
      // The port is expected once per channel, at the start of its first non-empty message; bytes
      // after it in that message are already payload.
      if (!prefixed) {
        if (data.size() < 2) {
          errorText = "the server opened a channel without its port";
          break;
        }
        // Low byte first: 0x90 0x1F gives 0x1F90, port 8080. The casts to unsigned char keep bytes
        // from 0x80 up from turning negative.
        auto port = static_cast<std::uint16_t>(static_cast<unsigned char>(data[0]) |
                                               static_cast<unsigned char>(data[1]) << 8);
        if (port != p.remote) {
          errorText = fmt::format("the server opened port {} where {} was asked for", port, p.remote);
          break;
        }
        prefixed = true;
        data.remove_prefix(2);
      }
      // A message with nothing but the port ends here; without this check the error channel's
      // opening would end the connection.
      if (data.empty()) continue;
      if (channel == errorChannel) {
        errorText.append(data);
        break;
      }
      // A local side that no longer takes data ends the connection without an error line, as
      // errorText is still empty.
      if (!sys::sendAll(fd, data)) break;
    }
    if (!errorText.empty()) failed(p, local, errorText);
    // The upload thread may be waiting on fd or blocked in a send, so both are released before the
    // join. fd is closed only after it, because the thread still uses the descriptor and its
    // number could be reused by another connection.
    stop.stop();
    (*conn)->abort();
    ::shutdown(fd, sockets::kShutBoth);
    up.join();
    sockets::close(fd);
  }
};

Forwarder::Forwarder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Forwarder::~Forwarder() = default;

Result<std::unique_ptr<Forwarder>> Forwarder::create(PortForwardDialer dial, const std::string& address,
                                                     const std::vector<std::string>& ports, Writer& out, Writer& err,
                                                     printers::Sink errTo) {
  auto parsed = parsePorts(ports);
  if (!parsed) return fail(parsed.error());
  auto a = addressOf(address);
  if (!a) return fail(a.error());
  return std::unique_ptr<Forwarder>(
      new Forwarder(std::make_unique<Impl>(std::move(dial), std::move(*a), std::move(*parsed), out, err, errTo)));
}

std::vector<std::uint16_t> Forwarder::localPorts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->bound;
}

Status Forwarder::forwardPorts(const Context& ctx) {
  Impl& f = *impl_;
  struct Listening {
    int fd;
    // The position in ports, not in listeners: if the first port fails to bind, the second still
    // has index 1 and so channels 2 and 3.
    std::size_t index;
    std::uint16_t local;
  };
  std::vector<Listening> listeners;
  std::string lastError;
  for (std::size_t i = 0; i < f.ports.size(); ++i) {
    Address a = f.address;
    setPort(a, f.ports[i].local);
    std::string why;
    int fd = sys::listenOn(a.family, reinterpret_cast<sockaddr*>(&a.storage), static_cast<int>(a.len), why);
    if (fd < 0) {
      // A port that fails is reported and skipped; this text reaches the caller only if none could
      // be bound, and then only for the last one.
      lastError = fmt::format("listen tcp {}:{}: {}", a.text, f.ports[i].local, why);
      f.say(f.err, fmt::format("Unable to listen on port {}: {}\n", f.ports[i].local, lastError));
      continue;
    }
    // Asked of the socket because a requested port of 0 is replaced by one the system picks.
    std::uint16_t local = boundPort(fd);
    listeners.push_back({fd, i, local});
    {
      std::lock_guard lk(f.mu);
      f.bound.push_back(local);
    }
    f.say(f.out, fmt::format("Forwarding from {}:{} -> {}\n", a.text, local, f.ports[i].remote));
  }
  if (listeners.empty()) return fail(errorf("unable to listen on any of the requested ports: {}", lastError));

  StopPipe stop;
  auto unbind = ctx.afterFunc([&stop] { stop.stop(); });
  std::mutex connMu;
  std::list<std::jthread> connections;
  {
    // Leaving this block joins the acceptors, so after it nothing can add to connections.
    std::vector<std::jthread> acceptors;
    for (const auto& l : listeners) {
      acceptors.emplace_back([&, l] {
        for (;;) {
          if (!stop.waitSocket(l.fd)) return;
          bool again = false;
          int c = sys::acceptFrom(l.fd, again);
          if (c < 0) {
            // A failure marked again goes back to waiting; another one ends this acceptor alone,
            // and the other listeners go on.
            if (again) continue;
            return;
          }
          f.say(f.out, fmt::format("Handling connection for {}\n", l.local));
          std::lock_guard lk(connMu);
          // serve takes over c. The references to f and ctx stay valid because these threads are
          // joined before forwardPorts returns.
          connections.emplace_back([&f, &ctx, c, l] { f.serve(ctx, c, l.index, l.local); });
        }
      });
    }
  }
  // The acceptors have returned: ctx has ended, and every connection's
  // WebSocket with it.
  {
    std::lock_guard lk(connMu);
    // Destroying each jthread joins it, so this waits until every serve call has closed its
    // socket.
    connections.clear();
  }
  // The callback refers to the local stop, so it is withdrawn before stop goes out of scope.
  unbind();
  for (const auto& l : listeners) sockets::close(l.fd);
  // Even an ordinary end by cancellation comes back as a failed Status.
  return fail(ctx.cause().value_or(canceledError()));
}

}  // namespace kelvo::stream
