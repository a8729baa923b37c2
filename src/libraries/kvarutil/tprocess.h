// SPDX-License-Identifier: MIT
/// \file
/// TProcess: the class interface of a process record (c_process.h).
///
/// A TProcess owns one process record and forwards every operation to the process_* functions,
/// whose result codes it returns unchanged. Copying or assigning makes a new record from the other
/// object's process id only: program, arguments and descriptor map stay behind (assigning an object
/// to itself changes nothing). A default-constructed object, or a copy of one, has no record: pid()
/// gives 0, execute(), wait(), exitCode(), status() and mapDescriptor() give PROCESS_NO_RECORD, and
/// the descriptor lookups give -1. A TProcess is used by one thread at a time.
#ifndef KVARUTIL_TPROCESS_H
#define KVARUTIL_TPROCESS_H

#include "kvarutil/c_process.h"
#include "kvarutil/kvarutil_export.h"
#include "kvarutil/tstr.h"

/// A child process to launch, or an existing one to observe (the class interface of c_process.h).
class KVARUTIL_API TProcess {
 public:
  /// A record for launching `program` with the argument text `arguments` (process_init).
  TProcess(const TStr &program, const TStr &arguments);
  /// A record observing the existing process `pid` (process_from_pid).
  explicit TProcess(int pid);
  TProcess();                                  ///< no record
  TProcess(const TProcess &other);             ///< a record observing the other's process id
  TProcess &operator=(const TProcess &other);  ///< observes the other's process id
  virtual ~TProcess();                         ///< releases the record; the process runs on

  int pid() const;  ///< the process id, or 0 without a process
  /// process_execute: `detach` runs the program as a daemon; `noNullDescriptors` leaves its
  /// descriptors 0 to 2 closed instead of on /dev/null.
  int execute(bool detach, bool noNullDescriptors);
  /// process_exec_errno: the error number of the last launch's failed exec, 0 when it ran (for
  /// a detached launch, the daemon's exec); 0 without a record.
  int execErrno() const;
  /// process_wait without options: blocks until the child changes state.
  int wait();
  /// process_exit_code: the exit code of a child that ended normally, also after wait() reaped it.
  int exitCode();
  /// process_status.
  int status();
  /// process_split_arguments: the arguments of `text` joined by carriage returns.
  static TStr splitArgumentString(const TStr &text);
  /// process_map_descriptor with the label as ASCII text (no label when it is empty).
  int mapDescriptor(int from, int to, bool flag, const TStr &label);
  /// The from / to descriptor of the first entry labelled `label`, or -1.
  ///@{
  int fromDescriptor(const TStr &label);
  int toDescriptor(const TStr &label);
  ///@}

 private:
  void *mHandle;  ///< owned process record, or null
};

#endif
