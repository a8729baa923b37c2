// SPDX-License-Identifier: MIT
/// \file
/// The scalar codecs of the string core and the encoding table. Not installed.
///
/// Every conversion reaches an encoding through one row of str_encode_map: its widths, its decoder,
/// encoder, code length and length. The per-character loops read the operations from the row; the
/// fast paths instantiate the same loops with the row's operations fixed at compile time, so both
/// run the very same decoders and encoders (defined here, inline, for that reason) and differ only
/// in how the calls are made, in runs of ASCII handled 16 characters at a time, and in a size pass
/// that weighs plain blocks of 16 bytes by the row's code lengths.
///
/// The divisions, in order: the row's operations; unit readers and writers; the codecs of ASCII,
/// UTF-8, UTF-16 without and with a byte-order mark, and UTF-32; the lengths; the table.
#ifndef KVARUTIL_C_STR_CODEC_INTERNAL_H
#define KVARUTIL_C_STR_CODEC_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "kvarutil/internal/c_str_internal.h"

namespace kvarutil_str {

/// Encoder: writes `value` into `out` (`room` bytes); bytes written, 0 on failure.
using Encoder = int64_t (*)(uint64_t value, unsigned char *out, int64_t room, uint64_t *state);
/// Decoder: reads one character from `in` (`left` bytes) into `value`; bytes consumed, 0 on
/// failure.
using Decoder = int64_t (*)(const unsigned char *in, int64_t left, uint64_t *value,
                            uint64_t *state);
/// Code length: the bytes that `value` takes in the encoding.
using CodeLength = int64_t (*)(uint64_t value);
/// Length of a terminated text, reading at most `limit` bytes.
using Length = int64_t (*)(const unsigned char *text, int64_t limit);

struct Encoding {
  int64_t id;
  int64_t unit_width;
  int64_t max_char_width;
  int64_t terminator_width;
  bool variable_width;
  Encoder encode;
  Decoder decode;
  CodeLength code_length;  ///< null for the fixed-width encodings
  Length length;
};

/// Unit readers and writers in a given byte order.
inline uint32_t read16(const unsigned char *p, bool big) {
  return big ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
}
inline void write16(unsigned char *p, uint32_t unit, bool big) {
  p[big ? 0 : 1] = static_cast<unsigned char>(unit >> 8);
  p[big ? 1 : 0] = static_cast<unsigned char>(unit);
}

/// ASCII: one byte per character. Bytes 0x80 and above arrive sign-extended, outside every
/// encoder's range.
inline int64_t decode_ascii(const unsigned char *in, int64_t left, uint64_t *value, uint64_t *) {
  if (left < 1) return 0;
  *value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(in[0])));
  return 1;
}
inline int64_t encode_ascii(uint64_t value, unsigned char *out, int64_t room, uint64_t *) {
  if (room < 1) return 0;
  out[0] = value < 0x80 ? static_cast<unsigned char>(value) : '?';
  return 1;
}

/// UTF-8. A NUL among the following bytes of a sequence ends the sequence there, as every walk of
/// UTF-8 text does: the partial sequence reads as '?' and the NUL is left for the next call. 5- and
/// 6-byte sequences accumulate nothing and read as '?'.
template <int N>
inline int64_t decode_utf8_sequence(const unsigned char *in, uint64_t *value) {
  constexpr uint64_t kOffset[] = {0, 0, 0x3080, 0xE2080, 0x3C82080};
  uint64_t v = in[0];
  for (int i = 1; i < N; ++i) {
    if (in[i] == 0) {
      *value = '?';
      return i;
    }
    if constexpr (N <= 4) v = v * 64 + in[i];
  }
  if constexpr (N <= 4) {
    v -= kOffset[N];
    *value = (v >> 31) != 0 ? uint64_t{'?'} : v;
  } else {
    *value = '?';
  }
  return N;
}
inline int64_t decode_utf8_char(const unsigned char *in, int64_t left, uint64_t *value,
                                uint64_t *) {
  if (left < 1) return 0;
  if (in[0] < 0xC0) {
    *value = in[0];
    return 1;
  }
  const int64_t n = sequence_length(in[0]);
  if (n > left) {
    for (int64_t i = 1; i < left; ++i) {
      if (in[i] == 0) {
        *value = '?';
        return i;
      }
    }
    return 0;
  }
  switch (n) {
    case 2: return decode_utf8_sequence<2>(in, value);
    case 3: return decode_utf8_sequence<3>(in, value);
    case 4: return decode_utf8_sequence<4>(in, value);
    case 5: return decode_utf8_sequence<5>(in, value);
    default: return decode_utf8_sequence<6>(in, value);
  }
}
constexpr int64_t utf8_code_length(uint64_t value) {
  return value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : value < 0x200000 ? 4 : 1;
}
inline int64_t encode_utf8(uint64_t value, unsigned char *out, int64_t room, uint64_t *) {
  if (value >= 0x200000) {
    if (room < 1) return 0;
    out[0] = '?';
    return 1;
  }
  const int64_t n = utf8_code_length(value);
  if (n > room) return 0;
  constexpr unsigned char kFirstByteMark[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
  for (int64_t i = n - 1; i > 0; --i) {
    out[i] = static_cast<unsigned char>(0x80 | (value & 0x3F));
    value >>= 6;
  }
  out[0] = static_cast<unsigned char>(value | kFirstByteMark[n]);
  return n;
}

/// UTF-16 without a mark, in either byte order.
template <bool Big>
inline int64_t decode_utf16(const unsigned char *in, int64_t left, uint64_t *value, uint64_t *) {
  if (left < 2) {
    if (Big)
      raise_error(STR_ERROR_OVERFLOW, "from buffer overflow in private_str_decode_utf16BE",
                  __LINE__);
    else
      raise_error(STR_ERROR_OVERFLOW, "from buffer overflow", __LINE__);
    return 0;
  }
  const uint32_t unit = read16(in, Big);
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    raise_error(STR_ERROR_UNPAIRED_SURROGATE, "unpaired low surrogate", __LINE__);
    return 0;
  }
  if (unit < 0xD800 || unit > 0xDBFF) {
    *value = unit;
    return 2;
  }
  if (left < 4) {
    raise_error(STR_ERROR_OVERFLOW, "from buffer overflow", __LINE__);
    return 0;
  }
  const uint32_t next = read16(in + 2, Big);
  if (next < 0xDC00 || next > 0xDFFF) {
    raise_error(STR_ERROR_UNPAIRED_SURROGATE, "unpaired high surrogate", __LINE__);
    return 0;
  }
  *value = 0x10000 + (uint64_t{unit} - 0xD800) * 1024 + (next - 0xDC00);
  return 4;
}
constexpr int64_t utf16_code_length(uint64_t value) {
  if (value < 0x10000) return value >= 0xD800 && value <= 0xDFFF ? 0 : 2;
  return value < 0x110000 ? 4 : 2;
}
template <bool Big>
inline int64_t encode_utf16(uint64_t value, unsigned char *out, int64_t room, uint64_t *) {
  const int64_t n = utf16_code_length(value);
  if (n == 0 || n > room) return 0;
  if (n == 4) {
    write16(out, static_cast<uint32_t>(0xD800 + (value - 0x10000) / 1024), Big);
    write16(out + 2, static_cast<uint32_t>(0xDC00 + value % 1024), Big);
  } else {
    write16(out, value < 0x10000 ? static_cast<uint32_t>(value) : uint32_t{'?'}, Big);
  }
  return n;
}

/// UTF-16 with a byte-order mark. The decoder's state is 0 until the order is known, then the
/// identifier of the order found, with kMarkSkipped added when a mark was read: the conversion does
/// not count a mark against the byte length it was given. The encoder's state becomes 0xFEFF once
/// it has written the mark.
constexpr uint64_t kMarkSkipped = 0x100;
constexpr bool kNativeBig = kNativeUtf16 == STR_ENCODING_UTF16BE;

/// The order a marked text is in and the bytes its mark takes (at least 2 bytes must be readable).
inline int64_t marked_order(const unsigned char *in, int64_t *mark_bytes) {
  const int64_t order = byte_order_mark(in);
  *mark_bytes = order != 0 ? 2 : 0;
  return order != 0 ? order : kNativeUtf16;
}
inline int64_t decode_utf16_marked(const unsigned char *in, int64_t left, uint64_t *value,
                                   uint64_t *state) {
  int64_t skip = 0;
  if (*state == 0) {
    if (left < 2) return 0;
    *state = static_cast<uint64_t>(marked_order(in, &skip)) + (skip != 0 ? kMarkSkipped : 0);
  }
  const int64_t n = (*state & ~kMarkSkipped) == STR_ENCODING_UTF16BE
                        ? decode_utf16<true>(in + skip, left, value, state)
                        : decode_utf16<false>(in + skip, left, value, state);
  return n == 0 ? 0 : skip + n;
}
inline int64_t encode_utf16_marked(uint64_t value, unsigned char *out, int64_t room,
                                   uint64_t *state) {
  if (*state != 0) return encode_utf16<kNativeBig>(value, out, room, state);
  const int64_t n = utf16_code_length(value);
  if (n == 0 || 2 + n > room) return 0;
  write16(out, 0xFEFF, kNativeBig);
  *state = 0xFEFF;
  return 2 + encode_utf16<kNativeBig>(value, out + 2, room - 2, state);
}

/// UTF-32 in native order.
inline int64_t decode_utf32(const unsigned char *in, int64_t left, uint64_t *value, uint64_t *) {
  if (left < 4) return 0;
  uint32_t unit;
  std::memcpy(&unit, in, 4);
  *value = unit;
  return 4;
}
inline int64_t encode_utf32(uint64_t value, unsigned char *out, int64_t room, uint64_t *) {
  if (room < 4) return 0;
  const uint32_t unit = static_cast<uint32_t>(value);
  std::memcpy(out, &unit, 4);
  return 4;
}

/// Lengths of terminated texts, never reading past `limit` bytes: the bytes before the first zero
/// unit (UTF-32: the units; marked UTF-16: after the mark).
int64_t ascii_length(const unsigned char *text, int64_t limit);
int64_t utf8_length(const unsigned char *text, int64_t limit);
int64_t utf16_length(const unsigned char *text, int64_t limit);
int64_t utf16_marked_length(const unsigned char *text, int64_t limit);
int64_t utf32_length(const unsigned char *text, int64_t limit);

/// The encoding table, one row per identifier.
inline constexpr Encoding str_encode_map[kEncodingCount] = {
    {STR_ENCODING_ASCII, 1, 1, 1, false, encode_ascii, decode_ascii, nullptr, ascii_length},
    {STR_ENCODING_UTF8, 1, 6, 1, true, encode_utf8, decode_utf8_char, utf8_code_length,
     utf8_length},
    {STR_ENCODING_UTF16, 2, 4, 2, true, encode_utf16_marked, decode_utf16_marked, utf16_code_length,
     utf16_marked_length},
    {STR_ENCODING_UTF16BE, 2, 4, 2, true, encode_utf16<true>, decode_utf16<true>, utf16_code_length,
     utf16_length},
    {STR_ENCODING_UTF16LE, 2, 4, 2, true, encode_utf16<false>, decode_utf16<false>,
     utf16_code_length, utf16_length},
    {STR_ENCODING_UTF32, 4, 4, 4, false, encode_utf32, decode_utf32, nullptr, utf32_length},
};

}  // namespace kvarutil_str

#endif
