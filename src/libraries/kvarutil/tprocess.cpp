// SPDX-License-Identifier: MIT
#include "kvarutil/tprocess.h"

namespace {

// Translates between C++ values and the forms the flat process_* calls take: flags become 0 or 1,
// labels a pointer or null, and out-parameters return values. Copy construction and assignment
// share one helper that builds a fresh record from the pid, so two objects do not end up releasing
// the same record.
void *copy_of(void *record) {
  return record == nullptr ? nullptr : process_from_pid(process_pid(record));
}

const char *label_text(const TStr &label) {
  // The pointer leads into the label's own conversion cache, so it is good only while `label`
  // lives unchanged.
  return label.isEmpty() ? nullptr : static_cast<const char *>(label);
}

}  // namespace

TProcess::TProcess(const TStr &program, const TStr &arguments)
    : mHandle(process_init(program.handle(), arguments.handle())) {}

TProcess::TProcess(int pid) : mHandle(process_from_pid(pid)) {}

TProcess::TProcess() : mHandle(nullptr) {}

TProcess::TProcess(const TProcess &other) : mHandle(copy_of(other.mHandle)) {}

TProcess &TProcess::operator=(const TProcess &other) {
  // Without this test the record would be released before its pid is read.
  if (this != &other) {
    process_uninit(mHandle);
    mHandle = copy_of(other.mHandle);
  }
  return *this;
}

TProcess::~TProcess() { process_uninit(mHandle); }

int TProcess::pid() const { return process_pid(mHandle); }

int TProcess::execute(bool detach, bool noNullDescriptors) {
  return process_execute(mHandle, detach ? 1 : 0, noNullDescriptors ? 1 : 0);
}

int TProcess::execErrno() const { return process_exec_errno(mHandle); }

int TProcess::wait() { return process_wait(mHandle, 0); }

int TProcess::exitCode() { return process_exit_code(mHandle); }

int TProcess::status() { return process_status(mHandle); }

TStr TProcess::splitArgumentString(const TStr &text) {
  void *joined = process_split_arguments(text.handle());
  return TStr(joined);
}

int TProcess::mapDescriptor(int from, int to, bool flag, const TStr &label) {
  return process_map_descriptor(mHandle, from, to, flag ? 1u : 0u, label_text(label));
}

int TProcess::fromDescriptor(const TStr &label) {
  // The lookup's result code is dropped; a call that stores nothing leaves this -1 as the answer.
  int32_t descriptor = -1;
  process_get_from_descriptor(mHandle, label_text(label), &descriptor);
  return descriptor;
}

int TProcess::toDescriptor(const TStr &label) {
  int32_t descriptor = -1;
  process_get_to_descriptor(mHandle, label_text(label), &descriptor);
  return descriptor;
}
