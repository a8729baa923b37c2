// SPDX-License-Identifier: MIT
// Number formatting and parsing, padding and placeholder substitution on string records.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kvarutil/c_str.h"
#include "support/str_record.h"

namespace {

using kvtest::kNullText;
using kvtest::Str;

// The tables stream this pointer into std::string and compare it with the text of a record, so it
// has to be a readable C string and cannot be a null pointer.
const char *const N = kNullText;  // a record without buffer, in the tables below

// ---- Formatting ----

TEST(StrFromHugeTest, WritesDigitsInTheBase) {
  // The magnitude of INT64_MIN is 2^63, in base 2 a 1 followed by 63 zeros. The expected text is
  // sign and magnitude, not the two's complement bit pattern, so it is 65 characters long with the
  // minus.
  const std::string min_base2 = "-1" + std::string(63, '0');
  struct Case {
    int64_t value;
    int32_t base;
    std::string want;
  } cases[] = {
      {255, 16, "ff"},
      {-255, 16, "-ff"},
      {0, 10, "0"},
      {5, 2, "101"},
      {35, 36, "z"},
      {10, 1, "10"},  // a base outside 2 to 36 means 10
      {10, 37, "10"},
      {10, 0, "10"},
      {10, -16, "10"},
      {INT64_MAX, 36, "1y2p0ij32e8e7"},
      {INT64_MIN, 10, "-9223372036854775808"},
      {INT64_MIN, 2, min_base2},
      {INT64_MIN, 16, "-8000000000000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " in base " + std::to_string(c.base));
    EXPECT_EQ(Str::adopt(str_from_huge(c.value, c.base)).text(), c.want);
    // The long variant gets the same 64-bit values and must give the same digits, so the table's
    // extremes hold for both.
    EXPECT_EQ(Str::adopt(str_from_long(c.value, c.base)).text(), c.want);
  }
  EXPECT_EQ(Str::adopt(str_from_int(INT32_MIN, 10)).text(), "-2147483648");
  EXPECT_EQ(Str::adopt(str_from_int(-7, 2)).text(), "-111");
}

// A negative precision leaves the choice to the default, while 0 is a real precision that drops
// the point: -0.5 with 'f' and 0 gives "-0", rounded to the even neighbour with its sign kept.
TEST(StrFromDoubleTest, BuildsTheConversionFromLetterAndPrecision) {
  struct Case {
    int32_t conversion, precision;
    double value;
    const char *want;
  } cases[] = {
      {'f', 2, 3.14159, "3.14"},          {'x', 2, 3.14159, "3.14"},  // an unknown letter becomes
                                                                      // 'f'
      {'e', -1, 3.14159, "3.141590e+00"},  // no precision: the default of 6
      {'E', 1, 1234.5, "1.2E+03"},        {'g', -1, 0.0001, "0.0001"}, {'G', 3, 1e10, "1E+10"},
      {'F', -1, HUGE_VAL, "INF"},         {'f', 0, -0.5, "-0"},        {'f', 3, -2.0, "-2.000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.conversion)) + " precision " +
                 std::to_string(c.precision));
    EXPECT_EQ(Str::adopt(str_from_double(c.conversion, c.precision, c.value)).text(), c.want);
  }
  EXPECT_EQ(Str::adopt(str_from_float('f', 1, 0.5f)).text(), "0.5");
}

TEST(StrFromDoubleTest, CapsThePrecisionAt99) {
  const std::string capped = Str::adopt(str_from_double('f', 150, 1.0 / 3)).text();
  // The value is below one, so the text is "0." (2 characters) and then 99 decimals, although 150
  // were asked for.
  EXPECT_EQ(capped.size(), 2u + 99u);
  EXPECT_EQ(capped, Str::adopt(str_from_double('f', 99, 1.0 / 3)).text());
  // The widest double at the widest precision still fits.
  const std::string widest =
      Str::adopt(str_from_double('f', 99, -std::numeric_limits<double>::max())).text();
  // Minus sign, 309 digits before the point (the largest double is about 1.8e308), the point and
  // 99 decimals: 510 characters. Any buffer for the conversion needs room for these and a
  // terminator.
  EXPECT_EQ(widest.size(), 1u + 309u + 1u + 99u);
}

// ---- Parsing ----

struct ParseCase {
  const char *text;
  int32_t base;
  // The expected result, 0 for each refused text. It stays 64 bits wide in the 32-bit table too,
  // so that a wrapped result could not match by accident.
  int64_t value;
  // The expected flag, which alone tells a parsed zero ("-0" gives 0 with 1) from a refusal (0
  // with 0).
  uint32_t ok;
};

TEST(StrToHugeTest, ParsesWholeTextsOnly) {
  const std::string min_base2 = "-1" + std::string(63, '0');
  const ParseCase cases[] = {
      {"42", 10, 42, 1},
      {"  42", 10, 42, 1},  // leading tab, line feed, space skipped
      {"42  ", 10, 42, 1},  // and trailing
      {"\t\n 5 \t\n", 10, 5, 1},
      {"42\r", 10, 0, 0},  // no other whitespace
      {"\v5", 10, 0, 0},
      {"+7", 10, 7, 1},
      {"-0", 10, 0, 1},
      {"00012", 10, 12, 1},
      {"- 7", 10, 0, 0},  // nothing between sign and digits
      {"-", 10, 0, 0},
      {"+", 10, 0, 0},
      {"+-1", 10, 0, 0},
      {"", 10, 0, 0},
      {"   ", 10, 0, 0},
      {"12 3", 10, 0, 0},
      {"1\xC3\xA9", 10, 0, 0},
      {"9223372036854775807", 10, INT64_MAX, 1},
      {"9223372036854775808", 10, 0, 0},  // overflow gives 0, never a partial value
      {"-9223372036854775808", 10, INT64_MIN, 1},
      {"-9223372036854775809", 10, 0, 0},
      {"99999999999999999999", 10, 0, 0},
      {"ff", 16, 255, 1},
      {"FF", 16, 255, 1},
      {"fg", 16, 0, 0},
      {"0x10", 16, 0, 0},  // no prefix
      {"7fffffffffffffff", 16, INT64_MAX, 1},
      {"8000000000000000", 16, 0, 0},
      {"-8000000000000000", 16, INT64_MIN, 1},  // the most negative value in a power-of-two base
      {min_base2.c_str(), 2, INT64_MIN, 1},
      {"101", 2, 5, 1},
      {"12", 2, 0, 0},
      {"zZ", 36, 35 * 36 + 35, 1},
      {"1", 0, 0, 0},  // bases outside 2 to 36 are refused
      {"1", 1, 0, 0},
      {"1", 37, 0, 0},
      {"1", -10, 0, 0},
      {N, 10, 0, 0},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in base " + std::to_string(c.base));
    Str s(c.text);
    // 99 is neither outcome, so a call that leaves the flag unwritten fails the check below.
    uint32_t ok = 99;
    EXPECT_EQ(str_to_huge(s, &ok, c.base), c.value);
    EXPECT_EQ(ok, c.ok);
    // Set again because the first call has already stored the right answer, which would hide a
    // second call that stores nothing.
    ok = 99;
    EXPECT_EQ(str_to_long(s, &ok, c.base), c.value);
    EXPECT_EQ(ok, c.ok);
    // The flag is optional: without it the value is the same, and a refusal shows only as 0.
    EXPECT_EQ(str_to_huge(s, nullptr, c.base), c.value);
  }
  uint32_t ok = 99;
  EXPECT_EQ(str_to_huge(nullptr, &ok, 10), 0);
  EXPECT_EQ(ok, 0u);
}

// 2147483648 parses as a 64-bit number but is one above INT32_MAX. It has to come back as 0 with
// the flag cleared, not wrapped round to INT32_MIN.
TEST(StrToIntTest, RefusesValuesBeyond32Bits) {
  const ParseCase cases[] = {
      {"2147483647", 10, INT32_MAX, 1},
      {"2147483648", 10, 0, 0},
      {"-2147483648", 10, INT32_MIN, 1},
      {"-2147483649", 10, 0, 0},
      {"9223372036854775807", 10, 0, 0},
      {"ff", 16, 255, 1},
      {"x", 10, 0, 0},
      {N, 10, 0, 0},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.text);
    Str s(c.text);
    uint32_t ok = 99;
    EXPECT_EQ(str_to_int(s, &ok, c.base), c.value);
    EXPECT_EQ(ok, c.ok);
  }
  EXPECT_EQ(str_to_int(nullptr, nullptr, 10), 0);
}

// Value and flag are independent here, unlike in the integer parsers: "1.5 " clears the flag yet
// still returns 1.5, the part that was read.
TEST(StrToDoubleTest, NeedsTheWholeTextRead) {
  struct Case {
    const char *text;
    double value;
    uint32_t ok;
  } cases[] = {
      {"1.5", 1.5, 1},      {"1.5 ", 1.5, 0},  // trailing whitespace fails, the value is still
                                               // given
      {" 1.5", 1.5, 1},                        // leading whitespace is skipped
      {"", 0.0, 0},         {"abc", 0.0, 0},        {"0x10", 16.0, 1},
      {"-1e3", -1000.0, 1}, {"-inf", -HUGE_VAL, 1}, {N, 0.0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Str s(c.text);
    uint32_t ok = 99;
    EXPECT_EQ(str_to_double(s, &ok), c.value);
    EXPECT_EQ(ok, c.ok);
    ok = 99;
    // Narrowing the expected value loses nothing, as the finite values in the table are exact in a
    // float and infinity stays infinity. Exact comparison is therefore sound.
    EXPECT_EQ(str_to_float(s, &ok), static_cast<float>(c.value));
    EXPECT_EQ(ok, c.ok);
  }
  // 1e300 is an ordinary double but far above the largest float, about 3.4e38. Such an overflow
  // still counts as parsed, whereas an integer out of range is refused.
  Str huge("1e300");
  uint32_t ok = 0;
  EXPECT_EQ(str_to_float(huge, &ok), HUGE_VALF);  // beyond the float range: infinity
  EXPECT_EQ(ok, 1u);
  EXPECT_EQ(str_to_double(nullptr, nullptr), 0.0);
}

// The punctuation entries are the ASCII neighbours of the digit ranges: '/' and ':' enclose '0' to
// '9', '@' and '`' come just before the letters, and '{' follows 'z'. They catch a range check
// that is off by one.
TEST(StrOkInBaseTest, AcceptsTheDigitsOfTheBase) {
  struct Case {
    char c;
    int32_t base, want;
  } cases[] = {
      {'9', 10, 1}, {'a', 10, 0}, {'/', 10, 0}, {':', 10, 0}, {'1', 2, 1},
      {'2', 2, 0},  {'0', 1, 1},  {'0', 0, 0},  {'0', -1, 0}, {'a', 11, 1},
      {'A', 11, 1}, {'b', 11, 0}, {'B', 11, 0}, {'z', 36, 1}, {'Z', 36, 1},
      {'@', 16, 0}, {'`', 16, 0}, {'{', 40, 0},  // no digits beyond 'z'
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(1, c.c) + " in base " + std::to_string(c.base));
    // The pointer leads to a single char inside the table entry, not to a terminated string.
    EXPECT_EQ(private_str_ok_in_base(&c.c, c.base), c.want);
  }
  EXPECT_EQ(private_str_ok_in_base(nullptr, 10), 0);
}

// ---- Padding ----

TEST(StrPadTest, RepeatsAndCutsToCharacters) {
  struct Case {
    const char *text;
    // Repetition is measured in bytes and the cut in characters. A two-byte character with 3 is
    // doubled to 4 bytes, which is enough, and the result holds only two characters, fewer than
    // asked for.
    int32_t n;
    const char *want;
  } cases[] = {
      {"ab", 5, "ababa"},
      {"ab", 0, ""},
      {"x", 3, "xxx"},
      {"ab", 2, "ab"},
      {"ab", 1, "a"},
      {"ab", -1, "ab"},                     // a negative length keeps the copy whole
      {"\xC3\xA9", 3, "\xC3\xA9\xC3\xA9"},  // 4 bytes reach 3, cut after 3 characters
      {"", 3, ""},
      {N, 3, N},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " to " + std::to_string(c.n));
    Str s(c.text);
    Str padded = Str::adopt(str_pad(s, c.n));
    // An empty text and a record without buffer still yield a record; null comes back for a null
    // source, as checked after the loop.
    ASSERT_NE(padded.get(), nullptr);
    EXPECT_EQ(padded.text(), c.want);
    EXPECT_EQ(s.text(), c.text);
  }
  EXPECT_EQ(str_pad(nullptr, 3), nullptr);
  Str x("x");
  EXPECT_EQ(Str::adopt(str_pad(x, 100000)).text(), std::string(100000, 'x'));
}

// ---- Placeholders ----

TEST(StrArgStrTest, SubstitutesTheLowestPlaceholder) {
  struct Case {
    const char *format, *arg;
    int32_t width;
    char fill;
    const char *want;
  } cases[] = {
      {"%1", "7", 3, '0', "007"},   // right-aligned
      {"%1", "7", -3, '0', "700"},  // left-aligned
      {"%1", "7", 1, '0', "7"},
      {"%1", "7", 3, 0, "  7"},                 // fill 0 means space
      {"%1", "abc", 2, 'x', "abc"},             // never cut to the width
      {"%1", "a", 3, '\x80', "??a"},            // the fill is stored as ASCII
      {"%1", "\xC3\xA9", 3, '.', ".\xC3\xA9"},  // the width counts bytes
      {"%2 %1", "a", 0, 0, "2 a"},              // '%' before another number is dropped
      {"a%1b%1c", "XYZ", 0, 0, "aXYZbXYZc"},
      {"%1 %2", "a", 0, 0, "a %2"},  // the rest after the last one is kept as is
      {"%3 %2 %3", "z", 0, 0, "3 z %3"},
      {"%1%1%2%1", "a", 0, 0, "aa2a"},
      {"%0%1", "x", 0, 0, "0x"},  // '%0' is no placeholder
      {"%% %1", "x", 0, 0, "% x"},
      {"%%1", "x", 0, 0, "%%1"},  // '%%' hides the '1': nothing to substitute
      {"100%", "x", 0, 0, "100%"},
      {"%\xC3\xA9%1", "x", 0, 0, "\xC3\xA9x"},  // '%' takes the whole next character along
      {"%1%", "x", 0, 0, "x%"},
      {"%1", N, 2, 0, "  "},
      {"%1", "", 0, 0, ""},
      {"plain", "x", 5, 0, "plain"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.format) + " with " + c.arg + " width " + std::to_string(c.width));
    Str format(c.format), arg(c.arg);
    // The lowest number present is chosen first, then replaced wherever it occurs. In "%3 %2 %3"
    // that is 2: the first "%3" is passed on the way and loses its '%', the "%2" becomes "z", and
    // the tail after it is copied untouched, giving "3 z %3".
    Str result = Str::adopt(str_arg_str(format, arg, c.width, c.fill));
    EXPECT_EQ(result.text(), c.want);
    EXPECT_EQ(format.text(), c.format);
  }
}

// The first call turns "%1 %2" into "a %2". In that result 2 is the lowest number left, so the
// second call fills it. This works because the text after the last replacement keeps its '%'.
TEST(StrArgStrTest, ChainsOnePlaceholderPerCall) {
  Str format("%1 %2"), a("a"), b("b");
  Str first = Str::adopt(str_arg_str(format, a, 0, 0));
  Str second = Str::adopt(str_arg_str(first, b, 0, 0));
  EXPECT_EQ(second.text(), "a b");
}

// A null format gives null, but a null argument counts as empty text, so the placeholder just
// disappears.
TEST(StrArgStrTest, NeutralForMissingFormatAndImpossibleWidth) {
  Str arg("x"), none, empty("");
  EXPECT_EQ(str_arg_str(nullptr, arg, 0, 0), nullptr);
  EXPECT_EQ(Str::adopt(str_arg_str(none, arg, 0, 0)).text(), "");  // a copy as str_dup gives it
  Str format("%1");
  EXPECT_EQ(Str::adopt(str_arg_str(format, nullptr, 0, 0)).text(), "");
  // 2^31 fill characters cannot be asked of the padding.
  EXPECT_EQ(str_arg_str(format, empty, INT32_MIN, 0), nullptr);
}

// The order of the parameters differs by type: the integer forms take width, base and fill, the
// floating-point forms width, letter, precision and fill. Swapped numbers would still compile.
TEST(StrArgTypedTest, ConvertsThenSubstitutes) {
  Str format("%1"), path("/%1%2");
  EXPECT_EQ(Str::adopt(str_arg_char(format, 'x', 0, 0)).text(), "x");
  // A lone byte above 0x7F is not ASCII and becomes '?', as the fill character does.
  EXPECT_EQ(Str::adopt(str_arg_char(format, '\xE9', 0, 0)).text(), "?");
  EXPECT_EQ(Str::adopt(str_arg_long(path, 501, 0, 10, ' ')).text(), "/501%2");
  EXPECT_EQ(Str::adopt(str_arg_long(format, INT64_MIN, 0, 10, 0)).text(), "-9223372036854775808");
  EXPECT_EQ(Str::adopt(str_arg_int(format, 255, 4, 16, '0')).text(), "00ff");
  // Base 99 falls back to 10, as in direct formatting; the parsers refuse such a base instead.
  EXPECT_EQ(Str::adopt(str_arg_int(format, 255, 0, 99, 0)).text(), "255");
  // "3.14" has 4 bytes, so width 6 puts two fill characters in front, and fill 0 makes them
  // spaces.
  EXPECT_EQ(Str::adopt(str_arg_double(format, 6, 'f', 2, 0, 3.14159)).text(), "  3.14");
  // The negative width aligns to the left: "0.5" has 3 bytes, and two stars after it make up 5.
  EXPECT_EQ(Str::adopt(str_arg_float(format, -5, 'f', 1, '*', 0.5f)).text(), "0.5**");
}

}  // namespace
