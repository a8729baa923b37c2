// SPDX-License-Identifier: MIT
#include "kvarutil/c_process.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/internal/c_process_internal.h"
#include "kvarutil/c_str.h"
#include "kvarutil/kvarutilObjectManager.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/child_record.h"
#include "support/launch.h"
#include "support/privilege.h"
#include "support/str_record.h"
#include "support/temp_dir.h"

namespace {

using kvarutil_process::kLaunchOwnCalls;
using kvtest::launched;
using kvtest::Str;
using kvtest::text;

// Why a row of a detached launch's processes in the caller's memory does not run on the route that
// forks the caller instead.
constexpr const char *kForkedDetach =
    "a detached launch forks the caller on this build's route (no system calls made inline)";

const std::string kHelper = std::string(KVTEST_BINARY_DIR) + "/kvtest_record_child";

// Owner of a process record.
class Process {
 public:
  Process(const std::string &program, const char *arguments) {
    Str p(program), a(arguments);
    h_ = process_init(p, a);
  }
  explicit Process(void *adopted) : h_(adopted) {}
  ~Process() { process_uninit(h_); }
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  operator void *() const { return h_; }

 private:
  void *h_;
};

using kvtest::ChildRecord;
using kvtest::parse_record;

// The open descriptors of a record: number -> what it refers to.
std::map<int, std::string> descriptors_of(const ChildRecord &r) {
  std::map<int, std::string> fds;
  auto it = r.find("fd");
  if (it == r.end()) return fds;
  for (const std::string &v : it->second) {
    std::string::size_type space = v.find(' ');
    fds[std::stoi(v.substr(0, space))] = v.substr(space + 1);
  }
  return fds;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Each test's helper writes its record into a fresh temporary folder.
class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest()
      : record_file_(dir_.file("record")), env_("KVTEST_RECORD_FILE", record_file_.c_str()) {}

  ChildRecord child_record() const { return parse_record(kvtest::read_file(record_file_)); }

  kvtest::TempDir dir_{"kvtest-process"};
  std::string record_file_;
  kvtest::EnvVar env_;
};

// ---- Launching ----

TEST_F(ProcessTest, ArgumentsReachOnlyTheChildsEnvironment) {
  struct Case {
    const char *preset;     // the caller's PROCESS_ARGUMENTS before the launch (null: unset)
    const char *arguments;  // the record's argument text (null: absent)
    const char *child_sees;
  } cases[] = {
      {nullptr, "a b", "a b"},
      {"keep", "a b", "a b"},  // the child's value replaces the inherited one
      {nullptr, nullptr, ""},  // absent text: set and empty
      {nullptr, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.preset ? c.preset : "(unset)") + " / " +
                 (c.arguments ? c.arguments : "(absent)"));
    kvtest::EnvVar preset("PROCESS_ARGUMENTS", c.preset);
    Process p(kHelper, c.arguments);
    ASSERT_TRUE(launched(process_execute(p, 0, 0)));
    EXPECT_GT(process_pid(p), 0);
    ASSERT_EQ(process_wait(p, 0), PROCESS_EXITED);
    EXPECT_EQ(process_exit_code(p), 0);

    ChildRecord r = child_record();
    EXPECT_EQ(r["argv"], std::vector<std::string>{"kvtest_record_child"});
    EXPECT_EQ(r["args"], std::vector<std::string>{c.child_sees});
    EXPECT_EQ(r["ppid"], std::vector<std::string>{std::to_string(getpid())});
    // The caller's own environment is as it was.
    const char *now = getenv("PROCESS_ARGUMENTS");
    if (c.preset == nullptr) {
      EXPECT_EQ(now, nullptr);
    } else {
      EXPECT_STREQ(now, c.preset);
    }
  }
}

TEST_F(ProcessTest, NameWithoutSlashIsSearchedInPath) {
  kvtest::EnvVar path("PATH", (std::string("/nonexistent:") + KVTEST_BINARY_DIR).c_str());
  Process p("kvtest_record_child", "x");
  ASSERT_TRUE(launched(process_execute(p, 0, 0)));
  ASSERT_EQ(process_wait(p, 0), PROCESS_EXITED);
  ChildRecord r = child_record();
  EXPECT_EQ(r["exe"], std::vector<std::string>{std::filesystem::canonical(kHelper).string()});
  EXPECT_EQ(r["args"], std::vector<std::string>{"x"});
}

TEST_F(ProcessTest, BundleRunsItsOpenerWithTheExecutablesPath) {
  struct Case {
    const char *program;  // below the temporary folder
    const char *bundle;   // the folder whose Contents/MacOS/zotopen runs
  } cases[] = {
      {"/Tool.app/Contents/MacOS/Tool", "/Tool.app"},
      {"/Tool.APP", "/Tool.APP"},   // any letter case
      {"/Tool.app/", "/Tool.app"},  // a trailing separator is cut with the element
      {"/x/my.apple/bin", "/x"},    // ".app" inside an element: the folder above it
      {"/Outer.app/Inner.app/Contents", "/Outer.app"},  // the first ".app" counts
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    const std::string bundle = dir_.path() + c.bundle;
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    const std::string opener = bundle + "/Contents/MacOS/zotopen";
    std::filesystem::copy_file(kHelper, opener, std::filesystem::copy_options::overwrite_existing);

    Process p(dir_.path() + c.program, "a b");
    ASSERT_TRUE(launched(process_execute(p, 0, 0)));
    ASSERT_EQ(process_wait(p, 0), PROCESS_EXITED);
    ChildRecord r = child_record();
    EXPECT_EQ(r["exe"], std::vector<std::string>{opener});
    EXPECT_EQ(r["argv"], (std::vector<std::string>{"zotopen", bundle + "/Contents/MacOS/ZOT"}));
    EXPECT_EQ(r["args"], std::vector<std::string>{"a b"});
    std::filesystem::remove(opener);
  }
}

TEST_F(ProcessTest, FailedExecEndsTheChildWith255) {
  Process p(dir_.path() + "/missing", "");
  ASSERT_TRUE(launched(process_execute(p, 0, 0)));
  EXPECT_EQ(process_wait(p, 0), PROCESS_EXITED);
  EXPECT_EQ(process_exit_code(p), 255);
}

// The outcome of one launch for comparing: the exit code (128 + signal after a signal), the exec's
// error number when it failed, and what the helper recorded of the program it became (empty when
// the program that ran was not the helper).
struct Outcome {
  int code, exec_errno;
  std::vector<std::string> argv, exe, args;
};

bool operator==(const Outcome &a, const Outcome &b) {
  return a.code == b.code && a.exec_errno == b.exec_errno && a.argv == b.argv && a.exe == b.exe &&
         a.args == b.args;
}

std::ostream &operator<<(std::ostream &out, const Outcome &o) {
  out << "code " << o.code << " errno " << o.exec_errno;
  for (const std::string &a : o.argv) out << " argv=" << a;
  for (const std::string &e : o.exe) out << " exe=" << e;
  return out;
}

TEST_F(ProcessTest, ProgramSearchHasExecvpsOutcome) {
  // Folders below the temporary folder, which is the working folder of the launches.
  const std::string d = dir_.path();
  for (const char *folder : {"noexec", "good", "loop", "dirs/prog", "script", "cwd", "slash"}) {
    std::filesystem::create_directories(d + "/" + folder);
  }
  auto write = [](const std::string &path, const std::string &content,
                  std::filesystem::perms mode) {
    std::ofstream(path) << content;
    std::filesystem::permissions(path, mode);
  };
  const auto plain = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  const auto runnable = plain | std::filesystem::perms::owner_exec;
  write(d + "/noexec/prog", "not a program\n", plain);  // EACCES: the search goes on
  std::filesystem::copy_file(kHelper, d + "/good/prog");
  std::filesystem::copy_file(kHelper, d + "/cwd/prog");
  std::filesystem::copy_file(kHelper, d + "/true");  // in the working folder, before /bin's
  std::filesystem::create_symlink("prog", d + "/loop/prog");  // ELOOP: the search stops
  write(d + "/script/prog", "exec '" + kHelper + "' from-script \"$0\"\n",
        runnable);  // no "#!" line
  const std::string long_name(NAME_MAX + 1, 'p');

  struct Case {
    const char *program;
    const char *path;  // PATH (null: unset)
  } cases[] = {
      {"prog", "noexec:good"},      // not executable, then found
      {"prog", "dirs:good"},        // a folder of that name, then found
      {"prog", "loop:good"},        // a symbolic-link loop ends the search: exec fails
      {"prog", "missing:script"},   // a script without "#!" runs through /bin/sh
      {"prog", "noexec"},           // only a file that cannot run
      {"prog", "noexec:missing"},   // ... then none: the refusal is the error
      {"prog", ":good"},            // an empty folder is the working folder
      {"true", ":/bin"},            // ... and comes first
      {"prog", "good/:noexec"},     // a folder ending in "/"
      {"cwd/prog", "good"},         // a "/" in the name: no search
      {"script/prog", "good"},      // ... and a script by its path
      {"prog", nullptr},            // no PATH: execvp()'s default folders, which lack it
      {"true", nullptr},            // ... and have this one
      {long_name.c_str(), "good"},  // too long for a file name
  };
  struct WorkingFolder {  // the caller's folder comes back however the test ends
    std::filesystem::path caller = std::filesystem::current_path();
    ~WorkingFolder() { std::filesystem::current_path(caller); }
  } working_folder;
  std::filesystem::current_path(d);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.program).substr(0, 20) + " with PATH " +
                 (c.path != nullptr ? c.path : "(unset)"));
    kvtest::EnvVar path("PATH", c.path);
    auto outcome = [&](int code, int exec_errno) {
      ChildRecord r = child_record();
      std::filesystem::remove(record_file_);
      return Outcome{code, exec_errno, r["argv"], r["exe"], r["args"]};
    };
    Process p(c.program, "x y");
    ASSERT_TRUE(launched(process_execute(p, 0, 0)));
    const int waited = process_wait(p, 0);
    const Outcome ours =
        outcome(waited == PROCESS_EXITED ? process_exit_code(p) : -1, process_exec_errno(p));

    const std::string base = std::filesystem::path(c.program).filename().string();
    kvtest::Shared<int> reference_errno;
    const int code = kvtest::run_in_child([&] {
      setenv("PROCESS_ARGUMENTS", "x y", 1);
      char *const argv[] = {const_cast<char *>(base.c_str()), nullptr};
      execvp(c.program, argv);
      *reference_errno = errno;
      return 255;
    });
    const Outcome reference = outcome(code, *reference_errno);
    EXPECT_EQ(ours, reference);
  }
}

// ---- Launching while other threads run and signals arrive ----

TEST_F(ProcessTest, LaunchesWhileOtherThreadsAllocateAndLog) {
  // A forked process inherits the log's and the allocator's locks in whatever state the other
  // threads held them; no process of a launch may hang or crash on that. The launcher runs in a
  // process group of its own, so that a process stuck before its exec is ended with it, and adopts
  // the session leaders of its detached launches, so that it can wait for them.
  struct Case {
    int32_t detach;
    int launches;
  } cases[] = {{0, 100}, {1, 200}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.detach != 0 ? "detached" : "not detached");
    // A forked first child calls the C library: beside threads that log it can hang.
    if (c.detach != 0 && !kLaunchOwnCalls) GTEST_SKIP() << kForkedDetach;
    const pid_t launcher = kvtest::spawn([&] {
      alarm(60);  // a launch that hangs ends this process with SIGALRM
      if (setpgid(0, 0) != 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
      std::atomic<bool> stop{false};
      std::vector<std::thread> busy;
      for (int t = 0; t < 4; ++t) {
        busy.emplace_back([&stop, t] {
          while (!stop) {
            void *block = memory_allocate(64 + 100 * t);
            std::string text(1000 + t, 'x');
            msg_debug("busy thread %d %zu", t, text.size());
            memory_free(block);
          }
        });
      }
      int result = 0;
      for (int i = 0; i < c.launches && result == 0; ++i) {
        Process p(c.detach != 0 ? "/bin/true" : kHelper, "exit 3");
        const int32_t launch = process_execute(p, c.detach, 0);
        if (!launched(launch) || (c.detach != 0 && launch != PROCESS_NOT_EXITED)) {
          result = 10;
        } else if (process_wait(p, 0) != PROCESS_EXITED ||
                   process_exit_code(p) != (c.detach != 0 ? 0 : 3)) {
          result = 11;
        }
      }
      stop = true;
      for (std::thread &t : busy) t.join();
      // The session leaders, each ending once its daemon has.
      int leader_status = 0;
      while (waitpid(-1, &leader_status, 0) > 0) {
        if (!WIFEXITED(leader_status) || WEXITSTATUS(leader_status) != 0) result = 12;
      }
      return result;
    });
    ASSERT_GT(launcher, 0);
    const int status = kvtest::wait_exit(launcher);
    kill(-launcher, SIGKILL);
    EXPECT_EQ(status, 0) << "128 + 14: a launch hung";
  }
}

pid_t g_launcher = 0;
volatile sig_atomic_t g_handled = 0;
volatile sig_atomic_t g_handled_elsewhere = 0;  // a handler of the launcher ran in another process

void count_signal(int) {
  if (getpid() == g_launcher) {
    g_handled = g_handled + 1;
  } else {
    g_handled_elsewhere = 1;
  }
}

TEST_F(ProcessTest, HandlersOfTheCallerNeverRunInTheChild) {
  // A thread sends SIGUSR1 and SIGCHLD to the whole process group, which holds every child from its
  // start, during 100 launches. A child may die of SIGUSR1 (as the program would); a handler of the
  // caller that ran in a child sharing the caller's memory would show in g_handled_elsewhere.
  int status = kvtest::run_in_child([&] {
    alarm(60);
    if (setpgid(0, 0) != 0) return 2;
    g_launcher = getpid();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = count_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) != 0 || sigaction(SIGCHLD, &action, nullptr) != 0)
      return 3;
    sigset_t before, after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    std::atomic<bool> stop{false};
    std::thread sender([&stop] {
      while (!stop) {
        kill(0, SIGUSR1);
        kill(0, SIGCHLD);
      }
    });
    int result = 0;
    for (int i = 0; i < 100 && result == 0; ++i) {
      Process p("/bin/true", "");
      if (!launched(process_execute(p, 0, 0))) {
        result = 10;
      } else if (process_wait(p, 0) == PROCESS_EXITED && process_exit_code(p) != 0) {
        result = 11;
      }
    }
    stop = true;
    sender.join();
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    if (g_handled_elsewhere != 0) return 20;
    if (g_handled == 0) return 21;
    for (int signal = 1; signal < SIGRTMIN; ++signal) {
      if (sigismember(&before, signal) != sigismember(&after, signal))
        return 22;  // the caller's mask is back
    }
    return result;
  });
  EXPECT_EQ(status, 0) << "20: a handler ran in a child";
}

TEST_F(ProcessTest, TheProgramInheritsTheCallersMaskAndIgnoredSignals) {
  // Blocked: SIGUSR2; ignored: SIGPIPE; caught: SIGUSR1, which exec resets.
  auto bit = [](int signal) { return uint64_t(1) << (signal - 1); };
  int status = kvtest::run_in_child([&] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGUSR1, count_signal);
    Process p(kHelper, "");
    if (!launched(process_execute(p, 0, 0)) || process_wait(p, 0) != PROCESS_EXITED) return 2;
    return 0;
  });
  ASSERT_EQ(status, 0);
  ChildRecord r = child_record();
  ASSERT_EQ(r["sigblk"].size(), 1u);
  ASSERT_EQ(r["sigign"].size(), 1u);
  EXPECT_EQ(std::stoull(r["sigblk"][0], nullptr, 16), bit(SIGUSR2));
  const uint64_t ignored = std::stoull(r["sigign"][0], nullptr, 16);
  EXPECT_NE(ignored & bit(SIGPIPE), 0u);
  EXPECT_EQ(ignored & bit(SIGUSR1), 0u);
}

// ---- The log lines, as a listener on the system-log socket sees them ----

constexpr int kNoPrivateLog = 77;

// In the calling process (a child of the test): a private mount namespace whose /dev is a new
// folder holding a socket of `type` bound at /dev/log (listening, for a stream), the other entries
// of the real /dev linked in. Returns the socket, or -1 when the namespace cannot be made.
int listen_on_private_log(const std::string &scratch, int type) {
  const std::string real = kvtest::unique_name(scratch + "/real-dev");
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mkdir(real.c_str(), 0700) != 0 ||
      mount("/dev", real.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
    return -1;
  }
  for (const auto &entry : std::filesystem::directory_iterator(real)) {
    const std::string name = entry.path().filename().string();
    if (name != "log" && symlink(entry.path().c_str(), ("/dev/" + name).c_str()) != 0) return -1;
  }
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, "/dev/log");
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && listen(fd, 64) != 0)) {
    return -1;
  }
  return fd;
}

// The messages the listener `fd` has received so far, in order: one a datagram, or, for a stream,
// one per NUL-terminated piece of each connection in the order they were made.
std::vector<std::string> received(int fd, int type) {
  std::vector<std::string> messages;
  char buffer[65536];
  ssize_t n;
  if (type == SOCK_DGRAM) {
    while ((n = recv(fd, buffer, sizeof buffer, 0)) >= 0)
      messages.emplace_back(buffer, static_cast<size_t>(n));
    return messages;
  }
  int connection;
  while ((connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
    std::string data;
    while ((n = read(connection, buffer, sizeof buffer)) > 0)
      data.append(buffer, static_cast<size_t>(n));
    close(connection);
    for (size_t start = 0, end; (end = data.find('\0', start)) != std::string::npos;
         start = end + 1) {
      messages.push_back(data.substr(start, end - start));
    }
  }
  return messages;
}

// syslog()'s time stamp ("Dec  4 08:01:12") of the local time `t`.
std::string stamp_of(time_t t) {
  struct tm local;
  char text[32];
  localtime_r(&t, &local);
  strftime(text, sizeof text, "%b %e %T", &local);
  return text;
}

TEST_F(ProcessTest, TheLogShowsTheChildsLinesAsSyslogWritesThem) {
  struct Case {
    int type;        // the log's socket
    const char *tz;  // the local time of the stamps
  } cases[] = {
      {SOCK_DGRAM, "UTC0"},
      {SOCK_DGRAM, "ABC-5:30"},  // 5 h 30 east of UTC
      {SOCK_STREAM, "UTC0"},     // each message ends with a NUL
  };
  const std::string bundle = dir_.path() + "/Tool.app";
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type == SOCK_DGRAM ? "datagram " : "stream ") + c.tz);
    kvtest::EnvVar tz("TZ", c.tz);
    tzset();
    const std::string messages_file = dir_.file("messages"), pids_file = dir_.file("pids");
    // The window of the stamps: syslog() stamps with time(), which reads a clock that may lag the
    // one the children stamp with (CLOCK_REALTIME) by up to a tick, so the window starts at the
    // lagging one and ends at the other.
    const time_t start = time(nullptr);
    const pid_t child = kvtest::spawn([&] {
      const int log = listen_on_private_log(dir_.path(), c.type);
      if (log < 0) return kNoPrivateLog;
      msg_debug("%d Execing %s", getpid(), "reference");  // syslog()'s own form, from this process
      // The map hands a pipe to the number the log socket would otherwise get in the parent.
      int channel[2];
      if (pipe(channel) != 0) return 2;
      const int next = dup(0);
      close(next);
      Process helper(kHelper, "a b"), missing(dir_.path() + "/missing", ""), opener(bundle, "");
      process_map_descriptor(helper, channel[1], next, 0, nullptr);
      std::string pids;
      for (void *p : {static_cast<void *>(helper), static_cast<void *>(missing),
                      static_cast<void *>(opener)}) {
        if (!launched(process_execute(p, 0, 0))) return 3;
        process_wait(p, 0);
        pids += std::to_string(process_pid(p)) + "\n";
      }
      std::string lines;
      for (const std::string &m : received(log, c.type)) lines += m + "\n";
      kvtest::write_file(messages_file, lines);
      kvtest::write_file(pids_file,
                         std::to_string(getpid()) + "\n" + pids + std::to_string(next) + "\n");
      return 0;
    });
    const int status = kvtest::wait_exit(child);
    timespec now;
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    const time_t end = now.tv_sec;
    if (status == kNoPrivateLog) GTEST_SKIP() << "no private mount namespace for a log socket";
    ASSERT_EQ(status, 0);

    std::vector<std::string> pids;
    std::istringstream pid_lines(kvtest::read_file(pids_file));
    for (std::string line; std::getline(pid_lines, line);) pids.push_back(line);
    ASSERT_EQ(pids.size(), 5u);
    const std::string &self = pids[0], &helper = pids[1], &missing = pids[2], &opener = pids[3];
    auto line = [](const std::string &pid, const std::string &message) {
      return "<10>STAMP ZOT[" + pid + "]: " + message;
    };
    const std::vector<std::string> want = {
        line(self, self + " Execing reference"),
        line(helper, helper + " Execing " + kHelper),
        line(helper, helper + " with argument: kvtest_record_child"),
        line(missing, missing + " Execing " + dir_.path() + "/missing"),
        line(missing, missing + " with argument: missing"),
        line(missing, "!!!! exec failed with result: -1"),
        line(opener, opener + " Execing " + bundle + "/Contents/MacOS/zotopen"),
        line(opener, opener + " with argument: zotopen"),
        line(opener, opener + " with argument: " + bundle + "/Contents/MacOS/ZOT"),
        line(opener, "!!!! exec failed with result: -1"),
    };
    // Each message's time stamp must be the local time of a second of the run.
    std::set<std::string> stamps;
    for (time_t t = start; t <= end; ++t) stamps.insert(stamp_of(t));
    std::vector<std::string> got;
    std::istringstream message_lines(kvtest::read_file(messages_file));
    for (std::string m; std::getline(message_lines, m);) {
      const bool stamped =
          m.size() > 20 && m.compare(0, 4, "<10>") == 0 && stamps.count(m.substr(4, 15)) == 1;
      got.push_back(stamped ? "<10>STAMP" + m.substr(19) : m);
    }
    EXPECT_EQ(got, want);

    // The helper got the pipe under the log socket's number, and no socket.
    std::map<int, std::string> fds = descriptors_of(child_record());
    EXPECT_EQ(fds[std::stoi(pids[4])].rfind("pipe:", 0), 0u);
    for (const auto &fd : fds)
      EXPECT_EQ(fd.second.rfind("socket:", 0), std::string::npos) << fd.first;
  }
}

TEST_F(ProcessTest, TheLogSocketTakesNoNumberTheMapNames) {
  // With a descriptor limit of 64: the socket opens on the lowest free number and must keep clear
  // of the numbers the map names, whatever they are, without needing a number above them.
  constexpr int kLimit = 64;
  struct Case {
    const char *name;
    bool closed_from;  // the map hands the number the socket opens on, closed; else a pipe
    int to;
  } cases[] = {
      {"to the highest number the limit allows", false, kLimit - 1},
      {"to a number no descriptor can have", false,
       INT_MAX},  // the hand-over fails, the log must not
      {"from the number the socket opens on", true, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_file_);
    const std::string messages_file = dir_.file("messages");
    const pid_t child = kvtest::spawn([&] {
      const int log = listen_on_private_log(dir_.path(), SOCK_DGRAM);
      if (log < 0) return kNoPrivateLog;
      rlimit limit;
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < kLimit) return kNoPrivateLog;
      limit.rlim_cur = kLimit;
      int channel[2];
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || pipe(channel) != 0) return 2;
      int from = channel[1];
      if (c.closed_from) {
        from = dup(0);
        close(from);
      }
      Process helper(kHelper, "");
      process_map_descriptor(helper, from, c.to, 0, nullptr);
      if (!launched(process_execute(helper, 0, 0))) return 3;
      process_wait(helper, 0);
      std::string lines = std::to_string(process_pid(helper)) + "\n";
      for (const std::string &m : received(log, SOCK_DGRAM)) lines += m + "\n";
      kvtest::write_file(messages_file, lines);
      return 0;
    });
    const int status = kvtest::wait_exit(child);
    if (status == kNoPrivateLog)
      GTEST_SKIP() << "no private mount namespace for a log socket, or a low hard limit";
    ASSERT_EQ(status, 0);
    std::istringstream lines(kvtest::read_file(messages_file));
    std::string pid;
    std::getline(lines, pid);
    std::vector<std::string> bodies;
    for (std::string m; std::getline(lines, m);) {
      const size_t start = m.find("]: ");
      if (start != std::string::npos) bodies.push_back(m.substr(start + 3));
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{pid + " Execing " + kHelper,
                                                pid + " with argument: kvtest_record_child"}));
    for (const auto &fd : descriptors_of(child_record()))
      EXPECT_EQ(fd.second.rfind("socket:", 0), std::string::npos) << fd.first;
  }
}

// ---- Waiting, exit codes and existence ----

TEST_F(ProcessTest, ExitCodesSignalsAndExistence) {
  struct Case {
    const char *arguments;
    int32_t wait_result;
    int32_t exit_code;
  } cases[] = {
      {"exit 0", PROCESS_EXITED, 0},
      {"exit 3", PROCESS_EXITED, 3},
      {"exit 255", PROCESS_EXITED, 255},
      {"signal 9", PROCESS_NOT_EXITED, 0},  // killed: no exit code
      {"signal 15", PROCESS_NOT_EXITED, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    Process p(kHelper, c.arguments);
    ASSERT_TRUE(launched(process_execute(p, 0, 0)));
    EXPECT_EQ(process_wait(p, 0), c.wait_result);
    // The child has been reaped: the stored status still answers.
    EXPECT_EQ(process_exit_code(p), c.exit_code);
    EXPECT_EQ(process_wait(p, PROCESS_WAIT_NO_HANG), c.wait_result);
    EXPECT_EQ(process_status(p), PROCESS_NO_SUCH_PROCESS);
  }
}

TEST_F(ProcessTest, ALostStatusIsNeverANormalEnd) {
  struct Case {
    const char *how;
    bool ignore_sigchld;  // the kernel discards the status of ended children
    bool reap_elsewhere;  // the caller reaps the child itself before asking the record
    int32_t wait_result, exit_code;
  } cases[] = {
      {"observed", false, false, PROCESS_EXITED, 7},
      {"SIGCHLD ignored", true, false, PROCESS_NOT_EXITED, 0},
      {"reaped elsewhere", false, true, PROCESS_NOT_EXITED, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    struct sigaction ignore, previous;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = c.ignore_sigchld ? SIG_IGN : SIG_DFL;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    int input[2];  // the child ends at the end of its input, after the launch has looked at it
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    Process p(kHelper, "stdin 7");
    ASSERT_EQ(process_map_descriptor(p, input[0], 0, 0, nullptr), 0);
    ASSERT_EQ(process_execute(p, 0, 0), PROCESS_NOT_EXITED);
    close(input[1]);
    if (c.reap_elsewhere) {
      ASSERT_EQ(kvtest::wait_exit(process_pid(p)), 7);
    }
    EXPECT_EQ(process_wait(p, 0), c.wait_result);
    EXPECT_EQ(process_exit_code(p), c.exit_code);
    EXPECT_EQ(process_wait(p, PROCESS_WAIT_NO_HANG), c.wait_result);
    sigaction(SIGCHLD, &previous, nullptr);
  }
  // A record of a process that is not our child knows nothing of how it ends.
  Process stranger(process_from_pid(1));
  EXPECT_EQ(process_wait(stranger, PROCESS_WAIT_NO_HANG), PROCESS_NOT_EXITED);
  EXPECT_EQ(process_exit_code(stranger), 0);
}

TEST_F(ProcessTest, RunningChildIsReportedAsNotEnded) {
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  Process p(kHelper, "stdin");
  ASSERT_EQ(process_map_descriptor(p, input[0], 0, 0, "stdin"), 0);
  ASSERT_TRUE(launched(process_execute(p, 0, 0)));
  EXPECT_EQ(process_wait(p, PROCESS_WAIT_NO_HANG), PROCESS_NOT_EXITED);
  EXPECT_EQ(process_exit_code(p), 0);
  EXPECT_EQ(process_status(p), PROCESS_EXISTS);
  close(input[1]);  // end of input: the child ends
  EXPECT_EQ(process_wait(p, 0), PROCESS_EXITED);
  EXPECT_EQ(process_exit_code(p), 0);
}

TEST_F(ProcessTest, StoppedChildIsReportedWithTheStoppedOption) {
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  Process p(kHelper, "stdin");
  ASSERT_EQ(process_map_descriptor(p, input[0], 0, 0, nullptr), 0);
  ASSERT_TRUE(launched(process_execute(p, 0, 0)));
  ASSERT_EQ(kill(process_pid(p), SIGSTOP), 0);
  EXPECT_EQ(process_wait(p, PROCESS_WAIT_STOPPED), PROCESS_NOT_EXITED);  // returns for the stop
  ASSERT_EQ(kill(process_pid(p), SIGCONT), 0);
  close(input[1]);
  EXPECT_EQ(process_wait(p, 0), PROCESS_EXITED);
}

TEST(ProcessRecordTest, RecordsWithoutChild) {
  EXPECT_EQ(process_execute(nullptr, 0, 0), PROCESS_NO_RECORD);
  EXPECT_EQ(process_wait(nullptr, 0), PROCESS_NO_RECORD);
  EXPECT_EQ(process_exit_code(nullptr), PROCESS_NO_RECORD);
  EXPECT_EQ(process_status(nullptr), PROCESS_NO_RECORD);
  EXPECT_EQ(process_pid(nullptr), 0);
  process_uninit(nullptr);

  Process unlaunched("/bin/true", "");
  EXPECT_EQ(process_pid(unlaunched), 0);
  EXPECT_EQ(process_wait(unlaunched, 0), PROCESS_NO_PID);
  EXPECT_EQ(process_exit_code(unlaunched), 0);
  EXPECT_EQ(process_status(unlaunched), PROCESS_NO_PID);

  Process init(process_from_pid(1));
  EXPECT_EQ(process_pid(init), 1);
  EXPECT_EQ(process_status(init), PROCESS_EXISTS);  // exists, whether or not we may signal it
  Process negative(process_from_pid(-5));
  EXPECT_EQ(process_status(negative), PROCESS_NO_SUCH_PROCESS);
}

TEST(ProcessRecordTest, RecordWithoutProgramStartsNothing) {
  Process observer(process_from_pid(getpid()));
  std::string report =
      kvtest::capture_stderr([&] { EXPECT_EQ(process_execute(observer, 0, 0), PROCESS_NO_CHILD); });
  EXPECT_NE(report.find("assertion failed"), std::string::npos);
  EXPECT_EQ(process_pid(observer), getpid());
}

TEST(ProcessRecordTest, RecordsAreReleasedWhole) {
  uint64_t before = memory_allocated_count();
  {
    Process p("/bin/true", "a b");
    process_map_descriptor(p, 3, 4, 0, "x");
    process_map_descriptor(p, 5, 6, 0, nullptr);
  }
  EXPECT_EQ(memory_allocated_count(), before);
}

// ---- Descriptor map ----

TEST(DescriptorMapTest, EntriesAndLabels) {
  Process p("/bin/true", "");
  const std::string long_label = "0123456789abcdefXYZ";  // 19 bytes: 16 are kept
  ASSERT_EQ(process_map_descriptor(p, 10, 20, 0, "first"), 0);
  ASSERT_EQ(process_map_descriptor(p, 10, 20, 7, "second"), 0);  // same pair: only the flag changes
  ASSERT_EQ(process_map_descriptor(p, 11, 21, 0, long_label.c_str()), 0);
  ASSERT_EQ(process_map_descriptor(p, 12, 22, 0, "dup"), 0);
  ASSERT_EQ(process_map_descriptor(p, 13, 23, 0, "dup"), 0);
  ASSERT_EQ(process_map_descriptor(p, 14, 24, 0, nullptr), 0);

  struct Case {
    std::string label;
    int32_t found, from, to;
  } cases[] = {
      {"first", 1, 10, 20},
      {"second", 0, -1, -1},    // the repeated pair kept its first label
      {long_label, 1, 11, 21},  // compared in the first 16 bytes
      {long_label.substr(0, 16), 1, 11, 21},
      {long_label.substr(0, 15), 0, -1, -1},
      {"dup", 1, 12, 22},  // the first matching entry
      {"", 0, -1, -1},     // an empty label names no entry, not the unlabelled one
      {"none", 0, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    int32_t from = -1, to = -1;
    EXPECT_EQ(process_get_from_descriptor(p, c.label.c_str(), &from), c.found);
    EXPECT_EQ(process_get_to_descriptor(p, c.label.c_str(), &to), c.found);
    EXPECT_EQ(from, c.from);
    EXPECT_EQ(to, c.to);
  }
  int32_t untouched = -1;
  EXPECT_EQ(process_get_to_descriptor(p, nullptr, &untouched), 0);
  EXPECT_EQ(process_get_to_descriptor(nullptr, "first", &untouched), 0);
  EXPECT_EQ(process_map_descriptor(nullptr, 1, 2, 0, "x"), PROCESS_NO_RECORD);
  EXPECT_EQ(untouched, -1);

  process_clear_descriptor_map(p);
  EXPECT_EQ(process_get_to_descriptor(p, "first", &untouched), 0);
}

TEST_F(ProcessTest, DescriptorsAreHandedOverByLabel) {
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  struct stat pipe_info;
  ASSERT_EQ(fstat(channel[0], &pipe_info), 0);
  const std::string pipe_name = "pipe:[" + std::to_string(pipe_info.st_ino) + "]";
  const int same_number =
      fcntl(channel[1], F_DUPFD_CLOEXEC, 40);  // handed over under its own number
  ASSERT_GE(same_number, 40);

  Process p(kHelper, "");
  ASSERT_EQ(process_map_descriptor(p, channel[1], 17, 0, "out"), 0);
  ASSERT_EQ(process_map_descriptor(p, same_number, same_number, 0, "same"), 0);
  ASSERT_TRUE(launched(process_execute(p, 0, 0)));
  ASSERT_EQ(process_wait(p, 0), PROCESS_EXITED);

  std::map<int, std::string> fds = descriptors_of(child_record());
  EXPECT_EQ(fds[17], pipe_name);
  EXPECT_EQ(fds[same_number], pipe_name);
  // The parent handed its ends over: closed here, and the map reads 0 for them.
  EXPECT_FALSE(is_open(channel[1]));
  EXPECT_FALSE(is_open(same_number));
  int32_t from = -1, to = -1;
  EXPECT_EQ(process_get_from_descriptor(p, "out", &from), 1);
  EXPECT_EQ(from, 0);
  EXPECT_EQ(process_get_to_descriptor(p, "out", &to), 1);
  EXPECT_EQ(to, 17);
  close(channel[0]);
}

TEST_F(ProcessTest, ASecondLaunchHandsNothingOverAgain) {
  // In a child whose standard input is open: the map's handed-over entries read 0, which must not
  // make a second launch close the caller's descriptor 0 or hand it to the new child.
  EXPECT_EQ(kvtest::run_in_child([&] {
              const int null = open("/dev/null", O_RDONLY);
              if (null < 0 || dup2(null, 0) != 0) return 2;
              int channel[2];
              if (pipe(channel) != 0) return 2;
              Process p(kHelper, "");
              process_map_descriptor(p, channel[1], 17, 0, "out");
              if (!launched(process_execute(p, 0, 0)) || process_wait(p, 0) != PROCESS_EXITED)
                return 3;
              if (descriptors_of(child_record()).count(17) != 1) return 4;
              if (!launched(process_execute(p, 0, 0)) || process_wait(p, 0) != PROCESS_EXITED)
                return 5;
              if (!is_open(0)) return 6;  // the caller keeps its input
              if (descriptors_of(child_record()).count(17) != 0) return 7;  // nothing handed twice
              // The caller's input mapped anew onto the same number: a new entry, handed this time.
              process_map_descriptor(p, 0, 17, 0, "in");
              if (!launched(process_execute(p, 0, 0)) || process_wait(p, 0) != PROCESS_EXITED)
                return 8;
              if (descriptors_of(child_record())[17] != "/dev/null") return 9;
              // Handed over, so closed here, although the entries handed before read 0 as well.
              if (is_open(0)) return 10;
              return 0;
            }),
            0);
}

// ---- Children that cannot be created, descriptor limits: filters on system calls ----

// Installs a system-call filter on the calling process (use it in a child only).
bool install_filter(std::vector<sock_filter> program) {
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

constexpr uint32_t kNr = offsetof(seccomp_data, nr);
constexpr uint32_t kArg0 = offsetof(seccomp_data, args);  // low half of the first argument
constexpr int kFilterUnavailable = 77;

// Meets the system call `number` with the filter's `action` (SECCOMP_RET_ERRNO | an error number:
// it fails) when the low half of its first argument passes `test` against `value` (BPF_JEQ:
// equals it; BPF_JSET: has one of its bits).
bool act_on_first_argument(uint32_t number, uint16_t test, uint32_t value, uint32_t action) {
  return install_filter({
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
      BPF_JUMP(static_cast<uint16_t>(BPF_JMP | test | BPF_K), value, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

// Makes every way of creating a process fail with EAGAIN.
bool forbid_new_processes() {
  constexpr uint32_t kFail = SECCOMP_RET_ERRNO | EAGAIN;
  return install_filter({
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, kFail),
  });
}

TEST(ProcessExecuteTest, NoChildWhenNoneCanBeCreated) {
  int status = kvtest::run_in_child([] {
    pid_t other = fork();  // a child of the caller that has ended and must stay unreaped
    if (other == 0) _exit(9);
    int pipe_ends[2];
    siginfo_t ended;
    if (other < 0 || pipe(pipe_ends) != 0 ||
        waitid(P_PID, static_cast<id_t>(other), &ended, WEXITED | WNOWAIT) != 0) {
      return 1;
    }
    if (!forbid_new_processes()) return kFilterUnavailable;
    Process p("/bin/true", "");
    process_map_descriptor(p, pipe_ends[1], 5, 0, "out");
    if (process_execute(p, 0, 0) != PROCESS_NO_CHILD) return 2;
    if (process_execute(p, 1, 0) != PROCESS_NO_CHILD) return 3;
    if (process_pid(p) != 0) return 4;
    int32_t from = -1;
    if (process_get_from_descriptor(p, "out", &from) != 1 || from != pipe_ends[1] || !is_open(from))
      return 5;
    int other_status = 0;
    if (waitpid(other, &other_status, 0) != other || WEXITSTATUS(other_status) != 9) return 6;
    return 0;
  });
  if (status == kFilterUnavailable) GTEST_SKIP() << "system-call filters are not available";
  EXPECT_EQ(status, 0);
}

// Meets close() of a descriptor in [low, high] with the filter's `action`.
bool filter_closing(uint32_t low, uint32_t high, uint32_t action) {
  return install_filter({
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, low, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, high, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

int g_counted_fd = -1;
volatile sig_atomic_t g_closes = 0;

// SIGSYS from a close() of g_counted_fd that the filter trapped: counts it and closes the
// descriptor.
void count_close(int, siginfo_t *, void *) {
  g_closes = g_closes + 1;
  syscall(SYS_close_range, g_counted_fd, g_counted_fd, 0u);
}

TEST(ProcessExecuteTest, ADescriptorHandedToTwoNumbersIsClosedOnce) {
  // One pipe end handed to the child's 1 and 2: the parent closes it once, since a second close()
  // would close whatever another thread had opened on the number meanwhile.
  int status = kvtest::run_in_child([] {
    int channel[2];
    if (pipe(channel) != 0) return 2;
    g_counted_fd = fcntl(channel[1], F_DUPFD_CLOEXEC, 40);
    close(channel[1]);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = count_close;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    const uint32_t fd = static_cast<uint32_t>(g_counted_fd);
    if (g_counted_fd < 0 || sigaction(SIGSYS, &action, nullptr) != 0) return 2;
    if (!filter_closing(fd, fd, SECCOMP_RET_TRAP)) return kFilterUnavailable;
    Process p("/bin/true", "");
    process_map_descriptor(p, g_counted_fd, 1, 0, "out");
    process_map_descriptor(p, g_counted_fd, 2, 0, "err");
    if (!launched(process_execute(p, 0, 0)) || process_wait(p, 0) != PROCESS_EXITED) return 3;
    if (is_open(g_counted_fd)) return 4;
    return g_closes == 1 ? 0 : 10 + g_closes;
  });
  if (status == kFilterUnavailable) GTEST_SKIP() << "system-call filters are not available";
  EXPECT_EQ(status, 0) << "10 + the number of close() calls";
}

TEST(CloseFileDescriptorsTest, ClosesUpToAHugeLimitWithoutWalkingIt) {
  int status = kvtest::run_in_child([] {
    // 2^20 where the system lets us raise the hard limit (as root); otherwise the limit as it is.
    rlimit limit{rlim_t(1) << 20, rlim_t(1) << 20};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 && getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    limit.rlim_cur = limit.rlim_max;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max < 8192 ||
        setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return kFilterUnavailable;
    }
    const int high = static_cast<int>(limit.rlim_max - 1);
    if (dup2(2, 1023) != 1023 || dup2(2, high) != high) return 2;
    // None of them is open, so only a loop over the whole range would close them one by one.
    if (!filter_closing(4096, static_cast<uint32_t>(high - 1), SECCOMP_RET_KILL_PROCESS))
      return kFilterUnavailable;
    close_file_descriptors();
    for (int fd : {0, 1, 2, 1023, high}) {
      if (is_open(fd)) return 10;
    }
    return 0;
  });
  if (status == kFilterUnavailable)
    GTEST_SKIP() << "no descriptor limit of 8192 or more, or no system-call filters";
  EXPECT_EQ(status, 0) << "128 + 31 means close() walked the range one by one";
}

TEST(CloseFileDescriptorsTest, UnreadableLimitClosesEveryOpenDescriptor) {
  int status = kvtest::run_in_child([] {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 5001) return kFilterUnavailable;
    if (dup2(2, 1500) != 1500 || dup2(2, 5000) != 5000) return 1;
    bool filtered = install_filter({
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prlimit64, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrlimit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
    if (!filtered) return kFilterUnavailable;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) return 2;
    close_file_descriptors();
    for (int fd : {0, 1, 2, 1500, 5000}) {
      if (is_open(fd)) return 10;
    }
    return 0;
  });
  if (status == kFilterUnavailable)
    GTEST_SKIP() << "system-call filters or 5001 descriptors unavailable";
  EXPECT_EQ(status, 0);
}

// ---- Daemons ----

// The test process adopts orphaned descendants, so the session leader of a daemon comes back to it
// to be reaped whatever the machine's first process does.
class DaemonTest : public ProcessTest {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

TEST_F(DaemonTest, GrandchildRunsTheProgramInItsOwnSession) {
  struct Case {
    int32_t no_null_descriptors;
    std::map<int, std::string> fds;
  } cases[] = {
      {0, {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}}}, {1, {}},  // 0 to 2 stay closed
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.no_null_descriptors);
    std::filesystem::remove(record_file_);
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const mode_t caller_mask = umask(027);
    Process p(kHelper, "daemon args");
    ASSERT_EQ(process_map_descriptor(p, channel[1], 9, 0, "out"), 0);  // closed again in the daemon
    ASSERT_EQ(process_execute(p, 1, c.no_null_descriptors), PROCESS_NOT_EXITED);
    const pid_t first = process_pid(p);
    // The record describes the first child, which ended at once with status 0.
    EXPECT_EQ(process_wait(p, PROCESS_WAIT_NO_HANG), PROCESS_EXITED);
    EXPECT_EQ(process_exit_code(p), 0);
    EXPECT_FALSE(is_open(channel[1]));

    // The session leader stays until the daemon has ended, then ends with status 0.
    int leader_status = -1;
    const pid_t leader = waitpid(-1, &leader_status, 0);
    ASSERT_GT(leader, 0);
    EXPECT_TRUE(WIFEXITED(leader_status) && WEXITSTATUS(leader_status) == 0) << leader_status;
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing else is left to reap
    EXPECT_EQ(errno, ECHILD);

    ChildRecord r = child_record();
    ASSERT_FALSE(r["pid"].empty());
    const pid_t daemon = std::stoi(r["pid"][0]);
    EXPECT_NE(daemon, first);
    EXPECT_EQ(r["ppid"], std::vector<std::string>{std::to_string(leader)});
    EXPECT_EQ(r["sid"], std::vector<std::string>{std::to_string(leader)});
    EXPECT_EQ(r["umask"], std::vector<std::string>{"0"});
    EXPECT_EQ(r["argv"], std::vector<std::string>{"kvtest_record_child"});
    EXPECT_EQ(r["args"], std::vector<std::string>{"daemon args"});
    EXPECT_EQ(descriptors_of(r), c.fds);
    EXPECT_EQ(kill(daemon, 0), -1);  // reaped by the session leader: no zombie remains
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(umask(caller_mask), 027u) << "the daemon's mask of 0 is its own";
    close(channel[0]);
  }
  EXPECT_EQ(getenv("PROCESS_ARGUMENTS"), nullptr);
}

// Whether `holds` comes true, looked at every millisecond for as long as a test may take.
bool comes_true(const std::function<bool()> &holds) {
  for (int tries = 0; tries < 60000; ++tries) {
    if (holds()) return true;
    usleep(1000);
  }
  return false;
}

// The fields of /proc/PID/stat after the command's closing parenthesis, from the state (field 3) on.
std::vector<std::string> stat_fields(pid_t pid) {
  const std::string stat = kvtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// The only child of `parent`, from /proc; 0 when it has none or several.
pid_t only_child(pid_t parent) {
  pid_t found = 0;
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> fields = stat_fields(std::stoi(name));
    if (fields.size() > 1 && fields[1] == std::to_string(parent)) {
      found = std::stoi(name);
      ++count;
    }
  }
  return count == 1 ? found : 0;
}

// The fields of /proc/PID/status: name -> value.
std::map<std::string, std::string> status_of(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    const size_t colon = line.find(':');
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    if (colon != std::string::npos)
      fields[line.substr(0, colon)] = value != std::string::npos ? line.substr(value) : "";
  }
  return fields;
}

TEST_F(DaemonTest, TheSessionLeaderWaitsConfinedInItsSessionWithItsLogAloneAndTheCallersMask) {
  sigset_t block, caller;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &caller), 0);
  Process p(kHelper, "pause");  // the daemon runs until a signal ends it
  const int32_t launch = process_execute(p, 1, 0);
  pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  ASSERT_EQ(launch, PROCESS_NOT_EXITED);
  // Its first child has ended, so this process has adopted it.
  const pid_t leader = only_child(getpid());
  ASSERT_NE(leader, 0);
  const std::string fds = "/proc/" + std::to_string(leader) + "/fd";
  std::map<std::string, std::string> status = status_of(leader);
  std::map<std::string, std::string> own = status_of(getpid());
  if (kLaunchOwnCalls) {
    // Looked at as soon as the launch has returned: by then the leader has reported, and it
    // reports only once confined, with its log socket alone left, on 0 (where a log listens).
    EXPECT_EQ(status["NoNewPrivs"], "1");
    EXPECT_EQ(status["Seccomp"], "2") << "a filter mode";
    EXPECT_EQ(std::stoi(status["Seccomp_filters"]), std::stoi(own["Seccomp_filters"]) + 1);
    for (const auto &fd : std::filesystem::directory_iterator(fds)) {
      EXPECT_EQ(fd.path().filename(), "0") << "the session leader keeps descriptors open";
      EXPECT_EQ(std::filesystem::read_symlink(fd.path()).string().rfind("socket:", 0), 0u);
    }
  } else {  // a forked leader, which closes every descriptor once the launch has returned
    EXPECT_TRUE(comes_true([&] { return std::filesystem::is_empty(fds); }))
        << "the session leader keeps descriptors open";
  }
  EXPECT_EQ(std::stoull(status["SigBlk"], nullptr, 16), uint64_t(1) << (SIGUSR2 - 1));
  const std::vector<std::string> fields = stat_fields(leader);
  ASSERT_GT(fields.size(), 3u);
  EXPECT_EQ(fields[3], std::to_string(leader)) << "its own session";

  ASSERT_TRUE(comes_true([&] { return std::filesystem::exists(record_file_); }));
  ChildRecord r = child_record();
  ASSERT_EQ(r["ppid"], std::vector<std::string>{std::to_string(leader)});
  const pid_t daemon = std::stoi(r["pid"][0]);
  EXPECT_EQ(r["sigblk"], std::vector<std::string>{status["SigBlk"]});  // the daemon's, the same
  // Started before the leader confined itself, and since then another program: as this process.
  std::map<std::string, std::string> daemon_status = status_of(daemon);
  EXPECT_EQ(daemon_status["NoNewPrivs"], own["NoNewPrivs"]);
  EXPECT_EQ(daemon_status["Seccomp_filters"], own["Seccomp_filters"]);

  // Stopped and continued in its wait for the daemon's end, it goes on waiting: the wait starts
  // again as it was, not through restart_syscall, which its confinement refuses.
  ASSERT_EQ(kill(leader, SIGSTOP), 0);
  int leader_status = -1;
  ASSERT_EQ(waitpid(leader, &leader_status, WUNTRACED), leader);
  EXPECT_TRUE(WIFSTOPPED(leader_status)) << leader_status;
  ASSERT_EQ(kill(leader, SIGCONT), 0);
  ASSERT_EQ(waitpid(leader, &leader_status, WCONTINUED), leader);

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  ASSERT_EQ(waitpid(leader, &leader_status, 0), leader);
  EXPECT_TRUE(WIFEXITED(leader_status) && WEXITSTATUS(leader_status) == 0) << leader_status;
}

// ---- The session leader's confinement ----

// What the stand-in for code that took a session leader over does once the caller lets it go (a
// futex word in the caller's memory, which the leader shares): one system call, through the
// leader's own way of making one or through the 32-bit entry (int 0x80).
struct Takeover {
  int go;
  bool entry32;
  long number, a, b, c;
};
Takeover g_takeover;
timespec g_takeover_time;

[[gnu::no_sanitize_address]] void take_over(kvarutil_process::SystemCall call) {
  while (__atomic_load_n(&g_takeover.go, __ATOMIC_SEQ_CST) == 0)
    call(SYS_futex, reinterpret_cast<long>(&g_takeover.go), FUTEX_WAIT, 0, 0, 0, 0);
  if (!g_takeover.entry32) {
    call(g_takeover.number, g_takeover.a, g_takeover.b, g_takeover.c, 0, 0, 0);
    return;
  }
  long result;
  __asm__ volatile("int $0x80" : "=a"(result) : "a"(g_takeover.number), "b"(g_takeover.a)
                   : "memory");
}

// i386's getpid, whose number is x86-64's writev: through the 32-bit entry it is only refused
// for its architecture.
constexpr long kI386Getpid = 20;
static_assert(kI386Getpid == SYS_writev, "the number the 32-bit row borrows");

// Whether this kernel runs 32-bit calls of a 64-bit process (looked at in a child, which an
// entry that is switched off ends with SIGSEGV).
bool runs_32_bit_calls() {
  return kvtest::run_in_child([] {
           long pid;
           __asm__ volatile("int $0x80" : "=a"(pid) : "a"(kI386Getpid) : "memory");
           return pid == getpid() ? 0 : 1;
         }) == 0;
}

// The caller of a session leader under test, in a child: `launch` makes the launch (its result,
// 0 when all went well, ends the child); then the child tells the test it is ready and stays
// until the test is done with the leader, which shares its memory. A leader ended by SIGSYS
// leaves no core file (2: the limit could not be set).
class LeaderCaller {
 public:
  explicit LeaderCaller(const std::function<int()> &launch)
      : child_([this, launch] {
          ready_.close_read();
          done_.close_write();
          const rlimit no_core{0, 0};
          if (setrlimit(RLIMIT_CORE, &no_core) != 0) return 2;
          if (const int failed = launch()) return failed;
          ready_.send();
          done_.receive();
          return 0;
        }) {
    ready_.close_write();
    done_.close_read();
  }
  bool ready() { return ready_.receive() == 'x'; }
  pid_t pid() const { return child_.pid(); }
  // Lets the child end; its exit code as kvtest::Child::wait() gives it.
  int finish() {
    done_.send();
    return child_.wait();
  }

 private:
  kvtest::Pipe ready_, done_;
  kvtest::Child child_;
};

TEST_F(DaemonTest, ASessionLeaderTakenOverCanOnlyWaitLogAndEnd) {
  // The stand-in runs in the session leader once it has reported, where code would run that had
  // overwritten the leader's stack through the memory it shares with the caller. A call outside
  // the leader's own ends it with SIGSYS before it has any effect, while the daemon runs on; the
  // calls the leader makes itself go through, and it still ends with 0 once the daemon has ended.
  if (!kLaunchOwnCalls) GTEST_SKIP() << kForkedDetach;
  const std::string target = dir_.file("taken-over");
  constexpr long kCaller = -2;  // stands for the caller's process id
  struct Case {
    const char *name;
    bool allowed, drop, entry32;
    long number, a, b, c;
  } cases[] = {
      {"opens a file to create it", false, false, false, SYS_openat, AT_FDCWD,
       reinterpret_cast<long>(target.c_str()), O_WRONLY | O_CREAT | O_CLOEXEC},
      {"creates a file nobody may, for a caller that became nobody", false, true, false,
       SYS_openat, AT_FDCWD, reinterpret_cast<long>(target.c_str()),
       O_WRONLY | O_CREAT | O_CLOEXEC},
      {"sets its user ids", false, false, false, SYS_setresuid, -1, -1, -1},
      {"kills the caller", false, false, false, SYS_kill, kCaller, SIGKILL, 0},
      {"opens a socket", false, false, false, SYS_socket, AF_UNIX, SOCK_DGRAM, 0},
      {"writes to a descriptor other than its log's", false, false, false, SYS_writev, 1, 0, 0},
      {"a futex operation other than the shared wait and wake", false, false, false, SYS_futex,
       reinterpret_cast<long>(&g_takeover.go), FUTEX_WAKE_PRIVATE, 1},
      {"an x32 call of a number it may call", false, false, false,
       __X32_SYSCALL_BIT | SYS_clock_gettime, CLOCK_REALTIME,
       reinterpret_cast<long>(&g_takeover_time), 0},
      {"stamps a line", true, false, false, SYS_clock_gettime, CLOCK_REALTIME,
       reinterpret_cast<long>(&g_takeover_time), 0},
      {"writes to its log", true, false, false, SYS_writev, 0, 0, 0},
      {"wakes a futex", true, false, false, SYS_futex, reinterpret_cast<long>(&g_takeover.go),
       FUTEX_WAKE, 1},
      {"a 32-bit call", false, false, true, kI386Getpid, 0, 0, 0},
  };
  std::string skipped;  // the rows that cannot run here, and why
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.drop && kvtest::second_user() == kvtest::kNoSecondUser) {
      skipped += std::string(c.name) + ": " + kvtest::kNoSecondUserReason + "; ";
      continue;
    }
    if (c.entry32 && !runs_32_bit_calls()) {
      skipped += std::string(c.name) + ": this kernel runs no 32-bit calls of a 64-bit process; ";
      continue;
    }
    std::filesystem::remove(record_file_);
    std::filesystem::remove(target);
    g_takeover = Takeover{0, c.entry32, c.number, c.a, c.b, c.c};
    LeaderCaller caller([&] {
      kvarutil_process::set_leader_probe(take_over);
      Process p(kHelper, "pause");
      if (process_execute(p, 1, 0) != PROCESS_NOT_EXITED) return 3;
      if (c.drop) {
        if (!kvtest::drop_privileges()) return 4;
        if (open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0 || errno != EACCES)
          return 5;  // the folder must be out of this user's reach
      }
      if (g_takeover.a == kCaller) g_takeover.a = getpid();
      __atomic_store_n(&g_takeover.go, 1, __ATOMIC_SEQ_CST);
      syscall(SYS_futex, &g_takeover.go, FUTEX_WAKE, 1, nullptr, nullptr, 0);
      return 0;
    });
    ASSERT_TRUE(caller.ready()) << "the caller ended with " << caller.finish();
    ASSERT_TRUE(comes_true([&] { return std::filesystem::exists(record_file_); }));
    ChildRecord r = child_record();
    ASSERT_EQ(r["sid"].size(), 1u);
    const pid_t daemon = std::stoi(r["pid"][0]), leader = std::stoi(r["sid"][0]);
    // Until the leader has ended, or sleeps in its wait for the daemon's end (the call went
    // through).
    int leader_status = -1;
    bool ended = false;
    const std::string calling = "/proc/" + std::to_string(leader) + "/syscall";
    ASSERT_TRUE(comes_true([&] {
      ended = waitpid(leader, &leader_status, WNOHANG) == leader;
      return ended || kvtest::read_file(calling).rfind(std::to_string(SYS_wait4) + " ", 0) == 0;
    }));
    if (c.allowed) {
      EXPECT_FALSE(ended) << "the session leader ended with " << leader_status;
    } else {
      EXPECT_TRUE(ended) << "the call went through";
      if (ended) {
        EXPECT_TRUE(WIFSIGNALED(leader_status) && WTERMSIG(leader_status) == SIGSYS)
            << leader_status;
      }
    }
    // The daemon runs on, adopted by this process once the leader has ended.
    const std::vector<std::string> daemon_fields = stat_fields(daemon);
    EXPECT_TRUE(!daemon_fields.empty() && daemon_fields[0] != "Z") << "the daemon was harmed";
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    if (ended) {
      int daemon_status = -1;
      ASSERT_EQ(waitpid(daemon, &daemon_status, 0), daemon);
      EXPECT_TRUE(WIFSIGNALED(daemon_status) && WTERMSIG(daemon_status) == SIGTERM)
          << daemon_status;
    } else {
      ASSERT_EQ(waitpid(leader, &leader_status, 0), leader);
      EXPECT_TRUE(WIFEXITED(leader_status) && WEXITSTATUS(leader_status) == 0) << leader_status;
    }
    EXPECT_FALSE(std::filesystem::exists(target)) << "the session leader created the file";
    EXPECT_EQ(caller.finish(), 0) << "2 to 5: the caller's own steps; 137: the leader killed it";
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(DaemonTest, ASessionLeaderThatCannotConfineItselfStillLeadsOrEndsAlone) {
  // A filter of the caller's meets the leader's attempt to attach its own. Refused with EINVAL, as
  // a kernel without system-call filters refuses it, the leader goes on unconfined and the launch
  // is as elsewhere; killed on, the leader ends before its report, and the launch still returns
  // while the daemon runs the program.
  if (!kLaunchOwnCalls) GTEST_SKIP() << kForkedDetach;
  struct Case {
    const char *name;
    uint32_t action;
    bool leads;
  } cases[] = {
      {"refused", SECCOMP_RET_ERRNO | EINVAL, true},
      {"killed on", SECCOMP_RET_KILL_PROCESS, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_file_);
    LeaderCaller caller([&] {
      if (!act_on_first_argument(__NR_prctl, BPF_JEQ, PR_SET_SECCOMP, c.action))
        return kFilterUnavailable;
      Process p(kHelper, "pause");
      if (process_execute(p, 1, 0) != PROCESS_NOT_EXITED) return 3;
      if (process_wait(p, PROCESS_WAIT_NO_HANG) != PROCESS_EXITED || process_exit_code(p) != 0)
        return 4;
      return c.leads && process_exec_errno(p) != 0 ? 5 : 0;
    });
    if (!caller.ready()) {
      const int status = caller.finish();
      if (status == kFilterUnavailable) GTEST_SKIP() << "system-call filters are not available";
      FAIL() << "the caller ended with " << status;
    }
    ASSERT_TRUE(comes_true([&] { return std::filesystem::exists(record_file_); }));
    ChildRecord r = child_record();
    ASSERT_EQ(r["sid"].size(), 1u);
    const pid_t daemon = std::stoi(r["pid"][0]), leader = std::stoi(r["sid"][0]);
    int leader_status = -1;
    if (c.leads) {
      EXPECT_EQ(r["ppid"], std::vector<std::string>{std::to_string(leader)});
      EXPECT_EQ(status_of(leader)["Seccomp_filters"], status_of(caller.pid())["Seccomp_filters"])
          << "the session leader has a filter of its own";
      ASSERT_EQ(kill(daemon, SIGTERM), 0);
      ASSERT_EQ(waitpid(leader, &leader_status, 0), leader);
      EXPECT_TRUE(WIFEXITED(leader_status) && WEXITSTATUS(leader_status) == 0) << leader_status;
    } else {
      // The daemon, which has run the program, is ended first, so that a leader that lives on
      // ends too.
      ASSERT_EQ(kill(daemon, SIGTERM), 0);
      ASSERT_EQ(waitpid(leader, &leader_status, 0), leader);
      EXPECT_TRUE(WIFSIGNALED(leader_status) && WTERMSIG(leader_status) == SIGSYS)
          << leader_status;
      int daemon_status = -1;
      ASSERT_EQ(waitpid(daemon, &daemon_status, 0), daemon) << "adopted by this process";
      EXPECT_TRUE(WIFSIGNALED(daemon_status) && WTERMSIG(daemon_status) == SIGTERM)
          << daemon_status;
    }
    EXPECT_EQ(caller.finish(), 0) << "3 to 5: the launch; 2: no core limit";
  }
}

TEST_F(DaemonTest, LaterLaunchesLeaveRunningSessionLeadersTheirMemory) {
  // Each session leader runs in this process's memory until its daemon ends; a later detached
  // launch gives back what ended leaders used, and must leave the running ones theirs. Each launch
  // takes more memory than the one before (its argument text is copied), so that none is laid
  // exactly over memory given back too early.
  std::vector<pid_t> daemons;
  for (int i = 0; i < 6; ++i) {
    std::filesystem::remove(record_file_);
    Process p(kHelper, ("pause " + std::string(8192 * static_cast<size_t>(i), 'x')).c_str());
    ASSERT_EQ(process_execute(p, 1, 0), PROCESS_NOT_EXITED);
    ASSERT_TRUE(comes_true([&] { return std::filesystem::exists(record_file_); }));
    daemons.push_back(std::stoi(child_record()["pid"][0]));
    if (i == 2) {  // the first three end, and are waited for, before the next launches
      for (pid_t daemon : daemons) ASSERT_EQ(kill(daemon, SIGTERM), 0);
      for (int ended = 0; ended < 3; ++ended) {
        int leader_status = -1;
        ASSERT_GT(waitpid(-1, &leader_status, 0), 0);
        EXPECT_EQ(leader_status, 0);
      }
    }
  }
  for (size_t i = 3; i < daemons.size(); ++i) ASSERT_EQ(kill(daemons[i], SIGTERM), 0);
  for (int ended = 0; ended < 3; ++ended) {
    int leader_status = -1;
    ASSERT_GT(waitpid(-1, &leader_status, 0), 0);
    EXPECT_EQ(leader_status, 0) << "a raw status of 11: a session leader met SIGSEGV";
  }
}

// The resident KiB of this process's anonymous mappings other than its heap and stack: where the
// regions of launches are mapped, and the allocator's heap is not.
long anonymous_resident_kib() {
  std::ifstream smaps("/proc/self/smaps");
  long kib = 0;
  bool anonymous = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first, perms, offset, device, inode, name;
    fields >> first >> perms >> offset >> device >> inode >> name;
    if (first.find('-') != std::string::npos && !inode.empty()) {
      anonymous = inode == "0" && name.empty();  // a mapping's first line
    } else if (anonymous && first == "Rss:") {
      kib += std::stol(perms);
    }
  }
  return kib;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorMapsAnonymousMemory = true;  // its heap and quarantine are such mappings
#else
constexpr bool kAllocatorMapsAnonymousMemory = false;
#endif

TEST_F(DaemonTest, RunningDaemonsKeepNoCopyOfTheEnvironmentInTheCaller) {
  // Each session leader runs in this process's memory until its daemon ends; what the daemon's
  // exec read (the environment, 1 MB here) must not stay resident meanwhile: before, each running
  // daemon kept its copy (about 1 MiB each).
  if (!kLaunchOwnCalls) GTEST_SKIP() << kForkedDetach;
  if (kAllocatorMapsAnonymousMemory)
    GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory in anonymous mappings";
  constexpr int kDaemons = 10;
  const int status = kvtest::run_in_child([&] {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
    const std::string value(1000, 'e');
    for (int i = 0; i < 1000; ++i)
      setenv(("KVTEST_BULK_" + std::to_string(i)).c_str(), value.c_str(), 1);
    long before = 0;
    for (int i = 0; i <= kDaemons; ++i) {
      if (i == 1) before = anonymous_resident_kib();  // once the first launch's allocations stay
      Process p(kHelper, "pause");
      if (process_execute(p, 1, 0) != PROCESS_NOT_EXITED) return 3;
    }
    const long grown = anonymous_resident_kib() - before;
    // End the daemons, the children of the adopted session leaders, and wait for the leaders.
    const auto children = [](pid_t pid) {
      const std::string id = std::to_string(pid);
      return std::ifstream("/proc/" + id + "/task/" + id + "/children");
    };
    std::ifstream leaders = children(getpid());
    for (pid_t leader; leaders >> leader;) {
      std::ifstream daemons = children(leader);
      for (pid_t daemon; daemons >> daemon;) kill(daemon, SIGTERM);
    }
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    return grown < 64 * kDaemons ? 0 : 10;
  });
  EXPECT_EQ(status, 0) << "10: the running daemons keep 64 KiB or more each in the caller";
}

TEST_F(DaemonTest, AFirstStageThatCannotStartTheSessionLeaderLeadsTheSessionItself) {
  // As _daemonize() does after a failed fork: the first child goes on as the session leader, so the
  // launch returns once its daemon has ended.
  if (!kLaunchOwnCalls) GTEST_SKIP() << kForkedDetach;
  int status = kvtest::run_in_child([&] {
    // The clone that starts the session leader (the only one with CLONE_SETTLS) fails.
    if (!act_on_first_argument(__NR_clone, BPF_JSET, CLONE_SETTLS, SECCOMP_RET_ERRNO | EAGAIN))
      return kFilterUnavailable;
    Process p(kHelper, "");
    if (process_execute(p, 1, 0) != PROCESS_NOT_EXITED) return 2;
    if (process_wait(p, PROCESS_WAIT_NO_HANG) != PROCESS_EXITED || process_exit_code(p) != 0)
      return 3;
    ChildRecord r = child_record();
    const std::string first = std::to_string(process_pid(p));
    if (r["ppid"] != std::vector<std::string>{first} || r["sid"] != std::vector<std::string>{first})
      return 4;
    return process_exec_errno(p) == 0 ? 0 : 5;
  });
  if (status == kFilterUnavailable) GTEST_SKIP() << "system-call filters are not available";
  EXPECT_EQ(status, 0);
}

TEST_F(DaemonTest, ASessionLeaderThatCannotStartTheDaemonRunsTheProgramItself) {
  // As _daemonize() does after the second fork fails: the session leader goes on as the daemon, in
  // its own session, and the launch still reports its exec.
  if (!kLaunchOwnCalls) GTEST_SKIP() << kForkedDetach;
  struct Case {
    const char *name;
    std::string program;
    int exec_errno;
  } cases[] = {
      {"runs", kHelper, 0},
      {"missing", dir_.file("missing"), ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_file_);
    int status = kvtest::run_in_child([&] {
      // The clone that starts the daemon (the only one with CLONE_CHILD_CLEARTID and without
      // CLONE_SETTLS) fails.
      if (!install_filter({
              BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
              BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 4),
              BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
              BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_CHILD_CLEARTID, 0, 2),
              BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_SETTLS, 1, 0),
              BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
              BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          })) {
        return kFilterUnavailable;
      }
      Process p(c.program, "");
      if (process_execute(p, 1, 0) != PROCESS_NOT_EXITED) return 2;
      if (process_wait(p, PROCESS_WAIT_NO_HANG) != PROCESS_EXITED || process_exit_code(p) != 0)
        return 3;
      if (process_exec_errno(p) != c.exec_errno) return 4;
      if (c.exec_errno != 0) return 0;
      if (!comes_true([&] { return std::filesystem::exists(record_file_); })) return 5;
      // The session leader's own process: in its session, not the first child.
      ChildRecord r = child_record();
      const bool leads = r["pid"].size() == 1 && r["sid"] == r["pid"];
      return leads && r["pid"][0] != std::to_string(process_pid(p)) ? 0 : 6;
    });
    if (status == kFilterUnavailable) GTEST_SKIP() << "system-call filters are not available";
    EXPECT_EQ(status, 0) << "4: the exec's error number; 6: not run by the session leader";
  }
  while (waitpid(-1, nullptr, 0) > 0) {  // the daemons (session leaders) that came back here
  }
}

TEST_F(DaemonTest, ADaemonWhoseStagesDieBeforeItsExecStillRunsTheProgram) {
  // The daemon waits to connect to a log that takes no new connection yet while the first stage or
  // the session leader is killed; the launch then returns, and the daemon, let through, must still
  // have its memory.
  if (!kLaunchOwnCalls) GTEST_SKIP() << kForkedDetach;
  for (const bool kill_leader : {true, false}) {
    SCOPED_TRACE(kill_leader ? "the session leader killed" : "the first stage killed");
    std::filesystem::remove(record_file_);
    const pid_t caller = kvtest::spawn([&] {
      const int log = listen_on_private_log(dir_.path(), SOCK_STREAM);
      // The launch's own connection fills the backlog, so the daemon's connect waits.
      if (log < 0 || listen(log, 0) != 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return kNoPrivateLog;
      Process p(kHelper, "");
      if (process_execute(p, 1, 0) != PROCESS_NOT_EXITED) return 2;
      const bool ran = comes_true([&] {
        received(log, SOCK_STREAM);  // takes the daemon's connection, and its lines
        return std::filesystem::exists(record_file_);
      });
      return ran ? 0 : 3;
    });
    ASSERT_GT(caller, 0);
    pid_t first = 0, leader = 0, daemon = 0;
    const bool waiting = comes_true([&] {
      const std::vector<std::string> caller_fields = stat_fields(caller);
      if (caller_fields.empty() || caller_fields[0] == "Z") return true;  // it ended early
      first = only_child(caller);
      leader = first != 0 ? only_child(first) : 0;
      daemon = leader != 0 ? only_child(leader) : 0;
      return daemon != 0 && kvtest::read_file("/proc/" + std::to_string(daemon) + "/syscall")
                                    .rfind(std::to_string(SYS_connect) + " ", 0) == 0;
    });
    if (waiting && daemon != 0) {
      EXPECT_EQ(kill(kill_leader ? leader : first, SIGKILL), 0);
    }
    const int status = kvtest::wait_exit(caller);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {  // what the caller left to this process
    }
    if (status == kNoPrivateLog) GTEST_SKIP() << "no private mount namespace for a log socket";
    ASSERT_NE(daemon, 0) << "the daemon never waited to connect";
    EXPECT_EQ(status, 0) << "3: the daemon did not run the program";
    EXPECT_EQ(child_record()["pid"], std::vector<std::string>{std::to_string(daemon)});
  }
}

TEST_F(DaemonTest, TheExecsErrorNumberTellsAProgramThatDidNotRunFromOneThatEndedWith255) {
  const std::string d = dir_.path();
  std::filesystem::create_directories(d + "/folder");
  std::ofstream(d + "/plain") << "not a program\n";
  std::ofstream(d + "/script") << "exit 7\n";  // no "#!" line: /bin/sh runs it
  std::filesystem::permissions(d + "/script", std::filesystem::perms::owner_all);
  struct Case {
    const char *name;
    std::string program;
    const char *arguments;
    int exec_errno, code;  // the code of the child that runs the program (without detaching)
  } cases[] = {
      {"missing", d + "/missing", "", ENOENT, 255},
      {"not executable", d + "/plain", "", EACCES, 255},
      {"a folder", d + "/folder", "", EACCES, 255},
      {"run by /bin/sh", d + "/script", "", 0, 7},
      {"ends with 255 itself", kHelper, "exit 255", 0, 255},
  };
  for (const Case &c : cases) {
    for (int32_t detach : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (detach != 0 ? ", detached" : ""));
      Process p(c.program, c.arguments);
      if (detach == 0) {
        ASSERT_TRUE(launched(process_execute(p, 0, 0)));
        EXPECT_EQ(process_exec_errno(p), c.exec_errno);
        ASSERT_EQ(process_wait(p, 0), PROCESS_EXITED);
        EXPECT_EQ(process_exit_code(p), c.code);
        continue;
      }
      // The daemon's exec, known when the launch returns (not watched where the launch forks); the
      // first child ended with 0 and the session leader ends with 0 once the daemon has ended.
      ASSERT_EQ(process_execute(p, 1, 0), PROCESS_NOT_EXITED);
      EXPECT_EQ(process_exec_errno(p), kLaunchOwnCalls ? c.exec_errno : 0);
      EXPECT_EQ(process_wait(p, PROCESS_WAIT_NO_HANG), PROCESS_EXITED);
      EXPECT_EQ(process_exit_code(p), 0);
      int leader_status = -1;
      ASSERT_GT(waitpid(-1, &leader_status, 0), 0);
      EXPECT_TRUE(WIFEXITED(leader_status) && WEXITSTATUS(leader_status) == 0) << leader_status;
    }
  }
  Process unlaunched(d + "/missing", "");
  EXPECT_EQ(process_exec_errno(unlaunched), 0);
  EXPECT_EQ(process_exec_errno(nullptr), 0);
}

TEST_F(DaemonTest, TheLogShowsEachStepOfEachProcessOfADetachedLaunch) {
  // Each process's lines in order, its own id written as PID; the order between processes is
  // theirs. The third launch finds no /dev/null to open.
  constexpr int kNoFilter = kNoPrivateLog + 1;
  const std::string missing_program = dir_.path() + "/missing";
  auto line = [](const char *priority, const char *identity, const std::string &body) {
    return std::string(priority) + " " + identity + "[PID]: " + body;
  };
  auto zot = [&](const std::string &body) { return line("<10>", "ZOT", body); };
  const std::vector<std::string> first = {zot("PID DAEMONIZE: setting umask 0"),
                                          zot("PID DAEMONIZE: session parent exiting"),
                                          zot("exiting and supressing hooks: 0")};
  const std::vector<std::string> leader = {zot("PID DAEMONIZE: session new session leader"),
                                           zot("PID DAEMONIZE: tty disconnect parent exiting"),
                                           zot("exiting and supressing hooks: 0")};
  const std::vector<std::string> closing = {zot("PID DAEMONIZE: tty disconnect child"),
                                            zot("PID DAEMONIZE: closing file descriptors")};
  auto daemon = [&](std::vector<std::string> more) {
    more.insert(more.begin(), closing.begin(), closing.end());
    return more;
  };
  std::vector<std::vector<std::string>> want = {
      first,
      leader,
      daemon({zot("PID Execing " + kHelper), zot("PID with argument: kvtest_record_child")}),
      first,
      leader,
      daemon({zot("PID Execing " + missing_program), zot("PID with argument: missing"),
              zot("!!!! exec failed with result: -1")}),
      first,
      leader,
      daemon({line("<11>", "c_process_test", "unexpected file descriptors -1 -1 -1"),
              zot("exiting and supressing hooks: 1")})};
  std::sort(want.begin(), want.end());

  // A datagram log, and a stream log, on whose one connection from the launch every stage but the
  // daemon after its descriptors are closed writes (the session leader's last line included).
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    const std::string messages_file = dir_.file("messages");
    const pid_t child = kvtest::spawn([&] {
      const int log = listen_on_private_log(dir_.path(), type);
      if (log < 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return kNoPrivateLog;
      tzset();
      // A thread drains the log while the launches run: a full socket would hold up their lines.
      std::atomic<bool> launched_all{false};
      std::vector<std::string> messages;
      std::thread drain([&] {
        for (bool last = false; !last;) {
          last = launched_all;
          pollfd ready = {log, POLLIN, 0};
          poll(&ready, 1, 10);
          for (std::string &m : received(log, type)) messages.push_back(std::move(m));
        }
      });
      const int launches = [&] {
        Process helper(kHelper, "a b"), missing(missing_program, ""), no_null(kHelper, "");
        if (process_execute(helper, 1, 0) != PROCESS_NOT_EXITED ||
            process_execute(missing, 1, 0) != PROCESS_NOT_EXITED) {
          return 3;
        }
        // Every open for reading and writing fails: the daemon's of /dev/null.
        if (!install_filter({
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0 + 16),  // the flags, the third argument
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_RDWR, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            })) {
          return kNoFilter;
        }
        if (process_execute(no_null, 1, 0) != PROCESS_NOT_EXITED) return 4;
        // The session leaders, once their daemons have ended: each ends with 0.
        int status = 0;
        while (waitpid(-1, &status, 0) > 0) {
          if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 5;
        }
        return 0;
      }();
      launched_all = true;
      drain.join();
      if (launches != 0) return launches;
      std::string lines;
      for (const std::string &m : messages) lines += m + "\n";
      kvtest::write_file(messages_file, lines);
      return 0;
    });
    const int status = kvtest::wait_exit(child);
    if (status == kNoPrivateLog) GTEST_SKIP() << "no private mount namespace for a log socket";
    if (status == kNoFilter) GTEST_SKIP() << "system-call filters are not available";
    ASSERT_EQ(status, 0) << "5: a session leader did not end with 0";

    // "<P>Mmm dd hh:mm:ss NAME[N]: BODY", N also at the start of BODY.
    const std::regex form(R"(^(<1[01]>)[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} )"
                          R"(([^[]+)\[([0-9]+)\]: (.*)$)");
    std::map<std::string, std::vector<std::string>> by_process;
    std::istringstream message_lines(kvtest::read_file(messages_file));
    for (std::string m; std::getline(message_lines, m);) {
      std::smatch part;
      ASSERT_TRUE(std::regex_match(m, part, form)) << m;
      std::string body = part[4];
      if (body.compare(0, part[3].length() + 1, part[3].str() + " ") == 0)
        body = "PID" + body.substr(part[3].length());
      by_process[part[3]].push_back(line(part[1].str().c_str(), part[2].str().c_str(), body));
    }
    std::vector<std::vector<std::string>> got;
    for (const auto &process : by_process) got.push_back(process.second);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

// ---- Leaving without hooks ----

int g_trace_fd = -1;
void atexit_trace() { (void)!write(g_trace_fd, "A", 1); }
void hook_trace(void *, void *) { (void)!write(g_trace_fd, "H", 1); }
char g_hook_object;

TEST(ExitNoHooksTest, EndsWithStatus0Or1AndRunsNoHandler) {
  struct Case {
    int32_t code;
    bool plain_exit;  // control: exit() runs the handlers this test looks for
    int status;
    const char *trace;
  } cases[] = {
      {0, false, 0, ""}, {5, false, 1, ""},   {-1, false, 1, ""},
      {1, false, 1, ""}, {0, true, 0, "ASH"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.plain_exit ? " exit()" : " exit_no_hooks()"));
    int trace[2];
    ASSERT_EQ(pipe(trace), 0);
    pid_t child = kvtest::spawn([&]() -> int {
      close(trace[0]);
      g_trace_fd = trace[1];
      dup2(trace[1], 1);
      atexit(atexit_trace);
      CKvarUtilObjectManager::at_exit(&g_hook_object, hook_trace, nullptr);
      fputs("S", stdout);  // stays in the stream's buffer: only a flush at exit writes it
      if (c.plain_exit) exit(c.code);
      exit_no_hooks(c.code);
    });
    ASSERT_GT(child, 0);
    close(trace[1]);
    EXPECT_EQ(kvtest::wait_exit(child), c.status);
    std::string written;
    char buffer[16];
    ssize_t n;
    while ((n = read(trace[0], buffer, sizeof buffer)) > 0)
      written.append(buffer, static_cast<size_t>(n));
    close(trace[0]);
    EXPECT_EQ(written, c.trace);
  }
}

// ---- Splitting argument texts ----

TEST(SplitArgumentsTest, CommandLineTexts) {
  const std::string y1023(1023, 'y'), y1024(1024, 'y'), y1025(1025, 'y'), x3000(3000, 'x');
  const std::string long_quoted = std::string(700, 'a') + " \t " + std::string(700, 'b');
  struct Case {
    std::string input;
    std::string want;  // empty: a record without text
  } cases[] = {
      {"one  \"two three\" four", "one\rtwo three\rfour"},
      {"'a b' c", "a b\rc"},
      {"x\"y z\"", "x\"y\rz\""},  // quotes inside plain words are ordinary bytes
      {"\"\"", ""},               // empty quoted arguments produce nothing
      {"'' x ''", "x"},
      {"", ""},
      {" \t  ", ""},
      {"a\tb", "a\rb"},
      {"a\nb", "a\nb"},        // only space and tab separate
      {"\"ab\"cd", "ab\rcd"},  // a closing quote ends the argument
      {"'it\"s' \"it's\"", "it\"s\rit's"},
      {"\"open to the end", "open to the end"},
      {"back\\ slash", "back\\\rslash"},  // no escape character
      {"  lead trail  ", "lead\rtrail"},
      // Around and beyond 1024 bytes: kept whole.
      {y1023, y1023},
      {y1024, y1024},
      {y1025, y1025},
      {"a " + x3000 + " 'b'", "a\r" + x3000 + "\rb"},
      {"\"" + long_quoted + "\"", long_quoted},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    Str in(c.input);
    Str out = Str::adopt(process_split_arguments(in));
    if (c.want.empty()) {
      EXPECT_EQ(str_null(out), 1);
    } else {
      EXPECT_EQ(text(out), c.want);
    }
  }
  Str none = Str::adopt(process_split_arguments(nullptr));
  EXPECT_EQ(str_null(none), 1);
  Str empty_record;
  Str from_empty = Str::adopt(process_split_arguments(empty_record));
  EXPECT_EQ(str_null(from_empty), 1);
}

// A command-line text whose arguments are `arguments`: each plain where it can be, else in the
// quotes it does not hold (none holds both, nor is empty), separated by runs of blanks.
std::string command_line(const std::vector<std::string> &arguments, std::mt19937 &random) {
  std::string line;
  for (const std::string &a : arguments) {
    line += random() % 2 == 0 ? " " : " \t ";
    const bool plain = a.find_first_of(" \t") == std::string::npos && a[0] != '"' && a[0] != '\'';
    const char quote = a.find('"') == std::string::npos ? '"' : '\'';
    line += plain ? a : quote + a + quote;
  }
  return line;
}

TEST(SplitArgumentsTest, GivesTheTextAndCapacityOfOnePushPerArgument) {
  // Carriage returns at an argument's edges change the join: the separator is left out, or one of
  // two is dropped; short arguments after a dropped one fit without growing the buffer.
  const char kAlphabet[] = {'a', 'b', '\r', '\r', ' ', '"', '\''};
  std::mt19937 random(11);
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::string> arguments(random() % 8);
    for (std::string &a : arguments) {
      do {
        a.clear();
        for (size_t n = 1 + random() % 4; n > 0; --n) a += kAlphabet[random() % sizeof kAlphabet];
      } while (a.find('"') != std::string::npos && a.find('\'') != std::string::npos);
    }
    const std::string line = command_line(arguments, random);
    SCOPED_TRACE(line);
    Str want, separator("\r");
    for (const std::string &a : arguments) {
      Str item(a);
      str_push(want, item, separator);
    }
    Str in(line);
    Str got = Str::adopt(process_split_arguments(in));
    ASSERT_EQ(text(got), text(want));
    EXPECT_EQ(got.capacity(), want.capacity());
  }
}

}  // namespace
