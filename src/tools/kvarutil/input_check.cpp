// SPDX-License-Identifier: MIT
#include "input_check.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace cli {
namespace {

constexpr size_t kBlock = 16;
constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;

uint64_t word_at(const unsigned char *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// High bit set in every byte of `w` that is 0 (and possibly in some 0x80 bytes after one, which
// only matters when there is a 0 anyway).
uint64_t zero_bytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// The 16 bytes at `p` are ASCII and none is NUL; with `any_byte`, only the NUL check.
bool plain_bytes(const unsigned char *p, bool any_byte) {
  const uint64_t a = word_at(p), b = word_at(p + 8);
  const uint64_t high = any_byte ? 0 : (a | b) & kHighs;
  return (high | zero_bytes(a) | zero_bytes(b)) == 0;
}

// ASCII input: any byte but NUL.
Checked check_ascii(const unsigned char *data, size_t size) {
  size_t at = 0;
  while (at + kBlock <= size && plain_bytes(data + at, true)) at += kBlock;
  while (at < size && data[at] != 0) ++at;
  return {at, at, 0, at < size ? Stop::kNul : Stop::kEnd};
}

// One UTF-8 character at `at`: its length, or 0 when it is ill-formed (`cut` when it is cut off by
// `size` while the bytes there are still good). Well-formed sequences after Unicode's table: the
// second byte's range depends on the lead, the rest are 80..BF.
size_t utf8_char(const unsigned char *p, size_t left, bool &cut) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  if (lead < 0xC2 || lead > 0xF4) return 0;
  const size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  for (size_t i = 1; i < length; ++i) {
    if (i >= left) return cut = true, 0;
    if (i == 1 ? p[1] < low || p[1] > high : (p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

// The portable check of `data` from `at`, a character boundary, with `chars` characters before it,
// `wide` of them above U+FFFF.
Checked check_utf8_from(const unsigned char *data, size_t size, size_t at, size_t chars,
                        size_t wide) {
  while (at < size) {
    if (at + kBlock <= size && plain_bytes(data + at, false)) {
      at += kBlock;
      chars += kBlock;
      continue;
    }
    // Character by character to the end of the block that is not plain.
    const size_t block_end = at + kBlock < size ? at + kBlock : size;
    while (at < block_end) {
      if (data[at] == 0) return {at, chars, wide, Stop::kNul};
      bool cut = false;
      const size_t length = utf8_char(data + at, size - at, cut);
      if (length == 0) return {at, chars, wide, cut ? Stop::kCutOff : Stop::kIllFormed};
      at += length;
      ++chars;
      wide += length == 4;
    }
  }
  return {at, chars, wide, Stop::kEnd};
}

uint16_t unit16(const unsigned char *p, bool big) {
  return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

bool surrogate(uint32_t u) { return (u & 0xFFFFF800u) == 0xD800u; }

Checked check_utf16(const unsigned char *data, size_t size, bool big) {
  size_t at = 0, chars = 0, wide = 0;
  while (at + 2 <= size) {
    if (at + kBlock <= size) {
      bool odd = false;
      for (size_t i = 0; i < kBlock; i += 2) {
        const uint16_t u = unit16(data + at + i, big);
        odd = odd || u == 0 || surrogate(u);
      }
      if (!odd) {
        at += kBlock;
        chars += kBlock / 2;
        continue;
      }
    }
    const size_t block_end = at + kBlock < size ? at + kBlock : size;
    while (at + 2 <= block_end) {
      const uint16_t u = unit16(data + at, big);
      if (u == 0) return {at, chars, wide, Stop::kNul};
      size_t length = 2;
      if (surrogate(u)) {
        if (u >= 0xDC00) return {at, chars, wide, Stop::kIllFormed};
        if (at + 4 > size) return {at, chars, wide, Stop::kCutOff};
        if ((unit16(data + at + 2, big) & 0xFC00) != 0xDC00)
          return {at, chars, wide, Stop::kIllFormed};
        length = 4;
        ++wide;
      }
      at += length;
      ++chars;
    }
  }
  return {at, chars, wide, at < size ? Stop::kCutOff : Stop::kEnd};
}

bool odd_unit32(uint32_t u) { return u == 0 || u > 0x10FFFF || surrogate(u); }

Checked check_utf32(const unsigned char *data, size_t size) {
  size_t at = 0, wide = 0;
  while (at + 4 <= size) {
    bool odd = false;
    size_t block_wide = 0;
    const size_t units = at + kBlock <= size ? kBlock / 4 : 1;
    for (size_t i = 0; i < units; ++i) {
      uint32_t u;
      std::memcpy(&u, data + at + 4 * i, sizeof u);
      odd = odd || odd_unit32(u);
      block_wide += u > 0xFFFF;
    }
    if (odd) {
      for (;; at += 4) {
        uint32_t u;
        std::memcpy(&u, data + at, sizeof u);
        if (odd_unit32(u)) return {at, at / 4, wide, u == 0 ? Stop::kNul : Stop::kIllFormed};
        wide += u > 0xFFFF;
      }
    }
    at += 4 * units;
    wide += block_wide;
  }
  return {at, at / 4, wide, at < size ? Stop::kCutOff : Stop::kEnd};
}

#if defined(__x86_64__)
// The vector check of UTF-8 (after Keiser and Lemire, "Validating UTF-8 in less than one
// instruction per byte"): each byte is classified with the byte before it by three 16-entry tables
// indexed by nibbles, whose entries are bit sets of the errors that the pair may show; a bit left
// in all three is an error. Third and fourth bytes of a sequence, which the pair cannot tell from
// stray continuation bytes, are settled by the bytes two and three before. The blocks only answer
// "good" or "not"; the portable check finds the exact place from the last character boundary before
// the first block that is not good, and takes the tail shorter than a block.
constexpr uint8_t kTooShort = 1 << 0;      // a lead followed by a lead or ASCII
constexpr uint8_t kTooLong = 1 << 1;       // ASCII followed by a continuation byte
constexpr uint8_t kOverlong3 = 1 << 2;     // E0 followed by 80..9F
constexpr uint8_t kTooLarge = 1 << 3;      // F4 followed by 90..BF, F5..FF followed by 90..BF
constexpr uint8_t kSurrogate = 1 << 4;     // ED followed by A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;     // C0, C1 followed by a continuation byte
constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5..FF followed by 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;     // F0 followed by 80..8F
constexpr uint8_t kTwoConts = 1 << 7;      // a continuation byte followed by another
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("avx2"))) __m256i table(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3,
                                              uint8_t a4, uint8_t a5, uint8_t a6, uint8_t a7,
                                              uint8_t a8, uint8_t a9, uint8_t a10, uint8_t a11,
                                              uint8_t a12, uint8_t a13, uint8_t a14, uint8_t a15) {
  return _mm256_setr_epi8(
      static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2), static_cast<char>(a3),
      static_cast<char>(a4), static_cast<char>(a5), static_cast<char>(a6), static_cast<char>(a7),
      static_cast<char>(a8), static_cast<char>(a9), static_cast<char>(a10), static_cast<char>(a11),
      static_cast<char>(a12), static_cast<char>(a13), static_cast<char>(a14),
      static_cast<char>(a15), static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2),
      static_cast<char>(a3), static_cast<char>(a4), static_cast<char>(a5), static_cast<char>(a6),
      static_cast<char>(a7), static_cast<char>(a8), static_cast<char>(a9), static_cast<char>(a10),
      static_cast<char>(a11), static_cast<char>(a12), static_cast<char>(a13),
      static_cast<char>(a14), static_cast<char>(a15));
}

// The bytes of `input` moved up by N, the last N bytes of `previous` coming in below.
template <int N>
__attribute__((target("avx2"))) __m256i before(__m256i input, __m256i previous) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) Checked check_utf8_avx2(const unsigned char *data, size_t size) {
  constexpr size_t kWide = 32;
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i first_high = table(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
      kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
      kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  constexpr uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m256i first_low =
      table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
            kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
            kLarge | kSurrogate, kLarge, kLarge);
  const __m256i second_high =
      table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
            kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
            kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
            kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
            kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort,
            kTooShort, kTooShort);
  const __m256i third_lead = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
  const __m256i fourth_lead = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
  const __m256i high_bit = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i below_lead = _mm256_set1_epi8(-64);  // signed: continuation bytes are less
  __m256i previous = _mm256_setzero_si256();
  const __m256i below_four = _mm256_set1_epi8(static_cast<char>(0xF0 - 1));
  size_t at = 0, chars = 0, wide = 0;
  for (; at + kWide <= size; at += kWide) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + at));
    const __m256i prev1 = before<1>(input, previous);
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(
            _mm256_shuffle_epi8(first_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble)),
            _mm256_shuffle_epi8(first_low, _mm256_and_si256(prev1, nibble))),
        _mm256_shuffle_epi8(second_high, _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble)));
    const __m256i later =
        _mm256_or_si256(_mm256_subs_epu8(before<2>(input, previous), third_lead),
                        _mm256_subs_epu8(before<3>(input, previous), fourth_lead));
    const __m256i error = _mm256_xor_si256(_mm256_and_si256(later, high_bit), special);
    const __m256i nul = _mm256_cmpeq_epi8(input, _mm256_setzero_si256());
    if (!_mm256_testz_si256(_mm256_or_si256(error, nul), _mm256_or_si256(error, nul))) break;
    const uint32_t continuation =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(below_lead, input)));
    chars += kWide - static_cast<size_t>(__builtin_popcount(continuation));
    const __m256i four =
        _mm256_cmpeq_epi8(_mm256_subs_epu8(input, below_four), _mm256_setzero_si256());
    wide += kWide - static_cast<size_t>(
                        __builtin_popcount(static_cast<uint32_t>(_mm256_movemask_epi8(four))));
    previous = input;
  }
  if (at > 0) {
    // Back to the start of the character that holds the byte before the block: it may run into it.
    size_t start = at - 1;
    while ((data[start] & 0xC0) == 0x80) --start;
    at = start;
    --chars;
    wide -= data[start] >= 0xF0;
  }
  return check_utf8_from(data, size, at, chars, wide);
}
#endif

// Every encoding but UTF-8, whose check the two entry points choose.
Checked check_fixed_forms(const unsigned char *data, size_t size, int64_t encoding) {
  switch (encoding) {
    case STR_ENCODING_UTF16BE: return check_utf16(data, size, true);
    case STR_ENCODING_UTF16LE: return check_utf16(data, size, false);
    case STR_ENCODING_UTF32: return check_utf32(data, size);
  }
  return check_ascii(data, size);
}

}  // namespace

Checked check_input(const unsigned char *data, size_t size, int64_t encoding) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (encoding == STR_ENCODING_UTF8 && avx2) return check_utf8_avx2(data, size);
#endif
  return check_input_portable(data, size, encoding);
}

Checked check_input_portable(const unsigned char *data, size_t size, int64_t encoding) {
  if (encoding == STR_ENCODING_UTF8) return check_utf8_from(data, size, 0, 0, 0);
  return check_fixed_forms(data, size, encoding);
}

}  // namespace cli
