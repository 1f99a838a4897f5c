// The open(2) flags and st_mode bits of the rooted directory handle's
// contract: the C library's, and those it lacks with POSIX's values (or,
// for the open flags, bits no flag of the C library takes).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#define O_DIRECTORY 0x00200000
#define O_NOFOLLOW 0x00400000
#define O_CLOEXEC _O_NOINHERIT

#define S_IFLNK 0120000
#define S_IFSOCK 0140000
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)
#define S_ISUID 04000
#define S_ISGID 02000
#define S_ISVTX 01000
