// The open(2) flags and st_mode bits of the rooted directory handle's
// contract: the system's own (as include_windows/kelvo/filemodes.h).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
