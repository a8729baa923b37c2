/* SPDX-License-Identifier: MIT */
/**
 * \file
 * Precondition checks inside the library. Not installed.
 *
 * KVARUTIL_CHECK(cond) is true when cond holds; otherwise it reports cond's text, the function and
 * the source file, and is false. A macro because the report needs the condition's own text and the
 * caller's function and file. Usage: if (!KVARUTIL_CHECK(pl->acquired > 0)) return -1; */
#ifndef KVARUTIL_ASSERT_INTERNAL_H
#define KVARUTIL_ASSERT_INTERNAL_H

#include "kvarutil/c_assert.h"

#define KVARUTIL_CHECK(cond) \
  ((cond) ? true : (kvarutil_assert_report(__func__, __FILE__, #cond), false))

#endif
