// The installer of MCP client configuration: a "kelvo" server entry added to
// the user-level configuration file of Claude Code, Cursor or Codex. The
// file belongs to another program, so only that entry changes; a different
// entry of the same name is replaced only when forced; the old file is kept
// as FILE.kelvo-backup; the new one is written beside it and swapped in
// atomically, and not at all when the file changed meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/records/fields.h"

namespace kelvo::mcp {

// The outcome of one install, written as one line of JSON.
struct InstallResult {
  std::string client;  // the client's name, lower case
  std::string path;    // the configuration file
  std::string status;  // "added", "updated" or "unchanged"
  std::string backup;  // the backup written; "" when none
};
KELVO_RECORD(InstallResult, KELVO_FIELD(client, "client", Always), KELVO_FIELD(path, "path", Always),
             KELVO_FIELD(status, "status", Always), KELVO_FIELD(backup, "backup", Empty));
std::string toJSON(const InstallResult& r);

// "the client already has a different kelvo connection; remove it or pass
// force", compared by identity.
const kelvo::Error& errAlreadyHas();

// A server entry: its members in sorted order, each a string or a list of
// strings.
struct Entry {
  using Value = std::variant<std::string, std::vector<std::string>>;
  std::vector<std::pair<std::string, Value>> members;
};

// The local entry of Cursor and Codex: "args" ["mcp"] and "command" the
// program ("kelvo" when empty).
Entry command(std::string_view program);

// Looks an environment variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

struct InstallOptions {
  std::string client;  // as the user typed it; matched lower-cased
  std::string home;    // the App home
  EnvLookup env;
  bool hosted = false;
  std::string url;      // the hosted server's URL
  std::string program;  // the running executable; "kelvo" when empty
  bool force = false;
  bool dryRun = false;
};

// Adds the entry to the client's file and fills result in as far as it
// got (client, path and status once the file was read). Fails with
// "unknown client %q: choose claude, cursor, codex", "a hosted connection
// needs the server URL", readConfig's error, the edits' and writeConfig's
// errors prefixed with the file's base name (errAlreadyHas unprefixed).
// Nothing is written when the edit fails, finds the entry unchanged or
// dryRun is set.
Status Install(const InstallOptions& o, InstallResult& result);

// The file's content; nullopt when it does not exist. Fails with "%s is a
// symbolic link or not a file; configure it by hand" (the base name), or
// with the failure to inspect or read it.
Result<std::optional<std::string>> readConfig(const std::string& path);

// The edited content and the status ("added", "updated", "unchanged") of a
// JSON file whose object at serversKey gets the member "kelvo" = entry.
// Only the top-level object and the servers object are rewritten (keys
// sorted); every other value keeps its members' order and its text, all
// indented by two blanks, with a final newline. Fails with "cannot parse
// the file as JSON; fix it and retry. It was not changed", "%s is not an
// object; it was not changed" (the key) or errAlreadyHas.
Result<std::pair<std::string, std::string>> editJSON(std::string_view old, std::string_view serversKey,
                                                     const Entry& entry, bool force);

// True when both texts parse and are equal as JSON values.
bool sameJSON(std::string_view a, std::string_view b);

// The same for a TOML file: the table [SERVERS.kelvo] appended after a
// blank line (a forced update cuts the old one first), the rest of the text
// kept byte for byte. Fails with "cannot parse the file as TOML; fix it and
// retry. It was not changed", "cannot add a [SERVERS.kelvo] table to this
// file; add the connection by hand" or errAlreadyHas.
Result<std::pair<std::string, std::string>> editTOML(std::string_view old, std::string_view serversKey,
                                                     const Entry& entry, bool force);

// The lines of entry as the TOML writer writes them: "key = value", keys
// sorted, strings as literal strings unless they hold a "'", a control
// character or invalid UTF-8 (then basic strings with escapes).
std::string tomlLines(const Entry& entry);

// text without the table name (its header "[name]") and its subtables
// ("[name.…]"), ending in exactly one newline.
std::string cutTable(std::string_view text, std::string_view name);

// Replaces path with data: its directory made 0700 when missing; the old
// content first saved at backup (0600) when backup is not empty; the new
// file written beside it as ".kelvo-*" with the old file's permission bits
// (0600 for a new file) and renamed over path, unless path no longer holds
// old ("the file changed while installing; nothing was written. Retry").
// The temporary file is gone on every road.
Status writeConfig(const std::string& path, const std::optional<std::string>& old, std::string_view data,
                   const std::string& backup);

// The running executable's absolute path, or "kelvo".
std::string programPath();

}  // namespace kelvo::mcp
