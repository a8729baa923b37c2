// SPDX-License-Identifier: MIT
// Editing, searching and comparison of string records. Everything works on the UTF-8 bytes of the
// record in place; positions and counts that callers give are characters (lead-byte rule), results
// are byte offsets.
//
// The divisions of this file, in order: comparison; appending and cutting; searching; replacing;
// field operations; case and whitespace; hash; escapes.
#include <cstring>
#include <string>

#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_internal.h"
#include "kvarutil/internal/c_str_search_internal.h"

using namespace kvarutil_str;

namespace {

const char *text_of(void *s) { return has_text(s) ? record(s)->buffer : nullptr; }

// The text of `handle`, read from a copy held in `copy` when `handle` is the record being edited
// (whose buffer the edit may replace). Null when there is no text.
const char *stable_text(void *handle, void *edited, Owned &copy) {
  if (!has_text(handle)) return nullptr;
  if (handle != edited) return record(handle)->buffer;
  copy.reset(str_dup(handle));
  return text_of(copy.get());
}

// Sign of the bytewise order; a side without text orders first.
int32_t order(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
  const int r = std::strcmp(a, b);
  return (r > 0) - (r < 0);
}

// Writes a NUL where the character after the first `count` ones starts; a shorter text is kept.
void cut_after(void *s, uint64_t count) {
  if (!has_text(s)) return;
  char *text = record(s)->buffer;
  const Walk w = walk(text, count);
  if (w.walked == count) text[w.offset] = '\0';
}

// The first `count` characters of `text` appended to `s`; returns the new byte length.
int64_t append_characters(void *s, const char *text, uint64_t count) {
  if (s == nullptr) return 0;
  Record *r = record(s);
  if (r->buffer == nullptr) {
    if (text == nullptr) return 0;
    str_utf8_set(s, text);
    cut_after(s, count);
    return str_len(s);
  }
  if (text == nullptr || text[0] == '\0') return str_len(s);
  Appender(r).add(text, walk(text, count).offset);
  return str_len(s);
}

// Byte offsets of one text inside another, searched at or after character positions that never
// decrease from call to call: the walk to each start goes on from the last one, and a search is
// only repeated once the start has passed the last hit, so a series of searches stays linear.
class Finder {
 public:
  Finder(const char *text, const char *what) : text_(text), what_(what, std::strlen(what)) {}

  // Byte offset (from the beginning of the text) of the first occurrence at or after character
  // `start`, or -1.
  int32_t find(uint64_t start) {
    while (walk_.walked < start && text_[walk_.offset] != '\0') {
      walk_.offset = character_end(text_, walk_.offset);
      ++walk_.walked;
    }
    if (walk_.walked < start) return -1;
    if (hit_ == kNotSearched || (hit_ >= 0 && static_cast<size_t>(hit_) < walk_.offset)) {
      const char *hit = what_.in(text_ + walk_.offset);
      hit_ = hit != nullptr ? hit - text_ : -1;
    }
    return hit_ <= INT32_MAX ? static_cast<int32_t>(hit_) : -1;
  }

 private:
  static constexpr ptrdiff_t kNotSearched = -2;
  const char *text_;
  TextSearch what_;
  Walk walk_{0, 0};
  ptrdiff_t hit_ = kNotSearched;  // first occurrence from the last search, -1 when there was none
};

// Hands the buffer of `from` to `to`, whose own buffer is released; `from` becomes null.
void move_buffer(void *from, void *to) {
  str_clear(to);
  *record(to) = *record(from);
  record(from)->buffer = nullptr;
  record(from)->capacity = 0;
}

// A new record that takes over the buffer of `s`, which becomes null.
void *take_buffer(void *s) {
  void *taken = str_init();
  if (taken != nullptr) move_buffer(s, taken);
  return taken;
}

// What pushing or unshifting an item needs: the texts of the item and the separator (copies when
// either is the record itself), their byte lengths and the record's.
struct Join {
  Owned item_copy{nullptr}, separator_copy{nullptr};
  const char *item = nullptr, *separator = "";
  size_t text_length = 0, item_length = 0, separator_length = 0;
};

// Fills `join` and makes room for the item, the separator and a NUL in the buffer of `s` (growing
// it to one byte more than that). False when nothing is to be joined: no record, an item without
// text, a record without buffer (which then becomes a copy of the item) or no room.
bool prepare_join(void *s, void *item, void *separator, Join &join) {
  if (s == nullptr || str_empty(item)) return false;
  Record *r = record(s);
  if (r->buffer == nullptr) {
    str_cpy(item, s);
    return false;
  }
  join.item = stable_text(item, s, join.item_copy);
  if (has_text(separator)) join.separator = stable_text(separator, s, join.separator_copy);
  if (join.item == nullptr || join.separator == nullptr) return false;
  join.text_length = std::strlen(r->buffer);
  join.item_length = std::strlen(join.item);
  join.separator_length = std::strlen(join.separator);
  const int64_t needed =
      static_cast<int64_t>(join.text_length + join.item_length + join.separator_length);
  return r->capacity >= needed + 1 || reserve(r, needed + 2);
}

bool in_set(const char *set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Code of an escape's digits: lower- or upper-case hexadecimal only (no sign, no blanks), naming a
// character from 1 to 0x10FFFF.
bool escape_code(const char *digits, size_t count, uint32_t *code) {
  if (count == 0) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!private_str_ok_in_base(digits + i, 16)) return false;
  }
  Owned number(str_from(digits, static_cast<int64_t>(count), STR_ENCODING_UTF8));
  uint32_t ok = 0;
  const int64_t value = str_to_huge(number.get(), &ok, 16);
  if (!ok || value < 1 || value > 0x10FFFF) return false;
  *code = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

extern "C" {

// ---- Comparison ----

int32_t str_cmp(void *a, void *b) { return order(text_of(a), text_of(b)); }

int32_t str_ascii_cmp(void *s, const char *text) { return order(text_of(s), text); }

int32_t str_utf8_cmp(void *s, const char *text) { return order(text_of(s), text); }

// ---- Appending and cutting ----

int64_t str_cat(void *s, void *other) {
  if (!has_text(other)) return str_len(s);
  return append_characters(s, record(other)->buffer, UINT64_MAX);
}

int64_t str_cat_utf8_limit(void *s, const char *text, uint32_t n) {
  return append_characters(s, text, n);
}

int32_t str_utf8_cat_limit(void *s, const char *text, uint32_t n) {
  Owned part(str_init());
  if (n > 1 && text != nullptr) {
    str_utf8_set(part.get(), text);
    cut_after(part.get(), n - 1);
  }
  str_cat(s, part.get());
  return 0;
}

void str_truncate(void *s, uint32_t n) { cut_after(s, n); }

void *str_left(void *s, int32_t n) {
  void *copy = str_dup(s);
  if (n >= 0) cut_after(copy, static_cast<uint64_t>(n));
  return copy;
}

void *str_right(void *s, int32_t n) {
  if (!has_text(s)) return nullptr;
  const char *text = record(s)->buffer;
  const uint64_t count = static_cast<uint64_t>(utf8_walk(text, INT64_MAX, nullptr));
  const uint64_t keep =
      n < 0 || static_cast<uint64_t>(n) > count ? count : static_cast<uint64_t>(n);
  if (keep == count) return str_dup(s);
  return str_from_utf8(text + walk(text, count - keep).offset);
}

void *str_mid(void *s, uint32_t start, int32_t length) {
  if (!has_text(s)) return nullptr;
  const char *text = record(s)->buffer;
  const Walk w = walk(text, start);
  if (w.walked < start) return nullptr;
  const char *from = text + w.offset;
  if (length < 0) return str_from_utf8(from);
  const size_t rest = std::strlen(from);
  const size_t take = static_cast<size_t>(length) < rest ? static_cast<size_t>(length) : rest;
  return str_from(from, static_cast<int64_t>(take), STR_ENCODING_UTF8);
}

int8_t str_at(void *s, int32_t index) {
  if (!has_text(s) || index < 0) return 0;
  const char *text = record(s)->buffer;
  const Walk w = walk(text, static_cast<uint64_t>(index));
  if (w.walked < static_cast<uint64_t>(index)) return 0;
  return static_cast<int8_t>(text[w.offset]);
}

// ---- Searching ----

int32_t str_utf8_find(void *s, const char *text, uint32_t start, int32_t case_sensitive) {
  if (!has_text(s) || text == nullptr) return -1;
  if (case_sensitive) return Finder(record(s)->buffer, text).find(start);
  // Upper-casing maps only ASCII lead bytes, so byte offsets in the copies match the original.
  Owned haystack(str_dup(s)), needle(str_from_utf8(text));
  if (!has_text(haystack.get()) || !has_text(needle.get())) return -1;
  str_upper(haystack.get());
  str_upper(needle.get());
  return Finder(text_of(haystack.get()), text_of(needle.get())).find(start);
}

int32_t str_find(void *s, void *what, uint32_t start, int32_t case_sensitive) {
  if (!has_text(what)) return -1;
  return str_utf8_find(s, record(what)->buffer, start, case_sensitive);
}

const char *str_rstr(const char *text, const char *sub) {
  const char *none = reinterpret_cast<const char *>(~static_cast<uintptr_t>(0));
  if (text == nullptr || sub == nullptr) return none;
  const char *hit = find_last(text, std::strlen(text), sub, std::strlen(sub), 1);
  return hit != nullptr ? hit : none;
}

int32_t str_find_span(void *s, void *open, void *close, int32_t *length, uint32_t start) {
  if (!has_text(s) || !has_text(open) || !has_text(close)) return -1;
  // Every search below starts further on than the one before it, as the finders need.
  Finder closing(record(s)->buffer, record(close)->buffer),
      opening(record(s)->buffer, record(open)->buffer);
  int32_t c = closing.find(start);
  uint64_t search_from = start;
  while (c > 0) {
    int32_t o = opening.find(search_from);
    if (o >= 0 && o < c) {
      // Later openings before the same closing are more inner; each find lies past the last.
      for (int32_t next; (next = opening.find(static_cast<uint64_t>(o) + 1)) >= 0 && next < c;)
        o = next;
      if (o > 0) {
        if (length != nullptr) *length = c - o;
        return o;
      }
    }
    search_from = static_cast<uint64_t>(c) + 1;
    c = closing.find(search_from);
  }
  return -1;
}

// ---- Replacing ----

void str_replace(void *s, void *from, void *to) {
  if (!has_text(s) || !has_text(from) || record(from)->buffer[0] == '\0') return;
  // The result is built aside, so `from` and `to` may be `s` itself and a failed allocation leaves
  // `s` unchanged.
  const char *text = record(s)->buffer;
  const char *find = record(from)->buffer;
  const char *put = has_text(to) ? record(to)->buffer : "";
  const size_t find_length = std::strlen(find), put_length = std::strlen(put);
  const TextSearch search(find, find_length);

  // Size the result once so that the appends below never reallocate.
  size_t hits = 0;
  for (const char *at = text; (at = search.in(at)) != nullptr; at += find_length) ++hits;
  const size_t result_length = std::strlen(text) - hits * find_length + hits * put_length;
  Owned result(str_init());
  if (result.get() == nullptr) return;
  if (result_length > 0) {
    if (!reserve(record(result.get()), static_cast<int64_t>(result_length) + 1)) return;
    Appender out(record(result.get()));
    const char *piece = text;
    for (const char *hit; (hit = search.in(piece)) != nullptr; piece = hit + find_length) {
      out.add(piece, static_cast<size_t>(hit - piece));
      out.add(put, put_length);
    }
    out.add(piece, std::strlen(piece));
  }
  // An empty result leaves the record null.
  move_buffer(result.get(), s);
}

void *str_replace_all(void *s, void *separators, void *joiner) {
  void *joined = str_init();
  if (joined == nullptr || !has_text(s)) return joined;
  // One pass over the fields, joined as str_push() joins them. The capacity follows the pushes too:
  // the first field is copied as str_cpy() copies it, and a push that does not fit grows the buffer
  // to the text, the whole field, the joiner and two bytes.
  const char *text = record(s)->buffer;
  const char *set = has_text(separators) ? record(separators)->buffer : "";
  const char *join = has_text(joiner) ? record(joiner)->buffer : "";
  const size_t join_length = std::strlen(join);
  std::string out;
  int64_t capacity = 0;
  for (size_t at = 0; text[at] != '\0';) {
    const size_t length = std::strcspn(text + at, set);
    const char *field = text + at;
    at += length;
    const bool last = text[at] == '\0';
    at += std::strspn(text + at, set);
    if (length == 0) continue;
    if (out.empty()) {
      // The first field came from str_from() when a separator follows it, else it was the whole
      // rest of a copy of `s`; str_cpy() gives one byte more than the field's capacity.
      Owned copy(last ? str_dup(s)
                      : str_from(field, static_cast<int64_t>(length), STR_ENCODING_UTF8));
      if (!has_text(copy.get())) return joined;
      capacity = record(copy.get())->capacity + 1;
      out.assign(field, length);
      continue;
    }
    const int64_t needed = static_cast<int64_t>(out.size() + length + join_length);
    if (capacity < needed + 1) capacity = needed + 2;
    const bool text_ends =
        out.size() >= join_length && out.compare(out.size() - join_length, join_length, join) == 0;
    const bool field_starts = length >= join_length && std::memcmp(field, join, join_length) == 0;
    if (join_length > 0 && text_ends && field_starts) {
      out.append(field + join_length, length - join_length);
      continue;
    }
    if (join_length > 0 && !text_ends && !field_starts) out.append(join, join_length);
    out.append(field, length);
  }
  if (out.empty() || !reserve(record(joined), capacity)) return joined;
  std::memcpy(record(joined)->buffer, out.data(), out.size());
  return joined;
}

// ---- Field operations ----

void str_push(void *s, void *item, void *separator) {
  Join join;
  if (!prepare_join(s, item, separator, join)) return;
  Record *r = record(s);
  char *end = r->buffer + join.text_length;
  if (join.separator_length > 0) {
    const size_t n = join.separator_length;
    const bool text_ends = join.text_length >= n && std::memcmp(end - n, join.separator, n) == 0;
    const bool item_starts =
        join.item_length >= n && std::memcmp(join.item, join.separator, n) == 0;
    if (text_ends && item_starts) {
      join.item += n;
      join.item_length -= n;
    } else if (!text_ends && !item_starts) {
      std::memcpy(end, join.separator, n);
      end += n;
    }
  }
  std::memcpy(end, join.item, join.item_length);
  end[join.item_length] = '\0';
}

void str_unshift(void *s, void *item, void *separator) {
  Join join;
  if (!prepare_join(s, item, separator, join)) return;
  char *text = record(s)->buffer;
  size_t between = 0;
  if (join.separator_length > 0) {
    const size_t n = join.separator_length;
    const bool item_ends = join.item_length >= n &&
                           std::memcmp(join.item + join.item_length - n, join.separator, n) == 0;
    const bool text_starts = join.text_length >= n && std::memcmp(text, join.separator, n) == 0;
    if (item_ends && text_starts) {
      join.item_length -= n;
    } else if (!item_ends && !text_starts) {
      between = n;
    }
  }
  std::memmove(text + join.item_length + between, text, join.text_length + 1);
  std::memcpy(text, join.item, join.item_length);
  std::memcpy(text + join.item_length, join.separator, between);
}

void *str_shift(void *s, void *separators, int64_t *found) {
  if (!has_text(s)) return nullptr;
  char *text = record(s)->buffer;
  const char *set = has_text(separators) ? record(separators)->buffer : "";
  const size_t at = std::strcspn(text, set);
  if (text[at] != '\0') {
    void *field = str_from(text, static_cast<int64_t>(at), STR_ENCODING_UTF8);
    if (field == nullptr) return nullptr;
    const char separator = text[at];
    // `set` may be this very text: measure the run before moving anything.
    const size_t rest = at + std::strspn(text + at, set);
    std::memmove(text, text + rest, std::strlen(text + rest) + 1);
    if (found != nullptr) *found = static_cast<signed char>(separator);
    return field;
  }
  if (found != nullptr) *found = 0;
  if (text[0] == '\0') return nullptr;
  return take_buffer(s);
}

void *str_pop(void *s, void *separators, int64_t *found) {
  if (!has_text(s)) return nullptr;
  char *text = record(s)->buffer;
  const char *set = has_text(separators) ? record(separators)->buffer : "";
  const size_t length = std::strlen(text);
  size_t after = length;
  while (after > 0 && !in_set(set, text[after - 1])) --after;
  if (after > 0) {
    void *field = str_from_utf8(text + after);
    if (field == nullptr) return nullptr;
    const char separator = text[after - 1];
    size_t cut = after - 1;
    while (cut > 0 && in_set(set, text[cut - 1])) --cut;
    text[cut] = '\0';
    if (found != nullptr) *found = static_cast<signed char>(separator);
    return field;
  }
  if (found != nullptr) *found = 0;
  if (length == 1) return nullptr;
  return str_from_utf8(text);
}

void *str_shift_str(void *s, void *separator) {
  if (s == nullptr) return nullptr;
  if (!has_text(s)) return str_init();
  if (!has_text(separator)) return nullptr;
  char *text = record(s)->buffer;
  const char *sep = record(separator)->buffer;
  const size_t n = std::strlen(sep);
  if (n == 0) {
    text[0] = '\0';
    return str_from_utf8("");
  }
  const char *hit = TextSearch(sep, n).in(text);
  if (hit == nullptr) return take_buffer(s);
  void *field = str_from(text, hit - text, STR_ENCODING_UTF8);
  if (field == nullptr) return nullptr;
  const char *rest = hit + n;
  std::memmove(text, rest, std::strlen(rest) + 1);
  return field;
}

void *str_pop_str(void *s, void *separator) {
  if (!has_text(s) || !has_text(separator)) return nullptr;
  Record *r = record(s);
  const char *sep = record(separator)->buffer;
  const size_t n = std::strlen(sep);
  const char *hit = str_rstr(r->buffer, sep);
  if (hit == reinterpret_cast<const char *>(~static_cast<uintptr_t>(0))) return take_buffer(s);
  void *field = str_from_utf8(hit + n);
  if (field == nullptr) return nullptr;
  const size_t at = static_cast<size_t>(hit - r->buffer);
  std::memset(r->buffer + at, 0, static_cast<size_t>(r->capacity) - at);
  return field;
}

// ---- Case and whitespace ----

void str_upper(void *s) {
  if (!has_text(s)) return;
  char *text = record(s)->buffer;
  for (size_t at = 0; text[at] != '\0'; at = character_end(text, at)) {
    if (text[at] >= 'a' && text[at] <= 'z') text[at] = static_cast<char>(text[at] - 'a' + 'A');
  }
}

void str_lower(void *s) {
  if (!has_text(s)) return;
  char *text = record(s)->buffer;
  for (size_t at = 0; text[at] != '\0'; at = character_end(text, at)) {
    if (text[at] >= 'A' && text[at] <= 'Z') text[at] = static_cast<char>(text[at] - 'A' + 'a');
  }
}

int32_t private_str_is_whitespace(const char *c) { return c != nullptr && is_space(*c); }

void str_strip_whitespace(void *s) {
  if (s == nullptr) return;
  Record *r = record(s);
  if (r->buffer == nullptr) {
    r->capacity = 0;
    return;
  }
  char *text = r->buffer;
  size_t first = 0, end = 0;
  bool found = false;
  for (size_t at = 0; text[at] != '\0'; at = character_end(text, at)) {
    if (is_space(text[at])) continue;
    if (!found) first = at;
    found = true;
    end = character_end(text, at);
  }
  if (!found) return;
  text[end] = '\0';
  std::memmove(text, text + first, end - first + 1);
}

void str_simplify_whitespace(void *s) {
  if (!has_text(s)) return;
  char *text = record(s)->buffer;
  // Each run of whitespace shrinks to at most one space, so the write position never passes the
  // read position.
  size_t out = 0;
  bool gap = false;
  for (size_t at = 0; text[at] != '\0';) {
    const size_t end = character_end(text, at);
    if (is_space(text[at])) {
      gap = out > 0;
    } else {
      if (gap) text[out++] = ' ';
      gap = false;
      std::memmove(text + out, text + at, end - at);
      out += end - at;
    }
    at = end;
  }
  text[out] = '\0';
}

int32_t str_utf8_is_whitespace(const char *c) {
  return c != nullptr && (*c == '\t' || *c == '\n' || *c == ' ');
}

int32_t str_utf8_is_digit(const char *c) { return c != nullptr && *c >= '0' && *c <= '9'; }

int32_t str_utf8_digit_value(const char *c) { return str_utf8_is_digit(c) ? *c - '0' : -1; }

// ---- Hash ----

uint64_t str_hash(void *s) {
  if (!has_text(s)) return 0;
  const char *text = record(s)->buffer;
  const size_t length = std::strlen(text);
  uint64_t hash = 0;
  if (length > 8) {
    std::memcpy(&hash, text, sizeof hash);
    return hash;
  }
  for (size_t i = 0; i < length; ++i) {
    hash = (hash << 8) |
           static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(text[i])));
  }
  return hash;
}

// ---- Escapes ----
//
// An escape is "!{" + the character's code in lower-case hexadecimal + "}". str_collapse escapes
// '!', '{', '}' and the ASCII bytes of the given set (a byte of 0x80 or more cannot stand alone as
// a character, so such bytes in the set are ignored); every '!', '{' and '}' of the result
// therefore belongs to an escape, and str_expand gives the text back. str_expand replaces only
// well-formed escapes (1 to 0x10FFFF in hexadecimal digits of either case) and keeps every other
// byte.

void str_collapse(void *s, void *characters) {
  if (!has_text(s)) return;
  Owned set(str_from_utf8("!{}"));
  if (!has_text(set.get())) return;
  str_cat(set.get(), characters);
  char *kept = record(set.get())->buffer;
  for (const char *c = kept; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) < 0x80) *kept++ = *c;
  }
  *kept = '\0';
  const char *escaped = record(set.get())->buffer;

  const char *text = record(s)->buffer;
  size_t result_length = 0;
  for (const char *c = text; *c != '\0'; ++c)
    result_length += !in_set(escaped, *c) ? 1 : *c < 16 ? 4 : 5;
  Owned result(str_init());
  if (result.get() == nullptr ||
      !reserve(record(result.get()), static_cast<int64_t>(result_length) + 1))
    return;
  Appender out(record(result.get()));
  Owned pattern(str_from_utf8("!{%1}"));

  // One field and the separator byte that ends it at a time; the field gets the escape pushed on.
  for (size_t at = 0; text[at] != '\0';) {
    size_t end = at + std::strcspn(text + at, escaped);
    if (text[end] != '\0') ++end;
    Owned window(str_from(text + at, static_cast<int64_t>(end - at), STR_ENCODING_UTF8));
    int64_t separator = 0;
    Owned field(str_shift(window.get(), set.get(), &separator));
    if (separator != 0) {
      Owned escape(str_arg_long(pattern.get(), separator, 0, 16, 0));
      str_push(field.get(), escape.get(), nullptr);
    }
    if (const char *piece = text_of(field.get())) out.add(piece, std::strlen(piece));
    at = end;
  }
  str_cpy(result.get(), s);
}

void str_expand(void *s) {
  if (!has_text(s)) return;
  const char *text = record(s)->buffer;
  Owned open(str_from_utf8("!{")), close(str_from_utf8("}")), result(str_init());
  // Every escape is longer than the character it stands for.
  const int64_t text_length = static_cast<int64_t>(std::strlen(text));
  if (result.get() == nullptr || !reserve(record(result.get()), text_length + 1)) return;
  Appender out(record(result.get()));

  // Each piece of text up to and including the next '}' holds at most the one span that ends
  // there. The piece is searched behind a space, because a span at position 0 is never found.
  for (size_t at = 0; text[at] != '\0';) {
    const char *brace = std::strchr(text + at, '}');
    const size_t end =
        brace != nullptr ? static_cast<size_t>(brace - text) + 1 : at + std::strlen(text + at);
    Owned piece(str_from_utf8(" "));
    int32_t span = -1, length = 0;
    if (brace != nullptr && has_text(piece.get()) &&
        Appender(record(piece.get())).add(text + at, end - at)) {
      span = str_find_span(piece.get(), open.get(), close.get(), &length, 0);
    }
    uint32_t code = 0;
    if (span > 0 && escape_code(text + at + span + 1, static_cast<size_t>(length) - 2, &code)) {
      out.add(text + at, static_cast<size_t>(span) - 1);
      Owned character(str_from(&code, sizeof code, STR_ENCODING_UTF32));
      if (has_text(character.get()))
        out.add(text_of(character.get()), std::strlen(text_of(character.get())));
    } else {
      out.add(text + at, end - at);
    }
    at = end;
  }
  str_cpy(result.get(), s);
}

}  // extern "C"
