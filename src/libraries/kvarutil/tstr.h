// SPDX-License-Identifier: MIT
/// \file
/// TStr: the string value of the class interface.
///
/// A TStr owns one string record of the flat interface (c_str.h) and forwards every operation to
/// the flat string functions; text inside is UTF-8, positions and counts follow their units
/// (characters in, byte offsets out; length() counts bytes). Copying duplicates the record (a copy
/// of a string without text is empty, a copy of a null handle stays null); moving hands the record
/// over and leaves the source null. A string also keeps one cached conversion of its text: the
/// pointers that asEncoding(), operator char const*, latin1(), toUtf8() and toUtf16*() return point
/// into it and stay valid until the next conversion to another encoding, any changing operation
/// except buffer(), or the string's destruction. Buffers from the *_alloc() operations belong to
/// the caller, who releases them with memory_free(). A TStr is used by one thread at a time.
#ifndef KVARUTIL_TSTR_H
#define KVARUTIL_TSTR_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kvarutil/kvarutil_export.h"

/// The string value of the class interface: one owned UTF-8 string record, value semantics, and one
/// cached conversion of its text into another encoding.
class KVARUTIL_API TStr {
 public:
  /// The shared string without a record: isNull() and isEmpty() are true, conversions give null.
  /// Built before every other static object of the library and destroyed after them.
  static const TStr null;

  // ---- Construction, assignment, destruction ----
  TStr();                  ///< a record without text: isNull()
  TStr(const char *utf8);  ///< the UTF-8 text (null: a null record)
  TStr(char *utf8);        ///< the UTF-8 text, as TStr(const char *)
  /// The UTF-8 text of `utf8` (a std::string or a part of one); a NUL in it ends the text there.
  explicit TStr(std::string_view utf8);
  TStr(char c);                                        ///< one ASCII character; 0x80 and above: '?'
  TStr(char32_t codePoint);                            ///< one character given by its code point
  TStr(const void *data, long length, long encoding);  ///< `length` bytes in `encoding` (0 to 5)
  TStr(const char16_t *utf16);              ///< zero-terminated native UTF-16, optional mark
  TStr(const char16_t *utf16, long count);  ///< `count` 16-bit units, a leading mark included
  TStr(const char32_t *utf32);              ///< zero-terminated UTF-32
  TStr(const char32_t *utf32, long count);  ///< `count` 32-bit units
  TStr(const TStr &other);      ///< a copy of the other's record (str_dup()); null stays null
  TStr(TStr &&other) noexcept;  ///< takes over the record and the cache; `other` is left null
  TStr(void *const &record);    ///< adopts the record: this string releases it
  /// A new string holding a copy of `record` (str_dup()), which stays the caller's: for a record
  /// that this string must not adopt (`TStr b(a.handle())` adopts, and then two strings release one
  /// record). A record without text gives an empty string, a null handle a null one, as copying
  /// does.
  static TStr copyOf(void *record);
  TStr &operator=(const TStr &other);      ///< a copy of the other's text; itself: unchanged
  TStr &operator=(TStr &&other) noexcept;  ///< takes over the other's record and cache
  virtual ~TStr();                         ///< releases the record and the cache

  void clear();  ///< the record loses its buffer (isNull()); drops the cache

  /// Zero-terminated 16-bit units read in the machine's own order (UTF-16LE on little-endian
  /// machines), without byte-order mark: a leading U+FEFF stays a character.
  static TStr fromUcs2(const char16_t *units);
  static TStr number(long value, int base = 10);  ///< the digits of `value` in `base` (2 to 36)
  static TStr number(int value,
                     int base = 10);  ///< as number(long): keeps int literals unambiguous
  /// `value` as printf() writes it with the conversion 'e', 'f' or 'g' and `precision` digits
  /// (-1: printf()'s default).
  static TStr number(double value, char conversion = 'g', int precision = -1);

  // ---- Queries ----
  long length() const;               ///< bytes of the UTF-8 text
  long utf8CharCount() const;        ///< characters
  bool isNull() const;               ///< no record or no buffer
  bool isEmpty() const;              ///< no text (null included)
  explicit operator bool() const;    ///< text is not empty
  void *handle() const;              ///< the record, for the flat interface; this string keeps it
  char at(int index) const;          ///< first byte of that character, or 0
  char operator[](int index) const;  ///< as at()
  uint64_t hash() const;  ///< str_hash() of the record (it reads at most the first 8 bytes)
  /// Byte offset of the first occurrence of `what` at or after character `start`, or -1;
  /// `caseSensitive` false ignores the case of ASCII letters.
  long find(const TStr &what, long start = 0, bool caseSensitive = true) const;
  long find(const char *what, long start = 0, bool caseSensitive = true) const;  ///< UTF-8 `what`
  long find(char what, long start = 0, bool caseSensitive = true) const;         ///< one character
  /// Byte position of the innermost `open` before the first `close` at or after character `start`,
  /// the distance to that `close` in `length` (may be null); -1 when there is none
  /// (str_find_span()).
  int findSpan(const TStr &open, const TStr &close, int *length = nullptr, int start = 0) const;
  /// The text as a number in `base`; `ok` (may be null) says whether all of it was one.
  int toInt(bool *ok = nullptr, int base = 10) const;
  long toLong(bool *ok = nullptr, int base = 10) const;  ///< as toInt(), 64 bits
  float toFloat(bool *ok = nullptr) const;               ///< the text as a decimal number
  double toDouble(bool *ok = nullptr) const;             ///< the text as a decimal number

  // ---- New strings; this one is unchanged ----
  TStr mid(int start,
           int length = -1) const;  ///< start in characters, length in bytes (-1: the rest)
  TStr left(int count) const;       ///< the first `count` characters
  TStr right(int count) const;      ///< the last `count` characters
  TStr upper() const;               ///< ASCII letters in upper case
  TStr lower() const;               ///< ASCII letters in lower case
  TStr stripWhiteSpace() const;     ///< without white space at either end
  TStr simplifyWhiteSpace() const;  ///< stripped, every run of white space inside one space
  /// Every "!", "{", "}" and ASCII byte of `characters` written as the escape "!{hex}"
  /// (str_collapse()); expand() turns the escapes back.
  TStr collapse(const TStr &characters) const;
  TStr expand() const;  ///< every escape "!{hex}" back as its character (str_expand())
  TStr operator+(const TStr &other) const;   ///< this text followed by the other's
  TStr operator+(const char *utf8) const;    ///< this text followed by the UTF-8 text
  TStr operator+(char c) const;              ///< ASCII: 0x80 and above become '?'
  TStr operator+(char32_t codePoint) const;  ///< this text followed by the character
  /// Substitute the argument for the lowest-numbered placeholder %1..%9 of this format, padded with
  /// `fill` to `width` characters (positive: aligned right, negative: left).
  TStr arg(const TStr &a, int width = 0, char fill = ' ') const;
  TStr arg(char c, int width = 0, char fill = ' ') const;  ///< as arg(const TStr &), a character
  /// As arg(const TStr &), the digits of `value` in `base`.
  TStr arg(int value, int width = 0, int base = 10, char fill = ' ') const;
  TStr arg(long value, int width = 0, int base = 10, char fill = ' ') const;  ///< as arg(int)
  /// As arg(const TStr &), `value` as number(double) writes it.
  TStr arg(double value, int width = 0, char conversion = 'g', int precision = -1,
           char fill = ' ') const;
  TStr arg(float value, int width = 0, char conversion = 'g', int precision = -1,
           char fill = ' ') const;  ///< as arg(double)

  // ---- Changing operations (each drops the cache, except buffer()) ----
  long cat(const TStr &other);           ///< appends the other's text; the new byte length
  TStr &operator+=(const TStr &other);   ///< appends the other's text
  TStr &operator+=(const char *utf8);    ///< appends the UTF-8 text
  TStr &operator+=(char byte);           ///< the raw byte, no '?' replacement
  TStr &operator+=(char32_t codePoint);  ///< appends the character
  bool setUtf8(const char *utf8);        ///< replaces the text; true
  /// Replace the text by `bytes` bytes of UTF-16 with a mark, BE, LE or UTF-32; true. Lengths in
  /// bytes (the constructors take unit counts); for setUtf16() a leading byte-order mark counts in
  /// the length, as it does in the constructors' counts.
  bool setUtf16(const char16_t *data, long bytes);
  bool setUtf16BE(const char16_t *data, long bytes);  ///< as setUtf16(), big-endian
  bool setUtf16LE(const char16_t *data, long bytes);  ///< as setUtf16(), little-endian
  bool setUtf32(const char32_t *data, long bytes);    ///< as setUtf16(), 32-bit units
  /// Replaces the text by `length` bytes of ASCII (-1: up to the NUL); 0x80 and above become '?'.
  TStr &setAscii(const char *text, int length = -1);
  void truncate(int count);                        ///< keeps the first `count` characters
  void replace(const TStr &from, const TStr &to);  ///< every occurrence of `from` by `to`
  /// The fields between runs of the bytes of `separators`, empty ones dropped, joined with `joiner`;
  /// this string takes the result.
  TStr &replaceAll(const TStr &separators, const TStr &joiner);
  void push(const TStr &item, const TStr &separator);     ///< appends with one separator between
  void unshift(const TStr &item, const TStr &separator);  ///< puts in front, one separator
  /// Removes and gives the last field, split at any of the bytes of `separatorCharacters`.
  TStr pop(const TStr &separatorCharacters);
  /// Removes and gives the first field, split at any of the bytes of `separatorCharacters`.
  TStr shift(const TStr &separatorCharacters);
  TStr popString(const TStr &separator);    ///< as pop(), split at the text `separator`
  TStr shiftString(const TStr &separator);  ///< as shift(), split at the text `separator`
  /// The record's buffer, enlarged to at least `size` bytes; a caller who writes through it calls
  /// clearCachedEncoding() afterwards.
  char *buffer(long size);
  void clearCachedEncoding();  ///< drops the cached conversion

  // ---- Export ----
  /// The text in `encoding` (0 to 5) in the cache; null for a null handle or another identifier. A
  /// character the encoding cannot hold (a surrogate code in UTF-16) ends the text where it stands.
  const void *asEncoding(long encoding) const;
  operator const char *() const;  ///< ASCII, '?' for other characters
  const char *latin1() const;     ///< ASCII, as operator const char *
  const char *toUtf8() const;     ///< the UTF-8 text, in the cache
  /// The UTF-8 text as a std::string of its own (empty for a string without text). Unlike
  /// `std::string(s)`, which goes through the ASCII conversion, it keeps every character.
  std::string toStdString() const;
  const char16_t *toUtf16() const;    ///< starts with the byte-order mark unless empty
  const char16_t *toUtf16BE() const;  ///< big-endian UTF-16, in the cache
  const char16_t *toUtf16LE() const;  ///< little-endian UTF-16, in the cache
  /// Into the caller's buffer of `size` bytes: true when the whole text fit.
  bool get(void *out, long size, long encoding) const;
  bool ascii(char *out, long size) const;        ///< get() in ASCII
  bool utf8(char *out, long size) const;         ///< get() in UTF-8
  bool utf16(char16_t *out, long size) const;    ///< get() in UTF-16 with a mark
  bool utf16be(char16_t *out, long size) const;  ///< get() in UTF-16BE
  bool utf16le(char16_t *out, long size) const;  ///< get() in UTF-16LE
  bool utf32(char32_t *out, long size) const;    ///< get() in UTF-32
  /// ASCII into `out` (`*size` bytes), as str_cstr(): its result, with the size needed in `*size`.
  long cstr(char *out, long *size) const;
  char *cstrn(char *out, long size) const;       ///< ASCII into `out` (`size` bytes); gives `out`
  char *utf8_cstrn(char *out, long size) const;  ///< as cstrn(), UTF-8
  /// New tracked blocks owned by the caller (release with memory_free()): the text in ASCII.
  char *cstr_alloc() const;
  char *utf8_alloc() const;         ///< as cstr_alloc(), UTF-8
  char16_t *utf16_alloc() const;    ///< as cstr_alloc(), UTF-16 with a mark
  char16_t *utf16be_alloc() const;  ///< as cstr_alloc(), UTF-16BE
  char16_t *utf16le_alloc() const;  ///< as cstr_alloc(), UTF-16LE

  // ---- Comparison: bytewise on UTF-8; a string without text orders first ----
  bool operator==(const TStr &other) const;  ///< the same text (or both without)
  bool operator!=(const TStr &other) const;  ///< not operator==
  bool operator<(const TStr &other) const;   ///< bytewise order, no text first
  bool operator<=(const TStr &other) const;  ///< bytewise order, no text first
  bool operator>(const TStr &other) const;   ///< bytewise order, no text first
  bool operator>=(const TStr &other) const;  ///< bytewise order, no text first
  bool operator==(const char *utf8) const;   ///< the same text as the UTF-8 text
  bool operator!=(const char *utf8) const;   ///< not operator==
  bool operator<(const char *utf8) const;    ///< bytewise order against the UTF-8 text
  bool operator<=(const char *utf8) const;   ///< bytewise order against the UTF-8 text
  bool operator>(const char *utf8) const;    ///< bytewise order against the UTF-8 text
  bool operator>=(const char *utf8) const;   ///< bytewise order against the UTF-8 text

 private:
  void *mHandle;         ///< owned string record, or null
  mutable void *mCache;  ///< tracked block: 64-bit encoding identifier, then the converted text
};

KVARUTIL_API bool operator==(const char *utf8, const TStr &s);  ///< `s` == `utf8`
KVARUTIL_API bool operator!=(const char *utf8, const TStr &s);  ///< `s` != `utf8`

/// The hash of the string's record (str_hash); plain values hash to themselves, sign-extended.
KVARUTIL_API uint64_t hash(const TStr &s);
KVARUTIL_API uint64_t hash(long value);  ///< the value itself
KVARUTIL_API uint64_t hash(int value);   ///< the value, sign-extended
KVARUTIL_API uint64_t hash(char value);  ///< the value, sign-extended

namespace std {
/// Hashes a TStr by its whole UTF-8 text, for the unordered containers. It hashes as
/// std::hash<std::string_view> does (a string without text as the empty text), so that strings that
/// compare equal hash alike; TStr::hash() gives the record's str_hash(), which reads no more than
/// the first 8 bytes of the text.
template <>
struct hash<TStr> {
  KVARUTIL_API size_t operator()(const TStr &s) const noexcept;  ///< the hash of the UTF-8 text
};
}  // namespace std

#endif
