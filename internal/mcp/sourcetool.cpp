// upload_source: a local directory packed as a tar.zst, offered to the
// platform's blob store by its digest and uploaded to the presigned URL
// the store hands back when it lacks those bytes.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "internal/archive/pack.h"
#include "internal/base/file.h"
#include "internal/json/json.h"
#include "internal/mcp/localfiles.h"
#include "internal/mcp/tooldef.h"
#include "internal/records/codec.h"
#include "internal/workspaces/files/files.h"

namespace kelvo::mcp {

// Packs a directory into a compressed temporary file, offers its SHA-256 and size to the blob
// endpoint, and sends the bytes only when the reply does not say they exist. uploadSource runs
// these steps in order and returns at the first failure, so nothing is offered before the path
// checks and the size limit have passed. The reply decodes into uploadReply, whose URL and headers
// putPresigned uses for the PUT. sourceTool binds uploadSource to the schema derived from
// uploadIn.
struct uploadIn {
  std::string path;
  std::string project;
  std::vector<std::string> ignore;
};
// schemaOf makes the keys without the Empty rule required: path and project are, ignore is not.
KELVO_RECORD(uploadIn, KELVO_FIELD(path, "path", Always), KELVO_FIELD(project, "project", Always),
             KELVO_FIELD(ignore, "ignore", Empty));
constexpr keyNote uploadInNotes[] = {{"path", "local directory to upload"},
                                     {"project", "project the blob belongs to"},
                                     {"ignore", "extra gitignore-style patterns to skip"}};

struct uploadReply {
  bool exists = false;
  std::string url;
  std::map<std::string, std::string> headers;
};
KELVO_RECORD(uploadReply, KELVO_FIELD(exists, "exists", Empty), KELVO_FIELD(url, "url", Empty),
             KELVO_FIELD(headers, "headers", Empty));

// def decodes the arguments through the first codec; uploadSource decodes the store's answer
// through the second.
KELVO_RECORD_CODEC(uploadIn);
KELVO_RECORD_CODEC(uploadReply);

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

Status putPresigned(const CallContext& c, const std::string& url, const std::map<std::string, std::string>& headers,
                    std::shared_ptr<Reader> body, std::int64_t size) {
  if (url.empty()) return fail(newError("the server returned no upload URL"));
  transport::Request req;
  req.method = "PUT";
  req.url = url;
  req.ctx = c.ctx;
  // The URL carries its own authority: nothing of the user's goes along.
  req.header = transport::presignedHeaders(headers);
  req.bodyReader = std::move(body);
  req.contentLength = size;
  auto resp = uploadClient.send(req);
  if (!resp) return fail(resp.error());
  int status = resp->status;
  // Only the status is used from here on, so the answer's body is released unread.
  resp->body.reset();
  // An answer of 207 and above reports something other than a stored blob.
  if (status < 200 || status > 206) return fail(errorf("the upload was refused: {}", files::statusLine(status)));
  return {};
}

Result<std::string> uploadSource(const CallContext& c, const Registry& r, const uploadIn& in) {
  // The schema requires both keys, but null arguments decode to a zero record, so emptiness is
  // checked here too.
  if (in.path.empty() || in.project.empty()) return fail(invalidArguments("path and project are required"));
  auto dir = absolutePath(in.path);
  if (!dir) return fail(dir.error());
  if (!isDirectory(*dir)) return fail(errorf("{} is not a directory", *dir));
  if (auto refused = refuseProtected(r, *dir); !refused) return fail(refused.error());

  archive::PackOptions options;
  options.compression = archive::Compression::Zstd;
  options.extraPatterns = in.ignore;
  // The directory may hold the home directory: its keys stay out as well.
  options.skipDirs = protectedDirs(r);
  // A hard link to one of their files may lie anywhere in the tree.
  options.checkFile = [keys = ProtectedFiles::of(r)](const std::string& path, int fd) { return keys.refuse(path, fd); };
  auto packed = archive::packToTempFile(c.ctx, *dir, options);
  if (!packed) return fail(packed.error());
  // A pack of exactly the limit passes. The message divides whole numbers, so 530000000 bytes are
  // reported as 505 MiB.
  if (packed->compressedSize > archive::kSourceLimitBytes) {
    return fail(errorf("the source is {} MiB compressed (limit 500 MiB): add patterns to .kelvoignore",
                       packed->compressedSize / kMiB));
  }

  Request offer;
  offer.Method = "POST";
  offer.Path = "/blobs/v1/namespaces/" + escape(in.project) + "/uploads";
  std::string body = R"({"contentType":"application/zstd","sha256":)";
  json::appendString(body, packed->sha256);
  body += fmt::format(R"(,"size":{}}})", packed->compressedSize);
  offer.Body = std::move(body);
  auto replied = doJSON(c, r, offer);
  if (!replied) return fail(replied.error());
  uploadReply reply;
  if (auto st = records::fromJSON(*replied, reply); !st) return fail(st.error());

  // An exists key left out of the reply stays false and leads to the upload, which then fails if
  // the URL is missing as well.
  if (!reply.exists) {
    // The declared length is that of the whole pack, so reading has to begin at offset 0. packed
    // outlives this block, which keeps its descriptor usable during the upload.
    if (::lseek(packed->fd(), 0, SEEK_SET) < 0) return fail(pathError("seek", packed->path(), errno));
    auto file = std::make_shared<FdReader>(packed->fd());
    if (auto st = putPresigned(c, reply.url, reply.headers, file, static_cast<std::int64_t>(packed->compressedSize));
        !st) {
      return fail(st.error());
    }
  }
  // Built from the pack rather than the reply, so the result has the same form whether or not
  // bytes were sent.
  std::string out = R"({"blob":)";
  json::appendString(out, packed->digest());
  out += fmt::format(R"(,"bytes":{},"files":{}}})", packed->compressedSize, packed->files);
  return out;
}

}  // namespace

Result<Tool> sourceTool() {
  Tool t = tableTool("upload_source", "apply", true, {.destructive = false, .idempotent = true},
                     "Upload a local directory as a code blob (a tar.zst honoring .gitignore and .kelvoignore) and "
                     "return its sha256: reference for source.blob in apply.");
  t.StdioOnly = true;
  return def<uploadIn>(std::move(t), uploadSource, uploadInNotes);
}

}  // namespace kelvo::mcp
