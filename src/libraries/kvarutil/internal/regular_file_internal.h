// SPDX-License-Identifier: MIT
/// \file
/// Opening the library's input files that are read by their path (the custom-environment file;
/// the settings store reads through the descriptors it holds) for reading. Not installed.
#ifndef KVARUTIL_REGULAR_FILE_INTERNAL_H
#define KVARUTIL_REGULAR_FILE_INTERNAL_H

#include <cstdio>

namespace kvarutil_internal {

/// The file at `path` opened for reading in binary mode, close-on-exec, when it is a regular file
/// (after following links); the caller closes it with fclose(). Null for anything else (a folder, a
/// FIFO, a device, a socket) and when it cannot be opened: the open never blocks, so a FIFO without
/// a writer or a device that is slow to open cannot hold the caller.
FILE *open_regular_file(const char *path);

}  // namespace kvarutil_internal

#endif
