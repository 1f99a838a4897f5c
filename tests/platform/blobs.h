// The emulator's blob store: POST /blobs/v1/namespaces/PROJECT/uploads
// offers a digest ({sha256, size, contentType}) and answers {exists} or a
// presigned URL with the headers the PUT must carry. The URL points at a
// loopback sink of its own (as a real store's upload host is not the API
// server); the sink takes one PUT per offer, checks the declared length and
// the SHA-256 of the bytes, and keeps them.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::emulator {

class Server;

// One PUT the sink saw, for tests.
struct BlobPut {
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t bytes = 0;
  int status = 0;  // what the sink answered
};

class BlobStore {
 public:
  BlobStore();
  ~BlobStore();
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // The stored bytes of a digest (64 hex digits, with or without
  // "sha256:"), or nothing.
  std::optional<std::string> get(const std::string& digest) const;
  // Stores bytes under their own SHA-256 and returns the hex digest.
  std::string add(const std::string& bytes);
  std::vector<BlobPut> puts() const;
  std::size_t offers() const;
  // The next n PUTs are answered with status (and their bytes dropped).
  void failPuts(int status, int n = 1);
  // Extra headers the next offers' replies ask the PUT to carry.
  void setUploadHeaders(std::map<std::string, std::string> headers);
  // "http://127.0.0.1:PORT" of the sink.
  std::string sinkURL() const;

  struct Impl;

 private:
  friend BlobStore& blobs(Server& s);
  friend std::shared_ptr<BlobStore> sharedBlobStore(Server& s);
  std::shared_ptr<Impl> impl_;
};

// Registers the offer route on s and starts its sink (once; later calls
// return the same store).
BlobStore& blobs(Server& s);
// The same, shared: for code that may outlive the server's routes.
std::shared_ptr<BlobStore> sharedBlobStore(Server& s);
// The same, for the emulator binary's start-up list.
void installBlobs(Server& s);

// Lower-case hex SHA-256 of bytes.
std::string sha256Hex(const std::string& bytes);

}  // namespace kelvo::emulator
