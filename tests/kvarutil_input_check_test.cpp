// SPDX-License-Identifier: MIT
// The input checks of `kvarutil convert`: boundary cases of every encoding at every place in a
// vector block, and random UTF-8 against glibc's iconv(3) and the portable check.
#include <iconv.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input_check.h"

namespace {

using cli::Checked;
using cli::Stop;

const char *stop_name(Stop stop) {
  switch (stop) {
    case Stop::kEnd: return "end";
    case Stop::kCutOff: return "cut off";
    case Stop::kIllFormed: return "ill-formed";
    case Stop::kNul: return "NUL";
  }
  return "?";
}

// Both checks of `text`, which must agree; the result.
Checked check(const std::string &text, int64_t encoding) {
  const auto *data = reinterpret_cast<const unsigned char *>(text.data());
  const Checked fast = cli::check_input(data, text.size(), encoding);
  const Checked portable = cli::check_input_portable(data, text.size(), encoding);
  EXPECT_EQ(fast.good, portable.good);
  EXPECT_EQ(fast.chars, portable.chars);
  EXPECT_EQ(fast.wide, portable.wide);
  EXPECT_EQ(stop_name(fast.stop), std::string(stop_name(portable.stop)));
  return fast;
}

std::string utf32(std::initializer_list<uint32_t> units) {
  std::string out;
  for (const uint32_t u : units) out.append(reinterpret_cast<const char *>(&u), 4);
  return out;
}

TEST(InputCheckTest, FindsTheFirstBadSequenceWhereverItStandsInABlock) {
  struct Case {
    int64_t encoding;
    std::string text;
    size_t good, chars;  // of `text` alone
    Stop stop;
    size_t wide = 0;  // characters above U+FFFF among the good ones
  } cases[] = {
      {STR_ENCODING_UTF8, "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 10, 4, Stop::kEnd,
       1},  // every width
      {STR_ENCODING_UTF8, "\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xED\x9F\xBF\xEE\x80\x80", 13, 4, Stop::kEnd,
       1},  // the edges
      {STR_ENCODING_UTF8, "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", 9, 3, Stop::kEnd,
       1},                                                      // the smallest of each width
      {STR_ENCODING_UTF8, "\xC3\x28", 0, 0, Stop::kIllFormed},  // a lead without its continuation
      {STR_ENCODING_UTF8, "\xC0\x80", 0, 0, Stop::kIllFormed},  // the overlong NUL
      {STR_ENCODING_UTF8, "\xC1\xBF", 0, 0, Stop::kIllFormed},  // overlong, two bytes
      {STR_ENCODING_UTF8, "\xE0\x9F\xBF", 0, 0, Stop::kIllFormed},      // overlong, three bytes
      {STR_ENCODING_UTF8, "\xF0\x8F\xBF\xBF", 0, 0, Stop::kIllFormed},  // overlong, four bytes
      {STR_ENCODING_UTF8, "\xED\xA0\x80", 0, 0, Stop::kIllFormed},      // a high surrogate
      {STR_ENCODING_UTF8, "\xED\xBF\xBF", 0, 0, Stop::kIllFormed},      // a low surrogate
      {STR_ENCODING_UTF8, "\xF4\x90\x80\x80", 0, 0, Stop::kIllFormed},  // U+110000
      {STR_ENCODING_UTF8, "\xF5\x80\x80\x80", 0, 0, Stop::kIllFormed},  // a lead beyond F4
      {STR_ENCODING_UTF8, "\xFF", 0, 0, Stop::kIllFormed},
      {STR_ENCODING_UTF8, "a\x80", 1, 1, Stop::kIllFormed},  // a stray continuation byte
      {STR_ENCODING_UTF8, "\xF0\x9F\x98\x80\x80", 4, 1, Stop::kIllFormed,
       1},  // one continuation too many
      {STR_ENCODING_UTF8,
       "\xE2\x82"
       "a",
       0, 0, Stop::kIllFormed},                                             // cut short by ASCII
      {STR_ENCODING_UTF8, "\xE2\x82\xE2\x82\xAC", 0, 0, Stop::kIllFormed},  // cut short by a lead
      {STR_ENCODING_UTF8, std::string("ab\0", 3), 2, 2, Stop::kNul},
      {STR_ENCODING_UTF8, "ab\xF0\x9F\x98", 2, 2, Stop::kCutOff},
      {STR_ENCODING_UTF8, "ab\xC3", 2, 2, Stop::kCutOff},
      {STR_ENCODING_UTF16LE, std::string("A\0\x3D\xD8\x00\xDE", 6), 6, 2, Stop::kEnd, 1},
      {STR_ENCODING_UTF16LE, std::string("A\0\x00\xDC", 4), 2, 1,
       Stop::kIllFormed},  // a lone low surrogate
      {STR_ENCODING_UTF16LE,
       std::string("\x3D\xD8"
                   "A\0",
                   4),
       0, 0, Stop::kIllFormed},  // a high one before a non-low
      {STR_ENCODING_UTF16LE, std::string("\x00\xD8\x00\xD8", 4), 0, 0,
       Stop::kIllFormed},  // two high surrogates are no pair
      {STR_ENCODING_UTF16BE, std::string("\xDB\xFF\xD8\x00", 4), 0, 0, Stop::kIllFormed},
      {STR_ENCODING_UTF16LE, std::string("A\0\x3D\xD8", 4), 2, 1, Stop::kCutOff},
      {STR_ENCODING_UTF16LE, std::string("A\0B", 3), 2, 1, Stop::kCutOff},
      {STR_ENCODING_UTF16LE, std::string("A\0\0\0", 4), 2, 1, Stop::kNul},
      {STR_ENCODING_UTF16BE, std::string("\xD8\x3D\xDE\x00\0A", 6), 6, 2, Stop::kEnd, 1},
      {STR_ENCODING_UTF16BE, std::string("\0A\xDC\x00", 4), 2, 1, Stop::kIllFormed},
      {STR_ENCODING_UTF32, utf32({0x41, 0x10FFFF, 0xD7FF, 0xE000}), 16, 4, Stop::kEnd, 1},
      {STR_ENCODING_UTF32, utf32({0xFFFF, 0x10000, 0xFFFE}), 12, 3, Stop::kEnd,
       1},  // the widest one unit holds, the first that takes two
      {STR_ENCODING_UTF32, utf32({0x41, 0x110000}), 4, 1, Stop::kIllFormed},
      {STR_ENCODING_UTF32, utf32({0x41, 0xD800}), 4, 1, Stop::kIllFormed},
      {STR_ENCODING_UTF32, utf32({0x10000, 0x41, 0x10FFFF, 0x110000}), 12, 3, Stop::kIllFormed, 2},
      {STR_ENCODING_UTF32, utf32({0x41, 0xDFFF}), 4, 1, Stop::kIllFormed},
      {STR_ENCODING_UTF32, utf32({0x41, 0}), 4, 1, Stop::kNul},
      {STR_ENCODING_UTF32, utf32({0x41}) + "AB", 4, 1, Stop::kCutOff},
      {STR_ENCODING_ASCII, "a\xFF\x80z", 4, 4, Stop::kEnd},  // the library turns these into '?'
      {STR_ENCODING_ASCII, std::string("ab\0", 3), 2, 2, Stop::kNul},
  };
  for (const Case &c : cases) {
    // After `lead` good characters (so that the case stands at every place of a 16- and a 32-byte
    // block) and, unless it ends cut off, before a good tail that runs past another block.
    const std::string one = c.encoding == STR_ENCODING_UTF32     ? utf32({'x'})
                            : c.encoding == STR_ENCODING_UTF16LE ? std::string("x\0", 2)
                            : c.encoding == STR_ENCODING_UTF16BE ? std::string("\0x", 2)
                                                                 : "x";
    for (size_t lead = 0; lead <= 40; ++lead) {
      std::string prefix;
      for (size_t i = 0; i < lead; ++i) prefix += one;
      std::string tail;
      if (c.stop != Stop::kCutOff) {
        for (size_t i = 0; i < 40; ++i) tail += one;
      }
      SCOPED_TRACE("encoding " + std::to_string(c.encoding) + ", first byte " +
                   std::to_string(static_cast<unsigned char>(c.text[0])) + ", after " +
                   std::to_string(lead));
      const Checked got = check(prefix + c.text + tail, c.encoding);
      const bool whole = c.stop == Stop::kEnd;
      EXPECT_EQ(got.good, prefix.size() + c.good + (whole ? tail.size() : 0));
      EXPECT_EQ(got.chars, lead + c.chars + (whole ? 40 : 0));
      EXPECT_EQ(got.wide, c.wide);
      EXPECT_STREQ(stop_name(got.stop), stop_name(c.stop));
    }
  }
}

// Where glibc's iconv(3) stops converting UTF-8 `in`: the offset of the first byte it refuses, or
// the size when it takes everything.
size_t iconv_stop(const std::string &in) {
  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::vector<char> out(in.size() * 4 + 4);
  char *from = const_cast<char *>(in.data()), *to = out.data();
  size_t left = in.size(), room = out.size();
  iconv(cd, &from, &left, &to, &room);
  iconv_close(cd);
  return static_cast<size_t>(from - in.data());
}

TEST(InputCheckTest, RandomUtf8AgreesWithIconvAndThePortableCheck) {
  // Bytes near every boundary of the well-formed table, and ASCII to fill whole vector blocks.
  const unsigned char alphabet[] = {'a',  'b',  ' ',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                    0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED,
                                    0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::mt19937 random(20260124);
  for (int round = 0; round < 20000; ++round) {
    std::string text(static_cast<size_t>(random() % 32), 'a');  // good ASCII first, a block or less
    const size_t more = random() % 80;
    for (size_t i = 0; i < more; ++i) {
      const bool plain = random() % 4 == 0;
      text += plain ? 'z' : static_cast<char>(alphabet[random() % sizeof alphabet]);
    }
    SCOPED_TRACE(round);
    const Checked got = check(text, STR_ENCODING_UTF8);
    ASSERT_EQ(got.good, iconv_stop(text));
  }
}

}  // namespace
