// SPDX-License-Identifier: MIT
/// \file
/// What the kernels of every level share: the rules of plain text that they apply to the masks of a
/// block (scalar operations on one bit per byte), and the making of a level's kernel set. Included
/// only by the kernel files. Everything here has internal linkage, so that each kernel file has its
/// own copy, compiled for its own instructions.
#ifndef KVARUTIL_C_STR_KERNEL_RULES_INTERNAL_H
#define KVARUTIL_C_STR_KERNEL_RULES_INTERNAL_H

#include <cstdint>

#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_kernels_internal.h"

namespace kvarutil_str {
namespace {

/// The classes of the bytes of a block of UTF-8 without NUL, bit i for byte i: ASCII, continuation
/// bytes, leads of the shortest two-byte forms (C2 to DF), of three-byte forms (E0 to EF) and of
/// four-byte forms up to F4; the leads E0, ED, F0 and F4; the bytes below A0 and below 90.
template <class Mask>
struct Utf8Masks {
  Mask ascii, cont, two, three, four;
  Mask e0, ed, f0, f4;
  Mask below_a0, below_90;
};

/// What a block of UTF-8 that starts at a character holds up to the first character that it cuts
/// off: `taken` bytes, with `leads` marking the first byte of each character and `four` those of
/// the four-byte characters. `taken` is 0 when the block is not plain: plain is only the shortest
/// forms of values up to 0x10FFFF apart from the surrogate values, each lead followed by exactly
/// its continuation bytes.
template <class Mask>
struct Utf8Plain {
  Mask leads;
  Mask four;
  int taken;
};

template <class Mask>
inline Utf8Plain<Mask> plain_utf8(const Utf8Masks<Mask> &m) {
  constexpr int kBits = 8 * sizeof(Mask);
  constexpr Mask kAll = static_cast<Mask>(~Mask{0}),
                 kLast = static_cast<Mask>(Mask{1} << (kBits - 1));
  constexpr Utf8Plain<Mask> kNotPlain = {0, 0, 0};
  if ((m.ascii | m.cont | m.two | m.three | m.four) != kAll) return kNotPlain;
  // Continuation bytes exactly where the leads ask for them (those past the block are cut off).
  const Mask three_up = m.three | m.four;
  if (m.cont != static_cast<Mask>((m.two | three_up) << 1 | three_up << 2 | m.four << 3))
    return kNotPlain;
  // The first continuation decides overlong forms (after E0, F0), surrogate values (after ED) and
  // values past 0x10FFFF (after F4); a lead in the last place has its continuations cut off.
  const Mask next_below_a0 = m.below_a0 >> 1, next_below_90 = m.below_90 >> 1;
  const Mask odd = (m.e0 & next_below_a0) | (m.ed & ~next_below_a0) | (m.f0 & next_below_90) |
                   (m.f4 & ~next_below_90);
  if ((odd & ~kLast) != 0) return kNotPlain;
  // The one character, if any, that runs past the block.
  const Mask cut = (m.two & kLast) | (m.three & static_cast<Mask>(Mask{3} << (kBits - 2))) |
                   (m.four & static_cast<Mask>(Mask{7} << (kBits - 3)));
  const int taken = cut != 0 ? __builtin_ctzll(cut) : kBits;
  const Mask in_block = taken == kBits ? kAll : static_cast<Mask>((Mask{1} << taken) - 1);
  return {static_cast<Mask>(~m.cont & in_block), static_cast<Mask>(m.four & in_block), taken};
}

/// Takes the stretch of ASCII at `span` for a conversion kernel whose output would outgrow the cache,
/// written past the cache (streaming stores) from a boundary of `kAlign` bytes on, `kRound`
/// characters at a time of `kUnit` bytes each in the target: `ascii_at(at)` tells whether the
/// `kRound` bytes of source at `at` are ASCII without NUL and `write(at, o, stream)` writes them at
/// `o`. To reach the boundary it writes the next round whole and moves on by the few characters
/// that reach it: the bytes it wrote beyond are those of the characters that follow, which the
/// conversion writes again next, since they are ASCII, more data follows them and the room holds
/// them. An output that no boundary can reach (an odd address for UTF-16) is left as it is.
template <int64_t kRound, int64_t kAlign, int64_t kUnit, class AsciiAt, class Write>
inline KernelSpan stream_ascii(int64_t left, unsigned char *out, int64_t room, KernelSpan span,
                               AsciiAt ascii_at, Write write) {
  constexpr int64_t kOut = kRound * kUnit;
  const auto misaligned = [&] {
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(out + span.written) % kAlign);
  };
  const auto more = [&] {
    return left - span.taken > kRound && 2 * kOut < room - span.written && ascii_at(span.taken);
  };
  if (misaligned() % kUnit != 0 || !more()) return span;
  if (misaligned() != 0) {
    const int64_t chars = (kAlign - misaligned()) / kUnit;
    write(span.taken, out + span.written, false);
    span.taken += chars;
    span.written += chars * kUnit;
  }
  while (more()) {
    write(span.taken, out + span.written, true);
    span.taken += kRound;
    span.written += kOut;
  }
  return span;
}

/// A level's kernels by direction, and the set that the dispatch reads, with the marked UTF-16
/// target served by the native order's kernels.
struct LevelKernels {
  ConvertKernel utf8_to_utf16be, utf8_to_utf16le, utf8_to_utf32, utf16be_to_utf8, utf16le_to_utf8,
      utf32_to_utf8;
  CountKernel utf8_utf16, utf16be_utf8, utf16le_utf8, utf32_utf8;
};

constexpr KernelSet make_kernel_set(const char *name, int64_t block, const LevelKernels &k) {
  constexpr bool kNativeBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
  KernelSet set = {name, block, {}, {}};
  set.convert[STR_ENCODING_UTF8][STR_ENCODING_UTF16] =
      kNativeBig ? k.utf8_to_utf16be : k.utf8_to_utf16le;
  set.convert[STR_ENCODING_UTF8][STR_ENCODING_UTF16BE] = k.utf8_to_utf16be;
  set.convert[STR_ENCODING_UTF8][STR_ENCODING_UTF16LE] = k.utf8_to_utf16le;
  set.convert[STR_ENCODING_UTF8][STR_ENCODING_UTF32] = k.utf8_to_utf32;
  set.convert[STR_ENCODING_UTF16BE][STR_ENCODING_UTF8] = k.utf16be_to_utf8;
  set.convert[STR_ENCODING_UTF16LE][STR_ENCODING_UTF8] = k.utf16le_to_utf8;
  set.convert[STR_ENCODING_UTF32][STR_ENCODING_UTF8] = k.utf32_to_utf8;
  set.count[STR_ENCODING_UTF8][STR_ENCODING_UTF16] = k.utf8_utf16;
  set.count[STR_ENCODING_UTF8][STR_ENCODING_UTF16BE] = k.utf8_utf16;
  set.count[STR_ENCODING_UTF8][STR_ENCODING_UTF16LE] = k.utf8_utf16;
  set.count[STR_ENCODING_UTF16BE][STR_ENCODING_UTF8] = k.utf16be_utf8;
  set.count[STR_ENCODING_UTF16LE][STR_ENCODING_UTF8] = k.utf16le_utf8;
  set.count[STR_ENCODING_UTF32][STR_ENCODING_UTF8] = k.utf32_utf8;
  return set;
}

}  // namespace
}  // namespace kvarutil_str

#endif
