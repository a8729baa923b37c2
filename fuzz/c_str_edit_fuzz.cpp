// SPDX-License-Identifier: MIT
// Escaping round trip and the field and search operations on arbitrary bytes: collapse then expand
// gives the text back, splitting and joining again gives it back, and nothing reads past a text
// (the sanitizer build reports any such read).
//
// Input: byte 0 gives the length k (0 to 7) of a separator text in bytes 1 to k, the next byte a
// count for positions and lengths (high values stand for huge ones); the rest is the text.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kvarutil/c_str.h"

namespace {

using kvfuzz::require;
using kvtest::Str;

void check_escapes(const std::string &bytes, const std::string &characters) {
  Str s = Str::bytes(bytes), set = Str::bytes(characters);
  const std::string text = s.text();
  str_collapse(s, set);
  str_expand(s);
  require(s.text() == text);

  if (text.find("!{") == std::string::npos) {
    Str plain = Str::bytes(bytes);
    str_expand(plain);
    require(plain.text() == text);
  }
}

// Shifting (or popping) whole-separator fields until the record is null, then joining them again.
void check_whole_separator_fields(const std::string &bytes, const std::string &separator_bytes) {
  Str separator = Str::bytes(separator_bytes);
  const std::string sep = separator.text();
  for (bool from_front : {true, false}) {
    Str s = Str::bytes(bytes);
    const std::string text = s.text();
    std::vector<std::string> fields;
    for (size_t round = 0; round <= text.size() + 1 && !str_null(s); ++round) {
      Str field = Str::adopt(from_front ? str_shift_str(s, separator) : str_pop_str(s, separator));
      if (str_null(field)) break;
      fields.push_back(field.text());
    }
    if (sep.empty()) continue;  // an empty separator splits off empty fields without end
    require(str_null(s));
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string &field = from_front ? fields[i] : fields[fields.size() - 1 - i];
      joined += (i == 0 ? "" : sep) + field;
    }
    require(joined == text);
  }
}

// Shifting and popping at separator bytes: no field holds a separator byte.
void check_byte_separator_fields(const std::string &bytes, const std::string &separator_bytes) {
  Str separators = Str::bytes(separator_bytes);
  const std::string set = separators.text();
  for (bool from_front : {true, false}) {
    Str s = Str::bytes(bytes);
    const size_t rounds = s.text().size() + 1;
    for (size_t round = 0; round <= rounds && !str_null(s); ++round) {
      int64_t found = -1;
      Str field = Str::adopt(from_front ? str_shift(s, separators, &found)
                                        : str_pop(s, separators, &found));
      if (str_null(field)) break;
      require(field.text().find_first_of(set) == std::string::npos);
      require(found == 0 || set.find(static_cast<char>(found)) != std::string::npos);
      if (found == 0 && !from_front) break;  // popping without separator leaves the record as it is
    }
  }
  Str s = Str::bytes(bytes), joiner = Str("/");
  Str joined = Str::adopt(str_replace_all(s, separators, joiner));
  require(str_len(joined) <= str_len(s));
}

void check_joining(const std::string &bytes, const std::string &separator_bytes) {
  const size_t half = bytes.size() / 2;
  Str separator = Str::bytes(separator_bytes);
  const int64_t s_len = str_len(separator);
  for (bool at_end : {true, false}) {
    Str s = Str::bytes(bytes.substr(0, half)), item = Str::bytes(bytes.substr(half));
    const std::string before = s.text(), added = item.text();
    if (at_end) {
      str_push(s, item, separator);
    } else {
      str_unshift(s, item, separator);
    }
    const std::string after = s.text();
    require(after.size() <= before.size() + added.size() + static_cast<size_t>(s_len));
    if (!added.empty())
      require(after.size() + static_cast<size_t>(s_len) >= before.size() + added.size());
  }
  Str s = Str::bytes(bytes), to = Str("<>");
  str_replace(s, separator, to);
}

void check_positions(const std::string &bytes, const std::string &separator_bytes,
                     uint8_t count_byte) {
  // High count bytes stand for counts near the top of the 32-bit range.
  const uint32_t count = count_byte < 0x80 ? count_byte : UINT32_MAX - (0xFFu - count_byte);
  const int32_t signed_count = static_cast<int32_t>(count);
  Str s = Str::bytes(bytes), what = Str::bytes(separator_bytes), open = Str("!{"), close = Str("}");
  const int64_t length = str_len(s);

  for (int32_t case_sensitive : {0, 1}) {
    const int32_t at = str_find(s, what, count, case_sensitive);
    require(at >= -1 && at <= length);
  }
  int32_t span = 0;
  const int32_t opening = str_find_span(s, open, close, &span, count);
  require(opening == -1 || (opening > 0 && opening + span < length));
  const std::string text = s.text();
  const char *last = str_rstr(text.c_str(), Str::bytes(separator_bytes).text().c_str());
  require(last == reinterpret_cast<const char *>(~static_cast<uintptr_t>(0)) ||
          (last > text.c_str() && last <= text.c_str() + text.size()));

  Str left = Str::adopt(str_left(s, signed_count)), right = Str::adopt(str_right(s, signed_count)),
      mid = Str::adopt(str_mid(s, count, signed_count));
  require(str_len(left) <= length && str_len(right) <= length && str_len(mid) <= length);
  str_at(s, signed_count);
  Str limited = Str::bytes(bytes);
  str_cat_utf8_limit(limited, text.c_str(), count);
  require(str_len(limited) <= 2 * length);
  Str cut = Str::bytes(bytes);
  str_truncate(cut, count);
  require(str_len(cut) <= length);
  Str padded = Str::adopt(str_pad(s, static_cast<int32_t>(count_byte)));
  require(str_null(s) || str_len(padded) <= static_cast<int64_t>(count_byte) + 6 * length);
}

void check_in_place(const std::string &bytes) {
  for (void (*edit)(void *) :
       {str_upper, str_lower, str_strip_whitespace, str_simplify_whitespace}) {
    Str s = Str::bytes(bytes);
    const int64_t length = str_len(s);
    edit(s);
    require(str_len(s) <= length);
  }
  Str s = Str::bytes(bytes), t = Str::bytes(bytes);
  str_hash(s);
  require(str_cmp(s, t) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const size_t k = data[0] % 8;
  if (size < 2 + k) return 0;
  const std::string separator(reinterpret_cast<const char *>(data) + 1, k);
  const uint8_t count = data[1 + k];
  const std::string text(reinterpret_cast<const char *>(data) + 2 + k, size - 2 - k);

  check_escapes(text, separator);
  check_whole_separator_fields(text, separator);
  check_byte_separator_fields(text, separator);
  check_joining(text, separator);
  check_positions(text, separator, count);
  check_in_place(text);
  return 0;
}
