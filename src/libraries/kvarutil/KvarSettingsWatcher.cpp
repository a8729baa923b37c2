// SPDX-License-Identifier: MIT
#include "kvarutil/KvarSettingsWatcher.h"

// The settings watcher: the folders it has the kernel watch, and how an event finds its files.
//
// A watched path is followed to its file one element at a time, through what each symbolic link on
// the way leads to (at its end or at a folder), up to a last name that is no link (or is not there
// yet). The links met and that last name are the file's chain, the last one the file's own; a
// folder on the way that is not there ends the chain at its name. The kernel watches each folder of
// a chain once (one inotify watch, shared by every chain through the folder and counted), and an
// event finds its watch by descriptor and the files by name in one lookup each:
// - a save (closed after writing, or renamed into place) at a file's own name is reported;
// - a name of a chain made, renamed into place or removed may change where the path leads: the
//   chain is followed again, and a file the path now leads to through new names is reported (not
//   a path that leads nowhere now);
// - a watched folder removed or renamed ends the chains through it there: each is followed again,
//   and a file whose folder cannot be watched any more keeps the errno in error() (ENOENT: its
//   chain ends at the missing name, and a folder made there again takes the watch back).
//
// Other processes change names while the watcher reads, so its answers rest on this ordering:
// - between a change and the reading of its event, the names may change again: a chain is always
//   followed as the file system is when the event is read, so a change is seen at the first event
//   that shows it (a link removed and made again is one change, whichever event shows it), and two
//   changes read together give one call;
// - between following a chain (readlinkat) and watching its folders (inotify_add_watch) a name may
//   change: watch() follows once more when the folders are watched, and a later change comes as an
//   event of a watched folder (a chain's folders stay watched while it is followed again);
// - a save between watch() and the kernel's watch of its folder is not reported: nothing was
//   watched yet. Nothing is written, so a process that dies at any point leaves nothing behind.
//
// Divisions, in order: following a path; the watcher's tables; the events; the quiet period and
// the calls; the interface.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvarutil/internal/assert_internal.h"
#include "kvarutil/internal/krunloop_internal.h"
#include "kvarutil/internal/scope_exit_internal.h"
#include "kvarutil/internal/settings_file_internal.h"

namespace {

// A save shows as its file's name renamed into the folder or closed after writing; a name made,
// renamed or removed may change where a chain leads; the folder itself may go.
constexpr uint32_t kSaveEvents = IN_CLOSE_WRITE | IN_MOVED_TO;
constexpr uint32_t kNameEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
constexpr uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
constexpr uint32_t kWatchMask =
    kSaveEvents | kNameEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// ---- Following a path ----

// Names as the store takes them (settings_file_internal.h): the folder and the last element of a
// localised path.
using Split = kvarutil_settings_file::PathParts;
using kvarutil_settings_file::localisedPath;
using kvarutil_settings_file::splitPath;

std::string key_of(const Split &s) { return s.folder + "/" + s.name; }

// The text of `file` as the store takes it, localised: what is followed, every time.
std::string localised(const TPath &file) {
  const char *utf8 = file.toUtf8();
  return localisedPath(utf8 != nullptr ? utf8 : "");
}

// A folder held while a path is walked through it: an O_PATH descriptor, closed when replaced.
class HeldFolder {
 public:
  explicit HeldFolder(const char *folder) : fd_(open(folder, kFlags)) {}
  ~HeldFolder() { replace(-1); }
  HeldFolder(const HeldFolder &) = delete;
  HeldFolder &operator=(const HeldFolder &) = delete;
  int fd() const { return fd_; }
  // Holds `name` of the folder held now (or the root, for "/"); false with errno.
  bool enter(const char *name) {
    replace(name[0] == '/' ? open(name, kFlags) : openat(fd_, name, kFlags));
    return fd_ >= 0;
  }

 private:
  static constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  void replace(int next) {
    if (fd_ >= 0) close(fd_);
    fd_ = next;
  }
  int fd_;
};

// The names `path` leads through, into `chain`: each symbolic link met on the way, at the path's
// last element or at a folder of it, then the last element that is no link or is not there
// (`found` says which). 0, or the errno that stopped it; `chain` then holds the names up to there,
// and for ENOENT or ENOTDIR (a folder on the way is not there, or is no folder) that name last, in
// the folder that holds it, so that a folder coming there shows as an event there. The path is walked one element
// at a time from held folders, each element asked once (readlinkat): no folder of a chain's names
// holds a link, and a link's folder is watched for the link's name, where being pointed elsewhere
// shows.
int follow(const std::string &path, std::vector<Split> &chain, bool &found) {
  chain.clear();
  found = false;
  std::string folder = !path.empty() && path[0] == '/' ? "/" : ".";
  HeldFolder at(folder.c_str());
  if (at.fd() < 0) return errno;
  std::string rest = path;  // the elements still to walk begin at rest[next]
  size_t next = 0;
  for (int links = 0;;) {
    const size_t start = rest.find_first_not_of('/', next);
    if (start == std::string::npos) return 0;  // a link that names a folder ("/", "dir/")
    next = std::min(rest.find('/', start), rest.size());
    const std::string name = rest.substr(start, next - start);
    const bool last = rest.find_first_not_of('/', next) == std::string::npos;
    if (name == "." && !last) continue;
    char target[PATH_MAX];
    const ssize_t length = readlinkat(at.fd(), name.c_str(), target, sizeof target);
    if (length >= 0) {
      chain.push_back(Split{folder, name});
      if (static_cast<size_t>(length) == sizeof target) return ENAMETOOLONG;
      if (++links > kMaxLinks) return ELOOP;
      rest = std::string(target, static_cast<size_t>(length)) + rest.substr(next);
      next = 0;
      if (target[0] == '/') {
        if (!at.enter("/")) return errno;
        folder = "/";
      }
      continue;
    }
    const int error = errno;
    if (error != EINVAL && error != ENOENT) return error;
    if (last) {  // the file's own name: something that is no link, or nothing yet
      chain.push_back(Split{folder, name});
      found = error == EINVAL;
      return 0;
    }
    const int stop = error == ENOENT ? ENOENT : at.enter(name.c_str()) ? 0 : errno;
    if (stop == 0) {
      if (folder != "/") folder += '/';
      folder += name;
      continue;
    }
    // A folder on the way that is not there, or no folder: the chain ends at its name.
    if (stop == ENOENT || stop == ENOTDIR) chain.push_back(Split{folder, name});
    return stop;
  }
}

}  // namespace

// ---- The watcher's tables ----

// Not exported: only the class's own members reach it.
struct __attribute__((visibility("hidden"))) KvarSettingsWatcher::Impl {
  struct File;

  // One name of a chain: the folder's watch and the name in it.
  struct Hop {
    int descriptor;
    Split where;
  };

  struct File {
    std::string key;         // "folder/name" of the path as given: its key in `files`
    TPath path;              // as given to watch()
    std::vector<Hop> chain;  // the names its path leads through, its own last; empty when lost
    int error = 0;           // why its chain ends early (0 while every folder of it is watched)
  };

  // One inotify watch: the files whose chains pass through each name of its folder.
  struct Folder {
    size_t uses = 0;
    std::unordered_map<std::string, std::vector<File *>> names;
  };

  Impl(Callback onSave, void *data) : callback(onSave), userData(data) {}
  ~Impl();
  bool ensureNotifier();
  void dropNotifierIfIdle();
  int use(const Split &where, File *file);
  void release(const Hop &hop, File *file);
  bool attach(File &file, const std::vector<Split> &names, bool partly);
  void detach(File &file);
  void refollow(File &file, bool again);
  void readEvents();
  void onEvent(const inotify_event &event, bool &saved);
  static void onReadable(int, void *self) { static_cast<Impl *>(self)->readEvents(); }
  static void onQuiet(krunloop_timer *timer, void *self);
  void startQuietPeriod(double seconds);

  Callback callback;
  void *userData;
  int notifier = -1;  // the inotify descriptor, watched by the loop while any folder is watched
  double delay = 0.05;
  std::unordered_map<int, Folder> folders;  // by watch descriptor
  std::map<std::string, File> files;        // by "folder/name" of the path as given
  std::set<std::string> pending;            // "folder/name" of files saved in this burst
  krunloop_timer *quietTimer = nullptr;     // fires when the burst is over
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

// With no folder watched, the loop stops watching the notifier (so that its runs can finish) and
// the notifier goes, with whatever the kernel still had queued for watches given back.
void KvarSettingsWatcher::Impl::dropNotifierIfIdle() {
  if (notifier < 0 || !folders.empty()) return;
  krunloop_unwatch_fd(notifier);
  close(notifier);
  notifier = -1;
}

// Has the kernel watch the folder of `where` and notes `file` at its name: the watch descriptor,
// or -1 with errno. The kernel gives the same watch while the folder is the same, and a new one for
// a folder made again, whose old watch is gone.
int KvarSettingsWatcher::Impl::use(const Split &where, File *file) {
  const int descriptor = inotify_add_watch(notifier, where.folder.c_str(), kWatchMask);
  if (descriptor < 0) return -1;
  Folder &folder = folders[descriptor];
  folder.names[where.name].push_back(file);
  ++folder.uses;
  return descriptor;
}

// Undoes one use(); the last use of a watch gives it back to the kernel.
void KvarSettingsWatcher::Impl::release(const Hop &hop, File *file) {
  auto folder = folders.find(hop.descriptor);
  if (folder == folders.end()) return;
  auto users = folder->second.names.find(hop.where.name);
  if (users != folder->second.names.end()) {
    std::vector<File *> &list = users->second;
    auto noted = std::find(list.begin(), list.end(), file);
    if (noted != list.end()) list.erase(noted);
    if (list.empty()) folder->second.names.erase(users);
  }
  if (--folder->second.uses > 0) return;
  folders.erase(folder);
  inotify_rm_watch(notifier, hop.descriptor);  // EINVAL when the kernel dropped it already
}

// Points `file` at the names of `names`, watching their folders, and lets go of its old chain. A
// folder that cannot be watched fails it with errno: unless `partly`, the file keeps its old chain;
// with `partly`, it keeps the names before that folder and the errno in its error.
bool KvarSettingsWatcher::Impl::attach(File &file, const std::vector<Split> &names, bool partly) {
  std::vector<Hop> chain;
  int error = 0;
  for (const Split &where : names) {
    const int descriptor = use(where, &file);
    if (descriptor < 0) {
      error = errno;
      break;
    }
    chain.push_back(Hop{descriptor, where});
  }
  if (error != 0 && !partly) {
    for (const Hop &hop : chain) release(hop, &file);
    errno = error;
    return false;
  }
  detach(file);
  file.chain.swap(chain);
  file.error = error;
  errno = error;
  return error == 0;
}

void KvarSettingsWatcher::Impl::detach(File &file) {
  for (const Hop &hop : file.chain) release(hop, &file);
  file.chain.clear();
}

// Follows `file`'s path again after one of its names or folders changed. When the path now leads
// through other names, or a folder of its chain went (`again`: its watch is asked for anew), the
// chain moves to them; the file is reported when the chain is whole and leads to a file (a link
// pointed at another file, a folder put in place of another), not when it leads nowhere now. The
// file system is asked as it is when the event is read, so a link removed and made again is
// reported at whichever of its two events shows the change. A chain that ended early is tried again
// whole at every such change.
void KvarSettingsWatcher::Impl::refollow(File &file, bool again) {
  std::vector<Split> names;
  bool found = false;
  const int error = follow(localised(file.path), names, found);
  const bool same = error == file.error && names.size() == file.chain.size() &&
                    std::equal(names.begin(), names.end(), file.chain.begin(),
                               [](const Split &name, const Hop &hop) { return name == hop.where; });
  if (same && !again) return;
  if (attach(file, names, true) && error == 0 && found) pending.insert(file.key);
  if (error != 0) file.error = error;
}

// ---- The events ----

void KvarSettingsWatcher::Impl::readEvents() {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool saved = false;
  for (ssize_t got; (got = read(notifier, buffer, sizeof buffer)) > 0;) {
    for (const char *at = buffer; at < buffer + got;) {
      const inotify_event *event = reinterpret_cast<const inotify_event *>(at);
      at += sizeof(inotify_event) + event->len;
      onEvent(*event, saved);
    }
  }
  dropNotifierIfIdle();
  if (saved) startQuietPeriod(delay);
}

void KvarSettingsWatcher::Impl::onEvent(const inotify_event &event, bool &saved) {
  if (event.mask & IN_Q_OVERFLOW) {
    // Events were lost: any watched file may have been saved, or its names changed.
    for (auto &file : files) {
      refollow(file.second, true);
      pending.insert(file.first);
    }
    saved = saved || !files.empty();
    return;
  }
  auto folder = folders.find(event.wd);
  if (folder == folders.end()) return;
  std::vector<File *> affected;
  if (event.mask & kFolderEvents) {
    // The folder went: every chain through it is followed again.
    for (const auto &name : folder->second.names)
      affected.insert(affected.end(), name.second.begin(), name.second.end());
  } else if (event.len > 0) {
    auto users = folder->second.names.find(event.name);
    if (users == folder->second.names.end()) return;
    for (File *file : users->second) {
      // The chain's last name is the file's own while the chain is whole.
      const Hop &own = file->chain.back();
      const bool at_own_name =
          file->error == 0 && own.descriptor == event.wd && own.where.name == event.name;
      if (at_own_name && (event.mask & kSaveEvents)) {
        pending.insert(file->key);
        saved = true;
      }
      // A name made or renamed into place may be a link now; one of the links on the way may lead
      // elsewhere, or be gone. The file's own name removed changes nothing: it still ends the
      // chain.
      if ((event.mask & kNameEvents) && (!at_own_name || (event.mask & (IN_CREATE | IN_MOVED_TO))))
        affected.push_back(file);
    }
  }
  // The folder tables change under refollow(): the files were gathered first, each once.
  std::sort(affected.begin(), affected.end());
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  const bool gone = (event.mask & kFolderEvents) != 0;
  const size_t before = pending.size();
  for (File *file : affected) refollow(*file, gone);
  saved = saved || pending.size() != before;
}

// ---- The quiet period and the calls ----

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
    const TPath path = file->second.path;
    impl->callback(path, impl->userData);
  }
}

// ---- The interface ----

KvarSettingsWatcher::KvarSettingsWatcher(Callback callback, void *userData)
    : mImpl(new Impl(callback, userData)) {
  KVARUTIL_CHECK(callback != nullptr);
}

KvarSettingsWatcher::~KvarSettingsWatcher() { delete mImpl; }

bool KvarSettingsWatcher::watch(const TPath &file) {
  const std::string path = localised(file);
  const Split where = splitPath(path);
  if (where.name.empty()) {
    errno = EINVAL;
    return false;
  }
  std::vector<Split> names;
  bool exists = false;
  const int error = follow(path, names, exists);
  if (error != 0) {
    errno = error;
    return false;
  }
  if (mImpl->callback == nullptr || !mImpl->ensureNotifier()) return false;
  const std::string key = key_of(where);
  auto found = mImpl->files.emplace(key, Impl::File{key, file, {}, 0});
  if (!mImpl->attach(found.first->second, names, false)) {
    const int refused = errno;
    if (found.second) mImpl->files.erase(found.first);
    mImpl->dropNotifierIfIdle();
    errno = refused;
    return false;
  }
  // A name that changed between following and watching shows now that the folders are watched.
  const size_t before = mImpl->pending.size();
  mImpl->refollow(found.first->second, false);
  if (mImpl->pending.size() != before) mImpl->startQuietPeriod(mImpl->delay);
  return true;
}

bool KvarSettingsWatcher::unwatch(const TPath &file) {
  const std::string key = key_of(splitPath(localised(file)));
  auto found = mImpl->files.find(key);
  if (found == mImpl->files.end()) return false;
  mImpl->detach(found->second);
  mImpl->files.erase(found);
  mImpl->pending.erase(key);
  mImpl->dropNotifierIfIdle();
  return true;
}

int KvarSettingsWatcher::error(const TPath &file) const {
  auto found = mImpl->files.find(key_of(splitPath(localised(file))));
  return found == mImpl->files.end() ? -1 : found->second.error;
}

void KvarSettingsWatcher::setCoalescingDelay(double seconds) {
  mImpl->delay = seconds > 0 ? seconds : 0;
}
