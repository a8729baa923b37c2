// SPDX-License-Identifier: MIT
// Conversion and size kernels for processors with AVX2: a block is 32 bytes of source. Built with
// those instructions enabled for this file alone (see the library's CMake list); nothing here runs
// unless the dispatch found them on the processor. Everything but the one entry point has internal
// linkage, so no function compiled for these instructions can be shared with code that runs
// elsewhere.
//
// The divisions of this file, in order: constants and shared steps; UTF-8 blocks; UTF-8 to UTF-16
// and UTF-32; UTF-16 and UTF-32 to UTF-8; the kernel set.
//
// The method is the one of the AVX-512 kernels (c_str_kernels_avx512.cpp) without their compression
// and cross-lane permutation: the positions of a block's characters are listed through a table of
// the set bits of each byte of a mask, a character's bytes are gathered with two in-lane byte
// shuffles, and the UTF-8 bytes of four code points are packed with one shuffle from a table
// indexed by their four lengths. Each block's output is put together in a small buffer and copied
// out with exactly its length, so that nothing is written past what the conversion has written.
#include "kvarutil/c_str_kernels_internal.h"

#include "kvarutil/c_str_kernel_rules_internal.h"

#if defined(__AVX2__) && defined(__POPCNT__)
#include <immintrin.h>

namespace kvarutil_str {
namespace {

// ---- Constants and shared steps ----

constexpr int64_t kBlock = 32;

struct Tables {
  // The offsets of the set bits of a byte, lowest first.
  uint64_t bit_offsets[256];
  // For four 32-bit lanes holding 0 to 4 bytes each (at their low end), the byte shuffle that packs
  // them, by n0 + 5 n1 + 25 n2 + 125 n3.
  alignas(16) unsigned char pack_bytes[625][16];
  // For four 32-bit lanes holding one 16-bit unit or two, the shuffle that packs the units, by the
  // lanes that hold two (bit j for lane j).
  alignas(16) unsigned char pack_units[16][16];
  constexpr Tables() : bit_offsets(), pack_bytes(), pack_units() {
    for (int m = 0; m < 256; ++m) {
      int n = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if ((m >> bit & 1) != 0) bit_offsets[m] |= static_cast<uint64_t>(bit) << (8 * n++);
      }
    }
    for (int index = 0; index < 625; ++index) {
      int at = 0;
      for (int lane = 0, rest = index; lane < 4; ++lane, rest /= 5) {
        for (int b = 0; b < rest % 5; ++b)
          pack_bytes[index][at++] = static_cast<unsigned char>(4 * lane + b);
      }
      while (at < 16) pack_bytes[index][at++] = 0x80;
    }
    for (int pairs = 0; pairs < 16; ++pairs) {
      int at = 0;
      for (int lane = 0; lane < 4; ++lane) {
        for (int unit = 0; unit < ((pairs >> lane & 1) != 0 ? 2 : 1); ++unit) {
          pack_units[pairs][at++] = static_cast<unsigned char>(4 * lane + 2 * unit);
          pack_units[pairs][at++] = static_cast<unsigned char>(4 * lane + 2 * unit + 1);
        }
      }
      while (at < 16) pack_units[pairs][at++] = 0x80;
    }
  }
};
constexpr Tables kTables;

inline __m256i load(const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
inline __m128i load16(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
inline __m256i bytes(int b) { return _mm256_set1_epi8(static_cast<char>(b)); }
inline __m256i units(int u) { return _mm256_set1_epi16(static_cast<short>(u)); }
inline __m256i words(uint32_t w) { return _mm256_set1_epi32(static_cast<int>(w)); }
inline uint32_t mask8(__m256i m) { return static_cast<uint32_t>(_mm256_movemask_epi8(m)); }
inline int count32(uint32_t m) { return __builtin_popcount(m); }
// Bytes taken as signed values from `low` to `high`.
inline __m256i signed_in(__m256i v, int low, int high) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(v, bytes(low - 1)),
                          _mm256_cmpgt_epi8(bytes(high + 1), v));
}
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
// The same 128 bits in both lanes.
inline __m256i both_lanes(__m128i v) { return _mm256_broadcastsi128_si256(v); }

// Writes the UTF-8 form of the code points of the lanes of `valid` (lanes of 32 bits, all ones or
// zero; at most 0x10FFFF each) at `out`, in order; returns the bytes written, up to 32 (`out` has
// room for 32 more).
inline int put_utf8(__m256i cp, __m256i valid, unsigned char *out) {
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
  // Lengths 1 to 4 (the masks are -1 per class), 0 outside `valid`.
  const __m256i n = _mm256_and_si256(valid, _mm256_sub_epi32(_mm256_sub_epi32(words(1), two_up),
                                                             _mm256_add_epi32(three_up, four)));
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

using Utf8Block = Utf8Plain<uint32_t>;

// The plain characters of a block of UTF-8 (see plain_utf8).
inline Utf8Block utf8_block(__m256i v) {
  if (mask8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())) != 0) return {0, 0, 0};
  const uint32_t ascii = ~mask8(v);
  if (ascii == ~0u) return {ascii, 0, 32};
  // Bytes as signed values: continuation bytes -128 to -65, C2 to DF -62 to -33, E0 to EF -32 to
  // -17, F0 to F4 -16 to -12.
  Utf8Masks<uint32_t> m;
  m.ascii = ascii;
  m.cont = mask8(_mm256_cmpgt_epi8(bytes(-64), v));
  m.two = mask8(signed_in(v, -62, -33));
  m.three = mask8(signed_in(v, -32, -17));
  m.four = mask8(signed_in(v, -16, -12));
  m.e0 = mask8(_mm256_cmpeq_epi8(v, bytes(0xE0)));
  m.ed = mask8(_mm256_cmpeq_epi8(v, bytes(0xED)));
  m.f0 = mask8(_mm256_cmpeq_epi8(v, bytes(0xF0)));
  m.f4 = mask8(_mm256_cmpeq_epi8(v, bytes(0xF4)));
  m.below_a0 = mask8(_mm256_cmpgt_epi8(bytes(-96), v)) | ascii;
  m.below_90 = mask8(_mm256_cmpgt_epi8(bytes(-112), v)) | ascii;
  return plain_utf8(m);
}

// The block's bytes with their marks cleared: the bits that each byte adds to its code point.
inline __m256i utf8_payload(__m256i v) {
  const __m256i high4 = _mm256_and_si256(_mm256_srli_epi16(v, 4), bytes(0x0F));
  const __m256i value_bits =
      both_lanes(_mm_setr_epi8(0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x3F, 0x3F, 0x3F,
                               0x3F, 0x1F, 0x1F, 0x0F, 0x07));
  return _mm256_and_si256(v, _mm256_shuffle_epi8(value_bits, high4));
}

// The characters of a plain block of UTF-8 that end in one of its 8-byte parts, up to 8: where each
// ends (a byte each, the first lowest) and where the character before each ends.
struct Utf8Group {
  uint64_t at;
  uint64_t previous;
  int count;
};

// The group of part `part` of a block whose characters end where `ends` has bits.
inline Utf8Group utf8_group(uint32_t ends, int part) {
  const uint32_t mine = ends >> (8 * part) & 0xFF, before = ends & ((1u << (8 * part)) - 1);
  const uint64_t at = kTables.bit_offsets[mine] + 0x0808080808080808u * static_cast<uint64_t>(part);
  // The end before the first character: the last one of the parts before, or -1.
  const uint64_t last_before =
      before == 0 ? 0xFF : static_cast<uint64_t>(31 - __builtin_clz(before));
  return {at, at << 8 | last_before, count32(mine)};
}

// The code points of a group's characters (lanes past its count are garbage).
inline __m256i utf8_code_points(__m256i payload, const Utf8Group &g) {
  // Byte k of lane j: character j's k-th byte from its end, and whether the character has one.
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4,
                                          4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
  const __m256i k = _mm256_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0,
                                     1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3);
  const __m128i at8 = _mm_cvtsi64_si128(static_cast<long long>(g.at));
  const __m128i lengths8 = _mm_sub_epi8(at8, _mm_cvtsi64_si128(static_cast<long long>(g.previous)));
  const __m256i at = _mm256_shuffle_epi8(_mm256_broadcastq_epi64(at8), spread);
  const __m256i length = _mm256_shuffle_epi8(_mm256_broadcastq_epi64(lengths8), spread);
  const __m256i own = _mm256_cmpgt_epi8(length, k);
  const __m256i index =
      _mm256_or_si256(_mm256_sub_epi8(at, k), _mm256_andnot_si256(own, bytes(0x80)));
  const __m256i low = _mm256_shuffle_epi8(both_lanes(_mm256_castsi256_si128(payload)), index);
  const __m256i high = _mm256_shuffle_epi8(both_lanes(_mm256_extracti128_si256(payload, 1)), index);
  const __m256i q = _mm256_blendv_epi8(low, high, _mm256_cmpgt_epi8(index, bytes(15)));
  // q0 + q1 * 64 + q2 * 4096 + q3 * 262144
  return _mm256_madd_epi16(_mm256_maddubs_epi16(q, units(0x4001)), words(0x10000001));
}

// ---- UTF-8 to UTF-16 and UTF-32 ----

// Walks the plain blocks of UTF-8 for a conversion kernel: `Target::bytes(block)` gives the output
// bytes of a block, `Target::ascii(v, out)` writes a block of 32 ASCII characters and
// `Target::write(cp, count, four, out)` the `count` code points of a group (`four` when the block
// has four-byte characters) into the block's buffer, returning the bytes they take there.
template <class Target>
KernelSpan from_utf8(const unsigned char *in, int64_t left, unsigned char *out, int64_t room) {
  KernelSpan span = {0, 0};
  alignas(32) unsigned char buffer[32 * 4 + 32];
  while (left - span.taken >= kBlock) {
    const __m256i v = load(in + span.taken);
    const Utf8Block b = utf8_block(v);
    if (b.taken == 0 || b.taken == left - span.taken) break;
    const int64_t bytes_out = Target::bytes(b);
    if (bytes_out >= room - span.written) break;
    unsigned char *o = out + span.written;
    if (b.leads == ~0u) {
      Target::ascii(v, o);
    } else {
      const __m256i payload = utf8_payload(v);
      const uint32_t ends = b.leads >> 1 | 1u << (b.taken - 1);
      int at = 0;
      for (int part = 0; part < 4; ++part) {
        const Utf8Group g = utf8_group(ends, part);
        if (g.count != 0)
          at += Target::write(utf8_code_points(payload, g), g.count, b.four != 0, buffer + at);
      }
      __builtin_memcpy(o, buffer, static_cast<size_t>(bytes_out));
    }
    span.taken += b.taken;
    span.written += bytes_out;
  }
  return span;
}

template <bool Big>
struct ToUtf16 {
  static int64_t bytes(const Utf8Block &b) { return 2 * (count32(b.leads) + count32(b.four)); }
  static void ascii(__m256i v, unsigned char *o) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o),
                        in_order<Big>(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(v))));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + 32),
                        in_order<Big>(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1))));
  }
  static int write(__m256i cp, int count, bool four, unsigned char *o) {
    if (!four) {
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(cp, cp), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o),
                       _mm256_castsi256_si128(in_order<Big>(packed)));
      return 2 * count;
    }
    // One unit in the low half of a lane, or a pair: the first unit low, the second high.
    const __m256i x = _mm256_sub_epi32(cp, words(0x10000));
    const __m256i pair = _mm256_or_si256(
        _mm256_or_si256(_mm256_srli_epi32(x, 10), words(0xD800)),
        _mm256_slli_epi32(_mm256_or_si256(_mm256_and_si256(x, words(0x3FF)), words(0xDC00)), 16));
    const __m256i sup = _mm256_xor_si256(below(cp, 0x10000), words(~0u));
    const __m256i lanes = in_order<Big>(_mm256_blendv_epi8(cp, pair, sup));
    // Lanes past the count come after the others and are left out of the length.
    const uint32_t pairs =
        static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(sup))) & ((1u << count) - 1);
    const __m256i shuffle =
        _mm256_inserti128_si256(_mm256_castsi128_si256(load16(kTables.pack_units[pairs & 0xF])),
                                load16(kTables.pack_units[pairs >> 4]), 1);
    const __m256i packed = _mm256_shuffle_epi8(lanes, shuffle);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 2 * (4 + count32(pairs & 0xF))),
                     _mm256_extracti128_si256(packed, 1));
    return 2 * (count + count32(pairs));
  }
};

struct ToUtf32 {
  static int64_t bytes(const Utf8Block &b) { return 4 * count32(b.leads); }
  static void ascii(__m256i v, unsigned char *o) {
    const __m128i low = _mm256_castsi256_si128(v), high = _mm256_extracti128_si256(v, 1);
    const __m128i parts[] = {low, _mm_srli_si128(low, 8), high, _mm_srli_si128(high, 8)};
    for (int q = 0; q < 4; ++q)
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + 32 * q), _mm256_cvtepu8_epi32(parts[q]));
  }
  static int write(__m256i cp, int count, bool, unsigned char *o) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(o), cp);
    return 4 * count;
  }
};

// Bytes of UTF-16 for UTF-8: 2 per character and 2 more per four-byte character.
int64_t count_utf8_utf16(const unsigned char *in, int64_t left, int64_t *count) {
  int64_t at = 0;
  while (left - at >= kBlock) {
    const Utf8Block b = utf8_block(load(in + at));
    if (b.taken == 0) break;
    *count += 2 * (count32(b.leads) + count32(b.four));
    at += b.taken;
  }
  return at;
}

// ---- UTF-16 and UTF-32 to UTF-8 ----

template <bool Big>
KernelSpan utf16_to_utf8(const unsigned char *in, int64_t left, unsigned char *out, int64_t room) {
  KernelSpan span = {0, 0};
  alignas(32) unsigned char buffer[16 * 3 + 32];
  while (left - span.taken >= kBlock) {
    const __m256i u = in_order<Big>(load(in + span.taken));
    // Two mask bits per unit.
    if (mask8(_mm256_cmpeq_epi16(u, _mm256_setzero_si256())) != 0) break;
    const __m256i top = _mm256_and_si256(u, units(0xFC00));
    const uint32_t high = mask8(_mm256_cmpeq_epi16(top, units(0xD800)));
    const uint32_t low = mask8(_mm256_cmpeq_epi16(top, units(0xDC00)));
    if (low != high << 2) break;
    // A first unit in the last place waits for the next block.
    const int n = (high >> 30) != 0 ? 15 : 16;
    if (2 * n == left - span.taken) break;
    unsigned char *o = out + span.written;
    if (mask8(_mm256_cmpeq_epi16(_mm256_and_si256(u, units(0xFF80)), _mm256_setzero_si256())) ==
        ~0u) {
      if (16 >= room - span.written) break;
      _mm_storeu_si128(
          reinterpret_cast<__m128i *>(o),
          _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(u, u), 0x08)));
      span.written += 16;
    } else {
      // Unit i + 1 beside unit i (the last one beside garbage, never used).
      const __m256i next = _mm256_alignr_epi8(_mm256_permute2x128_si256(u, u, 0x21), u, 2);
      const __m256i is_low = _mm256_cmpeq_epi16(top, units(0xDC00)),
                    is_high = _mm256_cmpeq_epi16(top, units(0xD800));
      int at = 0;
      for (int h = 0; h < 2; ++h) {
        const auto half = [h](__m256i v) {
          return h == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
        };
        const __m256i unit = _mm256_cvtepu16_epi32(half(u)),
                      after = _mm256_cvtepu16_epi32(half(next));
        const __m256i pair_at = _mm256_cvtepi16_epi32(half(is_high));
        // Lanes in use: not the second unit of a pair, and not a first unit in the last place.
        __m256i valid = _mm256_xor_si256(_mm256_cvtepi16_epi32(half(is_low)), words(~0u));
        if (h == 1 && n == 15)
          valid = _mm256_and_si256(valid, _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, -1, 0));
        // 0x10000 + (high - 0xD800) * 1024 + (low - 0xDC00)
        const __m256i cp =
            _mm256_blendv_epi8(unit,
                               _mm256_add_epi32(_mm256_slli_epi32(unit, 10),
                                                _mm256_sub_epi32(after, words(0x35FDC00))),
                               pair_at);
        at += put_utf8(cp, valid, buffer + at);
      }
      if (at >= room - span.written) break;
      __builtin_memcpy(o, buffer, static_cast<size_t>(at));
      span.written += at;
    }
    span.taken += 2 * n;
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
  KernelSpan span = {0, 0};
  alignas(32) unsigned char buffer[32 + 16];
  while (left - span.taken > kBlock) {
    const __m256i v = load(in + span.taken);
    if (!utf32_block(v)) break;
    unsigned char *o = out + span.written;
    const int n = put_utf8(v, words(~0u), buffer);
    if (n >= room - span.written) break;
    __builtin_memcpy(o, buffer, static_cast<size_t>(n));
    span.written += n;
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
    make_kernel_set("avx2", kBlock,
                    {from_utf8<ToUtf16<true>>, from_utf8<ToUtf16<false>>, from_utf8<ToUtf32>,
                     utf16_to_utf8<true>, utf16_to_utf8<false>, utf32_to_utf8, count_utf8_utf16,
                     count_utf16_utf8<true>, count_utf16_utf8<false>, count_utf32_utf8});

}  // namespace

const KernelSet *avx2_kernels() { return &kAvx2; }

}  // namespace kvarutil_str

#else

const kvarutil_str::KernelSet *kvarutil_str::avx2_kernels() { return nullptr; }

#endif
