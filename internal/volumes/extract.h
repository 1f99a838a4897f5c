// Bounded archive extraction: an archive file expanded member by member
// beneath a rooted directory, within bounds on the members, on the bytes of
// their names and on the bytes written, with no member, symbolic link or
// hard link placing or reading anything outside the destination.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/rootdir/rootdir.h"

namespace kelvo::volumes {

// "volumes: archive exceeds the extraction limits"
const Error& ErrExtractLimits();
// "volumes: archive member path leaves the destination"
const Error& ErrMemberEscapes();
// "volumes: not a supported archive (.zip, .tar, .tar.gz, .tgz, .tar.zst)"
const Error& ErrUnsupportedArchive();

struct ExtractLimits {
  int MaxMembers = 0;            // 0: 10000
  std::int64_t MaxMetadata = 0;  // bytes of member names and link targets; 0: 16 MiB
  std::int64_t MaxBytes = 0;     // bytes written to files; 0 or less: no bound
};

struct ExtractResult {
  std::int64_t Files = 0;  // files written, hard-link copies included
  std::int64_t Bytes = 0;  // bytes written
};

// What a member is about to do at a path beneath the destination: make or
// look at the directories on the way to it (and it, when it is one),
// replace what is there, or read the file there (a hard link's target).
enum class MemberUse { Reveal, Replace, Read };
// Told before each such step, so that a destination standing in for a tree
// held elsewhere can put in place what the member meets; its error stops
// the extraction.
using BeforeMember = std::function<Status(const std::string& path, MemberUse use)>;

// Expands the archive at path into dest. The kinds read are zip, tar (plain
// or compressed with gzip, bzip2, xz, lzma, Zstandard or lz4), 7z and rar;
// nothing else is identified (no mtree, no filter that runs a program).
// Names are read as UTF-8; a member whose name or link target cannot be
// read fails with "archive member N: its name cannot be read: WHY".
// Stops at the first failure; the counts cover what was written before it
// (0 when the archive could not be opened or identified). A file that is
// not such an archive fails with ErrUnsupportedArchive and its base name.
std::pair<ExtractResult, Status> Extract(const Context& ctx, const std::string& path, const rootdir::Root& dest,
                                         ExtractLimits limits, const BeforeMember& before = {});

}  // namespace kelvo::volumes
