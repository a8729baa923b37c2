// SPDX-License-Identifier: MIT
#include "kvarutil/tpath.h"

#include <unistd.h>

#include <atomic>
#include <utility>

#include "kvarutil/c_path.h"
#include "kvarutil/c_str.h"
#include "kvarutil/internal/init_order_internal.h"

namespace {

// Bytes of the private extension block.
constexpr uint64_t kPrivateBlockSize = 16;

// Room the system gets for the working folder in appPath().
constexpr size_t kFolderRoom = 2048;

// The handle itself, or a new record without buffer when there is none: every path holds a record,
// so the flat functions that change a path always have one to work on.
void *some_record(void *handle) { return handle != nullptr ? handle : str_init(); }

// A copy of a record's text for a new path. A record without buffer stays without buffer: an empty
// text would make the next join put a "/" in front ('' + 'b' is '/b').
void *copy_record(void *handle) { return str_null(handle) ? str_init() : str_dup(handle); }

// The string's cached conversion no longer matches a record that a flat function has changed
// (localisation included, which the const queries do as well).
void text_changed(const TPath &path) { const_cast<TPath &>(path).clearCachedEncoding(); }

}  // namespace

// ---- Construction, assignment, comparison ----

TPath::TPath() : TStr(some_record(nullptr)), mPrivate(nullptr) {}

TPath::TPath(const char *utf8) : TStr(some_record(str_from_utf8(utf8))), mPrivate(nullptr) {}

TPath::TPath(const TStr &text) : TStr(copy_record(text.handle())), mPrivate(nullptr) {}

TPath::TPath(const TPath &other) : TStr(copy_record(other.handle())), mPrivate(nullptr) {}

TPath::TPath(TPath &&other) noexcept
    : TStr(std::move(other)), mPrivate(std::exchange(other.mPrivate, nullptr)) {}

TPath::TPath(void *const &record) : TStr(some_record(record)), mPrivate(nullptr) {}

TPath::~TPath() { memory_free(mPrivate); }

TPath &TPath::operator=(const TPath &other) { return *this = static_cast<const TStr &>(other); }

TPath &TPath::operator=(TPath &&other) noexcept {
  TStr::operator=(std::move(other));
  return *this;
}

TPath &TPath::operator=(const TStr &text) {
  if (&text != this) TStr::operator=(TStr(copy_record(text.handle())));
  return *this;
}

TPath &TPath::operator=(const char *utf8) { return *this = TPath(utf8); }

bool TPath::operator==(const TPath &other) const { return TStr::operator==(other); }
bool TPath::operator==(const TStr &other) const { return TStr::operator==(other); }
bool TPath::operator==(const char *utf8) const { return TStr::operator==(utf8); }
bool TPath::operator!=(const TPath &other) const { return TStr::operator!=(other); }
bool TPath::operator!=(const TStr &other) const { return TStr::operator!=(other); }
bool TPath::operator!=(const char *utf8) const { return TStr::operator!=(utf8); }

TPath::operator void *() const { return handle(); }

void TPath::initPrivate() {
  if (mPrivate == nullptr) mPrivate = memory_allocate(kPrivateBlockSize);
}

// ---- Joining and splitting ----

TPath TPath::operator+(const TStr &element) const {
  TPath joined(*this);
  joined.push(element);
  return joined;
}

TPath TPath::operator+(const TPath &element) const {
  return *this + static_cast<const TStr &>(element);
}

TPath TPath::operator+(const char *element) const { return *this + TStr(element); }

TPath &TPath::operator+=(const TPath &element) { return push(element); }

TPath &TPath::operator+=(const TStr &element) { return push(element); }

TPath &TPath::operator+=(const char *element) { return push(TStr(element)); }

TPath &TPath::push(const TStr &element) {
  if (element.handle() == handle()) return push(TStr(element));  // the join reads what it grows
  path_push(handle(), element.handle());
  text_changed(*this);
  return *this;
}

TPath &TPath::unshift(const TStr &element) {
  if (element.handle() == handle()) return unshift(TStr(element));
  path_unshift(handle(), element.handle());
  text_changed(*this);
  return *this;
}

TPath TPath::pop() {
  TPath last(path_pop(handle()));
  text_changed(*this);
  return last;
}

TPath TPath::shift() {
  TPath first(path_shift(handle()));
  text_changed(*this);
  return first;
}

bool TPath::cdUp() {
  pop();
  return true;
}

TPath TPath::dirName() const { return TPath(path_dirname(TPath(*this).handle())); }

TPath TPath::dirPath(bool absolute) const {
  TPath folder = absolute ? absPath() : TPath(*this);
  folder.cdUp();
  return folder;
}

TPath TPath::absFilePath() const { return absPath(); }

TPath TPath::absPath() const { return TPath(path_absolute(handle())); }

TPath TPath::absFilePath(const TStr &file) const { return absPath().push(file); }

TStr TPath::baseName() const { return TStr(some_record(path_basename(TPath(*this).handle()))); }

TStr TPath::extension() const { return TStr(some_record(path_ext(TPath(*this).handle()))); }

void TPath::setFile(const TStr &file) {
  if (&file == this) return;
  str_cpy(file.handle(), handle());
  text_changed(*this);
}

// ---- File system ----

bool TPath::exists() const {
  if (isEmpty()) return false;
  void *copy = str_dup(handle());  // path_exists() localises; this text stays as it is
  const bool found = path_exists(copy) == 1;
  str_uninit(copy);
  return found;
}

bool TPath::isFile() const {
  const bool file = path_is_file(handle()) == 1;
  text_changed(*this);
  return file;
}

bool TPath::isDir() const {
  const bool dir = path_is_dir(handle()) == 1;
  text_changed(*this);
  return dir;
}

bool TPath::isWritable() const { return path_is_writable(handle()) == 1; }

bool TPath::isReadable() const { return path_is_readable(handle()) == 1; }

uint64_t TPath::size() const {
  const uint64_t bytes = path_size(handle());
  text_changed(*this);
  return bytes;
}

bool TPath::mkdir(int mode) {
  const bool created = path_mkdir(handle(), mode & 0xFFFF) == 1;
  text_changed(*this);
  return created;
}

// Success is judged by the folder being there afterwards, not by the creation calls, so a folder
// that another process creates at the same moment counts. A regular file at the path is no folder
// and gives false. The text is localised before it is split, as each level's mkdir() would see it.
bool TPath::mkpath(int mode) {
  const auto is_folder = [](const TPath &path) { return TPath(path).isDir(); };  // text kept
  if (is_folder(*this)) return true;
  path_localise(handle());  // split where creation will see separators
  text_changed(*this);
  TPath parent(*this);
  const TPath last = parent.pop();
  if (!parent.isEmpty() && !parent.exists() && !parent.mkpath(mode)) return false;
  if (!last.isEmpty()) mkdir(mode);
  return is_folder(*this);
}

int TPath::remove() {
  const int result = path_unlink(handle());
  text_changed(*this);
  return result;
}

namespace {

// The folder appPath() works out: the one holding the executable when it exists, else the working
// folder. Without a readable working folder a relative name cannot be placed, and the result is
// empty.
TPath find_application_folder(const char *executable) {
  char folder_text[kFolderRoom + 1] = {};
  if (getcwd(folder_text, kFolderRoom) == nullptr) folder_text[0] = '\0';
  const TPath folder(folder_text);
  const TPath candidate(executable);
  TPath full;
  if (path_is_absolute(candidate) == 1) {
    full = candidate;
  } else if (!folder.isEmpty()) {
    full = folder.absPath().push(candidate);
  }
  return full.exists() ? full.dirPath(true) : folder;
}

// The per-process cache of appPath(). Concurrent first calls may each work the folder out; the
// first to publish wins and every caller gives the published folder from then on. Published folders
// are never changed, so copying one needs no lock.
class ApplicationFolder {
 public:
  constexpr ApplicationFolder() = default;
  ~ApplicationFolder() { delete folder_.load(std::memory_order_acquire); }
  ApplicationFolder(const ApplicationFolder &) = delete;
  ApplicationFolder &operator=(const ApplicationFolder &) = delete;

  const TPath *get() const { return folder_.load(std::memory_order_acquire); }

  // Publishes `found` unless another caller did first; returns the folder that is published.
  const TPath &publish(const TPath &found) {
    TPath *mine = new TPath(found);
    TPath *expected = nullptr;
    if (folder_.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return *mine;
    delete mine;
    return *expected;
  }

 private:
  std::atomic<TPath *> folder_{nullptr};
};

// Built before the object manager and destroyed after it, so that exit hooks can still ask for the
// application folder.
ApplicationFolder cache __attribute__((init_priority(kvarutil_init::kPathCache)));

}  // namespace

TPath TPath::appPath(const char *executable) {
  if (const TPath *known = cache.get()) return *known;
  const TPath found = find_application_folder(executable);
  if (found.isEmpty()) return found;  // nothing to keep: a later call tries again
  return cache.publish(found);
}

// ---- Names of earlier releases ----
// As in tstr.cpp: the queries that are const now keep their old non-const names as other names of
// the const members.
asm(R"(
  .globl _ZN5TPath7dirNameEv
  .set _ZN5TPath7dirNameEv, _ZNK5TPath7dirNameEv
  .globl _ZN5TPath11absFilePathEv
  .set _ZN5TPath11absFilePathEv, _ZNK5TPath11absFilePathEv
  .globl _ZN5TPath11absFilePathERK4TStr
  .set _ZN5TPath11absFilePathERK4TStr, _ZNK5TPath11absFilePathERK4TStr
  .globl _ZN5TPath8baseNameEv
  .set _ZN5TPath8baseNameEv, _ZNK5TPath8baseNameEv
  .globl _ZN5TPath9extensionEv
  .set _ZN5TPath9extensionEv, _ZNK5TPath9extensionEv
)");
