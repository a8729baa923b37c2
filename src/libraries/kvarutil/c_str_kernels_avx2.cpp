// SPDX-License-Identifier: MIT
// Conversion and size kernels for processors with AVX2: a block is 32 bytes of source, a round of
// the UTF-8 conversion two blocks (the set's block, which the per-character path takes after a
// kernel stops). Built with those instructions enabled for this file alone (see the library's
// CMake list); nothing here runs unless the dispatch found them on the processor. Everything but
// the one entry point has internal linkage, so no function compiled for these instructions can be
// shared with code that runs elsewhere.
//
// The divisions of this file, in order: constants and shared steps; UTF-8 blocks; UTF-8 to UTF-16
// and UTF-32; UTF-16 and UTF-32 to UTF-8; the kernel set.
//
// UTF-8 is checked without branches, each byte against the three before it, and converted in the
// rounds and windows of c_str_kernel_windows_internal.h. UTF-16 and UTF-32 go to UTF-8 a
// block at a time in the narrowest form that fits the block. Every kernel writes whole vectors
// and puts back the bytes past its output that they covered. The divisions say how.
#include "kvarutil/internal/c_str_kernels_internal.h"

#include "kvarutil/internal/c_str_kernel_rules_internal.h"
#include "kvarutil/internal/c_str_kernel_windows_internal.h"

#if defined(__AVX2__) && defined(__POPCNT__)
#include <immintrin.h>

namespace kvarutil_str {
namespace {

// ---- Constants and shared steps ----

constexpr int64_t kBlock = 32;

struct Tables {
  // For four 32-bit lanes holding 0 to 4 bytes each (at their low end), the byte shuffle that packs
  // them, by n0 + 5 n1 + 25 n2 + 125 n3.
  alignas(16) unsigned char pack_bytes[625][16];
  constexpr Tables() : pack_bytes() {
    for (int index = 0; index < 625; ++index) {
      int at = 0;
      for (int lane = 0, rest = index; lane < 4; ++lane, rest /= 5) {
        for (int b = 0; b < rest % 5; ++b)
          pack_bytes[index][at++] = static_cast<unsigned char>(4 * lane + b);
      }
      while (at < 16) pack_bytes[index][at++] = 0x80;
    }
  }
};
constexpr Tables kTables;

inline __m256i load(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
inline __m128i load16(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
inline void store16(unsigned char *o, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
}
// With `Stream`, `o` is 32-byte aligned and the store goes past the cache.
template <bool Stream>
inline void store32(unsigned char *o, __m256i v) {
  if constexpr (Stream)
    _mm256_stream_si256(reinterpret_cast<__m256i *>(o), v);
  else
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), v);
}
inline __m256i bytes(int b) { return _mm256_set1_epi8(static_cast<char>(b)); }
inline __m256i units(int u) { return _mm256_set1_epi16(static_cast<short>(u)); }
inline __m256i words(uint32_t w) { return _mm256_set1_epi32(static_cast<int>(w)); }
inline uint32_t mask8(__m256i m) { return static_cast<uint32_t>(_mm256_movemask_epi8(m)); }
inline int count32(uint32_t m) { return __builtin_popcount(m); }
inline __m256i swap16(__m256i v) {
  return _mm256_or_si256(_mm256_slli_epi16(v, 8), _mm256_srli_epi16(v, 8));
}
template <bool Big>
inline __m256i in_order(__m256i v) {
  if constexpr (Big)
    return swap16(v);
  else
    return v;
}
// Lanes of 32 bits below `bound` (at most 0x7FFFFFFF).
inline __m256i below(__m256i v, uint32_t bound) { return _mm256_cmpgt_epi32(words(bound), v); }

// Writes the UTF-8 form of the code points of the lanes of `cp` (lanes of 32 bits, at most
// 0x10FFFF each) at `out`, in order; returns the bytes written, up to 32 (`out` has room for 32
// more).
inline int put_utf8(__m256i cp, unsigned char *out) {
  const __m256i low6 = words(0x3F), mark = words(0x80);
  const __m256i t1 = _mm256_or_si256(_mm256_and_si256(cp, low6), mark);
  const __m256i t2 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(cp, 6), low6), mark);
  const __m256i t3 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(cp, 12), low6), mark);
  const __m256i two_up = _mm256_xor_si256(below(cp, 0x80), words(~0u));
  const __m256i three_up = _mm256_xor_si256(below(cp, 0x800), words(~0u));
  const __m256i four = _mm256_xor_si256(below(cp, 0x10000), words(~0u));
  __m256i w = cp;
  w = _mm256_blendv_epi8(w,
                         _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(cp, 6), words(0xC0)),
                                         _mm256_slli_epi32(t1, 8)),
                         two_up);
  w = _mm256_blendv_epi8(
      w,
      _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(cp, 12), words(0xE0)),
                      _mm256_or_si256(_mm256_slli_epi32(t2, 8), _mm256_slli_epi32(t1, 16))),
      three_up);
  w = _mm256_blendv_epi8(
      w,
      _mm256_or_si256(
          _mm256_or_si256(_mm256_srli_epi32(cp, 18), words(0xF0)),
          _mm256_or_si256(_mm256_slli_epi32(t3, 8),
                          _mm256_or_si256(_mm256_slli_epi32(t2, 16), _mm256_slli_epi32(t1, 24)))),
      four);
  // Lengths 1 to 4 (the masks are -1 per class).
  const __m256i n =
      _mm256_sub_epi32(_mm256_sub_epi32(words(1), two_up), _mm256_add_epi32(three_up, four));
  // Per lane of 128 bits: n0 + 5 n1 + 25 n2 + 125 n3 and n0 + n1 + n2 + n3.
  const __m256i weighted = _mm256_mullo_epi32(n, _mm256_setr_epi32(1, 5, 25, 125, 1, 5, 25, 125));
  const __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(weighted, n), _mm256_setzero_si256());
  const uint32_t s0 = static_cast<uint32_t>(_mm256_extract_epi32(sums, 0)),
                 s1 = static_cast<uint32_t>(_mm256_extract_epi32(sums, 4));
  const uint32_t len0 = static_cast<uint32_t>(_mm256_extract_epi32(sums, 1)),
                 len1 = static_cast<uint32_t>(_mm256_extract_epi32(sums, 5));
  const __m256i shuffle = _mm256_inserti128_si256(
      _mm256_castsi128_si256(load16(kTables.pack_bytes[s0])), load16(kTables.pack_bytes[s1]), 1);
  const __m256i packed = _mm256_shuffle_epi8(w, shuffle);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(packed));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + len0), _mm256_extracti128_si256(packed, 1));
  return static_cast<int>(len0 + len1);
}

// ---- UTF-8 blocks ----

// Two blocks of ASCII without NUL.
inline bool ascii_blocks(__m256i v0, __m256i v1) {
  const __m256i nul = _mm256_cmpeq_epi8(_mm256_min_epu8(v0, v1), _mm256_setzero_si256());
  return mask8(_mm256_or_si256(_mm256_or_si256(v0, v1), nul)) == 0;
}

// Bytes from `bound` up.
inline __m256i at_least(__m256i v, int bound) {
  return _mm256_cmpeq_epi8(_mm256_max_epu8(v, bytes(bound)), v);
}

// What the check of a block of 32 bytes of UTF-8 finds, given the block before it (zero, as ASCII,
// when it starts at a character): all ones in `wrong` where a byte breaks the rules of plain text
// with the three bytes before it, and the masks of the continuation bytes and of the leads of two
// bytes and more, three and more and four.
struct Utf8Check {
  __m256i wrong;
  uint32_t conts, two_up, three_up, four;
};

inline Utf8Check check_utf8(__m256i v, __m256i before) {
  // Byte i of the block with the k bytes before it.
  const __m256i joint = _mm256_permute2x128_si256(before, v, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(v, joint, 15), prev2 = _mm256_alignr_epi8(v, joint, 14),
                prev3 = _mm256_alignr_epi8(v, joint, 13);
  const __m256i cont = _mm256_cmpgt_epi8(bytes(-64), v);
  // Continuation bytes exactly where the leads before them ask for them.
  const __m256i asked = _mm256_or_si256(
      _mm256_or_si256(at_least(prev1, 0xC0), at_least(prev2, 0xE0)), at_least(prev3, 0xF0));
  // NUL, leads of overlong two-byte forms (C0, C1) and of values past 0x10FFFF (F5 and above).
  const __m256i bad = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_setzero_si256()),
                      _mm256_cmpeq_epi8(_mm256_and_si256(v, bytes(0xFE)), bytes(0xC0))),
      at_least(v, 0xF5));
  // The first continuation after E0 and F0 (overlong), ED (surrogate values) and F4 (past
  // 0x10FFFF).
  const __m256i from_a0 = at_least(v, 0xA0), from_90 = at_least(v, 0x90);
  const __m256i odd = _mm256_or_si256(
      _mm256_or_si256(_mm256_andnot_si256(from_a0, _mm256_cmpeq_epi8(prev1, bytes(0xE0))),
                      _mm256_and_si256(from_a0, _mm256_cmpeq_epi8(prev1, bytes(0xED)))),
      _mm256_or_si256(_mm256_andnot_si256(from_90, _mm256_cmpeq_epi8(prev1, bytes(0xF0))),
                      _mm256_and_si256(from_90, _mm256_cmpeq_epi8(prev1, bytes(0xF4)))));
  return {_mm256_or_si256(_mm256_xor_si256(cont, asked), _mm256_or_si256(bad, odd)), mask8(cont),
          mask8(at_least(v, 0xC0)), mask8(at_least(v, 0xE0)), mask8(at_least(v, 0xF0))};
}

// ---- UTF-8 to UTF-16 and UTF-32 ----
//
// A round takes 64 bytes of source, checks them for being plain and converts their characters in
// the windows of c_str_kernel_windows_internal.h, or eight at a time when all are of three bytes.
// The bytes past the round's output that its stores overwrite are read before the round and put
// back after it.

template <bool Big>
struct ToUtf16 : Utf16Rounds<Big> {
  static void eight(__m256i cp, unsigned char *o) {
    store16(o, _mm256_castsi256_si128(
                   in_order<Big>(_mm256_permute4x64_epi64(_mm256_packus_epi32(cp, cp), 0x08))));
  }
  template <bool Stream = false>
  static void ascii(const unsigned char *at, unsigned char *o) {
    for (int half = 0; half < 2; ++half) {
      const __m128i low = load16(at + 32 * half), high = load16(at + 32 * half + 16);
      store32<Stream>(o + 64 * half, in_order<Big>(_mm256_cvtepu8_epi16(low)));
      store32<Stream>(o + 64 * half + 32, in_order<Big>(_mm256_cvtepu8_epi16(high)));
    }
  }
};

struct ToUtf32 : Utf32Rounds {
  // Writes eight code points below 0x10000 at `o`.
  static void eight(__m256i cp, unsigned char *o) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), cp);
  }
  template <bool Stream = false>
  static void ascii(const unsigned char *at, unsigned char *o) {
    for (int part = 0; part < 8; ++part)
      store32<Stream>(
          o + 32 * part,
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(at + 8 * part))));
  }
};

// The AVX2 level's steps of the rounds (see utf8_rounds).
struct Avx2Rounds {
  static constexpr int64_t kAlign = 32;
  static bool is_ascii(const unsigned char *at) { return ascii_blocks(load(at), load(at + 32)); }
  static Utf8Round round(const unsigned char *at, uint64_t *wide) {
    const __m256i v0 = load(at), v1 = load(at + 32);
    const Utf8Check a = check_utf8(v0, _mm256_setzero_si256()), b = check_utf8(v1, v0);
    const __m256i wrong = _mm256_or_si256(a.wrong, b.wrong);
    if (_mm256_testz_si256(wrong, wrong) == 0) return {0, 0, 0};
    const auto join = [](uint32_t low, uint32_t high) { return uint64_t{high} << 32 | low; };
    return round_of(join(a.conts, b.conts), join(a.two_up, b.two_up), join(a.three_up, b.three_up),
                    join(a.four, b.four), wide);
  }
  // Converts a round of 21 characters of three bytes, eight at a time from two windows of 12
  // bytes side by side (the last eight take three characters' worth from past the round, whose
  // output falls in the bytes put back after the round).
  template <class Target>
  static bool three_byte_round(const unsigned char *at, unsigned char *o) {
    // Lane k of 32 bits: the bytes of character k from its last.
    const __m256i gather = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1, 2,
                                            1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    for (int step = 0; step < 3; ++step) {
      const unsigned char *p = at + 24 * step;
      const __m256i v =
          _mm256_inserti128_si256(_mm256_castsi128_si256(load16(p)), load16(p + 12), 1);
      const __m256i lanes = _mm256_and_si256(_mm256_shuffle_epi8(v, gather), words(0x0F3F3F));
      const __m256i cp =
          _mm256_madd_epi16(_mm256_maddubs_epi16(lanes, units(0x4001)), words(0x10000001));
      Target::eight(cp, o + step * 8 * Target::kUnit);
    }
    return true;
  }
};

template <class Target>
KernelSpan from_utf8(const unsigned char *in, int64_t left, unsigned char *out, int64_t room) {
  return utf8_rounds<Avx2Rounds, Target>(in, left, out, room);
}

// Bytes of UTF-16 for UTF-8: 2 per character and 2 more per four-byte character. Blocks follow each
// other 32 bytes apart, so that no block waits for the place of the one before, and each byte is
// checked against the three before it, which may be in the block before: a character that runs into
// the next block is counted in its own and taken back when the next block is not plain.
int64_t count_utf8_utf16(const unsigned char *in, int64_t left, int64_t *count) {
  int64_t at = 0, total = 0, cut_at = 0, cut_weight = 0;
  // Leading blocks of ASCII need no look at the bytes before them.
  while (left - at >= 2 * kBlock && ascii_blocks(load(in + at), load(in + at + kBlock))) {
    total += 4 * kBlock;
    at += 2 * kBlock;
  }
  __m256i before = _mm256_setzero_si256();  // the block before, as ASCII at the start
  uint32_t cut = 0;
  while (left - at >= kBlock) {
    const __m256i v = load(in + at);
    const Utf8Check c = check_utf8(v, before);
    if (_mm256_testz_si256(c.wrong, c.wrong) == 0) break;
    total += 2 * (kBlock - count32(c.conts) + count32(c.four));
    // The one character, if any, that runs into the next block, and what it added.
    cut = (c.two_up & 1u << 31) | (c.three_up & 3u << 30) | (c.four & 7u << 29);
    const int last = 31 - __builtin_clz(~c.conts);
    cut_at = at + last;
    cut_weight = 2 + 2 * static_cast<int64_t>(c.four >> last & 1);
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
//
// A block of 16 UTF-16 units is converted in the narrowest of three forms that fits it: ASCII
// packed; units without surrogates as one to three bytes in lanes of 32 bits, packed by a table of
// the lengths of four lanes (put_one_to_three); or any units the same way with each unit of a pair
// giving two of its character's four bytes (put_units), which needs no look at a pair as a whole,
// so that blocks follow each other 32 bytes apart and a pair may span two. The third form alone
// for every block measured 12-15% slower on Chinese and Japanese text; a form for units below
// 0x800 alone measured slower on mixed text, its branch mispredicted more often than it saves.
// UTF-32 takes the second form, or the UTF-8 of its code points (put_utf8) in a block with
// characters from 0x10000 on. The forms write whole vectors; the bytes past the block's output
// that they overwrite are read before and put back after.

struct PackTables {
  // For four lanes of 32 bits holding one to three bytes in order, by the lengths less one (two
  // bits each): the shuffle that packs them.
  alignas(16) unsigned char three[256][16];
  // The four bits of a nibble spread to every other bit.
  uint8_t spread[16];
  constexpr PackTables() : three(), spread() {
    for (int lanes = 0; lanes < 256; ++lanes) {
      int at = 0;
      for (int k = 0; k < 4; ++k) {
        const int length = 1 + (lanes >> (2 * k) & 3);
        for (int b = 0; b < length && b < 3; ++b)
          three[lanes][at++] = static_cast<unsigned char>(4 * k + b);
      }
      while (at < 16) three[lanes][at++] = 0x80;
    }
    for (int nibble = 0; nibble < 16; ++nibble) {
      for (int bit = 0; bit < 4; ++bit)
        spread[nibble] = static_cast<uint8_t>(spread[nibble] | (nibble >> bit & 1) << (2 * bit));
    }
  }
};
constexpr PackTables kPack;

// Writes the four lanes of 32 bits of `quarter`, each holding one to three bytes in order, packed
// at `o`: `two_up` has bit 2k set when lane k holds two bytes or more, `three` when it holds three.
// Returns the bytes written; the store runs up to 12 bytes past them.
inline int pack_quarter(__m128i quarter, uint32_t two_up, uint32_t three, unsigned char *o) {
  store16(o, _mm_shuffle_epi8(quarter, load16(kPack.three[two_up + three])));
  return 4 + count32(two_up) + count32(three);
}

// Writes 8 code points below 0x10000 and outside the surrogates (lanes of 32 bits) at `o`;
// returns the bytes written.
inline int put_one_to_three(__m256i x, unsigned char *o) {
  const __m256i low6 = words(0x3F), mark = words(0x80);
  const __m256i last = _mm256_or_si256(_mm256_and_si256(x, low6), mark);
  const __m256i two = _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(x, 6), words(0xC0)),
                                      _mm256_slli_epi32(last, 8));
  const __m256i three = _mm256_or_si256(
      _mm256_or_si256(_mm256_srli_epi32(x, 12), words(0xE0)),
      _mm256_or_si256(
          _mm256_slli_epi32(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(x, 6), low6), mark),
                            8),
          _mm256_slli_epi32(last, 16)));
  const __m256i from_80 = _mm256_cmpgt_epi32(x, words(0x7F)),
                from_800 = _mm256_cmpgt_epi32(x, words(0x7FF));
  const __m256i lanes = _mm256_blendv_epi8(_mm256_blendv_epi8(x, two, from_80), three, from_800);
  const auto lanes_of = [](__m256i m) {
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(m)));
  };
  const uint32_t a = lanes_of(from_80), b = lanes_of(from_800);
  const int first =
      pack_quarter(_mm256_castsi256_si128(lanes), kPack.spread[a & 0xF], kPack.spread[b & 0xF], o);
  return first + pack_quarter(_mm256_extracti128_si256(lanes, 1), kPack.spread[a >> 4],
                              kPack.spread[b >> 4], o + first);
}

// Writes the 16 units of `u` at `o` as UTF-8, each unit one to three bytes: a unit outside the
// pairs its own UTF-8; the first unit of a pair (where `is_high`) the first two bytes of its
// character, the second unit (where `is_low`) the last two. `u` holds no zero unit and no
// surrogate out of a pair, but may start with a pair's second unit, whose first unit ends the block
// `before`, and may end with a first unit.
__attribute__((always_inline)) inline void put_units(__m256i u, __m256i before, __m256i is_high,
                                                     __m256i is_low, unsigned char *o) {
  const __m256i low6 = units(0x3F), mark = units(0x80), zero = _mm256_setzero_si256();
  // Unit i - 1 beside unit i.
  const __m256i prev = _mm256_alignr_epi8(u, _mm256_permute2x128_si256(before, u, 0x21), 14);
  // The last byte of every form (the low six bits) and the one before it of three bytes.
  const __m256i last = _mm256_or_si256(_mm256_and_si256(u, low6), mark);
  const __m256i middle = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(u, 6), low6), mark);
  // The first two bytes of each form, the first one low: three bytes; two bytes; one byte; a
  // pair's first unit, whose character is v = (u & 0x3FF) + 0x40 above its low ten bits; its
  // second unit, whose first byte holds the first unit's low two bits and its own high four of ten.
  const __m256i three = _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi16(u, 12), units(0xE0)),
                                        _mm256_slli_epi16(middle, 8));
  const __m256i two = _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi16(u, 6), units(0xC0)),
                                      _mm256_slli_epi16(last, 8));
  const __m256i v = _mm256_add_epi16(_mm256_and_si256(u, units(0x3FF)), units(0x40));
  const __m256i first = _mm256_or_si256(
      _mm256_or_si256(_mm256_srli_epi16(v, 8), units(0xF0)),
      _mm256_slli_epi16(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 2), low6), mark), 8));
  const __m256i second =
      _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(middle, units(0x8F)),
                                      _mm256_slli_epi16(_mm256_and_si256(prev, units(3)), 4)),
                      _mm256_slli_epi16(last, 8));
  const __m256i one = _mm256_cmpeq_epi16(_mm256_and_si256(u, units(0xFF80)), zero);
  const __m256i up_to_two = _mm256_cmpeq_epi16(_mm256_and_si256(u, units(0xF800)), zero);
  const __m256i leading = _mm256_blendv_epi8(
      _mm256_blendv_epi8(_mm256_blendv_epi8(_mm256_blendv_epi8(three, two, up_to_two), u, one),
                         second, is_low),
      first, is_high);
  // Lanes of 32 bits, units 0 to 3 and 8 to 11 in `a`, 4 to 7 and 12 to 15 in `b`; masks of the
  // lanes of two bytes and more and of three bytes, two bits per unit.
  const __m256i a = _mm256_unpacklo_epi16(leading, last), b = _mm256_unpackhi_epi16(leading, last);
  const uint32_t two_up = ~mask8(one) & 0x55555555,
                 three_bytes =
                     ~mask8(_mm256_or_si256(up_to_two, _mm256_or_si256(is_high, is_low))) &
                     0x55555555;
  const __m128i quarters[] = {_mm256_castsi256_si128(a), _mm256_castsi256_si128(b),
                              _mm256_extracti128_si256(a, 1), _mm256_extracti128_si256(b, 1)};
  for (int q = 0; q < 4; ++q)
    o += pack_quarter(quarters[q], two_up >> (8 * q) & 0xFF, three_bytes >> (8 * q) & 0xFF, o);
}

template <bool Big>
KernelSpan utf16_to_utf8(const unsigned char *in, int64_t left, unsigned char *out, int64_t room) {
  constexpr int64_t kOverrun = 16;
  KernelSpan span = {0, 0};
  const __m256i zero = _mm256_setzero_si256();
  // Blocks follow each other 32 bytes apart, so that no block waits for the place of the one
  // before: a pair that a block cuts off is finished in the next, the first unit's two bytes by
  // the first block and the second unit's by the next. `carry` is set when the block before ended
  // with a first unit; `first_place` holds the bytes that its two bytes of output replaced, to put
  // back when the kernel stops there.
  uint32_t carry = 0;
  uint16_t first_place = 0;
  __m256i before = zero;
  while (left - span.taken > kBlock) {
    const __m256i u = in_order<Big>(load(in + span.taken));
    // Two mask bits per unit.
    if (mask8(_mm256_cmpeq_epi16(u, zero)) != 0) break;
    const __m256i top = _mm256_and_si256(u, units(0xFC00));
    const __m256i is_high = _mm256_cmpeq_epi16(top, units(0xD800)),
                  is_low = _mm256_cmpeq_epi16(top, units(0xDC00));
    const uint32_t high = mask8(is_high), low = mask8(is_low);
    if (low != (high << 2 | carry)) break;
    unsigned char *o = out + span.written;
    const uint32_t wide = ~mask8(_mm256_cmpeq_epi16(_mm256_and_si256(u, units(0xFF80)), zero));
    if (wide == 0) {
      if (16 >= room - span.written) break;
      store16(o, _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(u, u), 0x08)));
      span.written += 16;
      span.taken += 32;
      // More ASCII, two blocks at a time.
      while (left - span.taken > 2 * kBlock && room - span.written > kBlock) {
        const __m256i a = in_order<Big>(load(in + span.taken)),
                      b = in_order<Big>(load(in + span.taken + kBlock));
        const __m256i odd = _mm256_or_si256(_mm256_and_si256(_mm256_or_si256(a, b), units(0xFF80)),
                                            _mm256_cmpeq_epi16(_mm256_min_epu16(a, b), zero));
        if (_mm256_testz_si256(odd, odd) == 0) break;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + span.written),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
        span.taken += 2 * kBlock;
        span.written += kBlock;
      }
      continue;
    }
    const uint32_t from_800 = ~mask8(_mm256_cmpeq_epi16(_mm256_and_si256(u, units(0xF800)), zero));
    const int64_t bytes_out = 16 + (count32(wide) + count32(from_800 & ~(high | low))) / 2;
    if (bytes_out + kOverrun > room - span.written) break;
    // The bytes past the output that the stores may overwrite, and those of a first unit last.
    alignas(16) unsigned char kept[kOverrun];
    __builtin_memcpy(kept, o + bytes_out, kOverrun);
    __builtin_memcpy(&first_place, o + bytes_out - 2, 2);
    if ((high | low) == 0) {
      const int first = put_one_to_three(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(u)), o);
      put_one_to_three(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(u, 1)), o + first);
    } else {
      put_units(u, before, is_high, is_low, o);
    }
    __builtin_memcpy(o + bytes_out, kept, kOverrun);
    span.written += bytes_out;
    span.taken += kBlock;
    carry = high >> 30;
    before = u;
  }
  if (carry != 0) {
    span.taken -= 2;
    span.written -= 2;
    __builtin_memcpy(out + span.written, &first_place, 2);
  }
  return span;
}

// Bytes of UTF-8 for UTF-16: 1, 2 or 3 per unit outside pairs, 4 per pair (2 per unit). Blocks
// follow each other 32 bytes apart; a pair that the next block completes is counted, and its first
// unit taken back when the next block is not plain. Masks have two bits per unit.
template <bool Big>
int64_t count_utf16_utf8(const unsigned char *in, int64_t left, int64_t *count) {
  int64_t at = 0, total = 0;
  uint32_t carry = 0;
  while (left - at >= kBlock) {
    const __m256i u = in_order<Big>(load(in + at));
    if (mask8(_mm256_cmpeq_epi16(u, _mm256_setzero_si256())) != 0) break;
    const __m256i top = _mm256_and_si256(u, units(0xFC00));
    const uint32_t high = mask8(_mm256_cmpeq_epi16(top, units(0xD800)));
    const uint32_t low = mask8(_mm256_cmpeq_epi16(top, units(0xDC00)));
    if (low != (high << 2 | carry)) break;
    const uint32_t one =
        mask8(_mm256_cmpeq_epi16(_mm256_and_si256(u, units(0xFF80)), _mm256_setzero_si256()));
    const uint32_t up_to_two =
        mask8(_mm256_cmpeq_epi16(_mm256_and_si256(u, units(0xF800)), _mm256_setzero_si256()));
    total += 16 + (count32(~one) + count32(~up_to_two & ~(high | low))) / 2;
    carry = high >> 30;
    at += kBlock;
  }
  if (carry != 0) {
    at -= 2;
    total -= 2;
  }
  *count += total;
  return at;
}

// A plain block of 8 UTF-32 units: no zero unit, no surrogate value, nothing past 0x10FFFF.
inline bool utf32_block(__m256i v) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bad = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi32(v, zero),
                      _mm256_xor_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(v, words(0x10FFFF)), v),
                                       words(~0u))),
      _mm256_cmpeq_epi32(_mm256_and_si256(v, words(0xFFFFF800)), words(0xD800)));
  return _mm256_testz_si256(bad, bad) != 0;
}

KernelSpan utf32_to_utf8(const unsigned char *in, int64_t left, unsigned char *out, int64_t room) {
  constexpr int64_t kOverrun = 16;
  const auto lanes = [](__m256i m) {
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(m)));
  };
  KernelSpan span = {0, 0};
  for (bool ascii = true; left - span.taken > kBlock;) {
    // ASCII, four blocks at a time, at the start and after a block of ASCII.
    while (ascii && left - span.taken > 4 * kBlock && room - span.written > kBlock) {
      const unsigned char *at = in + span.taken;
      const __m256i a = load(at), b = load(at + kBlock), c = load(at + 2 * kBlock),
                    d = load(at + 3 * kBlock);
      const __m256i odd = _mm256_or_si256(
          _mm256_and_si256(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)),
                           words(0xFFFFFF80)),
          _mm256_cmpeq_epi32(_mm256_min_epu32(_mm256_min_epu32(a, b), _mm256_min_epu32(c, d)),
                             _mm256_setzero_si256()));
      if (_mm256_testz_si256(odd, odd) == 0) break;
      const __m256i packed =
          _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
      _mm256_storeu_si256(
          reinterpret_cast<__m256i *>(out + span.written),
          _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
      span.taken += 4 * kBlock;
      span.written += kBlock;
    }
    if (left - span.taken <= kBlock) break;
    const __m256i v = load(in + span.taken);
    if (!utf32_block(v)) break;
    const uint32_t from_80 = lanes(_mm256_cmpgt_epi32(v, words(0x7F))),
                   from_800 = lanes(_mm256_cmpgt_epi32(v, words(0x7FF))),
                   from_10000 = lanes(_mm256_cmpgt_epi32(v, words(0xFFFF)));
    ascii = from_80 == 0;
    const int64_t bytes_out = 8 + count32(from_80) + count32(from_800) + count32(from_10000);
    if (bytes_out + kOverrun > room - span.written) break;
    unsigned char *o = out + span.written;
    // The bytes past the output that the stores may overwrite.
    alignas(16) unsigned char kept[kOverrun];
    __builtin_memcpy(kept, o + bytes_out, kOverrun);
    if (from_10000 == 0)
      put_one_to_three(v, o);
    else
      put_utf8(v, o);
    __builtin_memcpy(o + bytes_out, kept, kOverrun);
    span.written += bytes_out;
    span.taken += kBlock;
  }
  return span;
}

int64_t count_utf32_utf8(const unsigned char *in, int64_t left, int64_t *count) {
  int64_t at = 0;
  while (left - at >= kBlock) {
    const __m256i v = load(in + at);
    if (!utf32_block(v)) break;
    const auto lanes = [](__m256i m) {
      return count32(static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(m))));
    };
    *count += 32 - lanes(below(v, 0x80)) - lanes(below(v, 0x800)) - lanes(below(v, 0x10000));
    at += kBlock;
  }
  return at;
}

// ---- The kernel set ----

constexpr KernelSet kAvx2 =
    make_kernel_set("avx2", 2 * kBlock,
                    {from_utf8<ToUtf16<true>>, from_utf8<ToUtf16<false>>, from_utf8<ToUtf32>,
                     utf16_to_utf8<true>, utf16_to_utf8<false>, utf32_to_utf8, count_utf8_utf16,
                     count_utf16_utf8<true>, count_utf16_utf8<false>, count_utf32_utf8});

}  // namespace

const KernelSet *avx2_kernels() { return &kAvx2; }

}  // namespace kvarutil_str

#else

const kvarutil_str::KernelSet *kvarutil_str::avx2_kernels() { return nullptr; }

#endif
