// SPDX-License-Identifier: MIT
/// \file
/// The vector kernels of the string conversions, each with its portable fallback. Not installed.
///
/// The divisions, in order:
///   - Runs: 16 ASCII characters at a time, loaded from any encoding's units into one byte each and
///     stored back into any encoding's units (with SSE2: 16-byte loads and stores, optionally
///     streamed past the cache; else byte loops that give the same results).
///   - Blocks of the size pass: 16 bytes of UTF-8, UTF-16 or UTF-32 checked for being plain and
///     their characters weighed by class of value (with SSE2 only; without it no block is plain,
///     and the size pass takes every character through the decoder).
/// The kernels are inline: the conversion loops call them once per 16 characters.
#ifndef KVARUTIL_C_STR_SIMD_INTERNAL_H
#define KVARUTIL_C_STR_SIMD_INTERNAL_H

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>

#include "kvarutil/internal/c_str_codec_internal.h"

namespace kvarutil_str {

// ---- Runs ----

/// 16 ASCII characters, one byte each.
struct Run16 {
#if defined(__SSE2__)
  __m128i bytes;
#else
  unsigned char bytes[16];
#endif
};

// load_run<Width, Big>: reads 16 characters of `Width` bytes (in big-endian order when `Big`) at
// `in` into `run` when every one is ASCII (1 to 0x7F); false otherwise.
// store_run<Width, Big, Stream>: writes the 16 characters of `run` at `out` as characters of
// `Width` bytes; with `Stream`, `out` is 16-byte aligned and the stores go past the cache.
// kCanStream: whether streaming stores exist; end_streaming() orders them before the stores that
// follow.
#if defined(__SSE2__)
static_assert(kLittleEndian, "SSE2 machines are little-endian");
inline __m128i load128(const unsigned char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline __m128i swap_bytes16(__m128i v) {
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

template <int64_t Width, bool Big>
__attribute__((always_inline)) inline bool load_run(const unsigned char *in, Run16 *run) {
  const __m128i zero = _mm_setzero_si128();
  if constexpr (Width == 1) {
    const __m128i v = load128(in);
    // No byte with the top bit set and no zero byte.
    if (_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, zero))) != 0) return false;
    run->bytes = v;
  } else if constexpr (Width == 2) {
    __m128i a = load128(in), b = load128(in + 16);
    if constexpr (Big) {
      a = swap_bytes16(a);
      b = swap_bytes16(b);
    }
    const __m128i high =
        _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(static_cast<short>(0xFF80)));
    const __m128i nul = _mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, zero)) != 0xFFFF || _mm_movemask_epi8(nul) != 0)
      return false;
    run->bytes = _mm_packus_epi16(a, b);
  } else {
    const __m128i a = load128(in), b = load128(in + 16), c = load128(in + 32), d = load128(in + 48);
    const __m128i all = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    const __m128i high = _mm_and_si128(all, _mm_set1_epi32(static_cast<int>(0xFFFFFF80)));
    const __m128i nul =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(a, zero), _mm_cmpeq_epi32(b, zero)),
                     _mm_or_si128(_mm_cmpeq_epi32(c, zero), _mm_cmpeq_epi32(d, zero)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(high, zero)) != 0xFFFF || _mm_movemask_epi8(nul) != 0)
      return false;
    run->bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
  }
  return true;
}

template <bool Stream>
inline void store128(__m128i *dst, __m128i v) {
  if constexpr (Stream)
    _mm_stream_si128(dst, v);
  else
    _mm_storeu_si128(dst, v);
}

template <int64_t Width, bool Big, bool Stream>
__attribute__((always_inline)) inline void store_run(unsigned char *out, const Run16 &run) {
  const __m128i zero = _mm_setzero_si128();
  __m128i *dst = reinterpret_cast<__m128i *>(out);
  if constexpr (Width == 1) {
    store128<Stream>(dst, run.bytes);
  } else if constexpr (Width == 2) {
    if constexpr (!Big) {
      store128<Stream>(dst, _mm_unpacklo_epi8(run.bytes, zero));
      store128<Stream>(dst + 1, _mm_unpackhi_epi8(run.bytes, zero));
    } else {
      store128<Stream>(dst, _mm_unpacklo_epi8(zero, run.bytes));
      store128<Stream>(dst + 1, _mm_unpackhi_epi8(zero, run.bytes));
    }
  } else {
    const __m128i lo = _mm_unpacklo_epi8(run.bytes, zero), hi = _mm_unpackhi_epi8(run.bytes, zero);
    store128<Stream>(dst, _mm_unpacklo_epi16(lo, zero));
    store128<Stream>(dst + 1, _mm_unpackhi_epi16(lo, zero));
    store128<Stream>(dst + 2, _mm_unpacklo_epi16(hi, zero));
    store128<Stream>(dst + 3, _mm_unpackhi_epi16(hi, zero));
  }
}
constexpr bool kCanStream = true;
/// Orders the streaming stores before the stores that follow them.
inline void end_streaming() { _mm_sfence(); }
#else
template <int64_t Width, bool Big>
__attribute__((always_inline)) inline bool load_run(const unsigned char *in, Run16 *run) {
  for (int i = 0; i < 16; ++i) {
    const unsigned char *unit = in + i * Width;
    uint32_t value;
    if constexpr (Width == 1)
      value = unit[0];
    else if constexpr (Width == 2)
      value = read16(unit, Big);
    else
      std::memcpy(&value, unit, 4);
    if (value == 0 || value >= 0x80) return false;
    run->bytes[i] = static_cast<unsigned char>(value);
  }
  return true;
}

template <int64_t Width, bool Big, bool Stream>
__attribute__((always_inline)) inline void store_run(unsigned char *out, const Run16 &run) {
  for (int i = 0; i < 16; ++i) {
    unsigned char *unit = out + i * Width;
    if constexpr (Width == 1) {
      unit[0] = run.bytes[i];
    } else if constexpr (Width == 2) {
      write16(unit, run.bytes[i], Big);
    } else {
      const uint32_t value = run.bytes[i];
      std::memcpy(unit, &value, 4);
    }
  }
}
constexpr bool kCanStream = false;
inline void end_streaming() {}
#endif

// ---- Blocks of the size pass ----
//
// A block is plain when it holds no NUL, nothing the decoder stops at, and in UTF-8 every sequence
// is followed by exactly its continuation bytes (0x80 to 0xBF). A plain block's characters are
// sorted into classes by value; every value of a class has one code length in the target, so each
// character weighs the weight of its class, and the weights are summed 16 lanes at a time.

/// The weight of a character of each class of value.
struct ClassWeights {
  int ascii;      ///< 1 to 0x7F
  int two;        ///< 0x80 to 0x7FF
  int three;      ///< 0x800 to 0xFFFF, surrogate values apart
  int surrogate;  ///< 0xD800 to 0xDFFF
  int four;       ///< 0x10000 to 0x10FFFF
  int wide;       ///< 0x110000 to 0x1FFFFF
  int huge;       ///< 0x200000 and above
};

#if defined(__SSE2__)
inline uint32_t mask8(__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }
inline __m128i bytes_in(__m128i v, int low, int high) {  // signed bytes low..high
  return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                       _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
}
inline __m128i lanes16_where(__m128i v, int mask, int value) {
  return _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(mask))),
                         _mm_set1_epi16(static_cast<short>(value)));
}
inline __m128i lanes32_below(__m128i v, uint32_t bound) {  // bound a power of two
  return _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(~(bound - 1)))),
                         _mm_setzero_si128());
}
/// The lanes of `mask` given `weight` in their low byte (lanes of 8, 16 or 32 bits).
inline __m128i weigh8(__m128i mask, int weight) {
  return _mm_and_si128(mask, _mm_set1_epi8(static_cast<char>(weight)));
}
inline __m128i weigh16(__m128i mask, int weight) {
  return _mm_and_si128(mask, _mm_set1_epi16(static_cast<short>(weight)));
}
inline __m128i weigh32(__m128i mask, int weight) {
  return _mm_and_si128(mask, _mm_set1_epi32(weight));
}
/// The sum of the 16 bytes of `v`.
inline int64_t byte_sum(__m128i v) {
  const __m128i sums = _mm_sad_epu8(v, _mm_setzero_si128());
  return _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
}

/// A plain block of UTF-8 at `in` (32 bytes readable), whose first bytes that `carry` marks
/// continue a sequence from before and were found plain: adds to `total` the weights of the
/// sequences that start in its 16 bytes and sets `carry` to the bytes of the next block that
/// continue them. False when the block is not plain. Leads 0xC0, 0xC1 and 0xF8 and above, and 0xE0
/// and 0xF0 with an overlong first continuation, are left to the decoder: they may read as '?', NUL
/// or a surrogate value.
inline bool utf8_block(const unsigned char *in, const ClassWeights &w, int64_t *total,
                       uint32_t *carry) {
  const __m128i v = load128(in), next = load128(in + 1), far = load128(in + 16);
  // Bytes as signed values: 1..127 ASCII, -128..-65 continuation, -62..-33 two-byte lead
  // (0xC2..0xDF), -32..-17 three-byte lead, -16..-9 four-byte lead.
  const __m128i ascii = _mm_cmpgt_epi8(v, _mm_setzero_si128()), two = bytes_in(v, -62, -33);
  const __m128i three = bytes_in(v, -32, -17), four = bytes_in(v, -16, -9);
  const uint32_t cont = mask8(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))) |
                        mask8(_mm_cmplt_epi8(far, _mm_set1_epi8(-64))) << 16;
  const uint32_t two_m = mask8(two), three_m = mask8(three), four_m = mask8(four);
  if ((mask8(ascii) | (cont & 0xFFFF) | two_m | three_m | four_m) != 0xFFFF) return false;
  const uint32_t expected =
      *carry | two_m << 1 | three_m << 1 | three_m << 2 | four_m << 1 | four_m << 2 | four_m << 3;
  if ((cont & (0xFFFF | expected)) != expected) return false;
  // First continuation below 0xA0 after 0xE0, below 0x90 after 0xF0: overlong.
  const __m128i below_a0 = _mm_cmplt_epi8(next, _mm_set1_epi8(static_cast<char>(0xA0)));
  const __m128i below_90 = _mm_cmplt_epi8(next, _mm_set1_epi8(static_cast<char>(0x90)));
  const __m128i overlong = _mm_or_si128(
      _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE0))), below_a0),
      _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xF0))), below_90));
  if (mask8(overlong) != 0) return false;
  // 0xED then 0xA0 and above: a surrogate value. 0xF4 then 0x90 and above, or 0xF5..0xF7: 0x110000
  // and above.
  const __m128i surrogate =
      _mm_andnot_si128(below_a0, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xED))));
  const __m128i wide = _mm_or_si128(
      _mm_andnot_si128(below_90, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xF4)))),
      bytes_in(v, -11, -9));
  const __m128i weights = _mm_or_si128(
      _mm_or_si128(weigh8(ascii, w.ascii), weigh8(two, w.two)),
      _mm_or_si128(
          _mm_or_si128(weigh8(_mm_andnot_si128(surrogate, three), w.three),
                       weigh8(surrogate, w.surrogate)),
          _mm_or_si128(weigh8(_mm_andnot_si128(wide, four), w.four), weigh8(wide, w.wide))));
  *total += byte_sum(weights);
  *carry = expected >> 16;
  return true;
}

/// A plain block of UTF-16 at `in` (16 bytes): no NUL, every surrogate paired. Adds the weights of
/// its characters to `total`; returns their bytes (16, or 14 when the block ends in the first unit
/// of a pair), 0 when not plain.
template <bool Big>
inline int64_t utf16_block(const unsigned char *in, const ClassWeights &w, int64_t *total) {
  __m128i v = load128(in);
  if constexpr (Big) v = swap_bytes16(v);
  // Two mask bits per unit.
  if (mask8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) != 0) return 0;
  const __m128i high = lanes16_where(v, 0xFC00, 0xD800);
  const uint32_t high_m = mask8(high);
  if (mask8(lanes16_where(v, 0xFC00, 0xDC00)) != ((high_m << 2) & 0xFFFF)) return 0;
  // A pair weighs at its first unit; a first unit in the last place waits for the next block.
  const bool cut = (high_m & 0x8000) != 0;
  const __m128i pair =
      cut ? _mm_and_si128(high, _mm_set_epi16(0, -1, -1, -1, -1, -1, -1, -1)) : high;
  const __m128i below_80 = lanes16_where(v, 0xFF80, 0), below_800 = lanes16_where(v, 0xF800, 0);
  const __m128i surrogate = lanes16_where(v, 0xF800, 0xD800);
  const __m128i weights = _mm_or_si128(
      _mm_or_si128(weigh16(below_80, w.ascii),
                   weigh16(_mm_andnot_si128(below_80, below_800), w.two)),
      _mm_or_si128(
          weigh16(_mm_andnot_si128(_mm_or_si128(below_800, surrogate), _mm_set1_epi8(-1)), w.three),
          weigh16(pair, w.four)));
  *total += byte_sum(weights);
  return cut ? 14 : 16;
}

/// A plain block of UTF-32 at `in` (16 bytes): no NUL. Adds the weights of its characters to
/// `total`; returns 16, or 0 when not plain.
inline int64_t utf32_block(const unsigned char *in, const ClassWeights &w, int64_t *total) {
  const __m128i v = load128(in);
  if (mask8(_mm_cmpeq_epi32(v, _mm_setzero_si128())) != 0) return 0;
  const __m128i below_80 = lanes32_below(v, 0x80), below_800 = lanes32_below(v, 0x800);
  const __m128i below_10000 = lanes32_below(v, 0x10000), below_200000 = lanes32_below(v, 0x200000);
  const __m128i below_110000 =
      _mm_and_si128(below_200000, _mm_cmplt_epi32(v, _mm_set1_epi32(0x110000)));
  const __m128i surrogate = _mm_cmpeq_epi32(
      _mm_and_si128(v, _mm_set1_epi32(static_cast<int>(0xFFFFF800))), _mm_set1_epi32(0xD800));
  const __m128i all = _mm_set1_epi8(-1);
  const __m128i weights = _mm_or_si128(
      _mm_or_si128(
          _mm_or_si128(weigh32(below_80, w.ascii),
                       weigh32(_mm_andnot_si128(below_80, below_800), w.two)),
          _mm_or_si128(
              weigh32(_mm_andnot_si128(_mm_or_si128(below_800, surrogate), below_10000), w.three),
              weigh32(surrogate, w.surrogate))),
      _mm_or_si128(_mm_or_si128(weigh32(_mm_andnot_si128(below_10000, below_110000), w.four),
                                weigh32(_mm_andnot_si128(below_110000, below_200000), w.wide)),
                   weigh32(_mm_andnot_si128(below_200000, all), w.huge)));
  *total += byte_sum(weights);
  return 16;
}

#else
/// Without SSE2 no block is plain: the size pass takes every character through the decoder.
inline bool utf8_block(const unsigned char *, const ClassWeights &, int64_t *, uint32_t *) {
  return false;
}
template <bool Big>
inline int64_t utf16_block(const unsigned char *, const ClassWeights &, int64_t *) {
  return 0;
}
inline int64_t utf32_block(const unsigned char *, const ClassWeights &, int64_t *) { return 0; }
#endif

}  // namespace kvarutil_str

#endif
