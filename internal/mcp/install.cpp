#include "internal/mcp/install.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/codec/path.h"
#include "internal/gotext/gotext.h"
#include "internal/records/codec.h"

namespace kelvo::mcp {

KELVO_RECORD_CODEC(InstallResult);

namespace {

enum class Format { JSON, TOML };

// One client of the table.
struct mcpClient {
  const char* name;
  // The configuration file for a home directory and the environment.
  std::string (*path)(const std::string& home, const EnvLookup& env);
  const char* serversKey;
  Format format;
  Entry (*local)(std::string_view program);
  Entry (*hosted)(std::string_view url);
};

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// A directory named by the variable when it is set and not empty.
std::string dirFrom(const EnvLookup& env, std::string_view var, const std::string& fallback) {
  auto v = env ? env(var) : std::nullopt;
  return v && !v->empty() ? *v : fallback;
}

Entry entryOf(std::vector<std::pair<std::string, Entry::Value>> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return Entry{std::move(members)};
}

const std::array<mcpClient, 3>& clients() {
  static const std::array<mcpClient, 3> table = {{
      {"claude",
       [](const std::string& home, const EnvLookup& env) {
         return join(dirFrom(env, "CLAUDE_CONFIG_DIR", home), ".claude.json");
       },
       "mcpServers", Format::JSON,
       [](std::string_view program) {
         Entry e = command(program);
         e.members.emplace_back("type", std::string("stdio"));
         return entryOf(std::move(e.members));
       },
       [](std::string_view url) { return entryOf({{"type", std::string("http")}, {"url", std::string(url)}}); }},
      {"cursor", [](const std::string& home, const EnvLookup&) { return join(join(home, ".cursor"), "mcp.json"); },
       "mcpServers", Format::JSON, command,
       [](std::string_view url) { return entryOf({{"url", std::string(url)}}); }},
      {"codex",
       [](const std::string& home, const EnvLookup& env) {
         return join(dirFrom(env, "CODEX_HOME", join(home, ".codex")), "config.toml");
       },
       "mcp_servers", Format::TOML, command,
       [](std::string_view url) { return entryOf({{"url", std::string(url)}}); }},
  }};
  return table;
}

// The file's base name before every error but errAlreadyHas.
Status wrap(const std::string& path, Status st) {
  if (st || st.error().is(errAlreadyHas())) return st;
  return fail(st.error().wrap(codec::pathBase(path)));
}

std::string randomSuffix() {
  static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[10];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char b : bytes) out.push_back(alphabet[b % 36]);
  return out;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A new file ".kelvo-*" in dir holding data with mode perm, flushed to
// disk; its path.
Result<std::string> writeTemp(const std::string& dir, std::string_view data, mode_t perm) {
  for (int tries = 0;; ++tries) {
    std::string tmp = join(dir, ".kelvo-" + randomSuffix());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST && tries < 100) continue;
      return fail(pathError("open", tmp, errno));
    }
    FdCloser closer{fd};
    Status st = writeAll(fd, data, tmp);
    if (st && ::fchmod(fd, perm) != 0) st = fail(pathError("chmod", tmp, errno));
    if (st && ::fsync(fd) != 0) st = fail(pathError("sync", tmp, errno));
    closer.fd = -1;
    if (::close(fd) != 0 && st) st = fail(pathError("close", tmp, errno));
    if (!st) {
      ::unlink(tmp.c_str());
      return fail(st.error());
    }
    return tmp;
  }
}

}  // namespace

std::string toJSON(const InstallResult& r) { return records::toJSON(r); }

const kelvo::Error& errAlreadyHas() {
  static const kelvo::Error e = newError("the client already has a different kelvo connection; remove it or pass force");
  return e;
}

Entry command(std::string_view program) {
  return entryOf({{"args", std::vector<std::string>{"mcp"}},
                  {"command", std::string(program.empty() ? std::string_view("kelvo") : program)}});
}

std::string programPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "kelvo";
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> readConfig(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(pathError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(errorf("{} is a symbolic link or not a file; configure it by hand", codec::pathBase(path)));
  }
  auto content = readFileIfExists(path);
  if (!content) return fail(content.error());
  // Gone between the two looks: it will be created.
  return *content;
}

Status writeConfig(const std::string& path, const std::optional<std::string>& old, std::string_view data,
                   const std::string& backup) {
  std::string dir = codec::pathDir(path);
  if (auto st = makePrivateDirs(dir); !st) return st;
  mode_t perm = 0600;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) perm = st.st_mode & 07777;
  if (!backup.empty() && old) {
    // The backup replaces an earlier one by a rename, so a link planted at
    // its name is replaced rather than written through.
    auto tmp = writeTemp(dir, *old, 0600);
    if (!tmp) return fail(tmp.error().wrap("backup"));
    if (::rename(tmp->c_str(), backup.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp->c_str());
      return fail(pathError("rename", backup, err).wrap("backup"));
    }
  }
  auto tmp = writeTemp(dir, data, perm);
  if (!tmp) return fail(tmp.error());
  ScopeExit cleanup([&] { ::unlink(tmp->c_str()); });
  auto now = readConfig(path);
  bool same = now && (old ? (*now && **now == *old) : (!*now || (*now)->empty()));
  if (!same) return fail(newError("the file changed while installing; nothing was written. Retry"));
  if (::rename(tmp->c_str(), path.c_str()) != 0) return fail(pathError("rename", path, errno));
  return {};
}

Status Install(const InstallOptions& o, InstallResult& result) {
  const mcpClient* row = nullptr;
  std::string lower = asciiLower(o.client);
  std::string names;
  for (const mcpClient& c : clients()) {
    names += (names.empty() ? "" : ", ") + std::string(c.name);
    if (lower == c.name) row = &c;
  }
  if (row == nullptr) return fail(errorf("unknown client {}: choose {}", gotext::quote(o.client), names));

  Entry entry = row->local(o.program.empty() ? std::string_view("kelvo") : std::string_view(o.program));
  if (o.hosted) {
    if (o.url.empty()) return fail(newError("a hosted connection needs the server URL"));
    entry = row->hosted(o.url);
  }
  std::string path = row->path(o.home, o.env);
  auto old = readConfig(path);
  if (!old) return fail(old.error());

  auto edited = row->format == Format::TOML ? editTOML(old->value_or(""), row->serversKey, entry, o.force)
                                            : editJSON(old->value_or(""), row->serversKey, entry, o.force);
  result.client = row->name;
  result.path = path;
  if (!edited) return wrap(path, fail(edited.error()));
  result.status = edited->second;
  if (result.status == "unchanged" || o.dryRun) return {};

  std::string backup = old->has_value() ? path + ".kelvo-backup" : "";
  Status st = writeConfig(path, *old, edited->first, backup);
  result.backup = backup;
  return wrap(path, st);
}

}  // namespace kelvo::mcp
