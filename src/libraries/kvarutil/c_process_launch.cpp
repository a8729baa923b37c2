// SPDX-License-Identifier: MIT
// Starting a child process: everything the child needs, prepared in the parent, and the child's
// steps.
//
// Divisions, in order: system calls made inline; the launch prepared in the parent (file, argument
// vector, environment, program search, log lines, log socket); the child's steps; the two ways of
// starting the child (sharing the parent's memory, or forking for a daemon).
//
// A launch that does not detach starts its child with clone(CLONE_VM | CLONE_VFORK) on a stack of
// its own, as the C library's posix_spawn() does: the child runs in the parent's memory and the
// calling thread sleeps until the child has called exec or ended, so nothing of the parent is
// copied and the cost does not grow with the parent's size. Such a child must not disturb the
// parent: it allocates nothing, takes no lock and calls no function of the C library (each system
// call is made inline, so neither lazy binding nor a sanitizer's interceptor runs in it); it reads
// the launch prepared below and writes only to its own stack. Its steps, and why each is safe:
//  1. Every caught signal back to its default (one query, and a set where the handler is the
//     parent's). The child has its own copy of the handler table (no CLONE_SIGHAND), so the
//     parent's handlers stay. All signals are blocked from before the clone until here, so no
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
//  6. When none runs: the failure line, then exit_group(255).
//
// Windows. The other threads of the parent go on meanwhile: they may allocate, log, fork or change
// signal handlers; none of it reaches what the child reads (the launch belongs to this call) or the
// child's handler table (copied at the clone). The environment is the exception: its array belongs
// to the C library, which may move it on setenv() while the launch copies its pointers, so no other
// thread may change it during a launch, as during a getenv(). The working folder is the child's own
// copy from the clone on, so a relative program path is found where it was then. The preparation
// allocates: a launch is never made from a signal handler. A signal for the parent waits in the
// calling thread's mask or goes to another thread. A signal for the child (one sent to its process
// group) waits until step 4 or meets a default action after step 1: it may end the child, as it
// would end the program, but never runs a handler. A child that dies before its exec is an ordinary
// child ended by a signal. A failed clone started nothing.
//
// The detached launch forks: its stages fork anyway, and a forked child has memory of its own, so
// it applies the map, daemonizes and logs through msg_debug() before the same program search. A
// forked child inherits any lock another thread held at the fork: a detached launch from a process
// whose other threads log at the same time can stall its first stage in the system log.
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kvarutil/c_path.h"
#include "kvarutil/c_process.h"
#include "kvarutil/c_process_internal.h"
#include "kvarutil/c_str.h"
#include "kvarutil/c_str_internal.h"

extern char **environ;

namespace kvarutil_process {
namespace {

// ---- System calls made inline ----
//
// Every function the child runs carries [[gnu::no_sanitize_address]]: the address sanitizer would
// otherwise poison the shadow of their stack frames, which the parent shares and nobody clears once
// the child has called exec.

// The system call `number` with up to four arguments: its result, or minus the error number.
[[gnu::no_sanitize_address]] long system_call(long number, long a = 0, long b = 0, long c = 0,
                                              long d = 0) {
#if defined(__x86_64__)
  register long r10 __asm__("r10") = d;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
#else
  long result = syscall(number, a, b, c, d);
  return result < 0 ? -errno : result;
#endif
}

template <typename T>
[[gnu::no_sanitize_address]] long arg(T *pointer) {
  return reinterpret_cast<long>(pointer);
}

// The kernel's signal set (64 signals) and its disposition record (handler first; the rest is left
// 0 when setting the default).
constexpr long kSignalSetBytes = 8;
constexpr int kLastSignal = 64;
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  uint64_t mask;
};

constexpr int kExecFailed =
    255;  // the exit code of a child whose exec failed (-1 as a status byte)
constexpr size_t kChildStackBytes = 64 * 1024;

// ---- The launch prepared in the parent ----

// A text the child reads without a library call.
struct Text {
  const char *data;
  size_t size;
};

Text text(const std::string &s) { return Text{s.data(), s.size()}; }

// What the child reads: plain pointers into the Launch that owns them.
struct ChildPlan {
  char *const *argv;  // at most two entries and the null
  char *const *envp;
  char *const *candidates;  // the paths the program search tries, in order
  size_t candidateCount;
  const DescriptorEntry *map;
  const Text *lines;  // what follows the process id in each line before the exec
  size_t lineCount;
  Text failure;         // the line after a failed exec (no process id in front)
  Text priority;        // "<10>": the priority and facility of msg_debug()
  Text identity;        // "ZOT["
  Text identityEnd;     // "]: "
  int logSocket;        // -1: nothing is logged
  bool logStream;       // a stream socket: each message ends with its NUL
  long utcOffset;       // seconds east of UTC, for the time stamps
  uint64_t callerMask;  // the signal mask to restore before the exec
};

struct Launch {
  std::string base;  // the program's base name: the log identity of a daemon
  std::string file;  // the file to execute
  std::vector<std::string> arguments;
  std::vector<char *> argv;
  std::string argumentsEntry;  // "PROCESS_ARGUMENTS=<text>"
  std::vector<char *> envp;
  std::vector<std::string> candidates;
  std::vector<char *> candidatePointers;
  std::vector<std::string> lines;
  std::vector<Text> lineTexts;
  std::string failure;
  std::string priority, identity, identityEnd;
  ChildPlan plan{};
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
  launch->argumentsEntry = kArgumentsVariable + string_of(r->arguments);
  bool placed = false;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, kArgumentsVariable, kArgumentsPrefix) != 0) {
      launch->envp.push_back(*e);
    } else if (!placed) {
      launch->envp.push_back(&launch->argumentsEntry[0]);
      placed = true;
    }
  }
  if (!placed) launch->envp.push_back(&launch->argumentsEntry[0]);
  launch->envp.push_back(nullptr);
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
  if (file.size() > NAME_MAX) return;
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

// The texts of the log lines "%d Execing %s", "%d with argument: %s" (one per argument-vector
// entry) and "!!!! exec failed with result: %d", the process id left out.
void write_lines(Launch *launch) {
  launch->lines.push_back(" Execing " + launch->file);
  for (const std::string &a : launch->arguments) launch->lines.push_back(" with argument: " + a);
  launch->failure = "!!!! exec failed with result: " + std::to_string(-1);
}

// A socket connected to the system log as syslog() connects one: a datagram socket, or a stream
// socket where the log listens on one (`*stream` set). -1 when no log listens.
int connect_log(bool *stream) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, kLogPath, sizeof kLogPath);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
      *stream = type == SOCK_STREAM;
      return fd;
    }
    const int error = errno;
    close(fd);
    if (error != EPROTOTYPE) return -1;
  }
  return -1;
}

// Whether an entry of the map that is still to be handed over names `fd` as its from or to.
bool named_by_map(const DescriptorEntry *map, int fd) {
  for (const DescriptorEntry *e = map; e != nullptr; e = e->next) {
    if (!e->handed && (e->from == fd || e->to == fd)) return true;
  }
  return false;
}

// Opens the log socket for a child that shares memory, on a number the map does not name, so that
// the hand-over can neither replace it nor hand it on (the socket has the lowest free number, so it
// moves up to the next free one until the map names none), and takes the local-time offset for the
// time stamps. Nothing when msg_debug()'s priority is masked out (setlogmask), no log listens, or
// every free number up to the descriptor limit is named by the map.
void open_log(const ProcessRecord *r, Launch *launch) {
  ChildPlan &plan = launch->plan;
  plan.logSocket = -1;
  if ((setlogmask(0) & LOG_MASK(kLogPriority)) == 0) return;
  int fd = connect_log(&plan.logStream);
  if (fd < 0) return;
  while (named_by_map(r->map, fd)) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
    close(fd);
    if (moved < 0) return;
    fd = moved;
  }
  plan.logSocket = fd;
  const time_t now = time(nullptr);
  struct tm local;
  plan.utcOffset = localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;
}

// Fills `launch` from the record and points its plan at it. Throws std::bad_alloc.
void prepare(const ProcessRecord *r, bool shared, Launch *launch) {
  choose_file(r, launch);
  for (std::string &a : launch->arguments) launch->argv.push_back(&a[0]);
  launch->argv.push_back(nullptr);
  build_environment(r, launch);
  plan_search(launch);
  for (std::string &c : launch->candidates) launch->candidatePointers.push_back(&c[0]);
  write_lines(launch);
  for (const std::string &line : launch->lines) launch->lineTexts.push_back(text(line));
  launch->priority = "<" + std::to_string(kLogPriority | kLogFacility) + ">";
  launch->identity = std::string(kLogIdentity) + "[";
  launch->identityEnd = "]: ";

  ChildPlan &plan = launch->plan;
  plan.argv = launch->argv.data();
  plan.envp = launch->envp.data();
  plan.candidates = launch->candidatePointers.data();
  plan.candidateCount = launch->candidatePointers.size();
  plan.map = r->map;
  plan.lines = launch->lineTexts.data();
  plan.lineCount = launch->lineTexts.size();
  plan.failure = text(launch->failure);
  plan.priority = text(launch->priority);
  plan.identity = text(launch->identity);
  plan.identityEnd = text(launch->identityEnd);
  plan.logSocket = -1;
  if (shared) open_log(r, launch);
}

// ---- The child's steps (safe while it shares the parent's memory) ----

[[gnu::no_sanitize_address]] void reset_caught_signals() {
  KernelSigaction to_default;
  to_default.handler = reinterpret_cast<unsigned long>(SIG_DFL);
  to_default.flags = 0;
  to_default.restorer = 0;
  to_default.mask = 0;
  for (int signal = 1; signal <= kLastSignal; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    KernelSigaction now;
    if (system_call(SYS_rt_sigaction, signal, 0, arg(&now), kSignalSetBytes) != 0) continue;
    if (now.handler == reinterpret_cast<unsigned long>(SIG_DFL) ||
        now.handler == reinterpret_cast<unsigned long>(SIG_IGN)) {
      continue;
    }
    system_call(SYS_rt_sigaction, signal, arg(&to_default), 0, kSignalSetBytes);
  }
}

// Writes the decimal digits of `value` (not negative) to the end of `buffer` (20 bytes) and returns
// them.
[[gnu::no_sanitize_address]] Text decimal(long value, char *buffer) {
  constexpr size_t kDigits = 20;
  size_t at = kDigits;
  do {
    buffer[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && at > 0);
  return Text{buffer + at, kDigits - at};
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

// Sends one log line as syslog() would format it for msg_debug(): "<10>STAMP ZOT[PID]: ", then PID
// when `pid_first`, then `body`.
[[gnu::no_sanitize_address]] void log_line(const ChildPlan &plan, Text pid, bool pid_first,
                                           Text body) {
  if (plan.logSocket < 0) return;
  char stamp_buffer[16];
  const Text stamp = time_stamp(plan.utcOffset, stamp_buffer);
  iovec iov[] = {piece(plan.priority),
                 piece(stamp),
                 piece(plan.identity),
                 piece(pid),
                 piece(plan.identityEnd),
                 piece(pid_first ? pid : Text{"", 0}),
                 piece(body),
                 piece(Text{"", plan.logStream ? 1u : 0u})};
  msghdr message;
  message.msg_name = nullptr;
  message.msg_namelen = 0;
  message.msg_iov = iov;
  message.msg_iovlen = sizeof iov / sizeof iov[0];
  message.msg_control = nullptr;
  message.msg_controllen = 0;
  message.msg_flags = 0;
  system_call(SYS_sendmsg, plan.logSocket, arg(&message), MSG_NOSIGNAL);
}

// Whether execvp() goes on to the next folder after an exec failed with minus `error`: the file is
// missing or not runnable by us there; any other error ends the search.
[[gnu::no_sanitize_address]] bool search_goes_on(long error) {
  return error == -EACCES || error == -ENOENT || error == -ESTALE || error == -ENOTDIR ||
         error == -ENODEV || error == -ETIMEDOUT;
}

// Executes the first candidate that runs; returns when none does. A candidate the kernel cannot run
// (no "#!" line, not a binary) runs as a script of /bin/sh, handed the candidate and the argument
// vector's entries after the first.
[[gnu::no_sanitize_address]] void exec_plan(const ChildPlan &plan) {
  char *shell[] = {const_cast<char *>("/bin/sh"), nullptr,
                   plan.argv[0] != nullptr ? plan.argv[1] : nullptr, nullptr};
  for (size_t i = 0; i < plan.candidateCount; ++i) {
    long result = system_call(SYS_execve, arg(plan.candidates[i]), arg(plan.argv), arg(plan.envp));
    if (result == -ENOEXEC) {
      shell[1] = plan.candidates[i];
      result = system_call(SYS_execve, arg(shell[0]), arg(shell), arg(plan.envp));
    }
    if (!search_goes_on(result)) return;
  }
}

// The child of a launch that shares the parent's memory; the steps are listed at the top.
[[gnu::no_sanitize_address]] int shared_child(void *data) {
  const ChildPlan &plan = *static_cast<const ChildPlan *>(data);
  reset_caught_signals();
  hand_over(plan.map);
  char pid_buffer[20];
  const Text pid = decimal(system_call(SYS_getpid), pid_buffer);
  for (size_t i = 0; i < plan.lineCount; ++i) log_line(plan, pid, true, plan.lines[i]);
  system_call(SYS_rt_sigprocmask, SIG_SETMASK, arg(&plan.callerMask), 0, kSignalSetBytes);
  exec_plan(plan);
  log_line(plan, pid, false, plan.failure);
  system_call(SYS_exit_group, kExecFailed);
  return kExecFailed;
}

// ---- Starting the child ----

pid_t start_shared(ChildPlan *plan) {
  void *stack = mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  const uint64_t all = ~uint64_t(0);
  system_call(SYS_rt_sigprocmask, SIG_BLOCK, arg(&all), arg(&plan->callerMask), kSignalSetBytes);
  const pid_t pid = clone(shared_child, static_cast<char *>(stack) + kChildStackBytes,
                          CLONE_VM | CLONE_VFORK | SIGCHLD, plan);
  const int error = errno;
  system_call(SYS_rt_sigprocmask, SIG_SETMASK, arg(&plan->callerMask), 0, kSignalSetBytes);
  munmap(stack, kChildStackBytes);
  errno = error;
  return pid;
}

[[noreturn]] void run_daemon(const ProcessRecord *r, const Launch &launch,
                             bool no_null_descriptors) {
  hand_over(r->map);
  _daemonize(launch.base.c_str(), no_null_descriptors);
  const int self = getpid();
  for (const std::string &line : launch.lines) msg_debug("%d%s", self, line.c_str());
  exec_plan(launch.plan);
  msg_debug("%s", launch.failure.c_str());
  _exit(kExecFailed);
}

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

pid_t launch(const ProcessRecord *r, bool detach, bool no_null_descriptors) {
  Launch launch;
  try {
    prepare(r, !detach, &launch);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
  if (detach) {
    const pid_t pid = fork();
    if (pid == 0) run_daemon(r, launch, no_null_descriptors);
    return pid;
  }
  const pid_t pid = start_shared(&launch.plan);
  if (launch.plan.logSocket >= 0) close(launch.plan.logSocket);
  return pid;
}

}  // namespace kvarutil_process
