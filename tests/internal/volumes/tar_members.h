// Tars written member by member with libarchive, for tests that need
// archives no tool on the system would write.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/archive/libarchive.h"

namespace kelvo::testing {

// One member of a tar: a file with its bytes, a directory, or a symbolic
// link with its target.
struct TarMember {
  std::string name;
  char kind;  // 'f', 'd' or 's'
  std::string data;
};

// The bytes of a PAX tar of members.
inline std::string tarOf(const std::vector<TarMember>& members) {
  auto loaded = archive::loadLibArchive();
  if (!loaded) {
    ADD_FAILURE() << loaded.error().what();
    return "";
  }
  const archive::LibArchive& la = **loaded;
  std::string bytes;
  struct archive* a = la.write_new();
  la.write_set_format_pax_restricted(a);
  la.write_add_filter_none(a);
  auto put = [](struct archive*, void* out, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  EXPECT_EQ(la.write_open2(a, &bytes, nullptr, put, nullptr, nullptr), ARCHIVE_OK);
  for (const TarMember& m : members) {
    struct archive_entry* e = la.entry_new();
    la.entry_copy_pathname(e, m.name.c_str());
    la.entry_set_filetype(e, m.kind == 'f' ? AE_IFREG : m.kind == 'd' ? AE_IFDIR : AE_IFLNK);
    la.entry_set_perm(e, m.kind == 'f' ? 0644 : 0755);
    la.entry_set_size(e, m.kind == 'f' ? static_cast<la_int64_t>(m.data.size()) : 0);
    if (m.kind == 's') la.entry_copy_symlink(e, m.data.c_str());
    EXPECT_EQ(la.write_header(a, e), ARCHIVE_OK) << m.name;
    if (m.kind == 'f') la.write_data(a, m.data.data(), m.data.size());
    la.entry_free(e);
  }
  la.write_close(a);
  la.write_free(a);
  return bytes;
}

}  // namespace kelvo::testing
