// SPDX-License-Identifier: MIT
/// \file
/// The object manager: clean-up hooks that run once, newest first, when the process exits normally,
/// when the library is unloaded, or when a caller finishes the manager with fini().
///
/// A registration is an object, a hook and a parameter; the object identifies it, so one object is
/// registered at most once. At shutdown each hook is called with its object and parameter, except
/// that an object derived from CKvarUtilCleanup registered with the KVAR_CLEANUP_DESTROYER_NAME
/// hook has its virtual cleanup() called with the parameter, and a registration whose object is the
/// address of kvar_exit_hook_marker calls its hook with that address as its only argument.
///
/// There is one process-wide manager, CKvarUtilObjectManager::instance(), in service from library
/// load on. At exit it shuts down after the custom-environment objects are gone and before the
/// timer tables and TStr::null are: hooks may use TStr::null and TTimer, but not gCustomEnvMgr nor
/// the location functions that consult it. Leaving through exit_no_hooks() runs no hook.
///
/// Managers are not copied. No lock is taken: registration and shutdown must not overlap.
#ifndef KVARUTIL_KVARUTILOBJECTMANAGER_H
#define KVARUTIL_KVARUTILOBJECTMANAGER_H

#include <cstdint>

#include "kvarutil/kvarutil_export.h"

/// A clean-up hook: called with the registered object and the registered parameter.
typedef void (*KvarUtilExitHook)(void *object, void *param);

KVARUTIL_EXTERN_C_BEGIN

/// The hook of CKvarUtilObjectManager::at_exit(CKvarUtilCleanup *, void *): calls
/// static_cast<CKvarUtilCleanup *>(object)->cleanup(param). A null object is reported and ignored.
KVARUTIL_API void KVAR_CLEANUP_DESTROYER_NAME(void *object, void *param);

/// Only its address matters: registered as the object, it makes the hook a one-argument function
/// void hook(void *marker), called with this address. Each manager takes one such registration.
KVARUTIL_API extern void *kvar_exit_hook_marker;

KVARUTIL_EXTERN_C_END

/// One registration. Equal when all three fields are.
class KVARUTIL_API CKvarUtilCleanupInfo {
 public:
  CKvarUtilCleanupInfo();                                    ///< all null
  bool operator==(const CKvarUtilCleanupInfo &other) const;  ///< all three fields equal
  bool operator!=(const CKvarUtilCleanupInfo &other) const;  ///< not operator==

  void *mpObject;           ///< the object, which identifies the registration
  KvarUtilExitHook mpHook;  ///< the hook called at shutdown
  void *mpParam;            ///< the parameter the hook is given
};

/// A node of a singly linked list of registrations. A node owns the nodes after it: destroying a
/// node destroys the rest of the list.
class KVARUTIL_API CKvarUtilCleanupInfoNode {
 public:
  CKvarUtilCleanupInfoNode();  ///< empty info, no next
  /// A node holding `info` in front of `next`, which it then owns.
  CKvarUtilCleanupInfoNode(const CKvarUtilCleanupInfo &info, CKvarUtilCleanupInfoNode *next);
  ~CKvarUtilCleanupInfoNode();
  CKvarUtilCleanupInfoNode(const CKvarUtilCleanupInfoNode &) = delete;
  CKvarUtilCleanupInfoNode &operator=(const CKvarUtilCleanupInfoNode &) = delete;

  /// Returns a new node holding `info` whose next is this node: the new front of the list, which
  /// then owns this node. Out of memory throws std::bad_alloc.
  CKvarUtilCleanupInfoNode *insert(const CKvarUtilCleanupInfo &info);

  CKvarUtilCleanupInfo mInfo;        ///< the registration
  CKvarUtilCleanupInfoNode *mpNext;  ///< the next (older) node, owned; null after the last
};

/// The registrations of one manager, newest first, ending in an empty terminator node that is
/// never matched or called.
class KVARUTIL_API CKvarUtilExitInfo {
 public:
  CKvarUtilExitInfo();   ///< a list holding only the terminator
  ~CKvarUtilExitInfo();  ///< frees the list; mpHead becomes null
  CKvarUtilExitInfo(const CKvarUtilExitInfo &) = delete;
  CKvarUtilExitInfo &operator=(const CKvarUtilExitInfo &) = delete;

  /// Puts the registration at the front, without looking for duplicates. Always 0.
  int at_exit_i(void *object, KvarUtilExitHook hook, void *param);
  /// 1 when a registration has this object, else 0.
  int find(void *object) const;
  /// Calls every registered hook, newest first (see the file comment for the forms of call).
  /// An exception from a hook leaves the walk there.
  void call_hooks();

  CKvarUtilCleanupInfoNode *mpHead;  ///< the newest registration's node
};

/// Base of objects that clean themselves up at shutdown.
class KVARUTIL_API CKvarUtilCleanup {
 public:
  virtual ~CKvarUtilCleanup();
  /// Called at shutdown with the registered parameter. By default deletes the object.
  virtual void cleanup(void *param);
};

/// Life cycle of a manager: 0 constructed, 1 initialising, 2 in service (registrations accepted),
/// 3 shutting down (hooks running, registrations refused), 4 finished.
class KVARUTIL_API CKvarUtilObjectManagerBase {
 public:
  CKvarUtilObjectManagerBase();
  virtual ~CKvarUtilObjectManagerBase();
  virtual int init() = 0;  ///< puts the manager in service
  virtual int fini() = 0;  ///< runs the hooks and ends the manager

  bool starting_up_i() const;    ///< state below 2
  bool shutting_down_i() const;  ///< state above 2

 protected:
  int32_t mState;          ///< 0 made, 1 starting, 2 in service, 3 running the hooks, 4 finished
  bool mbOwnedByInstance;  ///< made by instance(): fini() frees it
  CKvarUtilObjectManagerBase *mpManager;  ///< itself, when it is the process-wide instance
};

/// The object manager: clean-up hooks run once, newest first, at exit, unload or fini().
class KVARUTIL_API CKvarUtilObjectManager : public CKvarUtilObjectManagerBase {
  friend class CKvarUtilObjectManagerManager;

 public:
  /// A manager in service. The first one made while there is no process-wide instance becomes it;
  /// any other stays separate, reached only by its own at_exit_i(), and runs its hooks when it is
  /// finished or destroyed.
  CKvarUtilObjectManager();
  /// Runs the hooks that have not run yet (an exception from one terminates the process) and
  /// frees the list. Ends the process-wide instance when it is this one.
  ~CKvarUtilObjectManager() override;
  CKvarUtilObjectManager(const CKvarUtilObjectManager &) = delete;
  CKvarUtilObjectManager &operator=(const CKvarUtilObjectManager &) = delete;

  /// The process-wide manager, made on first need (again after fini() ended the previous one).
  /// The manager owns itself; callers do not delete it.
  static CKvarUtilObjectManager *instance();

  /// Registers `object` with the KVAR_CLEANUP_DESTROYER_NAME hook and `param` on the process-wide
  /// manager. 0 if registered; -1 if refused (null object, manager shutting down, object already
  /// registered), in which case the caller keeps its object.
  static int at_exit(CKvarUtilCleanup *object, void *param);
  /// Registers object, hook and parameter on the process-wide manager. 0, or -1 if refused (null
  /// hook, null object with the KVAR_CLEANUP_DESTROYER_NAME hook, manager shutting down, object
  /// already registered, whatever its hook and parameter).
  static int at_exit(void *object, KvarUtilExitHook hook, void *param);
  /// The same on this manager.
  int at_exit_i(void *object, KvarUtilExitHook hook, void *param);

  /// Brings the manager into service: 0 if it did so now, 1 if it was past start-up already.
  int init() override;
  /// Runs the hooks and ends the manager; one made by instance() frees itself, and the
  /// process-wide instance is gone so that instance() makes a fresh one. 0 if it did so now, 1 if
  /// it had finished already, -1 when called from one of its hooks. An exception from a hook
  /// reaches the caller; the manager then stays shutting down and runs no more hooks.
  int fini() override;

 private:
  static CKvarUtilObjectManager *instance_;
  CKvarUtilExitInfo mExitInfo;
};

/// Ties the process-wide manager to the library's lifetime: its one static instance makes the
/// manager at library load and ends it at exit or unload.
class KVARUTIL_API CKvarUtilObjectManagerManager {
 public:
  CKvarUtilObjectManagerManager();   ///< instance()
  ~CKvarUtilObjectManagerManager();  ///< cleanup()
  CKvarUtilObjectManagerManager(const CKvarUtilObjectManagerManager &) = delete;
  CKvarUtilObjectManagerManager &operator=(const CKvarUtilObjectManagerManager &) = delete;

  /// Ends the process-wide manager, if there is one, running its remaining hooks: one made by
  /// instance() is deleted; one a caller made is finished and left to its owner.
  static void cleanup();
};

#endif
