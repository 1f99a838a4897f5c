// The program's thin client of an S3-compatible object store, built from
// the storage fields of a grant: put, get (with a byte range), head, delete,
// paged listing, presigned URLs, multipart uploads and a server-side copy.
// Answers that an object does not exist or that a precondition failed become
// ErrObjectNotFound and ErrPrecondition. Requests are signed with Signature
// Version 4 at the wall clock's time; only the proxy and CA settings come
// from the environment (no AWS_* endpoint, profile or shared configuration).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/transport/transport.h"

namespace kelvo::objstore {

// "object not found" and "object precondition failed", compared by identity.
const Error& ErrObjectNotFound();
const Error& ErrPrecondition();
// "object store stalled": in the chain of a transfer that moved no byte for
// the stall limit, whose text reads "s3 OP BUCKET/KEY: the object store at
// HOST moved no byte for 1m0s".
const Error& ErrStalled();

// The storage fields of a grant. FromGrant reads the credentials, the
// endpoint and the region; the rest is carried.
struct BucketGrant {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  TimePoint Expires;
  std::string Endpoint;  // empty: the store's default endpoint
  std::string Region;
  std::string Bucket;
  std::vector<std::string> Prefixes;
};

// What an operation reports about one object; fields the answer lacks stay
// empty or zero.
struct ObjectInfo {
  std::string Bucket;
  std::string Key;
  std::int64_t Size = 0;
  std::string ETag;
  std::string ContentType;
  TimePoint LastModified;
};

struct PutOptions {
  std::string ContentType;  // empty: none sent
  std::string SHA256;       // raw digest; empty: no checksum sent
  bool IfNoneMatch = false;  // create only when no object exists at the key
};

// Inclusive byte offsets; End below 0 means to the end of the object.
struct Range {
  std::int64_t Start = 0;
  std::int64_t End = -1;
};

// One finished part of a multipart upload.
struct Part {
  std::int32_t Number = 0;  // from 1
  std::string ETag;
};

// A body as it arrives; dropping it closes it.
using Body = std::shared_ptr<Reader>;

struct GetResult {
  Body body;
  ObjectInfo info;
};

struct ListPage {
  std::vector<ObjectInfo> items;
  std::string nextAfter;  // empty: no further page
};

// What the repository store needs of a bucket.
class Store {
 public:
  virtual ~Store() = default;
  virtual Status Delete(const Context& ctx, const std::string& bucket, const std::string& key) = 0;
  virtual Result<GetResult> Get(const Context& ctx, const std::string& bucket, const std::string& key,
                                const Range* range = nullptr) = 0;
  virtual Result<ObjectInfo> Head(const Context& ctx, const std::string& bucket, const std::string& key) = 0;
  // One page of a version-2 listing; max is clamped to 1..1000.
  virtual Result<ListPage> List(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                const std::string& after, int max) = 0;
  virtual Result<std::string> PresignGet(const Context& ctx, const std::string& bucket, const std::string& key,
                                         Duration validity) = 0;
  // The URL binds the SHA-256 checksum (raw digest) when one is given.
  virtual Result<std::string> PresignPut(const Context& ctx, const std::string& bucket, const std::string& key,
                                         Duration validity, const std::string& sha256) = 0;
  // A body that cannot seek is held in memory whole before the request.
  virtual Result<ObjectInfo> Put(const Context& ctx, const std::string& bucket, const std::string& key, Reader& body,
                                 const PutOptions& opts) = 0;
};

// How the client reaches the store; the defaults are the real ones.
struct ClientOptions {
  transport::RoundTripperPtr transport;  // null: libcurl with the environment's proxy and CA settings
  std::shared_ptr<Clock> waitClock;      // backoff between attempts and the stall limit; null: the real clock
  // A request, or a read of an answer's body, that waits this long without
  // a byte moving fails with ErrStalled (the request is tried again like any
  // that got no answer); zero or less: no limit.
  Duration stallLimit = std::chrono::seconds(60);
  std::function<TimePoint()> signingTime;  // null: the wall clock
  int maxAttempts = 3;
  Duration maxBackoff = std::chrono::seconds(20);
  // The copy limits, replaceable so tests need not move gigabytes.
  std::int64_t singleCopyLimit = 5368709120;  // 5 GiB
  std::int64_t copyPartSize = 536870912;      // 512 MiB
  int maxCopyParts = 10000;
};

class S3 final : public Store {
 public:
  Status Delete(const Context& ctx, const std::string& bucket, const std::string& key) override;
  Result<GetResult> Get(const Context& ctx, const std::string& bucket, const std::string& key,
                        const Range* range = nullptr) override;
  Result<ObjectInfo> Head(const Context& ctx, const std::string& bucket, const std::string& key) override;
  Result<ListPage> List(const Context& ctx, const std::string& bucket, const std::string& prefix,
                        const std::string& after, int max) override;
  Result<std::string> PresignGet(const Context& ctx, const std::string& bucket, const std::string& key,
                                 Duration validity) override;
  Result<std::string> PresignPut(const Context& ctx, const std::string& bucket, const std::string& key,
                                 Duration validity, const std::string& sha256) override;
  Result<ObjectInfo> Put(const Context& ctx, const std::string& bucket, const std::string& key, Reader& body,
                         const PutOptions& opts) override;

  // Starts a multipart upload; the upload id ("" when the answer has none).
  Result<std::string> CreateMultipart(const Context& ctx, const std::string& bucket, const std::string& key,
                                      const std::string& contentType);
  Result<std::string> PresignPart(const Context& ctx, const std::string& bucket, const std::string& key,
                                  const std::string& uploadID, std::int32_t number, Duration validity);
  // Completes the upload with parts in the order given, then heads the key.
  Result<ObjectInfo> CompleteMultipart(const Context& ctx, const std::string& bucket, const std::string& key,
                                       const std::string& uploadID, const std::vector<Part>& parts);
  Status AbortMultipart(const Context& ctx, const std::string& bucket, const std::string& key,
                        const std::string& uploadID);
  // Server-side copy inside one bucket, conditional on the source's ETag:
  // one request up to the single-copy limit, else a multipart copy that is
  // aborted on every way out but completion and fails with the bare
  // ErrPrecondition when the source changed meanwhile.
  Result<ObjectInfo> Copy(const Context& ctx, const std::string& bucket, const std::string& source,
                          const std::string& dest);

  struct Impl;
  explicit S3(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

// The client of a grant: static credentials and the grant's region; a
// non-empty endpoint is used as the base URL with the bucket in the path,
// an empty one means AWS's regional endpoint with the bucket in the host
// name where the name allows it. Fails with "objstore: aws config: CAUSE".
Result<std::shared_ptr<S3>> FromGrant(const Context& ctx, const BucketGrant& grant, ClientOptions options = {});

// The error of one failed request whose answer said why: status, the
// store's code and message. Its text names the operation and the status.
class APIError final : public ErrorNode {
 public:
  APIError(std::string op, int status, std::string code, std::string message)
      : op_(std::move(op)), status_(status), code_(std::move(code)), message_(std::move(message)) {}
  std::string text() const override;
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string op_;
  int status_;
  std::string code_, message_;
};

}  // namespace kelvo::objstore
