// A small HTTP/1.1 server on loopback for the transport and client tests:
// each connection on its own thread, requests parsed fully, the handler
// writing whatever bytes it likes (chunks, early closes, hangs).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

#include <openssl/ssl.h>

#include "internal/transport/transport.h"

namespace kelvo::testing {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL through a proxy
  std::string path;    // target without the query
  std::string query;
  transport::Header header;
  std::string body;
};

// The client side of one connection, as the handler sees it.
class Conn {
 public:
  virtual ~Conn() = default;
  // False once the peer has gone.
  virtual bool write(std::string_view data) = 0;
  // Blocks until the peer closes the connection (or sends more bytes).
  virtual void waitClosed() = 0;
  // Closes without a further byte; the server stops using the connection.
  virtual void close() = 0;

  // A complete answer with Content-Length.
  bool respond(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
  // The head of a chunked answer; then chunk() each piece and endChunks().
  bool startChunked(int status, std::vector<std::pair<std::string, std::string>> headers = {});
  bool chunk(std::string_view data);
  bool endChunks();
};

using Handler = std::function<void(const ServerRequest&, Conn&)>;

struct TLSFiles {
  std::string certFile;  // the server's certificate, also usable as the CA bundle
  std::string keyFile;
};

// Makes a self-signed certificate for 127.0.0.1 and localhost with the
// openssl command in dir; aborts the test on failure.
TLSFiles makeTestCertificate(const std::string& dir);

class TestServer {
 public:
  // tls: serve HTTPS with these files.
  explicit TestServer(Handler h, const TLSFiles* tls = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:PORT" (or https).
  std::string url() const;
  int port() const { return port_; }
  // The requests seen so far.
  std::vector<ServerRequest> requests() const;
  std::size_t requestCount() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::vector<ServerRequest> seen_;
};

// A temporary directory removed with its contents at destruction.
using testsupport::TempDir;

}  // namespace kelvo::testing
