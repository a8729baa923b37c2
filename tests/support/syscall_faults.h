// SPDX-License-Identifier: MIT
// System calls of a child process stopped one by one by a seccomp filter in front of this process,
// which lets each go on, fails it with any errno, kills the child at it, or does something of its
// own first (a race staged at the very call). The filter that refuses renames outright, without
// stopping anything, is in rename_filter.h.
#ifndef KVTEST_SYSCALL_FAULTS_H
#define KVTEST_SYSCALL_FAULTS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvtest {

// Exit code of run_watching_syscalls() when the system cannot watch a child's calls here.
constexpr int kCannotWatchSyscalls = 77;
// Exit code of run_watching_syscalls() when the child's setup gave false.
constexpr int kSetupFailed = 98;

// One stopped call of a watched child.
struct Syscall {
  pid_t pid;
  long nr;
  uint64_t args[6];
  // The name of the call ("openat").
  std::string name() const;
  // The text argument `arg` points to in the child (empty when it cannot be read).
  std::string text(int arg) const;
  // For a call that names a file, the last element of its path; otherwise empty.
  std::string file() const;
  // The call as a trace line: its name and file().
  std::string describe() const;
};

// What happens to a stopped call.
struct Verdict {
  enum Kind { kRun, kFail, kKill };
  Kind kind = kRun;
  int error = 0;  // for kFail
  static Verdict run() { return {}; }
  static Verdict fail(int error) { return {kFail, error}; }
  static Verdict kill() { return {kKill, 0}; }
};

// The calls with which the library reaches files: opening, looking at, reading and writing them,
// flushing, locking, renaming, linking and removing them, changing their modes and owners, reading
// folders and links, cutting files and reserving their room, and closing descriptors.
const std::vector<long> &file_syscalls();

// Forks; the child runs `setup`, then has its calls of `watched` stop until this process has
// decided on each, then runs `body` and leaves with its result. Only the calls made through the C
// library count: those a sanitizer's runtime makes of itself go on unseen. `decide` is called here for each
// stopped call with the count of watched calls so far (1 for the first) and may do anything before
// it answers; a child that makes no watched call for as long as a test may run
// (kTestTimeoutMs) is killed. Returns the child's exit code
// as wait_exit() gives it, kSetupFailed when `setup` gave false, or kCannotWatchSyscalls when the
// filter cannot be set up here.
int run_watching_syscalls(
    const std::vector<long> &watched,
    const std::function<Verdict(const Syscall &, int count)> &decide,
    const std::function<int()> &body, const std::function<bool()> &setup = [] { return true; });

// The watched calls `body` makes after `setup`, in order, as Syscall::describe() gives them; `code`
// receives the child's exit code as run_watching_syscalls() gives it.
std::vector<std::string> trace_syscalls(const std::vector<long> &watched,
                                        const std::function<int()> &body,
                                        const std::function<bool()> &setup, int &code);

}  // namespace kvtest

#endif
