/*
 * Serves HTTP/1.1 on a loopback port with blocking sockets: one thread accepts, and a worker
 * thread runs for each accepted connection. A worker does the TLS handshake if the server has a
 * context, then repeats three steps: parse a request, record it under the mutex, call the handler.
 * It stops when the stream ends, a request is malformed, the handler closes or the server is being
 * destroyed. The response helpers format bytes and send them through the connection's write.
 * Descriptors stay in a shared list and are closed after the workers have been joined, so a
 * shutdown from the destructor cannot hit a reused number.
 */
#include "tests/internal/transport/testserver.h"

#include <kelvo/sockets.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/err.h>

#include "internal/base/strings.h"

namespace kelvo::testing {

namespace {

// A null ssl selects plain send and recv. The object owns neither handle: serve() frees the SSL,
// and the server's destructor closes the descriptor.
class SocketConn final : public Conn {
 public:
  SocketConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  bool write(std::string_view data) override {
    if (closed_) return false;
    // send may take only part of the data, so the loop drops what went out and carries on.
    while (!data.empty()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                               : ::send(fd_, data.data(), static_cast<int>(data.size()), sockets::kSendFlags);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void waitClosed() override {
    // The poll also ends after 30000 ms, so a handler waiting for a client that stays connected
    // does not block its worker forever.
    pollfd p{static_cast<decltype(pollfd::fd)>(fd_), POLLIN, 0};
    sockets::poll(&p, 1, 30000);
  }

  void close() override {
    // The flag fails later writes and makes serve() leave its loop. The socket is only shut down
    // here, which keeps its number reserved until the destructor closes it.
    closed_ = true;
    ::shutdown(fd_, sockets::kShutBoth);
  }

  // Reads more bytes into in_; false at end of stream.
  bool fill() {
    char buf[65536];
    long n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Searches the buffer before reading, because one read may bring a head together with part of
  // its body. With "GET / HTTP/1.1", a blank line and "abc" buffered, the head gets 14 characters
  // and "abc" stays in in_ for the next call.
  bool readUntil(std::string_view delim, std::string& out) {
    for (;;) {
      auto at = in_.find(delim);
      if (at != std::string::npos) {
        out = in_.substr(0, at);
        in_.erase(0, at + delim.size());
        return true;
      }
      if (!fill()) return false;
    }
  }

  bool readN(std::size_t n, std::string& out) {
    while (in_.size() < n) {
      if (!fill()) return false;
    }
    out = in_.substr(0, n);
    in_.erase(0, n);
    return true;
  }

  bool closedByHandler() const { return closed_; }

 private:
  int fd_;
  SSL* ssl_;
  bool closed_ = false;
  std::string in_;
};

// False means that the stream ended early or the request line lacks two separate spaces; serve()
// then drops the connection without recording the request.
bool readRequest(SocketConn& c, ServerRequest& r) {
  std::string head;
  if (!c.readUntil("\r\n\r\n", head)) return false;
  std::size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string pathPart = r.target;
  if (auto sep = pathPart.find("://"); sep != std::string::npos) {
    auto slash = pathPart.find('/', sep + 3);
    pathPart = slash == std::string::npos ? "/" : pathPart.substr(slash);
  }
  auto q = pathPart.find('?');
  r.path = pathPart.substr(0, q);
  r.query = q == std::string::npos ? "" : pathPart.substr(q + 1);
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    // The last header line has no line end of its own, as readUntil removed it with the blank
    // line.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.header.add(line.substr(0, colon), value);
  }
  // Chunked framing takes precedence over Content-Length. Sizes are hexadecimal, so "1a" announces
  // 26 bytes.
  if (asciiLower(r.header.get("Transfer-Encoding")) == "chunked") {
    for (;;) {
      std::string size;
      if (!c.readUntil("\r\n", size)) return false;
      std::size_t n = std::stoul(size, nullptr, 16);
      std::string data;
      if (n == 0) {
        c.readUntil("\r\n", data);
        break;
      }
      // The two extra bytes are the line end after the chunk's data; they are consumed but not
      // added to the body.
      if (!c.readN(n + 2, data)) return false;
      r.body.append(data, 0, n);
    }
  } else if (auto len = r.header.get("Content-Length"); !len.empty()) {
    if (!c.readN(std::stoul(len), r.body)) return false;
  }
  return true;
}

// Leaves out the closing blank line so that callers can add their framing header first.
std::string headLines(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, transport::statusText(status));
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out;
}

}  // namespace

bool Conn::respond(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  std::string out = headLines(status, headers);
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out += body;
  return write(out);
}

bool Conn::startChunked(int status, std::vector<std::pair<std::string, std::string>> headers) {
  std::string out = headLines(status, headers);
  out += "Transfer-Encoding: chunked\r\n\r\n";
  return write(out);
}

bool Conn::chunk(std::string_view data) {
  // A chunk of size zero would end the body, so empty data sends nothing.
  if (data.empty()) return true;
  return write(fmt::format("{:x}\r\n", data.size()) + std::string(data) + "\r\n");
}

bool Conn::endChunks() { return write("0\r\n\r\n"); }

TLSFiles makeTestCertificate(const std::string& dir) {
  TLSFiles f{dir + "/cert.pem", dir + "/key.pem"};
  // CA:TRUE lets the certificate serve as its own CA bundle, and the alternative names cover both
  // ways of addressing the server.
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -addext basicConstraints=critical,CA:TRUE "
      "-keyout {} -out {} >/dev/null 2>&1",
      f.keyFile, f.certFile);
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return f;
}

TestServer::TestServer(Handler h, const TLSFiles* tls) : handler_(std::move(h)) {
  // OpenSSL writes the handshake with plain write(): a client that hangs up
  // first (one that refuses the certificate) must not kill the test process.
  sockets::ignoreBrokenPipe();
  sockets::start();
  if (tls != nullptr) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tls_, tls->certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: cannot load the certificate");
    }
    SSL_CTX_set_alpn_select_cb(
        tls_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) -> int {
          // The client's list is a row of names, each after a length byte, so a step is that
          // length plus one. Without "http/1.1" in the list the handshake goes on with no protocol
          // chosen.
          for (unsigned int i = 0; i < inlen; i += in[i] + 1u) {
            if (in[i] == 8 && std::string_view(reinterpret_cast<const char*>(in + i + 1), 8) == "http/1.1") {
              *out = in + i + 1;
              *outlen = 8;
              return SSL_TLSEXT_ERR_OK;
            }
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
  }
  listenFd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  // The port stays zero, so the system picks a free one; getsockname reads it back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because the new thread uses the listening socket and the TLS context at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  // Set before the listening socket goes down, so that acceptLoop() sees it when accept fails and
  // returns instead of retrying.
  stopping_ = true;
  ::shutdown(listenFd_, sockets::kShutBoth);
  sockets::close(listenFd_);
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // Wakes workers blocked on a read or in waitClosed(), which could otherwise hold up the joins
    // below.
    for (int fd : open_) ::shutdown(fd, sockets::kShutBoth);
  }
  // The acceptor is gone, so nothing adds to the lists any more and no lock is needed. Joining
  // under mu_ could deadlock, as workers take it to record requests.
  for (auto& t : workers_) t.join();
  for (int fd : open_) sockets::close(fd);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::string TestServer::url() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ != nullptr ? "https" : "http", port_);
}

std::vector<ServerRequest> TestServer::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

std::size_t TestServer::requestCount() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

void TestServer::acceptLoop() {
  for (;;) {
    int fd = static_cast<int>(::accept(listenFd_, nullptr, nullptr));
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // This connection is not in open_ yet, so it has to be closed here.
    if (stopping_) {
      sockets::close(fd);
      return;
    }
    ++connections_;
    std::lock_guard lk(mu_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
      ::shutdown(fd, sockets::kShutBoth);
      return;
    }
  }
  SocketConn c(fd, ssl);
  for (;;) {
    ServerRequest r;
    if (!readRequest(c, r)) break;
    {
      // Recorded before the handler runs, so a client that has its answer finds the request in
      // requests(). The lock ends before the handler, which may block for long.
      std::lock_guard lk(mu_);
      seen_.push_back(r);
    }
    handler_(r, c);
    if (c.closedByHandler() || stopping_) break;
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::shutdown(fd, sockets::kShutBoth);
}

}  // namespace kelvo::testing
