/*
 * Builds and sends a server's file requests, parses its listings of one JSON object per line, and
 * stores downloads beneath a rooted directory. For an output, requestOutputLink turns a redirect
 * answer into a URL and digest, and fetchOutput gets that URL and passes the body to
 * writeAtomically. That function hashes while it writes a temporary file and renames it only once
 * all checks pass, so a failed download leaves the final name untouched. Refused requests have a
 * bounded part of their body read and turned into a status error.
 */
#include "internal/workspaces/files/files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/codec/hex.h"
#include "internal/codec/path.h"
#include "internal/digest/digest.h"
#include "internal/gotext/gotext.h"
#include "internal/json/document.h"
#include "internal/kube/status.h"
#include "internal/rootdir/rootdir.h"
#include "internal/transport/redirects.h"

namespace kelvo::files {
namespace {

constexpr std::size_t kCopyBuffer = 256u << 10;

// A body the transport reads but cannot close or keep past the request.
class BorrowedReader final : public Reader {
 public:
  explicit BorrowedReader(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override { return r_->read(buf, n); }

 private:
  std::shared_ptr<Reader> r_;
};

// One listing line as Go decodes it into the entry: a member of another
// type than the field's fails the line; null leaves the field as it is.
std::optional<FileEntry> parseEntry(std::string_view line) {
  auto doc = json::parseDocument(line);
  if (!doc) return std::nullopt;
  const json::Node& root = (*doc)->root();
  if (!root.isObject()) return std::nullopt;
  FileEntry e;
  using Kind = json::Node::Kind;
  // Two levels of absence: nullopt means a wrong type and fails the line, a null pointer means
  // missing or null and keeps the default. So {"name":"a","size":null} is accepted with size 0,
  // and {"name":"a","size":"3"} is not.
  auto member = [&](std::string_view key, Kind want) -> std::optional<const json::Node*> {
    const json::Node* n = root.find(key);
    if (n == nullptr || n->isNull()) return nullptr;
    if (n->kind() != want) return std::nullopt;
    return n;
  };
  auto name = member("name", Kind::String);
  auto size = member("size", Kind::Int);
  auto mode = member("mode", Kind::Int);
  auto dir = member("dir", Kind::Bool);
  if (!name || !size || !mode || !dir) return std::nullopt;
  if (*name) e.name = std::string((*name)->str());
  if (*size) e.size = (*size)->intValue();
  if (*mode) {
    std::int64_t m = (*mode)->intValue();
    // The value must fit the 32-bit field; without this check the cast would silently drop high
    // bits.
    if (m < 0 || m > 0xffffffffll) return std::nullopt;
    e.mode = static_cast<std::uint32_t>(m);
  }
  if (*dir) e.dir = (*dir)->boolValue();
  if (e.name.empty()) return std::nullopt;
  return e;
}

std::uint64_t randomNumber() {
  std::uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    // The exclusive create catches a repeat; the suffix needs no secrecy.
    static std::atomic<std::uint32_t> counter{0};
    // The process id sets processes apart, and the counter sets calls within one process apart.
    v = static_cast<std::uint32_t>(::getpid()) * 2654435761u + counter++;
  }
  return v;
}

}  // namespace

// Joins lines that arrive split over several reads: pending holds the unfinished start, so chunks
// ending in {"name":"a and starting with "} still give one entry. Lines that do not parse are
// skipped. A read error or an overlong line ends the listing with the entries gathered so far.
std::vector<FileEntry> readListing(Reader& body) {
  std::vector<FileEntry> out;
  std::string pending;
  char buf[16384];
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto e = parseEntry(line)) out.push_back(std::move(*e));
  };
  for (;;) {
    auto n = body.read(buf, sizeof buf);
    if (!n) return out;
    if (*n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // Tested before appending, so pending never grows beyond kMaxListingLine even if the server
      // sends no newline.
      if (pending.size() + piece.size() > kMaxListingLine) return out;
      pending.append(piece);
      if (nl == std::string_view::npos) break;
      take(pending);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its newline. After a read error this is not reached, so a line that was
  // cut off is not parsed.
  if (!pending.empty()) take(pending);
  return out;
}

bool safeEntryName(std::string_view name) {
  if (name == "." || name == "..") return false;
  // The length is given because the set contains a NUL, at which a plain literal would end. The
  // backslash is refused on every platform, not only where it separates paths.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return isLocal(name);
}

transport::Request filesRequest(const std::string& server, const std::string& objPath, std::string method,
                                const std::string& containerPath, const kube::QueryValues& member,
                                const kube::QueryValues& extra, const std::string& accept,
                                std::shared_ptr<Reader> body, const Context& ctx) {
  kube::QueryValues q = member;
  q.insert(q.end(), extra.begin(), extra.end());
  q.emplace_back("path", containerPath);
  transport::Request req;
  req.method = std::move(method);
  req.url = server + objPath + "/files?" + kube::encodeQuery(std::move(q));
  req.ctx = ctx;
  if (!accept.empty()) req.header.set("Accept", accept);
  if (body) {
    req.header.set("Content-Type", "application/octet-stream");
    req.bodyReader = std::make_shared<BorrowedReader>(std::move(body));
    // The body is a stream whose length is not known here.
    req.contentLength = -1;
  }
  return req;
}

// At most kMaxErrorBody of the body; the body is closed.
static std::string drain(transport::Response& resp) {
  std::string body;
  if (resp.body) {
    char buf[16384];
    // A read error counts as the end, since whatever arrived can still explain the failed request.
    while (body.size() < kMaxErrorBody) {
      auto n = resp.body->read(buf, std::min(sizeof buf, kMaxErrorBody - body.size()));
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
  }
  resp.body.reset();
  return body;
}

// On success the body is left unread for the caller; otherwise it is drained and becomes part of
// the error.
Result<transport::Response> sendChecked(transport::RoundTripper& rt, transport::Request& req) {
  auto resp = transport::send(rt, req);
  if (!resp) return fail(resp.error());
  if (kube::isSuccessStatus(resp->status)) return resp;
  std::string body = drain(*resp);
  return fail(kube::statusFromAnswer(*resp, body));
}

// Here a redirect is the wanted answer, so only 400 and above become a status error, and
// outputLink refuses anything else outside 300 to 399. rt must hand the redirect back, not follow
// it, or the Location and digest headers are lost.
Result<OutputLink> requestOutputLink(transport::RoundTripper& rt, transport::Request& req) {
  auto resp = transport::send(rt, req);
  if (!resp) return fail(resp.error());
  std::string body = drain(*resp);
  if (resp->status >= 400) return fail(kube::statusFromAnswer(*resp, body));
  return outputLink(*resp);
}

// Escapes each segment on its own so that slashes remain separators: "a b/c" becomes "a%20b/c".
std::string escapeOutput(std::string_view name) {
  std::string out;
  for (;;) {
    auto slash = name.find('/');
    out += gotext::pathEscape(name.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    name.remove_prefix(slash + 1);
  }
  return out;
}

std::string outputsPath(const std::string& objPath) { return objPath + "/outputs"; }

std::string outputPath(const std::string& objPath, std::string_view name) {
  return outputsPath(objPath) + "/" + escapeOutput(name);
}

std::string statusLine(int status) {
  std::string text = transport::statusText(status);
  return text.empty() ? std::to_string(status) : std::to_string(status) + " " + text;
}

Result<OutputLink> outputLink(const transport::Response& resp) {
  // The digest is lower-cased because writeAtomically compares it as plain text.
  OutputLink link{resp.header.get("Location"), asciiLower(resp.header.get(kDigestHeader))};
  if (resp.status < 300 || resp.status > 399 || link.url.empty() || link.sha256.empty()) {
    return fail(errorf("the server returned {} without a signed download URL and digest", statusLine(resp.status)));
  }
  return link;
}

// For "a.txt" this gives a name such as ".a.txt.part-7".
std::string partName(std::string_view base) { return fmt::format(".{}.part-{}", base, randomNumber()); }

Result<Written> writeAtomically(const rootdir::Root& dir, std::string_view name, Reader& body,
                                const std::optional<std::string>& wantSHA256) {
  WriteOptions o;
  o.wantSHA256 = wantSHA256;
  return writeAtomically(dir, name, body, o);
}

Result<Written> writeAtomically(const rootdir::Root& dir, std::string_view name, Reader& body,
                                const WriteOptions& options) {
  // The temporary file goes in the target's own directory, so the final rename stays within it:
  // "logs/a.txt" is first written as, say, "logs/.a.txt.part-7".
  auto [within, file] = codec::pathSplit(name);
  std::string base(file), prefix(within);
  std::string tmp;
  rootdir::File f;
  for (int tries = 0;; ++tries) {
    tmp = prefix + (options.tempPrefix.empty() ? partName(base) : options.tempPrefix + std::to_string(randomNumber()));
    auto created = dir.createExclusive(tmp, options.perm);
    if (created) {
      f = std::move(*created);
      break;
    }
    // Only a name already taken is worth another random number; other errors would just repeat.
    if (rootdir::errnoOf(created.error()) != EEXIST || tries >= 10000) return fail(created.error());
  }
  bool renamed = false;
  // Covers every early return below, so read errors, a body over the limit and a wrong digest all
  // remove the temporary file.
  ScopeExit cleanup([&] {
    if (!renamed) (void)dir.remove(tmp);
  });

  digest::Sha256 hash;
  Written w;
  std::string buf(kCopyBuffer, '\0');
  bool over = false;
  for (;;) {
    std::size_t want = buf.size();
    // A negative limit means no bound. With limit 10, a body of 10 bytes brings left to 0, the
    // probe reads nothing and the file is kept; an 11th byte sets over. Limit 0 accepts only an
    // empty body.
    if (options.limit >= 0) {
      // One byte past the bound tells a body that ends there from a longer one.
      std::int64_t left = options.limit - w.bytes;
      if (left <= 0) {
        char probe;
        auto n = body.read(&probe, 1);
        if (!n) return fail(n.error());
        over = *n > 0;
        break;
      }
      want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(want)));
    }
    auto n = body.read(buf.data(), want);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    hash.update(piece);
    if (auto st = f.write(piece); !st) return fail(st.error());
    w.bytes += static_cast<std::int64_t>(*n);
  }
  // Closed before the rename, because a write error may show only at close.
  if (auto st = f.close(); !st) return fail(st.error());
  w.sha256 = codec::hex(hash.finish());
  // Tested before the digest: the hash covers just the bytes up to the limit, so a mismatch would
  // hide the real cause.
  if (over) {
    return fail(errorf("the download is larger than {} bytes; nothing was written", options.limit));
  }
  if (options.wantSHA256 && w.sha256 != *options.wantSHA256) {
    return fail(errorf("sha256 mismatch: got {}, {} {}; nothing was written", w.sha256, options.digestSource,
                       *options.wantSHA256));
  }
  // The file appears under its final name only here. The flag is set after success, so a failed
  // rename still cleans up.
  if (auto st = dir.rename(tmp, name); !st) return fail(st.error());
  renamed = true;
  return w;
}

transport::RoundTripperPtr newSignedURLClient() {
  return transport::newCurlTransport({}, transport::Redirects::Any);
}

Result<Written> fetchOutput(transport::RoundTripper& plain, const Context& ctx, const OutputLink& link,
                            const rootdir::Root& dir, std::string_view name) {
  transport::Request req;
  req.url = link.url;
  req.ctx = ctx;
  auto resp = transport::send(plain, req);
  if (!resp) return fail(resp.error());
  // Only 200 will do: a 206, for instance, would carry part of the file.
  if (resp->status != 200) return fail(errorf("download failed: {}", statusLine(resp->status)));
  // A missing body is treated as an empty one, so the digest check still decides.
  if (!resp->body) resp->body = transport::stringBody("");
  return writeAtomically(dir, name, *resp->body, link.sha256);
}

}  // namespace kelvo::files
