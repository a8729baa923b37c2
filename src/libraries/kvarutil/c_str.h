/* SPDX-License-Identifier: MIT */
/**
 * \file
 * The flat string core: tracked memory, the string record and its six encodings, editing and
 * searching, numbers and placeholders, export and measurement.
 *
 * A string record is held by an opaque handle (a plain pointer). Its text is UTF-8 in an owned
 * buffer followed by a NUL; a record without a buffer is null, which differs from empty. Every
 * function accepts a null handle or a record without buffer and gives the neutral result stated
 * with it. New records belong to the caller, who releases them with str_uninit(); returned buffers
 * are tracked blocks released with memory_free(). Start positions, indexes and counts of text are
 * in characters (UTF-8 sequences); search results and byte lengths are in bytes.
 *
 * Encoding identifiers (STR_ENCODING_* below): 0 ASCII, 1 UTF-8, 2 UTF-16 in native byte order with
 * a byte-order mark, 3 UTF-16BE, 4 UTF-16LE, 5 UTF-32 in native byte order. A byte length of text
 * given in UTF-16 with a mark counts the bytes after the mark (as str_utf16_len() gives it); the
 * data then spans the mark and that many bytes. */
#ifndef KVARUTIL_C_STR_H
#define KVARUTIL_C_STR_H

#include <stdint.h>

#include "kvarutil/kvarutil_export.h"

KVARUTIL_EXTERN_C_BEGIN

/** The encoding identifiers that every `encoding`, `source` and `target` argument takes (constants
 * of the arguments' own type, usable in constant expressions in C++). */
static const int64_t STR_ENCODING_ASCII = 0;   /**< 7-bit ASCII */
static const int64_t STR_ENCODING_UTF8 = 1;    /**< UTF-8 */
static const int64_t STR_ENCODING_UTF16 = 2;   /**< UTF-16 in native order with a byte-order mark */
static const int64_t STR_ENCODING_UTF16BE = 3; /**< UTF-16, big-endian, no mark */
static const int64_t STR_ENCODING_UTF16LE = 4; /**< UTF-16, little-endian, no mark */
static const int64_t STR_ENCODING_UTF32 = 5;   /**< UTF-32 in native byte order */

/* ---- Tracked memory ---- */

/** Width of the size header in front of every tracked block: 8. */
KVARUTIL_API extern const int32_t MMWORDSIZE;

/** Returns `size` zero bytes in a new tracked block, or null when the system has no memory (the
 * totals are then unchanged). A size of 0 gives a valid block. Release it with memory_free(). */
KVARUTIL_API void *memory_allocate(uint64_t size);

/** Releases a tracked block and returns the bytes it held, header included; 0 for null. */
KVARUTIL_API uint64_t memory_free(void *block);

/** Bytes held by all live tracked blocks, headers included. */
KVARUTIL_API uint64_t memory_allocated(void);

/** Number of live tracked blocks. */
KVARUTIL_API uint64_t memory_allocated_count(void);

/* ---- Records, encodings and conversion ---- */

/** Returns a new null record (no buffer). */
KVARUTIL_API void *str_init(void);

/** Returns a new record holding the NUL-terminated `text` stored as ASCII (bytes 0x80 and above
 * become
 * '?'); a null text gives a null record. */
KVARUTIL_API void *str_from_cstr(const char *text);

/** Returns a new record holding the NUL-terminated UTF-8 `text` unchanged; a null text gives a null
 * record. */
KVARUTIL_API void *str_from_utf8(const char *text);

/** Returns a new record holding `length` bytes of `data` in `encoding` converted to UTF-8. Data
 * that cannot be decoded, or an encoding outside 0 to 5, gives a null record; a decoder's error
 * stays in the last string error. */
KVARUTIL_API void *str_from(const void *data, int64_t length, int64_t encoding);

/** Returns a new record with a copy of the text of `s` (capacity one more than the source's); a
 * record without buffer gives a new empty record; a null handle gives null. */
KVARUTIL_API void *str_dup(void *s);

/** Stores `length` bytes of `data` in `encoding` into `s`, growing but never shrinking its buffer.
 * Undecodable data leaves `s` null; an encoding outside 0 to 5 changes nothing. Returns 1. */
KVARUTIL_API int32_t str_set(void *s, const void *data, int64_t length, int64_t encoding);

/** Stores the NUL-terminated UTF-8 `text` into `s`. Returns 1. */
KVARUTIL_API int32_t str_utf8_set(void *s, const char *text);

/** Stores `count` bytes of ASCII `text` (-1: up to its NUL) into `s`. Returns 1. */
KVARUTIL_API int32_t str_ascii_set(void *s, const char *text, int32_t count);

/** Copies the whole buffer of `src` over the start of `dst`'s buffer, growing `dst` to the source's
 * capacity + 1 when it is not larger. Returns the byte length of `dst`'s text; 0 when either handle
 * is null or `src` has no buffer (then `dst`, if any, is made null), or when growing fails (then
 * `dst` is unchanged). */
KVARUTIL_API int64_t str_cpy(void *src, void *dst);

/** Releases the buffer of `s`; the record becomes null. Accepts a null handle. Returns 1. */
KVARUTIL_API int32_t str_clear(void *s);

/** Releases the buffer of `s` and the record itself. Accepts a null handle. */
KVARUTIL_API void str_uninit(void *s);

/** 1 when the handle is null or the record has no buffer, else 0. */
KVARUTIL_API int32_t str_null(void *s);

/** 1 when the handle is null, the record has no buffer or its text is empty, else 0. */
KVARUTIL_API int32_t str_empty(void *s);

/** 1 for the encoding identifiers STR_ENCODING_ASCII to STR_ENCODING_UTF32 (0 to 5), else 0. */
KVARUTIL_API int32_t str_is_encoding_implemented(int64_t encoding);

/** Bytes that converting `length` bytes of `data` from `source` to `target` needs, terminator
 * included; 0 when the data cannot be decoded. */
KVARUTIL_API int64_t str_encoding_requires_bytes(const void *data, int64_t length, int64_t source,
                                                 int64_t target);

/** Converts `length` bytes of `data` from `source` into `out` (`out_size` bytes) in `target`,
 * ending with the target's terminator (none when source equals target: then min(out_size, length)
 * bytes are copied). Returns 1 on success, 0 on failure; a failure leaves what was written so far.
 */
KVARUTIL_API int32_t str_encode(const void *data, int64_t length, int64_t source, void *out,
                                int64_t out_size, int64_t target);

/** The codes of the last string error: a UTF-16 surrogate outside a pair ("unpaired low
 * surrogate", "unpaired high surrogate"), and data or output that ends too soon ("from buffer
 * overflow", "to buffer overflow"). */
static const int64_t STR_ERROR_UNPAIRED_SURROGATE = 0x80000001;
static const int64_t STR_ERROR_OVERFLOW = 0x80000002;

/** The last string error: code (0 until the first error), text, source file and line (null/0 until
 * then). A success never clears them: read them only after a function reported failure. */
/**@{*/
KVARUTIL_API int64_t str_error_code(void);
KVARUTIL_API const char *str_error_text(void);
KVARUTIL_API const char *str_error_file(void);
KVARUTIL_API int64_t str_error_line(void);
/**@}*/

/** Stores data into a record; every storing function rests on it (see str_set). */
KVARUTIL_API void private_str_set(void *s, const void *data, int64_t length, int64_t encoding);

/** Sets the four variables of the last string error together. */
KVARUTIL_API void private_str_set_error(int64_t code, const char *text, int64_t line,
                                        const char *file);

/** The identifier of the explicit UTF-16 form in the machine's byte order: 4 on little-endian, 3 on
 * big-endian machines. */
KVARUTIL_API int64_t private_str_utf16_native_byte_order_encoding(void);

/** The explicit UTF-16 form (STR_ENCODING_UTF16LE or STR_ENCODING_UTF16BE) in which `length` bytes
 * at `data` are read as UTF-16 with a byte-order mark (STR_ENCODING_UTF16): the order that their
 * first two bytes name (FF FE little-endian, FE FF big-endian), else the machine's order, which is
 * also the order of marked UTF-16 output. `mark_bytes` (may be null) gets 2 when the data starts
 * with a mark, else 0. Fewer than 2 bytes, or a null `data`, give the machine's order and 0. */
KVARUTIL_API int64_t str_utf16_byte_order(const void *data, int64_t length, int64_t *mark_bytes);

/* ---- Editing, searching and comparison ---- */

/** Order of `a` against `b` (negative, 0, positive), bytewise on UTF-8; a side without text orders
 * before a side with text, two sides without text are equal. */
KVARUTIL_API int32_t str_cmp(void *a, void *b);

/** Order of the text of `s` against the NUL-terminated `text`, as str_cmp(). */
/**@{*/
KVARUTIL_API int32_t str_ascii_cmp(void *s, const char *text);
KVARUTIL_API int32_t str_utf8_cmp(void *s, const char *text);
/**@}*/

/** Appends the text of `other` to `s`. Returns the new byte length of `s` (0 for a null handle). */
KVARUTIL_API int64_t str_cat(void *s, void *other);

/** Appends the first `n` characters of the UTF-8 `text` to `s`. Returns the new byte length. */
KVARUTIL_API int64_t str_cat_utf8_limit(void *s, const char *text, uint32_t n);

/** Appends the first `n` - 1 characters of the UTF-8 `text` to `s`. Returns 0. */
KVARUTIL_API int32_t str_utf8_cat_limit(void *s, const char *text, uint32_t n);

/** Cuts the text of `s` after `n` characters; a shorter text is kept. */
KVARUTIL_API void str_truncate(void *s, uint32_t n);

/** New record with the first / last `n` characters of `s` (negative or too large: the whole text).
 */
/**@{*/
KVARUTIL_API void *str_left(void *s, int32_t n);
KVARUTIL_API void *str_right(void *s, int32_t n);
/**@}*/

/** New record with `length` bytes (negative: the rest) from character `start` of `s`; null when the
 * text ends before `start` characters or `s` has no text. */
KVARUTIL_API void *str_mid(void *s, uint32_t start, int32_t length);

/** First byte of the character at `index` of `s`, or 0 when there is none. */
KVARUTIL_API int8_t str_at(void *s, int32_t index);

/** Byte offset (from the start of the text) of the first occurrence of `text` in `s` at or after
 * character `start`, or -1. `case_sensitive` 0 ignores ASCII case. */
KVARUTIL_API int32_t str_utf8_find(void *s, const char *text, uint32_t start,
                                   int32_t case_sensitive);

/** As str_utf8_find() with the text of `what`. */
KVARUTIL_API int32_t str_find(void *s, void *what, uint32_t start, int32_t case_sensitive);

/** Address of the last occurrence of `sub` inside `text` at a byte position above 0, or the
 * all-ones address value when there is none. */
KVARUTIL_API const char *str_rstr(const char *text, const char *sub);

/** Byte position of the innermost opening marker `open` before the first closing marker `close` at
 * or after character `start`, or -1; the distance from it to the closing marker goes to `length`
 * (may be null). An opening marker at position 0 is never returned. */
KVARUTIL_API int32_t str_find_span(void *s, void *open, void *close, int32_t *length,
                                   uint32_t start);

/** Replaces in `s` every non-overlapping occurrence of the text of `from` by the text of `to`. */
KVARUTIL_API void str_replace(void *s, void *from, void *to);

/** New record: the text of `s` split at runs of any of the bytes of `separators`, empty fields
 * dropped, joined with the text of `joiner`. `s` is unchanged; a null handle gives a new null
 * record. */
KVARUTIL_API void *str_replace_all(void *s, void *separators, void *joiner);

/** Appends / prepends the text of `item` to `s` with exactly one `separator` (may be null) between.
 */
/**@{*/
KVARUTIL_API void str_push(void *s, void *item, void *separator);
KVARUTIL_API void str_unshift(void *s, void *item, void *separator);
/**@}*/

/** Removes the last / first field of `s` at any of the bytes of `separators` and returns it as a
 * new record (null in the cases documented for each); the separator byte found, or 0, goes to
 * `found` (may be null). */
/**@{*/
KVARUTIL_API void *str_pop(void *s, void *separators, int64_t *found);
KVARUTIL_API void *str_shift(void *s, void *separators, int64_t *found);
/**@}*/

/** Removes the last / first field of `s` at the whole text `separator` and returns it as a new
 * record; without an occurrence the whole text is returned and `s` becomes null. str_pop_str()
 * gives null for a record without buffer, str_shift_str() a new null record. A separator without
 * text gives null and leaves `s` unchanged. */
/**@{*/
KVARUTIL_API void *str_pop_str(void *s, void *separator);
KVARUTIL_API void *str_shift_str(void *s, void *separator);
/**@}*/

/** ASCII case mapping in place; other characters are unchanged. */
/**@{*/
KVARUTIL_API void str_upper(void *s);
KVARUTIL_API void str_lower(void *s);
/**@}*/

/** Whitespace (space and bytes 9 to 13) removed at both ends (a text of only whitespace is kept) /
 * also between words: the words joined by single spaces, nothing before the first or after the last
 * (a text of only whitespace becomes empty). */
/**@{*/
KVARUTIL_API void str_strip_whitespace(void *s);
KVARUTIL_API void str_simplify_whitespace(void *s);
/**@}*/

/** 1 when the character at `c` is a space or a byte 9 to 13 (the whitespace of stripping and
 * simplifying), else 0; 0 for null. */
KVARUTIL_API int32_t private_str_is_whitespace(const char *c);

/** Tests of the character at `c`: tab, line feed or space; '0' to '9'; the digit's value or -1. */
/**@{*/
KVARUTIL_API int32_t str_utf8_is_whitespace(const char *c);
KVARUTIL_API int32_t str_utf8_is_digit(const char *c);
KVARUTIL_API int32_t str_utf8_digit_value(const char *c);
/**@}*/

/** 64-bit hash of the text of `s`; 0 without text. */
KVARUTIL_API uint64_t str_hash(void *s);

/** Replaces in place every "!", "{", "}" and every ASCII byte of `characters` by the escape
 * "!{hex}" (its code in lower-case hexadecimal; bytes of 0x80 and above in `characters` are not
 * escaped). str_expand() turns every escape "!{hex}" naming 1 to 0x10FFFF (digits of either case)
 * back into its character and keeps all other text, so it gives back what str_collapse() was given,
 * and leaves a text without escapes unchanged. */
/**@{*/
KVARUTIL_API void str_collapse(void *s, void *characters);
KVARUTIL_API void str_expand(void *s);
/**@}*/

/* ---- Numbers and placeholders ---- */

/** New record with the digits of `value` in `base` (2 to 36; any other base means 10). */
/**@{*/
KVARUTIL_API void *str_from_huge(int64_t value, int32_t base);
KVARUTIL_API void *str_from_long(int64_t value, int32_t base);
KVARUTIL_API void *str_from_int(int32_t value, int32_t base);
/**@}*/

/** New record with `value` formatted by the conversion 'e', 'E', 'f', 'F', 'g' or 'G' (anything
 * else: 'f') with `precision` digits (negative: the default; above 99: 99). */
/**@{*/
KVARUTIL_API void *str_from_double(int32_t conversion, int32_t precision, double value);
KVARUTIL_API void *str_from_float(int32_t conversion, int32_t precision, float value);
/**@}*/

/** The integer in `base` written in `s`: blanks (tab, line feed, space) around it, one sign, digits
 * of the base. On failure (no such text, overflow, a base outside 2 to 36) 0. `ok` (may be null)
 * gets 1 on success, 0 on failure. */
/**@{*/
KVARUTIL_API int64_t str_to_huge(void *s, uint32_t *ok, int32_t base);
KVARUTIL_API int64_t str_to_long(void *s, uint32_t *ok, int32_t base);
KVARUTIL_API int32_t str_to_int(void *s, uint32_t *ok, int32_t base);
/**@}*/

/** The floating-point number written in `s` (the whole text must be read); `ok` as above. */
/**@{*/
KVARUTIL_API double str_to_double(void *s, uint32_t *ok);
KVARUTIL_API float str_to_float(void *s, uint32_t *ok);
/**@}*/

/** 1 when the character at `c` is a digit of `base`, else 0. */
KVARUTIL_API int32_t private_str_ok_in_base(const char *c, int32_t base);

/** New record: the text of `s` repeated until it has `n` bytes, then cut to `n` characters. A
 * record without buffer gives a new null record, a null handle null. */
KVARUTIL_API void *str_pad(void *s, int32_t n);

/** New record: `format` with its lowest-numbered placeholder %1..%9 replaced by the argument,
 * padded to `width` (positive: right-aligned, negative: left-aligned) with `fill` (0: space).
 * `format` is unchanged; without a placeholder the result is a copy of it. Null for a null format
 * or a width whose padding exceeds 2^31 - 1 characters. */
/**@{*/
KVARUTIL_API void *str_arg_str(void *format, void *arg, int32_t width, char fill);
KVARUTIL_API void *str_arg_char(void *format, char c, int32_t width, char fill);
KVARUTIL_API void *str_arg_long(void *format, int64_t value, int32_t width, int32_t base,
                                char fill);
KVARUTIL_API void *str_arg_int(void *format, int32_t value, int32_t width, int32_t base, char fill);
KVARUTIL_API void *str_arg_double(void *format, int32_t width, int32_t conversion,
                                  int32_t precision, char fill, double value);
KVARUTIL_API void *str_arg_float(void *format, int32_t width, int32_t conversion, int32_t precision,
                                 char fill, float value);
/**@}*/

/* ---- Export and measurement ---- */

/** Converts the text of `s` into `out` (`size` bytes) in `encoding`. Returns the bytes needed
 * (terminator included) on success; 0, writing nothing, when the encoding is not 0 to 5 or `size`
 * is smaller than that. */
KVARUTIL_API int32_t str_get(void *s, void *out, int64_t size, int64_t encoding);

/** The text of `s` as ASCII into `out`; `*size` is the buffer's size in, the size needed out when
 * it is too small. Returns the UTF-8 byte length + 1 on success, else 0. */
KVARUTIL_API int64_t str_cstr(void *s, char *out, int64_t *size);

/** The text of `s` as ASCII / its UTF-8 buffer into `out` of `size` bytes. Returns `out`. */
/**@{*/
KVARUTIL_API char *str_cstrn(void *s, char *out, int64_t size);
KVARUTIL_API char *str_utf8_cstrn(void *s, char *out, int64_t size);
/**@}*/

/** The text of `s` in `encoding` into `out`; sizes as str_cstr(). Returns the bytes needed on
 * success, else 0. */
KVARUTIL_API int64_t private_str_cstr(void *s, void *out, int64_t *size, int64_t encoding);

/** New tracked block with the text of `s` in `encoding` (2, 3, 4 for the UTF-16 variants); null for
 * a null handle, an encoding outside 0 to 5 or text that cannot be converted. The caller releases
 * it with memory_free(). */
/**@{*/
KVARUTIL_API void *str_alloc(void *s, int64_t encoding);
KVARUTIL_API char *str_utf8_alloc(void *s);
KVARUTIL_API char *str_cstr_alloc(void *s);
KVARUTIL_API uint16_t *str_utf16_alloc(void *s);
KVARUTIL_API uint16_t *str_utf16be_alloc(void *s);
KVARUTIL_API uint16_t *str_utf16le_alloc(void *s);
/**@}*/

/** The buffer of `s`, first enlarged to `n` + 1 bytes when its capacity is below `n`; null for a
 * null handle. The caller leaves UTF-8 text with a NUL inside the capacity. */
KVARUTIL_API char *str_buffer(void *s, int64_t n);

/** Byte length and character count of the text of `s` (0 without text). */
/**@{*/
KVARUTIL_API int64_t str_len(void *s);
KVARUTIL_API int64_t str_utf8_char_count(void *s);
/**@}*/

/** Byte length and character count of a NUL-terminated UTF-8 text (0 for null). */
/**@{*/
KVARUTIL_API int64_t str_utf8_len(const char *text);
KVARUTIL_API int64_t private_str_utf8_char_count(const char *text);
/**@}*/

/** Byte length of a zero-terminated UTF-16 text: str_utf16_len() skips and does not count a leading
 * byte-order mark. 0 for null. */
/**@{*/
KVARUTIL_API int64_t str_utf16_len(const void *text);
KVARUTIL_API int64_t str_utf16be_len(const void *text);
KVARUTIL_API int64_t str_utf16le_len(const void *text);
/**@}*/

/** Number of 32-bit units before the zero unit. 0 for null. */
KVARUTIL_API int64_t str_utf32_len(const uint32_t *text);

KVARUTIL_EXTERN_C_END

#endif
