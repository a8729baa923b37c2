/* SPDX-License-Identifier: MIT */
/**
 * \file
 * The library's version, fixed when it is built. Every result points to constant storage of the
 * library that lives as long as the library is loaded; callers neither change nor free it. */
#ifndef KVARUTIL_KVARUTILVERSION_H
#define KVARUTIL_KVARUTILVERSION_H

#include <stdint.h>

#include "kvarutil/kvarutil_export.h"

KVARUTIL_EXTERN_C_BEGIN

/** The four numeric components of the version string, in order. */
typedef struct KvarUtilBuildInformation {
  int64_t major;  /**< 31 */
  int64_t minor;  /**< 0 */
  int64_t third;  /**< 4 */
  int64_t fourth; /**< 0 */
} KvarUtilBuildInformation;

/** The build information record: 31, 0, 4, 0. */
KVARUTIL_API const KvarUtilBuildInformation *kvarUtilBuildInformation(void);

/** The version string, the components joined by ".": "31.0.4.0". */
KVARUTIL_API const char *kvarUtilVersionString(void);

/** The version modifier: "a". */
KVARUTIL_API const char *kvarUtilVersionModifierString(void);

/** The framework version, the major version followed by the modifier: "31a". */
KVARUTIL_API const char *kvarUtilFrameworkVersionString(void);

KVARUTIL_EXTERN_C_END

#endif
