// SPDX-License-Identifier: MIT
/// \file
/// The process record and its descriptor map, the daemonizing steps' log lines and the closing of
/// every descriptor, shared by the record functions (c_process.cpp) and the launch
/// (c_process_launch.cpp). Not installed.
#ifndef KVARUTIL_C_PROCESS_INTERNAL_H
#define KVARUTIL_C_PROCESS_INTERNAL_H

#include <sys/types.h>
#include <syslog.h>

#include <cstddef>
#include <cstdint>

// Whether the processes of a launch make their system calls, and start one another, through the
// library's own instructions (x86-64 Linux), so that none of them calls the C library and a
// detached launch's session leader may outlive the launching thread. Elsewhere, and in a build
// configured with KVARUTIL_PORTABLE_LAUNCH (which runs that route on x86-64 to test it), they go
// through the C library's syscall() and clone(), and a detached launch forks the caller.
#if defined(__x86_64__) && !defined(KVARUTIL_PORTABLE_LAUNCH)
#define KVARUTIL_LAUNCH_OWN_CALLS 1
#else
#define KVARUTIL_LAUNCH_OWN_CALLS 0
#endif

namespace kvarutil_process {

constexpr bool kLaunchOwnCalls = KVARUTIL_LAUNCH_OWN_CALLS != 0;

constexpr size_t kLabelBytes = 16;

/// How msg_debug() writes to the system log: its identity, facility and priority.
constexpr char kLogIdentity[] = "ZOT";
constexpr int kLogFacility = LOG_USER;
constexpr int kLogPriority = LOG_CRIT;

/// The daemonizing steps' log lines: the first six follow the process id ("%d%s"), the others stand
/// alone; "%s: can't fork" is kCantForkLine after the log identity, exit_no_hooks()'s line
/// kExitingLine and the code.
constexpr char kUmaskLine[] = " DAEMONIZE: setting umask 0";
constexpr char kSessionParentLine[] = " DAEMONIZE: session parent exiting";
constexpr char kSessionLeaderLine[] = " DAEMONIZE: session new session leader";
constexpr char kTtyParentLine[] = " DAEMONIZE: tty disconnect parent exiting";
constexpr char kTtyChildLine[] = " DAEMONIZE: tty disconnect child";
constexpr char kClosingLine[] = " DAEMONIZE: closing file descriptors";
constexpr char kCantForkLine[] = ": can't fork";
constexpr char kSighupLine[] = "_daemonize: can't ignore SIGHUP";
constexpr char kFileLimitLine[] = "close_file_descriptors: can't get file limit";
constexpr char kUnexpectedLine[] = "unexpected file descriptors ";  ///< then the three numbers
constexpr char kExitingLine[] = "exiting and supressing hooks: ";

struct DescriptorEntry {
  int32_t from;
  int32_t to;
  uint32_t flag;
  char name[kLabelBytes];
  DescriptorEntry *next;
  bool handed;    ///< a launch handed `from` over (it reads 0 since): later launches leave it be
  bool repeated;  ///< an earlier entry not handed over yet hands the same `from`, closed there
};

struct ProcessRecord {
  void *program;
  void *arguments;
  int32_t pid;
  int32_t status;
  int32_t execErrno;  ///< the error number of the last launch's failed exec; 0 when it ran
  DescriptorEntry *map;
  bool observed;  ///< `status` was reported by waitpid() for the current child (false: lost, or
                  ///< none yet)
};

/// Starts the record's program as a child process (the record must have program text) and returns
/// the child's process id in the parent; -1 (errno set) when no child could be created (nothing was
/// started, the map and its descriptors are untouched). `*exec_errno` gets the error number of an
/// exec that failed, 0 when it ran: the child's, or with `detach` the daemon's, which has called
/// exec or failed to by the time this returns. Without `detach` the child runs the program; with
/// it, the child makes a daemon of a grandchild that runs it. The child never returns.
pid_t launch(const ProcessRecord *r, bool detach, bool no_null_descriptors, int32_t *exec_errno);

/// Hands the map's entries that no launch has handed over yet to the calling process: dup2() of
/// from onto to, in map order; an entry whose from equals its to only loses close-on-exec. Makes
/// system calls only, so a child that shares its parent's memory may run it.
[[gnu::no_sanitize_address]] void hand_over(const DescriptorEntry *map);

/// The hard limit of open files: `count` descriptors (kUnlimitedDescriptors for no limit) when
/// `known`.
struct DescriptorLimit {
  bool known;
  uint64_t count;
};
constexpr uint64_t kUnlimitedDescriptors = 1024;

/// Reads the limit. Makes system calls only.
[[gnu::no_sanitize_address]] DescriptorLimit descriptor_limit();

/// Closes every descriptor from `first` below the limit (nothing below 1), or every open one from
/// `first` when the limit is not known: in one close_range() call, else through /proc/self/fd,
/// else one by one up to kUnlimitedDescriptors. Makes system calls only.
[[gnu::no_sanitize_address]] void close_descriptors(DescriptorLimit limit, unsigned first = 0);

/// A system call as the processes of a launch make it: the number, then up to six arguments; the
/// result, or minus the error number.
using SystemCall = long (*)(long number, long a, long b, long c, long d, long e, long f);

/// Test hook, not exported (the tests reach it through the library's static build): from now on
/// the session leader of every detached launch calls `probe` once it has reported the daemon's
/// exec, before its wait for the daemon's end: confined, as code that had taken the leader over
/// would run, and handed the leader's own way of making a system call. Null (the default): none.
/// A session leader forked where KVARUTIL_LAUNCH_OWN_CALLS does not hold has its own copy of
/// memory and never calls it.
void set_leader_probe(void (*probe)(SystemCall call));

}  // namespace kvarutil_process

#endif
