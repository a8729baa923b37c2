/* SPDX-License-Identifier: MIT */
/**
 * \file
 * The flat process functions: start a program as a child process, optionally detached as a daemon,
 * hand it descriptors, and ask later whether it is alive and how it ended.
 *
 * A process record is held by an opaque handle. It owns copies of the program (path or name) and of
 * the argument text, the child's process id (0 while none is known), the raw wait status of the
 * last waitpid() made on it, and a descriptor map: entries (from, to, flag, label) in the order
 * they were added. The child does not get its arguments on the command line: the argument text goes
 * into the child's environment variable "PROCESS_ARGUMENTS" (the caller's environment is left
 * alone), and the argument vector holds only the program's own name. A program inside an
 * application bundle (a path containing ".app" in any letter case) is started through the bundle's
 * "Contents/MacOS/zotopen", handed the path of the bundle's "Contents/MacOS/ZOT".
 *
 * Every function accepts a null handle and then gives PROCESS_NO_RECORD or its neutral result. All
 * diagnostics go to the system log as msg_debug() writes them (a launched child, which shares the
 * caller's memory, sends its lines in that form itself). Records are used by one thread at a time.
 */
#ifndef KVARUTIL_C_PROCESS_H
#define KVARUTIL_C_PROCESS_H

#include <stdint.h>

#include "kvarutil/kvarutil_export.h"

KVARUTIL_EXTERN_C_BEGIN

/** Result codes of the launch, wait and status functions. */
enum {
  PROCESS_EXISTS = 0,           /**< process_status(): the process exists */
  PROCESS_NOT_EXITED = -1,      /**< still running, stopped or killed by a signal; detached */
  PROCESS_EXITED = -2,          /**< ended normally: the exit code is available */
  PROCESS_NO_RECORD = -3,       /**< null handle */
  PROCESS_NO_PID = -4,          /**< the record has no process id */
  PROCESS_NO_CHILD = -5,        /**< process_execute(): no child process could be created */
  PROCESS_NO_SUCH_PROCESS = -6  /**< process_status(): no such process */
};

/** Bits of process_wait()'s options that are passed on to waitpid() (WNOHANG and WUNTRACED). */
enum { PROCESS_WAIT_NO_HANG = 1, PROCESS_WAIT_STOPPED = 2 };

/* ---- Records ---- */

/** Returns a new record with copies of the string records `program` and `arguments` (c_str.h; a
 * null handle stays absent), pid 0 and an empty map; null when memory runs out. The caller releases
 * it with process_uninit(). */
KVARUTIL_API void *process_init(void *program, void *arguments);

/** Returns a new record that observes the existing process `pid`: no program, no arguments, empty
 * map; null when memory runs out. Release it with process_uninit(). */
KVARUTIL_API void *process_from_pid(int32_t pid);

/** The record's process id: 0 while none is known, and for a null handle. */
KVARUTIL_API int32_t process_pid(void *record);

/** Releases both strings, every map entry and the record. Accepts a null handle. */
KVARUTIL_API void process_uninit(void *record);

/* ---- Descriptor map ---- */

/** Hands the parent's descriptor `from` to the child as descriptor `to`. An entry with the same
 * from and to that no launch has handed over yet only gets its flag replaced; otherwise a new entry
 * with `label` (NUL-terminated, at most 16 bytes are kept; null or empty: no label) is appended.
 * The flag is kept and never read. Returns 0; PROCESS_NO_RECORD for a null handle, -1 (nothing
 * added) when memory runs out. */
KVARUTIL_API int32_t process_map_descriptor(void *record, int32_t from, int32_t to, uint32_t flag,
                                            const char *label);

/** Looks up the first entry whose label equals `label` in its first 16 bytes and stores its to /
 * from descriptor in `*descriptor`. Returns 1 when found; 0, leaving `*descriptor` untouched, when
 * no entry has that label, when `label` is null or empty, or for a null handle or output pointer.
 */
/**@{*/
KVARUTIL_API int32_t process_get_to_descriptor(void *record, const char *label,
                                               int32_t *descriptor);
KVARUTIL_API int32_t process_get_from_descriptor(void *record, const char *label,
                                                 int32_t *descriptor);
/**@}*/

/** Releases every map entry; the map becomes empty. The descriptors themselves are not closed. */
KVARUTIL_API void process_clear_descriptor_map(void *record);

/** The two halves of the hand-over. In the child: dup2() every entry's from descriptor onto its to
 * descriptor, in map order (an entry whose from equals its to keeps the descriptor across exec). In
 * the parent after a launch: close every entry's from descriptor (once, when several entries hand
 * the same one) and set that field to 0. */
/**@{*/
KVARUTIL_API void private_process_dup_descriptors(void *record);
KVARUTIL_API void private_process_close_from_descriptors(void *record);
/**@}*/

/* ---- Launching and waiting ---- */

/** Starts the record's program as a child process and returns in the parent only. The file run, its
 * argument vector and its environment (the caller's, with "PROCESS_ARGUMENTS" set to the argument
 * text, empty when absent) are prepared before the child exists; the child applies the descriptor
 * map, logs "%d Execing %s" and "%d with argument: %s" per entry (its own process id), and
 * executes the file, searched for in PATH as execvp() does when it has no "/" (a file without a
 * "#!" line runs through /bin/sh). A child whose exec fails logs "!!!! exec failed with result: -1"
 * and ends at once with exit code 255; process_exec_errno() then gives the exec's error number. In
 * the parent the map's from descriptors are closed and read 0.
 *
 * Every process between the caller and the program's exec shares the caller's memory (nothing is
 * copied, so the cost does not depend on the caller's size) and calls no function of the C library,
 * so other threads may go on allocating, logging and forking meanwhile, but not change the
 * environment (setenv, putenv, unsetenv, as for getenv()): the launch reads it, and PATH, in the
 * calling thread. The calling thread waits with all signals blocked, and those processes run none
 * of the caller's signal handlers (caught signals are reset to their defaults before the caller's
 * mask is restored for the program). A launch allocates, so it is never made from a signal
 * handler.
 *
 * Without `detach`, the call waits until the child has called exec or ended, then makes one
 * non-blocking wait: PROCESS_EXITED when the child has already ended normally, else
 * PROCESS_NOT_EXITED. With `detach` the child makes the steps of _daemonize() (with
 * `no_null_descriptors`), so that a grandchild in a new session runs the program while the session
 * leader between them waits for it; the call returns once that daemon has called exec or failed to
 * (process_exec_errno() reports the daemon's exec) and the child has ended with status 0, and gives
 * PROCESS_NOT_EXITED. The record keeps that first child's id and status. The session leader runs in
 * the caller's memory until the daemon ends (as a forked one would hold a copy of it), and the
 * library stays loaded from then on. The leader keeps the user, limits and system-call filters
 * the caller had at the launch while it shares the caller's memory, so code that takes over a
 * caller that has since dropped privileges can take over the leader too; but before the call
 * returns the leader confines itself with a system-call filter to waiting for the daemon, writing
 * its last log line on the log socket of the launch and ending: any other system call ends it with
 * SIGSYS, and the daemon goes on. Where the system has no system-call filters, or a filter of the
 * caller's makes the leader's fail, it goes on unconfined. PROCESS_NO_RECORD for a null handle;
 * PROCESS_NO_CHILD when the record has no program text or the child cannot be created (nothing
 * started: pid, status, exec error number and map are unchanged, the from descriptors stay open, no
 * other child of the caller is waited for).
 *
 * All of the above holds on x86-64. On other architectures the child of a launch that does not
 * detach makes its system calls through the C library's syscall() (as posix_spawn()'s child does),
 * and a detached launch forks the caller and makes a daemon of the copy through _daemonize(), as
 * that function describes: its cost grows with the caller's size, its first child can hang in a
 * lock that another thread held at the fork (beside threads that log), and the call returns once
 * that child has forked the session leader, before the daemon's exec, so process_exec_errno()
 * gives 0 for it. */
KVARUTIL_API int32_t process_execute(void *record, int32_t detach, int32_t no_null_descriptors);

/** The error number of the last launch's exec when it failed (ENOENT: no such program; EACCES: not
 * executable, or a folder), as execvp() would leave it: the child's exec, or for a detached launch
 * the daemon's. 0 when the exec ran (a script without "#!" counts as run by /bin/sh), before any
 * launch, for a null handle, when a detached launch's first child was killed before the daemon's
 * exec, and for every detached launch off x86-64 (see process_execute()). It tells a program that
 * could not run from one that ended with 255 itself. */
KVARUTIL_API int32_t process_exec_errno(void *record);

/** Waits for the record's child with waitpid() and the options' PROCESS_WAIT_NO_HANG and
 * PROCESS_WAIT_STOPPED bits (0 blocks until the child changes state), storing the status it
 * reports. PROCESS_EXITED when a status reported for this child shows a normal end, else
 * PROCESS_NOT_EXITED (also still running). A child reaped earlier through this record is judged by
 * the status stored then; a status never reported here (SIGCHLD set to SIG_IGN, so the system
 * discards it; the child reaped elsewhere; a process that is not the caller's child) is never a
 * normal end. PROCESS_NO_RECORD for a null handle, PROCESS_NO_PID without a process id. */
KVARUTIL_API int32_t process_wait(void *record, int32_t options);

/** The exit code (0 to 255) of a child that ended normally, from a non-blocking wait or the status
 * stored by an earlier one; 0 while it runs, after a signal, when its status was lost (as for
 * process_wait()), or without a process id; PROCESS_NO_RECORD for a null handle. */
KVARUTIL_API int32_t process_exit_code(void *record);

/** Whether the record's process exists, tested with signal 0: PROCESS_EXISTS (also when signalling
 * is not permitted, and, after logging, for an unexpected error) or PROCESS_NO_SUCH_PROCESS (also
 * for a negative id). PROCESS_NO_PID without a process id, PROCESS_NO_RECORD for a null handle. */
KVARUTIL_API int32_t process_status(void *record);

/** Returns a new string record with the arguments of the command-line text `text`, joined by single
 * carriage returns. Space and tab separate arguments; an argument starting with a double or single
 * quote runs to the next such quote (which ends it even when letters follow); a quote inside a
 * plain word is an ordinary byte; there is no escape; empty arguments are dropped. Arguments of any
 * length are kept whole. No arguments (also a null handle or a record without text) give a record
 * without text. The caller releases the result with str_uninit(); null only when memory runs out.
 */
KVARUTIL_API void *process_split_arguments(void *text);

/* ---- Daemonizing and leaving ---- */

/** Closes every descriptor from 0 below the hard limit of open files (an unlimited one counts as
 * 1024), in one call where the system allows. When the limit cannot be read, "%s: can't get file
 * limit" is logged and every open descriptor is closed. */
KVARUTIL_API void close_file_descriptors(void);

/** Turns the caller into a daemon and returns only in it: umask 0; a fork whose parent ends through
 * exit_no_hooks(0); a new session with SIGHUP ignored; a second fork whose parent (the session
 * leader) closes its descriptors and waits until the daemon has ended, then ends through
 * exit_no_hooks(0). The daemon closes all descriptors, puts 0, 1 and 2 on "/dev/null" unless
 * `no_null_descriptors` is set (any other numbers end it through exit_no_hooks(1)), and opens the
 * system log as `identity` (which must stay valid) with the daemon facility. A failed fork is
 * logged and the caller goes on as the next stage.
 *
 * Not safe in a process that has other threads: each stage is a fork() that copies only the
 * calling thread, and then logs, and the daemon goes on in the caller's code, whereas POSIX allows
 * the child of a multi-threaded process only async-signal-safe calls until it executes a program;
 * a lock another thread held at a fork (the system log's, the allocator's) stays held in the child
 * for good. To run a program as a daemon from such a process, make a detached launch
 * (process_execute() with `detach`), which calls no function of the C library before the exec. */
KVARUTIL_API void _daemonize(const char *identity, int32_t no_null_descriptors);

/** Ends the process without exit handlers, exit hooks or stream flushes: logs the code and replaces
 * the process with "/usr/bin/true" (code 0: status 0) or "/usr/bin/false" (any other code: status
 * 1). If that fails, logs the error number and aborts. */
KVARUTIL_API void exit_no_hooks(int32_t code) __attribute__((noreturn));

/** Write a printf-style message to the system log at critical priority, with the identity "ZOT",
 * the process id and the user facility; the log is opened and closed around each message.
 * err_quit() returns like msg_debug(). */
/**@{*/
KVARUTIL_API void msg_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
KVARUTIL_API void err_quit(const char *format, ...) __attribute__((format(printf, 1, 2)));
/**@}*/

KVARUTIL_EXTERN_C_END

#endif
