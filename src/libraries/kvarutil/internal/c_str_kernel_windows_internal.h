// SPDX-License-Identifier: MIT
/// \file
/// The conversion of plain UTF-8 to UTF-16 and UTF-32 in windows of 12 bytes, which the kernels of
/// every level from SSE4.1 up share (after Lemire and Keiser): the ends of the characters in a
/// window, 12 bits, pick from a table how many whole characters it converts and the byte shuffle
/// that moves the value bits of each into a lane of its own, 16 bits wide when none of them has
/// more than two bytes, 32 bits wide otherwise. Up to eight characters of one or two bytes, or up to
/// four of any length, go in one step, without a branch on which: both forms are computed and the
/// table picks one. A window writes a whole vector of 16 bytes (32 for UTF-32), which its caller
/// lets run past the output and puts back. Then the rounds of 64 bytes that every such level takes
/// its UTF-8 in, around its own check of a round. Included only by the kernel files, each compiled
/// for its own instructions; everything here has internal linkage.
///
/// What bounds the speed of the windows is the step from one window to the next: the table that
/// tells the bytes a window takes is read at the place the window before it reached, so its
/// reads follow each other. That step is kept to a mask, a table read and a shift; and a round
/// takes eight windows without a test, since a loop that ends after each round's own number of
/// windows is mispredicted at nearly every end.
#ifndef KVARUTIL_C_STR_KERNEL_WINDOWS_INTERNAL_H
#define KVARUTIL_C_STR_KERNEL_WINDOWS_INTERNAL_H

#if defined(__SSE4_1__)
#include <immintrin.h>

#include <cstdint>

#include "kvarutil/internal/c_str_kernel_rules_internal.h"
#include "kvarutil/internal/c_str_kernels_internal.h"

namespace kvarutil_str {
namespace {

// What a window of 12 bytes converts, by the ends of the characters in it, in the bits of a word.
constexpr uint32_t kConsumed = 0xF;   // bytes of source (bits 0 to 3)
constexpr int kCountShift = 4;        // characters (bits 4 to 7)
constexpr int kPairsShift = 8;        // lanes of four-byte characters, in the wide form (8 to 11)
constexpr int kNarrowFormShift = 12;  // set for the narrow form
constexpr int kShuffleShift = 16;     // into WindowTables::shuffle

struct WindowTables {
  uint32_t window[4096];
  // The first 256, for up to eight characters of one or two bytes, by their lengths less one (bit k
  // for character k): the shuffle of each character's last byte into the low half of lane k of 16
  // bits and of its first byte, if it has two, into the high half. The next 256, for up to four
  // characters of one to four bytes, by their lengths less one (two bits each): the shuffle of each
  // character's bytes, from its last, into lane k of 32 bits.
  alignas(16) unsigned char shuffle[512][16];
  // For four lanes of 32 bits holding one unit of 16 bits or two, the shuffle that packs the units,
  // by the lanes that hold two (bit k for lane k).
  alignas(16) unsigned char pack_units[16][16];
  constexpr WindowTables() : window(), shuffle(), pack_units() {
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
    for (int lengths = 0; lengths < 256; ++lengths) {
      for (int k = 0, end = -1; k < 8; ++k) {
        const int length = 1 + (lengths >> k & 1);
        end += length;
        shuffle[lengths][2 * k] = static_cast<unsigned char>(end);
        shuffle[lengths][2 * k + 1] = length == 2 ? static_cast<unsigned char>(end - 1) : 0x80;
      }
      for (int k = 0, end = -1; k < 4; ++k) {
        const int length = 1 + (lengths >> (2 * k) & 3);
        end += length;
        for (int b = 0; b < 4; ++b)
          shuffle[256 + lengths][4 * k + b] =
              b < length ? static_cast<unsigned char>(end - b) : 0x80;
      }
    }
    for (int ends = 0; ends < 4096; ++ends) {
      int length[12] = {}, count = 0;
      for (int at = 0, start = 0; at < 12; ++at) {
        if ((ends >> at & 1) == 0) continue;
        length[count++] = at + 1 - start;
        start = at + 1;
      }
      int narrow = 0;
      while (narrow < count && narrow < 8 && length[narrow] <= 2) ++narrow;
      uint32_t lengths = 0, bytes = 0, pairs = 0, form = 1u << kNarrowFormShift;
      if (narrow >= 4 || (narrow == count && count > 0)) {
        count = narrow;
        for (int k = 0; k < count; ++k) lengths |= static_cast<uint32_t>(length[k] - 1) << k;
      } else {
        // Ends that no plain text gives (a character of more than four bytes) take its last four.
        count = count < 4 ? count : 4;
        form = 0;
        for (int k = 0; k < count; ++k) {
          const int taken = length[k] < 4 ? length[k] : 4;
          lengths |= static_cast<uint32_t>(taken - 1) << (2 * k);
          if (length[k] == 4) pairs |= 1u << k;
        }
        lengths += 256;
      }
      for (int k = 0; k < count; ++k) bytes += static_cast<uint32_t>(length[k]);
      window[ends] = bytes | static_cast<uint32_t>(count) << kCountShift | pairs << kPairsShift |
                     form | lengths << kShuffleShift;
    }
  }
};
constexpr WindowTables kWindows;
// The bytes of source of each window alone, a byte each: the step from one window to the next
// reads them (a table of its own measured faster than the same bytes beside the words).
struct ConsumedTable {
  uint8_t of[4096];
  constexpr ConsumedTable() : of() {
    for (int i = 0; i < 4096; ++i) of[i] = static_cast<uint8_t>(kWindows.window[i] & kConsumed);
  }
};
constexpr ConsumedTable kConsumedBytes;

inline __m128i window_load(const void *p) {
  return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

inline __m128i words16(uint32_t w) { return _mm_set1_epi32(static_cast<int>(w)); }

// The characters of the window at `p` that `window` describes: in lanes of 16 bits their values
// in the narrow form, in lanes of 32 bits their code points in the wide form.
struct WindowValues {
  __m128i narrow, wide;
};

// What a round holds, and so what its windows compute: characters of up to three bytes, or of any
// length. A form of its own for rounds of one- and two-byte characters measured slower on mixed
// text: the branch between three forms is mispredicted more often than the third saves.
enum : int { kNoPairs = 0, kAnyForm = 1 };

inline WindowValues window_values(const unsigned char *p, uint32_t window) {
  const __m128i v = window_load(p);
  // The bits that each byte adds to its code point, by its high four bits.
  const __m128i value_bits = _mm_setr_epi8(0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x3F,
                                           0x3F, 0x3F, 0x3F, 0x1F, 0x1F, 0x0F, 0x07);
  const __m128i payload = _mm_and_si128(
      v, _mm_shuffle_epi8(value_bits, _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F))));
  const __m128i lanes =
      _mm_shuffle_epi8(payload, window_load(kWindows.shuffle[window >> kShuffleShift]));
  // b0 + b1 * 64 in each lane of 16 bits, then the lower plus the upper * 4096 in each of 32.
  const __m128i narrow = _mm_maddubs_epi16(lanes, _mm_set1_epi16(0x4001));
  return {narrow, _mm_madd_epi16(narrow, words16(0x10000001))};
}
inline int window_count(uint32_t window) { return window >> kCountShift & 0xF; }
// All ones when the window takes the narrow form.
inline __m128i narrow_form(uint32_t window) {
  return _mm_set1_epi32(-static_cast<int>(window >> kNarrowFormShift & 1));
}

template <bool Big>
inline __m128i in_order16(__m128i v) {
  if constexpr (Big)
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  else
    return v;
}

// Writes the characters of the window at `p` of a round of form `Form` as UTF-16 in the byte order
// `Big` names at `o` (16 bytes); returns the bytes they take.
template <bool Big, int Form>
inline int64_t utf16_window(const unsigned char *p, uint32_t window, unsigned char *o) {
  const WindowValues values = window_values(p, window);
  __m128i units = values.narrow;
  int count = window_count(window);
  if constexpr (Form == kNoPairs) {
    units = _mm_blendv_epi8(_mm_packus_epi32(values.wide, values.wide), units, narrow_form(window));
  } else {
    // In the wide form, one unit in the low half of a lane or a pair: the first unit low, the
    // second high; then the units packed.
    const __m128i cp = values.wide, x = _mm_sub_epi32(cp, words16(0x10000));
    const __m128i pair = _mm_or_si128(
        _mm_or_si128(_mm_srli_epi32(x, 10), words16(0xD800)),
        _mm_slli_epi32(_mm_or_si128(_mm_and_si128(x, words16(0x3FF)), words16(0xDC00)), 16));
    const uint32_t pairs = window >> kPairsShift & 0xF;
    const __m128i wide =
        _mm_shuffle_epi8(_mm_blendv_epi8(cp, pair, _mm_cmpgt_epi32(cp, words16(0xFFFF))),
                         window_load(kWindows.pack_units[pairs]));
    units = _mm_blendv_epi8(wide, units, narrow_form(window));
    count += __builtin_popcount(pairs);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i *>(o), in_order16<Big>(units));
  return 2 * count;
}

// The same as UTF-32 (32 bytes written), in either form of round.
inline int64_t utf32_window(const unsigned char *p, uint32_t window, unsigned char *o) {
  const WindowValues values = window_values(p, window);
  _mm_storeu_si128(
      reinterpret_cast<__m128i *>(o),
      _mm_blendv_epi8(values.wide, _mm_cvtepu16_epi32(values.narrow), narrow_form(window)));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(o + 16),
                   _mm_cvtepu16_epi32(_mm_srli_si128(values.narrow, 8)));
  return 4 * window_count(window);
}

// Converts the characters at `at` of a round of form `Form`, which end where `ends` has bits, into
// `o` through `Target::window`. Eight windows are about what a round of mixed text takes; a window
// past the last character (no ends left) takes and converts nothing, and its store falls in the
// bytes that the round puts back.
template <class Target, int Form>
inline void windows(const unsigned char *at, uint64_t ends, unsigned char *o) {
  int p = 0;
  const auto step = [&] {
    const uint32_t window = kWindows.window[ends & 0xFFF];
    const int bytes = kConsumedBytes.of[ends & 0xFFF];
    o += Target::template window<Form>(at + p, window, o);
    p += bytes;
    ends >>= bytes;
  };
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) step();
  while (ends != 0) step();
}

// ---- Rounds ----

using Utf8Round = Utf8Plain<uint64_t>;

/// The plain characters of a round of 64 bytes of UTF-8 that starts at a character and that its
/// level's check found without a fault, from the masks of its continuation bytes and of its leads
/// of two bytes and more, three and more and four; `wide` gets the leads of three and four bytes.
/// The one character, if any, that runs past the round is left out.
inline Utf8Round round_of(uint64_t conts, uint64_t two_up, uint64_t three_up, uint64_t four,
                          uint64_t *wide) {
  const uint64_t cut =
      (two_up & uint64_t{1} << 63) | (three_up & uint64_t{3} << 62) | (four & uint64_t{7} << 61);
  const int taken = cut != 0 ? __builtin_ctzll(cut) : 64;
  const uint64_t in_round = taken == 64 ? ~uint64_t{0} : (uint64_t{1} << taken) - 1;
  *wide = three_up & in_round;
  return {~conts & in_round, four & in_round, taken};
}

/// What the targets of the rounds share, by their unit: the bytes of a round's output, the bytes
/// a round's stores may run past it, and the windows.
template <bool Big>
struct Utf16Rounds {
  static constexpr int64_t kUnit = 2, kOverrun = 16;
  static int64_t bytes(const Utf8Round &r) {
    return 2 * (__builtin_popcountll(r.leads) + __builtin_popcountll(r.four));
  }
  template <int Form>
  static int64_t window(const unsigned char *p, uint32_t window, unsigned char *o) {
    return utf16_window<Big, Form>(p, window, o);
  }
};
struct Utf32Rounds {
  static constexpr int64_t kUnit = 4, kOverrun = 32;
  static int64_t bytes(const Utf8Round &r) { return 4 * __builtin_popcountll(r.leads); }
  template <int Form>
  static int64_t window(const unsigned char *p, uint32_t window, unsigned char *o) {
    return utf32_window(p, window, o);
  }
};

/// The conversion kernel from UTF-8 of a level, in rounds of 64 bytes: each round of ASCII is
/// written whole (past the cache in a stretch too large for it), any other round that is plain is
/// checked by the level and converted in windows, or by the level's form for a round of 21
/// three-byte characters where it has one. `Level` gives `is_ascii(at)` (64 bytes of ASCII
/// without NUL), `round(at, &wide)` (see round_of), `three_byte_round<Target>(at, o)` (false
/// where the level has no such form) and `kAlign`, the boundary of its streaming stores; `Target`
/// adds to its Utf16Rounds or Utf32Rounds `ascii<Stream>(at, o)`, which writes the 64 characters
/// at `at`. A round reads 16 bytes past its 64 for its last windows, and needs room for what its
/// stores overwrite past its output: it reads those bytes before and puts them back after.
template <class Level, class Target>
KernelSpan utf8_rounds(const unsigned char *in, int64_t left, unsigned char *out, int64_t room) {
  constexpr int64_t kRound = 64, kAsciiBytes = kRound * Target::kUnit;
  KernelSpan span = {0, 0};
  while (left - span.taken >= kRound + 16) {
    const unsigned char *at = in + span.taken;
    unsigned char *o = out + span.written;
    if (Level::is_ascii(at)) {
      if (kAsciiBytes >= room - span.written) break;
      Target::ascii(at, o);
      span.taken += kRound;
      span.written += kAsciiBytes;
      if ((left - span.taken) / kRound * kAsciiBytes >= kStreamBytes) {
        span = stream_ascii<kRound, Level::kAlign, Target::kUnit>(
            left, out, room, span, [in](int64_t a) { return Level::is_ascii(in + a); },
            [in](int64_t a, unsigned char *to, bool stream) {
              if (stream)
                Target::template ascii<true>(in + a, to);
              else
                Target::ascii(in + a, to);
            });
      }
      continue;
    }
    uint64_t wide;
    const Utf8Round r = Level::round(at, &wide);
    if (r.taken == 0) break;
    const int64_t bytes_out = Target::bytes(r);
    if (bytes_out + Target::kOverrun > room - span.written) break;
    // The bytes past the output that the stores may overwrite.
    alignas(32) unsigned char kept[Target::kOverrun];
    __builtin_memcpy(kept, o + bytes_out, Target::kOverrun);
    const uint64_t ends = (r.leads >> 1 | uint64_t{1} << (r.taken - 1)) &
                          (r.taken == 64 ? ~uint64_t{0} : (uint64_t{1} << r.taken) - 1);
    const bool three_bytes = wide == r.leads && r.four == 0 && r.taken == 63;
    if (three_bytes && Level::template three_byte_round<Target>(at, o)) {
    } else if (r.four == 0) {
      windows<Target, kNoPairs>(at, ends, o);
    } else {
      windows<Target, kAnyForm>(at, ends, o);
    }
    __builtin_memcpy(o + bytes_out, kept, Target::kOverrun);
    span.taken += r.taken;
    span.written += bytes_out;
  }
  return span;
}

}  // namespace
}  // namespace kvarutil_str

#endif
#endif
