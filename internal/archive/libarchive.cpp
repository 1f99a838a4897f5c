/*
 * Connects the program to libarchive at run time instead of at link time. loadLibArchive hands
 * bindArchive to the shared-library loader, and bindArchive ties each exported C function to a
 * member of the LibArchive table. Callers then reach the library through that table, as errorText
 * does to turn an archive's last error into a string.
 */
#include "internal/archive/libarchive.h"

#include "internal/base/dynlib.h"

namespace kelvo::archive {

namespace {

// Each symbol name is plain text that the compiler cannot compare with the member beside it, so a
// wrong pairing would still build if the types agree. A further libarchive function needs both a
// member in LibArchive and a bind here.
Status bindArchive(SharedLibrary& so, LibArchive& l) {
  // For reading, this covers several compression filters and the tar, zip, 7zip and rar formats;
  // for writing, only restricted pax tar with no compression filter.
  return so.bind("archive_error_string", l.error_string)
      .bind("archive_set_error", l.set_error)
      .bind("archive_format", l.format)
      .bind("archive_read_new", l.read_new)
      .bind("archive_read_free", l.read_free)
      .bind("archive_read_support_filter_gzip", l.read_support_filter_gzip)
      .bind("archive_read_support_filter_bzip2", l.read_support_filter_bzip2)
      .bind("archive_read_support_filter_xz", l.read_support_filter_xz)
      .bind("archive_read_support_filter_lzma", l.read_support_filter_lzma)
      .bind("archive_read_support_filter_zstd", l.read_support_filter_zstd)
      .bind("archive_read_support_filter_lz4", l.read_support_filter_lz4)
      .bind("archive_read_support_format_tar", l.read_support_format_tar)
      .bind("archive_read_support_format_zip", l.read_support_format_zip)
      .bind("archive_read_support_format_7zip", l.read_support_format_7zip)
      .bind("archive_read_support_format_rar", l.read_support_format_rar)
      .bind("archive_read_support_format_rar5", l.read_support_format_rar5)
      .bind("archive_read_open", l.read_open)
      .bind("archive_read_open_fd", l.read_open_fd)
      .bind("archive_read_next_header", l.read_next_header)
      .bind("archive_read_data", l.read_data)
      .bind("archive_write_new", l.write_new)
      .bind("archive_write_free", l.write_free)
      .bind("archive_write_set_format_pax_restricted", l.write_set_format_pax_restricted)
      .bind("archive_write_add_filter_none", l.write_add_filter_none)
      .bind("archive_write_set_bytes_per_block", l.write_set_bytes_per_block)
      .bind("archive_write_open2", l.write_open2)
      .bind("archive_write_header", l.write_header)
      .bind("archive_write_data", l.write_data)
      .bind("archive_write_finish_entry", l.write_finish_entry)
      .bind("archive_write_close", l.write_close)
      .bind("archive_entry_new", l.entry_new)
      .bind("archive_entry_free", l.entry_free)
      .bind("archive_entry_pathname", l.entry_pathname)
      .bind("archive_entry_pathname_utf8", l.entry_pathname_utf8)
      .bind("archive_entry_symlink", l.entry_symlink)
      .bind("archive_entry_symlink_utf8", l.entry_symlink_utf8)
      .bind("archive_entry_hardlink", l.entry_hardlink)
      .bind("archive_entry_hardlink_utf8", l.entry_hardlink_utf8)
      .bind("archive_entry_filetype", l.entry_filetype)
      .bind("archive_entry_perm", l.entry_perm)
      .bind("archive_entry_size", l.entry_size)
      .bind("archive_entry_size_is_set", l.entry_size_is_set)
      .bind("archive_entry_mtime", l.entry_mtime)
      .bind("archive_entry_mtime_nsec", l.entry_mtime_nsec)
      .bind("archive_entry_set_filetype", l.entry_set_filetype)
      .bind("archive_entry_set_size", l.entry_set_size)
      .bind("archive_entry_set_perm", l.entry_set_perm)
      .bind("archive_entry_set_mtime", l.entry_set_mtime)
      .bind("archive_entry_copy_pathname", l.entry_copy_pathname)
      .bind("archive_entry_copy_symlink", l.entry_copy_symlink)
      .status();
}

}  // namespace

// The text is copied because libarchive's message belongs to the archive object and goes away with
// it. Call this before freeing a, and before another call on it can replace the message.
std::string errorText(const LibArchive& la, struct archive* a, std::string_view fallback) {
  // libarchive returns null when no error text has been recorded for the archive; the caller's
  // fallback is used then.
  const char* why = la.error_string(a);
  return why != nullptr ? std::string(why) : std::string(fallback);
}

// The caller gets a pointer to a read-only table, not ownership of it, or the error from loading.
// Which library file is opened depends on soname.
Result<const LibArchive*> loadLibArchive(const std::string& soname) {
  return loadLibrary<LibArchive>(soname, "archive", bindArchive);
}

}  // namespace kelvo::archive
