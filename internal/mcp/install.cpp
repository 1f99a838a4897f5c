/*
 * Adds a kelvo server entry to the configuration file of a chosen MCP client. Install looks the
 * client up in a static table, whose row supplies the file's path, its format and the entry to
 * insert, then reads the file, edits the text in memory and writes it back. The text read at the
 * start is carried through to writeConfig, which compares it with the file again just before the
 * final rename, so an edit made meanwhile by another program is noticed. A dry run or an unchanged
 * result stops before anything is written.
 */
#include "internal/mcp/install.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/codec/path.h"
#include "internal/gotext/gotext.h"
#include "internal/mcp/install_impl.h"
#include "internal/records/codec.h"

namespace kelvo::mcp {

KELVO_RECORD_CODEC(InstallResult);

namespace {

enum class Format { JSON, TOML };

// One client of the table.
struct mcpClient {
  // Has to be lowercase, as Install lowercases the requested name before comparing.
  const char* name;
  // The configuration file for a home directory and the environment.
  std::string (*path)(const std::string& home, const EnvLookup& env);
  const char* serversKey;
  Format format;
  // Plain function pointers, so a row can hold only free functions and lambdas without captures.
  Entry (*local)(std::string_view program);
  Entry (*hosted)(std::string_view url);
};

// Avoids a doubled slash: "/" and "x" give "/x", "/home/a" and "x" give "/home/a/x". An empty
// directory gives the bare name.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// A directory named by the variable when it is set and not empty.
std::string dirFrom(const EnvLookup& env, std::string_view var, const std::string& fallback) {
  // The lookup itself may be unset, so it is tested before it is called.
  auto v = env ? env(var) : std::nullopt;
  return v && !v->empty() ? *v : fallback;
}

// Sorts members by key, so an entry has the same order however it was put together; the claude row
// relies on this after appending "type".
Entry entryOf(std::vector<std::pair<std::string, Entry::Value>> members) {
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return Entry{std::move(members)};
}

// Static, so the row pointer that Install keeps stays valid after the call.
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
         // CODEX_HOME stands in for the whole ".codex" directory, not for the home: "/cfg" gives
         // "/cfg/config.toml".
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

}  // namespace

std::string toJSON(const InstallResult& r) { return records::toJSON(r); }

// One shared instance, which wrap uses to recognise this error and pass it on without a file name.
const kelvo::Error& errAlreadyHas() {
  static const kelvo::Error e = newError("the client already has a different kelvo connection; remove it or pass force");
  return e;
}

Entry command(std::string_view program) {
  return entryOf({{"args", std::vector<std::string>{"mcp"}},
                  {"command", std::string(program.empty() ? std::string_view("kelvo") : program)}});
}

// No value means there is no file, which differs from an empty one: Install makes a backup only
// when there is a value. A link is refused because the final rename would replace the link and not
// the file it points to.
Result<std::optional<std::string>> readConfig(const std::string& path) {
  auto kind = detail::kindAt(path);
  if (!kind) return fail(kind.error());
  if (*kind == detail::Kind::none) return std::optional<std::string>();
  if (*kind != detail::Kind::file) {
    return fail(errorf("{} is a symbolic link or not a file; configure it by hand", codec::pathBase(path)));
  }
  auto content = readFileIfExists(path);
  if (!content) return fail(content.error());
  // Gone between the two looks: it will be created.
  return *content;
}

// Backup first, then the new text in a temporary file, then a second look at the target, and the
// rename last. Until that rename the target keeps its old content, so a failure at an earlier step
// leaves it untouched.
Status writeConfig(const std::string& path, const std::optional<std::string>& old, std::string_view data,
                   const std::string& backup) {
  std::string dir = codec::pathDir(path);
  if (auto st = makePrivateDirs(dir); !st) return st;
  if (!backup.empty() && old) {
    // The backup replaces an earlier one by a rename, so a link planted at
    // its name is replaced rather than written through.
    auto tmp = detail::writeTemp(join(dir, ".kelvo-"), *old, "");
    if (!tmp) return fail(tmp.error().wrap("backup"));
    if (auto st = detail::renameOver(*tmp, backup); !st) {
      detail::removeFile(*tmp);
      return fail(st.error().wrap("backup"));
    }
  }
  auto tmp = detail::writeTemp(join(dir, ".kelvo-"), data, path);
  if (!tmp) return fail(tmp.error());
  // Covers each return below. After a successful rename the temporary name no longer exists, so
  // there is nothing left to remove.
  ScopeExit cleanup([&] { detail::removeFile(*tmp); });
  auto now = readConfig(path);
  // Existing content has to match byte for byte. When there was no file, one that is still absent
  // or has appeared empty counts as the same, since replacing it loses nothing. A failed read
  // counts as a change.
  bool same = now && (old ? (*now && **now == *old) : (!*now || (*now)->empty()));
  if (!same) return fail(newError("the file changed while installing; nothing was written. Retry"));
  return detail::renameOver(*tmp, path);
}

Status Install(const InstallOptions& o, InstallResult& result) {
  const mcpClient* row = nullptr;
  std::string lower = asciiLower(o.client);
  std::string names;
  for (const mcpClient& c : clients()) {
    // Collects the names in the same pass for the error below: "claude, cursor, codex".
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

  // A missing file is edited as empty text. The result pairs the new text with a status word.
  auto edited = row->format == Format::TOML ? editTOML(old->value_or(""), row->serversKey, entry, o.force)
                                            : editJSON(old->value_or(""), row->serversKey, entry, o.force);
  // Filled in before the edit's error is checked, so the caller learns the client and path even
  // when the edit fails.
  result.client = row->name;
  result.path = path;
  if (!edited) return wrap(path, fail(edited.error()));
  result.status = edited->second;
  if (result.status == "unchanged" || o.dryRun) return {};

  // Left empty when there was no file to save, which writeConfig takes as no backup.
  std::string backup = old->has_value() ? path + ".kelvo-backup" : "";
  Status st = writeConfig(path, *old, edited->first, backup);
  result.backup = backup;
  return wrap(path, st);
}

}  // namespace kelvo::mcp
