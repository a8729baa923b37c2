// SPDX-License-Identifier: MIT
/// \file
/// Descriptors that the library's own services (the settings watcher) have the calling thread's run
/// loop watch beside its timers. Not installed.
#ifndef KVARUTIL_KRUNLOOP_INTERNAL_H
#define KVARUTIL_KRUNLOOP_INTERNAL_H

#include "kvarutil/krunloop.h"

/// Called on the loop's thread, during krunloop_run(), krunloop_run_until() or krunloop_dispatch(),
/// when `fd` is readable; it must read what is ready (the watch is level-triggered).
typedef void (*krunloop_fd_callback)(int fd, void *context);

/// Has the calling thread's loop watch `fd` (not owned) for reading and call `callback` with `fd`
/// and `context` while it is readable. While a loop watches a descriptor, its runs do not finish
/// for want of timers. 0 on success; -1 when `fd` is watched already, the poll set cannot be made
/// or the system refuses the descriptor.
int krunloop_watch_fd(int fd, krunloop_fd_callback callback, void *context);

/// Stops the calling thread's loop watching `fd`; unknown descriptors are ignored. Call it before
/// closing the descriptor.
void krunloop_unwatch_fd(int fd);

#endif
