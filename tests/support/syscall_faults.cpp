// SPDX-License-Identifier: MIT
#include "support/syscall_faults.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/child.h"

namespace kvtest {

namespace {

struct Known {
  long nr;
  const char *name;
  int pathArg;  // the argument that names a file, or -1
};

const Known kFileCalls[] = {
    {__NR_open, "open", 0},
    {__NR_openat, "openat", 1},
    {__NR_stat, "stat", 0},
    {__NR_lstat, "lstat", 0},
    {__NR_fstat, "fstat", -1},
    {__NR_newfstatat, "newfstatat", 1},
    {__NR_statx, "statx", 1},
    {__NR_access, "access", 0},
    {__NR_faccessat, "faccessat", 1},
    {__NR_faccessat2, "faccessat2", 1},
    {__NR_read, "read", -1},
    {__NR_pread64, "pread64", -1},
    {__NR_write, "write", -1},
    {__NR_pwrite64, "pwrite64", -1},
    {__NR_lseek, "lseek", -1},
    {__NR_fsync, "fsync", -1},
    {__NR_fdatasync, "fdatasync", -1},
    {__NR_fcntl, "fcntl", -1},
    {__NR_flock, "flock", -1},
    {__NR_rename, "rename", 0},
    {__NR_renameat, "renameat", 1},
    {__NR_renameat2, "renameat2", 1},
    {__NR_link, "link", 0},
    {__NR_linkat, "linkat", 1},
    {__NR_symlinkat, "symlinkat", 2},
    {__NR_unlink, "unlink", 0},
    {__NR_unlinkat, "unlinkat", 1},
    {__NR_mkdir, "mkdir", 0},
    {__NR_mkdirat, "mkdirat", 1},
    {__NR_chmod, "chmod", 0},
    {__NR_fchmod, "fchmod", -1},
    {__NR_fchmodat, "fchmodat", 1},
    {__NR_fchown, "fchown", -1},
    {__NR_fchownat, "fchownat", 1},
    {__NR_getdents64, "getdents64", -1},
    {__NR_readlink, "readlink", 0},
    {__NR_readlinkat, "readlinkat", 1},
    {__NR_ftruncate, "ftruncate", -1},
    {__NR_fallocate, "fallocate", -1},
    {__NR_close, "close", -1},
};

const Known *known(long nr) {
  for (const Known &k : kFileCalls)
    if (k.nr == nr) return &k;
  return nullptr;
}

// Stops every call of `watched` for the listener, except calls on the descriptor `report` (by
// which the child hands the listener over). The listener's descriptor, or -1.
long install_filter(const std::vector<long> &watched, int report) {
  const size_t n = watched.size();
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (size_t i = 0; i < n; ++i)
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(watched[i]),
                               static_cast<uint8_t>(n - i), 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(report), 1, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  if (n > 250 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
}

// The range of addresses of the C library's code in process `pid`, from its maps; {0, 0} when it
// cannot be read.
std::pair<uint64_t, uint64_t> libc_code(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    if (!(fields >> range >> perms >> offset >> device >> inode >> path) || perms[2] != 'x')
      continue;
    const size_t slash = path.rfind('/');
    if (path.compare(slash == std::string::npos ? 0 : slash + 1, 8, "libc.so.") != 0) continue;
    const size_t dash = range.find('-');
    return {std::stoull(range.substr(0, dash), nullptr, 16),
            std::stoull(range.substr(dash + 1), nullptr, 16)};
  }
  return {0, 0};
}

}  // namespace

std::string Syscall::name() const {
  const Known *k = known(nr);
  return k != nullptr ? k->name : "syscall " + std::to_string(nr);
}

std::string Syscall::text(int arg) const {
  char buffer[4096] = {};
  const std::string memory = "/proc/" + std::to_string(pid) + "/mem";
  const int mem = open(memory.c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::string();
  const ssize_t n = pread(mem, buffer, sizeof buffer - 1, static_cast<off_t>(args[arg]));
  close(mem);
  return n > 0 ? std::string(buffer) : std::string();
}

std::string Syscall::file() const {
  const Known *k = known(nr);
  if (k == nullptr || k->pathArg < 0) return std::string();
  const std::string path = text(k->pathArg);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Syscall::describe() const {
  const std::string named = file();
  return named.empty() ? name() : name() + " " + named;
}

const std::vector<long> &file_syscalls() {
  static const std::vector<long> calls = [] {
    std::vector<long> nrs;
    for (const Known &k : kFileCalls) nrs.push_back(k.nr);
    return nrs;
  }();
  return calls;
}

int run_watching_syscalls(const std::vector<long> &watched,
                          const std::function<Verdict(const Syscall &, int count)> &decide,
                          const std::function<int()> &body, const std::function<bool()> &setup) {
  int report[2];  // hands the listener's number over, through a descriptor the filter lets by
  if (pipe2(report, O_CLOEXEC) != 0) return kCannotWatchSyscalls;
  Child child([&] {
    close(report[0]);
    if (!setup()) return kSetupFailed;
    const long fd = install_filter(watched, report[1]);
    const char number = static_cast<char>(fd);
    if (fd < 0 || fd > 127 || write(report[1], &number, 1) != 1) return kCannotWatchSyscalls;
    return body();
  });
  close(report[1]);
  pollfd sent{report[0], POLLIN, 0};
  char number = -1;
  if (poll(&sent, 1, kTestTimeoutMs) != 1 || read(report[0], &number, 1) != 1) number = -1;
  close(report[0]);
  const int pidfd = static_cast<int>(syscall(__NR_pidfd_open, child.pid(), 0));
  const int notify =
      number < 0 || pidfd < 0 ? -1 : static_cast<int>(syscall(__NR_pidfd_getfd, pidfd, number, 0));
  if (pidfd >= 0) close(pidfd);
  if (notify < 0) {  // the child could not set the filter up, or its calls cannot be looked at
    if (number >= 0) kill(child.pid(), SIGKILL);
    const int code = child.wait();
    return code == kSetupFailed ? code : kCannotWatchSyscalls;
  }
  // Only the calls made through the C library count; a sanitizer's runtime makes its own.
  const std::pair<uint64_t, uint64_t> libc = libc_code(child.pid());
  for (int count = 0;;) {
    pollfd ready{notify, POLLIN, 0};
    // No call for as long as a test may run: stuck.
    if (poll(&ready, 1, kTestTimeoutMs) <= 0) kill(child.pid(), SIGKILL);
    if ((ready.revents & POLLIN) == 0) break;  // the child has ended
    seccomp_notif request = {};
    if (ioctl(notify, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
    Syscall call{static_cast<pid_t>(request.pid), request.data.nr, {}};
    for (int i = 0; i < 6; ++i) call.args[i] = request.data.args[i];
    const uint64_t at = request.data.instruction_pointer;
    const bool counts = libc.second == 0 || (at >= libc.first && at < libc.second);
    const Verdict verdict = counts ? decide(call, ++count) : Verdict::run();
    if (verdict.kind == Verdict::kKill) {
      kill(call.pid, SIGKILL);
      continue;
    }
    seccomp_notif_resp response = {};
    response.id = request.id;
    if (verdict.kind == Verdict::kFail)
      response.error = -verdict.error;
    else
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(notify, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
  close(notify);
  return child.wait();
}

std::vector<std::string> trace_syscalls(const std::vector<long> &watched,
                                        const std::function<int()> &body,
                                        const std::function<bool()> &setup, int &code) {
  std::vector<std::string> calls;
  code = run_watching_syscalls(
      watched,
      [&calls](const Syscall &call, int) {
        calls.push_back(call.describe());
        return Verdict::run();
      },
      body, setup);
  return calls;
}

}  // namespace kvtest
