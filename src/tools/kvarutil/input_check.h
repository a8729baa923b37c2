// SPDX-License-Identifier: MIT
/// \file
/// The checks that `kvarutil convert` makes on its input before the library converts it: whole
/// characters, well-formed in the source encoding, and no NUL character. The library stores what it
/// is given as it is; the tool refuses what iconv would refuse, and says at which byte.
#ifndef KVARUTIL_TOOL_INPUT_CHECK_H
#define KVARUTIL_TOOL_INPUT_CHECK_H

#include <cstddef>
#include <cstdint>

#include "kvarutil/c_str.h"

namespace cli {

/// What ends the run of good characters that check_input() found.
enum class Stop {
  kEnd,        ///< nothing: every byte was taken
  kCutOff,     ///< the rest is the start of a character that the end of the data cuts off
  kIllFormed,  ///< the next sequence is ill-formed (overlong, a surrogate, above U+10FFFF, stray)
  kNul,        ///< the next character is NUL
};

struct Checked {
  size_t good;   ///< bytes of whole, well-formed characters from the start
  size_t chars;  ///< characters in them
  size_t wide;   ///< characters among them above U+FFFF (four UTF-8 bytes, a UTF-16 pair)
  Stop stop;
};

/// Checks `size` bytes of `data` in `encoding` (ASCII, UTF-8, UTF-16BE, UTF-16LE or UTF-32 in the
/// machine's order; not the marked UTF-16, whose order the caller settles first). UTF-8 goes
/// through a vector check of 32-byte blocks where the processor has AVX2. Elsewhere, blocks of 16
/// bytes that are plainly good (ASCII without NUL, UTF-16 units without NUL or surrogates, UTF-32
/// units without NUL, surrogates or values above U+10FFFF) are taken whole; only the rest goes
/// character by character. ASCII input takes any byte but NUL (the library turns 0x80 and above
/// into '?').
Checked check_input(const unsigned char *data, size_t size, int64_t encoding);

/// check_input() without vector instructions: the same result for every input, which the tests
/// compare.
Checked check_input_portable(const unsigned char *data, size_t size, int64_t encoding);

}  // namespace cli

#endif
