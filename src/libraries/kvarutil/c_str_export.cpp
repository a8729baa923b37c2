// SPDX-License-Identifier: MIT
// Export and measurement of string records: text out of a record in any encoding, direct access to
// the buffer, and the lengths of records and of raw texts.
//
// The divisions of this file, in order: into a caller's buffer; into a new tracked block; direct
// access; measurement.
#include <cstring>

#include "kvarutil/internal/assert_internal.h"
#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_codec_internal.h"
#include "kvarutil/internal/c_str_internal.h"

using kvarutil_str::Record;
using kvarutil_str::record;

namespace {

// Width of the terminator of `encoding` (0 to 5).
int64_t terminator_width(int64_t encoding) {
  return kvarutil_str::str_encode_map[encoding].terminator_width;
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

// True when no UTF-8 sequence can run past the end of the record's bytes, whatever character the
// walk of them starts at: then they decode to the end, since the UTF-8 decoder fails only on a
// sequence that the end of its data cuts off.
bool ends_whole(const Record *r) {
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(r->buffer);
  for (int64_t at = r->capacity > 5 ? r->capacity - 5 : 0; at < r->capacity; ++at) {
    if (at + kvarutil_str::sequence_length(bytes[at]) > r->capacity) return false;
  }
  return true;
}

// Exports the record's text to a form of UTF-16 with one conversion and no size pass, where
// neither can fail: a buffer of `size` bytes holds the most the text can need and the text
// decodes to its end. Gives what the size pass gives, or -1 with nothing written where this way
// is not open. A UTF-8 character gives at most two bytes of UTF-16 for each of its bytes; the
// terminator, the mark and the record's own NUL (which the size pass counts on top of the
// terminator) add two bytes each.
int64_t export_utf16_in_one_pass(const Record *r, void *out, int64_t size, int64_t encoding) {
  const bool utf16 = encoding == STR_ENCODING_UTF16 || encoding == STR_ENCODING_UTF16BE ||
                     encoding == STR_ENCODING_UTF16LE;
  if (!utf16 || r->buffer == nullptr || out == nullptr) return -1;
  const int64_t most = 2 * r->capacity + 6;
  if (size < most || most > INT32_MAX || !ends_whole(r)) return -1;
  const kvarutil_str::Conversion done =
      kvarutil_str::convert(r->buffer, r->capacity, STR_ENCODING_UTF8, out, size, encoding);
  // An encoder that refuses a surrogate value stops the conversion; the size pass counts on.
  if (done.result == 0) return export_size(r, encoding);
  const int64_t mark = encoding == STR_ENCODING_UTF16 && done.written > 2 ? 2 : 0;
  return done.written - mark + (done.ended_at_nul ? 2 : 0);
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
  if (const int64_t needed = export_utf16_in_one_pass(r, out, size, encoding); needed >= 0)
    return static_cast<int32_t>(needed);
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
