// The wire forms of the `files` and `outputs` subresources of running work
// (Jobs, Sandboxes, Workspaces, TrainingJobs): the requests, the listing
// lines, the signed-URL answer of one output, and the two ways bytes land on
// the local disk — beneath a rooted directory, through a temporary file that
// is renamed into place only when complete (and, for outputs, verified).
// `cp` and the MCP file tools send these same requests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/kube/restconfig.h"
#include "internal/transport/transport.h"

namespace kelvo::rootdir {
class Root;
}

namespace kelvo::files {

// The header of an output answer that carries the output's SHA-256.
inline constexpr std::string_view kDigestHeader = "X-Kelvo-SHA256";
// The most of an error answer's body that is read (1 MiB).
inline constexpr std::size_t kMaxErrorBody = 1u << 20;
// The longest listing line read (64 KiB).
inline constexpr std::size_t kMaxListingLine = 64u << 10;

// One line of a container directory listing.
struct FileEntry {
  std::string name;
  std::int64_t size = 0;
  std::uint32_t mode = 0;
  bool dir = false;
};

// The entries of a listing body: one JSON object per line; lines that do
// not decode, or have an empty name, are skipped. A line longer than
// kMaxListingLine or a read error ends the scan and keeps what was read.
std::vector<FileEntry> readListing(Reader& body);

// Whether a listed name may be written under a local directory: not "."
// or "..", no "/", "\\" or NUL, and a local path name (not empty, not
// rooted, not climbing out; on Windows no colon and no device name such as
// CON or NUL).
bool safeEntryName(std::string_view name);

// Go's filepath.IsLocal on this system (files_posix.cpp,
// files_windows.cpp): not empty, not rooted, no ".." element; on Windows
// "\\" separates elements too, and a colon (a drive, a stream) or an
// element that names a device (rootdir::windowsDeviceName) is not local.
bool isLocal(std::string_view path);

// One request of the `files` subresource of the object at objPath (its
// REST path, objectPath's form) on server: the query holds member (the
// member selector), then extra, then `path` = containerPath, encoded with
// sorted keys; a non-empty accept becomes "Accept"; a body is streamed with
// "Content-Type: application/octet-stream" and no length announced.
transport::Request filesRequest(const std::string& server, const std::string& objPath, std::string method,
                                const std::string& containerPath, const kube::QueryValues& member,
                                const kube::QueryValues& extra, const std::string& accept,
                                std::shared_ptr<Reader> body, const Context& ctx);

// Sends req through rt: an answer of 200–206 comes back with its body
// unread; one of 400 or more is the apiError of its Status body (at most
// kMaxErrorBody read); any other (a redirect not followed) is an error
// naming its status, never success; no answer is the transport's error
// (send's form).
Result<transport::Response> sendChecked(transport::RoundTripper& rt, transport::Request& req);

// An output name as a path below OBJ/outputs/: each slash-separated
// segment path-escaped (letters, digits and - _ . ~ $ & + : = @ kept; the
// rest, ";" "," "?" and blanks included, as %XX), the slashes kept.
std::string escapeOutput(std::string_view name);

// The REST path of the outputs listing (objPath + "/outputs") and of one
// output (that + "/" + escapeOutput(name)).
std::string outputsPath(const std::string& objPath);
std::string outputPath(const std::string& objPath, std::string_view name);

// Where an output lies: the signed URL and the announced digest (lower
// case).
struct OutputLink {
  std::string url;
  std::string sha256;
};

// The link of an answer to an output request (sent without following
// redirects; its body already consumed): a redirect (300–399) with a
// Location and a digest header, else "the server returned STATUS without a
// signed download URL and digest".
Result<OutputLink> outputLink(const transport::Response& resp);

// Sends an output request through rt (a chain that follows no redirect):
// at most kMaxErrorBody of the answer is read and the body closed; 400 or
// more is its apiError; else the answer's outputLink.
Result<OutputLink> requestOutputLink(transport::RoundTripper& rt, transport::Request& req);

// "200 OK": the status and Go's phrase for it.
std::string statusLine(int status);

// A unique temporary name beside base: "." + base + ".part-" + a random
// number.
std::string partName(std::string_view base);

// What a write through a temporary file produced.
struct Written {
  std::int64_t bytes = 0;
  std::string sha256;  // lower-case hex of the bytes
};

// How writeAtomically names its temporary file, checks the bytes and words
// a mismatch.
struct WriteOptions {
  // The digest the bytes must have.
  std::optional<std::string> wantSHA256;
  // The temporary name is this and a random number; empty: partName's.
  std::string tempPrefix;
  // What the mismatch message says of the expected digest: "sha256
  // mismatch: got X, " + this + " Y; nothing was written".
  std::string digestSource = "the output is";
  // The most bytes taken from body; below zero, no bound. A longer body
  // fails with "the download is larger than N bytes; nothing was written".
  std::int64_t limit = -1;
  // The permission bits the file is created with (less the umask).
  mode_t perm = 0600;
};

// Copies body into a new temporary file beside name in dir (options.perm,
// created exclusively), closes it and renames it to name, replacing what
// is there; when wantSHA256 is given the rename happens only when the
// bytes' digest equals it, else "sha256 mismatch: got X, the output is Y;
// nothing was written". The temporary file is gone on every road, so a
// failure leaves name as it was.
Result<Written> writeAtomically(const rootdir::Root& dir, std::string_view name, Reader& body,
                                const std::optional<std::string>& wantSHA256 = std::nullopt);
Result<Written> writeAtomically(const rootdir::Root& dir, std::string_view name, Reader& body,
                                const WriteOptions& options);

// The plain client of a signed URL: no credentials, no headers of the
// platform, proxies from the environment, every http or https redirect
// followed (another scheme is not).
transport::RoundTripperPtr newSignedURLClient();

// GETs a signed URL through plain under ctx and writes its bytes to name in
// dir through writeAtomically with the announced digest. A status other
// than 200 is "download failed: STATUS".
Result<Written> fetchOutput(transport::RoundTripper& plain, const Context& ctx, const OutputLink& link,
                            const rootdir::Root& dir, std::string_view name);

}  // namespace kelvo::files
