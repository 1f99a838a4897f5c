/*
 * Runs Root against a real directory tree whose links lead both inside and out, and checks what
 * each kind of name is allowed to reach. The fixture makes a scratch directory holding root and
 * its sibling outside, then opens a Root on the first. Each test runs once with Resolver::Openat2
 * and once with Resolver::Walk, so both have to give the same results and the same errors. The
 * tests act through root and look at the outcome through tmp, which goes to the disk by ordinary
 * paths and so does not depend on the handle being tested.
 */
#include "internal/rootdir/rootdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "tests/internal/rootdir/tempdir.h"

namespace kelvo::rootdir {
namespace {

using kelvo::testing::TempDir;

class RootdirTest : public ::testing::TestWithParam<Resolver> {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use root without
  // checking it for null.
  void SetUp() override {
    ::mkdir((tmp / "root").c_str(), 0755);
    ::mkdir((tmp / "outside").c_str(), 0755);
    tmp.write("outside/secret", "s");
    // Nothing else makes root/sub, so this write has to come before the links that are placed in
    // it.
    tmp.write("root/sub/file", "inside");
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "root/abs").c_str()), 0);  // to outside, absolute
    ASSERT_EQ(::symlink("../outside", (tmp / "root/rel").c_str()), 0);               // to outside, relative
    ASSERT_EQ(::symlink("sub", (tmp / "root/insub").c_str()), 0);                     // inside
    ASSERT_EQ(::symlink("file", (tmp / "root/sub/lf").c_str()), 0);                   // inside, to a file
    ASSERT_EQ(::symlink("..", (tmp / "root/sub/up").c_str()), 0);                     // to the root itself
    auto r = Root::open(tmp / "root", GetParam());
    ASSERT_TRUE(r) << r.error().what();
    root = std::make_unique<Root>(std::move(*r));
    // If the handle reported another resolver, both instantiations could exercise the same code
    // and still pass.
    ASSERT_EQ(root->resolver(), GetParam());
  }

  // Nothing beneath "outside" changed.
  void expectOutsideUntouched() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(tmp / "outside")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
    EXPECT_EQ(tmp.read("outside/secret"), "s");
    struct stat st;
    ASSERT_EQ(::stat((tmp / "outside/secret").c_str(), &st), 0);
    // The tests ask for modes such as 0600 and 0700, so a chmod that went through a link would
    // show as a changed mode here.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }

  // Members are destroyed in reverse order, so root is gone before the directory it was opened on
  // is removed. Keep tmp first.
  TempDir tmp;
  std::unique_ptr<Root> root;
};

// The lambda names the instances, as in Resolvers/RootdirTest.NoOperationReachesOutside/Walk;
// without it they would end in an index.
INSTANTIATE_TEST_SUITE_P(Resolvers, RootdirTest, ::testing::Values(Resolver::Openat2, Resolver::Walk),
                         [](const auto& info) { return info.param == Resolver::Openat2 ? "Openat2" : "Walk"; });

// Tries 17 operations on 8 escaping names, all on one tree. That works because a refused operation
// changes nothing, so the order of the pairs does not matter.
TEST_P(RootdirTest, NoOperationReachesOutside) {
  using Op = std::function<Status(const std::string&)>;
  // Reduces a result of whatever type to a Status: the error is kept, the value (an open file,
  // say) is dropped on return.
  auto st = [](auto r) -> Status {
    if (!r) return fail(r.error());
    return {};
  };
  // mkdirAll gets an extra component so that the escaping name lies on the way, not at the end.
  // Rename is tried on both sides, and "rename to" starts from sub/file, which exists, so its
  // failure cannot come from a missing source.
  std::vector<std::pair<const char*, Op>> ops = {
      {"openRead", [&](const std::string& n) { return st(root->openRead(n)); }},
      {"create", [&](const std::string& n) { return st(root->create(n, 0644)); }},
      {"createExclusive", [&](const std::string& n) { return st(root->createExclusive(n, 0644)); }},
      {"mkdir", [&](const std::string& n) { return root->mkdir(n, 0755); }},
      {"mkdirAll", [&](const std::string& n) { return root->mkdirAll(n + "/deeper", 0755); }},
      {"remove", [&](const std::string& n) { return root->remove(n); }},
      {"removeAll", [&](const std::string& n) { return root->removeAll(n); }},
      {"symlink", [&](const std::string& n) { return root->symlink("x", n); }},
      {"readlink", [&](const std::string& n) { return st(root->readlink(n)); }},
      {"lstat", [&](const std::string& n) { return st(root->lstat(n)); }},
      {"stat", [&](const std::string& n) { return st(root->stat(n)); }},
      {"chmod", [&](const std::string& n) { return root->chmod(n, 0600); }},
      {"chtimes", [&](const std::string& n) { return root->chtimes(n, TimePoint{}, TimePoint{}); }},
      {"readDir", [&](const std::string& n) { return st(root->readDir(n)); }},
      {"openRoot", [&](const std::string& n) { return st(root->openRoot(n)); }},
      {"rename from", [&](const std::string& n) { return root->rename(n, "taken"); }},
      {"rename to", [&](const std::string& n) { return root->rename("sub/file", n); }},
  };
  // Escapes by "..", by an absolute name, and by links (absolute, relative,
  // as an intermediate component, and a chain back to the root's parent).
  const std::string names[] = {"..", "../outside/secret", "/etc/passwd", tmp / "outside/secret",
                         "sub/../../outside/secret", "abs/secret", "rel/secret", "sub/up/rel/secret"};
  for (const auto& [opName, op] : ops) {
    for (const auto& n : names) {
      auto r = op(n);
      // For a removeAll that reports success, the expectOutsideUntouched call further down is what
      // decides.
      if (std::string(opName) == "removeAll" && r) {
        // removeAll of a name that escapes only through a link finds
        // nothing there: it must still not have followed it.
        continue;
      }
      // EXPECT and not ASSERT, so that one run reports every pair that got through.
      EXPECT_FALSE(r) << opName << " " << n;
    }
  }
  // A final link is acted on itself, never followed, by the operations that
  // do not follow links.
  EXPECT_FALSE(root->openRead("abs"));
  EXPECT_FALSE(root->create("rel", 0644));
  EXPECT_FALSE(root->chmod("abs", 0700));
  // A rename over a final link replaces the link.
  tmp.write("root/new", "renamed");
  // From here on abs is a regular file, so the checks that need it to be a link have to stand
  // above.
  EXPECT_TRUE(root->rename("new", "abs"));
  EXPECT_EQ(tmp.read("root/abs"), "renamed");
  EXPECT_TRUE(root->remove("abs"));
  // rel is still a link to a directory that has content; going through it would delete
  // outside/secret.
  EXPECT_TRUE(root->removeAll("rel"));
  expectOutsideUntouched();
  EXPECT_FALSE(tmp.exists("root/abs"));
  EXPECT_FALSE(tmp.exists("root/rel"));
}

// Keeps three failures apart: a name that leaves the root, a link met on the way (ELOOP), and a
// component that does not exist.
TEST_P(RootdirTest, EscapesAreRefusedWithTheirCause) {
  auto e = root->openRead("../outside/secret");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(errPathEscapes()));
  // The text is the operation, the name as the caller gave it, and the cause; openRead reports
  // itself as "open".
  EXPECT_EQ(e.error().what(), "open ../outside/secret: path escapes from parent");
  // A link met on the way is never followed, inside or out.
  auto viaLink = root->openRead("insub/file");
  // insub/file would end at root/sub/file, which exists, so the link alone is the reason for the
  // refusal.
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(errnoOf(viaLink.error()), ELOOP) << viaLink.error().what();
  auto missing = root->lstat("nope/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
}

TEST_P(RootdirTest, StatFollowsOnlyLinksThatStayInside) {
  auto in = root->stat("sub/lf");
  ASSERT_TRUE(in) << in.error().what();
  EXPECT_TRUE(in->isRegular());
  // Six bytes is the content "inside"; the link's own size would be 4, the length of its target
  // "file".
  EXPECT_EQ(in->size, 6);
  auto dir = root->stat("insub");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->isDir());
  for (const char* n : {"abs", "rel", "sub/up"}) {
    auto out = root->stat(n);
    if (std::string(n) == "sub/up") {
      ASSERT_TRUE(out) << out.error().what();  // ".." from sub is the root itself
      EXPECT_TRUE(out->isDir());
      continue;
    }
    ASSERT_FALSE(out) << n;
    // Here stat does follow the link, so the error is that of an escaping name and not the ELOOP
    // of a link met on the way.
    EXPECT_TRUE(out.error().is(errPathEscapes())) << out.error().what();
  }
  // lstat and readlink do not resolve the final link, so they answer even where its target lies
  // outside.
  auto l = root->lstat("abs");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->isSymlink());
  EXPECT_EQ(*root->readlink("sub/lf"), "file");
}

TEST_P(RootdirTest, FilesDirectoriesAndLinks) {
  ASSERT_TRUE(root->mkdirAll("a/b/c", 0755));
  ASSERT_TRUE(root->mkdirAll("a/b/c", 0755));  // existing is fine
  auto f = root->createExclusive("a/b/c/f", 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("hello"));
  ASSERT_TRUE(f->close());
  auto again = root->createExclusive("a/b/c/f", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(errnoOf(again.error()), EEXIST);
  // The refused second createExclusive must not have truncated the file.
  EXPECT_EQ(tmp.read("root/a/b/c/f"), "hello");

  // The target is stored as given, though it points out of the root; it is the use of the link
  // that gets refused.
  ASSERT_TRUE(root->symlink("../../../outside", "a/link"));
  EXPECT_EQ(*root->readlink("a/link"), "../../../outside");
  ASSERT_TRUE(root->chmod("a/b", 0700));
  TimePoint t(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  ASSERT_TRUE(root->chtimes("a/b/c/f", t, t));
  auto info = root->lstat("a/b/c/f");
  ASSERT_TRUE(info);
  // Compares to the nanosecond: a time cut to microseconds would come back ending in 123456000 and
  // fail.
  EXPECT_EQ(info->mtime, t);
  EXPECT_EQ(info->perm(), 0600u);
  EXPECT_EQ(root->lstat("a/b")->perm(), 0700u);

  // mkdirAll through a link fails instead of following it.
  EXPECT_FALSE(root->mkdirAll("a/link/x", 0755));
  expectOutsideUntouched();

  auto entries = root->readDir("a");
  ASSERT_TRUE(entries);
  // Two entries means that "." and ".." are left out; the indexes below also rely on the order by
  // name.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "b");
  EXPECT_EQ((*entries)[1].name, "link");
  EXPECT_TRUE((*entries)[1].isSymlink());

  std::vector<std::string> seen;
  ASSERT_TRUE(root->walk("a", [&](const std::string& p, const FileInfo&) -> Result<WalkAction> {
    seen.push_back(p);
    return WalkAction::Continue;
  }));
  // A directory comes before its content, paths start with the name given to walk, and a/link is
  // reported but not entered.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/f", "a/link"}));

  // removeAll removes links, never what they point at.
  ASSERT_TRUE(root->removeAll("a"));
  EXPECT_FALSE(tmp.exists("root/a"));
  EXPECT_TRUE(root->removeAll("a"));  // missing is no error
  expectOutsideUntouched();
  EXPECT_FALSE(root->remove("sub"));  // not empty
}

}  // namespace
}  // namespace kelvo::rootdir
