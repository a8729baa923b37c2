// SPDX-License-Identifier: MIT
/// \file
/// KvarSettingsWatcher: tells a program that keeps settings open when one of their files was saved,
/// so that it can read them again (KvarSettings::refresh(true), then open() and read).
///
/// A save replaces the file (a temporary file renamed over it) or rewrites it in place, so the
/// watcher watches each file's folder, not the file: it notices the file's name being renamed into
/// place or closed after writing, by any process — the watching process's own saves included. A
/// file that is removed and created again is therefore still watched. A burst of saves within a
/// short time (the coalescing delay, 50 ms unless set) gives one call per file, after the last
/// save of the burst. When the system's queue of events overflows, every watched file is reported.
///
/// Calls come on the run loop (krunloop.h) of the thread that made the watcher, while it runs
/// (krunloop_run, krunloop_run_until) or dispatches (krunloop_fd, krunloop_dispatch); a loop that
/// watches files keeps running without timers. The watcher is used by that one thread, is neither
/// copied nor moved, and stops watching when destroyed.
#ifndef KVARUTIL_KVARSETTINGSWATCHER_H
#define KVARUTIL_KVARSETTINGSWATCHER_H

#include "kvarutil/kvarutil_export.h"
#include "kvarutil/tpath.h"

class KVARUTIL_API KvarSettingsWatcher {
 public:
  /// Called with a watched file's path, as given to watch(), and the user data. It may watch and
  /// unwatch files, but not destroy the watcher. A C++ callback that throws ends the run it was
  /// called from, as a timer's does (krunloop.h); the files of its burst that it was not called for
  /// yet are reported at the loop's next turn.
  typedef void (*Callback)(const TPath &file, void *userData);

  /// A watcher that calls `callback` (not null) with `userData` (not owned); it watches nothing
  /// yet.
  KvarSettingsWatcher(Callback callback, void *userData);
  ~KvarSettingsWatcher();
  KvarSettingsWatcher(const KvarSettingsWatcher &) = delete;
  KvarSettingsWatcher &operator=(const KvarSettingsWatcher &) = delete;

  /// Starts watching the settings file `file` (it need not exist yet). True when watched, also when
  /// it was already; false when its folder cannot be watched (missing, no permission, the system's
  /// limit of watches reached), with errno saying why, or when `file` is empty or ends in "/". A
  /// folder that is removed takes the watch of its files with it: once it is made again, watch()
  /// watches them again.
  bool watch(const TPath &file);

  /// Stops watching `file`; false when it was not watched.
  bool unwatch(const TPath &file);

  /// Sets how long, in seconds, saves are gathered before the call (0 calls at the loop's next
  /// turn). Takes effect for the next burst.
  void setCoalescingDelay(double seconds);

 private:
  struct Impl;
  Impl *mImpl;  ///< owned
};

#endif
