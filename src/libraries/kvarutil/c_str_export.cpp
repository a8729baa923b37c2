// SPDX-License-Identifier: MIT
// Export and measurement of string records: text out of a record in any encoding, direct access to
// the buffer, and the lengths of records and of raw texts.
//
// The divisions of this file, in order: into a caller's buffer; into a new tracked block; direct
// access; measurement.
#include <cstring>

#include "kvarutil/assert_internal.h"
#include "kvarutil/c_str.h"
#include "kvarutil/c_str_internal.h"

using kvarutil_str::Record;
using kvarutil_str::record;

namespace {

// Width of the terminator of `encoding` (0 to 5).
int64_t terminator_width(int64_t encoding) {
  constexpr int64_t kWidth[] = {1, 1, 2, 2, 2, 4};
  return kWidth[encoding];
}

// Bytes that exporting the record's text to `encoding` (0 to 5) needs, terminator included.
int64_t export_size(const Record *r, int64_t encoding) {
  return str_encoding_requires_bytes(r->buffer, r->capacity, STR_ENCODING_UTF8, encoding);
}

// Converts the record's text into `out` (`room` bytes) in `encoding`; a record without buffer
// gives just the terminator. 1 on success, 0 on failure.
int32_t export_text(const Record *r, void *out, int64_t room, int64_t encoding) {
  if (r->buffer != nullptr)
    return str_encode(r->buffer, r->capacity, STR_ENCODING_UTF8, out, room, encoding);
  if (room < terminator_width(encoding)) return 0;
  std::memset(out, 0, static_cast<size_t>(terminator_width(encoding)));
  return 1;
}

int64_t text_bytes(const Record *r) {
  int64_t bytes;
  kvarutil_str::utf8_walk(r->buffer, r->capacity, &bytes);
  return bytes;
}

// Writes the record's text (which has a buffer) as ASCII into `out` (`room` bytes): one byte per
// character, '?' for 0x80 and above, and a NUL. 1 on success; 0 when the output fills first, which
// records "to buffer overflow".
int32_t export_ascii(const Record *r, char *out, int64_t room) {
  const unsigned char *in = reinterpret_cast<const unsigned char *>(r->buffer);
  int64_t left = r->capacity, written = 0;
  while (written < room) {
    uint64_t value;
    const int64_t consumed = left > 0 ? kvarutil_str::decode_utf8(in, left, &value) : 0;
    if (consumed == 0 || value == 0) {
      out[written] = 0;
      return 1;
    }
    out[written++] = value < 0x80 ? static_cast<char>(value) : '?';
    in += consumed;
    left -= consumed;
  }
  private_str_set_error(STR_ERROR_OVERFLOW, "to buffer overflow", __LINE__,
                        kvarutil_str::kExportErrorFile);
  return 0;
}

// The NUL that a record without text leaves in a caller's buffer, when the buffer has a byte.
void write_empty(void *out, int64_t size) {
  if (out != nullptr && size >= 1) static_cast<char *>(out)[0] = 0;
}

}  // namespace

// ---- Into a caller's buffer ----

extern "C" int32_t str_get(void *s, void *out, int64_t size, int64_t encoding) {
  if (s == nullptr || !str_is_encoding_implemented(encoding)) return 0;
  const Record *r = record(s);
  const int64_t needed = export_size(r, encoding);
  if (needed == 0 || needed > size || needed > INT32_MAX || !KVARUTIL_CHECK(out != nullptr))
    return 0;
  export_text(r, out, size, encoding);
  return static_cast<int32_t>(needed);
}

extern "C" char *str_cstrn(void *s, char *out, int64_t size) {
  if (!KVARUTIL_CHECK(out != nullptr || size <= 0)) return out;
  if (!kvarutil_str::has_text(s)) {
    write_empty(out, size);
    return out;
  }
  const Record *r = record(s);
  if (text_bytes(r) + 2 > size) return out;
  export_ascii(r, out, size);
  return out;
}

extern "C" int64_t str_cstr(void *s, char *out, int64_t *size) {
  if (!KVARUTIL_CHECK(size != nullptr) || !KVARUTIL_CHECK(out != nullptr || *size <= 0)) return 0;
  if (!kvarutil_str::has_text(s)) {
    write_empty(out, *size);
    return 0;
  }
  const Record *r = record(s);
  const int64_t bytes = text_bytes(r);
  if (bytes + 2 > *size) {
    *size = bytes + 2;
    return 0;
  }
  return export_ascii(r, out, *size) ? bytes + 1 : 0;
}

extern "C" char *str_utf8_cstrn(void *s, char *out, int64_t size) {
  if (!KVARUTIL_CHECK(out != nullptr || size <= 0)) return out;
  if (!kvarutil_str::has_text(s)) {
    write_empty(out, size);
    return out;
  }
  const Record *r = record(s);
  if (r->capacity + 2 <= size) std::memcpy(out, r->buffer, static_cast<size_t>(r->capacity));
  return out;
}

extern "C" int64_t private_str_cstr(void *s, void *out, int64_t *size, int64_t encoding) {
  if (!KVARUTIL_CHECK(size != nullptr) || !KVARUTIL_CHECK(out != nullptr || *size <= 0)) return 0;
  if (!kvarutil_str::has_text(s)) {
    write_empty(out, *size);
    return 0;
  }
  if (!str_is_encoding_implemented(encoding)) return 0;
  const Record *r = record(s);
  const int64_t needed = export_size(r, encoding);
  if (needed == 0) return 0;
  if (needed + 1 > *size) {
    *size = needed + 1;
    return 0;
  }
  return export_text(r, out, *size, encoding) ? needed : 0;
}

// ---- Into a new tracked block ----

extern "C" void *str_alloc(void *s, int64_t encoding) {
  if (s == nullptr || !str_is_encoding_implemented(encoding)) return nullptr;
  const Record *r = record(s);
  const int64_t needed = export_size(r, encoding);
  if (needed == 0) return nullptr;
  void *block = memory_allocate(static_cast<uint64_t>(needed));
  if (block != nullptr) export_text(r, block, needed, encoding);
  return block;
}

extern "C" char *str_utf8_alloc(void *s) {
  if (s == nullptr) return nullptr;
  const Record *r = record(s);
  char *block = static_cast<char *>(memory_allocate(static_cast<uint64_t>(r->capacity) + 1));
  if (block != nullptr && r->buffer != nullptr)
    std::memcpy(block, r->buffer, static_cast<size_t>(r->capacity));
  return block;
}

extern "C" char *str_cstr_alloc(void *s) {
  if (s == nullptr) return nullptr;
  const Record *r = record(s);
  const int64_t size = r->buffer != nullptr ? text_bytes(r) + 1 : 1;
  char *block = static_cast<char *>(memory_allocate(static_cast<uint64_t>(size)));
  if (block != nullptr && r->buffer != nullptr) export_ascii(r, block, size);
  return block;
}

extern "C" uint16_t *str_utf16_alloc(void *s) {
  return static_cast<uint16_t *>(str_alloc(s, STR_ENCODING_UTF16));
}
extern "C" uint16_t *str_utf16be_alloc(void *s) {
  return static_cast<uint16_t *>(str_alloc(s, STR_ENCODING_UTF16BE));
}
extern "C" uint16_t *str_utf16le_alloc(void *s) {
  return static_cast<uint16_t *>(str_alloc(s, STR_ENCODING_UTF16LE));
}

// ---- Direct access ----

extern "C" char *str_buffer(void *s, int64_t n) {
  if (s == nullptr) return nullptr;
  Record *r = record(s);
  if (r->capacity < n) kvarutil_str::reserve(r, n + 1);
  return r->buffer;
}

// ---- Measurement ----

extern "C" int64_t str_len(void *s) {
  return kvarutil_str::has_text(s) ? text_bytes(record(s)) : 0;
}

extern "C" int64_t str_utf8_char_count(void *s) {
  return kvarutil_str::has_text(s)
             ? kvarutil_str::utf8_walk(record(s)->buffer, record(s)->capacity, nullptr)
             : 0;
}

extern "C" int64_t str_utf8_len(const char *text) {
  if (text == nullptr) return 0;
  int64_t bytes;
  kvarutil_str::utf8_walk(text, INT64_MAX, &bytes);
  return bytes;
}

extern "C" int64_t private_str_utf8_char_count(const char *text) {
  return text == nullptr ? 0 : kvarutil_str::utf8_walk(text, INT64_MAX, nullptr);
}
