// SPDX-License-Identifier: MIT
// A short tour of the library by family: strings, paths, containers, processes, locks, timers,
// locations and settings. Everything it writes goes into a fresh folder under the temporary folder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvarutil/KvarMutex.h"
#include "kvarutil/KvarSettings.h"
#include "kvarutil/c_hashmap.h"
#include "kvarutil/c_lock.h"
#include "kvarutil/c_str.h"
#include "kvarutil/krunloop.h"
#include "kvarutil/kvarutil.h"
#include "kvarutil/tpath.h"
#include "kvarutil/tprocess.h"
#include "kvarutil/tstr.h"
#include "kvarutil/ttimer.h"

namespace {

int32_t tick(void *count) {
  ++*static_cast<int *>(count);
  return 0;
}

}  // namespace

int main() {
  // Strings: UTF-8 inside, six encodings at the edges.
  const unsigned char utf16le[] = {'H', 0, 0xE9, 0, 'l', 0, 'l', 0, 'o', 0};
  void *s = str_from(utf16le, sizeof utf16le, STR_ENCODING_UTF16LE);
  uint16_t *big = str_utf16be_alloc(s);
  std::printf("stored %lld bytes of UTF-8 from UTF-16LE\n", static_cast<long long>(str_len(s)));
  memory_free(big);
  str_uninit(s);
  TStr name(
      "Gr\xC3\xBC\xC3\x9F"
      "e");
  const char16_t *units = name.toUtf16LE();
  TStr line = TStr("%1 of %2").arg(3).arg(TStr("ten"));
  std::printf("%s has %ld characters; first unit U+%04X; %s\n", name.toUtf8(), name.utf8CharCount(),
              static_cast<unsigned>(units[0]), line.toUtf8());

  // Paths: joined with exactly one separator, never normalised.
  const TPath folder =
      TPath(KvarUtil::getTempFolder()) + ("kvarutil-tour-" + std::to_string(getpid())).c_str();
  TPath file = folder + "app" + "state.xml";
  file.dirName().mkpath(0770);
  std::printf("folder %s exists: %s\n", file.dirName().toUtf8(),
              file.dirName().exists() ? "yes" : "no");

  // Containers: the hash map never grows; choose its bucket count for the expected entries.
  kvarutil_hashmap *map = hashmap_init(1 << 16, nullptr);
  hashmap_insert(map, 42, 7);
  std::printf("key 42 present: %d\n", hashmap_has(map, 42));
  hashmap_uninit(map);

  // Processes: the child gets its arguments in PROCESS_ARGUMENTS.
  TProcess child(TStr("/bin/true"), TStr("--quiet"));
  child.execute(false, false);
  child.wait();
  std::printf("child exited with %d\n", child.exitCode());

  // Locks: a named mutex shared by every process that opens the same name.
  KvarMutex mutex;
  const TStr mutexName(("/kvarutil-tour-" + std::to_string(getpid())).c_str());
  if (mutex.Open(mutexName) && mutex.Lock(-1)) {
    std::printf("holding %s\n", mutexName.toUtf8());
    mutex.UnLock();
  }
  mutex.Close();
  lock_remove(mutexName.toUtf8());  // the semaphore and its holder table

  // Timers: driven here by hand; with automatic clocking this thread would run krunloop_run().
  int ticks = 0;
  TTimer::setManualClock(true, 0);
  TTimer::add(0, tick, &ticks, true);
  TTimer::clock();
  TTimer::removeAll();
  std::printf("timer fired %d time(s)\n", ticks);

  // Locations and settings.
  std::printf("logs would go to %s\n",
              KvarUtil::getKvarFileLocation(KvarUtil::kLogFileLocation).toUtf8());
  KvarSettings settings;
  settings.open(file);
  settings.setData(TStr("General"), TStr("Width"), TStr("640"));
  const bool saved = settings.save(file);
  TStr width;
  KvarSettings reread;
  reread.open(file);
  reread.getData(TStr("General"), TStr("Width"), width);
  std::printf("saved: %s, read back Width=%s\n", saved ? "yes" : "no", width.toUtf8());
  lock_remove(KvarSettings::formatMutexName(file).toUtf8());

  TPath(file).remove();
  rmdir(file.dirName().toUtf8());
  rmdir(folder.toUtf8());
  return saved ? 0 : 1;
}
