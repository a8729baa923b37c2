/* SPDX-License-Identifier: MIT */
/**
 * \file
 * The library's one report for violated preconditions.
 *
 * An operation whose precondition does not hold reports the function, the source file (base name
 * without extension, for example "c_lock") and the text of the condition, then returns its failure
 * result. The report goes to standard error unless a hook is installed. */
#ifndef KVARUTIL_C_ASSERT_H
#define KVARUTIL_C_ASSERT_H

#include "kvarutil/kvarutil_export.h"

KVARUTIL_EXTERN_C_BEGIN

/** Receives one report: the function's name, the source file and the condition's text. */
typedef void (*kvarutil_assert_hook)(const char *function, const char *file, const char *condition);

/** Installs `hook` to receive every later report in place of standard error; null restores standard
 * error. Returns the hook that was installed before (null for standard error). */
KVARUTIL_API kvarutil_assert_hook kvarutil_set_assert_hook(kvarutil_assert_hook hook);

/** Reports a violated precondition. `file` may be a full source path; only its base name without
 * extension is reported. On standard error the line reads
 * "kvarutil: assertion failed: CONDITION in FUNCTION (FILE)". */
KVARUTIL_API void kvarutil_assert_report(const char *function, const char *file,
                                         const char *condition);

KVARUTIL_EXTERN_C_END

#endif
