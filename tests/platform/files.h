// The emulator's `files` and `outputs` subresources of running work
// (".../namespaces/NS/RESOURCE/NAME/files" and ".../outputs[/NAME]").
//
// files: each object that exists in the store has a scratch directory of
// its own on this machine standing in for its container. GET with "Accept:
// application/json" lists a directory as JSON lines {name,size,mode,dir}
// (a file lists itself, as a real listing of one path does); GET without it
// answers a file's bytes; PUT writes the body (chunked or not) at `path`
// with the octal `mode`, making the parents, and with `expectedSHA256`
// only over a file of that digest (else 409 Conflict); GET with `op` =
// "stat" answers {"sha256","size"} of a file, or 404. Paths must be
// absolute and hold no ".." element.
//
// outputs: the listing {"items":[{"name":…}]} of the outputs declared
// through the controls, and for one output a 302 to a signed URL on a
// loopback host of its own (another origin, as a real bucket is) with the
// digest in X-Kelvo-SHA256. The controls also make the server hostile:
// listings with any names, a wrong or missing digest, any Location, signed
// URLs that refuse or redirect.
//
// A DELETE of `files` removes the file at `path` (204; 404 when there is
// none, 400 for a directory).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/platform/upload_sink.h"

namespace kelvo::emulator {

class Server;

class Files {
 public:
  // The scratch directory of an object; container path /P lies at
  // dir + "/P". Made when first asked for.
  std::string dirOf(const std::string& ns, const std::string& resource, const std::string& name) const;

  // Declares an output of an object with its bytes (listed in the order
  // declared; a second declaration replaces the bytes).
  void addOutput(const std::string& ns, const std::string& resource, const std::string& name,
                 const std::string& output, const std::string& bytes);

  // What one output's answer says instead of the truth: the status (302
  // when unset), the Location (the signed URL when unset; "" leaves it
  // out) and the digest header (the bytes' digest when unset; "" leaves it
  // out).
  struct OutputAnswer {
    std::optional<int> status;
    std::optional<std::string> location;
    std::optional<std::string> digest;
  };
  void setOutputAnswer(const std::string& output, OutputAnswer answer);

  // The signed-URL host answers its GETs with this status (0: normally).
  void setSignedStatus(int status);
  // The signed URL of an output first redirects through this many hops
  // on the signed-URL host.
  void setSignedRedirects(int hops);
  // The base URL of the signed-URL host ("http://127.0.0.1:PORT"); its
  // path "/to-ftp" redirects to an ftp URL.
  std::string signedBase() const;
  // The requests the signed-URL host saw.
  std::vector<SinkRequest> signedRequests() const;

  // The next n reads of a file's bytes send half of them, then break the
  // connection off.
  void breakReads(int n);

  // The listing of a container path (in any object) is these lines as
  // given, instead of the directory's own.
  void setListing(const std::string& containerPath, std::vector<std::string> lines);

  struct Impl;
  explicit Files(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Installs the routes on s (once) and returns their controls; the scratch
// directories go with the server.
Files& files(Server& s);
// The same, for the emulator binary's start-up list.
void installFiles(Server& s);

}  // namespace kelvo::emulator
