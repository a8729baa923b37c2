// SPDX-License-Identifier: MIT
#include "kvarutil/c_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kvarutil/internal/assert_internal.h"
#include "kvarutil/internal/c_process_internal.h"
#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_internal.h"

namespace {

using kvarutil_process::DescriptorEntry;
using kvarutil_process::kLabelBytes;
using kvarutil_process::ProcessRecord;

ProcessRecord *as_record(void *handle) { return static_cast<ProcessRecord *>(handle); }

// The record owns copies of both strings. Fields not set here, such as the map that
// process_uninit() walks on the failure path, rely on memory_allocate() handing out zeroed memory.
ProcessRecord *new_record(void *program, void *arguments, int32_t pid) {
  auto *r = static_cast<ProcessRecord *>(memory_allocate(sizeof(ProcessRecord)));
  if (r == nullptr) return nullptr;
  r->program = str_dup(program);
  r->arguments = str_dup(arguments);
  // A null source is legitimate, as process_from_pid() passes two, so a null copy means failure
  // only when there was something to copy.
  if ((program != nullptr && r->program == nullptr) ||
      (arguments != nullptr && r->arguments == nullptr)) {
    process_uninit(r);
    return nullptr;
  }
  r->pid = pid;
  return r;
}

// The first entry in mapping order wins, whether or not it was already handed over. An empty label
// matches nothing, so entries mapped without a label cannot be found here.
const DescriptorEntry *find_label(void *record, const char *label) {
  if (record == nullptr || label == nullptr || label[0] == '\0') return nullptr;
  for (const DescriptorEntry *e = as_record(record)->map; e != nullptr; e = e->next) {
    // The comparison stops at the number of bytes process_map_descriptor() stores, so a longer
    // label is found by its first kLabelBytes bytes.
    if (strncmp(e->name, label, kLabelBytes) == 0) return e;
  }
  return nullptr;
}

// waitpid() retried when a signal interrupts it.
pid_t wait_for(pid_t pid, int *status, int options) {
  pid_t got;
  do {
    got = waitpid(pid, status, options);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Waits on the record's child and keeps the status of a reported change. Returns waitpid()'s
// result.
pid_t wait_record(ProcessRecord *r, int options) {
  int status = 0;
  pid_t got = wait_for(r->pid, &status, options);
  // Neither 0 (nothing changed yet) nor -1 touches the kept status, so a child that was already
  // reaped still reports how it ended.
  if (got > 0) {
    r->status = status;
    r->observed = true;
  }
  return got;
}

// Whether the child is known to have ended normally: a status that waitpid() reported, never one
// that was lost (SIGCHLD ignored, the child reaped elsewhere, or not a child of this process).
bool ended_normally(const ProcessRecord *r) { return r->observed && WIFEXITED(r->status); }

int32_t exit_result(const ProcessRecord *r) {
  return ended_normally(r) ? PROCESS_EXITED : PROCESS_NOT_EXITED;
}

// The arguments joined as str_push() joins each of them, with the separator "\r", onto a record
// that starts without buffer, in one pass: the same text and the same capacity (the first argument
// is copied as str_cpy() copies it; a push that does not fit grows the buffer to the text, the
// argument, the separator and two bytes). Pushing one by one would copy the text every time.
class ArgumentJoin {
 public:
  // Appends the non-empty `argument`. Throws std::bad_alloc.
  void push(const std::string &argument) {
    if (text_.empty()) {
      // str_cpy() of the argument as str_utf8_set() stores it: one byte more than its capacity.
      kvarutil_str::Owned first(str_from_utf8(argument.c_str()));
      if (first.get() == nullptr) throw std::bad_alloc();
      capacity_ = kvarutil_str::record(first.get())->capacity + 1;
      text_ = argument;
      return;
    }
    const int64_t needed = static_cast<int64_t>(text_.size() + argument.size() + 1);
    if (capacity_ < needed + 1) capacity_ = needed + 2;
    const bool text_ends = text_.back() == '\r', argument_starts = argument[0] == '\r';
    if (!text_ends && !argument_starts) text_ += '\r';
    text_.append(argument, text_ends && argument_starts ? 1 : 0, std::string::npos);
  }

  // A new record holding the joined text, without buffer when nothing was pushed; null when
  // memory runs out.
  void *record() const {
    void *joined = str_init();
    if (joined == nullptr || text_.empty()) return joined;
    if (!kvarutil_str::reserve(kvarutil_str::record(joined), capacity_)) {
      str_uninit(joined);
      return nullptr;
    }
    std::memcpy(kvarutil_str::record(joined)->buffer, text_.data(), text_.size());
    return joined;
  }

 private:
  std::string text_;
  int64_t capacity_ = 0;
};

// The log is opened and closed around each message, so no log descriptor stays behind for
// close_file_descriptors() to close underneath it.
void log_critical(const char *format, va_list arguments) {
  openlog(kvarutil_process::kLogIdentity, LOG_PID, kvarutil_process::kLogFacility);
  vsyslog(kvarutil_process::kLogPriority, format, arguments);
  closelog();
}

}  // namespace

extern "C" {

// Pid 0 marks a record that has not been launched; process_wait() and process_status() answer
// PROCESS_NO_PID for it.
void *process_init(void *program, void *arguments) { return new_record(program, arguments, 0); }

void *process_from_pid(int32_t pid) { return new_record(nullptr, nullptr, pid); }

int32_t process_pid(void *record) { return record == nullptr ? 0 : as_record(record)->pid; }

void process_uninit(void *record) {
  if (record == nullptr) return;
  ProcessRecord *r = as_record(record);
  process_clear_descriptor_map(r);
  str_uninit(r->program);
  str_uninit(r->arguments);
  memory_free(r);
}

int32_t process_map_descriptor(void *record, int32_t from, int32_t to, uint32_t flag,
                               const char *label) {
  if (record == nullptr) return PROCESS_NO_RECORD;
  DescriptorEntry **link = &as_record(record)->map;
  bool repeated = false;
  for (; *link != nullptr; link = &(*link)->next) {
    if ((*link)->handed || (*link)->from != from) continue;
    if ((*link)->to == to) {
      (*link)->flag = flag;
      return 0;
    }
    repeated = true;
  }
  auto *entry = static_cast<DescriptorEntry *>(memory_allocate(sizeof(DescriptorEntry)));
  if (entry == nullptr) return -1;
  entry->from = from;
  entry->to = to;
  entry->flag = flag;
  entry->repeated = repeated;
  if (label != nullptr) memcpy(entry->name, label, strnlen(label, kLabelBytes));
  *link = entry;
  return 0;
}

int32_t process_get_to_descriptor(void *record, const char *label, int32_t *descriptor) {
  const DescriptorEntry *e = find_label(record, label);
  if (e == nullptr || descriptor == nullptr) return 0;
  *descriptor = e->to;
  return 1;
}

// Once process_execute() has launched a child, this yields 0 for the entries handed to it, because
// their `from` is reset when the parent's copy is closed.
int32_t process_get_from_descriptor(void *record, const char *label, int32_t *descriptor) {
  const DescriptorEntry *e = find_label(record, label);
  if (e == nullptr || descriptor == nullptr) return 0;
  *descriptor = e->from;
  return 1;
}

// Frees the entries only; descriptors they name that are still open stay open.
void process_clear_descriptor_map(void *record) {
  if (record == nullptr) return;
  ProcessRecord *r = as_record(record);
  while (r->map != nullptr) {
    DescriptorEntry *next = r->map->next;
    memory_free(r->map);
    r->map = next;
  }
}

void private_process_dup_descriptors(void *record) {
  if (record != nullptr) kvarutil_process::hand_over(as_record(record)->map);
}

void private_process_close_from_descriptors(void *record) {
  if (record == nullptr) return;
  for (DescriptorEntry *e = as_record(record)->map; e != nullptr; e = e->next) {
    if (e->handed) continue;
    // Closed once for every entry that hands it, at the first of them (every entry not handed over
    // yet is handed now, so the first is among them): a second close() would close whatever
    // another thread had opened on the number meanwhile.
    if (!e->repeated) close(e->from);
    e->from = 0;
    e->handed = true;
  }
}

int32_t process_execute(void *record, int32_t detach, int32_t no_null_descriptors) {
  if (record == nullptr) return PROCESS_NO_RECORD;
  ProcessRecord *r = as_record(record);
  if (!KVARUTIL_CHECK(!str_empty(r->program))) return PROCESS_NO_CHILD;
  int32_t exec_errno = 0;
  const pid_t pid = kvarutil_process::launch(r, detach != 0, no_null_descriptors != 0, &exec_errno);
  if (pid < 0) return PROCESS_NO_CHILD;

  r->pid = pid;
  r->execErrno = exec_errno;
  r->status = 0;
  r->observed = false;
  private_process_close_from_descriptors(r);
  if (detach != 0) {
    // The child has ended: it ends once the daemon has called exec or failed to.
    wait_record(r, 0);
    return PROCESS_NOT_EXITED;
  }
  return wait_record(r, WNOHANG) > 0 ? exit_result(r) : PROCESS_NOT_EXITED;
}

int32_t process_exec_errno(void *record) {
  return record == nullptr ? 0 : as_record(record)->execErrno;
}

int32_t process_wait(void *record, int32_t options) {
  if (record == nullptr) return PROCESS_NO_RECORD;
  ProcessRecord *r = as_record(record);
  // waitpid() takes 0 as "any child in the caller's process group", so an unlaunched record must
  // not reach it.
  if (r->pid == 0) return PROCESS_NO_PID;
  int waitOptions = ((options & PROCESS_WAIT_NO_HANG) ? WNOHANG : 0) |
                    ((options & PROCESS_WAIT_STOPPED) ? WUNTRACED : 0);
  // Only 0, no change under WNOHANG, skips the kept status. An error such as "no such child" uses
  // it, so a second wait after the child was reaped still gives PROCESS_EXITED.
  return wait_record(r, waitOptions) != 0 ? exit_result(r) : PROCESS_NOT_EXITED;
}

// 0 has several meanings here: exit code 0, still running, ended by a signal, or never launched.
// process_wait() tells a normal end from the others.
int32_t process_exit_code(void *record) {
  if (record == nullptr) return PROCESS_NO_RECORD;
  ProcessRecord *r = as_record(record);
  if (r->pid == 0 || wait_record(r, WNOHANG) == 0) return 0;
  return ended_normally(r) ? WEXITSTATUS(r->status) : 0;
}

int32_t process_status(void *record) {
  if (record == nullptr) return PROCESS_NO_RECORD;
  int32_t pid = as_record(record)->pid;
  // kill() reads a negative pid or 0 as a process group, so both are answered before the call.
  if (pid < 0) return PROCESS_NO_SUCH_PROCESS;
  if (pid == 0) return PROCESS_NO_PID;
  // Signal 0 delivers nothing and only checks the target. EPERM also proves that the process
  // exists.
  if (kill(pid, 0) == 0 || errno == EPERM) return PROCESS_EXISTS;
  if (errno == ESRCH) return PROCESS_NO_SUCH_PROCESS;
  msg_debug("State unknown checking for existance of PID:%d (%s)", pid, strerror(errno));
  return PROCESS_EXISTS;
}

void *process_split_arguments(void *text) {
  enum class State { Between, Plain, DoubleQuoted, SingleQuoted };
  const char *bytes = kvarutil_str::has_text(text) ? kvarutil_str::record(text)->buffer : "";
  try {
    ArgumentJoin join;
    std::string argument;  // grows as needed: arguments of any length stay whole
    auto finish = [&] {
      if (argument.empty()) return;
      join.push(argument);
      argument.clear();
    };
    State state = State::Between;
    for (const char *c = bytes; *c != '\0'; ++c) {
      switch (state) {
        case State::Between:
          if (*c == '"') {
            state = State::DoubleQuoted;
          } else if (*c == '\'') {
            state = State::SingleQuoted;
          } else if (*c != ' ' && *c != '\t') {
            argument += *c;
            state = State::Plain;
          }
          break;
        case State::Plain:
          if (*c == ' ' || *c == '\t') {
            finish();
            state = State::Between;
          } else {
            argument += *c;
          }
          break;
        case State::DoubleQuoted:
        case State::SingleQuoted:
          if (*c == (state == State::DoubleQuoted ? '"' : '\'')) {
            finish();
            state = State::Between;
          } else {
            argument += *c;
          }
          break;
      }
    }
    finish();
    return join.record();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void close_file_descriptors(void) {
  const kvarutil_process::DescriptorLimit limit = kvarutil_process::descriptor_limit();
  if (!limit.known) msg_debug("%s", kvarutil_process::kFileLimitLine);
  kvarutil_process::close_descriptors(limit);
}

void _daemonize(const char *identity, int32_t no_null_descriptors) {
  using namespace kvarutil_process;
  const char *who = identity != nullptr ? identity : "";
  msg_debug("%d%s", getpid(), kUmaskLine);
  umask(0);

  pid_t pid = fork();
  if (pid < 0) {
    msg_debug("%s%s", who, kCantForkLine);
  } else if (pid > 0) {
    msg_debug("%d%s", getpid(), kSessionParentLine);
    exit_no_hooks(0);
  }

  setsid();
  msg_debug("%d%s", getpid(), kSessionLeaderLine);
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGHUP, &ignore, nullptr) < 0) msg_debug("%s", kSighupLine);

  pid = fork();
  if (pid < 0) {
    msg_debug("%s%s", who, kCantForkLine);
  } else if (pid > 0) {
    // The session leader stays until the daemon has ended.
    msg_debug("%d%s", getpid(), kTtyParentLine);
    close_file_descriptors();
    wait_for(pid, nullptr, 0);
    exit_no_hooks(0);
  }

  msg_debug("%d%s", getpid(), kTtyChildLine);
  msg_debug("%d%s", getpid(), kClosingLine);
  close_file_descriptors();
  if (no_null_descriptors == 0) {
    int in = open("/dev/null", O_RDWR);
    int out = dup(in);
    int err = dup(in);
    if (in != 0 || out != 1 || err != 2) {
      syslog(LOG_ERR, "%s%d %d %d", kUnexpectedLine, in, out, err);
      exit_no_hooks(1);
    }
  }
  openlog(identity, LOG_CONS, LOG_DAEMON);
}

void exit_no_hooks(int32_t code) {
  msg_debug("%s%d", kvarutil_process::kExitingLine, code);
  if (code == 0) {
    execl("/usr/bin/true", "true", static_cast<char *>(nullptr));
  } else {
    execl("/usr/bin/false", "false", static_cast<char *>(nullptr));
  }
  msg_debug("exec failed with error code: %d", errno);
  abort();
}

void msg_debug(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_critical(format, arguments);
  va_end(arguments);
}

// Logs exactly as msg_debug() does and returns to the caller.
void err_quit(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_critical(format, arguments);
  va_end(arguments);
}

}  // extern "C"
