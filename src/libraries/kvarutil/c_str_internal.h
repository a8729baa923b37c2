// Internals of the string core shared by its sources. Not installed.
#ifndef KVARUTIL_C_STR_INTERNAL_H
#define KVARUTIL_C_STR_INTERNAL_H

#include <cstdint>

namespace kvarutil_str {

// The string record behind a handle: an owned tracked block holding UTF-8 text and a NUL, and the
// block's size in bytes. No buffer means a null record (capacity 0).
struct Record {
  char *buffer;
  int64_t capacity;
};

inline Record *record(void *handle) { return static_cast<Record *>(handle); }

// True when the handle names a record that holds a buffer.
inline bool has_text(void *handle) { return handle != nullptr && record(handle)->buffer != nullptr; }

// Lead-byte rule: the byte length of the UTF-8 sequence that starts with `lead`. Continuation bytes
// and ASCII count as one; following bytes are not examined.
constexpr int sequence_length(unsigned char lead) {
  return lead >= 0xFC ? 6 : lead >= 0xF8 ? 5 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// Walks at most `limit` bytes of UTF-8 `text` by the lead-byte rule and returns the number of
// characters. The walk ends at a NUL lead byte, at a NUL inside a cut-off sequence (the partial
// sequence counts as a character) or at `limit`; `bytes` (may be null) gets the bytes walked, which is
// the offset of the first NUL or `limit`. A `limit` of INT64_MAX means none: nothing past the NUL is
// read then.
int64_t utf8_walk(const char *text, int64_t limit, int64_t *bytes);

// The UTF-8 decoder of the encoding table: one character from at most `left` bytes into `value`.
// Returns the bytes consumed, 0 when the sequence is cut off by the end of `left`.
int64_t decode_utf8(const unsigned char *in, int64_t left, uint64_t *value);

// Name under which the string core's sources record the last string error.
constexpr const char *kErrorFile = "c_str.cpp";
constexpr const char *kExportErrorFile = "c_str_export.cpp";

}  // namespace kvarutil_str

#endif
