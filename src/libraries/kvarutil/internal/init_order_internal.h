// SPDX-License-Identifier: MIT
/// \file
/// Construction order of the library's static objects, whatever order the linker places the units
/// in: lower numbers are built first and destroyed last. Use as
///   static T object __attribute__((init_priority(kvarutil_init::kNullString)));
/// Not installed.
#ifndef KVARUTIL_INIT_ORDER_INTERNAL_H
#define KVARUTIL_INIT_ORDER_INTERNAL_H

namespace kvarutil_init {
constexpr int kNullString = 200;         ///< TStr::null
constexpr int kTimerTables = 210;        ///< the two timer tables of TTimer
constexpr int kPathCache = 215;          ///< the cached application folder of TPath::appPath, which
                                         ///< exit hooks may still use
constexpr int kObjectManager = 220;      ///< CKvarUtilObjectManager::instance()
constexpr int kCustomEnv = 230;          ///< gCustomEnvMgr
constexpr int kCustomEnvLifetime = 235;  ///< marks gCustomEnvMgr alive: built right after it,
                                         ///< destroyed right before it
constexpr int kInstallLocation = 240;    ///< the custom install location of the kvarutil unit
}  // namespace kvarutil_init

#endif
