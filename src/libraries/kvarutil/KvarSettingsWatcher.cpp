// SPDX-License-Identifier: MIT
#include "kvarutil/KvarSettingsWatcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <set>
#include <string>

#include "kvarutil/assert_internal.h"
#include "kvarutil/krunloop_internal.h"
#include "kvarutil/scope_exit_internal.h"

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

// Not exported: only the class's own members reach it.
struct __attribute__((visibility("hidden"))) KvarSettingsWatcher::Impl {
  struct Folder {
    int descriptor;               // the inotify watch of the folder
    std::set<std::string> names;  // the watched files in it
  };

  Impl(Callback callback, void *userData) : callback(callback), userData(userData) {}
  ~Impl();
  bool ensureNotifier();
  void readEvents();
  static void onReadable(int, void *self) { static_cast<Impl *>(self)->readEvents(); }
  static void onQuiet(krunloop_timer *timer, void *self);
  void startQuietPeriod(double seconds);
  void dropWatch(int descriptor);

  Callback callback;
  void *userData;
  int notifier = -1;  // the inotify descriptor, made on first watch
  double delay = 0.05;
  std::map<std::string, Folder> folders;  // by folder path
  std::map<std::string, TPath> files;     // "folder/name" to the path as given
  std::set<std::string> pending;          // "folder/name" of files saved in this burst
  krunloop_timer *quietTimer = nullptr;   // fires when the burst is over
};

KvarSettingsWatcher::Impl::~Impl() {
  if (quietTimer != nullptr) {
    krunloop_timer_invalidate(quietTimer);
    krunloop_timer_release(quietTimer);
  }
  if (notifier >= 0) {
    krunloop_unwatch_fd(notifier);
    close(notifier);
  }
}

bool KvarSettingsWatcher::Impl::ensureNotifier() {
  if (notifier >= 0) return true;
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  if (krunloop_watch_fd(fd, onReadable, this) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  notifier = fd;
  return true;
}

void KvarSettingsWatcher::Impl::readEvents() {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool saved = false;
  for (ssize_t got; (got = read(notifier, buffer, sizeof buffer)) > 0;) {
    for (const char *at = buffer; at < buffer + got;) {
      const inotify_event *event = reinterpret_cast<const inotify_event *>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        // Events were lost: any watched file may have been saved.
        for (const auto &file : files) pending.insert(file.first);
        saved = saved || !files.empty();
        continue;
      }
      if ((event->mask & kSaveEvents) == 0 || event->len == 0) continue;
      for (const auto &folder : folders) {
        if (folder.second.descriptor != event->wd || folder.second.names.count(event->name) == 0)
          continue;
        pending.insert(key_of({folder.first, event->name}));
        saved = true;
      }
    }
  }
  if (saved) startQuietPeriod(delay);
}

// Gives the kernel's watch `descriptor` back unless a folder still uses it: two spellings of one
// folder ("a", "a/", "a/.") share one watch.
void KvarSettingsWatcher::Impl::dropWatch(int descriptor) {
  const bool used = std::any_of(folders.begin(), folders.end(), [descriptor](const auto &folder) {
    return folder.second.descriptor == descriptor;
  });
  if (!used) inotify_rm_watch(notifier, descriptor);
}

// The first save of a burst starts the quiet period; later ones join it.
void KvarSettingsWatcher::Impl::startQuietPeriod(double seconds) {
  if (quietTimer != nullptr) return;
  quietTimer = krunloop_timer_create(krunloop_now() + seconds, 0, onQuiet, this);
  if (quietTimer != nullptr && krunloop_add_timer(quietTimer) != 0) {
    krunloop_timer_release(quietTimer);
    quietTimer = nullptr;
  }
}

void KvarSettingsWatcher::Impl::onQuiet(krunloop_timer *timer, void *self) {
  Impl *impl = static_cast<Impl *>(self);
  krunloop_timer_release(timer);  // a one-shot timer: the loop lets it go after this call
  impl->quietTimer = nullptr;
  std::set<std::string> saved;
  saved.swap(impl->pending);
  // A callback that throws leaves the files it has not been called for yet to the loop's next turn.
  const kvarutil_internal::ScopeExit keep([impl, &saved] {
    if (saved.empty()) return;
    impl->pending.insert(saved.begin(), saved.end());
    impl->startQuietPeriod(0);
  });
  while (!saved.empty()) {
    const std::string key = *saved.begin();
    saved.erase(saved.begin());
    // Looked up again for each file: a callback may unwatch files.
    auto file = impl->files.find(key);
    if (file == impl->files.end()) continue;
    const TPath path = file->second;
    impl->callback(path, impl->userData);
  }
}

KvarSettingsWatcher::KvarSettingsWatcher(Callback callback, void *userData)
    : mImpl(new Impl(callback, userData)) {
  KVARUTIL_CHECK(callback != nullptr);
}

KvarSettingsWatcher::~KvarSettingsWatcher() { delete mImpl; }

bool KvarSettingsWatcher::watch(const TPath &file) {
  const char *utf8 = file.toUtf8();
  const Split where = split(utf8 != nullptr ? utf8 : "");
  if (where.name.empty()) {
    errno = EINVAL;
    return false;
  }
  if (mImpl->callback == nullptr || !mImpl->ensureNotifier()) return false;
  // Asked of the kernel for a watched folder too: it gives the same watch while the folder is the
  // same, and a new one for a folder removed and made again, whose old watch is gone.
  const int descriptor =
      inotify_add_watch(mImpl->notifier, where.folder.c_str(), kSaveEvents | IN_ONLYDIR);
  if (descriptor < 0) return false;
  auto folder = mImpl->folders.find(where.folder);
  if (folder == mImpl->folders.end()) {
    folder = mImpl->folders.emplace(where.folder, Impl::Folder{descriptor, {}}).first;
  } else if (folder->second.descriptor != descriptor) {
    const int old = folder->second.descriptor;
    folder->second.descriptor = descriptor;
    mImpl->dropWatch(old);
  }
  folder->second.names.insert(where.name);
  mImpl->files.emplace(key_of(where), file);
  return true;
}

bool KvarSettingsWatcher::unwatch(const TPath &file) {
  const char *utf8 = file.toUtf8();
  const Split where = split(utf8 != nullptr ? utf8 : "");
  const std::string key = key_of(where);
  if (mImpl->files.erase(key) == 0) return false;
  mImpl->pending.erase(key);
  auto folder = mImpl->folders.find(where.folder);
  folder->second.names.erase(where.name);
  if (folder->second.names.empty()) {
    const int descriptor = folder->second.descriptor;
    mImpl->folders.erase(folder);
    mImpl->dropWatch(descriptor);
  }
  return true;
}

void KvarSettingsWatcher::setCoalescingDelay(double seconds) {
  mImpl->delay = seconds > 0 ? seconds : 0;
}
