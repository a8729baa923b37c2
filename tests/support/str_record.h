// SPDX-License-Identifier: MIT
// The tests' one owner of a string record and their one way to read a record or a TStr as a
// std::string, with one spelling for "no text" (kNullText).
#ifndef KVTEST_STR_RECORD_H
#define KVTEST_STR_RECORD_H

#include <string>

#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_internal.h"
#include "kvarutil/tstr.h"

namespace kvtest {

// What text() gives for a null handle, a record without buffer and a null TStr; in tables, the row
// for a record without buffer.
inline const char *const kNullText = "<null>";

// Text of a record; kNullText for a null handle or a record without buffer.
inline std::string text(void *record) {
  return kvarutil_str::has_text(record) ? std::string(kvarutil_str::record(record)->buffer)
                                        : kNullText;
}

// Size in bytes of a record's buffer (0 without buffer).
inline int64_t capacity(void *record) { return kvarutil_str::record(record)->capacity; }

// Text of a TStr; kNullText when it is null.
inline std::string text(const TStr &s) {
  return s.isNull() ? std::string(kNullText) : std::string(s.toUtf8());
}

// Owns one record: built from UTF-8 text (kNullText or a null pointer gives a record without
// buffer), from bytes stored unchanged as UTF-8, or adopted from a function that returned a new
// one.
class Str {
 public:
  Str() : handle_(str_init()) {}
  explicit Str(const char *utf8)
      : handle_(utf8 == nullptr || std::string(utf8) == kNullText ? str_init()
                                                                  : str_from_utf8(utf8)) {}
  explicit Str(const std::string &utf8) : Str(utf8.c_str()) {}
  static Str adopt(void *handle) { return Str(handle, Adopt()); }
  // The bytes stored unchanged as UTF-8; the record's text ends at the first NUL among them.
  static Str bytes(const std::string &bytes) {
    return adopt(str_from(bytes.data(), static_cast<int64_t>(bytes.size()), STR_ENCODING_UTF8));
  }
  Str(Str &&other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Str(const Str &) = delete;
  Str &operator=(const Str &) = delete;
  ~Str() { str_uninit(handle_); }

  void *get() const { return handle_; }
  operator void *() const { return handle_; }
  std::string text() const { return kvtest::text(handle_); }
  int64_t capacity() const { return kvtest::capacity(handle_); }

 private:
  struct Adopt {};
  Str(void *handle, Adopt) : handle_(handle) {}
  void *handle_;
};

}  // namespace kvtest

#endif
