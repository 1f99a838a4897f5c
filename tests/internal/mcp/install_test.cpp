// The MCP client-configuration installer: the JSON and TOML edits on
// real-looking files (read back by Python's json and tomllib, the readers
// closest to the clients' own), and the file handling of Install.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/mcp/install.h"
#include "tests/internal/mcp/install_support.h"
#include "tests/support/support.h"

namespace kelvo::mcp {
namespace {

namespace fs = std::filesystem;
using testsupport::runShell;
using testsupport::shellQuote;
using testsupport::TempDir;

using kelvo::testsupport::slurp;
using testing::Home;

// Tests the installer from its text edits up to whole runs: editJSON and editTOML turn old text
// into new text and a status, writeConfig puts text on disk, and Install goes from a client name
// to a finished file. Several edit tests compare exact bytes first, then hand their collected
// results to python3 in one run, so that a second reader confirms the expected texts are valid.
// The probe imports tomllib and does not just start python3, because Python has that module only
// from 3.11 on.
bool havePython() { return runShell("python3 -c 'import tomllib' >/dev/null 2>&1").status == 0; }

// Python's JSON reader takes every text (a failure shows in the log).
void pythonReadsJSON(const std::vector<std::string>& texts) {
  TempDir d;
  std::string files;
  // Each text gets a file named after its index, so a path in the log leads back to the case that
  // failed.
  for (std::size_t i = 0; i < texts.size(); ++i) files += " " + shellQuote(d.write(std::to_string(i) + ".json", texts[i]));
  // The echo after a failed parse succeeds, so the loop's exit status says nothing about the
  // texts. Empty output is the sign of success; stderr is merged in to show the parser's own
  // message.
  auto r = runShell("for f in" + files + "; do python3 -m json.tool \"$f\" >/dev/null || echo \"$f\"; done 2>&1");
  EXPECT_EQ(r.out, "") << r.out;
}

// The values tomllib reads at the dotted keys of the texts, as JSON lines.
std::vector<std::string> pythonTOML(const std::vector<std::pair<std::string, std::string>>& textsAndKeys) {
  TempDir d;
  std::string args;
  for (std::size_t i = 0; i < textsAndKeys.size(); ++i) {
    // File and key alternate on the command line, and the script pairs them again with a[0::2] and
    // a[1::2].
    args += " " + shellQuote(d.write(std::to_string(i) + ".toml", textsAndKeys[i].first)) + " " +
            shellQuote(textsAndKeys[i].second);
  }
  // A key is split at its dots and followed one table at a time, so a name that itself contains a
  // dot cannot be looked up. Sorted keys make the line independent of the order in the file, and
  // ensure_ascii=False leaves letters such as é as UTF-8, which is how nlohmann's dump writes them
  // in the expected values.
  std::string script =
      "import json,sys,tomllib\na=sys.argv[1:]\nfor f,k in zip(a[0::2],a[1::2]):\n v=tomllib.load(open(f,'rb'))\n"
      " for p in k.split('.'): v=v[p]\n print(json.dumps(v,sort_keys=True,ensure_ascii=False))\n";
  auto r = runShell("python3 -c " + shellQuote(script) + args + " 2>&1");
  // On failure the output holds Python's traceback, and its lines are still returned, so the
  // caller's comparison fails as well.
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> out;
  std::stringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}
// The form for one lookup. It puts back the newline that getline removed, and gives an empty
// string when the output was not exactly one line.
std::string pythonTOML(const std::string& text, const std::string& key) {
  auto v = pythonTOML({{text, key}});
  return v.size() == 1 ? v[0] + "\n" : "";
}

// The entry most edits below add. Its args come before its command in the written form, so
// expected texts list them in that order.
const Entry kLocal = command("/opt/kelvo/bin/kelvo");

// Files that already have the form the writer gives keep every byte but
// the new member; others are re-indented with their values' text and
// member order kept.
TEST(EditJSON, KeepsEverythingButTheEntry) {
  if (!havePython()) KELVO_PEER_MISSING("python3 is needed to read the files back");
  struct Case {
    std::string name, old, want;
  };
  const Case cases[] = {
      {"empty", "", "{\n  \"mcpServers\": {\n    \"kelvo\": {\n      \"args\": [\n        \"mcp\"\n      ],\n"
                    "      \"command\": \"/opt/kelvo/bin/kelvo\"\n    }\n  }\n}\n"},
      {"canonical with other servers",
       "{\n  \"mcpServers\": {\n    \"github\": {\n      \"url\": \"https://api.example.com/mcp\",\n"
       "      \"headers\": {\n        \"X-Z\": \"1\",\n        \"X-A\": \"2\"\n      }\n    }\n  },\n"
       "  \"numStartups\": 1.50,\n  \"theme\": \"dark\"\n}\n",
       "{\n  \"mcpServers\": {\n    \"github\": {\n      \"url\": \"https://api.example.com/mcp\",\n"
       "      \"headers\": {\n        \"X-Z\": \"1\",\n        \"X-A\": \"2\"\n      }\n    },\n"
       "    \"kelvo\": {\n      \"args\": [\n        \"mcp\"\n      ],\n      \"command\": \"/opt/kelvo/bin/kelvo\"\n"
       "    }\n  },\n  \"numStartups\": 1.50,\n  \"theme\": \"dark\"\n}\n"},
      {"odd formatting, a byte-order mark, unsorted top level, HTML characters",
       "\xEF\xBB\xBF  {\"zeta\":{\"b\":1e3,\"a\":[],\"c\":{}},\r\n\t\"alpha\" : \"<b>&</b>\" ,"
       "\"mcpServers\":{}}\n\n",
       "{\n  \"alpha\": \"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\n  \"mcpServers\": {\n    \"kelvo\": {\n"
       "      \"args\": [\n        \"mcp\"\n      ],\n      \"command\": \"/opt/kelvo/bin/kelvo\"\n    }\n  },\n"
       "  \"zeta\": {\n    \"b\": 1e3,\n    \"a\": [],\n    \"c\": {}\n  }\n}\n"},
  };
  std::vector<std::string> written;
  for (const auto& c : cases) {
    auto got = editJSON(c.old, "mcpServers", kLocal, false);
    ASSERT_TRUE(got) << c.name << ": " << got.error().what();
    // The result is a pair: first is the whole new text, second the status.
    EXPECT_EQ(got->first, c.want) << c.name;
    EXPECT_EQ(got->second, "added") << c.name;
    written.push_back(got->first);
  }
  pythonReadsJSON(written);
}

TEST(EditJSON, TheExistingEntryAndTheRefusals) {
  // The command stands before the args and the spacing is irregular, so the entry has to be
  // compared by value. The text must then come back as it was, without the re-indenting that an
  // added entry would bring.
  const std::string same =
      "{\"mcpServers\":{\"kelvo\":{ \"command\":\"/opt/kelvo/bin/kelvo\", \"args\":[\"mcp\"] }},\"x\":[1, 2]}";
  auto unchanged = editJSON(same, "mcpServers", kLocal, false);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->second, "unchanged");
  EXPECT_EQ(unchanged->first, same);

  const std::string other = R"({"mcpServers":{"kelvo":{"command":"/old/kelvo","args":["mcp"]}}})";
  auto refused = editJSON(other, "mcpServers", kLocal, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errAlreadyHas()));
  // The same text and entry as in the refused call; force alone turns the refusal into an update.
  auto forced = editJSON(other, "mcpServers", kLocal, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->second, "updated");
  EXPECT_NE(forced->first.find("/opt/kelvo/bin/kelvo"), std::string::npos);
  EXPECT_EQ(forced->first.find("/old/kelvo"), std::string::npos);

  struct Case {
    std::string old, want;
  };
  // These cases run with force set, so force replaces an entry but does not override a file of the
  // wrong shape. [1] and null are valid JSON, yet get the parse message because the top level has
  // to be an object; {} {} fails for the text after the first value.
  const std::string parse = "cannot parse the file as JSON; fix it and retry. It was not changed";
  const Case cases[] = {
      {"[1]", parse},
      {"null", parse},
      {"{\"a\":", parse},
      {"{} {}", parse},
      {R"({"mcpServers":[]})", "mcpServers is not an object; it was not changed"},
      {R"({"mcpServers":null})", "mcpServers is not an object; it was not changed"},
  };
  for (const auto& c : cases) {
    auto r = editJSON(c.old, "mcpServers", kLocal, true);
    ASSERT_FALSE(r) << c.old;
    EXPECT_EQ(r.error().what(), c.want) << c.old;
  }
  // Members are compared without regard to order and numbers by value, so 1 equals 1.0. The number
  // 1 and the string "1" differ, and text that does not parse equals nothing here, without an
  // error being raised.
  EXPECT_TRUE(sameJSON(R"({"a":1,"b":[true]})", R"( { "b" : [ true ], "a" : 1.0 } )"));
  EXPECT_FALSE(sameJSON(R"({"a":1})", R"({"a":"1"})"));
  EXPECT_FALSE(sameJSON(R"({"a":1})", "{"));
}

TEST(EditTOML, AppendsAndKeepsEveryByteBefore) {
  if (!havePython()) KELVO_PEER_MISSING("python3 is needed to read the files back");
  const std::string table = "[mcp_servers.kelvo]\nargs = ['mcp']\ncommand = '/opt/kelvo/bin/kelvo'\n";
  struct Case {
    std::string name, old, want;
  };
  // The new table goes at the end, set off by a blank line where there is text before it. TOKEN =
  // "t" has no final newline and gets two, the CRLF file already ends its line and gets one, and
  // the empty and blank-only files get none. The added newline is a bare \n even after CRLF lines.
  const Case cases[] = {
      {"empty", "", table},
      {"blank only", "\n\n", "\n\n" + table},
      {"comments, unknown keys, odd spacing, no final newline",
       "# Codex settings\nmodel   =  \"o3\"   # the default\napproval_policy='on-request'\n\n"
       "[profiles.fast]\n  model = \"o4-mini\"\n\n[mcp_servers.github]\ncommand = \"npx\"\n"
       "args = [ \"-y\",\n  \"@x/github\" ]   # trailing\n[mcp_servers.github.env]\nTOKEN = \"t\"",
       "# Codex settings\nmodel   =  \"o3\"   # the default\napproval_policy='on-request'\n\n"
       "[profiles.fast]\n  model = \"o4-mini\"\n\n[mcp_servers.github]\ncommand = \"npx\"\n"
       "args = [ \"-y\",\n  \"@x/github\" ]   # trailing\n[mcp_servers.github.env]\nTOKEN = \"t\"\n\n" +
           table},
      {"CRLF lines", "model = \"o3\"\r\n", "model = \"o3\"\r\n\n" + table},
  };
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& c : cases) {
    auto got = editTOML(c.old, "mcp_servers", kLocal, false);
    ASSERT_TRUE(got) << c.name << ": " << got.error().what();
    EXPECT_EQ(got->first, c.want) << c.name;
    EXPECT_EQ(got->second, "added");
    written.emplace_back(got->first, "mcp_servers.kelvo");
  }
  // The cases differ only in what surrounds the entry, so tomllib must read the same value from
  // each.
  EXPECT_EQ(pythonTOML(written), std::vector<std::string>(std::size(cases), R"({"args": ["mcp"], "command": "/opt/kelvo/bin/kelvo"})"));
}

TEST(EditTOML, ForcedUpdatesCutTheOldTableOnly) {
  if (!havePython()) KELVO_PEER_MISSING("python3 is needed to read the files back");
  // The old entry has a subtable, env, which must go with it: left behind, it would still define
  // mcp_servers.kelvo. The [[hooks]] and [profile] parts after it show where the cut stops.
  const std::string old =
      "model = 'o3'\n\n[mcp_servers.kelvo]\ncommand = \"kelvo\"\nargs = [\"mcp\", \"--old\"]\n\n"
      "[mcp_servers.kelvo.env]\nKELVO_PROJECT = \"p\"\n\n[[hooks]]\nx = 1\n[profile]\nname = 'kept'\n";
  auto refused = editTOML(old, "mcp_servers", kLocal, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errAlreadyHas()));
  auto got = editTOML(old, "mcp_servers", kLocal, true);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(got->second, "updated");
  // Any other header ends the cut, an array of tables too.
  EXPECT_EQ(got->first,
            "model = 'o3'\n\n[[hooks]]\nx = 1\n[profile]\nname = 'kept'\n\n"
            "[mcp_servers.kelvo]\nargs = ['mcp']\ncommand = '/opt/kelvo/bin/kelvo'\n");
  // The new table follows [profile], so name must still be read as that table's key and not as one
  // of the entry's.
  EXPECT_EQ(pythonTOML(got->first, "profile.name"), "\"kept\"\n");

  // The same entry written another way is unchanged.
  const std::string same = "[mcp_servers]\nkelvo = { command = \"/opt/kelvo/bin/kelvo\", args = [ \"mcp\" ] }\n";
  auto unchanged = editTOML(same, "mcp_servers", kLocal, false);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->second, "unchanged");
  EXPECT_EQ(unchanged->first, same);

  // An inline entry cannot be cut: the new table would define it twice.
  const std::string inlineOld = "mcp_servers = { kelvo = { command = \"x\" } }\n";
  // Force is set, so this refusal is not about permission to replace. TOML does not let a later
  // table header extend an inline table.
  auto conflict = editTOML(inlineOld, "mcp_servers", kLocal, true);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().what(),
            "cannot add a [mcp_servers.kelvo] table to this file; add the connection by hand");
  auto broken = editTOML("model = \n", "mcp_servers", kLocal, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().what(), "cannot parse the file as TOML; fix it and retry. It was not changed");
}

// Text that toml++ 3.3 takes for impossible (see internal/base/tomlpp.h) is
// refused as any broken file, in every build.
TEST(EditTOML, RefusesTextItsLibraryTakesForImpossible) {
  // The first literal is split after \x0e because a hex escape takes in every hex digit that
  // follows; unsplit, the 7 would become part of the escape.
  const std::string texts[] = {
      "updated = 1979-05-27T\x0e" "7:32:00\n",
      "model = \"o3\" \u0416\n",
      "[mcp_servers.github\u2c5e]\ncommand = \"npx\"\n",
      "model = \"o3\"\n\ufefe\n",
  };
  for (const auto& text : texts) {
    auto got = editTOML(text, "mcp_servers", kLocal, false);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().what(), "cannot parse the file as TOML; fix it and retry. It was not changed") << text;
  }
}

TEST(EditTOML, StringsAreLiteralWherePossible) {
  if (!havePython()) KELVO_PEER_MISSING("python3 is needed to read the files back");
  struct Case {
    std::string program, line;
  };
  // Single quotes are preferred because a TOML literal string has no escapes, so the backslashes
  // of a Windows path stay single. An apostrophe would end such a string and a control character
  // such as \x01 may not stand in it, so those paths use double quotes with escapes. Letters
  // beyond ASCII do not force the change.
  const Case cases[] = {
      {"C:\\Program Files\\kelvo.exe", "command = 'C:\\Program Files\\kelvo.exe'\n"},
      {"/home/o'neil/kelvo", "command = \"/home/o'neil/kelvo\"\n"},
      {"/tmp/a\tb\\c\"d", "command = \"/tmp/a\\tb\\\\c\\\"d\"\n"},
      {"/tmp/\x01x", "command = \"/tmp/\\u0001x\"\n"},
      {"/tmp/caf\xC3\xA9", "command = '/tmp/caf\xC3\xA9'\n"},
  };
  std::vector<std::pair<std::string, std::string>> written;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    std::string lines = tomlLines(command(c.program));
    EXPECT_EQ(lines, "args = ['mcp']\n" + c.line) << c.program;
    auto got = editTOML("", "mcp_servers", command(c.program), false);
    ASSERT_TRUE(got) << c.program;
    written.emplace_back(got->first, "mcp_servers.kelvo.command");
    // The expected line is the path as a JSON string, the same form json.dumps prints, so the
    // comparison covers the whole way from path to TOML and back.
    want.push_back(nlohmann::json(c.program).dump());
  }
  EXPECT_EQ(pythonTOML(written), want);
  // Bytes that are not UTF-8 cannot be written to TOML at all.
  auto bad = editTOML("", "mcp_servers", command("/tmp/\xFF"), false);
  // The edit reports an error for this program path even though the file is empty, so the message
  // is not limited to conflicts with existing text.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "cannot add a [mcp_servers.kelvo] table to this file; add the connection by hand");
}

TEST(CutTable, TheTableAndItsSubtables) {
  struct Case {
    std::string text, want;
  };
  // Cutting a.kelvo also takes the indented [a.kelvo.env] but leaves [a.kelvos], which merely
  // begins with the same letters. The remaining text ends in exactly one newline: three are
  // reduced to one, and a missing one is added. A header with spaces inside its brackets or a
  // comment after it does not match, so its lines stay.
  const Case cases[] = {
      {"[a.kelvo]\nx = 1\n", "\n"},
      {"top = 1\n[a.kelvo]\nx = 1\n  [a.kelvo.env]\ny = 2\n[a.kelvos]\nz = 3\n\n\n",
       "top = 1\n[a.kelvos]\nz = 3\n"},
      {"[b]\n[ a.kelvo ]\nx = 1\n[a]\n", "[b]\n[ a.kelvo ]\nx = 1\n[a]\n"},
      {"[a.kelvo] # c\nx = 1\n[c]", "[a.kelvo] # c\nx = 1\n[c]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutTable(c.text, "a.kelvo"), c.want) << c.text;
}

TEST(Install, PathsClientsAndFailures) {
  Home h;
  InstallResult r;
  // Claude: the home directory unless CLAUDE_CONFIG_DIR is set and not empty.
  h.env["CLAUDE_CONFIG_DIR"] = "";
  InstallOptions claude = h.options("Claude");
  claude.hosted = true;
  claude.url = "https://api.kelvo.dev/mcp";
  // A dry run reports the status and path a real run would give, so the missing file afterwards is
  // what tells the two apart.
  claude.dryRun = true;
  ASSERT_TRUE(Install(claude, r));
  EXPECT_EQ(toJSON(r), R"({"client":"claude","path":)" + nlohmann::json(h.dir / ".claude.json").dump() +
                          R"(,"status":"added"})");
  EXPECT_FALSE(fs::exists(h.dir / ".claude.json"));
  claude.dryRun = false;
  ASSERT_TRUE(Install(claude, r));
  // Claude's entries carry a type, http for a hosted server and stdio for a local program.
  EXPECT_EQ(nlohmann::json::parse(slurp(h.dir / ".claude.json"))["mcpServers"]["kelvo"],
            nlohmann::json({{"type", "http"}, {"url", "https://api.kelvo.dev/mcp"}}));
  h.env["CLAUDE_CONFIG_DIR"] = h.dir / "claude-dir";
  ASSERT_TRUE(Install(h.options("claude"), r));
  EXPECT_EQ(r.path, h.dir / "claude-dir/.claude.json");
  EXPECT_EQ(nlohmann::json::parse(slurp(r.path))["mcpServers"]["kelvo"],
            nlohmann::json({{"type", "stdio"}, {"command", "/opt/kelvo/bin/kelvo"}, {"args", {"mcp"}}}));

  // Codex: CODEX_HOME, else ~/.codex; a dry run creates no directory.
  InstallOptions codex = h.options("codex");
  codex.dryRun = true;
  ASSERT_TRUE(Install(codex, r));
  EXPECT_EQ(r.path, h.dir / ".codex/config.toml");
  EXPECT_FALSE(fs::exists(h.dir / ".codex"));
  // The options made earlier hold a function that looks into h.env at each call, so this change
  // reaches codex without building it again. For the same reason h must outlive the options made
  // from it.
  h.env["CODEX_HOME"] = h.dir / "codex-home";
  codex.dryRun = false;
  ASSERT_TRUE(Install(codex, r));
  EXPECT_EQ(slurp(h.dir / "codex-home/config.toml"),
            "[mcp_servers.kelvo]\nargs = ['mcp']\ncommand = '/opt/kelvo/bin/kelvo'\n");

  struct Case {
    InstallOptions o;
    std::string want;
  };
  InstallOptions unknown = h.options("claude-code");
  // This shares its client with notObject, whose file is broken below. The expected message is
  // about the URL, so that check has to come before the file's contents are judged.
  InstallOptions noURL = h.options("cursor");
  noURL.hosted = true;
  h.dir.write(".cursor/mcp.json", "{\"mcpServers\": 3}");
  InstallOptions notObject = h.options("cursor");
  fs::create_directories(h.dir / "elsewhere");
  // The link's target does not exist, so a write that followed the link would create
  // elsewhere/c.json; the last check looks for that. The link is made under another name and
  // renamed because .claude.json already exists from the hosted install: create_symlink would fail
  // on the taken name, while rename replaces it and moves the link itself.
  fs::create_symlink(h.dir / "elsewhere/c.json", h.dir / "link.json");
  // Points the client back at the home directory, where the link now goes; until here the variable
  // named claude-dir.
  h.env["CLAUDE_CONFIG_DIR"] = h.dir.path();
  fs::rename(h.dir / "link.json", h.dir / ".claude.json");
  InstallOptions link = h.options("claude");
  h.dir.write("codex-home/config.toml", "a = [");
  InstallOptions badTOML = h.options("codex");
  const Case cases[] = {
      {unknown, "unknown client \"claude-code\": choose claude, cursor, codex"},
      {noURL, "a hosted connection needs the server URL"},
      {notObject, "mcp.json: mcpServers is not an object; it was not changed"},
      {link, ".claude.json is a symbolic link or not a file; configure it by hand"},
      {badTOML, "config.toml: cannot parse the file as TOML; fix it and retry. It was not changed"},
  };
  for (const auto& c : cases) {
    InstallResult out;
    auto st = Install(c.o, out);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().what(), c.want);
  }
  // The refused file must keep its bytes, not just produce the right message.
  EXPECT_EQ(slurp(h.dir / ".cursor/mcp.json"), "{\"mcpServers\": 3}");
  EXPECT_FALSE(fs::exists(h.dir / "elsewhere/c.json"));
}

TEST(WriteConfig, RefusesAFileThatChangedMeanwhile) {
  TempDir d;
  std::string path = d.write("c.json", "theirs");
  // The second argument is the content the caller believes is there. The disk holds "theirs" and
  // not "ours", so the write must stop.
  auto st = writeConfig(path, std::string("ours"), "new", path + ".kelvo-backup");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "the file changed while installing; nothing was written. Retry");
  EXPECT_EQ(slurp(path), "theirs");
  // A file that appeared after it was found missing.
  st = writeConfig(path, std::nullopt, "new", "");
  // With nullopt the caller expects no file at all, so an existing one counts as a change whatever
  // it holds.
  ASSERT_FALSE(st);
  EXPECT_EQ(slurp(path), "theirs");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before the comparison. The exact
  // list also shows that no temporary file remains after either refusal.
  std::sort(names.begin(), names.end());
  // The backup was written before the check, as its place in the order says.
  EXPECT_EQ(names, (std::vector<std::string>{"c.json", "c.json.kelvo-backup"}));
  // The backup holds the bytes the caller passed in as the old content, not those found on disk.
  EXPECT_EQ(slurp(path + ".kelvo-backup"), "ours");
}

}  // namespace
}  // namespace kelvo::mcp
