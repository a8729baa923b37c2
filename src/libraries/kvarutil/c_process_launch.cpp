// SPDX-License-Identifier: MIT
// Starting a child process: everything the processes of a launch need, prepared in the parent, and
// the steps of those processes up to the program's exec.
//
// Divisions, in order: system calls made inline; the launch prepared in the parent (file, argument
// vector, environment, program search, log lines, log socket), written into a region of its own;
// the log lines; closing every descriptor; the child of a launch that does not detach; the three
// processes of a detached launch and the regions that session leaders still use, or, where the
// system calls are not made inline, the detached launch by fork; the launch.
//
// Every process of a launch, up to the program's exec, runs in the caller's memory (clone with
// CLONE_VM, as the C library's posix_spawn() does), so nothing of the caller is copied and the cost
// does not grow with the caller's size. Such a process must not disturb the caller: it allocates
// nothing, takes no lock and calls no function of the C library (each system call is made inline,
// so neither lazy binding nor a sanitizer's interceptor runs in it, and no lock that another thread
// of the caller holds can stop it). It reads the region the parent wrote for the launch (a mapping
// of its own: the plan, then the stacks) and writes only to its stack there and to the words of the
// region that report back.
//
// A launch that does not detach has one such process, the child, started with CLONE_VFORK: the
// calling thread sleeps until the child has called exec or ended. The child's steps, and why each
// is safe:
//  1. Every caught signal back to its default (one query, and a set where the handler is the
//     parent's). The child has its own copy of the handler table (no CLONE_SIGHAND), so the
//     parent's handlers stay. All signals are blocked from before the clone until step 4, so no
//     handler of the parent can run on the child's stack in the parent's memory.
//  2. The descriptor map (dup3, fcntl): the descriptor table is the child's own copy.
//  3. The log lines. The process id and the clock are system calls; the time stamp is integer
//     arithmetic on the local-time offset taken in the parent; each line is one sendmsg() of pieces
//     formatted in the parent and on the child's stack, to a system-log socket connected in the
//     parent (close-on-exec). The lines are those msg_debug() would write from the child.
//  4. The caller's signal mask, which the program inherits, restored: a signal arriving from now on
//     meets only default actions.
//  5. execve() of each candidate of the program search, planned in the parent as execvp() searches
//     (a file without a "#!" line runs through /bin/sh with the same arguments).
//  6. When none runs: the failure line, the exec's error number into the region, exit_group(255).
//
// A detached launch has three, which make _daemonize()'s steps and log its lines as the child
// does (the end of a stage is its "exiting and supressing hooks" line and exit_group(), which runs
// no exit processing either):
//  - the first stage, the caller's child (CLONE_VFORK): steps 1 and 2; umask 0; the session leader
//    (CLONE_VM alone, so that it may outlive the first stage); then a wait on the leader's word in
//    the region until the leader reports that the daemon has called exec or ended (or the leader
//    has ended); its lines; status 0;
//  - the session leader: a new session, SIGHUP ignored, the daemon (CLONE_VM and
//    CLONE_CHILD_CLEARTID: the kernel clears the daemon's word in the region at its exec or end);
//    while the daemon goes on to its exec, the caller's signal mask, every descriptor closed but
//    the log socket, moved to 0, and its confinement (its division says to what); a wait on the
//    daemon's word; the report; a wait until the daemon has ended; its last line; status 0;
//  - the daemon: every descriptor closed, 0 to 2 on /dev/null unless asked not to (other numbers
//    end it with status 1), then steps 3 to 6 on a log socket connected anew.
// So when process_execute() returns, the daemon has called exec or failed to (its error number is
// in the region), and only the session leader still runs in the caller's memory. From its report
// on it reads the region and the library's code only (and the tests' probe, set_leader_probe()),
// never the caller's heap (of the region, its header, the texts first in the plan and its stack:
// the caller gives back the rest), and it runs on a thread pointer of its own (CLONE_SETTLS: a
// block of the region), so that nothing it runs reads the launching thread's, which may be gone by
// then. The caller keeps the region while the leader lives: the kernel clears the leader's word
// when the leader ends (CLONE_CHILD_CLEARTID), and the next detached launch unmaps every region
// whose words it finds cleared; the library stays loaded from the first detached launch on
// (RTLD_NODELETE), so that the leader's code does too. A leader holds the caller's memory until it
// ends, as a forked one holds a copy of it, but copies nothing.
//
// Windows. The other threads of the parent go on meanwhile: they may allocate, log, fork or change
// signal handlers; none of it reaches what the processes read (the region belongs to the launch)
// or their handler tables (copied at each clone). The environment is the exception: the parent
// copies it into the region, and no other thread may change it meanwhile, as during a getenv().
// The working folder is each process's own copy from its clone on, so a relative program path is
// found where it was then. The preparation allocates: a launch is never made from a signal
// handler. A signal for the parent waits in the calling thread's mask or goes to another thread. A
// signal for a process of the launch (one sent to its process group) waits until the caller's mask
// is restored, or meets a default action after step 1: it may end the process, as it would end
// the program, but never runs a handler. What a death leaves:
//  - the child of a launch that does not detach, or the daemon, dying before its exec: a child
//    ended by a signal (the session leader waits for the daemon as for any other);
//  - the first stage dying (only SIGKILL can): the caller's wait reports it killed, and the caller
//    keeps the region for a leader that may have started; killed before it started one, it leaves
//    its region mapped for good (the word is never cleared);
//  - the session leader dying (a signal, or SIGSYS for a call its confinement refuses): the kernel
//    clears its word, which wakes the first stage; a daemon it started goes on (the system reaps
//    it), and the region is kept until the daemon has called exec or ended, which clears a word of
//    the daemon's (CLONE_CHILD_CLEARTID as well); then the next detached launch unmaps it.
// A failed clone starts nothing. Inside a detached launch, the stage that cannot start the next one
// logs "%s: can't fork" and goes on as that one, as _daemonize() does.
//
// The system calls made inline, and the start of each process, are a few instructions of x86-64
// assembly. Elsewhere (KVARUTIL_LAUNCH_OWN_CALLS, c_process_internal.h) they are the C library's
// syscall() and clone(), which write errno in the thread block of the thread whose pointer the
// process carries: harmless in the child of a launch that does not detach, whose launching thread
// waits meanwhile (as the C library's posix_spawn() child does), but not in a session leader that
// may outlive that thread. There a detached launch forks the caller instead (its division says
// what that costs).
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kvarutil/c_path.h"
#include "kvarutil/c_process.h"
#include "kvarutil/internal/c_process_internal.h"
#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_internal.h"

extern char **environ;

namespace kvarutil_process {
namespace {

// ---- System calls made inline ----
//
// Every function a process of a launch runs carries [[gnu::no_sanitize_address]]: the address
// sanitizer would otherwise poison the shadow of their stack frames, which the parent shares and
// nobody clears once the process has called exec.

template <typename T>
[[gnu::no_sanitize_address]] long arg(T *pointer) {
  return reinterpret_cast<long>(pointer);
}

#if KVARUTIL_LAUNCH_OWN_CALLS
static_assert(sizeof(long) == 8 && sizeof(void *) == 8, "the system calls below are x86-64's");

// The system call `number` with up to six arguments: its result, or minus the error number.
[[gnu::no_sanitize_address]] long system_call(long number, long a = 0, long b = 0, long c = 0,
                                              long d = 0, long e = 0, long f = 0) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
}

// Starts a process with the clone flags `flags` (its end signalled with SIGCHLD) that runs
// `entry(data)` on the stack ending at `stack_top` and leaves with exit(entry's result);
// `child_tid` and `tls` as clone() takes them for CLONE_CHILD_CLEARTID and CLONE_SETTLS. Returns
// the new process's id, or minus the error number.
[[gnu::no_sanitize_address]] long start_process(unsigned long flags, char *stack_top,
                                                int *child_tid, void *tls, int (*entry)(void *),
                                                void *data) {
  // `data` is the one word on the new stack: once it is popped, the stack is aligned as a call
  // expects it.
  const uintptr_t aligned = reinterpret_cast<uintptr_t>(stack_top) & ~uintptr_t(15);
  void **sp = reinterpret_cast<void **>(aligned - sizeof(void *));
  *sp = data;
  register long r10 __asm__("r10") = arg(child_tid);
  register long r8 __asm__("r8") = arg(tls);
  register long r9 __asm__("r9") = reinterpret_cast<long>(entry);
  long result;
  __asm__ volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xor %%ebp, %%ebp\n\t"
      "pop %%rdi\n\t"
      "call *%%r9\n\t"
      "mov %%eax, %%edi\n\t"
      "mov %[exit], %%eax\n\t"
      "syscall\n\t"
      "hlt\n"
      "1:"
      : "=a"(result)
      : "a"(SYS_clone), "D"(flags | SIGCHLD), "S"(sp), "d"(0L), "r"(r10), "r"(r8),
        "r"(r9), [exit] "i"(SYS_exit)
      : "rcx", "r11", "memory");
  return result;
}
#else
// The system call `number` with up to six arguments, through syscall(): its result, or minus the
// error number.
[[gnu::no_sanitize_address]] long system_call(long number, long a = 0, long b = 0, long c = 0,
                                              long d = 0, long e = 0, long f = 0) {
  const long result = syscall(number, a, b, c, d, e, f);
  return result == -1 ? -errno : result;
}

// start_process() as the x86-64 one above gives it, through clone().
[[gnu::no_sanitize_address]] long start_process(unsigned long flags, char *stack_top,
                                                int *child_tid, void *tls, int (*entry)(void *),
                                                void *data) {
  const int pid = clone(entry, stack_top, static_cast<int>(flags | SIGCHLD), data, nullptr, tls,
                        child_tid);
  return pid < 0 ? -errno : pid;
}
#endif

// The kernel's signal set (64 signals) and its disposition record (handler first; the rest is left
// 0 for the default and for ignoring).
constexpr long kSignalSetBytes = 8;
constexpr int kLastSignal = 64;
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  uint64_t mask;
};

[[gnu::no_sanitize_address]] long set_disposition(int signal, void (*handler)(int)) {
  KernelSigaction action;
  action.handler = reinterpret_cast<unsigned long>(handler);
  action.flags = 0;
  action.restorer = 0;
  action.mask = 0;
  return system_call(SYS_rt_sigaction, signal, arg(&action), 0, kSignalSetBytes);
}

constexpr int kExecFailed = 255;  // the exit code of a child whose exec failed (-1 as a byte)
constexpr int kUnexpectedPriority = LOG_ERR;

// ---- The launch prepared in the parent ----

// A text the processes read without a library call.
struct Text {
  const char *data;
  size_t size;
};

constexpr Text kNoText{"", 0};

// How the processes of a launch log: the pieces syslog() would send for msg_debug() (and for the
// daemon's error line), which of the two priorities setlogmask() lets through, and the local-time
// offset of the stamps.
struct LogPlan {
  Text priority;       // "<10>": the priority and facility of msg_debug()
  Text identity;       // "ZOT["
  Text errorPriority;  // "<11>": LOG_ERR, in the facility syslog() keeps from msg_debug()
  Text errorIdentity;  // "NAME[": the program's name, syslog()'s identity after closelog()
  Text identityEnd;    // "]: "
  bool critical;       // msg_debug()'s priority is let through
  bool error;          // LOG_ERR is
  long utcOffset;      // seconds east of UTC
};

// A socket connected to the system log; `fd` -1: none.
struct LogSocket {
  int fd;
  bool stream;  // a stream socket: each message ends with its NUL
  bool plain;   // each line is one writev(), which names no address and carries no control data,
                // by a process that ignores SIGPIPE: a confined session leader's only call on it
};

// What the processes of a launch read.
struct ChildPlan {
  char *const *argv;  // at most two entries and the null
  char *const *envp;
  char *const *candidates;  // the paths the program search tries, in order
  size_t candidateCount;
  int searchError;    // execvp()'s error number when there is no candidate
  const Text *lines;  // what follows the process id in each line before the exec
  size_t lineCount;
  Text failure;                // the line after a failed exec (no process id in front)
  Text cantFork;               // "BASE: can't fork"
  Text exitingZero;            // "exiting and supressing hooks: 0"
  Text exitingOne;             // ... ": 1"
  size_t leaderBytes;          // the texts first in the plan, which a leader reads after its report
  const DescriptorEntry *map;  // in the caller's heap: the first process hands it over
  LogPlan log;
  LogSocket socket;     // connected in the parent
  uint64_t callerMask;  // the signal mask to restore before the exec
  bool noNullDescriptors;
};

// The values of the session leader's word.
constexpr int kLeaderEnded = 0;     // also written by the kernel when the leader ends
constexpr int kLeaderStarting = 1;  // the daemon has not called exec yet
constexpr int kLeaderLaunched = 2;  // the daemon has called exec or ended

// The values of the daemon's word.
constexpr int kDaemonDone = 0;     // not started, or written by the kernel at its exec or end
constexpr int kDaemonRunning = 1;  // runs in the region

constexpr size_t kStackBytes = 32 * 1024;
constexpr size_t kPageBytes = 4096;

// The mapping of one launch: this header, the plan's texts and arrays, then the stacks.
struct Region {
  Region *next;   // in the list of regions whose session leader may still run
  size_t bytes;   // the whole mapping
  int stacks;     // 1, or 3 for a detached launch (the first stage, the leader, the daemon)
  int leader;     // kLeader...: the session leader's word (a futex)
  int daemon;     // kDaemon...: the daemon's word
  int execErrno;  // set by the process whose exec failed
  alignas(64) uint64_t leaderThread[8];  // the leader's thread block: its first word points to it
  ChildPlan plan;

  [[gnu::no_sanitize_address]] char *stack_top(int stack) {
    return reinterpret_cast<char *>(this) + bytes -
           static_cast<size_t>(stacks - 1 - stack) * kStackBytes;
  }
};

// Places texts and arrays one after the other from `base`; only counts their bytes when `base` is
// null.
class Arena {
 public:
  explicit Arena(char *base) : base_(base) {}
  size_t used() const { return used_; }

  Text text(const std::string &s) {
    char *at = take(s.size() + 1, 1);
    if (at != nullptr) std::memcpy(at, s.c_str(), s.size() + 1);
    return Text{at, s.size()};
  }
  template <typename T>
  T *array(size_t count) {
    return reinterpret_cast<T *>(take(count * sizeof(T), alignof(T)));
  }
  // A null-terminated array of copies of `strings`.
  char **strings(const std::vector<std::string> &strings) {
    char **array = this->array<char *>(strings.size() + 1);
    for (size_t i = 0; i < strings.size(); ++i) {
      char *copy = const_cast<char *>(text(strings[i]).data);
      if (array != nullptr) array[i] = copy;
    }
    if (array != nullptr) array[strings.size()] = nullptr;
    return array;
  }

 private:
  char *take(size_t count, size_t alignment) {
    used_ = (used_ + alignment - 1) / alignment * alignment;
    char *at = base_ != nullptr ? base_ + used_ : nullptr;
    used_ += count;
    return at;
  }
  char *base_;
  size_t used_ = 0;
};

// What the parent works out before it writes the region.
struct Launch {
  std::string base;  // the program's base name: the log identity of a daemon
  std::string file;  // the file to execute
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::vector<std::string> candidates;
  int searchError = ENOENT;  // when there is no candidate
  std::vector<std::string> lines;
  std::string failure, cantFork, exitingZero, exitingOne;
  std::string priority, identity, errorPriority, errorIdentity, identityEnd;
};

constexpr char kArgumentsVariable[] = "PROCESS_ARGUMENTS=";
constexpr size_t kArgumentsPrefix = sizeof kArgumentsVariable - 1;
constexpr char kDefaultSearchPath[] = "/bin:/usr/bin";  // execvp()'s search path when PATH is unset
constexpr char kLogPath[] = "/dev/log";

using kvarutil_str::string_of;

// A new record: `folder` (may have no text) with `element` appended by path_push().
void *joined(void *folder, const char *element) {
  void *path = str_null(folder) ? str_init() : str_dup(folder);
  void *item = str_from_utf8(element);
  path_push(path, item);
  str_uninit(item);
  return path;
}

// The file and argument vector: the program itself with its base name, or a bundle's opener handed
// the path of the bundle's executable.
void choose_file(const ProcessRecord *r, Launch *launch) {
  void *base = path_basename(r->program);
  launch->base = string_of(base);
  str_uninit(base);

  int32_t app = str_utf8_find(r->program, ".app", 0, 0);
  if (app < 0) {
    launch->file = string_of(r->program);
    launch->arguments = {launch->base};
    return;
  }
  // Cut the copy back to end just after ".app", or at the folder above an element holding it.
  void *bundle = str_dup(r->program);
  while (str_len(bundle) - 4 > app) str_uninit(path_pop(bundle));
  void *opener = joined(bundle, "Contents/MacOS/zotopen");
  void *executable = joined(bundle, "Contents/MacOS/ZOT");
  launch->file = string_of(opener);
  launch->arguments = {"zotopen", string_of(executable)};
  str_uninit(executable);
  str_uninit(opener);
  str_uninit(bundle);
}

// The caller's environment with "PROCESS_ARGUMENTS" replaced or added.
void build_environment(const ProcessRecord *r, Launch *launch) {
  const std::string arguments = kArgumentsVariable + string_of(r->arguments);
  bool placed = false;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, kArgumentsVariable, kArgumentsPrefix) != 0) {
      launch->environment.push_back(*e);
    } else if (!placed) {
      launch->environment.push_back(arguments);
      placed = true;
    }
  }
  if (!placed) launch->environment.push_back(arguments);
}

// The paths execvp() tries for the file: the file itself when it holds a "/"; otherwise the file in
// each folder of PATH in order (an empty folder is the working folder), none for a name too long to
// be a file name; folders too long for a path are passed over.
void plan_search(Launch *launch) {
  const std::string &file = launch->file;
  if (file.find('/') != std::string::npos) {
    launch->candidates = {file};
    return;
  }
  if (file.size() > NAME_MAX) {
    launch->searchError = ENAMETOOLONG;
    return;
  }
  const char *path = getenv("PATH");
  const std::string folders = path != nullptr ? path : kDefaultSearchPath;
  for (size_t start = 0;;) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    if (folder.size() < PATH_MAX)
      launch->candidates.push_back(folder.empty() ? file : folder + "/" + file);
    if (end == folders.size()) break;
    start = end + 1;
  }
}

std::string priority_text(int priority) { return "<" + std::to_string(priority) + ">"; }

// The texts of the log lines: "%d Execing %s" and "%d with argument: %s" (one per argument-vector
// entry) with the process id left out, the lines that stand alone, and the pieces syslog() puts in
// front of a message.
void write_lines(Launch *launch) {
  launch->lines.push_back(" Execing " + launch->file);
  for (const std::string &a : launch->arguments) launch->lines.push_back(" with argument: " + a);
  launch->failure = "!!!! exec failed with result: " + std::to_string(-1);
  launch->cantFork = launch->base + kCantForkLine;
  launch->exitingZero = kExitingLine + std::to_string(0);
  launch->exitingOne = kExitingLine + std::to_string(1);
  launch->priority = priority_text(kLogPriority | kLogFacility);
  launch->identity = std::string(kLogIdentity) + "[";
  launch->errorPriority = priority_text(kUnexpectedPriority | kLogFacility);
  launch->errorIdentity = std::string(program_invocation_short_name) + "[";
  launch->identityEnd = "]: ";
}

// Writes the plan of `launch` at `base`, or only counts its bytes when `base` is null. Returns the
// bytes. Allocates nothing.
size_t write_plan(const ProcessRecord *r, const Launch &launch, char *base, ChildPlan *plan) {
  Arena arena(base);
  // First what a session leader still reads once it has reported: its end's line and the pieces
  // in front of it.
  plan->exitingZero = arena.text(launch.exitingZero);
  plan->exitingOne = arena.text(launch.exitingOne);
  LogPlan &log = plan->log;
  log.priority = arena.text(launch.priority);
  log.identity = arena.text(launch.identity);
  log.identityEnd = arena.text(launch.identityEnd);
  plan->leaderBytes = arena.used();
  plan->argv = arena.strings(launch.arguments);
  plan->envp = arena.strings(launch.environment);
  plan->candidates = arena.strings(launch.candidates);
  plan->candidateCount = launch.candidates.size();
  plan->searchError = launch.searchError;
  Text *lines = arena.array<Text>(launch.lines.size());
  for (size_t i = 0; i < launch.lines.size(); ++i) {
    const Text line = arena.text(launch.lines[i]);
    if (lines != nullptr) lines[i] = line;
  }
  plan->lines = lines;
  plan->lineCount = launch.lines.size();
  plan->failure = arena.text(launch.failure);
  plan->cantFork = arena.text(launch.cantFork);
  plan->map = r->map;
  log.errorPriority = arena.text(launch.errorPriority);
  log.errorIdentity = arena.text(launch.errorIdentity);
  return arena.used();
}

constexpr LogSocket kNoLogSocket{-1, false, false};

// A socket connected to the system log as syslog() connects one: a datagram socket, or a stream
// socket where the log listens on one; close-on-exec, on the lowest free number.
[[gnu::no_sanitize_address]] LogSocket connect_log() {
  sockaddr_un address;
  address.sun_family = AF_UNIX;
  for (size_t i = 0; i < sizeof kLogPath; ++i) address.sun_path[i] = kLogPath[i];
  const long length = static_cast<long>(offsetof(sockaddr_un, sun_path) + sizeof kLogPath);
  const int types[] = {SOCK_DGRAM, SOCK_STREAM};
  for (int type : types) {
    const long fd = system_call(SYS_socket, AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    const long connected = system_call(SYS_connect, fd, arg(&address), length);
    if (connected == 0) return LogSocket{static_cast<int>(fd), type == SOCK_STREAM, false};
    system_call(SYS_close, fd);
    if (connected != -EPROTOTYPE) break;
  }
  return kNoLogSocket;
}

// Whether an entry of the map that is still to be handed over names `fd` as its from or to.
bool named_by_map(const DescriptorEntry *map, int fd) {
  for (const DescriptorEntry *e = map; e != nullptr; e = e->next) {
    if (!e->handed && (e->from == fd || e->to == fd)) return true;
  }
  return false;
}

// Takes what setlogmask() lets through and the local-time offset for the stamps, and connects the
// log socket on a number the map does not name, so that the hand-over can neither replace it nor
// hand it on (the socket has the lowest free number, so it moves up to the next free one until the
// map names none). No socket when msg_debug()'s priority is masked out, no log listens, or every
// free number up to the descriptor limit is named by the map.
void open_log(ChildPlan *plan) {
  const int mask = setlogmask(0);
  plan->log.critical = (mask & LOG_MASK(kLogPriority)) != 0;
  plan->log.error = (mask & LOG_MASK(kUnexpectedPriority)) != 0;
  const time_t now = time(nullptr);
  struct tm local;
  plan->log.utcOffset = localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
  plan->socket = kNoLogSocket;
  if (!plan->log.critical) return;
  LogSocket socket = connect_log();
  if (socket.fd < 0) return;
  while (named_by_map(plan->map, socket.fd)) {
    const int moved = fcntl(socket.fd, F_DUPFD_CLOEXEC, socket.fd + 1);
    close(socket.fd);
    if (moved < 0) return;
    socket.fd = moved;
  }
  plan->socket = socket;
}

// ---- The log lines ----

// Writes the decimal digits of `value` (a minus sign first when it is negative) to the end of
// `buffer` (kDecimalBytes) and returns them.
constexpr size_t kDecimalBytes = 21;

[[gnu::no_sanitize_address]] Text decimal(long value, char *buffer) {
  size_t at = kDecimalBytes;
  unsigned long left = value < 0 ? 0ul - static_cast<unsigned long>(value) : value;
  do {
    buffer[--at] = static_cast<char>('0' + left % 10);
    left /= 10;
  } while (left != 0);
  if (value < 0) buffer[--at] = '-';
  return Text{buffer + at, kDecimalBytes - at};
}

// A process's own id, as text.
struct OwnPid {
  char buffer[kDecimalBytes];
  Text text;
};

[[gnu::no_sanitize_address]] void take_own_pid(OwnPid *pid) {
  pid->text = decimal(system_call(SYS_getpid), pid->buffer);
}

// Two digits of `value` (0 to 99) at `out`; a leading zero becomes `pad`.
[[gnu::no_sanitize_address]] void two_digits(long value, char pad, char *out) {
  out[0] = value >= 10 ? static_cast<char>('0' + value / 10) : pad;
  out[1] = static_cast<char>('0' + value % 10);
}

// syslog()'s time stamp of now in local time, "Mmm dd hh:mm:ss " (the day padded with a space, the
// month in English), in `out` (16 bytes).
[[gnu::no_sanitize_address]] Text time_stamp(long utc_offset, char *out) {
  constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  constexpr long kDay = 86400;
  timespec now;
  now.tv_sec = 0;
  now.tv_nsec = 0;
  system_call(SYS_clock_gettime, CLOCK_REALTIME, arg(&now));
  const long local = now.tv_sec + utc_offset;
  long days = local / kDay;
  long seconds = local % kDay;
  if (seconds < 0) {
    seconds += kDay;
    --days;
  }
  // Day and month of a count of days since 1970-01-01 (the civil calendar in 400-year eras, from
  // March, so that the leap day ends a year).
  const long z = days + 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long day_of_era = z - era * 146097;
  const long year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long march_month = (5 * day_of_year + 2) / 153;
  const long day = day_of_year - (153 * march_month + 2) / 5 + 1;
  const long month = march_month < 10 ? march_month + 2 : march_month - 10;  // 0 is January

  out[0] = kMonths[3 * month];
  out[1] = kMonths[3 * month + 1];
  out[2] = kMonths[3 * month + 2];
  out[3] = ' ';
  two_digits(day, ' ', out + 4);
  out[6] = ' ';
  two_digits(seconds / 3600, '0', out + 7);
  out[9] = ':';
  two_digits(seconds / 60 % 60, '0', out + 10);
  out[12] = ':';
  two_digits(seconds % 60, '0', out + 13);
  out[15] = ' ';
  return Text{out, 16};
}

[[gnu::no_sanitize_address]] iovec piece(Text t) {
  return iovec{const_cast<char *>(t.data), t.size};
}

constexpr size_t kMostPieces = 6;

// Sends one line on `socket` as syslog() formats it: PRIORITY, the stamp, IDENTITY, PID, "]: ",
// then the `count` pieces of `body` (at most kMostPieces).
[[gnu::no_sanitize_address]] void send_line(const LogPlan &log, LogSocket socket, Text priority,
                                            Text identity, Text pid, const Text *body,
                                            size_t count) {
  if (socket.fd < 0) return;
  char stamp_buffer[16];
  iovec iov[5 + kMostPieces + 1];
  size_t n = 0;
  iov[n++] = piece(priority);
  iov[n++] = piece(time_stamp(log.utcOffset, stamp_buffer));
  iov[n++] = piece(identity);
  iov[n++] = piece(pid);
  iov[n++] = piece(log.identityEnd);
  for (size_t i = 0; i < count && i < kMostPieces; ++i) iov[n++] = piece(body[i]);
  iov[n++] = piece(Text{"", socket.stream ? 1u : 0u});
  if (socket.plain) {
    system_call(SYS_writev, socket.fd, arg(iov), static_cast<long>(n));
    return;
  }
  msghdr message;
  message.msg_name = nullptr;
  message.msg_namelen = 0;
  message.msg_iov = iov;
  message.msg_iovlen = n;
  message.msg_control = nullptr;
  message.msg_controllen = 0;
  message.msg_flags = 0;
  system_call(SYS_sendmsg, socket.fd, arg(&message), MSG_NOSIGNAL);
}

// msg_debug()'s line on `socket`: `body` alone, or after the process id ("%d%s").
[[gnu::no_sanitize_address]] void log_line(const LogPlan &log, LogSocket socket, const OwnPid &pid,
                                           bool pid_first, Text body) {
  if (!log.critical) return;
  const Text pieces[] = {pid_first ? pid.text : kNoText, body};
  send_line(log, socket, log.priority, log.identity, pid.text, pieces, 2);
}

}  // namespace

// ---- Closing every descriptor ----

[[gnu::no_sanitize_address]] DescriptorLimit descriptor_limit() {
  // What prlimit64() fills: two 64-bit counts, whatever the width of the C library's rlim_t.
  struct {
    uint64_t current;
    uint64_t maximum;
  } limit;
  limit.current = 0;
  limit.maximum = 0;
  if (system_call(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, arg(&limit)) != 0)
    return DescriptorLimit{false, 0};
  return DescriptorLimit{
      true, limit.maximum == RLIM64_INFINITY ? kUnlimitedDescriptors : limit.maximum};
}

namespace {

// Closes the open descriptors numbered `first` to `last` by listing /proc/self/fd. False when the
// listing cannot be read (then some may remain).
[[gnu::no_sanitize_address]] bool close_listed(unsigned long first, unsigned long last) {
  constexpr char kListing[] = "/proc/self/fd";
  const long dir =
      system_call(SYS_openat, AT_FDCWD, arg(kListing), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // Records of getdents64(): inode (8 bytes), offset (8), record length (2), type (1), name.
  constexpr size_t kLengthAt = 16, kNameAt = 19;
  alignas(8) char buffer[4096];
  long got;
  while ((got = system_call(SYS_getdents64, dir, arg(buffer), sizeof buffer)) > 0) {
    for (long at = 0; at < got;) {
      const char *record = buffer + at;
      at += *reinterpret_cast<const unsigned short *>(record + kLengthAt);
      const char *name = record + kNameAt;
      unsigned long fd = 0;
      bool number = name[0] != '\0';
      for (const char *c = name; number && *c != '\0'; ++c) {
        number = *c >= '0' && *c <= '9' && fd <= last;
        fd = fd * 10 + static_cast<unsigned long>(*c - '0');
      }
      if (number && fd >= first && fd <= last && fd != static_cast<unsigned long>(dir))
        system_call(SYS_close, static_cast<long>(fd));
    }
  }
  system_call(SYS_close, dir);
  return got == 0;
}

// Closes every descriptor from `first` to `last`: one close_range() call, else through the listing
// of open descriptors, else one by one below `loop_count`.
[[gnu::no_sanitize_address]] void close_through(unsigned long first, unsigned long last,
                                                uint64_t loop_count) {
  if (first > last) return;
  if (system_call(SYS_close_range, static_cast<long>(first), static_cast<long>(last), 0) == 0 ||
      close_listed(first, last))
    return;
  for (uint64_t fd = first; fd < loop_count; ++fd) system_call(SYS_close, static_cast<long>(fd));
}

}  // namespace

[[gnu::no_sanitize_address]] void close_descriptors(DescriptorLimit limit, unsigned first) {
  if (!limit.known) {
    close_through(first, UINT_MAX, kUnlimitedDescriptors);
  } else if (limit.count >= 1) {
    close_through(first, limit.count - 1 > UINT_MAX ? UINT_MAX : limit.count - 1, limit.count);
  }
}

namespace {

// ---- The child of a launch that does not detach ----

[[gnu::no_sanitize_address]] void reset_caught_signals() {
  for (int signal = 1; signal <= kLastSignal; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    KernelSigaction now;
    if (system_call(SYS_rt_sigaction, signal, 0, arg(&now), kSignalSetBytes) != 0) continue;
    if (now.handler == reinterpret_cast<unsigned long>(SIG_DFL) ||
        now.handler == reinterpret_cast<unsigned long>(SIG_IGN)) {
      continue;
    }
    set_disposition(signal, SIG_DFL);
  }
}

[[gnu::no_sanitize_address]] void restore_mask(const ChildPlan &plan) {
  system_call(SYS_rt_sigprocmask, SIG_SETMASK, arg(&plan.callerMask), 0, kSignalSetBytes);
}

// Whether execvp() goes on to the next folder after an exec failed with minus `error`: the file is
// missing or not runnable by us there; any other error ends the search.
[[gnu::no_sanitize_address]] bool search_goes_on(long error) {
  return error == -EACCES || error == -ENOENT || error == -ESTALE || error == -ENOTDIR ||
         error == -ENODEV || error == -ETIMEDOUT;
}

// Executes the first candidate that runs. When none does, returns the error number execvp() leaves:
// EACCES when some candidate was refused for it, else the last candidate's (the plan's when there
// is none). A candidate the kernel cannot run (no "#!" line, not a binary) runs as a script of
// /bin/sh, handed the candidate and the argument vector's entries after the first.
[[gnu::no_sanitize_address]] int exec_plan(const ChildPlan &plan) {
  char *shell[] = {const_cast<char *>("/bin/sh"), nullptr,
                   plan.argv[0] != nullptr ? plan.argv[1] : nullptr, nullptr};
  bool refused = false;
  long result = -plan.searchError;
  for (size_t i = 0; i < plan.candidateCount; ++i) {
    result = system_call(SYS_execve, arg(plan.candidates[i]), arg(plan.argv), arg(plan.envp));
    if (result == -ENOEXEC) {
      shell[1] = plan.candidates[i];
      result = system_call(SYS_execve, arg(shell[0]), arg(shell), arg(plan.envp));
    }
    if (!search_goes_on(result)) return static_cast<int>(-result);
    refused = refused || result == -EACCES;
  }
  return refused ? EACCES : static_cast<int>(-result);
}

// Steps 3 to 6: the lines before the exec on `socket`, the caller's mask, the program search and,
// when no exec ran, the failure line, the error number into the region and the end with 255.
[[gnu::no_sanitize_address]] [[noreturn]] void execute(Region &region, LogSocket socket,
                                                       const OwnPid &pid) {
  const ChildPlan &plan = region.plan;
  for (size_t i = 0; i < plan.lineCount; ++i) log_line(plan.log, socket, pid, true, plan.lines[i]);
  restore_mask(plan);
  const int error = exec_plan(plan);
  log_line(plan.log, socket, pid, false, plan.failure);
  __atomic_store_n(&region.execErrno, error, __ATOMIC_SEQ_CST);
  system_call(SYS_exit_group, kExecFailed);
  __builtin_unreachable();
}

// The child of a launch that does not detach; its steps are listed at the top.
[[gnu::no_sanitize_address]] int shared_child(void *data) {
  Region &region = *static_cast<Region *>(data);
  reset_caught_signals();
  hand_over(region.plan.map);
  OwnPid pid;
  take_own_pid(&pid);
  execute(region, region.plan.socket, pid);
}

// The tests' stand-in for code that has taken a session leader over (set_leader_probe()).
void (*g_leader_probe)(SystemCall) = nullptr;

#if KVARUTIL_LAUNCH_OWN_CALLS
// ---- The processes of a detached launch ----

constexpr char kNullDevice[] = "/dev/null";

[[gnu::no_sanitize_address]] Text text_of(const char *text) {
  size_t size = 0;
  while (text[size] != '\0') ++size;
  return Text{text, size};
}

// The end of a stage: its exit_no_hooks() line ("...: 0", or "...: 1" with `failed`) and an end
// without exit processing with the status exit_no_hooks() gives.
[[gnu::no_sanitize_address]] [[noreturn]] void leave(const ChildPlan &plan, LogSocket socket,
                                                     const OwnPid &pid, bool failed) {
  log_line(plan.log, socket, pid, false, failed ? plan.exitingOne : plan.exitingZero);
  system_call(SYS_exit_group, failed ? 1 : 0);
  __builtin_unreachable();
}

// close_file_descriptors() in a stage, from descriptor `first` on: its line goes out on `socket`
// before that is closed too (unless it is below `first`).
[[gnu::no_sanitize_address]] void close_all(const LogPlan &log, LogSocket socket,
                                            const OwnPid &pid, unsigned first = 0) {
  const DescriptorLimit limit = descriptor_limit();
  if (!limit.known) log_line(log, socket, pid, false, text_of(kFileLimitLine));
  close_descriptors(limit, first);
}

// ---- Confining the session leader ----
//
// The session leader keeps the user, groups and capabilities of the launch while it shares the
// caller's memory, which a caller that has since given them up (root that became "nobody") can
// still write: code that takes such a caller over could overwrite the leader's stack. So once the
// daemon is started, and before it reports, the leader confines itself to what is left for it to
// do: wait until the daemon has called exec and report it (futex, its shared wait and wake only:
// the kernel's wake at the daemon's exec is a shared one), wait for the daemon's end (wait4), stamp
// its last line (clock_gettime), send it (writev on descriptor 0, where its log socket is by then:
// a write names no other address and carries no credentials or descriptors) and end (exit_group,
// and exit). Any other call ends it with SIGSYS. A leader taken over can then only wait, reap its
// daemon early, write to the log and end.
//
// Nothing else is needed: no handler can run in the leader (the first stage reset every caught
// signal, the leader only ignores SIGHUP and SIGPIPE, and rt_sigaction is refused), so it never
// calls rt_sigreturn; a stop and continue restarts its futex and wait4 calls as they were (no
// restart_syscall: neither has a time-out); the caller, not the leader, unmaps the region.
//
// Calls of another convention are refused too: the 32-bit entry (int 0x80) by its architecture;
// x32 calls, which carry x86-64's architecture, by their number (bit 0x40000000 set), which equals
// none of those compared. Each argument compared is one the kernel reads as 32 bits (writev's
// descriptor, futex's operation), so its low half, the first word on this little-endian machine,
// is all of it.
//
// When a filter is attached, the kernel steps through it for every system-call number of both
// architectures to find the numbers it allows whatever the arguments, and gives up on a number at
// the first load of anything but the number or the architecture. The filter's first load is the
// calling address, which no call needs, so each of those walks stops at once: attaching it took
// about 17 us here instead of 32 us, on the path of every detached launch; each of the leader's
// few calls then runs the filter.

constexpr uint32_t kFilterAddress = offsetof(seccomp_data, instruction_pointer);
constexpr uint32_t kFilterArch = offsetof(seccomp_data, arch);
constexpr uint32_t kFilterNumber = offsetof(seccomp_data, nr);
constexpr uint32_t kFilterArgument0 = offsetof(seccomp_data, args);  // low halves, little-endian
constexpr uint32_t kFilterArgument1 = offsetof(seccomp_data, args) + sizeof(uint64_t);

// The filter's places that its jumps reach.
constexpr int kFilterFutex = 12, kFilterAllow = 15, kFilterKill = 16;

// The offset of a jump at `at` to `target`.
constexpr uint8_t jump_to(int at, int target) { return static_cast<uint8_t>(target - at - 1); }

// clang-format off
constexpr sock_filter kLeaderFilter[] = {
    /*  0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFilterAddress),
    /*  1 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFilterArch),
    /*  2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, jump_to(2, kFilterKill)),
    /*  3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFilterNumber),
    /*  4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_wait4, jump_to(4, kFilterAllow), 0),
    /*  5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clock_gettime, jump_to(5, kFilterAllow), 0),
    /*  6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, jump_to(6, kFilterAllow), 0),
    /*  7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, jump_to(7, kFilterAllow), 0),
    /*  8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, jump_to(8, kFilterFutex), 0),
    /*  9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_writev, 0, jump_to(9, kFilterKill)),
    /* 10 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFilterArgument0),      // writev's descriptor
    /* 11 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, jump_to(11, kFilterAllow),
                      jump_to(11, kFilterKill)),
    /* 12 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFilterArgument1),      // futex's operation
    /* 13 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FUTEX_WAIT, jump_to(13, kFilterAllow), 0),
    /* 14 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FUTEX_WAKE, 0, jump_to(14, kFilterKill)),
    /* 15 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    /* 16 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
};
// clang-format on
static_assert(kLeaderFilter[kFilterFutex].k == kFilterArgument1 &&
                  kLeaderFilter[kFilterAllow].k == SECCOMP_RET_ALLOW &&
                  kLeaderFilter[kFilterKill].k == SECCOMP_RET_KILL_PROCESS,
              "the places the filter's jumps reach");

// Allows the calling process only the calls of kLeaderFilter from now on, for good. Where the
// kernel has no system-call filters, or a filter of the caller's makes these prctl() calls fail,
// the process goes on unconfined (a filter of the caller's that kills on them ends it).
[[gnu::no_sanitize_address]] void confine() {
  sock_fprog program;
  program.len = static_cast<unsigned short>(sizeof kLeaderFilter / sizeof kLeaderFilter[0]);
  program.filter = const_cast<sock_filter *>(kLeaderFilter);
  system_call(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  system_call(SYS_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, arg(&program));
}

// The inherited log socket `socket` moved to descriptor 0, for the plain writes of a confined
// leader, which ignores SIGPIPE as sendmsg()'s MSG_NOSIGNAL would; no socket when there is none or
// it cannot be moved.
[[gnu::no_sanitize_address]] LogSocket own_log_socket(LogSocket socket) {
  if (socket.fd < 0) return kNoLogSocket;
  if (socket.fd != 0 && system_call(SYS_dup3, socket.fd, 0, O_CLOEXEC) != 0) return kNoLogSocket;
  set_disposition(SIGPIPE, SIG_IGN);
  return LogSocket{0, socket.stream, true};
}

// The daemon: _daemonize()'s last steps, then the program. The log socket it inherits is closed
// with every other descriptor, so its later lines go out on one connected anew (close-on-exec, on
// the lowest free number: above 0 to 2 when they are on /dev/null).
[[gnu::no_sanitize_address]] int daemon_stage(void *data) {
  Region &region = *static_cast<Region *>(data);
  const ChildPlan &plan = region.plan;
  OwnPid pid;
  take_own_pid(&pid);
  log_line(plan.log, plan.socket, pid, true, text_of(kTtyChildLine));
  log_line(plan.log, plan.socket, pid, true, text_of(kClosingLine));
  close_all(plan.log, plan.socket, pid);
  if (!plan.noNullDescriptors) {
    const long in = system_call(SYS_openat, AT_FDCWD, arg(kNullDevice), O_RDWR);
    // As the C library gives them: -1 for a failed call, and dup(-1) fails.
    const long fds[] = {in < 0 ? -1 : in, in < 0 ? -1 : system_call(SYS_dup, in),
                        in < 0 ? -1 : system_call(SYS_dup, in)};
    if (fds[0] != 0 || fds[1] != 1 || fds[2] != 2) {
      const LogSocket socket =
          plan.log.critical || plan.log.error ? connect_log() : kNoLogSocket;
      if (plan.log.error) {
        char digits[3][kDecimalBytes];
        const Text pieces[] = {text_of(kUnexpectedLine),
                               decimal(fds[0] < 0 ? -1 : fds[0], digits[0]),
                               Text{" ", 1},
                               decimal(fds[1] < 0 ? -1 : fds[1], digits[1]),
                               Text{" ", 1},
                               decimal(fds[2] < 0 ? -1 : fds[2], digits[2])};
        send_line(plan.log, socket, plan.log.errorPriority, plan.log.errorIdentity, pid.text,
                  pieces, 6);
      }
      leave(plan, socket, pid, true);
    }
  }
  execute(region, plan.log.critical ? connect_log() : kNoLogSocket, pid);
}

// The session leader: _daemonize()'s middle steps, the daemon, its own confinement, the report,
// and its end. From the report on the caller may have returned: it reads only the region, which
// holds everything it uses.
[[gnu::no_sanitize_address]] int session_leader(void *data) {
  Region &region = *static_cast<Region *>(data);
  const ChildPlan &plan = region.plan;
  system_call(SYS_setsid);
  OwnPid pid;
  take_own_pid(&pid);
  log_line(plan.log, plan.socket, pid, true, text_of(kSessionLeaderLine));
  if (set_disposition(SIGHUP, SIG_IGN) != 0)
    log_line(plan.log, plan.socket, pid, false, text_of(kSighupLine));
  __atomic_store_n(&region.daemon, kDaemonRunning, __ATOMIC_SEQ_CST);
  const long daemon = start_process(CLONE_VM | CLONE_CHILD_CLEARTID, region.stack_top(2),
                                    &region.daemon, nullptr, daemon_stage, &region);
  if (daemon < 0) {
    __atomic_store_n(&region.daemon, kDaemonDone, __ATOMIC_SEQ_CST);
    log_line(plan.log, plan.socket, pid, false, plan.cantFork);
    return daemon_stage(&region);
  }
  log_line(plan.log, plan.socket, pid, true, text_of(kTtyParentLine));
  // While the daemon goes on to its exec: the caller's mask, the log socket alone left, on 0, and
  // the confinement.
  restore_mask(plan);
  const LogSocket last = own_log_socket(plan.socket);
  close_all(plan.log, last, pid, last.fd == 0 ? 1 : 0);
  confine();
  // The report once the daemon has called exec or ended (the kernel clears its word then); a first
  // stage that goes on as the leader itself has cleared the leader's word already.
  while (__atomic_load_n(&region.daemon, __ATOMIC_SEQ_CST) == kDaemonRunning)
    system_call(SYS_futex, arg(&region.daemon), FUTEX_WAIT, kDaemonRunning, 0);
  int starting = kLeaderStarting;
  __atomic_compare_exchange_n(&region.leader, &starting, kLeaderLaunched, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  system_call(SYS_futex, arg(&region.leader), FUTEX_WAKE, 1);
  if (void (*probe)(SystemCall) = __atomic_load_n(&g_leader_probe, __ATOMIC_SEQ_CST))
    probe(system_call);
  while (system_call(SYS_wait4, daemon, 0, 0, 0) == -EINTR) {
  }
  leave(plan, last, pid, false);
}

// The first stage, the caller's child: steps 1 and 2, _daemonize()'s first steps, the session
// leader, and its end once the leader reports.
[[gnu::no_sanitize_address]] int first_stage(void *data) {
  Region &region = *static_cast<Region *>(data);
  const ChildPlan &plan = region.plan;
  reset_caught_signals();
  hand_over(plan.map);
  OwnPid pid;
  take_own_pid(&pid);
  log_line(plan.log, plan.socket, pid, true, text_of(kUmaskLine));
  system_call(SYS_umask, 0);
  const long leader =
      start_process(CLONE_VM | CLONE_SETTLS | CLONE_CHILD_CLEARTID, region.stack_top(1),
                    &region.leader, region.leaderThread, session_leader, &region);
  if (leader < 0) {
    log_line(plan.log, plan.socket, pid, false, plan.cantFork);
    __atomic_store_n(&region.leader, kLeaderEnded, __ATOMIC_SEQ_CST);
    return session_leader(&region);
  }
  while (__atomic_load_n(&region.leader, __ATOMIC_SEQ_CST) == kLeaderStarting)
    system_call(SYS_futex, arg(&region.leader), FUTEX_WAIT, kLeaderStarting, 0);
  log_line(plan.log, plan.socket, pid, true, text_of(kSessionParentLine));
  leave(plan, plan.socket, pid, false);
}

// ---- The regions that session leaders still use ----

// The regions of detached launches whose session leader was running when the launch returned.
std::atomic<Region *> g_leader_regions{nullptr};

void keep_for_leader(Region *region) {
  region->next = g_leader_regions.load();
  while (!g_leader_regions.compare_exchange_weak(region->next, region)) {
  }
}

// Whether a process of a detached launch may still run in `region`: its session leader, or its
// daemon before its exec (when the leader died first).
bool in_use(Region *region) {
  return __atomic_load_n(&region->leader, __ATOMIC_SEQ_CST) != kLeaderEnded ||
         __atomic_load_n(&region->daemon, __ATOMIC_SEQ_CST) != kDaemonDone;
}

// Unmaps the kept regions that no process uses any more and keeps the others. Two launches doing
// this at once each take a part of the list.
void unmap_ended_leaders() {
  Region *region = g_leader_regions.exchange(nullptr);
  while (region != nullptr) {
    Region *next = region->next;
    if (!in_use(region)) {
      munmap(region, region->bytes);
    } else {
      keep_for_leader(region);
    }
    region = next;
  }
}

// Keeps the library mapped until the process ends, so that the code of session leaders stays.
void keep_library_loaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&keep_library_loaded), &self) != 0 && self.dli_fname)
      dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  });
}
#else
// ---- The detached launch by fork ----
//
// Where the system calls are not made inline, a detached launch forks the caller, and the copy
// hands the map over, makes itself a daemon through _daemonize(), logs the lines before the exec
// through msg_debug() and runs the same program search. Its limits: the fork copies the caller's
// page tables, so its cost grows with the caller's size; the copy calls the C library, so a lock
// another thread of the caller held at the fork (the system log's, the allocator's) can stop it
// for good; and the launch returns once the first child has forked the session leader, before the
// daemon's exec, whose error number is therefore not known (0).

// The first child of a detached launch, in its copy of the caller's memory: never returns.
[[noreturn]] void run_forked_daemon(const ProcessRecord *r, const Launch &launch,
                                    const ChildPlan &plan) {
  hand_over(r->map);
  _daemonize(launch.base.c_str(), plan.noNullDescriptors);
  const int self = getpid();
  for (size_t i = 0; i < plan.lineCount; ++i) msg_debug("%d%s", self, plan.lines[i].data);
  exec_plan(plan);
  msg_debug("%s", plan.failure.data);
  _exit(kExecFailed);
}
#endif

// ---- The launch ----

constexpr int kDetachedStacks = kLaunchOwnCalls ? 3 : 0;  // a forked launch runs on its own stacks

// A new region for `launch` with `stacks` stacks, its plan written; null (errno set) when it cannot
// be mapped.
Region *new_region(const ProcessRecord *r, const Launch &launch, int stacks) {
  ChildPlan counted{};
  const size_t plan_bytes = write_plan(r, launch, nullptr, &counted);
  const size_t head = (sizeof(Region) + plan_bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
  const size_t bytes = head + static_cast<size_t>(stacks) * kStackBytes;
  void *mapped =
      mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  Region *region = new (mapped) Region{};
  region->bytes = bytes;
  region->stacks = stacks;
  region->leaderThread[0] = reinterpret_cast<uint64_t>(region->leaderThread);
  write_plan(r, launch, reinterpret_cast<char *>(region + 1), &region->plan);
  return region;
}

// Starts the first process of the launch in `region` and waits until it has called exec or ended.
// Returns its id, or -1 with errno set.
pid_t start_launch(Region *region, int (*entry)(void *)) {
  const uint64_t all = ~uint64_t(0);
  system_call(SYS_rt_sigprocmask, SIG_BLOCK, arg(&all), arg(&region->plan.callerMask),
              kSignalSetBytes);
  const long pid =
      start_process(CLONE_VM | CLONE_VFORK, region->stack_top(0), nullptr, nullptr, entry, region);
  system_call(SYS_rt_sigprocmask, SIG_SETMASK, arg(&region->plan.callerMask), 0, kSignalSetBytes);
  if (pid < 0) {
    errno = static_cast<int>(-pid);
    return -1;
  }
  return static_cast<pid_t>(pid);
}

#if KVARUTIL_LAUNCH_OWN_CALLS
// Gives back the regions of ended session leaders, and keeps the library's code for the new one.
void prepare_detached() {
  keep_library_loaded();
  unmap_ended_leaders();
}

// Starts the first stage of a detached launch in `region` and waits until it has ended (or run the
// program itself). Returns its id, or -1 with errno set.
pid_t start_detached(const ProcessRecord *, const Launch &, Region *region) {
  region->leader = kLeaderStarting;
  return start_launch(region, first_stage);
}

// Once a session leader has reported, the daemon has called exec (or ended) and the first stage
// has ended: of the region only the header, the texts at the plan's start and the leader's stack
// are read again. The rest (the environment's copy, the first stage's and the daemon's stacks)
// goes back to the system, so that a running daemon keeps a few pages of the caller's, not the
// size of its environment.
void give_back_unread(Region *region) {
  const uintptr_t plan = reinterpret_cast<uintptr_t>(region + 1);
  char *const from = reinterpret_cast<char *>(
      (plan + region->plan.leaderBytes + kPageBytes - 1) / kPageBytes * kPageBytes);
  madvise(from, static_cast<size_t>(region->stack_top(0) - from), MADV_DONTNEED);
  madvise(region->stack_top(2) - kStackBytes, kStackBytes, MADV_DONTNEED);
}

// After a launch: keeps `region` for a session leader or daemon that may still run in it, or
// unmaps it.
void release(Region *region, pid_t pid) {
  if (pid > 0 && in_use(region)) {
    if (__atomic_load_n(&region->leader, __ATOMIC_SEQ_CST) == kLeaderLaunched)
      give_back_unread(region);
    keep_for_leader(region);
  } else {
    munmap(region, region->bytes);
  }
}
#else
void prepare_detached() {}

// Forks the first child of a detached launch. Returns its id, or -1 with errno set.
pid_t start_detached(const ProcessRecord *r, const Launch &launch, Region *region) {
  const pid_t pid = fork();
  if (pid == 0) run_forked_daemon(r, launch, region->plan);
  return pid;
}

void release(Region *region, pid_t) { munmap(region, region->bytes); }
#endif

}  // namespace

[[gnu::no_sanitize_address]] void hand_over(const DescriptorEntry *map) {
  for (const DescriptorEntry *e = map; e != nullptr; e = e->next) {
    if (e->handed) continue;
    if (e->from == e->to) {
      const long flags = system_call(SYS_fcntl, e->from, F_GETFD);
      if (flags >= 0) system_call(SYS_fcntl, e->from, F_SETFD, flags & ~FD_CLOEXEC);
    } else {
      system_call(SYS_dup3, e->from, e->to, 0);
    }
  }
}

void set_leader_probe(void (*probe)(SystemCall call)) {
  __atomic_store_n(&g_leader_probe, probe, __ATOMIC_SEQ_CST);
}

pid_t launch(const ProcessRecord *r, bool detach, bool no_null_descriptors, int32_t *exec_errno) {
  if (detach) prepare_detached();
  Launch launch;
  Region *region;
  try {
    choose_file(r, &launch);
    build_environment(r, &launch);
    plan_search(&launch);
    write_lines(&launch);
    region = new_region(r, launch, detach ? kDetachedStacks : 1);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
  if (region == nullptr) return -1;
  region->plan.noNullDescriptors = no_null_descriptors;
  open_log(&region->plan);
  const pid_t pid =
      detach ? start_detached(r, launch, region) : start_launch(region, shared_child);
  const int error = errno;
  *exec_errno = __atomic_load_n(&region->execErrno, __ATOMIC_SEQ_CST);
  if (region->plan.socket.fd >= 0) close(region->plan.socket.fd);
  release(region, pid);
  errno = error;
  return pid;
}

}  // namespace kvarutil_process
