/* SPDX-License-Identifier: MIT */
/**
 * \file
 * A small run loop per thread, with repeating timers: the event loop that drives TTimer.
 *
 * Every thread has one loop, made on first use, with one mode (the default mode). The loop holds
 * timers; while a thread runs its loop (krunloop_run, krunloop_run_until) it sleeps until the next
 * timer is due, calls that timer's callback on the same thread, and goes on until it is stopped,
 * reaches its time limit, or holds no timer any more. Nothing fires while the loop is not run.
 *
 * Clock. Times are absolute seconds on the system's monotonic clock (CLOCK_MONOTONIC), as given by
 * krunloop_now(), and the loop waits on that clock too. Setting the wall clock forward or back
 * therefore neither fires timers early nor holds them back. Callers that work in wall-clock time
 * (TTimer keeps its timers' last firing times in seconds from time()) read that clock themselves.
 *
 * Timers are reference counted. krunloop_timer_create() gives the caller one reference, released
 * with krunloop_timer_release(); a loop holding the timer keeps one more until the timer is
 * invalidated (or the thread ends), and a firing timer is kept alive until its callback returns, so
 * a callback may invalidate and release its own timer.
 *
 * A C++ callback that throws has fired: its timer is settled as after a normal return (a repeating
 * timer waits for its next firing, a one-shot timer is invalidated), the run it was called from
 * ends and the exception reaches that run's caller. The loop is left as before the run, so the
 * next run fires the remaining timers normally.
 *
 * Threads: a loop is run, and its timers added, invalidated and released, only by its own thread;
 * nothing here is synchronised. */
#ifndef KVARUTIL_KRUNLOOP_H
#define KVARUTIL_KRUNLOOP_H

#include "kvarutil/kvarutil_export.h"

KVARUTIL_EXTERN_C_BEGIN

/** A run-loop timer, held by an opaque handle. */
typedef struct krunloop_timer krunloop_timer;

/** Called on the loop's thread when `timer` fires, with the context given at creation. */
typedef void (*krunloop_timer_callback)(krunloop_timer *timer, void *context);

/** Why krunloop_run() or krunloop_run_until() returned. */
enum {
  KRUNLOOP_FINISHED = 1, /**< the loop holds no timer that can fire (at the start or later) */
  KRUNLOOP_STOPPED = 2,  /**< krunloop_stop() was called while this run was the innermost */
  KRUNLOOP_TIMED_OUT = 3 /* the time limit of krunloop_run_until() was reached */
};

/* ---- Time ---- */

/** The current absolute time in seconds on the monotonic clock. Only differences between two
 * readings mean anything; the origin is unspecified. */
KVARUTIL_API double krunloop_now(void);

/* ---- Timers ---- */

/** Returns a new timer that first fires at absolute time `first_fire` (krunloop_now() scale; a time
 * already past, or NaN, fires at the next turn of the loop) and then every `interval` seconds,
 * calling `callback` with the timer and `context` (not owned). An interval of 0 or less makes a
 * timer that fires once and then invalidates itself. Missed firings are not made up: after a late
 * firing the next one is the first multiple of the interval that lies in the future. Where the
 * multiples cannot tell one from the time of the firing (a first firing infinitely early, or an
 * interval below the clock's resolution), the next one is an interval after the firing, or the
 * next time the clock can tell; either way a timer fires at most once per turn of the loop. The
 * caller owns one reference and releases it with krunloop_timer_release(). Null when `callback` is
 * null or there is no memory. */
KVARUTIL_API krunloop_timer *krunloop_timer_create(double first_fire, double interval,
                                                   krunloop_timer_callback callback, void *context);

/** Adds `timer` to the calling thread's loop, in its default mode; the loop takes a reference.
 * 0 on success (also when the timer is already in this loop); -1 when the timer is null, was
 * invalidated, belongs to another thread's loop, or there is no memory. */
KVARUTIL_API int krunloop_add_timer(krunloop_timer *timer);

/** Stops `timer` for good: it never fires again, its loop drops it and the loop's reference. Safe
 * to call more than once and from the timer's own callback. Null is ignored. */
KVARUTIL_API void krunloop_timer_invalidate(krunloop_timer *timer);

/** Releases the caller's reference. A timer still in a loop keeps firing until it is invalidated;
 * the record is freed when its last reference goes. Null is ignored. */
KVARUTIL_API void krunloop_timer_release(krunloop_timer *timer);

/* ---- Running the calling thread's loop ---- */

/** Runs the calling thread's loop until krunloop_stop() or until it holds no timer that can fire.
 * Runs may nest (a callback may run the loop again); a timer whose callback is running does not
 * fire in the nested run, so a nested run whose loop holds only firing timers finishes at once.
 * Returns KRUNLOOP_FINISHED or KRUNLOOP_STOPPED. */
KVARUTIL_API int krunloop_run(void);

/** As krunloop_run(), but returns KRUNLOOP_TIMED_OUT once absolute time `limit` is reached. A limit
 * already past still fires the timers that are due now, once. */
KVARUTIL_API int krunloop_run_until(double limit);

/** Makes the innermost running krunloop_run()/krunloop_run_until() of the calling thread return
 * KRUNLOOP_STOPPED after the current callback. Ignored when the thread is not running its loop. */
KVARUTIL_API void krunloop_stop(void);

/* ---- Driving the loop from another event loop ---- */

/** A descriptor of the calling thread's loop that polls readable while one of its timers is due (an
 * epoll set, usable with poll, epoll, or any loop that watches descriptors for reading), so that a
 * program's own event loop can drive the timers: when it is readable, call krunloop_dispatch(). It
 * is made on the first call, close-on-exec, and stays the same until the thread ends, which closes
 * it; the caller never closes it. A child made by fork() does not share it: there the first call
 * makes the child's own. It follows every change of the timers (adding, invalidating,
 * firing, runs of krunloop_run), so both ways of running may be mixed on one thread. -1 when the
 * system refuses to make it. */
KVARUTIL_API int krunloop_fd(void);

/** Runs what is due on the calling thread's loop without waiting: the callbacks of the timers due
 * now, earliest first, as one turn of krunloop_run() would. Returns how many callbacks ran (0 when
 * nothing was due). krunloop_stop() from a callback ends the dispatch after that callback; the
 * timers still due keep the descriptor of krunloop_fd() readable. */
KVARUTIL_API int krunloop_dispatch(void);

KVARUTIL_EXTERN_C_END

#endif
