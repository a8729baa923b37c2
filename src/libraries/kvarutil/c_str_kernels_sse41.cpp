// SPDX-License-Identifier: MIT
// Conversion kernels for processors with SSE4.1 (and so SSSE3) but without AVX2: UTF-8 to UTF-16
// and UTF-32 only, in rounds of 64 bytes checked 16 bytes at a time and converted in the windows
// of c_str_kernel_windows_internal.h. The other directions and the size passes stay with the
// portable path, whose 16-byte blocks these instructions would not speed up by much. Built with
// those instructions enabled for this file alone (see the library's CMake list); nothing here runs
// unless the dispatch found them on the processor. Everything but the one entry point has internal
// linkage.
#include "kvarutil/internal/c_str_kernels_internal.h"

#include "kvarutil/internal/c_str_kernel_rules_internal.h"
#include "kvarutil/internal/c_str_kernel_windows_internal.h"

#if defined(__SSE4_1__) && defined(__POPCNT__)
#include <immintrin.h>

namespace kvarutil_str {
namespace {

constexpr int64_t kRound = 64;

inline __m128i load16(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
inline __m128i bytes(int b) { return _mm_set1_epi8(static_cast<char>(b)); }
inline uint32_t mask8(__m128i m) { return static_cast<uint32_t>(_mm_movemask_epi8(m)); }
// With `Stream`, `o` is 16-byte aligned and the store goes past the cache.
template <bool Stream>
inline void store16(unsigned char *o, __m128i v) {
  if constexpr (Stream)
    _mm_stream_si128(reinterpret_cast<__m128i *>(o), v);
  else
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
}

// ---- UTF-8 rounds ----

// Bytes from `bound` up.
inline __m128i at_least(__m128i v, int bound) {
  return _mm_cmpeq_epi8(_mm_max_epu8(v, bytes(bound)), v);
}

// The check of 16 bytes of UTF-8 given the 16 before them, as the AVX2 level's check_utf8 makes it
// of 32: all ones in `wrong` where a byte breaks the rules of plain text with the three bytes
// before it, and the masks of the continuation bytes and of the leads of two bytes and more, three
// and more and four.
struct Utf8Check {
  __m128i wrong;
  uint32_t conts, two_up, three_up, four;
};

inline Utf8Check check_utf8(__m128i v, __m128i before) {
  const __m128i prev1 = _mm_alignr_epi8(v, before, 15), prev2 = _mm_alignr_epi8(v, before, 14),
                prev3 = _mm_alignr_epi8(v, before, 13);
  const __m128i cont = _mm_cmpgt_epi8(bytes(-64), v);
  const __m128i asked = _mm_or_si128(_mm_or_si128(at_least(prev1, 0xC0), at_least(prev2, 0xE0)),
                                     at_least(prev3, 0xF0));
  const __m128i bad =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()),
                                _mm_cmpeq_epi8(_mm_and_si128(v, bytes(0xFE)), bytes(0xC0))),
                   at_least(v, 0xF5));
  const __m128i from_a0 = at_least(v, 0xA0), from_90 = at_least(v, 0x90);
  const __m128i odd =
      _mm_or_si128(_mm_or_si128(_mm_andnot_si128(from_a0, _mm_cmpeq_epi8(prev1, bytes(0xE0))),
                                _mm_and_si128(from_a0, _mm_cmpeq_epi8(prev1, bytes(0xED)))),
                   _mm_or_si128(_mm_andnot_si128(from_90, _mm_cmpeq_epi8(prev1, bytes(0xF0))),
                                _mm_and_si128(from_90, _mm_cmpeq_epi8(prev1, bytes(0xF4)))));
  return {_mm_or_si128(_mm_xor_si128(cont, asked), _mm_or_si128(bad, odd)), mask8(cont),
          mask8(at_least(v, 0xC0)), mask8(at_least(v, 0xE0)), mask8(at_least(v, 0xF0))};
}

// The SSE4.1 level's steps of the rounds (see utf8_rounds).
struct Sse41Rounds {
  static constexpr int64_t kAlign = 16;
  // A round's 64 bytes of ASCII without NUL.
  static bool is_ascii(const unsigned char *at) {
    const __m128i a = load16(at), b = load16(at + 16), c = load16(at + 32), d = load16(at + 48);
    const __m128i least = _mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d));
    return mask8(_mm_or_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)),
                              _mm_cmpeq_epi8(least, _mm_setzero_si128()))) == 0;
  }
  static Utf8Round round(const unsigned char *at, uint64_t *wide) {
    __m128i before = _mm_setzero_si128(), wrong = _mm_setzero_si128();
    uint64_t conts = 0, two_up = 0, three_up = 0, four = 0;
    for (int part = 0; part < 4; ++part) {
      const __m128i v = load16(at + 16 * part);
      const Utf8Check c = check_utf8(v, before);
      wrong = _mm_or_si128(wrong, c.wrong);
      conts |= uint64_t{c.conts} << (16 * part);
      two_up |= uint64_t{c.two_up} << (16 * part);
      three_up |= uint64_t{c.three_up} << (16 * part);
      four |= uint64_t{c.four} << (16 * part);
      before = v;
    }
    if (_mm_testz_si128(wrong, wrong) == 0) return {0, 0, 0};
    return round_of(conts, two_up, three_up, four, wide);
  }
  // Converts a round of 21 characters of three bytes, four at a time from windows of 12 bytes
  // through one fixed shuffle, in six steps: the last takes the round's last character and three
  // characters' worth of the bytes past it, whose output falls in the bytes put back after the
  // round (its store ends 14 bytes past the round's output for UTF-16, 12 for UTF-32).
  template <class Target>
  static bool three_byte_round(const unsigned char *at, unsigned char *o) {
    // Lane k of 32 bits: the bytes of character k from its last.
    const __m128i gather = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    for (int step = 0; step < 6; ++step) {
      const __m128i lanes = _mm_and_si128(_mm_shuffle_epi8(load16(at + 12 * step), gather),
                                          _mm_set1_epi32(0x0F3F3F));
      const __m128i cp = _mm_madd_epi16(_mm_maddubs_epi16(lanes, _mm_set1_epi16(0x4001)),
                                        _mm_set1_epi32(0x10000001));
      Target::four(cp, o + step * 4 * Target::kUnit);
    }
    return true;
  }
};

// ---- UTF-8 to UTF-16 and UTF-32 ----

template <bool Big>
struct ToUtf16 : Utf16Rounds<Big> {
  // Writes four code points below 0x10000 at `o` (16 bytes stored).
  static void four(__m128i cp, unsigned char *o) {
    store16<false>(o, in_order16<Big>(_mm_packus_epi32(cp, cp)));
  }
  // Writes the 64 ASCII characters at `at`.
  template <bool Stream = false>
  static void ascii(const unsigned char *at, unsigned char *o) {
    for (int part = 0; part < 4; ++part) {
      const __m128i v = load16(at + 16 * part), zero = _mm_setzero_si128();
      store16<Stream>(o + 32 * part, in_order16<Big>(_mm_unpacklo_epi8(v, zero)));
      store16<Stream>(o + 32 * part + 16, in_order16<Big>(_mm_unpackhi_epi8(v, zero)));
    }
  }
};

struct ToUtf32 : Utf32Rounds {
  static void four(__m128i cp, unsigned char *o) { store16<false>(o, cp); }
  template <bool Stream = false>
  static void ascii(const unsigned char *at, unsigned char *o) {
    for (int part = 0; part < 4; ++part) {
      const __m128i v = load16(at + 16 * part), zero = _mm_setzero_si128();
      const __m128i low = _mm_unpacklo_epi8(v, zero), high = _mm_unpackhi_epi8(v, zero);
      store16<Stream>(o + 64 * part, _mm_unpacklo_epi16(low, zero));
      store16<Stream>(o + 64 * part + 16, _mm_unpackhi_epi16(low, zero));
      store16<Stream>(o + 64 * part + 32, _mm_unpacklo_epi16(high, zero));
      store16<Stream>(o + 64 * part + 48, _mm_unpackhi_epi16(high, zero));
    }
  }
};

template <class Target>
KernelSpan from_utf8(const unsigned char *in, int64_t left, unsigned char *out, int64_t room) {
  return utf8_rounds<Sse41Rounds, Target>(in, left, out, room);
}

// ---- The kernel set ----

constexpr KernelSet kSse41 =
    make_kernel_set("sse41", kRound,
                    {from_utf8<ToUtf16<true>>, from_utf8<ToUtf16<false>>, from_utf8<ToUtf32>,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});

}  // namespace

const KernelSet *sse41_kernels() { return &kSse41; }

}  // namespace kvarutil_str

#else

const kvarutil_str::KernelSet *kvarutil_str::sse41_kernels() { return nullptr; }

#endif
