// The file set of a source tree: the regular files that the ignore rules
// leave, in ascending byte order of their slash paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/archive/gitignore.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelvo::archive {

// The largest ignore file read: git's own bound on pattern files.
inline constexpr std::uint64_t kMaxIgnoreFile = 100u << 20;

// The pattern set of a tree: the root's ".gitignore" followed by its
// ".kelvoignore"; a missing or unreadable file adds nothing. Ignore files in
// subdirectories are ordinary files. Fails with "PATH is not a regular file"
// (a FIFO, a device, a directory), "PATH is larger than 100 MiB", or a read
// error.
Result<IgnoreMatcher> loadIgnoreFiles(const std::string& root);

// A directory as the file system knows it, whatever name reaches it.
struct DirIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const DirIdentity&) const = default;
};

// The identities of those paths that name a directory (links followed);
// the others are left out.
std::vector<DirIdentity> dirIdentities(const std::vector<std::string>& paths);

// Walks root and lists the regular files that are not excluded, as slash
// paths relative to root, sorted by their bytes. Entries named ".git" or
// ".kelvo" are skipped at any depth, and so are the directories of skip;
// an excluded directory is not entered; directories, symbolic links and
// special files are never listed. Fails with the first directory that
// cannot be read, or with the context's error.
Result<std::vector<std::string>> listSourceFiles(const Context& ctx, const std::string& root,
                                                 const IgnoreMatcher& matcher,
                                                 const std::vector<DirIdentity>& skip = {});

// The platform path of a listed file: root joined with rel, where a root of
// "." adds nothing (as a cleaned Go path would read).
std::string joinRoot(const std::string& root, const std::string& rel);

// The text of an OS error in the lower-case form the rest of the program uses:
// "op path: no such file or directory".
std::string osErrorText(std::string_view op, std::string_view path, int err);

}  // namespace kelvo::archive
