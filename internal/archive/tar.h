// A deterministic tar writer: POSIX.1-2001 (PAX) archives made of ustar
// headers, with extended records only for what a ustar header cannot hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace kelvo::archive {

// The fields of a regular-file entry that the writer takes from the caller;
// the rest are fixed: modification time 0, owner and group ids 0, no user or
// group names.
struct TarEntry {
  std::string name;  // slash path
  std::uint32_t mode = 0644;  // permission bits
  std::uint64_t size = 0;
};

class TarWriter {
 public:
  explicit TarWriter(Writer& out) : out_(out) {}
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Starts a regular-file entry, with a PAX "path" record for a name over 100
  // bytes or with bytes outside ASCII and a "size" record for a size over 8 GiB.
  // Fails when the previous entry got fewer bytes than its size.
  Status writeHeader(const TarEntry& entry);

  // Appends content to the current entry; fails with "archive/tar: write too
  // long" (writing nothing) when data would pass the entry's size.
  Status write(std::string_view data);

  // Bytes the current entry still expects.
  std::uint64_t remaining() const { return remaining_; }

  // Ends the last entry and writes the two end-of-archive blocks. Fails when
  // the last entry is short, with "archive/tar: missed writing N bytes".
  Status close();

 private:
  Status finishEntry();
  Status writeBlock(char type, std::string_view name, std::uint32_t mode, std::uint64_t size);

  Writer& out_;
  std::uint64_t remaining_ = 0;
  std::uint64_t pad_ = 0;
  bool closed_ = false;
};

}  // namespace kelvo::archive
