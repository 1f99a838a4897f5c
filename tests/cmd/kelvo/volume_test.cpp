// The volume commands as the real binary against the emulator, with the
// snapshots in a real S3 server (moto): put, ls and get end to end, hostile
// archives for put --extract, put --extract alone failing without
// libarchive, no staging directory left after an interrupt, and a store
// that stops answering.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "process_support.h"
#include "tests/internal/platform/objstore/memstore/memstore.h"
#include "tests/internal/platform/objstore/moto.h"
#include "tests/platform/bucket.h"
#include "tests/platform/emulator.h"
#include "tests/platform/volumes.h"

namespace kelvo::testing {
namespace KELVO_UNIT {

int sh(const std::string& cmd) { return std::system(("set -e; " + cmd).c_str()); }

MotoServer& moto() {
  static MotoServer server;
  return server;
}

class VolumeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (moto().endpoint().empty()) KELVO_PEER_MISSING(moto().why());
    bucket = "volumes-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ASSERT_EQ(sh("curl -sf -o /dev/null -X PUT " + moto().endpoint() + "/" + bucket), 0);
    emulator::Options o;
    o.tokens = {{"peer-key", "alice"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    emulator::VolumeStore store;
    store.endpoint = moto().endpoint();
    store.bucket = bucket;
    vols = &emulator::volumes(*server, store);
    ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Volume"},
                             {"metadata", {{"name", "data"}, {"namespace", "default"}}},
                             {"spec", nlohmann::json::object()}}));
    ::mkdir((home.path() + "/tmp").c_str(), 0700);
  }
  void TearDown() override {
    if (!server) return;
    EXPECT_TRUE(std::filesystem::is_empty(home.path() + "/tmp")) << "a staging directory was left behind";
  }
  std::map<std::string, std::string> env() {
    return baseEnv(home.path(), "",
                   {{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "peer-key"}, {"TMPDIR", home.path() + "/tmp"}});
  }
  ProcessResult kelvo(std::vector<std::string> args) {
    args.insert(args.begin(), "volume");
    return runKelvo(args, env());
  }

  static inline int counter = 0;
  std::string bucket;
  std::unique_ptr<emulator::Server> server;
  emulator::Volumes* vols = nullptr;
  TempDir home, work;
};

TEST_F(VolumeProcess, PutListGetThroughS3) {
  ASSERT_EQ(sh("cd " + work.path() + " && mkdir -p ds/sub && printf 'x,y\\n' > ds/a.csv && head -c 300000 /dev/urandom"
               " > ds/sub/blob && ln -s a.csv ds/latest"),
            0);
  auto put = kelvo({"put", "data", work.path() + "/ds", "/train"});
  ASSERT_EQ(put.exitCode, 0) << put.err;
  EXPECT_EQ(put.out, "volume/data revision 1 (2 files, 293.0 KiB)\n");
  auto ls = kelvo({"ls", "data", "/train"});
  ASSERT_EQ(ls.exitCode, 0) << ls.err;
  EXPECT_EQ(ls.out, "NAME             SIZE\na.csv            4 B\nlatest -> a.csv  -\nsub/             -\n");
  auto cat = kelvo({"get", "data", "/train/latest", "-"});
  ASSERT_EQ(cat.exitCode, 0) << cat.err;
  EXPECT_EQ(cat.out, "x,y\n");
  auto get = kelvo({"get", "data", "/train", work.path() + "/out"});
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(sh("cmp " + work.path() + "/ds/sub/blob " + work.path() + "/out/sub/blob"), 0);
  // An existing local file stays unless --force.
  auto kept = kelvo({"get", "data", "/train/a.csv", work.path() + "/out/a.csv"});
  EXPECT_EQ(kept.exitCode, 1);
  EXPECT_NE(kept.err.find("exists; pass --force to overwrite it"), std::string::npos) << kept.err;
  EXPECT_EQ(kelvo({"get", "data", "/train/a.csv", work.path() + "/out/a.csv", "--force"}).exitCode, 0);
}

TEST_F(VolumeProcess, HostileArchivesAreRefused) {
  std::string w = work.path();
  ASSERT_EQ(sh("mkdir -p " + w + "/outside"), 0);
  std::string py =
      "import io, tarfile, zipfile\n"
      "def tar(path, members):\n"
      "    t = tarfile.open(path, 'w')\n"
      "    for name, kind, data in members:\n"
      "        i = tarfile.TarInfo(name)\n"
      "        if kind == 's': i.type = tarfile.SYMTYPE; i.linkname = data; t.addfile(i)\n"
      "        else: i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
      "    t.close()\n"
      "tar('" + w + "/slip.tar', [('../../outside/evil', 'f', b'x')])\n"
      "tar('" + w + "/abs.tar', [('/tmp/evil-abs', 'f', b'x')])\n"
      "tar('" + w + "/chain.tar', [('d/sub', 's', '..'), ('esc', 's', 'd/sub/..'), ('esc/x', 'f', b'boom')])\n"
      "tar('" + w + "/dups.tar', [('a', 'f', b'one'), ('a', 'f', b'two')])\n"
      "z = zipfile.ZipFile('" + w + "/bomb.zip', 'w', zipfile.ZIP_DEFLATED)\n"
      "z.writestr('zeros', b'\\0' * (32 << 20)); z.close()\n"
      "z = zipfile.ZipFile('" + w + "/slip.zip', 'w'); z.writestr('../evil', b'x'); z.close()\n"
      "open('" + w + "/spec.mtree', 'w').write('#mtree\\n./passwd type=file contents=/etc/passwd\\n')\n";
  std::ofstream(w + "/make.py") << py;
  ASSERT_EQ(sh("python3 " + w + "/make.py"), 0);
  ASSERT_EQ(sh("cd " + w + " && mkdir many && cd many && seq 1 100001 | xargs touch && cd .. && tar -cf many.tar -C many ."), 0);

  struct Case {
    const char* archive;
    const char* message;
  } cases[] = {
      {"slip.tar", "volumes: archive member path leaves the destination: \"../../outside/evil\""},
      {"abs.tar", "volumes: archive member path leaves the destination: \"/tmp/evil-abs\""},
      {"chain.tar", "esc"},
      {"bomb.zip", "volumes: archive exceeds the extraction limits: more than"},
      {"slip.zip", "volumes: archive member path leaves the destination: \"../evil\""},
      {"spec.mtree", "volumes: not a supported archive (.zip, .tar, .tar.gz, .tgz, .tar.zst): spec.mtree"},
      {"many.tar", "volumes: archive exceeds the extraction limits: more than 100000 members"},
  };
  for (const auto& c : cases) {
    auto r = kelvo({"put", "data", w + "/" + c.archive, "/raw", "--extract"});
    EXPECT_EQ(r.exitCode, 1) << c.archive << ": " << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.archive << ": " << r.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(w + "/outside"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/evil-abs"));
  EXPECT_TRUE(vols->revisions("default", "data").empty());

  // Duplicate names: the later member wins, as the archive says.
  auto dups = kelvo({"put", "data", w + "/dups.tar", "/raw", "--extract"});
  ASSERT_EQ(dups.exitCode, 0) << dups.err;
  EXPECT_EQ(kelvo({"get", "data", "/raw/a", "-"}).out, "two");
}

TEST_F(VolumeProcess, WithoutTheArchiveLibraryOnlyExtractFails) {
  // The loader finds a broken libarchive first; nothing else looks for it.
  std::string w = work.path();
  ASSERT_EQ(sh("mkdir -p " + w + "/lib " + w + "/ds && : > " + w + "/lib/libarchive.so.13 && echo x > " + w +
               "/ds/x && tar -cf " + w + "/ds.tar -C " + w + "/ds ."),
            0);
  auto e = env();
  e["LD_LIBRARY_PATH"] = w + "/lib";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "volume");
    return runKelvo(args, e);
  };
  auto put = run({"put", "data", w + "/ds", "/plain"});
  ASSERT_EQ(put.exitCode, 0) << put.err;
  auto extract = run({"put", "data", w + "/ds.tar", "/raw", "--extract"});
  EXPECT_EQ(extract.exitCode, 1);
  EXPECT_NE(extract.err.find("the archive library is not available: " + w + "/lib/libarchive.so.13: file too short"),
            std::string::npos)
      << extract.err;
  EXPECT_EQ(vols->revisions("default", "data").size(), 1u);
  auto got = run({"get", "data", "/plain/x", "-"});
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(got.out, "x\n");
}

// Ctrl+C, a kill and a closed terminal all end the run with its clean-up:
// the staging tree goes (TearDown checks), and the code is 128 + the signal.
TEST_F(VolumeProcess, InterruptLeavesNoStagingTree) {
  ASSERT_EQ(sh("mkdir -p " + work.path() + "/ds && echo x > " + work.path() + "/ds/x"), 0);
  struct Case {
    int sig, code;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    server->addFault(emulator::Fault::hold("PUT", "/apis/kelvo.dev/v1/namespaces/default/volumes/data/uploads/"));
    Process p(kelvoBinary(), {{"volume", "put", "data", work.path() + "/ds"}, env()});
    ASSERT_TRUE(server->waitForHeld(1, std::chrono::seconds(120)));
    p.signal(c.sig);
    auto r = p.wait();
    EXPECT_TRUE(r.exited) << "killed by " << r.termSignal;
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_EQ(r.err, "");
    server->releaseHeld();
    EXPECT_TRUE(std::filesystem::is_empty(home.path() + "/tmp")) << "a staging directory was left behind";
    // The next case waits for its own held request, not this one.
    for (int i = 0; i < 30000 && server->heldCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(server->heldCount(), 0u);
  }
}

// The staging tree of a SIGKILLed run goes with the next command; the tree
// of a command that still runs stays, and that command still succeeds.
TEST_F(VolumeProcess, TheNextCommandRemovesWhatAKilledRunLeft) {
  ASSERT_EQ(sh("mkdir -p " + work.path() + "/ds && echo x > " + work.path() + "/ds/x"), 0);
  std::string tmp = home.path() + "/tmp";
  auto staged = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) names.insert(e.path().filename());
    return names;
  };
  const std::string commit = "/apis/kelvo.dev/v1/namespaces/default/volumes/data/uploads/";
  server->addFault(emulator::Fault::hold("PUT", commit));
  {
    Process killed(kelvoBinary(), {{"volume", "put", "data", work.path() + "/ds", "/a"}, env()});
    ASSERT_TRUE(server->waitForHeld(1, std::chrono::seconds(120)));
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait().termSignal, SIGKILL);
  }
  server->releaseHeld();
  for (int i = 0; i < 30000 && server->heldCount() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::set<std::string> left = staged();
  ASSERT_EQ(left.size(), 1u) << "the killed run left no staging tree to remove";

  // The next put sweeps it and holds a tree of its own, which a sweep by
  // yet another command leaves alone.
  server->addFault(emulator::Fault::hold("PUT", commit));
  Process live(kelvoBinary(), {{"volume", "put", "data", work.path() + "/ds", "/b"}, env()});
  ASSERT_TRUE(server->waitForHeld(1, std::chrono::seconds(120)));
  std::set<std::string> held = staged();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_FALSE(left.contains(*held.begin())) << "the killed run's tree stayed";
  auto ls = kelvo({"ls", "data"});
  EXPECT_EQ(ls.exitCode, 0) << ls.err;
  EXPECT_EQ(staged(), held) << "a sweep took a live command's tree";
  server->releaseHeld();
  auto put = live.wait();
  EXPECT_EQ(put.exitCode, 0) << put.err;
  EXPECT_EQ(put.out, "volume/data revision 1 (1 files, 2 B)\n");
}

// A get onto a full disk (a 1 MiB file system, a 2 MiB file) fails and
// leaves the old file, or no file, never a part of the new one.
TEST_F(VolumeProcess, AGetOntoAFullDiskLeavesTheOldFile) {
  std::string full = work.path() + "/full";
  ::mkdir(full.c_str(), 0755);
  if (sh("mount -t tmpfs -o size=1m kelvo-test " + full + " 2>/dev/null") != 0) {
    GTEST_SKIP() << "no size-limited file system can be mounted here";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{full};
  std::string old = testsupport::randomData(300 << 10, 1);
  std::ofstream(work.path() + "/big", std::ios::binary) << testsupport::randomData(2 << 20, 2);
  ASSERT_EQ(kelvo({"put", "data", work.path() + "/big", "/big"}).exitCode, 0);

  struct Case {
    std::vector<std::string> args;
    bool oldThere;  // an old file at the target
  } cases[] = {
      {{"get", "data", "/big", full + "/big", "--force"}, true},
      {{"get", "data", "/big", full + "/new"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[3]);
    if (c.oldThere) std::ofstream(c.args[3], std::ios::binary) << old;
    auto r = kelvo(c.args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("no space left on device"), std::string::npos) << r.err;
    if (c.oldThere) {
      std::string got = testsupport::slurp(c.args[3]);
      EXPECT_TRUE(got == old) << "the target holds " << got.size() << " bytes";
    } else {
      EXPECT_FALSE(std::filesystem::exists(c.args[3]));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(full), {}), c.oldThere ? 1 : 0);
    std::filesystem::remove(c.args[3]);
  }
}

// A get killed the moment anything changes beside its target finds the
// target as it was or whole, never missing or cut short.
TEST_F(VolumeProcess, AKilledGetLeavesTheOldFileOrTheWholeNewOne) {
  std::string fresh = testsupport::randomData(32 << 20, 3);
  std::ofstream(work.path() + "/big", std::ios::binary) << fresh;
  ASSERT_EQ(kelvo({"put", "data", work.path() + "/big", "/big"}).exitCode, 0);
  std::string out = work.path() + "/out";
  ::mkdir(out.c_str(), 0755);
  std::string target = out + "/big";
  auto state = [&] {
    std::string s;
    for (const auto& e : std::filesystem::directory_iterator(out)) s += e.path().filename().string() + "\n";
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) s += std::to_string(st.st_ino) + " " + std::to_string(st.st_size);
    return s;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(out);
    ::mkdir(out.c_str(), 0755);
    std::ofstream(target, std::ios::binary) << "old";
    std::string before = state();
    Process p(kelvoBinary(), {{"volume", "get", "data", "/big", target, "--force"}, env()});
    // Poll, not time: kill at the first change seen, whenever it comes.
    bool ended = false;
    while (state() == before && !ended) {
      siginfo_t info{};
      ended = ::waitid(P_PID, p.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    p.signal(SIGKILL);
    p.wait();
    std::string got = testsupport::slurp(target);
    EXPECT_TRUE(got == "old" || got == fresh) << "the target holds " << got.size() << " bytes";
  }
  sh("rm -rf " + home.path() + "/tmp/kelvo-volume-*");
}

// The emulator's own object store in the place of the platform's buckets:
// what put and put --extract save lies there under the Volume's prefix,
// signed with the grant's key pair, and ls and get read it back.
TEST(VolumeOwnStore, ExtractedArchivesListAndComeBack) {
  emulator::Options o;
  o.tokens = {{"peer-key", "alice"}};
  auto s = emulator::Server::start(o);
  ASSERT_TRUE(s) << s.error().what();
  auto server = std::move(*s);
  emulator::Volumes& vols = emulator::volumes(*server);
  ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                           {"kind", "Volume"},
                           {"metadata", {{"name", "data"}, {"namespace", "default"}}},
                           {"spec", nlohmann::json::object()}}));
  TempDir home, work;
  std::string w = work.path();
  ASSERT_EQ(sh("cd " + w + " && mkdir -p ds/sub && printf 'alpha\\n' > ds/a.txt && printf 'beta\\n' > ds/sub/b.txt"
               " && tar -cf ds.tar -C ds . && tar -czf ds.tgz -C ds . && cd ds && python3 -c \"import zipfile; z ="
               " zipfile.ZipFile('../ds.zip', 'w'); z.write('a.txt'); z.write('sub/b.txt'); z.close()\""),
            0);
  auto env = baseEnv(home.path(), "", {{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "peer-key"}});
  auto kelvo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "volume");
    return runKelvo(args, env);
  };
  struct Case {
    std::string archive, remote, line;
  };
  const Case cases[] = {
      {"ds.tar", "/tar", "volume/data revision 1 (2 files, 11 B)\n"},
      {"ds.tgz", "/tgz", "volume/data revision 2 (4 files, 22 B)\n"},
      {"ds.zip", "/zip", "volume/data revision 3 (6 files, 33 B)\n"},
  };
  for (const auto& c : cases) {
    auto put = kelvo({"put", "data", w + "/" + c.archive, c.remote, "--extract"});
    ASSERT_EQ(put.exitCode, 0) << c.archive << ": " << put.err;
    EXPECT_EQ(put.out, c.line);
    auto ls = kelvo({"ls", "data", c.remote});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    EXPECT_EQ(ls.out, "NAME   SIZE\na.txt  6 B\nsub/   -\n") << c.archive;
    auto cat = kelvo({"get", "data", c.remote + "/sub/b.txt", "-"});
    ASSERT_EQ(cat.exitCode, 0) << cat.err;
    EXPECT_EQ(cat.out, "beta\n");
  }
  auto older = kelvo({"ls", "data", "--revision", "1"});
  EXPECT_EQ(older.out, "NAME  SIZE\ntar/  -\n") << older.err;
  auto revs = vols.revisions("default", "data");
  ASSERT_EQ(revs.size(), 3u);
  EXPECT_EQ(revs[2].createdBy, "alice");
  EXPECT_EQ((*server->get("kelvo.dev/v1", "Volume", "default", "data"))["status"]["revision"], 3);
  auto keys = emulator::bucket(*server).objects().keys("volumes");
  ASSERT_FALSE(keys.empty());
  for (const auto& k : keys) EXPECT_TRUE(k.starts_with("volumes/default/data/")) << k;
}

// The store the grants name takes every request and never answers: each
// command fails once a transfer moved no byte for the stall setting, naming
// the store and the operation, instead of hanging.
TEST(VolumeStall, AStoreThatStopsAnsweringFailsTheCommand) {
  emulator::Options o;
  o.tokens = {{"peer-key", "alice"}};
  auto s = emulator::Server::start(o);
  ASSERT_TRUE(s) << s.error().what();
  std::unique_ptr<emulator::Server> server = std::move(*s);
  emulator::VolumeStore store;
  store.endpoint = server->baseURL();
  emulator::Volumes& vols = emulator::volumes(*server, store);
  ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                           {"kind", "Volume"},
                           {"metadata", {{"name", "data"}, {"namespace", "default"}}},
                           {"spec", nlohmann::json::object()}}));
  vols.addRevision("default", "data", "0123456789abcdef0123456789abcdef");
  emulator::Fault hold = emulator::Fault::hold("", "/volumes/");
  hold.count = -1;
  server->addFault(hold);
  TempDir home, work;
  ::mkdir((home.path() + "/tmp").c_str(), 0700);
  std::ofstream(work.path() + "/f") << "f";
  auto env = baseEnv(home.path(), "",
                     {{"KELVO_API_URL", server->baseURL()},
                      {"KELVO_API_KEY", "peer-key"},
                      {"TMPDIR", home.path() + "/tmp"},
                      {"KELVO_OBJECT_STORE_STALL_TIMEOUT", "200ms"}});
  std::string host = server->baseURL().substr(server->baseURL().find("://") + 3);
  for (std::vector<std::string> args : {std::vector<std::string>{"ls", "data"},
                                        {"get", "data", "/f", "-"},
                                        {"put", "data", work.path() + "/f"}}) {
    args.insert(args.begin(), "volume");
    auto r = runKelvo(args, env);
    EXPECT_EQ(r.exitCode, 1) << args[1] << ": " << r.err;
    EXPECT_NE(r.err.find("s3 ListObjectsV2 volumes/volumes/default/data/"), std::string::npos)
        << args[1] << ": " << r.err;
    EXPECT_NE(r.err.find("the object store at " + host + " moved no byte for 200ms"), std::string::npos)
        << args[1] << ": " << r.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(home.path() + "/tmp")) << "a staging directory was left behind";
  EXPECT_EQ(vols.revisions("default", "data").size(), 1u);
  server->releaseHeld();
}

}  // namespace
}  // namespace kelvo::testing
