// The tools on the local machine's files (upload_source, download_output,
// cp) through the real HTTP adapter against the emulator, with GNU tar and
// zstd reading the archives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/mcp/registry.h"
#include "tests/internal/mcp/fake_api.h"
#include "tests/platform/blobs.h"
#include "tests/platform/emulator.h"
#include "tests/platform/files.h"
#include "tests/support/support.h"

namespace kelvo::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::runShell;
using testsupport::shellQuote;
using testsupport::TempDir;

using kelvo::testsupport::slurp;

// The shell's own lookup decides: exit status 0 from "command -v" means the program is on the
// PATH. The name goes into the command line unquoted, so pass a plain word.
bool have(const std::string& program) { return runShell("command -v " + program + " >/dev/null 2>&1").status == 0; }

// The namespace is fixed to "p", which is why the calls in these tests pass "p" as their project.
json object(std::string kind, std::string name) {
  return {{"apiVersion", "kelvo.dev/v1"}, {"kind", kind}, {"metadata", {{"namespace", "p"}, {"name", name}}}};
}

// The emulator with a Job and a Sandbox, and a stdio registry over it whose
// home is a scratch directory.
struct StdioPlatform {
  // Members are destroyed in reverse order, so the registry and the adapter it holds go before the
  // server they talk to. Keep the server declared first.
  std::unique_ptr<emulator::Server> server;
  TempDir home;
  Registry registry;

  // The order matters: the server must be up before discovery reads its catalogue over HTTP, and
  // the registry is built from that catalogue. The results of blobs() and files() are dropped here
  // because a later call with the same server reaches the same state, as when a test makes the
  // PUTs fail.
  StdioPlatform() {
    emulator::Options o;
    o.tokens = {{"server-key", "server"}};
    auto s = emulator::Server::start(o);
    EXPECT_TRUE(s) << s.error().what();
    server = std::move(*s);
    EXPECT_TRUE(server->put(object("Job", "train")));
    EXPECT_TRUE(server->put(object("Sandbox", "box1")));
    emulator::blobs(*server);
    emulator::files(*server);
    auto api = std::make_shared<HTTPAPI>();
    api->BaseURL = server->baseURL();
    // Must be the key of an entry in the token map above, since the adapter presents it to the
    // emulator.
    api->Token = "server-key";
    auto catalog = Discover({}, *api);
    EXPECT_TRUE(catalog) << catalog.error().what();
    // The final true asks for the tools that work on local files; OnlyOnStdioWithTheirHints builds
    // the same registry with false and finds none of the three.
    auto r = NewRegistry(api, std::move(*catalog), std::make_shared<FakeClock>(), true);
    EXPECT_TRUE(r) << r.error().what();
    registry = std::move(*r);
    // Points the credential checks at the scratch directory. The refusals expected below name
    // paths under it, so the real home of whoever runs the tests plays no part.
    registry.Home = home.path();
    // Stand for a user's key and credentials. Tests try to reach them directly, by symlink and by
    // hard link, and DownloadOutput compares the second text at its end to show that it was not
    // overwritten.
    home.write(".ssh/id_ed25519", "PRIVATE KEY");
    home.write(".kelvo/credentials", "API KEY");
  }

  Result<std::string> call(std::string_view tool, const json& args) const {
    return registry.Call({}, tool, Scopes(), args.dump());
  }
  // For calls that must fail. An unexpected success is recorded as a failure with the tool's
  // answer, and "" is returned, so error() is not read from a result that has none.
  std::string error(std::string_view tool, const json& args) const {
    auto r = call(tool, args);
    EXPECT_FALSE(r) << tool << " " << args.dump() << " gave " << (r ? *r : "");
    return r ? "" : r.error().what();
  }
};

// Has independent programs read the archive, so a fault shared by a writer and reader of our own
// can't hide. Numeric owners and full times make the listing exact. tar's error stream is merged
// into the output, so a warning from it also breaks the comparison; the status checked is tar's,
// being last in the pipe.
std::string tarListing(const std::string& archive) {
  TempDir d;
  std::string path = d.write("a.tar.zst", archive);
  auto r = runShell("zstd -dc " + shellQuote(path) + " | tar --numeric-owner -tvf - --full-time 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

TEST(UploadSource, PacksTheTreeAsTheRunArchiveDoesAndUploadsItOnce) {
  if (!have("zstd") || !have("tar")) KELVO_PEER_MISSING("zstd and tar are needed to read the archive");
  StdioPlatform p;
  emulator::BlobStore& store = emulator::blobs(*p.server);
  // Given in lower case on purpose: the check on the PUT below looks for X-Amz-Meta-Origin, the
  // canonical spelling.
  store.setUploadHeaders({{"x-amz-meta-origin", "kelvo"}});
  TempDir tree;
  tree.write("a.txt", "alpha");
  tree.write("run.sh", "#!/bin/sh\n", 0755);
  // Neither 0444 nor the default mode survives packing as such: the listing expects rw-r--r-- for
  // this file and rwxr-xr-x for run.sh, so what is carried over is whether a file is executable.
  tree.write("ro.txt", "read only", 0444);
  // The later rule takes back part of the earlier one: *.log drops x.log, and !keep.log returns
  // keep.log to the archive.
  tree.write(".gitignore", "*.log\n!keep.log\n");
  tree.write(".kelvoignore", "build/\n");
  tree.write("x.log", "noise");
  tree.write("keep.log", "kept");
  tree.write("build/out.o", "obj");
  tree.write("secret/plan.txt", "mine");
  // No ignore rule names .git or .kelvo, yet both stay out, at the root and below sub alike.
  tree.write(".git/HEAD", "ref");
  tree.write("sub/.kelvo/state", "s");
  tree.write("sub/.git/HEAD", "ref");
  tree.write("sub/b.txt", "beta");
  // Neither this directory nor the link below gets an entry, although the link points at a file
  // that is packed.
  fs::create_directories(tree / "empty");
  fs::create_symlink(tree / "a.txt", tree / "link.txt");

  // The third source of ignore rules, beside the two ignore files: it drops secret/plan.txt.
  json args = {{"path", tree.path()}, {"project", "p"}, {"ignore", {"secret/"}}};
  auto first = p.call("upload_source", args);
  ASSERT_TRUE(first) << first.error().what();
  json result = json::parse(*first);
  std::string blob = result["blob"];
  ASSERT_TRUE(blob.starts_with("sha256:")) << blob;
  auto bytes = store.get(blob);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(result["bytes"], bytes->size());
  // Thirteen files were written. x.log, build/out.o and secret/plan.txt fall to the three sets of
  // rules, and three more lie under .git or .kelvo, which leaves 13 - 6 = 7.
  EXPECT_EQ(result["files"], 7);
  // Names are in byte order, the owner is 0 and the time is the epoch. With nothing of the machine
  // or the moment in it, the same content packs to the same bytes, which the second upload below
  // depends on.
  EXPECT_EQ(tarListing(*bytes),
            "-rw-r--r-- 0/0              16 1970-01-01 00:00:00 .gitignore\n"
            "-rw-r--r-- 0/0               7 1970-01-01 00:00:00 .kelvoignore\n"
            "-rw-r--r-- 0/0               5 1970-01-01 00:00:00 a.txt\n"
            "-rw-r--r-- 0/0               4 1970-01-01 00:00:00 keep.log\n"
            "-rw-r--r-- 0/0               9 1970-01-01 00:00:00 ro.txt\n"
            "-rwxr-xr-x 0/0              10 1970-01-01 00:00:00 run.sh\n"
            "-rw-r--r-- 0/0               4 1970-01-01 00:00:00 sub/b.txt\n");
  auto puts = store.puts();
  ASSERT_EQ(puts.size(), 1u);
  // The upload goes to the URL from the offer, and the API key must not travel with it: hence no
  // Authorization header among those the store saw.
  const auto& put = puts[0];
  bool sawMeta = false;
  for (const auto& [k, v] : put.headers) {
    EXPECT_NE(k, "Authorization");
    if (k == "X-Amz-Meta-Origin") sawMeta = v == "kelvo";
  }
  EXPECT_TRUE(sawMeta) << "the PUT carries the offer's headers in canonical form";

  // The same tree again: the same bytes, which the store already holds.
  fs::last_write_time(tree / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(5));
  // a.txt now has another modification time, but the archive records the epoch for it, so the
  // digest is unchanged. The offer is then answered as already held and the count of PUTs stays at
  // one.
  auto second = p.call("upload_source", args);
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(json::parse(*second)["blob"], blob);
  EXPECT_EQ(store.puts().size(), 1u);
  // Without this flag the checks in the loop would pass unnoticed if no offer had been journalled.
  bool sawOffer = false;
  for (const auto& req : p.server->journal()) {
    if (req.path != "/blobs/v1/namespaces/p/uploads") continue;
    sawOffer = true;
    json offer = json::parse(req.body);
    EXPECT_EQ(offer["contentType"], "application/zstd");
    // The offer carries the bare hex digest, while the blob's name has "sha256:" in front of it.
    EXPECT_EQ("sha256:" + offer["sha256"].get<std::string>(), blob);
    EXPECT_EQ(offer["size"], bytes->size());
    EXPECT_EQ(req.header("Idempotency-Key"), "");
  }
  EXPECT_TRUE(sawOffer);
}

// A tree of directories alone is a valid upload with zero files, not an error. The home directory
// may be packed too, with .ssh and .kelvo left out, whereas naming .ssh itself as the path is
// refused, as the next test shows.
TEST(UploadSource, AnEmptyTreeAndTheHomeDirectory) {
  if (!have("zstd") || !have("tar")) KELVO_PEER_MISSING("zstd and tar are needed to read the archive");
  StdioPlatform p;
  TempDir empty;
  fs::create_directories(empty / "only/dirs");
  auto none = p.call("upload_source", {{"path", empty.path()}, {"project", "p"}});
  ASSERT_TRUE(none) << none.error().what();
  EXPECT_EQ(json::parse(*none)["files"], 0);

  // The home directory itself: its keys and credentials stay out.
  p.home.write("notes.txt", "n");
  auto home = p.call("upload_source", {{"path", p.home.path()}, {"project", "p"}});
  ASSERT_TRUE(home) << home.error().what();
  auto bytes = emulator::blobs(*p.server).get(json::parse(*home)["blob"]);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(tarListing(*bytes), "-rw-r--r-- 0/0               1 1970-01-01 00:00:00 notes.txt\n");
}

TEST(UploadSource, FailuresBeforeAndAfterTheOffer) {
  StdioPlatform p;
  TempDir tree;
  tree.write("a.txt", "alpha");
  // Resolved before the check: the refusal quotes the link as it was given and then the protected
  // directory it leads to.
  fs::create_symlink(p.home / ".ssh", tree / "keys");
  TempDir linked;
  linked.write("a.txt", "alpha");
  fs::create_directories(linked / "sub");
  // A hard link has no target to resolve and its path looks harmless, so it is recognised as the
  // same file as the credentials. That happens while the tree is walked, which is why this message
  // starts with "pack source: ".
  fs::create_hard_link(p.home / ".kelvo/credentials", linked / "sub/settings");
  struct Case {
    json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"project", "p"}}, "mcp: invalid arguments: path and project are required"},
      {{{"path", tree.path()}}, "mcp: invalid arguments: path and project are required"},
      {{{"path", tree / "a.txt"}, {"project", "p"}}, tree / "a.txt" + " is not a directory"},
      {{{"path", tree / "none"}, {"project", "p"}}, tree / "none" + " is not a directory"},
      {{{"path", p.home / ".ssh"}, {"project", "p"}},
       p.home / ".ssh" + " lies in " + p.home / ".ssh" +
           ", which holds this machine's credentials and keys; the MCP tools do not read or write there"},
      {{{"path", tree / "keys"}, {"project", "p"}},
       tree / "keys" + " lies in " + p.home / ".ssh" +
           ", which holds this machine's credentials and keys; the MCP tools do not read or write there"},
      {{{"path", linked.path()}, {"project", "p"}},
       "pack source: " + linked / "sub/settings" + " is the same file as " +
           fs::canonical(p.home / ".kelvo/credentials").string() +
           ", which holds this machine's credentials and keys; the MCP tools do not read or write there"},
  };
  // Drops what the fixture's own discovery left in the journal, so that an empty journal
  // afterwards proves that these refusals came before any request.
  p.server->clearJournal();
  for (const auto& c : cases) EXPECT_EQ(p.error("upload_source", c.args), c.want) << c.args.dump();
  EXPECT_TRUE(p.server->journal().empty());

  // From here on the tree itself is uploaded, so the link goes first and a.txt is all that
  // remains.
  fs::remove(tree / "keys");
  emulator::blobs(*p.server).failPuts(403);
  EXPECT_EQ(p.error("upload_source", {{"path", tree.path()}, {"project", "p"}}),
            "the upload was refused: 403 Forbidden");
  p.server->addFault(emulator::Fault::respond("POST", "/blobs/v1/namespaces/p/uploads", 200, R"({"exists":false})"));
  EXPECT_EQ(p.error("upload_source", {{"path", tree.path()}, {"project", "p"}}), "the server returned no upload URL");
  // PUTs are still set to fail with 403, so success here also shows that a blob the server says it
  // holds is not sent again.
  p.server->addFault(emulator::Fault::respond("POST", "/blobs/v1/namespaces/p/uploads", 200, R"({"exists":true})"));
  auto held = p.call("upload_source", {{"path", tree.path()}, {"project", "p"}});
  ASSERT_TRUE(held) << held.error().what();
  EXPECT_TRUE(json::parse(*held)["blob"].get<std::string>().starts_with("sha256:"));
}

// No temporary file of a download is left beside its target.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  // Looks at the directory itself, not below it: a leftover is searched for next to the target.
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".kelvo-cp-")) out.push_back(name);
  }
  return out;
}

TEST(DownloadOutput, VerifiedWritesAndTheirRefusals) {
  StdioPlatform p;
  auto& files = emulator::files(*p.server);
  files.addOutput("p", "jobs", "train", "model.bin", "weights");
  TempDir out;
  json args = {{"kind", "Job"}, {"name", "train"}, {"project", "p"}, {"output", "model.bin"},
               {"dest", out / "model.bin"}};
  auto got = p.call("download_output", args);
  ASSERT_TRUE(got) << got.error().what();
  // "weights" is seven bytes long; the digest is worked out by the emulator's helper, not taken
  // from the tool.
  EXPECT_EQ(json::parse(*got), json::parse(R"({"bytes":7,"sha256":")" + emulator::sha256Hex("weights") +
                                           R"(","path":")" + out / "model.bin" + R"("})"));
  EXPECT_EQ(slurp(out / "model.bin"), "weights");
  // The bytes come from a signed link, which must be fetched without the API key.
  auto signedGets = files.signedRequests();
  ASSERT_EQ(signedGets.size(), 1u);
  for (const auto& [k, v] : signedGets[0].headers) EXPECT_NE(k, "Authorization") << v;

  // An existing target without overwrite: refused before any request.
  p.server->clearJournal();
  EXPECT_EQ(p.error("download_output", args), out / "model.bin" + " exists: pass overwrite: true to replace it");
  EXPECT_TRUE(p.server->journal().empty());

  args["overwrite"] = true;
  files.addOutput("p", "jobs", "train", "model.bin", "new weights");
  // The third member is the digest the server claims. Sixty-four times "a" cannot match the new
  // content, so the old file must stay whole and no temporary file may remain.
  files.setOutputAnswer("model.bin", {std::nullopt, std::nullopt, std::string(64, 'a')});
  EXPECT_EQ(p.error("download_output", args), "sha256 mismatch: got " + emulator::sha256Hex("new weights") +
                                                  ", the target says " + std::string(64, 'a') +
                                                  "; nothing was written");
  EXPECT_EQ(slurp(out / "model.bin"), "weights");
  EXPECT_TRUE(leftovers(out.path()).empty());

  // Without a digest the bytes are written as they come, and their digest told.
  files.setOutputAnswer("model.bin", {std::nullopt, std::nullopt, std::string()});
  got = p.call("download_output", args);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(json::parse(*got)["sha256"], emulator::sha256Hex("new weights"));
  EXPECT_EQ(slurp(out / "model.bin"), "new weights");

  files.setOutputAnswer("model.bin", {200, std::nullopt, std::nullopt});
  EXPECT_EQ(p.error("download_output", args), "the output has no download link");
  files.setOutputAnswer("model.bin", {});
  // The answer for the output was reset just above, so this failure comes from the signed link and
  // not from the API.
  files.setSignedStatus(403);
  EXPECT_EQ(p.error("download_output", args), "download answered 403 Forbidden");
  files.setSignedStatus(0);
  args["output"] = "nope";
  // "404 NotFound: " is 14 characters long; the text after it is the server's wording and is not
  // pinned.
  EXPECT_EQ(p.error("download_output", args).substr(0, 14), "404 NotFound: ");
  EXPECT_EQ(slurp(out / "model.bin"), "new weights");
  EXPECT_TRUE(leftovers(out.path()).empty());

  args["output"] = "";
  // An empty output counts as a missing one.
  EXPECT_EQ(p.error("download_output", args), "mcp: invalid arguments: output and dest are required");
  args["output"] = "model.bin";
  // The link dangles, as the fixture writes no authorized_keys. It must be refused all the same,
  // since writing through it would create the file inside .ssh.
  fs::create_symlink(p.home / ".ssh/authorized_keys", out / "keys");
  // overwrite is still true here, so an existing target cannot be the reason for the refusal.
  for (const std::string& dest : {p.home / ".kelvo/credentials", out / "keys"}) {
    args["dest"] = dest;
    EXPECT_TRUE(p.error("download_output", args).starts_with(dest + " lies in ")) << dest;
  }
  EXPECT_EQ(slurp(p.home / ".kelvo/credentials"), "API KEY");
}

// Gives the query of the last matching request, since later matches replace earlier ones, or ""
// when there was none. The default op selects plain reads and writes, whose query has no op.
std::string stdioQueryOf(const emulator::Server& s, std::string_view method, std::string_view op = "") {
  std::string out;
  for (const auto& req : s.journal()) {
    if (req.method == method && req.path.ends_with("/files") && req.queryValue("op") == op) out = req.query;
  }
  return out;
}

TEST(Cp, BothWaysWithTheRemoteDigest) {
  StdioPlatform p;
  auto& files = emulator::files(*p.server);
  // The sandbox's files are a directory on this machine, so the test can read and change the
  // remote side without going through the tool.
  std::string box = files.dirOf("p", "sandboxes", "box1");
  TempDir local;
  std::string src = local.write("data.txt", "first");

  auto up = p.call("cp", {{"src", src}, {"dst", "sandbox/box1:/data/a.txt"}, {"project", "p"}});
  ASSERT_TRUE(up) << up.error().what();
  EXPECT_EQ(json::parse(*up), json::parse(R"({"bytes":5,"sha256":")" + emulator::sha256Hex("first") + R"("})"));
  EXPECT_EQ(slurp(box + "/data/a.txt"), "first");
  EXPECT_EQ(stdioQueryOf(*p.server, "PUT"), "path=%2Fdata%2Fa.txt") << "a new file is written without a digest";

  local.write("data.txt", "second");
  up = p.call("cp", {{"src", src}, {"dst", "sandbox/box1:/data/a.txt"}, {"project", "p"}});
  ASSERT_TRUE(up) << up.error().what();
  // The digest sent is that of "first", the content being replaced, not of "second", the content
  // being written. It ties the write to what the remote file held when cp looked.
  EXPECT_EQ(stdioQueryOf(*p.server, "PUT"), "expectedSHA256=" + emulator::sha256Hex("first") + "&path=%2Fdata%2Fa.txt");
  EXPECT_EQ(slurp(box + "/data/a.txt"), "second");

  auto down = p.call("cp", {{"src", "sandbox/box1:/data/a.txt"}, {"dst", local / "copy.txt"}, {"project", "p"}});
  ASSERT_TRUE(down) << down.error().what();
  EXPECT_EQ(json::parse(*down)["path"], local / "copy.txt");
  EXPECT_EQ(slurp(local / "copy.txt"), "second");
  EXPECT_EQ(stdioQueryOf(*p.server, "GET", "stat"), "op=stat&path=%2Fdata%2Fa.txt");

  // An existing local target: refused before any request; with overwrite
  // replaced.
  p.server->clearJournal();
  std::string copy = local / "copy.txt";
  EXPECT_EQ(p.error("cp", {{"src", "sandbox/box1:/data/a.txt"}, {"dst", copy}, {"project", "p"}}),
            copy + " exists: pass overwrite: true to replace it");
  EXPECT_TRUE(p.server->journal().empty());
  // Changed behind the tool's back so that a copy which was not replaced would still read
  // "second". The unnamed stream closes at the end of the statement, so the text is on disk before
  // the call.
  std::ofstream(box + "/data/a.txt") << "third";
  ASSERT_TRUE(p.call("cp", {{"src", "sandbox/box1:/data/a.txt"}, {"dst", copy}, {"project", "p"}, {"overwrite", true}}));
  EXPECT_EQ(slurp(copy), "third");
  EXPECT_TRUE(leftovers(local.path()).empty());
  EXPECT_TRUE(p.error("cp", {{"src", "sandbox/box1:/data/none"}, {"dst", local / "n"}, {"project", "p"}})
                  .starts_with("404 NotFound: "));
  // A failed download must not leave even an empty target behind.
  EXPECT_FALSE(fs::exists(local / "n"));
}

TEST(Cp, WhatIsRemoteAndWhatIsRefused) {
  StdioPlatform p;
  TempDir local;
  std::string file = local.write("f", "x");
  fs::create_symlink(p.home / ".ssh/id_ed25519", local / "key");
  // Hard links are the same files under other names.
  fs::create_hard_link(p.home / ".ssh/id_ed25519", local / "key-link");
  fs::create_hard_link(p.home / ".kelvo/credentials", local / "credentials-link");
  // Messages about hard links name the protected file by its resolved path, while the "lies in"
  // messages use the home as it was given. The two differ where the temporary directory is reached
  // through a symlink.
  const std::string home = fs::canonical(p.home.path()).string();
  const std::string exactlyOne = "mcp: invalid arguments: exactly one of src and dst is kind/name:/path";
  struct Case {
    std::string src, dst, want;
  };
  const std::string refusedKey = local / "key" + " lies in " + p.home / ".ssh" +
                                 ", which holds this machine's credentials and keys; the MCP tools do not read or "
                                 "write there";
  // Where the other side is plainly remote, the message tells how src was read: "exactly one of"
  // means it was taken as remote too, and "open ...: no such file" means it was taken as a local
  // path.
  const Case cases[] = {
      {file, local / "g", exactlyOne},
      {"sandbox/box1:/a", "job/train:/b", exactlyOne},
      // Remote: the name may hold "/", the kind may be empty.
      {"job/a/b:/x", "sandbox/box1:/a", exactlyOne},
      {"/data/a:/b", "sandbox/box1:/a", exactlyOne},
      // Local: a drive path, a relative path with a dot, a dotted kind, no
      // name, a path that is not absolute.
      {"C:\\x", "sandbox/box1:/a", "open C:\\x: no such file or directory"},
      {"C:/x", "sandbox/box1:/a", "open C:/x: no such file or directory"},
      {"./a:/b", "sandbox/box1:/a", "open ./a:/b: no such file or directory"},
      {"k.v/x:/y", "sandbox/box1:/a", "open k.v/x:/y: no such file or directory"},
      {"job/:/x", "sandbox/box1:/a", "open job/:/x: no such file or directory"},
      {"job/a:x", "sandbox/box1:/a", "open job/a:x: no such file or directory"},
      {local.path(), "sandbox/box1:/a", local.path() + " is not a regular file"},
      {local / "key", "sandbox/box1:/a", refusedKey},
      {p.home / ".kelvo/credentials", "sandbox/box1:/a",
       p.home / ".kelvo/credentials" + " lies in " + p.home / ".kelvo" +
           ", which holds this machine's credentials and keys; the MCP tools do not read or write there"},
      {"sandbox/box1:/a", p.home / ".ssh/id_ed25519",
       p.home / ".ssh/id_ed25519" + " lies in " + p.home / ".ssh" +
           ", which holds this machine's credentials and keys; the MCP tools do not read or write there"},
      {local / "key-link", "sandbox/box1:/a",
       local / "key-link" + " is the same file as " + home + "/.ssh/id_ed25519" +
           ", which holds this machine's credentials and keys; the MCP tools do not read or write there"},
      {"credentials-link", "sandbox/box1:/a",
       local / "credentials-link" + " is the same file as " + home + "/.kelvo/credentials" +
           ", which holds this machine's credentials and keys; the MCP tools do not read or write there"},
  };
  p.server->clearJournal();
  std::string cwd = fs::current_path().string();
  // The relative sources, such as credentials-link, are looked up from here, and the expected
  // message gives that one its full path. The working directory belongs to the whole process, so
  // it is put back after the loop.
  fs::current_path(local.path());
  for (const auto& c : cases) {
    EXPECT_EQ(p.error("cp", {{"src", c.src}, {"dst", c.dst}, {"project", "p"}}), c.want) << c.src << " " << c.dst;
  }
  fs::current_path(cwd);
  // Some refusals may come after other requests, so the check is narrower than an empty journal:
  // no file was read, written or looked up remotely.
  for (const auto& req : p.server->journal()) EXPECT_FALSE(req.path.ends_with("/files")) << req.path;

  // Without the streaming side of the adapter there is no cp.
  Kind box;
  box.KindName = "Sandbox";
  box.Plural = "sandboxes";
  box.Namespaced = true;
  box.Tools = {"files"};
  // Built with true like the fixture's registry, so cp is found and the refusal comes from the API
  // behind it.
  auto hosted = NewRegistry(std::make_shared<testing::FakeAPI>(), Catalog({box}), std::make_shared<FakeClock>(), true);
  ASSERT_TRUE(hosted);
  auto r = hosted->Call({}, "cp", Scopes(), json{{"src", file}, {"dst", "sandbox/box1:/a"}}.dump());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "cp needs the local CLI credential: it is available on `kelvo mcp`, not on a hosted server");
}

TEST(StdioTools, OnlyOnStdioWithTheirHints) {
  StdioPlatform p;
  std::map<std::string, std::string> hints;
  for (const Tool* t : p.registry.Tools(Scopes())) {
    if (t->StdioOnly) hints[t->Name] = t->Annotations.json();
  }
  // The whole map is compared, so a new tool marked StdioOnly has to be added here. cp and
  // download_output can replace a file and are marked destructive; upload_source is not.
  EXPECT_EQ(hints, (std::map<std::string, std::string>{
                       {"cp", R"({"destructiveHint":true,"idempotentHint":true,"readOnlyHint":false})"},
                       {"download_output", R"({"destructiveHint":true,"idempotentHint":true,"readOnlyHint":false})"},
                       {"upload_source", R"({"destructiveHint":false,"idempotentHint":true,"readOnlyHint":false})"},
                   }));
  // Same API and catalogue as the fixture's registry; the last argument alone makes the three
  // tools disappear.
  auto hosted = NewRegistry(p.registry.API, p.registry.Catalog, std::make_shared<FakeClock>(), false);
  ASSERT_TRUE(hosted);
  for (const char* name : {"upload_source", "download_output", "cp"}) {
    EXPECT_EQ(hosted->Lookup(name, Scopes()), nullptr) << name;
  }
  // JSON arrays compare in order, so the order of the required names is pinned as well. project is
  // in neither list.
  EXPECT_EQ(json::parse(p.registry.Lookup("cp", Scopes())->Schema.json())["required"], json({"src", "dst"}));
  EXPECT_EQ(json::parse(p.registry.Lookup("download_output", Scopes())->Schema.json())["required"],
            json({"kind", "name", "output", "dest"}));
}

}  // namespace
}  // namespace kelvo::mcp
