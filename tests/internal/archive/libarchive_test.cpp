/*
 * Writes a small tar archive into a string and reads it back, calling libarchive through the table
 * of functions that loadLibArchive returns. One regular file and one symbolic link to it carry
 * names outside ASCII. The test looks at the raw tar bytes between the two halves, so an error in
 * writing cannot be hidden by the same error in reading.
 */
#include "internal/archive/libarchive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::archive {
namespace {

// Write callback for libarchive. The count returned says how much was taken, so returning n
// accepts the whole block.
la_ssize_t appendTo(struct archive*, void* out, const void* data, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

struct Source {
  const std::string* data;
  bool given = false;
};

// Read callback that hands over the whole archive in one block, without a copy, so the string must
// outlive the reader. The second call returns 0, which is the end of input.
la_ssize_t readWhole(struct archive*, void* p, const void** buf) {
  auto* s = static_cast<Source*>(p);
  if (s->given) return 0;
  s->given = true;
  *buf = s->data->data();
  return static_cast<la_ssize_t>(s->data->size());
}

// Whatever the process's locale (the C locale here, and msvcrt's on
// Windows), a name outside ASCII is written as its UTF-8 bytes and read
// back as them.
TEST(Utf8Names, NamesOutsideAsciiSurviveAWriteAndARead) {
  auto loaded = loadLibArchive();
  ASSERT_TRUE(loaded) << loaded.error().what();
  const LibArchive& la = **loaded;
  const std::string file = "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt";
  const std::string link = "\xE2\x82\xAC";
  // Stays in scope to the end of the test, around both the write and the read.
  Utf8Names utf8;

  std::string tar;
  struct archive* w = la.write_new();
  ASSERT_EQ(la.write_set_format_pax_restricted(w), ARCHIVE_OK);
  ASSERT_EQ(la.write_add_filter_none(w), ARCHIVE_OK);
  ASSERT_EQ(la.write_open2(w, &tar, nullptr, &appendTo, nullptr, nullptr), ARCHIVE_OK);
  // An empty target marks a regular file; any other makes the entry a link.
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{{file, ""}, {link, file}}) {
    struct archive_entry* e = la.entry_new();
    la.entry_copy_pathname(e, name.c_str());
    la.entry_set_filetype(e, target.empty() ? AE_IFREG : AE_IFLNK);
    la.entry_set_perm(e, 0644);
    la.entry_set_size(e, 0);
    if (!target.empty()) la.entry_copy_symlink(e, target.c_str());
    EXPECT_EQ(la.write_header(w, e), ARCHIVE_OK) << errorText(la, w, "no reason");
    la.entry_free(e);
  }
  // The archive in the string is complete only after the close, so the searches below must follow
  // it.
  ASSERT_EQ(la.write_close(w), ARCHIVE_OK);
  la.write_free(w);
  // A pax record is a length, a space, key=value and a line feed. Searching with the space and the
  // line feed pins the whole value.
  EXPECT_NE(tar.find(" path=" + file + "\n"), std::string::npos);
  EXPECT_NE(tar.find(" linkpath=" + file + "\n"), std::string::npos);

  Source src{&tar};
  struct archive* r = la.read_new();
  ASSERT_EQ(la.read_support_format_tar(r), ARCHIVE_OK);
  ASSERT_EQ(la.read_open(r, &src, nullptr, &readWhole, nullptr), ARCHIVE_OK);
  std::vector<std::string> names, targets;
  struct archive_entry* e = nullptr;
  while (la.read_next_header(r, &e) == ARCHIVE_OK) {
    // The entry belongs to the reader and is reused by the next header, so its strings are copied
    // out at once.
    const char* name = la.entry_pathname_utf8(e);
    const char* raw = la.entry_pathname(e);
    names.push_back(name != nullptr ? name : "(none)");
    names.push_back(raw != nullptr ? raw : "(none)");
    if (la.entry_filetype(e) == AE_IFLNK) {
      const char* target = la.entry_symlink_utf8(e);
      targets.push_back(target != nullptr ? target : "(none)");
    }
  }
  la.read_free(r);
  EXPECT_EQ(names, (std::vector<std::string>{file, file, link, link}));
  EXPECT_EQ(targets, std::vector<std::string>{file});
}

}  // namespace
}  // namespace kelvo::archive
