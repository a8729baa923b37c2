// SPDX-License-Identifier: MIT
/// \file
/// TTimer: coarse periodic callbacks, counted in whole seconds, without a thread of their own.
///
/// A process-wide registry holds the timers that add() creates. One system timer on the run loop
/// (krunloop.h) of the thread that made the first timer wakes the registry every clock period
/// (15 seconds unless setManualClock() sets another) and fires each registered timer whose period
/// has passed; the first pass comes 2 seconds after the system timer is created. A timer therefore
/// never fires more often than once per clock period, and a due timer may wait up to one period.
/// Callbacks run on that thread while it runs its loop (krunloop_run or krunloop_run_until).
/// With manual clocking there is no system timer: the caller calls clock() on its own schedule.
///
/// Firing rule (trigger() and every pass of clock()): an active timer whose callback is not running
/// fires when the wall clock (seconds from time()) has advanced by at least its period since it
/// last fired or was made; the callback gets the user data, its result is ignored, and the time
/// read before the call becomes the last firing time. Setting the wall clock back therefore delays
/// the timers by as much; setting it forward makes them due at the next pass.
///
/// A callback that throws has fired: its timer takes the time as its last firing time, the pass
/// ends there (the removals noted so far are done, the timers after it wait for the next pass) and
/// the exception reaches whoever called clock() or trigger() — through the run loop, the caller of
/// krunloop_run or krunloop_run_until, whose next run goes on clocking as before.
///
/// The registry owns the timers of add(): they live until remove() or removeAll() destroys them
/// (at once, or at the end of a running pass) and callers never delete them. A TTimer made with the
/// constructor belongs to its creator, is never in the registry and fires only through trigger().
/// Timers are not copied. All state is process-wide and unsynchronised: one thread uses it.
#ifndef KVARUTIL_TTIMER_H
#define KVARUTIL_TTIMER_H

#include <cstdint>
#include <vector>

#include "kvarutil/krunloop.h"
#include "kvarutil/kvarutil_export.h"

/// Periodic callbacks in whole seconds, fired by one system timer on a thread's run loop.
class KVARUTIL_API TTimer {
  friend struct TTimerHooks;  ///< the library's own test hooks (ttimer_internal.h)

 public:
  /// Called when a timer fires, with its user data; the result is not used.
  typedef int32_t (*Callback)(void *userData);

  /// A timer outside the registry with the given id and fields. Sets up the system timer if it is
  /// not set up yet (InitializeTimers(false)); the timer's last firing time is now.
  TTimer(int32_t id, int32_t period, Callback callback, void *userData, bool active);
  ~TTimer();
  TTimer(const TTimer &) = delete;
  TTimer &operator=(const TTimer &) = delete;

  int32_t getID() const;        ///< the id add() gave the timer
  bool isActive() const;        ///< the timer fires when it is due
  void setActive(bool active);  ///< lets the timer fire (true) or keeps it from firing
  /// Seconds that must pass between firings; 0 or less fires on every pass.
  ///@{
  int32_t getPeriod() const;
  void setPeriod(int32_t period);
  ///@}

  /// Fires this timer if the firing rule says it is due. Ignores setAllDisabled() and the registry.
  /// Does nothing while this timer's callback is running.
  void trigger();

  // ---- The registry ----

  /// Creates an active or inactive timer in the registry and returns its id: 1, 2, 3 and so on,
  /// negative after the counter passes the largest 32-bit value, and 1 again where it would be 0.
  /// Sets up the system timer when needed. Out of memory throws std::bad_alloc.
  static int32_t add(int32_t period, Callback callback, void *userData, bool active);

  /// Destroys the first registered timer with this id and returns true; false when there is none.
  /// Removing the last timer cancels the system timer. While a pass of clock() runs, the removal is
  /// only noted (true, whether or not the id exists) and done at the end of the pass; the timer may
  /// still fire in the meantime. A timer whose callback is running leaves the registry at once and
  /// is destroyed when its callback returns.
  static bool remove(int32_t id);

  /// Destroys every registered timer and cancels the system timer. While a pass runs, every timer
  /// is made inactive, so none fires for the rest of the pass, and destroyed at its end.
  static void removeAll();

  /// The first registered timer with this id, or null. The registry keeps owning it; the pointer
  /// is valid until the timer is removed.
  static TTimer *getTimer(int32_t id);

  /// One pass: applies the firing rule to every registered timer in the order of add(), including
  /// timers that callbacks add during the pass, then does the removals noted during the pass.
  /// Returns 0 at once, doing nothing, while everything is disabled or when called during a pass
  /// (from a callback). Always 0.
  static int32_t clock();

  /// The system timer's callback: ignores both arguments and calls clock().
  static void MacTTimerClock(krunloop_timer *timer, void *context);

  /// Sets up the system timer unless that is done already and `force` is false: any existing
  /// system timer is cancelled and, in automatic mode, a new one is added to the calling thread's
  /// run loop, first firing 2 seconds from now and then every clock period. A clock period of 0 or
  /// less gives a single pass.
  static void InitializeTimers(bool force);

  /// Cancels and releases the system timer; the next add() or constructor sets up a new one.
  static void cancelSytemTimer();

  /// Chooses manual clocking (`manual` true; `period` is ignored) or automatic clocking with a
  /// clock period of `period` seconds. Changing the mode cancels or creates the system timer at
  /// once; staying in automatic mode keeps the running system timer, and the new period applies
  /// when the next one is created.
  static void setManualClock(bool manual, int32_t period);
  static bool getManualClock();  ///< true under manual clocking

  /// While true, clock() does nothing (removals noted during a pass stay pending); trigger() still
  /// works.
  static void setAllDisabled(bool disabled);

 private:
  // Not exported: the registry's own steps.
  static void removeNoted() __attribute__((visibility("hidden")));
  static void unregister(TTimer *timer) __attribute__((visibility("hidden")));

  int32_t mID;
  bool mbActive;
  bool mbFiring;
  bool
      mbRegistered;  ///< in mTimers; kept in the padding before mPeriod, so the layout is as before
  int32_t mPeriod;
  Callback mCallback;
  void *mUserData;
  int64_t mLastTime;  ///< seconds since the epoch

  static std::vector<TTimer *> mTimers;
  static std::vector<int32_t> mTimersToBeDeleted;  ///< unused; the library exports the name
  static int32_t mNextId;
  static bool mbAllDisabled;
  static bool mbManualClocking;
  static bool mbInitialized;
  static bool mbClockingNow;
  static krunloop_timer *muTimerID;
  static int32_t mClockPeriod;
};

#endif
