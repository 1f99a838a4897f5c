#include "internal/volumes/extract.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/archive/libarchive.h"
#include "internal/base/native.h"
#include "tests/internal/rootdir/tempdir.h"

namespace kelvo::volumes {
namespace KELVO_UNIT {

using kelvo::testing::TempDir;

const Context kCtx = Context::background();

// One member of a tar written by writeTar: a file with its bytes, a
// directory, or a symbolic link with its target.
struct Member {
  std::string name;
  char kind;  // 'f', 'd' or 's'
  std::string data;
};

// A PAX tar of members at path, written by libarchive.
void writeTar(const std::string& path, const std::vector<Member>& members) {
  auto loaded = archive::loadLibArchive();
  ASSERT_TRUE(loaded) << loaded.error().what();
  const archive::LibArchive& la = **loaded;
  std::string bytes;
  struct archive* a = la.write_new();
  la.write_set_format_pax_restricted(a);
  la.write_add_filter_none(a);
  auto put = [](struct archive*, void* out, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  ASSERT_EQ(la.write_open2(a, &bytes, nullptr, put, nullptr, nullptr), ARCHIVE_OK);
  for (const Member& m : members) {
    struct archive_entry* e = la.entry_new();
    la.entry_copy_pathname(e, m.name.c_str());
    la.entry_set_filetype(e, m.kind == 'f' ? AE_IFREG : m.kind == 'd' ? AE_IFDIR : AE_IFLNK);
    la.entry_set_perm(e, m.kind == 'f' ? 0644 : 0755);
    la.entry_set_size(e, m.kind == 'f' ? static_cast<la_int64_t>(m.data.size()) : 0);
    if (m.kind == 's') la.entry_copy_symlink(e, m.data.c_str());
    ASSERT_EQ(la.write_header(a, e), ARCHIVE_OK) << m.name;
    if (m.kind == 'f') la.write_data(a, m.data.data(), m.data.size());
    la.entry_free(e);
  }
  la.write_close(a);
  la.write_free(a);
  std::ofstream(nativePath(path), std::ios::binary) << bytes;
}

class ExtractWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(nativePath(t / "dest"));
    std::filesystem::create_directories(nativePath(t / "outside"));
    dest.emplace(*rootdir::Root::open(t / "dest"));
  }

  // Extracts one archive of members into dest.
  std::pair<ExtractResult, Status> extract(const std::vector<Member>& members) {
    writeTar(t / "in.tar", members);
    return Extract(kCtx, t / "in.tar", *dest, {});
  }
  std::vector<std::string> namesBeneath(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::recursive_directory_iterator(nativePath(t / dir))) {
      names.push_back(utf8Of(std::filesystem::relative(e.path(), nativePath(t / dir)).generic_wstring()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir t;
  std::optional<rootdir::Root> dest;
};

TEST_F(ExtractWindows, TheSystemsSeparatorMakesDirectories) {
  auto [res, st] = extract({{"top\\sub\\f.txt", 'f', "one"}, {".\\top\\g.bin", 'f', std::string(70000, '\x1a')},
                            {"top\\empty\\", 'd', ""}});
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(res.Files, 2);
  EXPECT_EQ(res.Bytes, 70003);
  EXPECT_EQ(namesBeneath("dest"),
            (std::vector<std::string>{"top", "top/empty", "top/g.bin", "top/sub", "top/sub/f.txt"}));
  // Binary bytes, a Ctrl+Z among them, come through whole.
  EXPECT_EQ(t.read("dest/top/g.bin"), std::string(70000, '\x1a'));
}

TEST_F(ExtractWindows, NoMemberLeavesTheDestination) {
  struct Case {
    std::vector<Member> members;
    bool memberEscapes;  // ErrMemberEscapes, else the rooted handle's escape
  } cases[] = {
      {{{"..\\outside\\evil", 'f', "x"}}, true},
      {{{"a\\..\\..\\outside\\evil", 'f', "x"}}, true},
      {{{"\\outside\\evil", 'f', "x"}}, true},
      {{{"CON", 'f', "x"}}, false},
      {{{"sub/nul.txt", 'f', "x"}}, false},
      {{{"Com1.log\\x", 'f', "x"}}, false},
      {{{"C:\\outside\\evil", 'f', "x"}}, false},
      {{{"a:stream", 'f', "x"}}, false},
      {{{"AUX", 'd', ""}}, false},
      {{{"l", 's', "..\\outside"}}, true},
      {{{"sub\\l", 's', "..\\..\\outside\\evil"}}, true},
      {{{"l", 's', "C:\\outside"}}, true},
      {{{"l", 's', "\\\\server\\share"}}, true},
      {{{"l", 's', "sub/con"}}, true},
      {{{"l", 's', "x:stream"}}, true},
  };
  for (const auto& c : cases) {
    auto [res, st] = extract(c.members);
    ASSERT_FALSE(st) << c.members[0].name;
    if (c.memberEscapes) {
      EXPECT_TRUE(st.error().is(ErrMemberEscapes())) << c.members[0].name << ": " << st.error().what();
    } else {
      EXPECT_TRUE(st.error().is(rootdir::errPathEscapes())) << c.members[0].name << ": " << st.error().what();
    }
    EXPECT_EQ(res.Files, 0) << c.members[0].name;
  }
  EXPECT_EQ(namesBeneath("outside"), std::vector<std::string>{});
  // Directories made on the way to a refused name stay empty.
  for (const std::string& n : namesBeneath("dest")) EXPECT_EQ(n, "sub") << "written in dest";
}

}  // namespace KELVO_UNIT
}  // namespace kelvo::volumes
