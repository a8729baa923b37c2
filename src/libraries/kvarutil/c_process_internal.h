// SPDX-License-Identifier: MIT
/// \file
/// The process record and its descriptor map, shared by the record functions (c_process.cpp) and
/// the launch (c_process_launch.cpp). Not installed.
#ifndef KVARUTIL_C_PROCESS_INTERNAL_H
#define KVARUTIL_C_PROCESS_INTERNAL_H

#include <sys/types.h>
#include <syslog.h>

#include <cstddef>
#include <cstdint>

namespace kvarutil_process {

constexpr size_t kLabelBytes = 16;

/// How msg_debug() writes to the system log: its identity, facility and priority.
constexpr char kLogIdentity[] = "ZOT";
constexpr int kLogFacility = LOG_USER;
constexpr int kLogPriority = LOG_CRIT;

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
  DescriptorEntry *map;
  bool observed;  ///< `status` was reported by waitpid() for the current child (false: lost, or
                  ///< none yet)
};

/// Starts the record's program as a child process (the record must have program text) and returns
/// the child's process id in the parent; -1 when no child could be created (nothing was started,
/// the map and its descriptors are untouched). Without `detach` the child shares the parent's
/// memory until its exec; with `detach` it is forked and becomes a daemon through _daemonize(). The
/// child never returns.
pid_t launch(const ProcessRecord *r, bool detach, bool no_null_descriptors);

/// Hands the map's entries that no launch has handed over yet to the calling process: dup2() of
/// from onto to, in map order; an entry whose from equals its to only loses close-on-exec. Makes
/// system calls only, so a child that shares its parent's memory may run it.
[[gnu::no_sanitize_address]] void hand_over(const DescriptorEntry *map);

}  // namespace kvarutil_process

#endif
