/*
 * Answers requests for the files and outputs of stored objects. Files live on disk, in one
 * directory per object below a temporary root, and are read, written, listed and deleted there.
 * Outputs live in memory: asking for one stores its bytes under a fresh token and redirects the
 * client to a second local listener, the UploadSink, whose callback finds the bytes by that token.
 * The API handler, that callback and the setters with which a test scripts refusals, extra
 * redirects, broken reads and listings share one Impl, whose mutex guards the maps and counters.
 */
#include "tests/platform/files.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "internal/codec/hex.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/blobs.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kSignedBodyLimit = 1 << 20;

// Splits at slashes and drops empty elements, so "/a//b/" gives "a" and "b", and a doubled or
// trailing slash does not shift the positions that callers index.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    if (slash != 0) out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// An absolute container path without a ".." element.
bool containerPathOK(const std::string& p) {
  // The path is appended as text to the object's directory, so the leading slash is what separates
  // the two, and a ".." element would climb out. Only whole elements count: "/a/..b" passes. An
  // empty path, as from a request without the query key, is refused here.
  if (!p.starts_with('/')) return false;
  for (const auto& s : segments(p)) {
    if (s == "..") return false;
  }
  return true;
}

// Twelve random bytes in hex hold no slash, so a token stays one path element when signedAnswer
// splits the target.
std::string randomToken() {
  unsigned char raw[12];
  RAND_bytes(raw, sizeof raw);
  return codec::hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// The mode is the whole st_mode with the file type bits, not just the permissions: a regular file
// of 0644 gives 0100644, written in decimal as 33188.
std::string entryLine(const std::string& name, const struct stat& st) {
  return jsonText(json{{"name", name},
                       {"size", static_cast<std::int64_t>(st.st_size)},
                       {"mode", static_cast<std::uint32_t>(st.st_mode)},
                       {"dir", S_ISDIR(st.st_mode)}});
}

}  // namespace

struct Files::Impl {
  explicit Impl(Server& s) : server(s) {
    std::string tmpl = (std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") +
                       "/kelvo-files-XXXXXX";
    // mkdtemp replaces the X's in the string itself, so tmpl holds the real directory name
    // afterwards.
    if (::mkdtemp(tmpl.data()) != nullptr) root = tmpl;
    sink = std::make_unique<UploadSink>(kSignedBodyLimit, [this](SinkRequest& r) { return signedAnswer(r); });
  }
  ~Impl() {
    // The sink goes first because its callback uses the mutex and maps, which are declared after
    // it and would otherwise be destroyed before it. The error code keeps a failed removal from
    // throwing out of the destructor.
    sink.reset();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  struct Output {
    std::string name;
    std::string bytes;
  };

  Server& server;
  std::string root;
  std::unique_ptr<UploadSink> sink;
  mutable std::mutex mu;
  std::map<std::string, std::vector<Output>> outputs;  // by "ns/resource/name"
  // Keyed by the output's name alone, so a scripted answer applies to that name on every object.
  std::map<std::string, OutputAnswer> answers;
  // Entries are copies made when the redirect was issued and are not removed: a location can be
  // fetched repeatedly, and a later addOutput does not change what it returns.
  std::map<std::string, std::string> signedBytes;  // token -> bytes
  // By container path, whichever object is asked.
  std::map<std::string, std::vector<std::string>> listings;
  std::vector<SinkRequest> signedSeen;
  // 0 means no forced status.
  int signedStatus = 0;
  int signedHops = 0;
  int brokenReads = 0;

  std::string signedBase() const { return fmt::format("http://127.0.0.1:{}", sink->port()); }

  // Creates the directory on the way, so an object that has no files yet lists "/" as empty rather
  // than as not found. The result has no trailing slash, since container paths begin with one.
  std::string dirOf(const std::string& ns, const std::string& resource, const std::string& name) const {
    std::string d = root + "/" + ns + "/" + resource + "/" + name;
    std::error_code ec;
    fs::create_directories(d, ec);
    return d;
  }

  // Maps the plural resource to its kind through the built-in table, since the store is asked by
  // kind. The first entry that matches decides, and resources added later with addResource are not
  // found here.
  bool exists(const std::string& ns, const std::string& resource, const std::string& name) const {
    for (const auto& r : builtinResources()) {
      if (r.group == "kelvo.dev" && r.resource == resource) {
        return server.get("kelvo.dev/" + r.version, r.kind, ns, name).has_value();
      }
    }
    return false;
  }

  std::optional<Reply> handle(const Request& req) {
    auto parts = segments(req.path);
    // For "/apis/kelvo.dev/v1/namespaces/p/jobs/build/files" the eight parts put "p" at 4, "jobs"
    // at 5, "build" at 6 and "files" at 7. Anything of another shape is passed on to the next
    // handler.
    if (parts.size() < 8 || parts[0] != "apis" || parts[1] != "kelvo.dev" || parts[3] != "namespaces") {
      return std::nullopt;
    }
    const std::string &ns = parts[4], &resource = parts[5], &name = parts[6];
    if (parts[7] == "files" && parts.size() == 8) {
      if (!exists(ns, resource, name)) {
        return replyStatus(404, "NotFound", fmt::format("{}.kelvo.dev \"{}\" not found", resource, name));
      }
      if (req.method == "DELETE") return deleteAnswer(req, dirOf(ns, resource, name));
      return filesAnswer(req, dirOf(ns, resource, name));
    }
    if (parts[7] == "outputs" && req.method == "GET") {
      if (!exists(ns, resource, name)) {
        return replyStatus(404, "NotFound", fmt::format("{}.kelvo.dev \"{}\" not found", resource, name));
      }
      std::string output;
      // An output's name may contain slashes: ".../outputs/logs/a.txt" asks for "logs/a.txt". With
      // nothing after "outputs" the name stays empty, which asks for the list.
      for (std::size_t i = 8; i < parts.size(); ++i) output += (i > 8 ? "/" : "") + parts[i];
      return outputsAnswer(ns + "/" + resource + "/" + name, output);
    }
    return std::nullopt;
  }

  // The bytes of a regular file, or nothing.
  static std::optional<std::string> contentOf(const std::string& local) {
    struct stat st;
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream f(local, std::ios::binary);
    std::stringstream bytes;
    bytes << f.rdbuf();
    return bytes.str();
  }

  Reply filesAnswer(const Request& req, const std::string& dir) {
    std::string path = req.queryValue("path");
    if (!containerPathOK(path)) return replyStatus(400, "BadRequest", fmt::format("bad path {}", jsonText(path)));
    std::string local = dir + path;
    if (req.method == "PUT") {
      // The writer names the version it replaces: a file changed since (or
      // gone) refuses the write.
      if (std::string expected = req.queryValue("expectedSHA256"); !expected.empty()) {
        // Compared as text with the form sha256Hex gives, which is also what op=stat answers, so a
        // client can hand that value back here.
        auto current = contentOf(local);
        if (!current || sha256Hex(*current) != expected) {
          return replyStatus(409, "Conflict", fmt::format("{} changed since it was read", path));
        }
      }
      std::error_code ec;
      fs::create_directories(fs::path(local).parent_path(), ec);
      std::ofstream f(local, std::ios::binary | std::ios::trunc);
      f.write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
      // Closing flushes the buffer, so a write that fails only then still shows in the stream's
      // state tested next.
      f.close();
      if (!f) return replyStatus(500, "InternalError", "write " + path + " failed");
      std::string mode = req.queryValue("mode");
      // The mode is read as octal, so "755" means 0755. Without it the file keeps the permissions
      // it has.
      if (!mode.empty()) ::chmod(local.c_str(), static_cast<mode_t>(std::strtoul(mode.c_str(), nullptr, 8)));
      Reply r;
      r.body = "{}";
      return r;
    }
    if (req.method != "GET") return replyStatus(405, "MethodNotAllowed", "method not allowed");
    if (req.queryValue("op") == "stat") {
      auto current = contentOf(local);
      if (!current) return replyStatus(404, "NotFound", fmt::format("{}: no such file", path));
      return replyJSON(200, {{"sha256", sha256Hex(*current)}, {"size", current->size()}});
    }
    // The Accept header chooses between a listing and the file's bytes for the same path.
    bool listing = req.header("Accept").find("application/json") != std::string::npos;
    if (listing) {
      std::lock_guard lk(mu);
      // Scripted lines come before any look at the disk, so the path need not exist, and they are
      // sent as given, even if they are no valid JSON.
      if (auto it = listings.find(path); it != listings.end()) {
        Reply r;
        for (const auto& line : it->second) r.body += line + "\n";
        return r;
      }
    }
    struct stat st;
    if (::stat(local.c_str(), &st) != 0) {
      return replyStatus(404, "NotFound", fmt::format("{}: no such file or directory", path));
    }
    if (listing) {
      Reply r;
      if (!S_ISDIR(st.st_mode)) {
        r.body = entryLine(fs::path(local).filename().string(), st) + "\n";
        return r;
      }
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(local)) names.push_back(e.path().filename().string());
      // Directory iteration has no set order; sorting makes the listing repeatable.
      std::sort(names.begin(), names.end());
      for (const auto& n : names) {
        struct stat est;
        // lstat describes a symbolic link itself, not its target, and an entry that vanished since
        // the iteration is left out.
        if (::lstat((local + "/" + n).c_str(), &est) == 0) r.body += entryLine(n, est) + "\n";
      }
      return r;
    }
    if (S_ISDIR(st.st_mode)) return replyStatus(400, "BadRequest", fmt::format("{} is a directory", path));
    std::ifstream f(local, std::ios::binary);
    std::stringstream bytes;
    bytes << f.rdbuf();
    Reply r;
    r.contentType = "application/octet-stream";
    std::lock_guard lk(mu);
    // Only reads of content use up the count, not listings or stats. Of 10 bytes the client gets
    // 5, then the connection closes without the body's end. The lambda owns its copy because it
    // runs after this method has returned.
    if (brokenReads > 0) {
      --brokenReads;
      std::string half = bytes.str().substr(0, bytes.str().size() / 2);
      r.stream = [half](StreamSink& sink) {
        sink.write(half);
        sink.abort();
      };
      return r;
    }
    r.body = bytes.str();
    return r;
  }

  // DELETE removes one file (not a directory): 204, or 404 when there is
  // none.
  Reply deleteAnswer(const Request& req, const std::string& dir) {
    std::string path = req.queryValue("path");
    if (!containerPathOK(path)) return replyStatus(400, "BadRequest", fmt::format("bad path {}", jsonText(path)));
    std::string local = dir + path;
    struct stat st;
    // lstat looks at the link itself, as unlink does, so a dangling link can be removed and a link
    // to a directory is not taken for one.
    if (::lstat(local.c_str(), &st) != 0) {
      return replyStatus(404, "NotFound", fmt::format("{}: no such file or directory", path));
    }
    if (S_ISDIR(st.st_mode)) return replyStatus(400, "BadRequest", fmt::format("{} is a directory", path));
    if (::unlink(local.c_str()) != 0) return replyStatus(500, "InternalError", "remove " + path + " failed");
    Reply r;
    r.status = 204;
    r.contentType = "";
    return r;
  }

  Reply outputsAnswer(const std::string& key, const std::string& output) {
    std::lock_guard lk(mu);
    // Indexing creates an empty list for an unknown key, so an object without outputs answers with
    // empty items instead of an error.
    auto& list = outputs[key];
    if (output.empty()) {
      json items = json::array();
      for (const auto& o : list) items.push_back({{"name", o.name}});
      return replyJSON(200, {{"items", items}});
    }
    auto it = std::find_if(list.begin(), list.end(), [&](const Output& o) { return o.name == output; });
    if (it == list.end()) {
      return replyStatus(404, "NotFound", fmt::format("output {} not found", jsonText(output)));
    }
    std::string token = randomToken();
    signedBytes[token] = it->bytes;
    // With signedHops at 2 the client is sent to /hop/2/TOKEN, then /hop/1/TOKEN, then /o/TOKEN:
    // two redirects beyond this first one.
    std::string location = signedBase() + (signedHops > 0 ? fmt::format("/hop/{}/", signedHops) : "/o/") + token;
    std::string digest = sha256Hex(it->bytes);
    Reply r;
    r.status = 302;
    r.body = "";
    r.contentType = "";
    // Each part of a scripted answer replaces its default on its own, and an empty location or
    // digest leaves that header out. The output must still exist, since the lookup above comes
    // first.
    if (auto a = answers.find(output); a != answers.end()) {
      if (a->second.status) r.status = *a->second.status;
      if (a->second.location) location = *a->second.location;
      if (a->second.digest) digest = *a->second.digest;
    }
    if (!location.empty()) r.headers.emplace_back("Location", location);
    if (!digest.empty()) r.headers.emplace_back("X-Kelvo-SHA256", digest);
    return r;
  }

  SinkAnswer signedAnswer(SinkRequest& r) {
    std::lock_guard lk(mu);
    // Recorded before the answer is chosen, so refused and unknown requests show in signedRequests
    // too.
    signedSeen.push_back(r);
    if (signedStatus != 0) return {signedStatus, "refused\n", {}};
    auto parts = segments(r.target.substr(0, r.target.find('?')));
    if (parts.size() == 3 && parts[0] == "hop") {
      // Counts down in the path itself, so no state is kept between hops: 2 leads to /hop/1/, and
      // 1 leads to /o/.
      int left = std::atoi(parts[1].c_str()) - 1;
      std::string next = left > 0 ? fmt::format("/hop/{}/{}", left, parts[2]) : "/o/" + parts[2];
      return {302, "", {{"Location", next}}};
    }
    // A redirect to a scheme other than HTTP, for testing how a client treats one.
    if (parts.size() == 1 && parts[0] == "to-ftp") return {302, "", {{"Location", "ftp://127.0.0.1:21/x"}}};
    if (parts.size() == 2 && parts[0] == "o") {
      if (auto it = signedBytes.find(parts[1]); it != signedBytes.end()) {
        return {200, it->second, {{"Content-Type", "application/octet-stream"}}};
      }
    }
    return {404, "no such object\n", {}};
  }
};

std::string Files::dirOf(const std::string& ns, const std::string& resource, const std::string& name) const {
  return impl_->dirOf(ns, resource, name);
}

void Files::addOutput(const std::string& ns, const std::string& resource, const std::string& name,
                      const std::string& output, const std::string& bytes) {
  std::lock_guard lk(impl_->mu);
  auto& list = impl_->outputs[ns + "/" + resource + "/" + name];
  // A known name gets new bytes but keeps its place in the list; a new one goes to the end.
  for (auto& o : list) {
    if (o.name == output) {
      o.bytes = bytes;
      return;
    }
  }
  list.push_back({output, bytes});
}

void Files::setOutputAnswer(const std::string& output, OutputAnswer answer) {
  std::lock_guard lk(impl_->mu);
  impl_->answers[output] = std::move(answer);
}

void Files::setSignedStatus(int status) {
  std::lock_guard lk(impl_->mu);
  impl_->signedStatus = status;
}

void Files::setSignedRedirects(int hops) {
  std::lock_guard lk(impl_->mu);
  impl_->signedHops = hops;
}

std::string Files::signedBase() const { return impl_->signedBase(); }

std::vector<SinkRequest> Files::signedRequests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->signedSeen;
}

void Files::breakReads(int n) {
  std::lock_guard lk(impl_->mu);
  impl_->brokenReads = n;
}

void Files::setListing(const std::string& containerPath, std::vector<std::string> lines) {
  std::lock_guard lk(impl_->mu);
  impl_->listings[containerPath] = std::move(lines);
}

// The first call makes the Impl and adds the route; later calls return the same Files, so the
// handler is not added twice. The handler and Files share ownership of the Impl, so it lives until
// both are gone. The reference holds as long as the server keeps its modules.
Files& files(Server& s) {
  return *s.module<Files>([&] {
    auto impl = std::make_shared<Files::Impl>(s);
    s.route("", "/apis/kelvo.dev/v1/namespaces/", [impl](const Request& req) { return impl->handle(req); });
    return std::make_shared<Files>(impl);
  });
}

void installFiles(Server& s) { (void)files(s); }

}  // namespace kelvo::emulator
