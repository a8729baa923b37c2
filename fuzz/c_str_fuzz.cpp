// SPDX-License-Identifier: MIT
// Stores arbitrary bytes in every encoding and exports every record into every encoding, checking
// what must always hold:
// - the fast paths give the same bytes, results and errors as the per-character path;
// - a record's text converts into exactly the bytes that the size computation asks for whenever it
//   converts at all, and a buffer one byte smaller is refused untouched;
// - valid UTF-8 survives UTF-8 -> X -> UTF-8 for X in the UTF-16 forms and UTF-32;
// - the walk of a record's text (its length and character count) follows the lead-byte rule.
// Out-of-bounds reads and writes are left to the sanitizers: every buffer has exactly its size.
// KVTEST_DISPATCH_LEVEL picks the dispatch level, under libFuzzer as in the replay.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_internal.h"
#include "kvarutil/internal/c_str_reference_internal.h"
#include "support/dispatch_level.h"

namespace {

using Bytes = std::vector<unsigned char>;

void require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "c_str_fuzz: %s\n", what);
    std::abort();
  }
}

struct ErrorState {
  int64_t code, line;
  const char *text;
  bool operator==(const ErrorState &o) const {
    return code == o.code && line == o.line &&
           (text == o.text || (text && o.text && !std::strcmp(text, o.text)));
  }
};
ErrorState error_state() { return {str_error_code(), str_error_line(), str_error_text()}; }
void reset_error() { private_str_set_error(0, nullptr, 0, nullptr); }

// A heap block of exactly `size` bytes (at least one, so that data() is a real pointer).
Bytes block(int64_t size, unsigned char fill) {
  return Bytes(static_cast<size_t>(size > 0 ? size : 1), fill);
}

// The fast and the per-character conversion agree on `size` bytes of output.
void check_encode_agrees(const unsigned char *data, int64_t length, int64_t source, int64_t target,
                         int64_t size) {
  Bytes fast = block(size, 0xA5), slow = block(size, 0xA5);
  reset_error();
  const int32_t fast_result = str_encode(data, length, source, fast.data(), size, target);
  const ErrorState fast_error = error_state();
  reset_error();
  const int32_t slow_result =
      private_str_encode_per_char(data, length, source, slow.data(), size, target);
  require(fast_result == slow_result, "str_encode result differs from the per-character path");
  require(fast == slow, "str_encode bytes differ from the per-character path");
  require(fast_error == error_state(), "str_encode error differs from the per-character path");
}

// Raw data in `source` against every target: sizes and conversions, fast against per-character.
void check_raw(const unsigned char *data, int64_t length, int64_t source, int64_t extra_room) {
  for (int64_t target = 0; target < 6; ++target) {
    reset_error();
    const int64_t fast = str_encoding_requires_bytes(data, length, source, target);
    const ErrorState fast_error = error_state();
    reset_error();
    require(fast == private_str_encoding_requires_bytes_per_char(data, length, source, target),
            "size differs from the per-character path");
    require(fast_error == error_state(), "size error differs from the per-character path");
    for (int64_t size :
         {int64_t{0}, int64_t{1}, fast - 1, fast, fast + 1, extra_room, length * 4 + 8}) {
      if (size >= 0) check_encode_agrees(data, length, source, target, size);
    }
  }
}

// Standard well-formed UTF-8 (no surrogates, nothing above U+10FFFF), up to its first NUL.
bool is_valid_utf8(const char *text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p != 0) {
    const unsigned char b = *p;
    int n;
    uint32_t v;
    if (b < 0x80) {
      ++p;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
      v = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      v = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      v = b & 0x07;
    } else
      return false;
    for (int i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      v = v << 6 | (p[i] & 0x3F);
    }
    constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    p += n;
  }
  return true;
}

// Bytes of a terminated text in `encoding`, terminator excluded, as the storing functions count
// them.
int64_t text_length(const void *text, int64_t encoding) {
  switch (encoding) {
    case 2: return str_utf16_len(text);
    case 3: return str_utf16be_len(text);
    case 4: return str_utf16le_len(text);
    case 5: return str_utf32_len(static_cast<const uint32_t *>(text)) * 4;
    default: return str_utf8_len(static_cast<const char *>(text));
  }
}

// Characters and bytes of a walk of at most `limit` bytes by the lead-byte rule, one byte at a
// time.
int64_t walk_reference(const char *text, int64_t limit, int64_t *bytes) {
  int64_t at = 0, chars = 0;
  while (at < limit && text[at] != 0) {
    ++chars;
    const int64_t end = at + kvarutil_str::sequence_length(static_cast<unsigned char>(text[at]));
    for (++at; at < end && at < limit && text[at] != 0; ++at) {
    }
  }
  *bytes = at;
  return chars;
}

void check_record(void *s) {
  const kvarutil_str::Record *r = kvarutil_str::record(s);
  if (r->buffer != nullptr) {
    int64_t bytes;
    const int64_t chars = walk_reference(r->buffer, r->capacity, &bytes);
    require(str_len(s) == bytes && str_utf8_char_count(s) == chars,
            "the walk of a record differs from the lead-byte rule");
  }
  for (int64_t target = 0; target < 6; ++target) {
    const int64_t needed =
        str_encoding_requires_bytes(r->buffer, r->capacity, STR_ENCODING_UTF8, target);
    require(needed == private_str_encoding_requires_bytes_per_char(r->buffer, r->capacity,
                                                                   STR_ENCODING_UTF8, target),
            "record size differs from the per-character path");
    if (r->buffer != nullptr)
      check_raw(reinterpret_cast<const unsigned char *>(r->buffer), r->capacity, STR_ENCODING_UTF8,
                needed + 3);
    if (needed == 0) {
      require(str_alloc(s, target) == nullptr, "str_alloc of undecodable text is not null");
      continue;
    }
    // Exactly the bytes asked for: the conversion succeeds whenever it succeeds with room to spare.
    Bytes exact = block(needed, 0xA5), roomy = block(needed + 64, 0xA5);
    require(str_get(s, exact.data(), needed, target) == needed,
            "str_get refuses the size it asked for");
    const bool fits = r->buffer == nullptr || str_encode(r->buffer, r->capacity, STR_ENCODING_UTF8,
                                                         exact.data(), needed, target);
    const bool converts =
        r->buffer == nullptr ||
        str_encode(r->buffer, r->capacity, STR_ENCODING_UTF8, roomy.data(), needed + 64, target);
    require(fits == converts, "the size asked for is too small for the conversion");
    Bytes small = block(needed - 1, 0xA5);
    require(str_get(s, small.data(), needed - 1, target) == 0,
            "str_get accepts a buffer that is too small");
    require(small == block(needed - 1, 0xA5), "a refused str_get wrote into the buffer");

    void *out = str_alloc(s, target);
    require(out != nullptr, "str_alloc failed for convertible text");
    Bytes want = block(needed, 0);
    if (r->buffer != nullptr)
      private_str_encode_per_char(r->buffer, r->capacity, STR_ENCODING_UTF8, want.data(), needed,
                                  target);
    require(std::memcmp(out, want.data(), static_cast<size_t>(needed)) == 0,
            "str_alloc differs from the per-character path");

    if (target >= STR_ENCODING_UTF16 && r->buffer != nullptr && converts &&
        is_valid_utf8(r->buffer)) {
      void *back = str_from(out, text_length(out, target), target);
      require(!str_null(back) && std::strcmp(kvarutil_str::record(back)->buffer, r->buffer) == 0,
              "valid UTF-8 does not survive the round trip");
      str_uninit(back);
    }
    memory_free(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  const int64_t n = static_cast<int64_t>(size);
  // The input's last byte, when there is one, also picks a room for the raw conversions.
  const int64_t extra_room = n > 0 ? data[n - 1] : 0;
  Bytes copy(data, data + size);
  copy.shrink_to_fit();
  const unsigned char *bytes = copy.empty() ? nullptr : copy.data();
  for (int64_t source = 0; source < 6; ++source) {
    // Marked input counts its length after a mark.
    const bool mark =
        source == STR_ENCODING_UTF16 && n >= 2 && kvarutil_str::byte_order_mark(bytes) != 0;
    const int64_t length = mark ? n - 2 : n;
    check_raw(bytes, length, source, extra_room);
    void *s = str_from(bytes, length, source);
    require(s != nullptr, "str_from gave no record");
    check_record(s);
    void *copy_of = str_dup(s);
    check_record(copy_of);
    str_uninit(copy_of);
    str_uninit(s);
  }
  return 0;
}
