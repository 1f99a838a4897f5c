// A small blocking HTTP server on 127.0.0.1 that answers one request per
// connection, on a thread of its own: the upload host behind the blob
// store's presigned URLs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::emulator {

struct SinkRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SinkAnswer {
  int status = 200;
  std::string body;  // text/plain unless headers say otherwise
  std::vector<std::pair<std::string, std::string>> headers;
};

class UploadSink {
 public:
  using Handler = std::function<SinkAnswer(SinkRequest&)>;
  // Listens on a free port and serves until destroyed; bodies over
  // bodyLimit bytes are refused by closing the connection.
  UploadSink(std::uint64_t bodyLimit, Handler handler);
  ~UploadSink();
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;

  unsigned short port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::emulator
