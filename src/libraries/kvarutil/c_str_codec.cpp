// SPDX-License-Identifier: MIT
// The length operations of the encoding table, the table's UTF-8 decoder for the other units, and
// the flat functions that answer from the table alone.
#include "kvarutil/internal/c_str_codec_internal.h"

namespace kvarutil_str {

namespace {

template <int Width>
int64_t zero_unit_offset(const unsigned char *text, int64_t limit) {
  int64_t n = 0;
  for (; n + Width <= limit; n += Width) {
    bool zero = true;
    for (int i = 0; i < Width; ++i) zero = zero && text[n + i] == 0;
    if (zero) break;
  }
  return n;
}
}  // namespace

int64_t ascii_length(const unsigned char *text, int64_t limit) {
  int64_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}
int64_t utf8_length(const unsigned char *text, int64_t limit) {
  int64_t bytes;
  utf8_walk(reinterpret_cast<const char *>(text), limit, &bytes);
  return bytes;
}
int64_t utf16_length(const unsigned char *text, int64_t limit) {
  return zero_unit_offset<2>(text, limit);
}
int64_t utf16_marked_length(const unsigned char *text, int64_t limit) {
  int64_t skip = 0;
  if (limit >= 2) marked_order(text, &skip);
  return zero_unit_offset<2>(text + skip, limit);
}
int64_t utf32_length(const unsigned char *text, int64_t limit) {
  return zero_unit_offset<4>(text, limit) / 4;
}

int64_t decode_utf8(const unsigned char *in, int64_t left, uint64_t *value) {
  return decode_utf8_char(in, left, value, nullptr);
}

}  // namespace kvarutil_str

extern "C" int32_t str_is_encoding_implemented(int64_t encoding) {
  return kvarutil_str::is_implemented(encoding);
}

extern "C" int64_t private_str_utf16_native_byte_order_encoding(void) {
  return kvarutil_str::kNativeUtf16;
}

extern "C" int64_t str_utf16_byte_order(const void *data, int64_t length, int64_t *mark_bytes) {
  int64_t skip = 0;
  const int64_t order =
      data != nullptr && length >= 2
          ? kvarutil_str::marked_order(static_cast<const unsigned char *>(data), &skip)
          : kvarutil_str::kNativeUtf16;
  if (mark_bytes != nullptr) *mark_bytes = skip;
  return order;
}

// Lengths of raw UTF-16 and UTF-32 texts: the length operations of the table, unbounded.
namespace {
int64_t table_length(const void *text, int64_t encoding) {
  return text == nullptr ? 0
                         : kvarutil_str::str_encode_map[encoding].length(
                               static_cast<const unsigned char *>(text), INT64_MAX);
}
}  // namespace

extern "C" int64_t str_utf16_len(const void *text) {
  return table_length(text, STR_ENCODING_UTF16);
}
extern "C" int64_t str_utf16be_len(const void *text) {
  return table_length(text, STR_ENCODING_UTF16BE);
}
extern "C" int64_t str_utf16le_len(const void *text) {
  return table_length(text, STR_ENCODING_UTF16LE);
}
extern "C" int64_t str_utf32_len(const uint32_t *text) {
  return table_length(text, STR_ENCODING_UTF32);
}
