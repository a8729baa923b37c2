/* SPDX-License-Identifier: MIT */
/**
 * \file
 * The flat path functions: a string record (c_str.h) read as a file-system path.
 *
 * One group works on the text alone (joining and splitting at "/", the last element, the extension,
 * the directory part, making a path absolute); the other hands the path's UTF-8 text to the
 * operating system to query or change the file system. Paths are plain text and are never
 * normalised: "." and ".." are ordinary elements, repeated and trailing separators stay.
 *
 * Localisation turns every byte '\' of a record's text into '/', in the caller's record, up to the
 * first NUL; it happens only for a record with a buffer and a non-zero capacity. The functions
 * marked "Localises" below do it first, whatever else happens, so even their queries change the
 * argument.
 *
 * Every path argument is a string-record handle; a null handle or a record without buffer gives the
 * neutral result stated with each function. Every record returned is new and belongs to the caller,
 * who releases it with str_uninit(). Two result conventions: path_mkdir(), path_chdir() and the
 * queries give 1 for success and 0 otherwise; path_rmdir(), path_unlink() and path_chmod() give the
 * system's 0 for success and -1 for failure. Nothing here prints or records an error; errno stays
 * as the system call left it. The functions keep no state; the working folder they read and change
 * is the process's own. */
#ifndef KVARUTIL_C_PATH_H
#define KVARUTIL_C_PATH_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "kvarutil/kvarutil_export.h"

KVARUTIL_EXTERN_C_BEGIN

/* ---- Separators ---- */

/** Constant string records holding "/" (the separator of every split and join here) and "."
 * (the separator of path_ext()), capacity 2 each. Read-only for the library's whole life: pass them
 * only where a record is read, never to a function that changes or releases its argument. */
/**@{*/
KVARUTIL_API extern void *const path_separator_str;
KVARUTIL_API extern void *const ext_separator_str;
/**@}*/

/* ---- Text operations ---- */

/** Returns a new record holding the working folder, the system's bytes unchanged. A folder the
 * system cannot report in 2048 bytes (too long, removed) gives an empty record; null only when
 * memory for the buffer cannot be obtained. */
KVARUTIL_API void *path_cwd(void);

/** Returns a new record: a copy of `path` when its text starts with "/", otherwise the working
 * folder (as path_cwd()) with `path` appended by path_push(). An empty or null-text path gives the
 * working folder itself. Nothing is resolved. When the system cannot report the working folder, the
 * result is a copy of `path` as it is (null for a null handle); null when memory runs out. */
KVARUTIL_API void *path_absolute(void *path);

/** 1 when the text of `path` is non-empty and starts with "/", else 0. */
KVARUTIL_API int32_t path_is_absolute(void *path);

/** Appends the text of `element` to `path` with exactly one "/" at the join (inserted when neither
 * side has it, one dropped when both have it). An element without text changes nothing; a path
 * without buffer becomes a copy of the element. */
KVARUTIL_API void path_push(void *path, void *element);

/** Puts the text of `element` in front of `path` with exactly one "/" at the join; the mirror image
 * of path_push(). */
KVARUTIL_API void path_unshift(void *path, void *element);

/** Removes the last element of `path` and returns it as a new record: the text after the last "/"
 * that is not the first character (possibly empty), the path keeping the text before that "/". With
 * no such "/" the whole text is returned and `path` is left without buffer. A path without buffer
 * gives null (a null handle) and stays as it is. */
KVARUTIL_API void *path_pop(void *path);

/** Removes the first element of `path` and returns it as a new record: the text before the first
 * "/" (empty for an absolute path), the path keeping the text after it. With no "/" the whole text
 * is returned and `path` is left without buffer. A path without buffer gives null (a null handle)
 * and stays as it is, as path_pop() does. */
KVARUTIL_API void *path_shift(void *path);

/** Localises `path` in place. */
KVARUTIL_API void path_localise(void *path);

/** Localises. Returns a new record: the text after the last "." that is not the first character of
 * the whole path (the search does not stop at the last element), or the whole text when there is
 * none. A path without buffer gives null. */
KVARUTIL_API void *path_ext(void *path);

/** Localises. Returns a new record: the last element as path_pop() finds it ('/x' gives '/x',
 * 'dir/' an empty text). A path without buffer gives null. */
KVARUTIL_API void *path_basename(void *path);

/** Localises. Returns a new record: the path without its last element as path_pop() leaves it; a
 * record without buffer when there is no "/" after the first character. A null handle gives null.
 */
KVARUTIL_API void *path_dirname(void *path);

/* ---- File-system queries (1 for success, 0 otherwise) ---- */

/** Localises. The whole 16-bit mode field (type and permission bits) from stat() of the path, or 0
 * when it cannot be examined. */
KVARUTIL_API uint16_t path_permissions(void *path);

/** Localises. 1 when stat() succeeds on the path, else 0. */
KVARUTIL_API int32_t path_exists(void *path);

/** Localises. 1 when stat() succeeds and has filled `info`, else 0 (`info` then unspecified). A
 * null `info` gives 0. */
KVARUTIL_API int32_t path_stat(void *path, struct stat *info);

/** Localises. 1 when stat() succeeds and the file type is a regular file (S_IFREG, 0x8000), else 0.
 */
KVARUTIL_API int32_t path_is_file(void *path);

/** Localises. 1 when stat() succeeds and the file type is a directory (S_IFDIR, 0x4000), else 0. */
KVARUTIL_API int32_t path_is_dir(void *path);

/** Localises. The size in bytes from stat(), or 0 when the path cannot be examined. */
KVARUTIL_API uint64_t path_size(void *path);

/** Without localisation. 1 when the path is writable (access W_OK), or when it does not exist and
 * the folder path_pop() leaves is writable and searchable (W_OK and X_OK); else 0. A missing bare
 * name without a folder part gives 0. */
KVARUTIL_API int32_t path_is_writable(void *path);

/** Without localisation. 1 when access() with read permission succeeds, else 0. */
KVARUTIL_API int32_t path_is_readable(void *path);

/* ---- File-system changes ---- */

/** Localises. Opens the file with fopen() and the caller's `mode` unchanged; the caller closes the
 * stream with fclose(). Null when the path's text is empty (the system is not called), when `mode`
 * is null, or when the open fails. */
KVARUTIL_API FILE *path_fopen(void *path, const char *mode);

/** Localises. Sets the permission bits of an existing file or folder to the low bits of `mode` (the
 * system takes the low 12). Returns 0 on success, -1 when the path cannot be reached or changed
 * (nothing changes then). */
KVARUTIL_API int32_t path_chmod(void *path, int32_t mode);

/** Localises. Creates one folder with the low 16 bits of `mode` (the file-creation mask applies);
 * no parents are created. 1 when mkdir() succeeded, 0 otherwise (an existing folder included). */
KVARUTIL_API int32_t path_mkdir(void *path, int32_t mode);

/** Localises. Removes an empty folder: rmdir()'s result, 0 on success, -1 on failure (-1 also for a
 * null handle or a record without buffer). */
KVARUTIL_API int32_t path_rmdir(void *path);

/** Localises. Removes a file: unlink()'s result, 0 on success, -1 on failure (-1 also for a null
 * handle or a record without buffer). */
KVARUTIL_API int32_t path_unlink(void *path);

/** Localises (when the record has a buffer). Changes the working folder of the process: 1 when
 * chdir() succeeded, 0 otherwise, also for a null handle or a record without buffer. */
KVARUTIL_API int32_t path_chdir(void *path);

KVARUTIL_EXTERN_C_END

#endif
