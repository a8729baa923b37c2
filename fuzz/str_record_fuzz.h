// What the string fuzz targets share: a record released at the end of its scope, and a check that
// stops the run when a property fails.
#ifndef KVFUZZ_STR_RECORD_FUZZ_H
#define KVFUZZ_STR_RECORD_FUZZ_H

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kvarutil/c_str.h"

namespace kvfuzz {

class Record {
 public:
  explicit Record(void *handle) : handle_(handle) {}
  // Stores the bytes unchanged as UTF-8; the record's text ends at the first NUL among them.
  explicit Record(const std::string &bytes)
      : handle_(str_from(bytes.data(), static_cast<int64_t>(bytes.size()), 1)) {}
  ~Record() { str_uninit(handle_); }
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;
  operator void *() const { return handle_; }
  // The text; empty for a record without buffer (see str_null).
  std::string text() const {
    char *copy = str_utf8_alloc(handle_);
    std::string result = copy != nullptr ? copy : "";
    memory_free(copy);
    return result;
  }

 private:
  void *handle_;
};

inline void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace kvfuzz

#endif
