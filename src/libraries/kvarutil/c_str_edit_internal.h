// Helpers shared by the editing and the number sources of the string core. Not installed.
#ifndef KVARUTIL_C_STR_EDIT_INTERNAL_H
#define KVARUTIL_C_STR_EDIT_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "kvarutil/c_str.h"
#include "kvarutil/c_str_internal.h"

namespace kvarutil_str {

// Byte offset just past the character that starts at `at` in the NUL-terminated `text`, by the
// lead-byte rule. A sequence cut off by a NUL ends at that NUL; at the NUL itself, `at` is returned.
inline size_t character_end(const char *text, size_t at) {
  if (text[at] == '\0') return at;
  const size_t end = at + sequence_length(static_cast<unsigned char>(text[at]));
  size_t next = at + 1;
  while (next < end && text[next] != '\0') ++next;
  return next;
}

// Where a walk of up to `count` characters from the start of `text` stops, and how many characters
// it walked (fewer than `count` when the text ended first).
struct Walk {
  size_t offset;
  uint64_t walked;
};

inline Walk walk(const char *text, uint64_t count) {
  Walk w{0, 0};
  while (w.walked < count && text[w.offset] != '\0') {
    w.offset = character_end(text, w.offset);
    ++w.walked;
  }
  return w;
}

// Makes the buffer of `r` hold at least `capacity` bytes, growing it to exactly that size and keeping
// the old bytes. False (the record unchanged) when the block cannot be allocated.
bool reserve(Record *r, int64_t capacity);

// Appends pieces to the text of a record and keeps count of its length, so that a text built piece
// by piece costs time in proportion to its length.
class Appender {
 public:
  explicit Appender(Record *r);
  // Appends `count` bytes of `bytes` and a NUL; a record without buffer gets one. The buffer grows to
  // exactly the new length + 1 when it is too small. `bytes` may point into the record's own buffer.
  // False (nothing appended) when the buffer cannot grow.
  bool add(const char *bytes, size_t count);

 private:
  Record *record_;
  size_t length_;
};

// Releases a record when it goes out of scope.
class Owned {
 public:
  explicit Owned(void *handle) : handle_(handle) {}
  ~Owned() { str_uninit(handle_); }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  void *get() const { return handle_; }
  void reset(void *handle) {
    str_uninit(handle_);
    handle_ = handle;
  }
  void *release() {
    void *handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  void *handle_;
};

}  // namespace kvarutil_str

#endif
