// SPDX-License-Identifier: MIT
// Numbers into records and back, padding by repetition, and substitution at numbered placeholders.
//
// The divisions of this file, in order: formatting; parsing; padding and placeholders.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_internal.h"

using namespace kvarutil_str;

namespace {

// Lower case only, so formatted numbers carry small letters, while digit_value reads either case
// back.
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Value of a digit character in any base up to 36 ('a'/'A' = 10), or -1 for anything else.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // The terminating NUL lands here too, which is what stops the digit loop of str_to_huge at the
  // end of the text.
  return -1;
}

// Narrower than isspace: a carriage return is not a blank, so str_to_huge refuses "12\r".
bool is_blank(char c) { return c == '\t' || c == '\n' || c == ' '; }

// A double narrowed to float; values beyond the float range become infinities (the conversion
// itself would be undefined for them).
float narrow(double value) {
  // A NaN fails both comparisons and reaches the cast, which keeps it a NaN.
  if (value > FLT_MAX) return HUGE_VALF;
  if (value < -FLT_MAX) return -HUGE_VALF;
  return static_cast<float>(value);
}

}  // namespace

extern "C" {

// ---- Formatting ----

void *str_from_huge(int64_t value, int32_t base) {
  // An unsupported base falls back to decimal here, whereas str_to_huge reports failure for it.
  if (base < 2 || base > 36) base = 10;
  // The magnitude in unsigned arithmetic covers the most negative value as well.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // The longest result is 64 binary digits and a sign, 65 characters. No terminator is stored
  // because str_from gets the length.
  char digits[66];
  size_t count = 0;
  // The digits come out last one first, and the body runs once even for zero, giving "0". For -26
  // in base 16 the buffer becomes "a1-", which the swaps below turn into "-1a".
  do {
    digits[count++] = kDigits[magnitude % static_cast<uint64_t>(base)];
    magnitude /= static_cast<uint64_t>(base);
  } while (magnitude != 0);
  if (value < 0) digits[count++] = '-';
  for (size_t i = 0; i < count / 2; ++i) {
    const char swapped = digits[i];
    digits[i] = digits[count - 1 - i];
    digits[count - 1 - i] = swapped;
  }
  return str_from(digits, static_cast<int64_t>(count), STR_ENCODING_ASCII);
}

void *str_from_long(int64_t value, int32_t base) { return str_from_huge(value, base); }

void *str_from_int(int32_t value, int32_t base) { return str_from_huge(value, base); }

// The printf format is itself built at run time: conversion 'e' with precision 3 gives "%.3le". An
// unknown conversion becomes 'f', a negative precision is left out so that printf uses its default
// of six, and one above 99 is cut to 99 to keep the text within its buffer.
void *str_from_double(int32_t conversion, int32_t precision, double value) {
  const bool known = conversion == 'e' || conversion == 'E' || conversion == 'f' ||
                     conversion == 'F' || conversion == 'g' || conversion == 'G';
  const char letter = known ? static_cast<char>(conversion) : 'f';
  char format[16];
  if (precision >= 0) {
    std::snprintf(format, sizeof format, "%%.%dl%c", precision > 99 ? 99 : precision, letter);
  } else {
    std::snprintf(format, sizeof format, "%%l%c", letter);
  }
  // 512 bytes hold any double at precision 99.
  char text[512];
  const int written = std::snprintf(text, sizeof text, format, value);
  if (written < 0) return str_from_utf8("");
  // snprintf returns the length the whole text needs, which may exceed what it stored, so the
  // length is held to the buffer.
  const size_t length = std::min(static_cast<size_t>(written), sizeof text - 1);
  return str_from(text, static_cast<int64_t>(length), STR_ENCODING_ASCII);
}

void *str_from_float(int32_t conversion, int32_t precision, float value) {
  return str_from_double(conversion, precision, value);
}

// ---- Parsing ----

int32_t private_str_ok_in_base(const char *c, int32_t base) {
  if (c == nullptr) return 0;
  const int value = digit_value(*c);
  // The first test is needed because the -1 of a non-digit would pass the second.
  return value >= 0 && value < base;
}

// Accepts blanks, one optional sign, at least one digit and blanks again, up to the end of the
// text. There is no prefix handling: "0x1f" fails in base 16 at the 'x'. Every failure returns 0,
// so only `ok` tells it from a parsed zero.
int64_t str_to_huge(void *s, uint32_t *ok, int32_t base) {
  if (ok != nullptr) *ok = 0;
  if (!has_text(s) || base < 2 || base > 36) return 0;
  const char *at = record(s)->buffer;
  while (is_blank(*at)) ++at;
  const bool negative = *at == '-';
  if (*at == '-' || *at == '+') ++at;
  if (!private_str_ok_in_base(at, base)) return 0;
  // The most negative value's magnitude is one more than the largest positive value's.
  const uint64_t limit =
      negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  uint64_t magnitude = 0;
  for (; private_str_ok_in_base(at, base); ++at) {
    const uint64_t digit = static_cast<uint64_t>(digit_value(*at));
    // Tested before the multiplication, which could otherwise wrap. In base 10, with
    // 922337203685477580 read so far, a further 7 still fits a positive number; for an 8 the
    // quotient drops to 922337203685477579 and the text is refused. A negative number, whose limit
    // is one higher, accepts that 8.
    if (magnitude > (limit - digit) / static_cast<uint64_t>(base)) return 0;
    magnitude = magnitude * static_cast<uint64_t>(base) + digit;
  }
  while (is_blank(*at)) ++at;
  if (*at != '\0') return 0;
  if (ok != nullptr) *ok = 1;
  // Negating in unsigned arithmetic lets the magnitude 2^63 become INT64_MIN without signed
  // overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

int64_t str_to_long(void *s, uint32_t *ok, int32_t base) { return str_to_huge(s, ok, base); }

int32_t str_to_int(void *s, uint32_t *ok, int32_t base) {
  uint32_t parsed = 0;
  const int64_t value = str_to_huge(s, &parsed, base);
  const bool fits = value >= INT32_MIN && value <= INT32_MAX;
  // A number that parses but lies outside 32 bits counts as a failure, with 0 returned.
  if (ok != nullptr) *ok = parsed && fits;
  return fits ? static_cast<int32_t>(value) : 0;
}

// Unlike str_to_huge, this returns what strtod read even when `ok` is 0: "1.5x" gives 1.5. Leading
// white space is skipped by strtod, but trailing blanks make `ok` 0.
double str_to_double(void *s, uint32_t *ok) {
  if (ok != nullptr) *ok = 0;
  if (!has_text(s)) return 0.0;
  const char *text = record(s)->buffer;
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  // Empty text needs its own test, since there `end` already points at the terminator.
  if (ok != nullptr) *ok = text[0] != '\0' && *end == '\0';
  return value;
}

// `ok` speaks for the parsing alone: "1e300" gives infinity with `ok` set.
float str_to_float(void *s, uint32_t *ok) { return narrow(str_to_double(s, ok)); }

// ---- Padding and placeholders ----

void *str_pad(void *s, int32_t n) {
  if (s == nullptr) return nullptr;
  if (!has_text(s)) return str_init();
  const int64_t unit = str_len(s);
  if (unit == 0) return str_dup(s);
  Owned copy(str_dup(s));
  if (!has_text(copy.get())) return nullptr;
  // Whole copies are appended until the length reaches `n`, and the excess is cut afterwards. With
  // "abc" and 8 the length goes 3, 6, 9, then back to 8: "abcabcab". An `n` below the unit only
  // shortens, and a negative one leaves the plain copy.
  if (n > unit) {
    // Room for the last repetition up front, so the appends never reallocate.
    if (!reserve(record(copy.get()), n + unit)) return nullptr;
    Appender out(record(copy.get()));
    for (int64_t length = unit; length < n; length += unit)
      out.add(record(s)->buffer, static_cast<size_t>(unit));
  }
  if (n >= 0) str_truncate(copy.get(), static_cast<uint32_t>(n));
  return copy.release();
}

// Works in two passes: the first finds the lowest placeholder number and counts it, the second
// builds the result with the argument at each of those places. Both must step through the text
// alike, or the count would not match the replacements.
void *str_arg_str(void *format, void *arg, int32_t width, char fill) {
  if (!has_text(format)) return str_dup(format);
  const char *text = record(format)->buffer;

  // The lowest placeholder number and how often it occurs. A '%' takes the character after it
  // along, so "%%1" holds no placeholder.
  int lowest = 10;
  size_t remaining = 0;
  for (size_t at = 0; text[at] != '\0';) {
    if (text[at] != '%' || text[at + 1] == '\0') {
      at = character_end(text, at);
      continue;
    }
    const int number = text[at + 1] - '0';
    if (number >= 1 && number <= 9) {
      // A lower number makes the earlier count void: "%3 %1 %1" counts one for 3, then starts
      // again and ends with two for 1.
      if (number < lowest) remaining = 0;
      if (number <= lowest) {
        lowest = number;
        ++remaining;
      }
    }
    at = character_end(text, at + 1);
  }
  // Without a placeholder the format is copied as it stands, so "%%" stays doubled.
  if (remaining == 0) return str_dup(format);

  // The argument, padded to the width; it is never cut.
  const char *given = has_text(arg) ? record(arg)->buffer : "";
  const int64_t given_length = static_cast<int64_t>(std::strlen(given));
  // Widened before the negation, because the magnitude of INT32_MIN does not fit 32 bits.
  const int64_t wanted = width < 0 ? -static_cast<int64_t>(width) : width;
  Owned padding(nullptr);
  if (wanted > given_length) {
    // str_pad takes a 32-bit length. Only a width of INT32_MIN with an empty argument goes past
    // it.
    if (wanted - given_length > INT32_MAX) return nullptr;
    const char fill_char = fill != 0 ? fill : ' ';
    Owned unit(str_from(&fill_char, 1, STR_ENCODING_ASCII));
    padding.reset(str_pad(unit.get(), static_cast<int32_t>(wanted - given_length)));
    if (!has_text(padding.get())) return nullptr;
  }
  const char *pad = has_text(padding.get()) ? record(padding.get())->buffer : "";
  const size_t pad_length = std::strlen(pad),
               piece_length = pad_length + static_cast<size_t>(given_length);

  Owned result(str_init());
  if (result.get() == nullptr) return nullptr;
  // An upper bound: the placeholders' own characters are counted in the text although they are
  // replaced.
  if (!reserve(record(result.get()),
               static_cast<int64_t>(std::strlen(text) + remaining * piece_length + 1))) {
    return nullptr;
  }
  Appender out(record(result.get()));
  for (size_t at = 0; text[at] != '\0';) {
    if (text[at] != '%' || text[at + 1] == '\0') {
      const size_t end = character_end(text, at);
      out.add(text + at, end - at);
      at = end;
    } else if (text[at + 1] - '0' == lowest) {
      // A positive width pads in front and a negative one behind: "7" with fill '0' becomes "007"
      // at width 3 and "700" at -3.
      if (width > 0) out.add(pad, pad_length);
      out.add(given, static_cast<size_t>(given_length));
      if (width < 0) out.add(pad, pad_length);
      at += 2;
      // After the last replacement the rest is copied untouched, so a later call can fill it: "%1
      // and %2" with "x" gives "x and %2".
      if (--remaining == 0) {
        out.add(text + at, std::strlen(text + at));
        break;
      }
    } else {
      // Any other pair keeps only its second character ("%%" gives "%").
      const size_t end = character_end(text, at + 1);
      out.add(text + at + 1, end - at - 1);
      at = end;
    }
  }
  return result.release();
}

void *str_arg_char(void *format, char c, int32_t width, char fill) {
  Owned arg(str_from(&c, 1, STR_ENCODING_ASCII));
  return str_arg_str(format, arg.get(), width, fill);
}

// The padding goes in front of the finished number, sign included: -5 at width 4 with fill '0'
// gives "00-5".
void *str_arg_long(void *format, int64_t value, int32_t width, int32_t base, char fill) {
  Owned arg(str_from_huge(value, base));
  return str_arg_str(format, arg.get(), width, fill);
}

void *str_arg_int(void *format, int32_t value, int32_t width, int32_t base, char fill) {
  return str_arg_long(format, value, width, base, fill);
}

void *str_arg_double(void *format, int32_t width, int32_t conversion, int32_t precision, char fill,
                     double value) {
  Owned arg(str_from_double(conversion, precision, value));
  return str_arg_str(format, arg.get(), width, fill);
}

void *str_arg_float(void *format, int32_t width, int32_t conversion, int32_t precision, char fill,
                    float value) {
  return str_arg_double(format, width, conversion, precision, fill, value);
}

}  // extern "C"
