// download_output and cp: files between this machine and the platform,
// each written through a temporary file that replaces the target only when
// its SHA-256 matches.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/codec/hex.h"
#include "internal/digest/digest.h"
#include "internal/json/json.h"
#include "internal/mcp/localfiles.h"
#include "internal/mcp/tooldef.h"
#include "internal/records/codec.h"
#include "internal/rootdir/rootdir.h"
#include "internal/workspaces/files/files.h"

namespace kelvo::mcp {

// ref is inlined, so its keys sit beside output and dest at the top level of the arguments.
// Decoding lets an empty output or dest through; download is what rejects them.
struct downloadIn {
  mcp::ref ref;
  std::string output;
  std::string dest;
  bool overwrite = false;
};
KELVO_RECORD(downloadIn, KELVO_FIELD(ref, "", Inline), KELVO_FIELD(output, "output", Always),
             KELVO_FIELD(dest, "dest", Always), KELVO_FIELD(overwrite, "overwrite", Empty));
constexpr keyNote downloadInNotes[] = {KELVO_MCP_REF_NOTES, {"dest", "local file path to write"}};

#define KELVO_MCP_CP_PATH "kind/name:/path in a Sandbox, Workspace or Job, or a local path"
// Exactly one of src and dst has to read as a remote reference and the other is a local path. That
// rule spans two fields, so cp checks it after decoding. project belongs to whichever side is
// remote.
struct cpIn {
  std::string src;
  std::string dst;
  std::string project;
  bool overwrite = false;
};
KELVO_RECORD(cpIn, KELVO_FIELD(src, "src", Always), KELVO_FIELD(dst, "dst", Always),
             KELVO_FIELD(project, "project", Empty), KELVO_FIELD(overwrite, "overwrite", Empty));
constexpr keyNote cpInNotes[] = {{"src", KELVO_MCP_CP_PATH}, {"dst", KELVO_MCP_CP_PATH}};
#undef KELVO_MCP_CP_PATH

// sha256 stays empty when the answer has none, and stat's callers take an empty digest as nothing
// to compare with.
struct statReply {
  std::string sha256;
};
KELVO_RECORD(statReply, KELVO_FIELD(sha256, "sha256", Empty));

KELVO_RECORD_CODEC(downloadIn);
KELVO_RECORD_CODEC(cpIn);
KELVO_RECORD_CODEC(statReply);

namespace {

// The most a transfer moves either way (5 GiB).
constexpr std::int64_t kMaxTransfer = 5368709120;
// The most of a refusal's body that is read.
constexpr std::size_t kMaxRefusal = 65536;

// KIND/NAME:PATH in a Sandbox, Workspace or Job.
struct remoteRef {
  std::string kind;
  std::string name;
  std::string path;
};

// A remote reference when the text has a ":" with a "/" before it, the
// path after the ":" is absolute, the kind holds neither "\" nor "." and
// the name is not empty; anything else (C:\x, C:/x, ./a:/b) is local.
std::optional<remoteRef> parseRemote(std::string_view s) {
  // Both searches take the first match, so later colons stay in the path: "job/a:/x:y" has the
  // path "/x:y". A slash after the colon, as in C:/x, makes the text local.
  auto colon = s.find(':');
  auto slash = s.find('/');
  if (colon == std::string_view::npos || slash == std::string_view::npos || slash > colon) return std::nullopt;
  // For "job/build:/out/log" the slash is at 3 and the colon at 9, so the kind is "job", the name
  // is the 9 - 3 - 1 = 5 characters "build", and the path is "/out/log".
  remoteRef r{std::string(s.substr(0, slash)), std::string(s.substr(slash + 1, colon - slash - 1)),
              std::string(s.substr(colon + 1))};
  if (r.path.empty() || r.path.front() != '/') return std::nullopt;
  if (r.kind.find_first_of("\\.") != std::string::npos || r.name.empty()) return std::nullopt;
  return r;
}

// Shared by stat, the download (GET) and the upload (PUT), which add their own query keys and
// headers. The remote path travels as a query value rather than as URL segments, so its slashes
// need no splitting.
Result<Request> filesRequest(const Registry& r, const remoteRef& ref, std::string_view project, std::string method) {
  auto obj = object(r, ref.kind, ref.name, project, {"files"});
  if (!obj) return fail(obj.error());
  Request req;
  req.Method = std::move(method);
  req.Path = obj->path;
  req.Query["path"] = {ref.path};
  return req;
}

// At most kMaxRefusal of an answer's body, as the adapter's Error; a
// success status that still does not carry what was asked for names it
// after what: "download answered 204 No Content".
kelvo::Error refusal(transport::Response& resp, std::string_view what) {
  // The streamed answer is copied into the adapter's own Response type so that statusError can
  // judge it like any other answer.
  Response r;
  r.Status = resp.status;
  r.Header = resp.header;
  if (resp.body) {
    char buf[16384];
    while (r.Body.size() < kMaxRefusal) {
      // The smaller of the two sizes keeps the last read from passing the cap: with 60000 bytes
      // held, at most 5536 more are asked for. A failed read ends the loop like the end of the
      // body, so the refusal is still reported from what arrived.
      auto n = resp.body->read(buf, std::min(sizeof buf, kMaxRefusal - r.Body.size()));
      if (!n || *n == 0) break;
      r.Body.append(buf, *n);
    }
    resp.body.reset();
  }
  if (auto st = statusError(r); !st) return st.error();
  return errorf("{} answered {}", what, files::statusLine(resp.status));
}

// The remote file's digest; "" when it does not exist.
Result<std::string> stat(const CallContext& c, const Registry& r, const remoteRef& ref, std::string_view project) {
  auto req = filesRequest(r, ref, project, "GET");
  if (!req) return fail(req.error());
  req->Query["op"] = {"stat"};
  req->Header.set("Accept", "application/json");
  auto answer = r.API->Do(c, *req);
  if (!answer) return fail(answer.error());
  // This has to come before statusError, which would turn a missing file into a failure. An upload
  // to a new path depends on the empty answer; a download goes on and reports the refusal of its
  // own GET.
  if (answer->Status == 404) return std::string();
  if (auto st = statusError(*answer); !st) return fail(st.error());
  statReply reply;
  if (!records::fromJSON(answer->Body, reply)) return std::string();
  return reply.sha256;
}

// Both download paths call this before their first request, so a taken destination costs no
// traffic. With overwrite set the disk is not looked at.
Status refuseExisting(const std::string& abs, bool overwrite) {
  if (!overwrite && nameTaken(abs)) {
    return fail(errorf("{} exists: pass overwrite: true to replace it", abs));
  }
  return {};
}

// The doubled braces are fmt's escape for a literal one, and both strings go through appendString
// for quoting. The size and digest are those of the written file, giving for example
// {"bytes":3,"sha256":"...","path":"/tmp/a"}.
std::string downloadResult(const files::Written& w, const std::string& abs) {
  std::string out = fmt::format(R"({{"bytes":{},"sha256":)", w.bytes);
  json::appendString(out, w.sha256);
  out += ",\"path\":";
  json::appendString(out, abs);
  out += '}';
  return out;
}

// The bytes of body at abs when their digest is want (or want is empty):
// through a temporary ".kelvo-cp-*" beside it, renamed into place.
Result<std::string> writeVerified(const std::string& abs, Reader& body, const std::string& want) {
  // Only the bare name goes on, relative to the opened parent, so the temporary file and the
  // target share a directory. A rename needs that to replace the target in one step.
  auto [parent, name] = splitPath(abs);
  auto dir = rootdir::Root::open(parent);
  if (!dir) return fail(dir.error());
  files::WriteOptions o;
  if (!want.empty()) o.wantSHA256 = want;
  o.tempPrefix = ".kelvo-cp-";
  o.digestSource = "the target says";
  o.limit = kMaxTransfer;
  auto w = files::writeAtomically(*dir, name, body, o);
  if (!w) return fail(w.error());
  return downloadResult(*w, abs);
}

// Takes two requests: the API answers with a redirect and the expected digest, then a plain GET of
// that location brings the bytes. The local checks run first, so a bad destination fails before
// anything is sent.
Result<std::string> download(const CallContext& c, const Registry& r, const downloadIn& in) {
  if (in.output.empty() || in.dest.empty()) return fail(invalidArguments("output and dest are required"));
  auto dest = absolutePath(in.dest);
  if (!dest) return fail(dest.error());
  if (auto st = refuseProtected(r, *dest); !st) return fail(st.error());
  if (auto st = refuseExisting(*dest, in.overwrite); !st) return fail(st.error());
  auto obj = object(r, in.ref.kind, in.ref.name, in.ref.project, {"outputs", in.output});
  if (!obj) return fail(obj.error());
  Request req;
  req.Path = obj->path;
  auto answer = r.API->Do(c, req);
  if (!answer) return fail(answer.error());
  std::string location = answer->Header.get("Location");
  // The redirect is followed by hand, which relies on Do returning the 302 itself. Its headers are
  // still needed below for the digest.
  if (answer->Status == 302 && !location.empty()) {
    // A plain GET: the signed URL is its own authority.
    transport::Request get;
    get.url = location;
    get.ctx = c.ctx;
    auto signed_ = signedGetClient.send(get);
    if (!signed_) return fail(signed_.error());
    // Only 200 will do: a 206, for instance, would carry just a part of the output.
    if (signed_->status != 200) {
      signed_->body.reset();
      return fail(errorf("download answered {}", files::statusLine(signed_->status)));
    }
    // writeVerified takes a reference to a reader, so a missing body is replaced by an empty one
    // before it is dereferenced.
    if (!signed_->body) signed_->body = transport::stringBody("");
    // The digest comes from the API's answer, not from the server that sent the bytes. It is
    // lowercased so that hex written as "AB12" becomes "ab12".
    return writeVerified(*dest, *signed_->body, asciiLower(answer->Header.get(files::kDigestHeader)));
  }
  // An error status is reported as itself; an answer that passes here still has no location to
  // fetch from, so it ends in the error below.
  if (auto st = statusError(*answer); !st) return fail(st.error());
  return fail(newError("the output has no download link"));
}

// The digest is asked for before the bytes. If the remote file changes between the two requests,
// the bytes no longer match and the local target is left as it was.
Result<std::string> downloadFile(const CallContext& c, const Registry& r, const remoteRef& src,
                                 const std::string& project, const std::string& local, bool overwrite) {
  auto dest = absolutePath(local);
  if (!dest) return fail(dest.error());
  if (auto st = refuseProtected(r, *dest); !st) return fail(st.error());
  if (auto st = refuseExisting(*dest, overwrite); !st) return fail(st.error());
  auto want = stat(c, r, src, project);
  if (!want) return fail(want.error());
  auto req = filesRequest(r, src, project, "GET");
  if (!req) return fail(req.error());
  req->Header.set("Accept", "application/octet-stream");
  // The cast is not tested because cp has already refused an API that is not a Streamer. A new
  // caller has to make the same check first.
  auto streamer = std::dynamic_pointer_cast<Streamer>(r.API);
  auto resp = streamer->Stream(c, *req, nullptr, 0);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(refusal(*resp, "download"));
  if (!resp->body) resp->body = transport::stringBody("");
  return writeVerified(*dest, *resp->body, *want);
}

// Closes the descriptor on each way out of upload once it is built, early failures included. A
// copy would close the same descriptor twice, so keep to one object per descriptor.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Reads the file twice through one descriptor: once to compute the digest it reports, then from
// the start again as the body of the PUT.
Result<std::string> upload(const CallContext& c, const Registry& r, const std::string& local, const remoteRef& dst,
                           const std::string& project) {
  auto src = absolutePath(local);
  if (!src) return fail(src.error());
  if (auto st = refuseProtected(r, *src); !st) return fail(st.error());
  auto file = openRegular(*src, local);
  if (!file) return fail(file.error());
  const int fd = file->fd;
  FdCloser closer{fd};
  // The earlier check went by path alone; this one also has the open descriptor, so it can judge
  // the very file that is about to be read.
  if (auto refused = ProtectedFiles::of(r).refuse(*src, fd); !refused) return fail(refused.error());
  // Checked before hashing, so an oversized file is refused without being read.
  if (file->size > kMaxTransfer) return fail(errorf("{} is larger than 5 GiB", local));

  digest::Sha256 hash;
  std::string buf(256u << 10, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before it returned data, so trying again neither skips nor
    // repeats bytes in the hash.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", local, errno));
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  std::string sum = codec::hex(hash.finish());
  // Hashing left the offset at the end of the file. Without the rewind the body would be empty
  // while file->size still announces the full length.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(pathError("seek", local, errno));

  auto current = stat(c, r, dst, project);
  if (!current) return fail(current.error());
  auto req = filesRequest(r, dst, project, "PUT");
  if (!req) return fail(req.error());
  // Makes the write conditional on the remote file still having the digest just read. A new file
  // has no digest, so no condition is sent.
  if (!current->empty()) req->Query["expectedSHA256"] = {*current};
  req->Header.set("Content-Type", "application/octet-stream");
  auto streamer = std::dynamic_pointer_cast<Streamer>(r.API);
  auto resp = streamer->Stream(c, *req, std::make_shared<FdReader>(fd), file->size);
  if (!resp) return fail(resp.error());
  // Wider than the download's 200, since no content is expected back: a 201 or 204 is as good an
  // answer here.
  if (resp->status < 200 || resp->status > 206) return fail(refusal(*resp, "upload"));
  resp->body.reset();
  std::string out = fmt::format(R"({{"bytes":{},"sha256":)", file->size);
  json::appendString(out, sum);
  out += '}';
  return out;
}

// The Streamer test comes first because both directions stream and cast without checking again.
Result<std::string> cp(const CallContext& c, const Registry& r, const cpIn& in) {
  if (!std::dynamic_pointer_cast<Streamer>(r.API)) {
    return fail(newError("cp needs the local CLI credential: it is available on `kelvo mcp`, not on a hosted server"));
  }
  auto src = parseRemote(in.src);
  auto dst = parseRemote(in.dst);
  // Equal flags mean both sides are remote or both are local. "job/a:/x" with "./x" gives true and
  // false and passes.
  if (src.has_value() == dst.has_value()) {
    return fail(invalidArguments("exactly one of src and dst is kind/name:/path"));
  }
  if (src) return downloadFile(c, r, *src, in.project, in.dst, in.overwrite);
  return upload(c, r, in.src, *dst, in.project);
}

// A tool of this machine's files. Both may replace a file: the user's
// (with overwrite) or a remote one.
Tool localTool(std::string name, std::string gate, bool write, std::string description) {
  Tool t = tableTool(std::move(name), std::move(gate), write, {.destructive = true, .idempotent = true},
                     std::move(description));
  t.StdioOnly = true;
  return t;
}

}  // namespace

// Each definition may fail on its own; the results are gathered first and collectTools turns them
// into one result.
Result<std::vector<Tool>> stdioTools() {
  std::vector<Result<Tool>> defs;
  defs.push_back(sourceTool());
  defs.push_back(def<downloadIn>(localTool("download_output", "outputs", false,
                                           "Download a Job or AgentRun output to a local file, verified against its "
                                           "sha256 (temp file, then rename)."),
                                 download, downloadInNotes));
  // Declared as a write although it also downloads, because the flag belongs to the tool and not
  // to a direction.
  defs.push_back(def<cpIn>(localTool("cp", "files", true,
                                     "Copy a file between this machine and a Sandbox, Workspace or Job "
                                     "(kind/name:/path), verified by sha256; a remote file changed since it was read "
                                     "is not overwritten."),
                           cp, cpInNotes));
  return collectTools(std::move(defs));
}

}  // namespace kelvo::mcp
