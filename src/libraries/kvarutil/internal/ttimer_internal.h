/* SPDX-License-Identifier: MIT */
/**
 * \file
 * Hooks into TTimer for the library's own tests. Not installed and not exported: the tests reach
 * them through the library's static build. */
#ifndef KVARUTIL_TTIMER_INTERNAL_H
#define KVARUTIL_TTIMER_INTERNAL_H

#include <stdint.h>

#include "kvarutil/kvarutil_export.h"

KVARUTIL_EXTERN_C_BEGIN

/** Makes the firing rule read the wall clock (seconds since the epoch) from `now` in place of
 * time(); null restores time(). */
void private_ttimer_set_time_source(int64_t (*now)(void));

/** Sets the id that the next TTimer::add() hands out (0 is handed out as 1). */
void private_ttimer_set_next_id(int32_t id);

KVARUTIL_EXTERN_C_END

#endif
