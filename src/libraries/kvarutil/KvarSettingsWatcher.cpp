#include "kvarutil/KvarSettingsWatcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "kvarutil/assert_internal.h"
#include "kvarutil/krunloop_internal.h"

namespace {

// A save shows as its file's name renamed into the folder or closed after writing.
constexpr uint32_t kSaveEvents = IN_CLOSE_WRITE | IN_MOVED_TO;

struct Split {
  std::string folder, name;
};

// The folder and the last element of `path` as the kernel resolves them: "." for a bare name.
Split split(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string key_of(const Split &s) { return s.folder + "/" + s.name; }

}  // namespace

KvarSettingsWatcher::KvarSettingsWatcher(Callback callback, void *userData)
    : mCallback(callback), mUserData(userData) {
  KVARUTIL_CHECK(callback != nullptr);
}

KvarSettingsWatcher::~KvarSettingsWatcher() {
  if (mQuietTimer != nullptr) {
    krunloop_timer_invalidate(mQuietTimer);
    krunloop_timer_release(mQuietTimer);
  }
  if (mNotifier >= 0) {
    krunloop_unwatch_fd(mNotifier);
    close(mNotifier);
  }
}

bool KvarSettingsWatcher::ensureNotifier() {
  if (mNotifier >= 0) return true;
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  if (krunloop_watch_fd(fd, onReadable, this) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  mNotifier = fd;
  return true;
}

bool KvarSettingsWatcher::watch(const TPath &file) {
  const char *utf8 = file.toUtf8();
  const Split where = split(utf8 != nullptr ? utf8 : "");
  if (where.name.empty()) {
    errno = EINVAL;
    return false;
  }
  const std::string key = key_of(where);
  if (mFiles.count(key) != 0) return true;
  if (mCallback == nullptr || !ensureNotifier()) return false;
  auto folder = mFolders.find(where.folder);
  if (folder == mFolders.end()) {
    const int descriptor = inotify_add_watch(mNotifier, where.folder.c_str(), kSaveEvents | IN_ONLYDIR);
    if (descriptor < 0) return false;
    folder = mFolders.emplace(where.folder, Folder{descriptor, {}}).first;
  }
  folder->second.names.insert(where.name);
  mFiles.emplace(key, file);
  return true;
}

bool KvarSettingsWatcher::unwatch(const TPath &file) {
  const char *utf8 = file.toUtf8();
  const Split where = split(utf8 != nullptr ? utf8 : "");
  const std::string key = key_of(where);
  if (mFiles.erase(key) == 0) return false;
  mPending.erase(key);
  auto folder = mFolders.find(where.folder);
  folder->second.names.erase(where.name);
  if (folder->second.names.empty()) {
    inotify_rm_watch(mNotifier, folder->second.descriptor);
    mFolders.erase(folder);
  }
  return true;
}

void KvarSettingsWatcher::setCoalescingDelay(double seconds) { mDelay = seconds > 0 ? seconds : 0; }

void KvarSettingsWatcher::onReadable(int, void *self) { static_cast<KvarSettingsWatcher *>(self)->readEvents(); }

void KvarSettingsWatcher::readEvents() {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool saved = false;
  for (ssize_t got; (got = read(mNotifier, buffer, sizeof buffer)) > 0;) {
    for (const char *at = buffer; at < buffer + got;) {
      const inotify_event *event = reinterpret_cast<const inotify_event *>(at);
      at += sizeof(inotify_event) + event->len;
      if ((event->mask & kSaveEvents) == 0 || event->len == 0) continue;
      for (const auto &folder : mFolders) {
        if (folder.second.descriptor != event->wd || folder.second.names.count(event->name) == 0) continue;
        mPending.insert(key_of({folder.first, event->name}));
        saved = true;
      }
    }
  }
  // The first save of a burst starts the quiet period; later ones join it.
  if (!saved || mQuietTimer != nullptr) return;
  mQuietTimer = krunloop_timer_create(krunloop_now() + mDelay, 0, onQuiet, this);
  if (mQuietTimer != nullptr && krunloop_add_timer(mQuietTimer) != 0) {
    krunloop_timer_release(mQuietTimer);
    mQuietTimer = nullptr;
  }
}

void KvarSettingsWatcher::onQuiet(krunloop_timer *timer, void *self) {
  KvarSettingsWatcher *watcher = static_cast<KvarSettingsWatcher *>(self);
  krunloop_timer_release(timer);  // a one-shot timer: the loop lets it go after this call
  watcher->mQuietTimer = nullptr;
  std::set<std::string> saved;
  saved.swap(watcher->mPending);
  for (const std::string &key : saved) {
    // Looked up again for each file: a callback may unwatch files.
    auto file = watcher->mFiles.find(key);
    if (file == watcher->mFiles.end()) continue;
    const TPath path = file->second;
    watcher->mCallback(path, watcher->mUserData);
  }
}
