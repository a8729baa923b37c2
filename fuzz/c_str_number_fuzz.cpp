// SPDX-License-Identifier: MIT
// Integer parsing against a small reference of the parsing rules, formatting round trips, and
// placeholder substitution on arbitrary formats (no crash, output bounded, format unchanged).
//
// Input: byte 0 picks the base (0 to 39, so refused bases occur), byte 1 is the field width
// (signed), byte 2 the fill; the rest is the text to parse and, split at its first NUL, a format
// and an argument.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "kvarutil/c_str.h"

namespace {

using kvfuzz::require;
using kvtest::Str;

struct Parsed {
  int64_t value;
  bool ok;
};

// The parsing rules, written independently: blanks are tab, line feed and space; one sign; at least
// one digit of the base; blanks only after the digits; the value must fit in 64 bits.
Parsed reference_parse(const std::string &text, int base) {
  const Parsed failed{0, false};
  if (base < 2 || base > 36) return failed;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  auto digit = [base](char c) {
    int d = 99;
    if ('0' <= c && c <= '9') d = c - '0';
    if ('a' <= c && c <= 'z') d = c - 'a' + 10;
    if ('A' <= c && c <= 'Z') d = c - 'A' + 10;
    return d < base ? d : -1;
  };
  size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t first_digit = i;
  __int128 value = 0;
  bool too_large = false;
  for (; i < text.size() && digit(text[i]) >= 0; ++i) {
    value = value * base + digit(text[i]);
    if (value > (static_cast<__int128>(1) << 64))
      too_large = true, value = static_cast<__int128>(1) << 64;
  }
  if (i == first_digit) return failed;
  while (i < text.size() && blank(text[i])) ++i;
  if (i != text.size() || too_large) return failed;
  if (negative) value = -value;
  if (value < INT64_MIN || value > INT64_MAX) return failed;
  return {static_cast<int64_t>(value), true};
}

void check_parsing(const std::string &text, int32_t base) {
  Str s = Str::bytes(text);
  const std::string stored = s.text();  // the record's text ends at the first NUL
  const Parsed want = reference_parse(stored, base);
  uint32_t ok = 7;
  const int64_t value = str_to_huge(s, &ok, base);
  require(ok == (want.ok ? 1u : 0u) && value == want.value);

  const bool fits = want.ok && want.value >= INT32_MIN && want.value <= INT32_MAX;
  ok = 7;
  const int32_t narrow = str_to_int(s, &ok, base);
  require(ok == (fits ? 1u : 0u) && narrow == (fits ? want.value : 0));
}

void check_formatting(const uint8_t *data, size_t size, int32_t base) {
  if (size < 8) return;
  int64_t value;
  std::memcpy(&value, data, sizeof value);
  Str digits = Str::adopt(str_from_huge(value, base));
  const int32_t used = base < 2 || base > 36 ? 10 : base;
  uint32_t ok = 0;
  require(str_to_huge(digits, &ok, used) == value && ok == 1);
}

void check_substitution(const std::string &format, const std::string &arg, int32_t width,
                        char fill) {
  Str f = Str::bytes(format), a = Str::bytes(arg);
  const std::string before = f.text();
  Str result = Str::adopt(str_arg_str(f, a, width, fill));
  require(f.text() == before);
  require(!str_null(result));
  // Each '%' of the format gives way to at most one padded argument.
  const int64_t percents = static_cast<int64_t>(std::count(before.begin(), before.end(), '%'));
  const int64_t widest = std::max<int64_t>(std::abs(width), static_cast<int64_t>(a.text().size()));
  require(str_len(result) <= static_cast<int64_t>(before.size()) + percents * widest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const int32_t base = data[0] % 40;
  const int32_t width = static_cast<int8_t>(data[1]);
  const char fill = static_cast<char>(data[2]);
  const std::string rest(reinterpret_cast<const char *>(data) + 3, size - 3);

  check_parsing(rest, base);
  check_formatting(data + 3, size - 3, base);
  const size_t split = rest.find('\0');
  const std::string format = rest.substr(0, split);
  const std::string arg = split == std::string::npos ? std::string() : rest.substr(split + 1);
  check_substitution(format, arg, width, fill);
  return 0;
}
