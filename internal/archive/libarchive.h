// libarchive, opened when an archive is first read or written rather than at
// start: the library and its tree (compression, crypto, XML, ACL libraries)
// would cost every run of the program the loader's time for them.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::archive {

// The entry points of libarchive the program uses, named without their
// "archive_" prefix.
struct LibArchive {
  using Support = int (*)(struct archive*);

  decltype(&::archive_error_string) error_string;
  decltype(&::archive_set_error) set_error;
  decltype(&::archive_format) format;

  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  Support read_support_filter_gzip, read_support_filter_bzip2, read_support_filter_xz, read_support_filter_lzma,
      read_support_filter_zstd, read_support_filter_lz4;
  Support read_support_format_tar, read_support_format_zip, read_support_format_7zip, read_support_format_rar,
      read_support_format_rar5;
  decltype(&::archive_read_open) read_open;
  decltype(&::archive_read_open_fd) read_open_fd;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data) read_data;

  decltype(&::archive_write_new) write_new;
  decltype(&::archive_write_free) write_free;
  decltype(&::archive_write_set_format_pax_restricted) write_set_format_pax_restricted;
  decltype(&::archive_write_add_filter_none) write_add_filter_none;
  decltype(&::archive_write_set_bytes_per_block) write_set_bytes_per_block;
  decltype(&::archive_write_open2) write_open2;
  decltype(&::archive_write_header) write_header;
  decltype(&::archive_write_data) write_data;
  decltype(&::archive_write_finish_entry) write_finish_entry;
  decltype(&::archive_write_close) write_close;

  decltype(&::archive_entry_new) entry_new;
  decltype(&::archive_entry_free) entry_free;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_symlink_utf8) entry_symlink_utf8;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_hardlink_utf8) entry_hardlink_utf8;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_size_is_set) entry_size_is_set;
  decltype(&::archive_entry_mtime) entry_mtime;
  decltype(&::archive_entry_mtime_nsec) entry_mtime_nsec;
  decltype(&::archive_entry_set_filetype) entry_set_filetype;
  decltype(&::archive_entry_set_size) entry_set_size;
  decltype(&::archive_entry_set_perm) entry_set_perm;
  decltype(&::archive_entry_set_mtime) entry_set_mtime;
  decltype(&::archive_entry_copy_pathname) entry_copy_pathname;
  decltype(&::archive_entry_copy_symlink) entry_copy_symlink;
};

// The error text libarchive left on a, or fallback when it left none (it
// fails some truncated archives without saying why).
std::string errorText(const LibArchive& la, struct archive* a, std::string_view fallback);

// While it lives, names are read and written as UTF-8 on this thread,
// whatever the process's locale: libarchive converts every name through the
// thread's locale, and under the C locale it gives no name at all for one
// outside ASCII (libarchive_posix.cpp, libarchive_windows.cpp).
class Utf8Names {
 public:
  Utf8Names();
  ~Utf8Names();
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  // The system's handles of the locale put in place and of the one before.
  void* loc_ = nullptr;
  void* prev_ = nullptr;
};

// The shared object opened by default.
inline constexpr const char* kLibArchive = "libarchive.so.13";

// libarchive, opened once per process and soname. Fails with "the archive
// library is not available: <why>" when it cannot be opened or lacks an
// entry point.
Result<const LibArchive*> loadLibArchive(const std::string& soname = kLibArchive);

}  // namespace kelvo::archive
