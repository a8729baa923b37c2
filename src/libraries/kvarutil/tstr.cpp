// SPDX-License-Identifier: MIT
#include "kvarutil/tstr.h"

#include <cstring>
#include <string>
#include <string_view>

#include "kvarutil/internal/assert_internal.h"
#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_internal.h"
#include "kvarutil/internal/init_order_internal.h"

namespace {

// The cache block: the encoding identifier, then the converted text.
constexpr uint64_t kCacheHeader = sizeof(int64_t);

// Being a named void *, it selects the TStr constructor that adopts a record; a bare nullptr would
// fit the character-pointer constructors just as well and be ambiguous. TStr::null is built from
// it and so has a null handle.
void *const kNoRecord = nullptr;

// The flat layer takes positions as unsigned 32-bit values: a negative start, or one beyond that
// range, lies past the end of every text.
uint32_t position(long start) {
  // Both -1 and 4294967296 give UINT32_MAX; a plain cast would turn 4294967296 into 0, the very
  // front of the text.
  return start < 0 || start > static_cast<long>(UINT32_MAX) ? UINT32_MAX
                                                            : static_cast<uint32_t>(start);
}

// A string whose handle is null (a copy of TStr::null, or one moved from) gets a record of its own
// before an operation stores text, so that the text is kept rather than dropped.
void *writable(void *&handle) {
  // The parameter refers to the member itself, so the string owns the new record and its
  // destructor releases it.
  if (handle == nullptr) handle = str_init();
  return handle;
}

// A copy of the record to build a new string on; a null handle gives a record without text, so that
// appending to a copy of TStr::null keeps what is appended.
void *copy_of(void *handle) { return handle != nullptr ? str_dup(handle) : str_init(); }

// The UTF-8 text of a record, empty for a null handle or a record without buffer.
std::string_view text_of(void *handle) {
  return kvarutil_str::has_text(handle) ? std::string_view(kvarutil_str::record(handle)->buffer)
                                        : std::string_view();
}

// The flat functions take the byte length of marked UTF-16 after its byte-order mark. A length the
// class is given covers the caller's whole buffer, mark included: take the mark's two bytes off so
// that nothing past the buffer is read.
long marked_utf16_length(const void *data, long bytes) {
  // A mark takes two bytes, so a shorter buffer cannot hold one and is not read.
  if (data == nullptr || bytes < 2) return bytes;
  const unsigned char *b = static_cast<const unsigned char *>(data);
  // The bytes FF FE 41 00 count 4 and give 2; 41 00 42 00 has no mark and stays 4.
  return kvarutil_str::byte_order_mark(b) != 0 ? bytes - 2 : bytes;
}

// A record of `count` units of `width` bytes in `encoding`. A negative count, or a null pointer
// with units to read, is a caller's error and gives a record without text.
void *from_units(const void *data, long count, long width, int64_t encoding) {
  // Dividing the limit instead of multiplying the count keeps the test itself from overflowing and
  // guarantees that the product below fits.
  if (!KVARUTIL_CHECK(count >= 0 && count <= INT64_MAX / width)) return str_init();
  if (!KVARUTIL_CHECK(data != nullptr || count == 0)) return str_init();
  const long bytes = count * width;
  // Only marked UTF-16 is shortened: three units of which the first is a mark are 6 bytes and pass
  // as 4, while three UTF-32 units pass as the full 12.
  return str_from(data, encoding == STR_ENCODING_UTF16 ? marked_utf16_length(data, bytes) : bytes,
                  encoding);
}

}  // namespace

// Built before every other static object of the library and destroyed after them: the library's
// other statics may hold or return it while they are built and torn down.
const TStr TStr::null __attribute__((init_priority(kvarutil_init::kNullString))) = TStr(kNoRecord);

// ---- Construction, assignment, destruction ----

TStr::TStr() : mHandle(str_init()), mCache(nullptr) {}

// No conversion is made at construction: mCache stays null until asEncoding() first needs a block.
TStr::TStr(const char *utf8) : mHandle(str_from_utf8(utf8)), mCache(nullptr) {}

TStr::TStr(char *utf8) : TStr(static_cast<const char *>(utf8)) {}

TStr::TStr(std::string_view utf8)
    : mHandle(str_from(utf8.empty() ? "" : utf8.data(), static_cast<int64_t>(utf8.size()),
                       STR_ENCODING_UTF8)),
      mCache(nullptr) {}

TStr::TStr(char c) : mHandle(str_from(&c, 1, STR_ENCODING_ASCII)), mCache(nullptr) {}

TStr::TStr(char32_t codePoint)
    : mHandle(str_from(&codePoint, sizeof codePoint, STR_ENCODING_UTF32)), mCache(nullptr) {}

TStr::TStr(const void *data, long length, long encoding)
    : mHandle(str_from(data, length, encoding)), mCache(nullptr) {}

TStr::TStr(const char16_t *utf16)
    : mHandle(utf16 != nullptr ? str_from(utf16, str_utf16_len(utf16), STR_ENCODING_UTF16)
                               : str_init()),
      mCache(nullptr) {}

TStr::TStr(const char16_t *utf16, long count)
    : mHandle(from_units(utf16, count, 2, STR_ENCODING_UTF16)), mCache(nullptr) {}

// The length counts units and is scaled to bytes, 3 code points being 12. Null is caught before
// the length is measured.
TStr::TStr(const char32_t *utf32)
    : mHandle(utf32 != nullptr
                  ? str_from(utf32, 4 * str_utf32_len(reinterpret_cast<const uint32_t *>(utf32)),
                             STR_ENCODING_UTF32)
                  : str_init()),
      mCache(nullptr) {}

TStr::TStr(const char32_t *utf32, long count)
    : mHandle(from_units(utf32, count, 4, STR_ENCODING_UTF32)), mCache(nullptr) {}

// The cache is not shared with the copy: each string frees its own block, so a common one would be
// freed twice.
TStr::TStr(const TStr &other) : mHandle(str_dup(other.mHandle)), mCache(nullptr) {}

// The caller keeps its record and the result owns a duplicate, unlike the constructor taking a
// record, which takes over the one it is given.
TStr TStr::copyOf(void *record) {
  void *copy = str_dup(record);
  return TStr(copy);
}

// Record and cache move together, so a pointer obtained earlier from toUtf8() stays valid, now
// under the new owner. The source is left with a null handle, and writable() gives it a record
// again when it next stores text.
TStr::TStr(TStr &&other) noexcept : mHandle(other.mHandle), mCache(other.mCache) {
  other.mHandle = nullptr;
  other.mCache = nullptr;
}

// Takes ownership without duplicating: the destructor releases this record, so the caller must
// neither release it nor hand it to a second string. A null record is kept as a null handle.
TStr::TStr(void *const &record) : mHandle(record), mCache(nullptr) {}

TStr &TStr::operator=(const TStr &other) {
  // Assigning a string to itself would otherwise release the record before duplicating it.
  if (this == &other) return *this;
  clearCachedEncoding();
  str_uninit(mHandle);
  mHandle = str_dup(other.mHandle);
  return *this;
}

TStr &TStr::operator=(TStr &&other) noexcept {
  // Without this test a self-move would release the record and then null the handle, losing the
  // text.
  if (this == &other) return *this;
  clearCachedEncoding();
  str_uninit(mHandle);
  mHandle = other.mHandle;
  mCache = other.mCache;
  other.mHandle = nullptr;
  other.mCache = nullptr;
  return *this;
}

TStr::~TStr() {
  memory_free(mCache);
  str_uninit(mHandle);
}

void TStr::clear() {
  clearCachedEncoding();
  str_clear(mHandle);
}

// The units are values, so they are read in the machine's own order (UTF-16LE here); a leading
// U+FEFF is a character, not a byte-order mark.
TStr TStr::fromUcs2(const char16_t *units) {
  void *record = units != nullptr ? str_from(units, str_utf16le_len(units),
                                             private_str_utf16_native_byte_order_encoding())
                                  : str_init();
  return TStr(record);
}

TStr TStr::number(long value, int base) {
  void *record = str_from_long(value, base);
  return TStr(record);
}

TStr TStr::number(int value, int base) {
  void *record = str_from_int(value, base);
  return TStr(record);
}

// The flat function takes the value last, so number(2.5, 'f', 1) becomes str_from_double('f', 1,
// 2.5).
TStr TStr::number(double value, char conversion, int precision) {
  void *record = str_from_double(conversion, precision, value);
  return TStr(record);
}

// ---- Queries ----

long TStr::length() const { return str_len(mHandle); }

long TStr::utf8CharCount() const { return str_utf8_char_count(mHandle); }

bool TStr::isNull() const { return str_null(mHandle) != 0; }

bool TStr::isEmpty() const { return str_empty(mHandle) != 0; }

TStr::operator bool() const { return str_empty(mHandle) == 0; }

void *TStr::handle() const { return mHandle; }

char TStr::at(int index) const { return static_cast<char>(str_at(mHandle, index)); }

char TStr::operator[](int index) const { return at(index); }

uint64_t TStr::hash() const { return str_hash(mHandle); }

long TStr::find(const TStr &what, long start, bool caseSensitive) const {
  return str_find(mHandle, what.mHandle, position(start), caseSensitive);
}

long TStr::find(const char *what, long start, bool caseSensitive) const {
  return str_utf8_find(mHandle, what, position(start), caseSensitive);
}

// The character becomes a NUL-terminated text for the const char * overload, which hands it on as
// UTF-8; '\0' therefore searches for the empty text.
long TStr::find(char what, long start, bool caseSensitive) const {
  const char text[2] = {what, '\0'};
  return find(text, start, caseSensitive);
}

int TStr::findSpan(const TStr &open, const TStr &close, int *length, int start) const {
  return str_find_span(mHandle, open.mHandle, close.mHandle, length, position(start));
}

// The flag is collected in a local because `ok` may be null. A caller that passes null has only
// the value to go by and cannot ask whether the text was a number.
int TStr::toInt(bool *ok, int base) const {
  uint32_t parsed = 0;
  const int value = str_to_int(mHandle, &parsed, base);
  if (ok != nullptr) *ok = parsed != 0;
  return value;
}

long TStr::toLong(bool *ok, int base) const {
  uint32_t parsed = 0;
  const long value = str_to_long(mHandle, &parsed, base);
  if (ok != nullptr) *ok = parsed != 0;
  return value;
}

float TStr::toFloat(bool *ok) const {
  uint32_t parsed = 0;
  const float value = str_to_float(mHandle, &parsed);
  if (ok != nullptr) *ok = parsed != 0;
  return value;
}

double TStr::toDouble(bool *ok) const {
  uint32_t parsed = 0;
  const double value = str_to_double(mHandle, &parsed);
  if (ok != nullptr) *ok = parsed != 0;
  return value;
}

// ---- New strings; this one is unchanged ----

TStr TStr::mid(int start, int length) const {
  void *record = str_mid(mHandle, position(start), length);
  return TStr(record);
}

TStr TStr::left(int count) const {
  void *record = str_left(mHandle, count);
  return TStr(record);
}

TStr TStr::right(int count) const {
  void *record = str_right(mHandle, count);
  return TStr(record);
}

// The flat function works in place, so it is given a copy, which the returned string then adopts;
// this string's record and cache stay untouched. The other in-place transformations below follow
// the same pattern.
TStr TStr::upper() const {
  void *record = copy_of(mHandle);
  str_upper(record);
  return TStr(record);
}

TStr TStr::lower() const {
  void *record = copy_of(mHandle);
  str_lower(record);
  return TStr(record);
}

TStr TStr::stripWhiteSpace() const {
  void *record = copy_of(mHandle);
  str_strip_whitespace(record);
  return TStr(record);
}

TStr TStr::simplifyWhiteSpace() const {
  void *record = copy_of(mHandle);
  str_simplify_whitespace(record);
  return TStr(record);
}

TStr TStr::collapse(const TStr &characters) const {
  void *record = copy_of(mHandle);
  str_collapse(record, characters.mHandle);
  return TStr(record);
}

TStr TStr::expand() const {
  void *record = copy_of(mHandle);
  str_expand(record);
  return TStr(record);
}

// Appending happens on the copy, so `a + a` reads an unchanged record while the new one grows.
TStr TStr::operator+(const TStr &other) const {
  void *record = copy_of(mHandle);
  str_cat(record, other.mHandle);
  return TStr(record);
}

TStr TStr::operator+(const char *utf8) const { return *this + TStr(utf8); }

TStr TStr::operator+(char c) const { return *this + TStr(c); }

TStr TStr::operator+(char32_t codePoint) const { return *this + TStr(codePoint); }

TStr TStr::arg(const TStr &a, int width, char fill) const {
  void *record = str_arg_str(mHandle, a.mHandle, width, fill);
  return TStr(record);
}

TStr TStr::arg(char c, int width, char fill) const {
  void *record = str_arg_char(mHandle, c, width, fill);
  return TStr(record);
}

TStr TStr::arg(int value, int width, int base, char fill) const {
  void *record = str_arg_int(mHandle, value, width, base, fill);
  return TStr(record);
}

TStr TStr::arg(long value, int width, int base, char fill) const {
  void *record = str_arg_long(mHandle, value, width, base, fill);
  return TStr(record);
}

TStr TStr::arg(double value, int width, char conversion, int precision, char fill) const {
  void *record = str_arg_double(mHandle, width, conversion, precision, fill, value);
  return TStr(record);
}

TStr TStr::arg(float value, int width, char conversion, int precision, char fill) const {
  void *record = str_arg_float(mHandle, width, conversion, precision, fill, value);
  return TStr(record);
}

// ---- Changing operations ----
//
// The flat functions accept the changed record as their other argument too (s += s). The storing
// operations drop the cache only after the store, since the text they are given may be one of this
// string's own conversions.

long TStr::cat(const TStr &other) {
  // The text to append comes from a record, not from a cache block, so dropping the cache first is
  // harmless even when `other` is this string.
  clearCachedEncoding();
  return str_cat(writable(mHandle), other.mHandle);
}

TStr &TStr::operator+=(const TStr &other) {
  cat(other);
  return *this;
}

TStr &TStr::operator+=(const char *utf8) {
  // The temporary is built before cat() runs, so `s += s.toUtf8()` reads the cached text while it
  // still exists; cat() then drops the cache.
  cat(TStr(utf8));
  return *this;
}

TStr &TStr::operator+=(char byte) {
  // The byte goes through the UTF-8 constructor as a one-character text, whereas operator+(char)
  // uses TStr(char), which takes it as ASCII. A '\0' here makes an empty text.
  const char text[2] = {byte, '\0'};
  cat(TStr(text));
  return *this;
}

TStr &TStr::operator+=(char32_t codePoint) {
  cat(TStr(codePoint));
  return *this;
}

bool TStr::setUtf8(const char *utf8) {
  // In `s.setUtf8(s.toUtf8())` the argument points into mCache, so clearing first would free the
  // text before it is read.
  const bool stored = str_utf8_set(writable(mHandle), utf8) != 0;
  clearCachedEncoding();
  return stored;
}

// `bytes` covers a leading byte-order mark, which is taken off for the store. The BE and LE
// setters below name their byte order and pass the length unchanged.
bool TStr::setUtf16(const char16_t *data, long bytes) {
  const bool stored =
      str_set(writable(mHandle), data, marked_utf16_length(data, bytes), STR_ENCODING_UTF16) != 0;
  clearCachedEncoding();
  return stored;
}

bool TStr::setUtf16BE(const char16_t *data, long bytes) {
  const bool stored = str_set(writable(mHandle), data, bytes, STR_ENCODING_UTF16BE) != 0;
  clearCachedEncoding();
  return stored;
}

bool TStr::setUtf16LE(const char16_t *data, long bytes) {
  const bool stored = str_set(writable(mHandle), data, bytes, STR_ENCODING_UTF16LE) != 0;
  clearCachedEncoding();
  return stored;
}

// The length is in bytes, not code points: two code points are 8.
bool TStr::setUtf32(const char32_t *data, long bytes) {
  const bool stored = str_set(writable(mHandle), data, bytes, STR_ENCODING_UTF32) != 0;
  clearCachedEncoding();
  return stored;
}

TStr &TStr::setAscii(const char *text, int length) {
  str_ascii_set(writable(mHandle), text, length);
  clearCachedEncoding();
  return *this;
}

void TStr::truncate(int count) {
  clearCachedEncoding();
  // The cast makes a negative count a very large one: -1 arrives as 4294967295.
  str_truncate(mHandle, static_cast<uint32_t>(count));
}

void TStr::replace(const TStr &from, const TStr &to) {
  clearCachedEncoding();
  str_replace(mHandle, from.mHandle, to.mHandle);
}

TStr &TStr::replaceAll(const TStr &separators, const TStr &joiner) {
  clearCachedEncoding();
  // The result is a new record, not a change in place. The old one is released only after the
  // call, because `separators` or `joiner` may be this very string. A handle() value taken earlier
  // no longer refers to this string's record.
  void *joined = str_replace_all(mHandle, separators.mHandle, joiner.mHandle);
  str_uninit(mHandle);
  mHandle = joined;
  return *this;
}

void TStr::push(const TStr &item, const TStr &separator) {
  clearCachedEncoding();
  // writable() matters for the first item: a string with a null handle gets a record to collect
  // into.
  str_push(writable(mHandle), item.mHandle, separator.mHandle);
}

void TStr::unshift(const TStr &item, const TStr &separator) {
  clearCachedEncoding();
  str_unshift(writable(mHandle), item.mHandle, separator.mHandle);
}

TStr TStr::pop(const TStr &separatorCharacters) {
  clearCachedEncoding();
  // The call both shortens this string's record and returns the removed field as a record of its
  // own, which the result adopts. That is why the cache has to go although the caller only asks
  // for a field.
  void *field = str_pop(mHandle, separatorCharacters.mHandle, nullptr);
  return TStr(field);
}

TStr TStr::shift(const TStr &separatorCharacters) {
  clearCachedEncoding();
  void *field = str_shift(mHandle, separatorCharacters.mHandle, nullptr);
  return TStr(field);
}

TStr TStr::popString(const TStr &separator) {
  clearCachedEncoding();
  void *field = str_pop_str(mHandle, separator.mHandle);
  return TStr(field);
}

TStr TStr::shiftString(const TStr &separator) {
  clearCachedEncoding();
  void *field = str_shift_str(mHandle, separator.mHandle);
  return TStr(field);
}

// The cache is not dropped here, since the caller writes through the pointer after the return.
// Whoever changes the text this way must call clearCachedEncoding() afterwards, or asEncoding()
// may hand out the old conversion.
char *TStr::buffer(long size) { return str_buffer(writable(mHandle), size); }

// Every pointer handed out by asEncoding() and its wrappers for the current block dies here.
// Resetting the member makes repeated calls and the destructor harmless.
void TStr::clearCachedEncoding() {
  memory_free(mCache);
  mCache = nullptr;
}

// ---- Export ----

const void *TStr::asEncoding(long encoding) const {
  // There is one cache block per string, so a pointer lasts until a conversion to another
  // encoding, a change of the text or the end of the string: toUtf16() invalidates what toUtf8()
  // returned. Although const, the method replaces mCache. A null handle gives a null pointer,
  // while a record without buffer gives an empty converted text.
  if (mHandle == nullptr || !str_is_encoding_implemented(encoding)) return nullptr;
  if (mCache != nullptr) {
    int64_t held;
    std::memcpy(&held, mCache, sizeof held);
    // A hit returns the address just past the 8-byte identifier, the same pointer as last time.
    if (held == encoding) return static_cast<char *>(mCache) + kCacheHeader;
  }
  memory_free(mCache);
  // The member must be null before the early returns below, or the destructor would free the old
  // block a second time.
  mCache = nullptr;

  // A record without buffer converts like the empty text.
  const bool hasText = !str_null(mHandle);
  const char *text = hasText ? str_buffer(mHandle, 0) : "";
  // The terminating NUL is counted in, so "abc" gives 4.
  const int64_t capacity = hasText ? str_len(mHandle) + 1 : 1;

  // A size of 0 means the text could not be decoded: there is no conversion to point to.
  const int64_t needed = str_encoding_requires_bytes(text, capacity, STR_ENCODING_UTF8, encoding);
  if (needed <= 0) return nullptr;
  // With 4 bytes needed the block has 13: 8 for the identifier, 4 for the text and 1 spare that
  // stays zero. The 8-byte header also keeps two- and four-byte units as well aligned as the block
  // itself.
  char *block = static_cast<char *>(memory_allocate(kCacheHeader + needed + 1));
  // mCache is already null, so the string stays usable and the next call tries the conversion
  // again.
  if (block == nullptr) return nullptr;
  const int64_t held = encoding;
  std::memcpy(block, &held, sizeof held);
  // A conversion that stops early leaves the text converted so far, ended by the zero-filled rest.
  str_encode(text, str_len(mHandle), STR_ENCODING_UTF8, block + kCacheHeader, needed + 1, encoding);
  mCache = block;
  return block + kCacheHeader;
}

// This implicit conversion gives ASCII, so text with other characters has to be taken through
// toUtf8(). The pointer follows the cache's lifetime.
TStr::operator const char *() const { return latin1(); }

const char *TStr::latin1() const {
  return static_cast<const char *>(asEncoding(STR_ENCODING_ASCII));
}

const char *TStr::toUtf8() const {
  return static_cast<const char *>(asEncoding(STR_ENCODING_UTF8));
}

std::string TStr::toStdString() const { return std::string(text_of(mHandle)); }

const char16_t *TStr::toUtf16() const {
  return static_cast<const char16_t *>(asEncoding(STR_ENCODING_UTF16));
}

const char16_t *TStr::toUtf16BE() const {
  return static_cast<const char16_t *>(asEncoding(STR_ENCODING_UTF16BE));
}

const char16_t *TStr::toUtf16LE() const {
  return static_cast<const char16_t *>(asEncoding(STR_ENCODING_UTF16LE));
}

bool TStr::get(void *out, long size, long encoding) const {
  // Only a positive result counts as success; the text goes straight to the caller's buffer and
  // the cache is not involved.
  return str_get(mHandle, out, size, encoding) > 0;
}

bool TStr::ascii(char *out, long size) const { return get(out, size, STR_ENCODING_ASCII); }

bool TStr::utf8(char *out, long size) const { return get(out, size, STR_ENCODING_UTF8); }

bool TStr::utf16(char16_t *out, long size) const { return get(out, size, STR_ENCODING_UTF16); }

bool TStr::utf16be(char16_t *out, long size) const { return get(out, size, STR_ENCODING_UTF16BE); }

bool TStr::utf16le(char16_t *out, long size) const { return get(out, size, STR_ENCODING_UTF16LE); }

bool TStr::utf32(char32_t *out, long size) const { return get(out, size, STR_ENCODING_UTF32); }

long TStr::cstr(char *out, long *size) const {
  if (!KVARUTIL_CHECK(size != nullptr)) return 0;
  // The size travels both ways through a local of the flat function's type, and the caller's value
  // is overwritten whatever the result is.
  int64_t room = *size;
  const long result = str_cstr(mHandle, out, &room);
  *size = room;
  return result;
}

char *TStr::cstrn(char *out, long size) const { return str_cstrn(mHandle, out, size); }

char *TStr::utf8_cstrn(char *out, long size) const { return str_utf8_cstrn(mHandle, out, size); }

// The string keeps no pointer to the returned block, so neither its destructor nor
// clearCachedEncoding() frees it. The same holds for the other _alloc methods.
char *TStr::cstr_alloc() const { return str_cstr_alloc(mHandle); }

char *TStr::utf8_alloc() const { return str_utf8_alloc(mHandle); }

char16_t *TStr::utf16_alloc() const {
  return reinterpret_cast<char16_t *>(str_utf16_alloc(mHandle));
}

char16_t *TStr::utf16be_alloc() const {
  return reinterpret_cast<char16_t *>(str_utf16be_alloc(mHandle));
}

char16_t *TStr::utf16le_alloc() const {
  return reinterpret_cast<char16_t *>(str_utf16le_alloc(mHandle));
}

// ---- Comparison ----

bool TStr::operator==(const TStr &other) const { return str_cmp(mHandle, other.mHandle) == 0; }

bool TStr::operator!=(const TStr &other) const { return str_cmp(mHandle, other.mHandle) != 0; }

// All orderings test the sign of one str_cmp() result, so they agree with each other and with
// equality.
bool TStr::operator<(const TStr &other) const { return str_cmp(mHandle, other.mHandle) < 0; }

bool TStr::operator<=(const TStr &other) const { return str_cmp(mHandle, other.mHandle) <= 0; }

bool TStr::operator>(const TStr &other) const { return str_cmp(mHandle, other.mHandle) > 0; }

bool TStr::operator>=(const TStr &other) const { return str_cmp(mHandle, other.mHandle) >= 0; }

bool TStr::operator==(const char *utf8) const { return str_utf8_cmp(mHandle, utf8) == 0; }

bool TStr::operator!=(const char *utf8) const { return str_utf8_cmp(mHandle, utf8) != 0; }

// The ordering operators build a temporary string for the right-hand side, while == and != compare
// with the UTF-8 text directly.
bool TStr::operator<(const char *utf8) const { return *this < TStr(utf8); }

bool TStr::operator<=(const char *utf8) const { return *this <= TStr(utf8); }

bool TStr::operator>(const char *utf8) const { return *this > TStr(utf8); }

bool TStr::operator>=(const char *utf8) const { return *this >= TStr(utf8); }

bool operator==(const char *utf8, const TStr &s) { return s == utf8; }

bool operator!=(const char *utf8, const TStr &s) { return s != utf8; }

uint64_t hash(const TStr &s) { return s.hash(); }

uint64_t hash(long value) { return static_cast<uint64_t>(value); }

// Widening keeps the sign, so -1 as an int hashes like -1 as a long: 18446744073709551615.
uint64_t hash(int value) { return static_cast<uint64_t>(static_cast<int64_t>(value)); }

uint64_t hash(char value) {
  // Whether plain char is signed depends on the platform; going through signed char makes the
  // result the same everywhere. The byte 0xE9 is taken as -23 and gives 0xFFFFFFFFFFFFFFE9, not
  // 233.
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(value)));
}

size_t std::hash<TStr>::operator()(const TStr &s) const noexcept {
  return std::hash<std::string_view>()(text_of(s.handle()));
}

// ---- Names of earlier releases ----
// The queries that are const now were exported as non-const members before. Their old names stay,
// each another name of the const member (a member takes its object alike, const or not), so that
// programs built against the earlier header keep finding them.
asm(R"(
  .globl _ZN4TStr13utf8CharCountEv
  .set _ZN4TStr13utf8CharCountEv, _ZNK4TStr13utf8CharCountEv
  .globl _ZN4TStr8findSpanERKS_S1_Pii
  .set _ZN4TStr8findSpanERKS_S1_Pii, _ZNK4TStr8findSpanERKS_S1_Pii
  .globl _ZN4TStr6expandEv
  .set _ZN4TStr6expandEv, _ZNK4TStr6expandEv
  .globl _ZN4TStr3argERKS_ic
  .set _ZN4TStr3argERKS_ic, _ZNK4TStr3argERKS_ic
  .globl _ZN4TStr3argEcic
  .set _ZN4TStr3argEcic, _ZNK4TStr3argEcic
  .globl _ZN4TStr3argEiiic
  .set _ZN4TStr3argEiiic, _ZNK4TStr3argEiiic
  .globl _ZN4TStr3argEliic
  .set _ZN4TStr3argEliic, _ZNK4TStr3argEliic
  .globl _ZN4TStr3argEdicic
  .set _ZN4TStr3argEdicic, _ZNK4TStr3argEdicic
  .globl _ZN4TStr3argEficic
  .set _ZN4TStr3argEficic, _ZNK4TStr3argEficic
)");
