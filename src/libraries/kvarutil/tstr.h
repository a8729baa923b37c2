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

class KVARUTIL_API TStr {
 public:
  /// The shared string without a record: isNull() and isEmpty() are true, conversions give null.
  /// Built before every other static object of the library and destroyed after them.
  static const TStr null;

  // ---- Construction, assignment, destruction ----
  TStr();                  ///< a record without text: isNull()
  TStr(const char *utf8);  ///< the UTF-8 text (null: a null record)
  TStr(char *utf8);
  /// The UTF-8 text of `utf8` (a std::string or a part of one); a NUL in it ends the text there.
  explicit TStr(std::string_view utf8);
  TStr(char c);                                        ///< one ASCII character; 0x80 and above: '?'
  TStr(char32_t codePoint);                            ///< one character given by its code point
  TStr(const void *data, long length, long encoding);  ///< `length` bytes in `encoding` (0 to 5)
  TStr(const char16_t *utf16);              ///< zero-terminated native UTF-16, optional mark
  TStr(const char16_t *utf16, long count);  ///< `count` 16-bit units, a leading mark included
  TStr(const char32_t *utf32);              ///< zero-terminated UTF-32
  TStr(const char32_t *utf32, long count);  ///< `count` 32-bit units
  TStr(const TStr &other);
  TStr(TStr &&other) noexcept;
  TStr(void *const &record);  ///< adopts the record: this string releases it
  /// A new string holding a copy of `record` (str_dup()), which stays the caller's: for a record
  /// that this string must not adopt (`TStr b(a.handle())` adopts, and then two strings release one
  /// record). A record without text gives an empty string, a null handle a null one, as copying
  /// does.
  static TStr copyOf(void *record);
  TStr &operator=(const TStr &other);
  TStr &operator=(TStr &&other) noexcept;
  virtual ~TStr();

  void clear();  ///< the record loses its buffer (isNull()); drops the cache

  /// Zero-terminated 16-bit units read in the machine's own order (UTF-16LE on little-endian
  /// machines), without byte-order mark: a leading U+FEFF stays a character.
  static TStr fromUcs2(const char16_t *units);
  static TStr number(long value, int base = 10);
  static TStr number(int value,
                     int base = 10);  ///< as number(long): keeps int literals unambiguous
  static TStr number(double value, char conversion = 'g', int precision = -1);

  // ---- Queries ----
  long length() const;             ///< bytes of the UTF-8 text
  long utf8CharCount() const;      ///< characters
  bool isNull() const;             ///< no record or no buffer
  bool isEmpty() const;            ///< no text (null included)
  explicit operator bool() const;  ///< text is not empty
  void *handle() const;
  char at(int index) const;  ///< first byte of that character, or 0
  char operator[](int index) const;
  uint64_t hash() const;
  long find(const TStr &what, long start = 0, bool caseSensitive = true) const;
  long find(const char *what, long start = 0, bool caseSensitive = true) const;
  long find(char what, long start = 0, bool caseSensitive = true) const;
  int findSpan(const TStr &open, const TStr &close, int *length = nullptr, int start = 0) const;
  int toInt(bool *ok = nullptr, int base = 10) const;
  long toLong(bool *ok = nullptr, int base = 10) const;
  float toFloat(bool *ok = nullptr) const;
  double toDouble(bool *ok = nullptr) const;

  // ---- New strings; this one is unchanged ----
  TStr mid(int start,
           int length = -1) const;  ///< start in characters, length in bytes (-1: the rest)
  TStr left(int count) const;
  TStr right(int count) const;
  TStr upper() const;
  TStr lower() const;
  TStr stripWhiteSpace() const;
  TStr simplifyWhiteSpace() const;
  TStr collapse(const TStr &characters) const;
  TStr expand() const;
  TStr operator+(const TStr &other) const;
  TStr operator+(const char *utf8) const;
  TStr operator+(char c) const;  ///< ASCII: 0x80 and above become '?'
  TStr operator+(char32_t codePoint) const;
  /// Substitute the argument for the lowest-numbered placeholder %1..%9 of this format.
  TStr arg(const TStr &a, int width = 0, char fill = ' ') const;
  TStr arg(char c, int width = 0, char fill = ' ') const;
  TStr arg(int value, int width = 0, int base = 10, char fill = ' ') const;
  TStr arg(long value, int width = 0, int base = 10, char fill = ' ') const;
  TStr arg(double value, int width = 0, char conversion = 'g', int precision = -1,
           char fill = ' ') const;
  TStr arg(float value, int width = 0, char conversion = 'g', int precision = -1,
           char fill = ' ') const;

  // ---- Changing operations (each drops the cache, except buffer()) ----
  long cat(const TStr &other);  ///< new byte length
  TStr &operator+=(const TStr &other);
  TStr &operator+=(const char *utf8);
  TStr &operator+=(char byte);  ///< the raw byte, no '?' replacement
  TStr &operator+=(char32_t codePoint);
  bool setUtf8(const char *utf8);
  /// Lengths in bytes (the constructors take unit counts); for setUtf16() a leading byte-order mark
  /// counts in the length, as it does in the constructors' counts.
  bool setUtf16(const char16_t *data, long bytes);
  bool setUtf16BE(const char16_t *data, long bytes);
  bool setUtf16LE(const char16_t *data, long bytes);
  bool setUtf32(const char32_t *data, long bytes);
  TStr &setAscii(const char *text, int length = -1);
  void truncate(int count);
  void replace(const TStr &from, const TStr &to);
  TStr &replaceAll(const TStr &separators, const TStr &joiner);
  void push(const TStr &item, const TStr &separator);
  void unshift(const TStr &item, const TStr &separator);
  TStr pop(const TStr &separatorCharacters);
  TStr shift(const TStr &separatorCharacters);
  TStr popString(const TStr &separator);
  TStr shiftString(const TStr &separator);
  /// The record's buffer, enlarged to at least `size` bytes; a caller who writes through it calls
  /// clearCachedEncoding() afterwards.
  char *buffer(long size);
  void clearCachedEncoding();

  // ---- Export ----
  // The text in `encoding` (0 to 5) in the cache; null for a null handle or another identifier. A
  // character the encoding cannot hold (a surrogate code in UTF-16) ends the text where it stands.
  const void *asEncoding(long encoding) const;
  operator const char *() const;  ///< ASCII, '?' for other characters
  const char *latin1() const;
  const char *toUtf8() const;
  /// The UTF-8 text as a std::string of its own (empty for a string without text). Unlike
  /// `std::string(s)`, which goes through the ASCII conversion, it keeps every character.
  std::string toStdString() const;
  const char16_t *toUtf16() const;  ///< starts with the byte-order mark unless empty
  const char16_t *toUtf16BE() const;
  const char16_t *toUtf16LE() const;
  /// Into the caller's buffer of `size` bytes: true when the whole text fit.
  bool get(void *out, long size, long encoding) const;
  bool ascii(char *out, long size) const;
  bool utf8(char *out, long size) const;
  bool utf16(char16_t *out, long size) const;
  bool utf16be(char16_t *out, long size) const;
  bool utf16le(char16_t *out, long size) const;
  bool utf32(char32_t *out, long size) const;
  long cstr(char *out, long *size) const;
  char *cstrn(char *out, long size) const;
  char *utf8_cstrn(char *out, long size) const;
  /// New tracked blocks owned by the caller (release with memory_free()).
  char *cstr_alloc() const;
  char *utf8_alloc() const;
  char16_t *utf16_alloc() const;
  char16_t *utf16be_alloc() const;
  char16_t *utf16le_alloc() const;

  // ---- Comparison: bytewise on UTF-8; a string without text orders first ----
  bool operator==(const TStr &other) const;
  bool operator!=(const TStr &other) const;
  bool operator<(const TStr &other) const;
  bool operator<=(const TStr &other) const;
  bool operator>(const TStr &other) const;
  bool operator>=(const TStr &other) const;
  bool operator==(const char *utf8) const;
  bool operator!=(const char *utf8) const;
  bool operator<(const char *utf8) const;
  bool operator<=(const char *utf8) const;
  bool operator>(const char *utf8) const;
  bool operator>=(const char *utf8) const;

 private:
  void *mHandle;         ///< owned string record, or null
  mutable void *mCache;  ///< tracked block: 64-bit encoding identifier, then the converted text
};

KVARUTIL_API bool operator==(const char *utf8, const TStr &s);
KVARUTIL_API bool operator!=(const char *utf8, const TStr &s);

/// The hash of the string's record (str_hash); plain values hash to themselves, sign-extended.
KVARUTIL_API uint64_t hash(const TStr &s);
KVARUTIL_API uint64_t hash(long value);
KVARUTIL_API uint64_t hash(int value);
KVARUTIL_API uint64_t hash(char value);

/// Hashes a TStr by its whole UTF-8 text, as std::hash<std::string_view> hashes it (a string without
/// text as the empty text), so that strings that compare equal hash alike in the unordered
/// containers. (TStr::hash() gives the record's str_hash(), which reads no more than the first 8
/// bytes of the text.)
namespace std {
template <>
struct hash<TStr> {
  KVARUTIL_API size_t operator()(const TStr &s) const noexcept;
};
}  // namespace std

#endif
