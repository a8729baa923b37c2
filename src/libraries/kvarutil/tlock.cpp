// SPDX-License-Identifier: MIT
#include "kvarutil/tlock.h"

#include "kvarutil/c_lock.h"

// Turns the lock_* result codes into booleans, 0 being success, and C++ flags into integers;
// `create` is inverted on the way, so true reaches lock_init() as 0 and false as 1.
TLock::TLock(const TStr &name, bool create, bool acquire)
    : mHandle(lock_init(name.toUtf8(), create ? 0 : 1, acquire ? 1 : 0)) {}

TLock::~TLock() { lock_uninit(mHandle); }

bool TLock::acquire(long limit) { return lock_acquire(mHandle, limit) == 0; }

bool TLock::acquireIfAvailable() { return lock_acquire_if_available(mHandle) == 0; }

void TLock::release() { lock_release(mHandle); }

void TLock::destroy() { lock_destroy(mHandle); }

TStr TLock::name() const { return TStr(lock_name(mHandle)); }

bool TLock::isValid() const { return lock_errno(mHandle) == 0; }
