/* SPDX-License-Identifier: MIT */
/**
 * \file
 * Symbol visibility of the library's interface. The library is built with hidden visibility; every
 * declaration of the interface carries KVARUTIL_API, which exports it from libkvarutil.so. */
#ifndef KVARUTIL_EXPORT_H
#define KVARUTIL_EXPORT_H

/** Exports a declaration of the interface from the shared library. */
#define KVARUTIL_API __attribute__((visibility("default")))

#ifdef __cplusplus
/** Opens and closes C linkage around the flat functions in C++; nothing in C. */
/**@{*/
#define KVARUTIL_EXTERN_C_BEGIN extern "C" {
#define KVARUTIL_EXTERN_C_END }
/**@}*/
#else
#define KVARUTIL_EXTERN_C_BEGIN
#define KVARUTIL_EXTERN_C_END
#endif

#endif
