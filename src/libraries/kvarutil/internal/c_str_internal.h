// SPDX-License-Identifier: MIT
/// \file
/// The string core's shared facts and record helpers: the record behind a handle and its text, the
/// lead-byte rule and walks of UTF-8 text, the encoding identifiers and byte orders, the byte-order
/// mark, the last error, and buffer growth. The one internal header of the string core that its
/// units, the class layer, the tool, the tests, the benchmarks and the fuzz targets include. Not
/// installed.
#ifndef KVARUTIL_C_STR_INTERNAL_H
#define KVARUTIL_C_STR_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "kvarutil/c_str.h"

namespace kvarutil_str {

// ---- The record ----

/// The string record behind a handle: an owned tracked block holding UTF-8 text and a NUL, and the
/// block's size in bytes. No buffer means a null record (capacity 0).
struct Record {
  char *buffer;
  int64_t capacity;
};

inline Record *record(void *handle) { return static_cast<Record *>(handle); }

/// True when the handle names a record that holds a buffer.
inline bool has_text(void *handle) {
  return handle != nullptr && record(handle)->buffer != nullptr;
}

/// The text of the record behind `handle` as a std::string: UTF-8, empty for a null handle or a
/// record without buffer. A TStr gives its record with handle().
inline std::string string_of(void *handle) {
  return has_text(handle) ? std::string(record(handle)->buffer) : std::string();
}

// ---- UTF-8 walks ----

/// Lead-byte rule: the byte length of the UTF-8 sequence that starts with `lead`. Continuation
/// bytes and ASCII count as one; following bytes are not examined.
constexpr int sequence_length(unsigned char lead) {
  return lead >= 0xFC   ? 6
         : lead >= 0xF8 ? 5
         : lead >= 0xF0 ? 4
         : lead >= 0xE0 ? 3
         : lead >= 0xC0 ? 2
                        : 1;
}

/// Walks at most `limit` bytes of UTF-8 `text` by the lead-byte rule and returns the number of
/// characters. The walk ends at a NUL lead byte, at a NUL inside a cut-off sequence (the partial
/// sequence counts as a character) or at `limit`; `bytes` (may be null) gets the bytes walked,
/// which is the offset of the first NUL or `limit`. A `limit` of INT64_MAX means none: nothing past
/// the NUL is read then.
int64_t utf8_walk(const char *text, int64_t limit, int64_t *bytes);

/// The UTF-8 decoder of the encoding table: one character from at most `left` bytes into `value`.
/// Returns the bytes consumed, 0 when the sequence is cut off by the end of `left`.
int64_t decode_utf8(const unsigned char *in, int64_t left, uint64_t *value);

/// Byte offset just past the character that starts at `at` in the NUL-terminated `text`, by the
/// lead-byte rule. A sequence cut off by a NUL ends at that NUL; at the NUL itself, `at` is
/// returned.
inline size_t character_end(const char *text, size_t at) {
  if (text[at] == '\0') return at;
  const size_t end = at + sequence_length(static_cast<unsigned char>(text[at]));
  size_t next = at + 1;
  while (next < end && text[next] != '\0') ++next;
  return next;
}

/// Where a walk of up to `count` characters from the start of `text` stops, and how many characters
/// it walked (fewer than `count` when the text ended first).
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

// ---- Encodings and byte orders ----

/// The encoding identifiers are STR_ENCODING_ASCII (0) to STR_ENCODING_UTF32 (5), in the public
/// header.
constexpr int64_t kEncodingCount = STR_ENCODING_UTF32 + 1;

inline bool is_implemented(int64_t encoding) { return encoding >= 0 && encoding < kEncodingCount; }

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
/// The explicit UTF-16 form in the machine's byte order: what marked UTF-16 without a mark reads
/// as.
constexpr int64_t kNativeUtf16 = kLittleEndian ? STR_ENCODING_UTF16LE : STR_ENCODING_UTF16BE;

/// The byte order that a byte-order mark at `in` (2 bytes readable) names: STR_ENCODING_UTF16LE for
/// FF FE, STR_ENCODING_UTF16BE for FE FF, 0 when the two bytes are no mark.
constexpr int64_t byte_order_mark(const unsigned char *in) {
  return in[0] == 0xFF && in[1] == 0xFE   ? STR_ENCODING_UTF16LE
         : in[0] == 0xFE && in[1] == 0xFF ? STR_ENCODING_UTF16BE
                                          : 0;
}

// ---- The last string error ----

/// Names under which the string core's sources record the last string error (str_error_file()).
constexpr const char *kErrorFile = "c_str.cpp";
constexpr const char *kExportErrorFile = "c_str_export.cpp";

/// Records the last string error under kErrorFile.
void raise_error(int64_t code, const char *text, int64_t line);

// ---- Conversion ----

/// How a conversion ended: its result (1, or 0 on failure); on success the bytes it wrote, the
/// terminator included, and whether a NUL character ended it before the end of the data.
struct Conversion {
  int32_t result;
  int64_t written;
  bool ended_at_nul;
};

/// str_encode(), telling also how it ended.
Conversion convert(const void *data, int64_t length, int64_t source, void *out, int64_t out_size,
                   int64_t target);

// ---- Buffer growth ----

/// Makes the buffer of `r` hold at least `capacity` bytes, growing it to exactly that size and
/// keeping the old bytes. False (the record unchanged) when the block cannot be allocated.
bool reserve(Record *r, int64_t capacity);

/// Appends pieces to the text of a record and keeps count of its length, so that a text built piece
/// by piece costs time in proportion to its length.
class Appender {
 public:
  explicit Appender(Record *r);
  /// Appends `count` bytes of `bytes` and a NUL; a record without buffer gets one. The buffer grows
  /// to exactly the new length + 1 when it is too small. `bytes` may point into the record's own
  /// buffer. False (nothing appended) when the buffer cannot grow.
  bool add(const char *bytes, size_t count);

 private:
  Record *record_;
  size_t length_;
};

/// Releases a record when it goes out of scope.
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
