// SPDX-License-Identifier: MIT
#include "kvarutil/kvarutilVersion.h"

#include "kvarutil/internal/version_internal.h"

namespace {
constexpr KvarUtilBuildInformation kBuildInformation = {
    kvarutil_version::kMajor, kvarutil_version::kMinor, kvarutil_version::kPatch,
    kvarutil_version::kTweak};
}  // namespace

extern "C" const KvarUtilBuildInformation *kvarUtilBuildInformation(void) {
  return &kBuildInformation;
}

extern "C" const char *kvarUtilVersionString(void) { return kvarutil_version::kVersion; }

extern "C" const char *kvarUtilVersionModifierString(void) { return kvarutil_version::kModifier; }

extern "C" const char *kvarUtilFrameworkVersionString(void) { return kvarutil_version::kFramework; }
