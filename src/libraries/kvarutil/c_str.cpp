// SPDX-License-Identifier: MIT
// The string records and the last string error.
//
// The divisions of this file, in order:
//   - The last string error: four variables set together.
//   - Buffer growth: the helpers that every unit of the string core grows a record's buffer with.
//   - Records: making, storing into, copying, clearing and releasing a record.
#include <cstring>

#include "kvarutil/internal/assert_internal.h"
#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_codec_internal.h"
#include "kvarutil/internal/c_str_internal.h"

using kvarutil_str::Record;
using kvarutil_str::record;

// ---- The last string error ----

namespace {
int64_t g_error_code = 0;
const char *g_error_text = nullptr;
int64_t g_error_line = 0;
const char *g_error_file = nullptr;

// The four variables at one moment, to put back after a conversion that is tried and dropped.
struct LastError {
  int64_t code;
  const char *text;
  int64_t line;
  const char *file;
};
LastError last_error() { return {g_error_code, g_error_text, g_error_line, g_error_file}; }
}  // namespace

extern "C" void private_str_set_error(int64_t code, const char *text, int64_t line,
                                      const char *file) {
  g_error_code = code;
  g_error_text = text;
  g_error_line = line;
  g_error_file = file;
}

void kvarutil_str::raise_error(int64_t code, const char *text, int64_t line) {
  private_str_set_error(code, text, line, kErrorFile);
}

extern "C" int64_t str_error_code(void) { return g_error_code; }
extern "C" const char *str_error_text(void) { return g_error_text; }
extern "C" const char *str_error_file(void) { return g_error_file; }
extern "C" int64_t str_error_line(void) { return g_error_line; }

// ---- Buffer growth ----

namespace {

// Grows the buffer of `r` to exactly `capacity` bytes when it is smaller, keeping the old bytes
// (the rest is zero). The replaced block goes to `retired` (null when none) for the caller to
// release once it has stopped reading it. False (the record unchanged, `retired` null) when the
// block cannot be allocated.
bool grow(Record *r, int64_t capacity, char **retired) {
  *retired = nullptr;
  if (r->capacity >= capacity) return true;
  char *larger = static_cast<char *>(memory_allocate(static_cast<uint64_t>(capacity)));
  if (larger == nullptr) return false;
  if (r->buffer != nullptr) std::memcpy(larger, r->buffer, static_cast<size_t>(r->capacity));
  *retired = r->buffer;
  r->buffer = larger;
  r->capacity = capacity;
  return true;
}

}  // namespace

namespace kvarutil_str {

bool reserve(Record *r, int64_t capacity) {
  char *retired;
  if (!grow(r, capacity, &retired)) return false;
  memory_free(retired);
  return true;
}

Appender::Appender(Record *r)
    : record_(r), length_(r->buffer != nullptr ? std::strlen(r->buffer) : 0) {}

bool Appender::add(const char *bytes, size_t count) {
  // The old block stays alive until the copy is done: `bytes` may lie inside it.
  char *retired;
  if (!grow(record_, static_cast<int64_t>(length_ + count + 1), &retired)) return false;
  std::memmove(record_->buffer + length_, bytes, count);
  length_ += count;
  record_->buffer[length_] = '\0';
  memory_free(retired);
  return true;
}

}  // namespace kvarutil_str

// ---- Records ----

namespace {

bool overlaps(const void *data, int64_t length, const Record *r) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data),
                  buffer = reinterpret_cast<uintptr_t>(r->buffer);
  return r->buffer != nullptr && begin < buffer + static_cast<uintptr_t>(r->capacity) &&
         buffer < begin + static_cast<uintptr_t>(length);
}

void release_buffer(Record *r) {
  memory_free(r->buffer);
  r->buffer = nullptr;
  r->capacity = 0;
}

// Converts data that is not UTF-8 straight into the record's buffer, without the size pass, when
// the text fits: the store then gives what the size pass and the conversion give, since a text
// that fits needs no more than the buffer holds (a NUL that ends it early is counted on top of
// its terminator). False, with the buffer's bytes spent and the last string error as it was, when
// the data does not fit, does not decode, or cannot fit by the least it needs.
bool store_in_place(Record *r, const void *data, int64_t length, int64_t encoding) {
  if (encoding == STR_ENCODING_UTF8 || r->buffer == nullptr || overlaps(data, length, r))
    return false;
  // Each unit of the data gives at least one byte of UTF-8 unless a NUL ends the text early.
  if (r->capacity < length / kvarutil_str::str_encode_map[encoding].unit_width + 1) return false;
  const LastError before = last_error();
  const kvarutil_str::Conversion done =
      kvarutil_str::convert(data, length, encoding, r->buffer, r->capacity, STR_ENCODING_UTF8);
  if (done.result == 1 && done.written + (done.ended_at_nul ? 1 : 0) <= r->capacity) return true;
  private_str_set_error(before.code, before.text, before.line, before.file);
  return false;
}

}  // namespace

extern "C" void private_str_set(void *s, const void *data, int64_t length, int64_t encoding) {
  if (s == nullptr || !kvarutil_str::is_implemented(encoding)) return;
  if (!KVARUTIL_CHECK(length >= 0) || !KVARUTIL_CHECK(data != nullptr || length == 0)) return;
  Record *r = record(s);
  if (store_in_place(r, data, length, encoding)) return;
  const int64_t needed = str_encoding_requires_bytes(data, length, encoding, STR_ENCODING_UTF8);
  if (needed == 0) {
    release_buffer(r);
    return;
  }
  // Data inside the record's own buffer is converted into a new buffer before the old one goes.
  char *old = nullptr;
  if (needed > r->capacity || overlaps(data, length, r)) {
    const int64_t size = needed > r->capacity ? needed : r->capacity;
    char *buffer = static_cast<char *>(memory_allocate(static_cast<uint64_t>(size)));
    if (buffer == nullptr) {
      release_buffer(r);
      return;
    }
    old = r->buffer;
    r->buffer = buffer;
    r->capacity = size;
  }
  if (encoding == STR_ENCODING_UTF8) {
    if (length > 0) std::memcpy(r->buffer, data, static_cast<size_t>(length));
    r->buffer[length] = 0;
  } else {
    str_encode(data, length, encoding, r->buffer, r->capacity, STR_ENCODING_UTF8);
  }
  memory_free(old);
}

extern "C" void *str_init(void) { return memory_allocate(sizeof(Record)); }

extern "C" void *str_from(const void *data, int64_t length, int64_t encoding) {
  void *s = str_init();
  private_str_set(s, data, length, encoding);
  return s;
}

extern "C" void *str_from_cstr(const char *text) {
  return text == nullptr
             ? str_init()
             : str_from(text, static_cast<int64_t>(std::strlen(text)), STR_ENCODING_ASCII);
}

extern "C" void *str_from_utf8(const char *text) {
  return text == nullptr
             ? str_init()
             : str_from(text, static_cast<int64_t>(std::strlen(text)), STR_ENCODING_UTF8);
}

extern "C" void *str_dup(void *s) {
  if (s == nullptr) return nullptr;
  const Record *r = record(s);
  return r->buffer == nullptr ? str_from("", 0, STR_ENCODING_UTF8)
                              : str_from(r->buffer, r->capacity, STR_ENCODING_UTF8);
}

extern "C" int32_t str_set(void *s, const void *data, int64_t length, int64_t encoding) {
  private_str_set(s, data, length, encoding);
  return 1;
}

extern "C" int32_t str_utf8_set(void *s, const char *text) {
  if (text == nullptr) {
    str_clear(s);
    return 1;
  }
  private_str_set(s, text, static_cast<int64_t>(std::strlen(text)), STR_ENCODING_UTF8);
  return 1;
}

extern "C" int32_t str_ascii_set(void *s, const char *text, int32_t count) {
  if (text == nullptr) {
    str_clear(s);
    return 1;
  }
  const int64_t length = count < 0 ? static_cast<int64_t>(std::strlen(text)) : count;
  private_str_set(s, text, length, STR_ENCODING_ASCII);
  return 1;
}

extern "C" int64_t str_cpy(void *src, void *dst) {
  if (src == nullptr || dst == nullptr || record(src)->buffer == nullptr) {
    str_clear(dst);
    return 0;
  }
  const Record *from = record(src);
  Record *to = record(dst);
  // A destination no larger than the source grows to the source's capacity + 1, keeping its bytes
  // (the source may be the destination itself).
  if (to->capacity <= from->capacity && !kvarutil_str::reserve(to, from->capacity + 1)) return 0;
  std::memmove(to->buffer, from->buffer, static_cast<size_t>(from->capacity));
  int64_t bytes;
  kvarutil_str::utf8_walk(to->buffer, to->capacity, &bytes);
  return bytes;
}

extern "C" int32_t str_clear(void *s) {
  if (s != nullptr) release_buffer(record(s));
  return 1;
}

extern "C" void str_uninit(void *s) {
  if (s == nullptr) return;
  memory_free(record(s)->buffer);
  memory_free(s);
}

extern "C" int32_t str_null(void *s) { return !kvarutil_str::has_text(s); }

extern "C" int32_t str_empty(void *s) {
  return !kvarutil_str::has_text(s) || record(s)->buffer[0] == 0;
}
