// SPDX-License-Identifier: MIT
#include "kvarutil/c_path.h"

#include <errno.h>
#include <unistd.h>

#include "kvarutil/internal/assert_internal.h"
#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_internal.h"

using kvarutil_str::has_text;
using kvarutil_str::Record;
using kvarutil_str::record;

// ---- Separators ----
//
// The two records live in read-only storage: their text is a literal and nothing may release or
// change them.

namespace {
const Record kPathSeparator{const_cast<char *>("/"), 2};
const Record kExtSeparator{const_cast<char *>("."), 2};
}  // namespace

extern "C" void *const path_separator_str = const_cast<Record *>(&kPathSeparator);
extern "C" void *const ext_separator_str = const_cast<Record *>(&kExtSeparator);

namespace {

// Room the system gets for the working folder.
constexpr size_t kPathRoom = 2048;

// The low 16 bits of a mode argument, as the system calls take them.
mode_t mode_bits(int32_t mode) { return static_cast<mode_t>(mode & 0xFFFF); }

// A NUL-terminated UTF-8 copy of a record's text for one system call, released with the object.
// Null for a null handle or when memory runs out.
class SystemText {
 public:
  explicit SystemText(void *path) : text_(str_utf8_alloc(path)) {}
  ~SystemText() { memory_free(text_); }
  SystemText(const SystemText &) = delete;
  SystemText &operator=(const SystemText &) = delete;
  const char *get() const { return text_; }

 private:
  char *text_;
};

// Localises the path and calls stat() on its text: true when that succeeded.
bool localised_stat(void *path, struct stat *info) {
  path_localise(path);
  SystemText text(path);
  return text.get() != nullptr && stat(text.get(), info) == 0;
}

}  // namespace

// ---- Text operations ----

extern "C" void *path_cwd(void) {
  char *block = static_cast<char *>(memory_allocate(kPathRoom + 1));
  if (block == nullptr) return nullptr;
  // A folder the system cannot report (too long, removed) counts as empty text.
  if (getcwd(block, kPathRoom) == nullptr) block[0] = '\0';
  // Kept as the system's bytes: an ASCII copy would turn other characters into '?' and name a
  // different folder.
  void *folder = str_from_utf8(block);
  memory_free(block);
  return folder;
}

extern "C" int32_t path_is_absolute(void *path) {
  return has_text(path) && record(path)->buffer[0] == '/' ? 1 : 0;
}

extern "C" void *path_absolute(void *path) {
  if (path_is_absolute(path)) return str_dup(path);
  void *folder = path_cwd();
  if (str_empty(folder)) {
    // Without the working folder's name the relative path is kept: it still names the right file,
    // where joining it to an empty text would name one below "/".
    str_uninit(folder);
    return str_dup(path);
  }
  path_push(folder, path);
  return folder;
}

extern "C" void path_push(void *path, void *element) {
  str_push(path, element, path_separator_str);
}

extern "C" void path_unshift(void *path, void *element) {
  str_unshift(path, element, path_separator_str);
}

// A path without buffer has nothing to split: no element (a null handle), and it stays as it is.

extern "C" void *path_pop(void *path) {
  if (!has_text(path)) return nullptr;
  return str_pop_str(path, path_separator_str);
}

extern "C" void *path_shift(void *path) {
  if (!has_text(path)) return nullptr;
  return str_shift_str(path, path_separator_str);
}

extern "C" void path_localise(void *path) {
  if (!has_text(path)) return;
  Record *r = record(path);
  for (int64_t i = 0; i < r->capacity && r->buffer[i] != '\0'; ++i) {
    if (r->buffer[i] == '\\') r->buffer[i] = '/';
  }
}

extern "C" void *path_ext(void *path) {
  path_localise(path);
  if (!has_text(path)) return nullptr;
  void *copy = str_dup(path);
  void *extension = str_pop_str(copy, ext_separator_str);
  str_uninit(copy);
  return extension;
}

extern "C" void *path_basename(void *path) {
  path_localise(path);
  if (!has_text(path)) return nullptr;
  void *copy = str_dup(path);
  void *last = path_pop(copy);
  str_uninit(copy);
  return last;
}

extern "C" void *path_dirname(void *path) {
  path_localise(path);
  void *copy = str_dup(path);
  str_uninit(path_pop(copy));
  return copy;
}

// ---- File-system queries ----

extern "C" uint16_t path_permissions(void *path) {
  struct stat info;
  return localised_stat(path, &info) ? static_cast<uint16_t>(info.st_mode & 0xFFFF) : 0;
}

extern "C" int32_t path_exists(void *path) {
  struct stat info;
  return localised_stat(path, &info) ? 1 : 0;
}

extern "C" int32_t path_stat(void *path, struct stat *info) {
  path_localise(path);  // first, whatever else happens
  if (!KVARUTIL_CHECK(info != nullptr)) return 0;
  return localised_stat(path, info) ? 1 : 0;
}

// The file-type field is tested as a whole: single bits would also match sockets (both bits) and
// block devices (the directory bit).
extern "C" int32_t path_is_file(void *path) {
  struct stat info;
  return localised_stat(path, &info) && S_ISREG(info.st_mode) ? 1 : 0;
}

extern "C" int32_t path_is_dir(void *path) {
  struct stat info;
  return localised_stat(path, &info) && S_ISDIR(info.st_mode) ? 1 : 0;
}

extern "C" uint64_t path_size(void *path) {
  struct stat info;
  return localised_stat(path, &info) ? static_cast<uint64_t>(info.st_size) : 0;
}

extern "C" int32_t path_is_writable(void *path) {
  SystemText text(path);
  if (text.get() == nullptr) return 0;
  if (access(text.get(), W_OK) == 0) return 1;
  if (errno != ENOENT) return 0;
  // A file that does not exist yet is writable when its folder is writable and searchable.
  void *folder = str_dup(path);
  str_uninit(path_pop(folder));
  int32_t writable = 0;
  if (!str_empty(folder)) {
    SystemText folder_text(folder);
    writable = folder_text.get() != nullptr && access(folder_text.get(), W_OK | X_OK) == 0 ? 1 : 0;
  }
  str_uninit(folder);
  return writable;
}

extern "C" int32_t path_is_readable(void *path) {
  SystemText text(path);
  return text.get() != nullptr && access(text.get(), R_OK) == 0 ? 1 : 0;
}

// ---- File-system changes ----

extern "C" FILE *path_fopen(void *path, const char *mode) {
  path_localise(path);
  if (!KVARUTIL_CHECK(mode != nullptr)) return nullptr;
  if (str_empty(path)) return nullptr;
  SystemText text(path);
  return text.get() != nullptr ? fopen(text.get(), mode) : nullptr;
}

// chmod() on the name: the owner may change the bits of a file it cannot read, opening a FIFO
// cannot block, and a file that cannot be reached gives -1 rather than a success.
extern "C" int32_t path_chmod(void *path, int32_t mode) {
  path_localise(path);
  SystemText text(path);
  if (text.get() == nullptr) return -1;
  return chmod(text.get(), mode_bits(mode)) == 0 ? 0 : -1;
}

extern "C" int32_t path_mkdir(void *path, int32_t mode) {
  path_localise(path);
  SystemText text(path);
  return text.get() != nullptr && mkdir(text.get(), mode_bits(mode)) == 0 ? 1 : 0;
}

extern "C" int32_t path_rmdir(void *path) {
  path_localise(path);
  if (!has_text(path)) return -1;
  SystemText text(path);
  return text.get() != nullptr ? rmdir(text.get()) : -1;
}

extern "C" int32_t path_unlink(void *path) {
  path_localise(path);
  if (!has_text(path)) return -1;
  SystemText text(path);
  return text.get() != nullptr ? unlink(text.get()) : -1;
}

extern "C" int32_t path_chdir(void *path) {
  if (!has_text(path)) return 0;
  path_localise(path);
  return chdir(record(path)->buffer) == 0 ? 1 : 0;
}
