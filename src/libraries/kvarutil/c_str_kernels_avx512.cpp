// SPDX-License-Identifier: MIT
// Conversion and size kernels for processors with AVX-512 (F, BW, VL, VBMI, VBMI2) and BMI2: a
// block is 64 bytes of source. Built with those instructions enabled for this file alone (see the
// library's CMake list); nothing here runs unless the dispatch found them on the processor.
// Everything but the one entry point has internal linkage, so no function compiled for these
// instructions can be shared with code that runs elsewhere.
//
// The divisions of this file, in order: constants and shared steps; UTF-8 blocks; UTF-8 to UTF-16
// and UTF-32; UTF-16 and UTF-32 to UTF-8; the kernel set.
//
// The method follows the published vector transcoders (Lemire and Keiser, "Transcoding Billions of
// Unicode Characters per Second with SIMD Instructions"): classify the block's bytes into masks,
// check the masks against each other, gather each character's value bits into one 32-bit lane with
// a byte permutation and sum them with multiply-adds, and pack the output units with a compression
// by the mask of the units in use.
#include "kvarutil/internal/c_str_kernels_internal.h"

#include "kvarutil/internal/c_str_kernel_rules_internal.h"

#if defined(__AVX512VBMI2__) && defined(__AVX512VBMI__) && defined(__AVX512BW__) && \
    defined(__BMI2__)
#include <immintrin.h>

namespace kvarutil_str {
namespace {

// ---- Constants and shared steps ----

constexpr int64_t kBlock = 64;

struct ByteTables {
  alignas(64) unsigned char iota[64];     // byte i: i
  alignas(64) unsigned char spread[64];   // byte 4j + b: j (a lane's four bytes from one index)
  alignas(64) unsigned char in_lane[64];  // byte 4j + b: b
  alignas(64) uint16_t iota16[33];        // unit i: i (read from unit 1 on, 32 at a time)
  constexpr ByteTables() : iota(), spread(), in_lane(), iota16() {
    for (int i = 0; i < 64; ++i) {
      iota[i] = static_cast<unsigned char>(i);
      spread[i] = static_cast<unsigned char>(i / 4);
      in_lane[i] = static_cast<unsigned char>(i % 4);
      if (i < 33) iota16[i] = static_cast<uint16_t>(i);
    }
  }
};
constexpr ByteTables kTables;

inline __m512i load(const void *p) { return _mm512_loadu_si512(p); }
// With `Stream`, `o` is 64-byte aligned and the store goes past the cache.
template <bool Stream>
inline void store64(unsigned char *o, __m512i v) {
  if constexpr (Stream)
    _mm512_stream_si512(reinterpret_cast<__m512i *>(o), v);
  else
    _mm512_storeu_si512(o, v);
}
inline __m512i bytes(int b) { return _mm512_set1_epi8(static_cast<char>(b)); }
inline __m512i units(int u) { return _mm512_set1_epi16(static_cast<short>(u)); }
inline __m512i words(uint32_t w) { return _mm512_set1_epi32(static_cast<int>(w)); }
inline int count64(uint64_t m) { return __builtin_popcountll(m); }
inline int count32(uint32_t m) { return __builtin_popcount(m); }
// The lowest `n` bits (0 to 64).
inline uint64_t low_bits64(int n) { return _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(n)); }
inline uint32_t low_bits32(int n) { return _bzhi_u32(~0u, static_cast<unsigned>(n)); }
inline __m512i swap16(__m512i v) {
  return _mm512_or_si512(_mm512_slli_epi16(v, 8), _mm512_srli_epi16(v, 8));
}
template <bool Big>
inline __m512i in_order(__m512i v) {
  if constexpr (Big)
    return swap16(v);
  else
    return v;
}

// The UTF-8 form of each lane's code point (at most 0x10FFFF; only the lanes of `valid`), first
// byte lowest, and in `used` the mask of the bytes that belong to it.
inline __m512i utf8_lanes(__m512i cp, __mmask16 valid, __mmask64 *used) {
  const __m512i low6 = words(0x3F), mark = words(0x80);
  const __m512i t1 = _mm512_or_si512(_mm512_and_si512(cp, low6), mark);
  const __m512i t2 = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(cp, 6), low6), mark);
  const __m512i t3 = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(cp, 12), low6), mark);
  const __mmask16 two_up = _mm512_cmpge_epu32_mask(cp, words(0x80));
  const __mmask16 three_up = _mm512_cmpge_epu32_mask(cp, words(0x800));
  const __mmask16 four = _mm512_cmpge_epu32_mask(cp, words(0x10000));
  __m512i w = cp;
  w = _mm512_mask_mov_epi32(w, two_up,
                            _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(cp, 6), words(0xC0)),
                                            _mm512_slli_epi32(t1, 8)));
  w = _mm512_mask_mov_epi32(
      w, three_up,
      _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(cp, 12), words(0xE0)),
                      _mm512_or_si512(_mm512_slli_epi32(t2, 8), _mm512_slli_epi32(t1, 16))));
  w = _mm512_mask_mov_epi32(
      w, four,
      _mm512_or_si512(
          _mm512_or_si512(_mm512_srli_epi32(cp, 18), words(0xF0)),
          _mm512_or_si512(_mm512_slli_epi32(t3, 8),
                          _mm512_or_si512(_mm512_slli_epi32(t2, 16), _mm512_slli_epi32(t1, 24)))));
  const __m512i one = words(1);
  __m512i n = one;
  n = _mm512_mask_add_epi32(n, two_up, n, one);
  n = _mm512_mask_add_epi32(n, three_up, n, one);
  n = _mm512_mask_add_epi32(n, four, n, one);
  n = _mm512_maskz_mov_epi32(valid, n);
  // Byte b of a lane is used when b is below the lane's length.
  const __m512i n_each_byte =
      _mm512_or_si512(n, _mm512_or_si512(_mm512_slli_epi32(n, 8), _mm512_slli_epi32(n, 16)));
  *used = _mm512_cmplt_epu8_mask(load(kTables.in_lane),
                                 _mm512_or_si512(n_each_byte, _mm512_slli_epi32(n, 24)));
  return w;
}

// ---- UTF-8 blocks ----

using Utf8Block = Utf8Plain<uint64_t>;

// The plain characters of a block of UTF-8 (see plain_utf8).
inline Utf8Block utf8_block(__m512i v) {
  if (_mm512_testn_epi8_mask(v, v) != 0) return {0, 0, 0};
  const uint64_t ascii = _mm512_cmplt_epu8_mask(v, bytes(0x80));
  if (ascii == ~uint64_t{0}) return {ascii, 0, 64};
  Utf8Masks<uint64_t> m;
  m.ascii = ascii;
  m.cont = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, bytes(0x80)), bytes(0x40));
  m.two = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, bytes(0xC2)), bytes(0x1E));    // C2..DF
  m.three = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, bytes(0xE0)), bytes(0x10));  // E0..EF
  m.four = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, bytes(0xF0)), bytes(0x05));   // F0..F4
  m.e0 = _mm512_cmpeq_epi8_mask(v, bytes(0xE0));
  m.ed = _mm512_cmpeq_epi8_mask(v, bytes(0xED));
  m.f0 = _mm512_cmpeq_epi8_mask(v, bytes(0xF0));
  m.f4 = _mm512_cmpeq_epi8_mask(v, bytes(0xF4));
  m.below_a0 = _mm512_cmplt_epu8_mask(v, bytes(0xA0));
  m.below_90 = _mm512_cmplt_epu8_mask(v, bytes(0x90));
  return plain_utf8(m);
}

// The characters of a plain block of UTF-8, in order: where each ends, how many bytes it has, and
// the block's bytes with their marks cleared (the bits that each byte adds to its code point).
struct Utf8Chars {
  __m512i payload;
  __m512i end_at;
  __m512i length_at;
};

inline Utf8Chars utf8_chars(__m512i v, const Utf8Block &b) {
  // By the high four bits of a byte: the bits it adds, and the length of a sequence it leads.
  const __m512i high4 = _mm512_and_si512(_mm512_srli_epi16(v, 4), bytes(0x0F));
  const __m512i value_bits =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x3F,
                                           0x3F, 0x3F, 0x3F, 0x1F, 0x1F, 0x0F, 0x07));
  const __m512i lengths =
      _mm512_broadcast_i32x4(_mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4));
  const uint64_t ends = b.leads >> 1 | uint64_t{1} << (b.taken - 1);
  return {_mm512_and_si512(v, _mm512_shuffle_epi8(value_bits, high4)),
          _mm512_maskz_compress_epi8(ends, load(kTables.iota)),
          _mm512_maskz_compress_epi8(b.leads, _mm512_shuffle_epi8(lengths, high4))};
}

// The code points of the characters `first` to `first` + 15 of a block.
inline __m512i utf8_code_points(const Utf8Chars &c, int first) {
  const __m512i which = _mm512_add_epi8(load(kTables.spread), bytes(first));
  // Byte k of a lane: the k-th byte from the end of its character, when the character has one.
  const __m512i at =
      _mm512_sub_epi8(_mm512_permutexvar_epi8(which, c.end_at), load(kTables.in_lane));
  const __mmask64 own =
      _mm512_cmplt_epu8_mask(load(kTables.in_lane), _mm512_permutexvar_epi8(which, c.length_at));
  const __m512i q = _mm512_maskz_permutexvar_epi8(own, at, c.payload);
  // q0 + q1 * 64 + q2 * 4096 + q3 * 262144
  return _mm512_madd_epi16(_mm512_maddubs_epi16(q, units(0x4001)), words(0x10000001));
}

// ---- UTF-8 to UTF-16 and UTF-32 ----

// Walks the plain blocks of UTF-8 for a conversion kernel: `Target::bytes(block)` gives the output
// bytes of a block, `Target::ascii(v, out)` writes a block of 64 ASCII characters and
// `Target::write(chars, first, count, four, out)` up to 16 characters from `first` on (of `count`
// in the block, `four` when the block has four-byte characters), returning the bytes written.
template <class Target>
KernelSpan from_utf8(const unsigned char *in, int64_t left, unsigned char *out, int64_t room) {
  KernelSpan span = {0, 0};
  while (left - span.taken >= kBlock) {
    const __m512i v = load(in + span.taken);
    const Utf8Block b = utf8_block(v);
    if (b.taken == 0 || b.taken == left - span.taken) break;
    const int64_t bytes_out = Target::bytes(b);
    if (bytes_out >= room - span.written) break;
    unsigned char *o = out + span.written;
    if (b.leads == ~uint64_t{0}) {
      Target::ascii(v, o);
      if ((left - span.taken) / kBlock * bytes_out >= kStreamBytes) {
        span.taken += b.taken;
        span.written += bytes_out;
        span = stream_ascii<kBlock, 64, Target::kUnit>(
            left, out, room, span,
            [in](int64_t a) {
              const __m512i w = load(in + a);
              return _mm512_movepi8_mask(w) == 0 && _mm512_testn_epi8_mask(w, w) == 0;
            },
            [in](int64_t a, unsigned char *to, bool stream) {
              if (stream)
                Target::template ascii<true>(load(in + a), to);
              else
                Target::ascii(load(in + a), to);
            });
        continue;
      }
    } else {
      const Utf8Chars chars = utf8_chars(v, b);
      const int count = count64(b.leads);
      for (int first = 0; first < count; first += 16)
        o += Target::write(chars, first, count, b.four != 0, o);
    }
    span.taken += b.taken;
    span.written += bytes_out;
  }
  return span;
}

template <bool Big>
struct ToUtf16 {
  static constexpr int64_t kUnit = 2;
  static int64_t bytes(const Utf8Block &b) { return 2 * (count64(b.leads) + count64(b.four)); }
  template <bool Stream = false>
  static void ascii(__m512i v, unsigned char *o) {
    store64<Stream>(o, in_order<Big>(_mm512_cvtepu8_epi16(_mm512_castsi512_si256(v))));
    store64<Stream>(o + 64, in_order<Big>(_mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1))));
  }
  static int64_t write(const Utf8Chars &chars, int first, int count, bool four, unsigned char *o) {
    const __m512i cp = utf8_code_points(chars, first);
    const int n = count - first < 16 ? count - first : 16;
    if (!four) {
      const __m512i units16 = _mm512_castsi256_si512(_mm512_cvtepi32_epi16(cp));
      _mm512_mask_storeu_epi16(o, low_bits32(n), in_order<Big>(units16));
      return 2 * n;
    }
    // One unit in the low half of a lane, or a pair: the first unit low, the second high.
    const __m512i x = _mm512_sub_epi32(cp, words(0x10000));
    const __m512i pair = _mm512_or_si512(
        _mm512_or_si512(_mm512_srli_epi32(x, 10), words(0xD800)),
        _mm512_slli_epi32(_mm512_or_si512(_mm512_and_si512(x, words(0x3FF)), words(0xDC00)), 16));
    const __m512i lanes = _mm512_maskz_mov_epi32(
        static_cast<__mmask16>(low_bits32(n)),
        _mm512_mask_mov_epi32(cp, _mm512_cmpge_epu32_mask(cp, words(0x10000)), pair));
    // No unit in use is 0: a code point is not NUL and a surrogate is not 0.
    const __mmask32 in_use = _mm512_test_epi16_mask(lanes, lanes);
    const int units_out = count32(in_use);
    _mm512_mask_storeu_epi16(o, low_bits32(units_out),
                             in_order<Big>(_mm512_maskz_compress_epi16(in_use, lanes)));
    return 2 * units_out;
  }
};

struct ToUtf32 {
  static constexpr int64_t kUnit = 4;
  static int64_t bytes(const Utf8Block &b) { return 4 * count64(b.leads); }
  template <bool Stream = false>
  static void ascii(__m512i v, unsigned char *o) {
    store64<Stream>(o, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(v, 0)));
    store64<Stream>(o + 64, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(v, 1)));
    store64<Stream>(o + 128, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(v, 2)));
    store64<Stream>(o + 192, _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(v, 3)));
  }
  static int64_t write(const Utf8Chars &chars, int first, int count, bool, unsigned char *o) {
    const int n = count - first < 16 ? count - first : 16;
    _mm512_mask_storeu_epi32(o, static_cast<__mmask16>(low_bits32(n)),
                             utf8_code_points(chars, first));
    return 4 * n;
  }
};

// Bytes of UTF-16 for UTF-8: 2 per character and 2 more per four-byte character. Blocks follow each
// other 64 bytes apart, so that no block waits for the place of the one before, and each byte is
// checked against the three before it, which may be in the block before: a character that runs into
// the next block is counted in its own and taken back when the next block is not plain.
int64_t count_utf8_utf16(const unsigned char *in, int64_t left, int64_t *count) {
  int64_t at = 0, total = 0, cut_at = 0, cut_weight = 0;
  __m512i before = _mm512_setzero_si512();  // the block before, as ASCII at the start
  // Byte i of the block with the k bytes before it: byte 64 + i - k of (block before, block).
  const __m512i back1 = _mm512_add_epi8(load(kTables.iota), bytes(63)),
                back2 = _mm512_add_epi8(back1, bytes(-1)),
                back3 = _mm512_add_epi8(back1, bytes(-2));
  uint64_t cut = 0;
  // Leading blocks of ASCII need no look at the bytes before them.
  while (left - at >= kBlock) {
    const __m512i v = load(in + at);
    if (_mm512_movepi8_mask(v) != 0 || _mm512_testn_epi8_mask(v, v) != 0) break;
    total += 2 * kBlock;
    at += kBlock;
  }
  while (left - at >= kBlock) {
    const __m512i v = load(in + at);
    const __m512i prev1 = _mm512_permutex2var_epi8(before, back1, v);
    const __m512i prev2 = _mm512_permutex2var_epi8(before, back2, v);
    const __m512i prev3 = _mm512_permutex2var_epi8(before, back3, v);
    const __mmask64 cont = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, bytes(0x80)), bytes(0x40));
    // Continuation bytes exactly where the leads before them ask for them.
    const __mmask64 asked = _mm512_cmpge_epu8_mask(prev1, bytes(0xC0)) |
                            _mm512_cmpge_epu8_mask(prev2, bytes(0xE0)) |
                            _mm512_cmpge_epu8_mask(prev3, bytes(0xF0));
    // NUL, leads of overlong two-byte forms (C0, C1) and of values past 0x10FFFF (F5 and above).
    const __mmask64 bad = _mm512_testn_epi8_mask(v, v) |
                          _mm512_cmpeq_epi8_mask(_mm512_and_si512(v, bytes(0xFE)), bytes(0xC0)) |
                          _mm512_cmpge_epu8_mask(v, bytes(0xF5));
    // The first continuation after E0 and F0 (overlong), ED (surrogate values) and F4 (past
    // 0x10FFFF).
    const __mmask64 below_a0 = _mm512_cmplt_epu8_mask(v, bytes(0xA0)),
                    below_90 = _mm512_cmplt_epu8_mask(v, bytes(0x90));
    const __mmask64 odd = (_mm512_cmpeq_epi8_mask(prev1, bytes(0xE0)) & below_a0) |
                          (_mm512_cmpeq_epi8_mask(prev1, bytes(0xED)) & ~below_a0) |
                          (_mm512_cmpeq_epi8_mask(prev1, bytes(0xF0)) & below_90) |
                          (_mm512_cmpeq_epi8_mask(prev1, bytes(0xF4)) & ~below_90);
    if ((cont ^ asked) != 0 || (bad | odd) != 0) break;
    const uint64_t four = _mm512_cmpge_epu8_mask(v, bytes(0xF0));
    total += 2 * (count64(~cont) + count64(four));
    // The one character, if any, that runs into the next block, and what it added.
    const uint64_t two_up = _mm512_cmpge_epu8_mask(v, bytes(0xC0)),
                   three_up = _mm512_cmpge_epu8_mask(v, bytes(0xE0));
    cut =
        (two_up & uint64_t{1} << 63) | (three_up & uint64_t{3} << 62) | (four & uint64_t{7} << 61);
    const int last = 63 - __builtin_clzll(~static_cast<uint64_t>(cont));
    cut_at = at + last;
    cut_weight = 2 + 2 * static_cast<int64_t>(four >> last & 1);
    before = v;
    at += kBlock;
  }
  if (cut != 0) {
    at = cut_at;
    total -= cut_weight;
  }
  *count += total;
  return at;
}

// ---- UTF-16 and UTF-32 to UTF-8 ----

// A plain block of 32 UTF-16 units: no zero unit, every surrogate in a pair. Returns the units
// taken (32, or 31 when the last one opens a pair), 0 when the block is not plain; `high` marks the
// first units of pairs, `low` the second.
inline int utf16_block(__m512i u, uint32_t *high, uint32_t *low) {
  if (_mm512_testn_epi16_mask(u, u) != 0) return 0;
  const __m512i top = _mm512_and_si512(u, units(0xFC00));
  *high = _mm512_cmpeq_epi16_mask(top, units(0xD800));
  *low = _mm512_cmpeq_epi16_mask(top, units(0xDC00));
  if (*low != static_cast<uint32_t>(*high << 1)) return 0;
  return (*high >> 31) != 0 ? 31 : 32;
}

template <bool Big>
KernelSpan utf16_to_utf8(const unsigned char *in, int64_t left, unsigned char *out, int64_t room) {
  KernelSpan span = {0, 0};
  while (left - span.taken >= kBlock) {
    const __m512i u = in_order<Big>(load(in + span.taken));
    uint32_t high, low;
    const int n = utf16_block(u, &high, &low);
    if (n == 0 || 2 * n == left - span.taken) break;
    unsigned char *o = out + span.written;
    if (_mm512_cmpge_epu16_mask(u, units(0x80)) == 0) {
      if (32 >= room - span.written) break;
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), _mm512_cvtepi16_epi8(u));
      span.written += 32;
    } else {
      const __m512i next =
          _mm512_permutexvar_epi16(load(kTables.iota16 + 1), u);  // unit i + 1 at i
      __m512i lanes[2];
      __mmask64 used[2];
      for (int h = 0; h < 2; ++h) {
        const __m512i unit = _mm512_cvtepu16_epi32(h == 0 ? _mm512_castsi512_si256(u)
                                                          : _mm512_extracti64x4_epi64(u, 1));
        const __m512i after = _mm512_cvtepu16_epi32(h == 0 ? _mm512_castsi512_si256(next)
                                                           : _mm512_extracti64x4_epi64(next, 1));
        const __mmask16 pair_at = static_cast<__mmask16>(high >> (16 * h));
        const __mmask16 valid =
            static_cast<__mmask16>(~(low >> (16 * h)) & (low_bits32(n) >> (16 * h)));
        // 0x10000 + (high - 0xD800) * 1024 + (low - 0xDC00)
        const __m512i cp =
            _mm512_mask_mov_epi32(unit, pair_at,
                                  _mm512_add_epi32(_mm512_slli_epi32(unit, 10),
                                                   _mm512_sub_epi32(after, words(0x35FDC00))));
        lanes[h] = utf8_lanes(cp, valid, &used[h]);
      }
      const int first = count64(used[0]), all = first + count64(used[1]);
      if (all >= room - span.written) break;
      _mm512_mask_storeu_epi8(o, low_bits64(first), _mm512_maskz_compress_epi8(used[0], lanes[0]));
      _mm512_mask_storeu_epi8(o + first, low_bits64(all - first),
                              _mm512_maskz_compress_epi8(used[1], lanes[1]));
      span.written += all;
    }
    span.taken += 2 * n;
  }
  return span;
}

// Bytes of UTF-8 for UTF-16: 1, 2 or 3 per unit outside pairs, 4 per pair (2 per unit). Blocks
// follow each other 64 bytes apart; a pair that the next block completes is counted, and its first
// unit taken back when the next block is not plain.
template <bool Big>
int64_t count_utf16_utf8(const unsigned char *in, int64_t left, int64_t *count) {
  int64_t at = 0, total = 0;
  uint32_t carry = 0;
  while (left - at >= kBlock) {
    const __m512i u = in_order<Big>(load(in + at));
    if (_mm512_testn_epi16_mask(u, u) != 0) break;
    const __m512i top = _mm512_and_si512(u, units(0xFC00));
    const uint32_t high = _mm512_cmpeq_epi16_mask(top, units(0xD800));
    const uint32_t low = _mm512_cmpeq_epi16_mask(top, units(0xDC00));
    if (low != (high << 1 | carry)) break;
    total += 32 + count32(_mm512_cmpge_epu16_mask(u, units(0x80))) +
             count32(_mm512_cmpge_epu16_mask(u, units(0x800)) & ~(high | low));
    carry = high >> 31;
    at += kBlock;
  }
  if (carry != 0) {
    at -= 2;
    total -= 2;
  }
  *count += total;
  return at;
}

// A plain block of 16 UTF-32 units: no zero unit, no surrogate value, nothing past 0x10FFFF.
inline bool utf32_block(__m512i v) {
  return _mm512_testn_epi32_mask(v, v) == 0 && _mm512_cmpge_epu32_mask(v, words(0x110000)) == 0 &&
         _mm512_cmpeq_epi32_mask(_mm512_and_si512(v, words(0xFFFFF800)), words(0xD800)) == 0;
}

KernelSpan utf32_to_utf8(const unsigned char *in, int64_t left, unsigned char *out, int64_t room) {
  KernelSpan span = {0, 0};
  while (left - span.taken > kBlock) {
    const __m512i v = load(in + span.taken);
    if (!utf32_block(v)) break;
    unsigned char *o = out + span.written;
    if (_mm512_cmpge_epu32_mask(v, words(0x80)) == 0) {
      if (16 >= room - span.written) break;
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm512_cvtepi32_epi8(v));
      span.written += 16;
      span.taken += kBlock;
      // More ASCII, four blocks at a time.
      while (left - span.taken > 4 * kBlock && room - span.written > 64) {
        const unsigned char *at = in + span.taken;
        const __m512i a = load(at), b = load(at + kBlock), c = load(at + 2 * kBlock),
                      d = load(at + 3 * kBlock);
        const __m512i least = _mm512_min_epu32(_mm512_min_epu32(a, b), _mm512_min_epu32(c, d));
        if (_mm512_cmpge_epu32_mask(_mm512_or_si512(_mm512_or_si512(a, b), _mm512_or_si512(c, d)),
                                    words(0x80)) != 0 ||
            _mm512_testn_epi32_mask(least, least) != 0)
          break;
        unsigned char *to = out + span.written;
        const __m512i parts[] = {a, b, c, d};
        for (int q = 0; q < 4; ++q)
          _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 16 * q),
                           _mm512_cvtepi32_epi8(parts[q]));
        span.taken += 4 * kBlock;
        span.written += 64;
      }
      continue;
    } else {
      __mmask64 used;
      const __m512i lanes = utf8_lanes(v, 0xFFFF, &used);
      const int n = count64(used);
      if (n >= room - span.written) break;
      _mm512_mask_storeu_epi8(o, low_bits64(n), _mm512_maskz_compress_epi8(used, lanes));
      span.written += n;
    }
    span.taken += kBlock;
  }
  return span;
}

int64_t count_utf32_utf8(const unsigned char *in, int64_t left, int64_t *count) {
  int64_t at = 0;
  while (left - at >= kBlock) {
    const __m512i v = load(in + at);
    if (!utf32_block(v)) break;
    *count += 16 + count32(_mm512_cmpge_epu32_mask(v, words(0x80))) +
              count32(_mm512_cmpge_epu32_mask(v, words(0x800))) +
              count32(_mm512_cmpge_epu32_mask(v, words(0x10000)));
    at += kBlock;
  }
  return at;
}

// ---- The kernel set ----

constexpr KernelSet kAvx512 =
    make_kernel_set("avx512", kBlock,
                    {from_utf8<ToUtf16<true>>, from_utf8<ToUtf16<false>>, from_utf8<ToUtf32>,
                     utf16_to_utf8<true>, utf16_to_utf8<false>, utf32_to_utf8, count_utf8_utf16,
                     count_utf16_utf8<true>, count_utf16_utf8<false>, count_utf32_utf8});

}  // namespace

const KernelSet *avx512_kernels() { return &kAvx512; }

}  // namespace kvarutil_str

#else

const kvarutil_str::KernelSet *kvarutil_str::avx512_kernels() { return nullptr; }

#endif
