// A test's own string record, released when it goes out of scope, and the text of any record as a
// std::string ("<null>" for a record without buffer or a null handle).
#ifndef KVTEST_STR_RECORD_H
#define KVTEST_STR_RECORD_H

#include <string>

#include "kvarutil/c_str.h"
#include "kvarutil/c_str_internal.h"

namespace kvtest {

inline const char *const kNullText = "<null>";

// Text of a record; kNullText without buffer.
inline std::string text(void *record) {
  if (record == nullptr || kvarutil_str::record(record)->buffer == nullptr) return kNullText;
  return kvarutil_str::record(record)->buffer;
}

// Owns one record: built from UTF-8 text (kNullText or a null pointer gives a null record), or
// adopted from a function that returned a new one.
class Str {
 public:
  Str() : handle_(str_init()) {}
  explicit Str(const char *utf8)
      : handle_(utf8 == nullptr || std::string(utf8) == kNullText ? str_init() : str_from_utf8(utf8)) {}
  explicit Str(const std::string &utf8) : Str(utf8.c_str()) {}
  static Str adopt(void *handle) {
    Str s(nullptr);
    str_uninit(s.handle_);
    s.handle_ = handle;
    return s;
  }
  Str(Str &&other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Str(const Str &) = delete;
  Str &operator=(const Str &) = delete;
  ~Str() { str_uninit(handle_); }

  void *get() const { return handle_; }
  operator void *() const { return handle_; }
  std::string text() const { return kvtest::text(handle_); }
  int64_t capacity() const { return kvarutil_str::record(handle_)->capacity; }

 private:
  void *handle_;
};

}  // namespace kvtest

#endif
