// SPDX-License-Identifier: MIT
#include "kvarutil/kvarutilObjectManager.h"

#include "kvarutil/internal/assert_internal.h"
#include "kvarutil/internal/init_order_internal.h"

namespace {

constexpr int32_t kConstructed = 0;
constexpr int32_t kInitialising = 1;
constexpr int32_t kInService = 2;
constexpr int32_t kShuttingDown = 3;
constexpr int32_t kFinished = 4;

typedef void (*MarkerHook)(void *marker);

}  // namespace

void *kvar_exit_hook_marker = nullptr;

extern "C" void KVAR_CLEANUP_DESTROYER_NAME(void *object, void *param) {
  if (!KVARUTIL_CHECK(object != nullptr)) return;
  static_cast<CKvarUtilCleanup *>(object)->cleanup(param);
}

// ---- CKvarUtilCleanupInfo ----

CKvarUtilCleanupInfo::CKvarUtilCleanupInfo()
    : mpObject(nullptr), mpHook(nullptr), mpParam(nullptr) {}

bool CKvarUtilCleanupInfo::operator==(const CKvarUtilCleanupInfo &other) const {
  return mpObject == other.mpObject && mpHook == other.mpHook && mpParam == other.mpParam;
}

bool CKvarUtilCleanupInfo::operator!=(const CKvarUtilCleanupInfo &other) const {
  return !(*this == other);
}

// ---- CKvarUtilCleanupInfoNode ----

CKvarUtilCleanupInfoNode::CKvarUtilCleanupInfoNode() : mInfo(), mpNext(nullptr) {}

CKvarUtilCleanupInfoNode::CKvarUtilCleanupInfoNode(const CKvarUtilCleanupInfo &info,
                                                   CKvarUtilCleanupInfoNode *next)
    : mInfo(info), mpNext(next) {}

CKvarUtilCleanupInfoNode::~CKvarUtilCleanupInfoNode() {
  // The successors go one by one rather than each from its predecessor's destructor, so a long
  // list cannot exhaust the stack.
  CKvarUtilCleanupInfoNode *node = mpNext;
  mpNext = nullptr;
  while (node != nullptr) {
    CKvarUtilCleanupInfoNode *next = node->mpNext;
    node->mpNext = nullptr;
    delete node;
    node = next;
  }
}

CKvarUtilCleanupInfoNode *CKvarUtilCleanupInfoNode::insert(const CKvarUtilCleanupInfo &info) {
  return new CKvarUtilCleanupInfoNode(info, this);
}

// ---- CKvarUtilExitInfo ----

CKvarUtilExitInfo::CKvarUtilExitInfo() : mpHead(new CKvarUtilCleanupInfoNode) {}

CKvarUtilExitInfo::~CKvarUtilExitInfo() {
  delete mpHead;
  mpHead = nullptr;
}

int CKvarUtilExitInfo::at_exit_i(void *object, KvarUtilExitHook hook, void *param) {
  CKvarUtilCleanupInfo info;
  info.mpObject = object;
  info.mpHook = hook;
  info.mpParam = param;
  mpHead = mpHead->insert(info);
  return 0;
}

int CKvarUtilExitInfo::find(void *object) const {
  for (const CKvarUtilCleanupInfoNode *node = mpHead; node->mpNext != nullptr; node = node->mpNext)
    if (node->mInfo.mpObject == object) return 1;
  return 0;
}

void CKvarUtilExitInfo::call_hooks() {
  for (CKvarUtilCleanupInfoNode *node = mpHead; node->mpNext != nullptr; node = node->mpNext) {
    const CKvarUtilCleanupInfo &info = node->mInfo;
    if (info.mpHook == KVAR_CLEANUP_DESTROYER_NAME) {
      static_cast<CKvarUtilCleanup *>(info.mpObject)->cleanup(info.mpParam);
    } else if (info.mpObject == &kvar_exit_hook_marker) {
      // Registered under the two-argument type, the hook really takes one argument: call it as
      // such (the cast through void (*)() says so to the compiler).
      reinterpret_cast<MarkerHook>(reinterpret_cast<void (*)()>(info.mpHook))(
          &kvar_exit_hook_marker);
    } else {
      info.mpHook(info.mpObject, info.mpParam);
    }
  }
}

// ---- CKvarUtilCleanup ----

CKvarUtilCleanup::~CKvarUtilCleanup() = default;

void CKvarUtilCleanup::cleanup(void *) { delete this; }

// ---- CKvarUtilObjectManagerBase ----

CKvarUtilObjectManagerBase::CKvarUtilObjectManagerBase()
    : mState(kConstructed), mbOwnedByInstance(false), mpManager(nullptr) {}

CKvarUtilObjectManagerBase::~CKvarUtilObjectManagerBase() = default;

bool CKvarUtilObjectManagerBase::starting_up_i() const { return mState < kInService; }

bool CKvarUtilObjectManagerBase::shutting_down_i() const { return mState > kInService; }

// ---- CKvarUtilObjectManager ----

CKvarUtilObjectManager *CKvarUtilObjectManager::instance_ = nullptr;

CKvarUtilObjectManager::CKvarUtilObjectManager() : mExitInfo() {
  if (instance_ == nullptr) instance_ = this;
  CKvarUtilObjectManager::init();
}

CKvarUtilObjectManager::~CKvarUtilObjectManager() {
  mbOwnedByInstance = false;  // never deleted a second time from fini()
  if (!shutting_down_i()) {
    mState = kShuttingDown;
    mExitInfo.call_hooks();
    mState = kFinished;
  }
  if (instance_ == this) instance_ = nullptr;
}

CKvarUtilObjectManager *CKvarUtilObjectManager::instance() {
  if (instance_ == nullptr) {
    CKvarUtilObjectManager *manager = new CKvarUtilObjectManager;  // becomes instance_
    manager->mbOwnedByInstance = true;
  }
  return instance_;
}

int CKvarUtilObjectManager::at_exit(CKvarUtilCleanup *object, void *param) {
  if (!KVARUTIL_CHECK(object != nullptr)) return -1;
  return instance()->at_exit_i(object, KVAR_CLEANUP_DESTROYER_NAME, param);
}

int CKvarUtilObjectManager::at_exit(void *object, KvarUtilExitHook hook, void *param) {
  return instance()->at_exit_i(object, hook, param);
}

int CKvarUtilObjectManager::at_exit_i(void *object, KvarUtilExitHook hook, void *param) {
  if (!KVARUTIL_CHECK(hook != nullptr)) return -1;
  // At shutdown the destroyer hook calls cleanup() on the object itself.
  if (hook == KVAR_CLEANUP_DESTROYER_NAME && !KVARUTIL_CHECK(object != nullptr)) return -1;
  if (shutting_down_i()) return -1;
  if (mExitInfo.find(object)) return -1;
  return mExitInfo.at_exit_i(object, hook, param);
}

int CKvarUtilObjectManager::init() {
  if (!starting_up_i()) return 1;
  mState = kInitialising;
  if (instance_ == this) mpManager = this;
  mState = kInService;
  return 0;
}

int CKvarUtilObjectManager::fini() {
  if (shutting_down_i()) return mState == kFinished ? 1 : -1;
  mState = kShuttingDown;
  mExitInfo.call_hooks();
  mState = kFinished;
  const bool wasInstance = instance_ == this;
  if (mbOwnedByInstance) delete this;  // the destructor sees the finished state and runs nothing
  if (wasInstance) instance_ = nullptr;
  return 0;
}

// ---- CKvarUtilObjectManagerManager ----

CKvarUtilObjectManagerManager::CKvarUtilObjectManagerManager() {
  CKvarUtilObjectManager::instance();
}

CKvarUtilObjectManagerManager::~CKvarUtilObjectManagerManager() { cleanup(); }

void CKvarUtilObjectManagerManager::cleanup() {
  CKvarUtilObjectManager *manager = CKvarUtilObjectManager::instance_;
  if (manager == nullptr) return;
  if (manager->mbOwnedByInstance) {
    delete manager;
  } else {
    manager->fini();  // a caller's manager: its owner frees it
  }
  CKvarUtilObjectManager::instance_ = nullptr;
}

namespace {
// Made after the timer tables and before the custom environment, so destroyed between them.
CKvarUtilObjectManagerManager CKvarUtilObjectManagerManagerInstance
    __attribute__((init_priority(kvarutil_init::kObjectManager)));
}  // namespace
