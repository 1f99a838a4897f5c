// A small HTTP client for the emulator's own tests: one request per
// connection, plain or over TLS with the emulator's CA, plus a reader of
// watch streams.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::emulator::testing {

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Set when the server closed the connection without answering.
  bool noAnswer = false;
  std::string header(const std::string& lowerName) const;
};

struct Call {
  std::string method = "GET";
  std::string target;  // path and query
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Sends one request to baseURL ("http://…" or "https://…"); with https the
// server must prove itself with caFile for 127.0.0.1.
Response send(const std::string& baseURL, const Call& call, const std::string& caFile = "");

// An open watch over plain HTTP; lines are the events, one JSON text each.
class WatchReader {
 public:
  WatchReader(const std::string& baseURL, const Call& call);
  WatchReader(WatchReader&&) noexcept;
  ~WatchReader();
  int status() const;
  // The next event line, or nullopt when the stream ended.
  std::optional<std::string> next();
  // Closes the connection from the client's side.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A connection that sends a request and then waits, for hold and drop tests.
class RawConnection {
 public:
  RawConnection(const std::string& baseURL, const Call& call);
  ~RawConnection();
  // Reads the answer; noAnswer when the server closed without one.
  Response read();
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::emulator::testing
