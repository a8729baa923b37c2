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

}  // namespace kvarutil_str

#endif
