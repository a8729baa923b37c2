/* SPDX-License-Identifier: MIT */
/**
 * \file
 * Named locks: POSIX named semaphores used as cross-process locks, with per-record hold counts.
 *
 * A lock record is held by an opaque handle. Its semaphore has the value 1 while the lock is free
 * and 0 while some process holds it. One record counts nested acquisitions: it gives the lock back
 * to other processes only when its last hold is released. A record is used by one thread at a time;
 * threads of one process that must exclude each other open a record each. Beside the semaphore a
 * holder table ("<name>.lck" in the same place) records which step each open record of this library
 * is at, so that when a process dies holding the lock, the next process of this library that waits
 * for it takes the hold over; a live holder, and a program that takes the bare semaphore, are never
 * overtaken. Every function accepts a null handle with a neutral result (nothing done, -1 for
 * acquisitions, null for lock_name). */
#ifndef KVARUTIL_C_LOCK_H
#define KVARUTIL_C_LOCK_H

#include <stdint.h>

#include "kvarutil/kvarutil_export.h"

KVARUTIL_EXTERN_C_BEGIN

/** What lock_state() knows of a lock. */
static const int32_t LOCK_MISSING = -1;       /**< no such semaphore, or it cannot be opened */
static const int32_t LOCK_FREE = 0;           /**< the semaphore is free */
static const int32_t LOCK_HELD = 1;           /**< held by a live process of this library */
static const int32_t LOCK_HELD_ELSEWHERE = 2; /**< taken by a process unknown to this library */
static const int32_t LOCK_LEFT_BY_DEAD = 3; /**< held by a process of this library that has died */
static const int32_t LOCK_UNUSABLE = 4;     /**< what is at the name is no semaphore: not used */

/** Trace switch of the lock functions, 0 when the library is loaded. While it is non-zero they
 * print their trace lines, each starting with the process id, to standard output. The library only
 * reads it. */
KVARUTIL_API extern int32_t Debug;

/** Returns a new lock record for the semaphore `name`, handed to the system unchanged. The existing
 * semaphore is opened; when it is missing (or cannot be opened for access) and `open_only` is 0, it
 * is created with permission bits 0640 and the value 1, or 0 when `acquire` is non-zero. With
 * `acquire` non-zero the record holds the lock when this returns, waiting for it without limit when
 * the semaphore already existed. A failure to open still gives a record: an invalid one, whose
 * lock_errno() is the system's error number (a null name is refused as the empty name; a link at
 * the name gives ELOOP, and a file there that is no semaphore, such as an empty one, EINVAL). A
 * semaphore of another user is used as it is: lock_private() tells. The caller releases the record
 * with lock_uninit(). Null only when memory runs out. */
KVARUTIL_API void *lock_init(const char *name, int32_t open_only, int32_t acquire);

/** Takes the lock or, when the record already holds it, counts one more hold. `limit` is in
 * microseconds: 0 waits without limit; any other value gives up once that much time, rounded up to
 * whole steps of 100, has passed on the monotonic clock (a limit up to 100, or a negative one,
 * waits 100). The wait sleeps in the kernel and wakes at once when a record of this library gives
 * the lock back; it also takes over the hold of a holder that died (lock_state()). A record that
 * found its holder table full (255 records of the name open at once) waits until an entry is free,
 * rather than hold the lock where its death would not be seen.
 * Returns 0 when the lock is held, -1 on time-out, on failure or for an invalid record; a failure
 * leaves the record as it was. */
KVARUTIL_API int32_t lock_acquire(void *lock, int64_t limit);

/** As lock_acquire() but without waiting: 0 when the lock is held (or one more hold was counted),
 * -1 when another process holds it, the attempt failed, the record is invalid or it has no entry in
 * a full holder table. */
KVARUTIL_API int32_t lock_acquire_if_available(void *lock);

/** Gives back one hold; the last one posts the semaphore for other processes. A release of a record
 * that holds nothing (an invalid record included) is a programming error: it is traced and reported
 * as the assertion "pl->acquired > 0", and neither the count nor the semaphore changes. */
KVARUTIL_API void lock_release(void *lock);

/** Releases the record: when it holds the lock, however many nested holds it counts, the semaphore
 * is posted once; then the semaphore handle is closed and the record's memory freed. The
 * semaphore's name stays in the system. */
KVARUTIL_API void lock_uninit(void *lock);

/** Removes the semaphore's name and its holder table from the system (traced; a failure of the
 * semaphore's removal is traced too). Processes that
 * have it open keep using it; a later lock_init() of the name creates a new semaphore. Nothing is
 * closed or released. An invalid record does nothing. */
KVARUTIL_API void lock_destroy(void *lock);

/** 0 when the record's semaphore is open; otherwise the system's error number from lock_init().
 * EINVAL for a null handle. */
KVARUTIL_API int32_t lock_errno(void *lock);

/** Returns a new string record with the name the lock was created with, as ASCII (each byte from
 * 0x80 upward is '?'). The caller releases it with str_uninit(). Null for a null handle. */
KVARUTIL_API void *lock_name(void *lock);

/** What is known of the lock `name` without taking it: LOCK_FREE, LOCK_HELD (by a live process of
 * this library), LOCK_HELD_ELSEWHERE (taken by a process this library has no record of: another
 * program, or one of this library between two of its steps), LOCK_LEFT_BY_DEAD (taken by a process
 * of this library that has died; the next process of this library that waits for it takes the hold
 * over), LOCK_UNUSABLE (a file is at the name that is no semaphore: a link, a pipe, a file of the
 * wrong size) or LOCK_MISSING. `holder`, when not null, receives the holder's process id for
 * LOCK_HELD and LOCK_LEFT_BY_DEAD, and 0 otherwise. Nothing is created. */
KVARUTIL_API int32_t lock_state(const char *name, int64_t *holder);

/** Whether the lock `name` is this user's alone: 1 when its semaphore and its holder table (or the
 * table the next opener makes, when there is none yet) are plain files of this user that no one
 * else may write, under one name each, so that no other user can take it, give it back, remove its
 * hold or wedge it, and a holder that dies is taken over; 0 when they are not (another user made
 * one of them first, or may write it). `owner`, when not null, receives the user id the semaphore
 * belongs to, and -1 when there is none. -1 with errno set when no semaphore can be opened: ENOENT
 * when there is none, EINVAL when what is there is no semaphore. Nothing is created. */
KVARUTIL_API int32_t lock_private(const char *name, int64_t *owner);

/** Removes the semaphore `name` and its holder table from the system, as lock_destroy() does for a
 * record: 0 when the semaphore was removed, -1 with errno set when it was not (ENOENT: missing). */
KVARUTIL_API int32_t lock_remove(const char *name);

/** Removes the semaphore `name` and its holder table, as lock_remove() does, but only when both
 * are this user's and the lock is not in use: no live process of this library has it open and no
 * process holds it (a hold left by a process that died holds nothing). 0 when they were removed;
 * -1 with errno set otherwise, and nothing removed: EBUSY when the lock is in use (`user`, when not
 * null, receives the process id of the holder or of a process that has it open, 0 when unknown),
 * EPERM when it is another user's, ENOENT when there is neither. A record of this library opened
 * meanwhile opens the name again once the lock is gone: it never holds the removed one. */
KVARUTIL_API int32_t lock_clean(const char *name, int64_t *user);

/** Calls `visit(name, context)` for every lock of this library that belongs to this user, in byte
 * order of the names, `name` being what lock_init() takes: each semaphore of this user that has
 * its holder table beside it, and each table of this user whose semaphore is gone. A semaphore
 * without a table, and a file named like a table but without its size, are not visited (they may
 * be another program's). Returns the number visited, or -1
 * with errno set when the system's folder of semaphores cannot be read (EINVAL for a null
 * `visit`). */
KVARUTIL_API int32_t lock_each_own(void (*visit)(const char *name, void *context), void *context);

KVARUTIL_EXTERN_C_END

#endif
