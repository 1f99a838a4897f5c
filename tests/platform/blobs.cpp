/*
 * Answers upload offers on the API server and takes the bytes on a separate loopback listener. An
 * offer for an unknown digest leaves a ticket under a random token, the token goes out inside the
 * URL, and the PUT that comes back is matched to its ticket by that token before its bytes are
 * kept under their digest. Route, sink and test controls share one Impl and its mutex.
 */
#include "tests/platform/blobs.h"

#include <openssl/rand.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "internal/codec/hex.h"
#include "internal/digest/digest.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"
#include "tests/platform/upload_sink.h"

namespace kelvo::emulator {

namespace {

using nlohmann::json;

constexpr std::uint64_t kSinkBodyLimit = 600ull << 20;

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return codec::hex(raw);
}

// Upper-case digits are refused because digests are compared as strings with sha256Hex, which
// writes lower case; an upper-case offer could never match its own bytes.
bool isHexDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string sha256Hex(const std::string& bytes) { return codec::hex(digest::sha256(bytes)); }

struct BlobStore::Impl {
  struct Ticket {
    std::string sha256;
    std::uint64_t size = 0;
  };

  // Guards the fields below it up to the sink. It is not recursive, so sinkURL, which offer calls
  // with the lock held, must not take it.
  mutable std::mutex mu;
  std::map<std::string, std::string> blobs;  // hex digest -> bytes
  std::map<std::string, Ticket> tickets;     // token -> what was offered
  std::vector<BlobPut> puts;
  std::size_t offers = 0;
  int failStatus = 0;
  int failCount = 0;
  std::map<std::string, std::string> uploadHeaders;

  // Last, so that it stops before the state its uploads use goes.
  UploadSink sink{kSinkBodyLimit, [this](SinkRequest& req) { return upload(req); }};

  std::string sinkURL() const { return fmt::format("http://127.0.0.1:{}", sink.port()); }

  // A null result means a malformed offer, which the route turns into a 400. The parser is told
  // not to throw, so broken JSON comes back as a discarded value and fails the is_object test.
  json offer(const Request& req) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("sha256") || !body["sha256"].is_string() || !body.contains("size") ||
        !body["size"].is_number_unsigned()) {
      return nullptr;
    }
    std::string sha = body["sha256"].get<std::string>();
    if (!isHexDigest(sha)) return nullptr;
    std::lock_guard lk(mu);
    offers++;
    if (blobs.count(sha) != 0) return {{"exists", true}};
    std::string token = randomHex(16);
    tickets[token] = Ticket{sha, body["size"].get<std::uint64_t>()};
    json headers = {{"content-type", "application/gzip"}};
    for (const auto& [k, v] : uploadHeaders) headers[k] = v;
    return {{"exists", false},
            {"url", fmt::format("{}/upload/{}?X-Kelvo-Signature={}", sinkURL(), token, randomHex(8))},
            {"headers", headers}};
  }

  SinkAnswer upload(SinkRequest& req) {
    BlobPut seen;
    seen.target = req.target;
    seen.headers = req.headers;
    seen.bytes = req.body.size();

    // For /upload/ab12?X-Kelvo-Signature=cd the token is ab12.
    std::string path = seen.target.substr(0, seen.target.find('?'));
    std::string token = path.starts_with("/upload/") ? path.substr(8) : std::string();
    SinkAnswer answer;
    std::lock_guard lk(mu);
    auto it = tickets.find(token);
    if (req.method != "PUT") {
      answer = {405, "only PUT"};
    } else if (it == tickets.end()) {
      answer = {403, "unknown or used upload URL"};
    } else if (failCount > 0) {
      // Reached only with a known ticket, so a PUT to an unknown URL does not use up a scripted
      // failure.
      failCount--;
      answer = {failStatus, "scripted failure"};
    } else if (req.body.size() != it->second.size) {
      answer = {400, fmt::format("size {} differs from the offered {}", req.body.size(), it->second.size)};
    } else if (sha256Hex(req.body) != it->second.sha256) {
      answer = {400, "digest mismatch"};
    } else {
      // The body is moved away here, so size and digest have to be checked before. Only this
      // branch drops the ticket; after a refusal the same URL can be tried again.
      blobs[it->second.sha256] = std::move(req.body);
      tickets.erase(it);
    }
    seen.status = answer.status;
    puts.push_back(seen);
    return answer;
  }
};

BlobStore::BlobStore() : impl_(std::make_shared<Impl>()) {}
BlobStore::~BlobStore() = default;

std::optional<std::string> BlobStore::get(const std::string& digest) const {
  std::string hex = digest.starts_with("sha256:") ? digest.substr(7) : digest;
  std::lock_guard lk(impl_->mu);
  auto it = impl_->blobs.find(hex);
  if (it == impl_->blobs.end()) return std::nullopt;
  return it->second;
}

std::string BlobStore::add(const std::string& bytes) {
  std::string hex = sha256Hex(bytes);
  std::lock_guard lk(impl_->mu);
  impl_->blobs[hex] = bytes;
  return hex;
}

std::vector<BlobPut> BlobStore::puts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->puts;
}

std::size_t BlobStore::offers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->offers;
}

// Replaces the count still left rather than adding to it. After failPuts(503, 2) two PUTs get 503
// and the third is checked as usual.
void BlobStore::failPuts(int status, int n) {
  std::lock_guard lk(impl_->mu);
  impl_->failStatus = status;
  impl_->failCount = n;
}

void BlobStore::setUploadHeaders(std::map<std::string, std::string> headers) {
  std::lock_guard lk(impl_->mu);
  impl_->uploadHeaders = std::move(headers);
}

std::string BlobStore::sinkURL() const { return impl_->sinkURL(); }

std::shared_ptr<BlobStore> sharedBlobStore(Server& s) {
  return s.module<BlobStore>([&] {
    auto store = std::make_shared<BlobStore>();
    // The route captures the Impl and not the store, so the state it uses lives as long as the
    // route does.
    s.route("POST", "/blobs/v1/namespaces/", [impl = store->impl_](const Request& req) -> std::optional<Reply> {
      // /blobs/v1/namespaces/PROJECT/uploads
      std::string rest = req.path.substr(std::string("/blobs/v1/namespaces/").size());
      auto slash = rest.find('/');
      // For p1/uploads the slash is at 2 and the rest matches. The project name is not kept, so
      // all projects share one set of blobs.
      if (slash == std::string::npos || slash == 0 || rest.substr(slash) != "/uploads") return std::nullopt;
      json answer = impl->offer(req);
      if (answer.is_null()) return replyStatus(400, "BadRequest", "an offer needs sha256 (64 lower-case hex digits) and size");
      return replyJSON(200, answer);
    });
    return store;
  });
}

BlobStore& blobs(Server& s) { return *sharedBlobStore(s); }

void installBlobs(Server& s) { (void)blobs(s); }

}  // namespace kelvo::emulator
