// SPDX-License-Identifier: MIT
/// \file
/// KvarSettingsWatcher: tells a program that keeps settings open when one of their files was saved,
/// so that it can read them again (KvarSettings::refresh(true), then open() and read).
///
/// A save replaces the file (a temporary file renamed over it) or rewrites it in place, so the
/// watcher watches each file's folder, not the file: it notices the file's name being renamed into
/// place or closed after writing, by any process — the watching process's own saves included. A
/// file that is removed and created again is therefore still watched. A path through symbolic links
/// (at its name, or a linked folder on the way) is followed to the file it leads to, whose folder
/// is watched too: a save through the link or through the file's own name is reported, and so is a
/// link pointed at another file (from then on, that file is watched). A burst of saves within a
/// short time (the coalescing delay, 50 ms unless set) gives one call per file, after the last save
/// of the burst. When the system's queue of events overflows, every watched file is reported.
///
/// A folder that is removed or renamed cannot report saves any more: its files' watches end there,
/// without a call, and error() says why until a folder (or a link to one) is at its name again,
/// which takes the watch back, or until the file is watched again.
///
/// Calls come on the run loop (krunloop.h) of the thread that made the watcher, while it runs
/// (krunloop_run, krunloop_run_until) or dispatches (krunloop_fd, krunloop_dispatch); a loop that
/// watches files keeps running without timers. The watcher is used by that one thread, is neither
/// copied nor moved, and stops watching when destroyed.
#ifndef KVARUTIL_KVARSETTINGSWATCHER_H
#define KVARUTIL_KVARSETTINGSWATCHER_H

#include "kvarutil/kvarutil_export.h"
#include "kvarutil/tpath.h"

/// Calls back on the run loop of its thread when one of the settings files it watches was saved.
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

  /// Starts watching the settings file `file` (it need not exist yet), and the file a symbolic link
  /// at its name leads to. True when watched, also when it was already (it is then followed again);
  /// false when its folder, or the folder its link leads to, cannot be watched (missing, no
  /// permission, the system's limit of watches reached) or its links cannot be followed (ELOOP),
  /// with errno saying why, or when `file` is empty or ends in "/". A folder that is removed takes
  /// the watch of its files with it until a folder is at its name again.
  bool watch(const TPath &file);

  /// Stops watching `file`; false when it was not watched.
  bool unwatch(const TPath &file);

  /// Why saves of the watched `file` can no longer be reported: 0 while they can; the errno of the
  /// folder that could not be watched again after a folder of the file, or of the file a link at
  /// its name leads to, was removed or renamed, or the link was pointed where nothing can be
  /// watched (ENOENT for a folder that is not there). Set once, when the loop reads of the change,
  /// and kept until watch() or unwatch(), or until the path leads through folders that can all be
  /// watched again: a folder made again at its name, a link pointed at a file that can be watched
  /// (the file stays watched as far as it can, its links and the missing folder's name included).
  /// -1 when `file` is not watched.
  int error(const TPath &file) const;

  /// Sets how long, in seconds, saves are gathered before the call (0 calls at the loop's next
  /// turn). Takes effect for the next burst.
  void setCoalescingDelay(double seconds);

 private:
  struct Impl;
  Impl *mImpl;  ///< owned
};

#endif
