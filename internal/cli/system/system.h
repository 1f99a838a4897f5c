// What the commands take from the system (system_posix.cpp,
// system_windows.cpp): local files reached by path, fresh temporary
// directories, the locks of the volume staging directories, the host's
// name and the program's own path. Calls that fail return -1 or false with
// errno set, for messages in the tree's words (pathError).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvo::cli::system {

// The editor when neither VISUAL nor EDITOR names one: vi, or notepad on
// Windows.
extern const char* const kFallbackEditor;

// A local path with the system's separators turned into "/", which every
// system here takes, so that the slash-path rules of internal/codec split
// and join it: the path itself on POSIX systems; on Windows C:\data\x.csv
// becomes C:/data/x.csv.
std::string slashPath(std::string_view path);

// name in the local folder dir, joined with the system's separator, as the
// programs kelvo starts (the editor) take the path: dir + "/" + name on
// POSIX systems; on Windows a backslash, and none after a separator or a
// drive's colon.
std::string childPath(const std::string& dir, std::string_view name);

// Opens the local file at path (links followed) for reading, as a
// descriptor of the C library that no started program inherits (in binary
// mode on Windows); -1 with errno.
int openRead(const std::string& path);

// Creates path exclusively, write-only, with mode (less the umask; on
// Windows 0600 and 0644 both mean the owner's alone), as a descriptor of
// the C library (binary mode on Windows); -1 with errno (EEXIST when
// anything has the name). With truncate an existing file is opened and
// emptied instead, keeping its mode.
int createFile(const std::string& path, mode_t mode, bool truncate = false);

// Sets the permission bits of the open file fd whatever the umask (nothing
// to do on Windows, where createFile's access list stands); false with
// errno.
bool setMode(int fd, mode_t mode);

// Removes the file at path; a failure is ignored.
void removeFile(const std::string& path);

// mkdir of path with mode (less the umask; on Windows what the parent
// passes on); false with errno.
bool makeDir(const std::string& path, mode_t mode);

// What stat says of a local path.
struct PathInfo {
  bool dir = false;
  bool regular = false;  // neither: a link not followed, a device, a pipe...
  mode_t mode = 0;       // type and permission bits as stat's st_mode (Go's 0666 or 0444 on Windows)
  std::int64_t size = 0;
};

// The information on path, a final link followed or (followLinks false)
// not; false with errno.
bool statPath(const std::string& path, bool followLinks, PathInfo& out);

// Makes a new private directory (0700; on Windows the owner's alone) whose
// name is templ with its last six characters (XXXXXX) replaced, and puts
// the name in templ; false with errno.
bool makeTempDir(std::string& templ);

// The names in the directory dir other than "." and "..", in the system's
// order; empty when it cannot be read.
std::vector<std::string> listNames(const std::string& dir);

// A lock held on a file, released by unlock; kNoLock for none.
using lockHandle = std::intptr_t;
constexpr lockHandle kNoLock = -1;

// Locks the file `name` of the directory dir exclusively (made when
// missing, never through a link), waiting for it or not: kNoLock with errno
// EWOULDBLOCK when another holds it and wait is false. With ownOnly a
// directory of another user, or a link, is left alone (kNoLock). A lock
// counts only while the name still leads to the file locked: one removed
// while we waited gives kNoLock with ENOENT.
lockHandle lockIn(const std::string& dir, const char* name, bool wait, bool ownOnly);
void unlock(lockHandle lock);

// The host's name as the system gives it ("" when it cannot be had).
std::string hostName();

// The path of the running program. Fails with "readlink /proc/self/exe:
// REASON" (on Windows the system's message of GetModuleFileNameW).
Result<std::string> executablePath();

// A client that goes away mid-answer ends the write, not the process
// (SIGPIPE ignored; nothing to do on Windows).
void ignoreBrokenPipes();

}  // namespace kelvo::cli::system
