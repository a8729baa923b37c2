/* SPDX-License-Identifier: MIT */
/**
 * \file
 * The reference path of the string conversions, for the library's own tests and fuzz targets. Not
 * installed and not exported: they reach it through the library's static build. */
#ifndef KVARUTIL_C_STR_REFERENCE_INTERNAL_H
#define KVARUTIL_C_STR_REFERENCE_INTERNAL_H

#include <stdint.h>

#include "kvarutil/kvarutil_export.h"

KVARUTIL_EXTERN_C_BEGIN

/** The per-character path of str_encoding_requires_bytes() and str_encode(): every character
 * through the operations of the encoding table, without the fast paths. Same results, bytes and
 * errors; kept as the reference against which the fast paths are checked. */
int64_t private_str_encoding_requires_bytes_per_char(const void *data, int64_t length,
                                                     int64_t source, int64_t target);
int32_t private_str_encode_per_char(const void *data, int64_t length, int64_t source, void *out,
                                    int64_t out_size, int64_t target);

KVARUTIL_EXTERN_C_END

#endif
