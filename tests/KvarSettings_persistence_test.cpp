// SPDX-License-Identifier: MIT
// The settings store on disk: concurrent saves of real processes, crashes and write failures during
// a save, folders that do not allow replacing the file, file and folder modes, other users of a
// shared store, and bad input.
#include "kvarutil/KvarSettings.h"
#include "kvarutil/internal/byte_lock_internal.h"
#include "kvarutil/c_lock.h"
#include "kvarutil/internal/settings_file_internal.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/locks.h"
#include "support/privilege.h"
#include "support/rename_filter.h"
#include "support/settings_support.h"
#include "support/str_record.h"
#include "support/syscall_faults.h"
#include "support/temp_dir.h"

namespace {

using kvtest::folder_entries;
using kvtest::listing_of_text;
using kvtest::mode_of;
using kvtest::octal;
using kvtest::read_file;
using kvtest::SettingsFile;
using kvtest::write_file;

using kvtest::text;

// A save of `s` to `path` that leaves a file a conforming XML reader reads whole. The reader reads
// as the store's own reads do: under the file's reader's lock, on what the path leads to once the
// lock is held, and again when the file changed while it read (a rewrite in place by another
// process waits for readers only so long, and this reader, another program, may be slower).
bool save_checked(KvarSettings &s, const std::string &path) {
  if (!s.save(TPath(path.c_str()))) return false;
  std::string complaint;
  for (bool whole = false; !whole;) {
    kvarutil_settings_file::Place place;
    kvarutil_settings_file::FileHold hold;
    struct stat before, after, now;
    if (!place.follow(path) || !hold.takeForReading(place, 0) || hold.fileDescriptor() < 0 ||
        fstat(hold.fileDescriptor(), &before) != 0) {
      ADD_FAILURE() << path << ": cannot be held for reading: " << std::strerror(errno);
      return false;
    }
    complaint = kvtest::xml_reader_complaint(path);
    whole = fstat(hold.fileDescriptor(), &after) == 0 && place.look(now) &&
            kvtest::same_content(before, after) && now.st_ino == after.st_ino;
  }
  if (complaint.empty()) return true;
  ADD_FAILURE() << path << ": " << complaint;
  return false;
}

// A store of `shared` kind on `path`, after one setting was saved by this process.
bool seed(const std::string &path, bool shared, const char *section = "Seed") {
  KvarSettings s(shared);
  return s.open(TPath(path.c_str())) && s.setData(section, "seed", "1") && save_checked(s, path);
}

// Every setting of sections P<first>..P<processes - 1> with keys k0..k<saves - 1> and value "v",
// as listing() gives them, in byte order.
std::string all_process_keys(int processes, int saves, int first = 0) {
  std::vector<std::string> lines;
  for (int p = first; p < processes; ++p)
    for (int r = 0; r < saves; ++r)
      lines.push_back("P" + std::to_string(p) + "/k" + std::to_string(r) + "=v\n");
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string &line : lines) out += line;
  return out;
}

std::vector<std::string> process_sections(int processes) {
  std::vector<std::string> names;
  for (int p = 0; p < processes; ++p) names.push_back("P" + std::to_string(p));
  return names;
}

// Sorted "sec/key=value" lines of a listing, for comparing across section order.
std::string sorted_lines(const std::string &listing) {
  std::vector<std::string> lines;
  std::string::size_type start = 0, end;
  while ((end = listing.find('\n', start)) != std::string::npos) {
    lines.push_back(listing.substr(start, end - start + 1));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string &line : lines) out += line;
  return out;
}

constexpr int kProcesses = 8;
constexpr int kSaves = 50;

// One process of the concurrency tests: one store, `saves` rounds of one own setting and a save,
// each checked with the conforming reader unless `unchecked`. `contested` adds a setting every
// process writes and removes in turn, and a record of the writer.
int save_rounds(const std::string &path, bool shared, int process, bool contested,
                int saves = kSaves, bool unchecked = false) {
  KvarSettings s(shared);
  if (!s.open(TPath(path.c_str()))) return 10;
  const std::string own = "P" + std::to_string(process);
  for (int r = 0; r < saves; ++r) {
    const std::string stamp = std::to_string(process) + ":" + std::to_string(r);
    if (!s.setData(own.c_str(), ("k" + std::to_string(r)).c_str(), "v")) return 11;
    if (contested) {
      s.setData("Last", "writer", stamp.c_str());
      if ((r + process) % 2 == 0)
        s.setData("Shared", "k", stamp.c_str());
      else
        s.removeData("Shared", "k");
    }
    if (!(unchecked ? s.save(TPath(path.c_str())) : save_checked(s, path))) return 12;
  }
  return 0;
}

// Starts `processes` children running save_rounds() at once; `as_nobody(i)` makes child i drop to
// the unprivileged user first. All must succeed.
void run_together(const std::string &path, bool shared, bool contested,
                  const std::function<bool(int)> &as_nobody) {
  kvtest::Gate gate;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const bool drop = as_nobody(p);
    children.push_back(kvtest::spawn([&, p, drop] {
      if (drop && (geteuid() != 0 || !kvtest::drop_privileges())) return 98;
      gate.wait();
      return save_rounds(path, shared, p, contested);
    }));
  }
  gate.release(kProcesses);
  for (pid_t child : children) EXPECT_EQ(kvtest::wait_exit(child), 0);
}

TEST(KvarSettingsConcurrency, EightProcessesSavingTogetherLoseNothing) {
  SettingsFile file;
  run_together(file.path(), false, false, [](int) { return false; });
  EXPECT_EQ(sorted_lines(listing_of_text(read_file(file.path()), process_sections(kProcesses))),
            all_process_keys(kProcesses, kSaves));
  EXPECT_EQ(folder_entries(file.dir().path()),
            std::vector<std::string>{file.baseName()});  // no temporary file
}

// Savers on several threads of one process, each with a store of its own: saves of different files
// in one folder run side by side (their named locks differ) and make their temporary files at
// once, and saves of one file through two names exclude each other by the file's own lock alone.
// Nothing is lost and nothing is left; the ThreadSanitizer build runs this too. (The temporary
// names' counter was a plain static, read and written by the threads at once.)
TEST(KvarSettingsConcurrency, SaversOnSeveralThreadsOfOneProcessLoseNothing) {
  for (const bool oneFile : {false, true}) {
    SCOPED_TRACE(oneFile ? "one file through two names" : "each thread its own file");
    SettingsFile file;
    const std::string second = file.dir().file("second-" + file.baseName());
    const auto path_of = [&](int thread) {
      if (!oneFile) return file.path() + "-" + std::to_string(thread);
      return thread % 2 == 0 ? file.path() : second;
    };
    if (oneFile) {
      ASSERT_TRUE(seed(file.path(), false));
      ASSERT_EQ(link(file.path().c_str(), second.c_str()), 0);
    }
    std::vector<int> results(kProcesses, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kProcesses; ++t)
      threads.emplace_back(
          [&, t] { results[t] = save_rounds(path_of(t), false, t, false, kSaves, true); });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(results, std::vector<int>(kProcesses, 0));
    std::vector<std::string> names;
    for (int t = 0; t < kProcesses; ++t) {
      const std::vector<std::string> sections =
          oneFile ? process_sections(kProcesses)
                  : std::vector<std::string>{"P" + std::to_string(t)};
      EXPECT_EQ(
          sorted_lines(listing_of_text(read_file(path_of(t)), sections)),
          oneFile ? all_process_keys(kProcesses, kSaves) : all_process_keys(t + 1, kSaves, t));
      names.push_back(path_of(t).substr(file.dir().path().size() + 1));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(folder_entries(file.dir().path()), names);  // no temporary file
  }
}

TEST(KvarSettingsConcurrency, TheLastSaveWinsForSettingsSetAndRemovedByOthers) {
  SettingsFile file;
  run_together(file.path(), false, true, [](int) { return false; });
  const std::string content = read_file(file.path());
  const std::string writer = listing_of_text(content, {"Last"});
  // Every process's last save is its last round; the contested setting is as that save left it.
  ASSERT_EQ(writer.compare(0, 12, "Last/writer="), 0) << writer;
  const int last = std::stoi(writer.substr(12));
  ASSERT_EQ(writer.substr(writer.find(':')), ":" + std::to_string(kSaves - 1) + "\n");
  const std::string expected =
      (kSaves - 1 + last) % 2 == 0
          ? "Shared/k=" + std::to_string(last) + ":" + std::to_string(kSaves - 1) + "\n"
          : "";
  EXPECT_EQ(listing_of_text(content, {"Shared"}), expected);
  EXPECT_EQ(sorted_lines(listing_of_text(content, process_sections(kProcesses))),
            all_process_keys(kProcesses, kSaves));
  EXPECT_EQ(folder_entries(file.dir().path()), std::vector<std::string>{file.baseName()});
}

TEST(KvarSettingsConcurrency, ASharedStoreSerialisesTheSavesOfDifferentUsers) {
  SettingsFile file;
  const std::string folder = file.dir().path() + "/store";
  const std::string path = folder + "/" + file.baseName();
  uid_t uid;
  gid_t gid;
  const bool two_users = geteuid() == 0 && kvtest::unprivileged_ids(uid, gid);
  ASSERT_EQ(chmod(file.dir().path().c_str(), 0755), 0);
  ASSERT_TRUE(seed(path, true));
  run_together(path, true, false, [two_users](int p) { return two_users && p % 2 == 1; });
  EXPECT_EQ(sorted_lines(listing_of_text(read_file(path), process_sections(kProcesses))),
            all_process_keys(kProcesses, kSaves));
  EXPECT_EQ(listing_of_text(read_file(path), {"Seed"}), "Seed/seed=1\n");
  EXPECT_EQ(folder_entries(folder),
            (std::vector<std::string>{file.baseName(), file.baseName() + ".lock"}));
  EXPECT_EQ(octal(mode_of(path)), "0666");
  EXPECT_EQ(octal(mode_of(path + ".lock")), "0666");
  EXPECT_EQ(octal(mode_of(folder)), "01777");
  if (!two_users) GTEST_SKIP() << "not root: every process ran as this one user";
}

TEST(KvarSettingsCrash, AKilledSaveLeavesTheOldOrTheNewContent) {
  SettingsFile file;
  constexpr int kKeys = 300;
  {
    KvarSettings s;
    ASSERT_TRUE(s.open(TPath(file.path().c_str())));
    for (int k = 0; k < kKeys; ++k) s.setData("C", ("k" + std::to_string(k)).c_str(), "0");
    ASSERT_TRUE(save_checked(s, file.path()));
  }
  std::mt19937 random(12345);
  long previous = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t child = kvtest::spawn([&] {
      KvarSettings s;
      if (!s.open(TPath(file.path().c_str()))) return 1;
      TStr start;
      s.getData("C", "k0", start);
      for (long v = std::stol(text(start)) + 1;; ++v)
        for (int k = 0; k <= kKeys; ++k) {
          if (k == kKeys) {
            if (!s.save(TPath(file.path().c_str()))) return 2;
          } else {
            s.setData("C", ("k" + std::to_string(k)).c_str(), std::to_string(v).c_str());
          }
        }
    });
    usleep(std::uniform_int_distribution<int>(0, 20000)(random));
    kill(child, SIGKILL);
    EXPECT_EQ(kvtest::wait_exit(child), 128 + SIGKILL);
    // The killed child may have held the lock: give it back rather than remove it, so that the next
    // child opens it instead of creating it (a kill in the middle of creating a named semaphore
    // leaves the system's temporary file behind).
    if (sem_t *lock = sem_open(file.lockName(getuid()).c_str(), 0); lock != SEM_FAILED) {
      int value = 1;
      if (sem_getvalue(lock, &value) == 0 && value == 0) sem_post(lock);
      sem_close(lock);
    }

    ASSERT_EQ(kvtest::xml_reader_complaint(file.path()), "");
    KvarSettings::Entries entries;
    KvarSettings reader;
    ASSERT_TRUE(reader.parse(TStr(read_file(file.path()).c_str())));
    reader.getSection("C", entries);
    ASSERT_EQ(entries.size(), static_cast<size_t>(kKeys));
    const std::string value = text(entries.begin()->second);
    for (const KvarSettings::Entries::value_type &entry : entries)
      ASSERT_EQ(text(entry.second), value);
    EXPECT_GE(std::stol(value), previous);
    previous = std::stol(value);
  }
  // The temporary files of the killed savers are gone with the next save.
  ASSERT_TRUE(seed(file.path(), false, "After"));
  EXPECT_EQ(folder_entries(file.dir().path()), std::vector<std::string>{file.baseName()});
}

TEST(KvarSettingsCrash, AFailedWriteReturnsFalseAndKeepsTheOldFile) {
  SettingsFile file;
  {
    KvarSettings s;
    ASSERT_TRUE(s.open(TPath(file.path().c_str())));
    for (int k = 0; k < 400; ++k)
      s.setData("C", ("k" + std::to_string(k)).c_str(), std::string(40, 'x').c_str());
    ASSERT_TRUE(save_checked(s, file.path()));
  }
  const std::string before = read_file(file.path());
  ASSERT_GT(before.size(), 16384u);
  EXPECT_EQ(kvtest::run_in_child([&] {
              signal(SIGXFSZ, SIG_IGN);
              const rlimit limit{8192, 8192};
              if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
              KvarSettings s;
              if (!s.open(TPath(file.path().c_str()))) return 1;
              s.setData("C", "new", "1");
              return s.save(TPath(file.path().c_str())) ? 2 : 0;
            }),
            0);
  EXPECT_EQ(read_file(file.path()), before);
  EXPECT_EQ(folder_entries(file.dir().path()), std::vector<std::string>{file.baseName()});
}

TEST(KvarSettingsFallBack, AFolderWithoutWritePermissionIsRewrittenInPlace) {
  SettingsFile file;
  const std::string folder = file.dir().path() + "/ro";
  const std::string path = folder + "/" + file.baseName();
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(seed(path, false));
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (geteuid() == 0) {
    ASSERT_TRUE(kvtest::unprivileged_ids(uid, gid)) << "no unprivileged user to drop to";
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
  }
  ASSERT_EQ(chmod(file.dir().path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const int result = kvtest::run_as_unprivileged([&] {
    KvarSettings s;
    if (!s.open(TPath(path.c_str()))) return 1;
    s.setData("Seed", "more", "2");
    const bool saved = save_checked(s, path);
    return saved ? 0 : 2;
  });
  ASSERT_EQ(result, 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, rewritten
  EXPECT_EQ(listing_of_text(read_file(path), {"Seed"}), "Seed/more=2\nSeed/seed=1\n");
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{file.baseName()});
}

// The value of setting `i` of section "Big" below: every one its own, so that a block of the file
// written at the wrong offset shows.
std::string big_value(int i) {
  return std::string(100, static_cast<char>('a' + i % 26)) + std::to_string(i);
}

// Saves `settings` settings of section "Big" to `path` (in place of those there before), then reads
// the file back: 0 when it holds just those and the seed, otherwise the step that failed. Runs in a
// child, so that the memory of the large document goes with it.
int save_and_read_back(const std::string &path, int settings) {
  {
    KvarSettings s;
    if (!s.open(TPath(path.c_str()))) return 1;
    s.removeSection("Big");
    for (int i = 0; i < settings; ++i)
      if (!s.setData("Big", TStr(std::to_string(i).c_str()), big_value(i).c_str())) return 2;
    if (!save_checked(s, path)) return 3;
  }
  KvarSettings read;
  if (!read.open(TPath(path.c_str()))) return 4;
  KvarSettings::Entries entries;
  read.getSection("Big", entries);
  if (entries.size() != static_cast<size_t>(settings)) return 5;
  for (int i = 0; i < settings; ++i)
    if (text(entries[TStr(std::to_string(i).c_str())]) != big_value(i)) return 6;
  return text(read.value("Seed", "seed")) == "1" ? 0 : 7;
}

// A save of several MiB, which goes to the file in blocks, arrives whole and in place, both when it
// replaces the file and when it rewrites a file of two names where it is, growing it and then
// cutting it shorter.
TEST(KvarSettingsFallBack, ASaveOfSeveralMebibytesArrivesWhole) {
  for (const bool twoNames : {false, true}) {
    SCOPED_TRACE(twoNames ? "a file of two names, rewritten in place" : "a file replaced");
    SettingsFile file;
    ASSERT_TRUE(seed(file.path(), false));
    if (twoNames) {
      ASSERT_EQ(link(file.path().c_str(), file.dir().file("other").c_str()), 0);
    }
    for (const int settings : {40000, 25000}) {
      SCOPED_TRACE(std::to_string(settings) + " settings");
      EXPECT_EQ(kvtest::run_in_child([&] { return save_and_read_back(file.path(), settings); }), 0);
      struct stat after;
      ASSERT_EQ(stat(file.path().c_str(), &after), 0);
      EXPECT_GT(after.st_size, 2 << 20);
      EXPECT_EQ(after.st_nlink, twoNames ? 2u : 1u);  // a file put in place has one name
    }
  }
}

// Where the file system (or the kernel) cannot exchange two names or rename without replacing,
// saves still put each file in place whole, and first and later saves through a symbolic link and
// its target still lose nothing.
TEST(KvarSettingsFallBack, SavesWhereRenamesOfEitherKindAreMissing) {
  constexpr int kFallBackProcesses = 4, kFallBackSaves = 10;
  struct Case {
    const char *what;
    uint32_t flags;  // of the renameat2() calls that fail; 0: all of them
    int error;
  } cases[] = {
      {"no exchange of two names", RENAME_EXCHANGE, EINVAL},
      {"no rename without replacing", RENAME_NOREPLACE, EINVAL},
      {"no renameat2() at all", 0, ENOSYS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    const std::string other = file.dir().file("other-" + file.baseName());
    ASSERT_EQ(symlink(file.path().c_str(), other.c_str()), 0);
    kvtest::Gate gate;
    std::vector<pid_t> children;
    for (int p = 0; p < kFallBackProcesses; ++p)
      children.push_back(kvtest::spawn([&, p] {
        if (!kvtest::refuse_renames(c.flags, c.error)) return 77;
        gate.wait();
        return save_rounds(p % 2 == 0 ? file.path() : other, false, p, false, kFallBackSaves);
      }));
    gate.release(kFallBackProcesses);
    for (pid_t child : children) EXPECT_EQ(kvtest::wait_exit(child), 0);
    EXPECT_EQ(
        sorted_lines(listing_of_text(read_file(file.path()), process_sections(kFallBackProcesses))),
        all_process_keys(kFallBackProcesses, kFallBackSaves));
    std::vector<std::string> names{file.baseName(), "other-" + file.baseName()};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(folder_entries(file.dir().path()), names);
  }
}

// A file the user may not write is not saved over, even where the folder would allow replacing it.
TEST(KvarSettingsFallBack, AFileWithoutWritePermissionIsNotReplaced) {
  SettingsFile file;
  const std::string folder = file.dir().path() + "/rw";
  const std::string path = folder + "/" + file.baseName();
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(seed(path, false));
  if (geteuid() == 0) {
    uid_t uid;
    gid_t gid;
    ASSERT_TRUE(kvtest::unprivileged_ids(uid, gid)) << "no unprivileged user to drop to";
    ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
  }
  ASSERT_EQ(chmod(file.dir().path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const std::string before = read_file(path);
  KVTEST_AS_UNPRIVILEGED([&] {
    KvarSettings s;
    if (!s.open(TPath(path.c_str()))) return 1;
    s.setData("Seed", "more", "2");
    const bool saved = s.save(TPath(path.c_str()));
    return saved ? 2 : 0;
  });
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(octal(mode_of(path)), "0444");
  EXPECT_EQ(folder_entries(folder), std::vector<std::string>{file.baseName()});
}

// A file or folder whose name is as long as the file system takes (255 bytes), or nearly (80
// characters of three bytes each), is saved like any other, and the temporary files a dead saver
// left for it are removed: the temporary's name keeps only as much of the file's name as leaves
// room for its own part, cut between two characters. A shared store of such a name makes its new
// folder too (a lock file of a name longer than that cannot be, and the save goes on without it).
// (The temporary's name was the file's whole name and 22 bytes more: the save failed with
// ENAMETOOLONG.)
TEST(KvarSettingsFallBack, NamesAsLongAsTheFileSystemTakesAreSaved) {
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "\xe8\xa8\xad";  // U+8A2D, three bytes
  struct Case {
    const char *what;
    std::string folder, name;  // folder: made by the save when not empty
    bool shared;
    std::string stale;  // a temporary a dead saver left, planted beside the file
  } cases[] = {
      {"255 bytes", "", std::string(251, 'n') + ".xml", false,
       "." + std::string(233, 'n') + ".00000000deadbeef.tmp"},
      {"80 characters of three bytes", "", wide + ".xml", false,
       "." + wide.substr(0, 231) + ".00000000deadbeef.tmp"},
      {"shared, 255 bytes in a new folder of 255 bytes", std::string(255, 'f'),
       std::string(251, 's') + ".xml", true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    const std::string folder = c.folder.empty() ? file.dir().path() : file.dir().file(c.folder);
    const std::string path = folder + "/" + c.name;
    if (!c.stale.empty()) {
      ASSERT_TRUE(write_file(folder + "/" + c.stale, "left by a saver that died"));
    }
    ASSERT_TRUE(seed(path, c.shared));
    ASSERT_TRUE(seed(path, c.shared, "Again"));
    EXPECT_EQ(listing_of_text(read_file(path), {"Again", "Seed"}), "Again/seed=1\nSeed/seed=1\n");
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{c.name});
    if (c.shared) {
      EXPECT_EQ(octal(mode_of(folder)), "01777");
    }
  }
}

// A file that is a mount point of its own (a file bound into place) cannot be renamed over: it is
// rewritten where it is.
TEST(KvarSettingsFallBack, AFileMountedInPlaceIsRewrittenInPlace) {
  SettingsFile file;
  const std::string sourceName = kvtest::unique_name("source") + ".xml";
  const std::string source = file.dir().file(sourceName);
  ASSERT_TRUE(seed(file.path(), false));
  ASSERT_TRUE(seed(source, false, "Source"));
  const int result = kvtest::run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(source.c_str(), file.path().c_str(), nullptr, MS_BIND, nullptr) != 0)
      return 77;
    KvarSettings s;
    if (!s.open(TPath(file.path().c_str()))) return 1;
    s.setData("Source", "more", "2");
    return save_checked(s, file.path()) ? 0 : 2;
  });
  if (result == 77) GTEST_SKIP() << "cannot mount a file over another here; case not checked";
  ASSERT_EQ(result, 0);
  EXPECT_EQ(listing_of_text(read_file(source), {"Source"}), "Source/more=2\nSource/seed=1\n");
  std::vector<std::string> expected{file.baseName(), sourceName};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_entries(file.dir().path()), expected);
}

TEST(KvarSettingsModes, FilesAndFoldersUnderTwoMasks) {
  for (mode_t mask : {mode_t(022), mode_t(077)}) {
    SCOPED_TRACE("umask " + octal(mask));
    SettingsFile file;
    const std::string root = file.dir().path();
    EXPECT_EQ(kvtest::run_in_child([&] {
                umask(mask);
                const std::string priv = root + "/a/b/" + file.baseName();
                const std::string shared = root + "/s/t/" + file.baseName();
                return seed(priv, false) && seed(shared, true) ? 0 : 1;
              }),
              0);
    EXPECT_EQ(octal(mode_of(root + "/a")), octal(0770 & ~mask));
    EXPECT_EQ(octal(mode_of(root + "/a/b")), octal(0770 & ~mask));
    EXPECT_EQ(octal(mode_of(root + "/a/b/" + file.baseName())), octal(0666 & ~mask));
    // Every folder a shared store's first save makes is every user's, or others could not reach
    // the file.
    EXPECT_EQ(octal(mode_of(root + "/s")), "01777");
    EXPECT_EQ(octal(mode_of(root + "/s/t")), "01777");
    EXPECT_EQ(octal(mode_of(root + "/s/t/" + file.baseName())), "0666");
    EXPECT_EQ(octal(mode_of(root + "/s/t/" + file.baseName() + ".lock")), "0666");
  }
}

// A replaced file keeps its mode whatever the saving process's file-creation mask, and its owner.
TEST(KvarSettingsModes, AReplacedFileKeepsItsModeAndOwner) {
  struct Case {
    mode_t mode, mask;
  } cases[] = {{0640, 022}, {0664, 022}, {0664, 077}, {0606, 0}};
  bool otherOwner = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(octal(c.mode) + " under umask " + octal(c.mask));
    SettingsFile file;
    ASSERT_TRUE(seed(file.path(), false));
    ASSERT_EQ(chmod(file.path().c_str(), c.mode), 0);
    uid_t uid = getuid();
    gid_t gid = getgid();
    otherOwner = geteuid() == 0 && kvtest::unprivileged_ids(uid, gid);
    if (otherOwner) {
      ASSERT_EQ(chown(file.path().c_str(), uid, gid), 0);
    }
    ASSERT_EQ(kvtest::run_in_child([&] {
                umask(c.mask);
                return seed(file.path(), false, "Again") ? 0 : 1;
              }),
              0);
    struct stat st;
    ASSERT_EQ(stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(octal(st.st_mode & 07777), octal(c.mode));
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(listing_of_text(read_file(file.path()), {"Again", "Seed"}),
              "Again/seed=1\nSeed/seed=1\n");
  }
  if (!otherOwner) GTEST_SKIP() << "not root: the file could not belong to another user";
}

// A shared store's save opens a folder it made to every user, but leaves one that was there before
// as it was (a store at "/prefs.xml" would otherwise open the root folder to every user); another
// user's save then rewrites the file where it is.
TEST(KvarSettingsSharedStore, OnlyAFolderTheSaveMadeIsOpenedToEveryUser) {
  struct Case {
    const char *what;
    bool existing;
    const char *mode;
    bool failedFirst;   // a save that made the folder failed before the one that succeeds
    const char *below;  // folders below "store" that the save makes too
  } cases[] = {
      {"a folder the save makes", false, "01777", false, ""},
      {"a folder that was there", true, "0755", false, ""},
      {"a folder that a failed save made", false, "01777", true, ""},
      {"nested folders the save makes", false, "01777", false, "/a/b"},
      {"nested folders the save makes in one that was there", true, "0755", false, "/a/b"},
  };
  bool secondUser = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    const std::string store = file.dir().file("store"), folder = store + c.below;
    const std::string path = folder + "/" + file.baseName();
    ASSERT_EQ(chmod(file.dir().path().c_str(), 0755), 0);
    if (c.existing) {
      ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
      ASSERT_EQ(chmod(store.c_str(), 0755), 0);
    }
    if (c.failedFirst) {
      ASSERT_EQ(kvtest::run_in_child([&] {
                  signal(SIGXFSZ, SIG_IGN);
                  const rlimit limit{1, 1};
                  KvarSettings s(true);
                  return setrlimit(RLIMIT_FSIZE, &limit) == 0 && s.open(TPath(path.c_str())) &&
                                 s.setData("Failed", "k", "1") && !s.save(TPath(path.c_str()))
                             ? 0
                             : 1;
                }),
                0);
      EXPECT_EQ(octal(mode_of(store)), c.mode);
    }
    ASSERT_TRUE(seed(path, true, "First"));
    EXPECT_EQ(octal(mode_of(store)), c.mode);
    // Every folder the save made (and not only the innermost) is every user's.
    for (std::string made = folder; made != store; made = made.substr(0, made.rfind('/')))
      EXPECT_EQ(octal(mode_of(made)), "01777") << made;
    EXPECT_EQ(octal(mode_of(path)), "0666");
    uid_t uid;
    gid_t gid;
    if (geteuid() != 0 || !kvtest::unprivileged_ids(uid, gid)) {
      secondUser = false;
      continue;
    }
    EXPECT_EQ(kvtest::run_as_unprivileged([&] { return seed(path, true, "Second") ? 0 : 1; }), 0);
    EXPECT_EQ(listing_of_text(read_file(path), {"First", "Second"}),
              "First/seed=1\nSecond/seed=1\n");
    EXPECT_EQ(octal(mode_of(store)), c.mode);
  }
  if (!secondUser) GTEST_SKIP() << "not root: no second user saved into the folders";
}

TEST(KvarSettingsSharedStore, AnotherUserSavesIntoTheSharedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root to switch to";
  SettingsFile file;
  const std::string folder = file.dir().path() + "/store";
  const std::string path = folder + "/" + file.baseName();
  ASSERT_EQ(chmod(file.dir().path().c_str(), 0755), 0);
  ASSERT_TRUE(seed(path, true, "Root"));
  ASSERT_EQ(kvtest::run_as_unprivileged([&] { return seed(path, true, "Nobody") ? 0 : 1; }), 0);
  ASSERT_TRUE(seed(path, true, "Root2"));
  EXPECT_EQ(sorted_lines(listing_of_text(read_file(path), {"Root", "Nobody", "Root2"})),
            "Nobody/seed=1\nRoot/seed=1\nRoot2/seed=1\n");
  EXPECT_EQ(octal(mode_of(path)), "0666");
  EXPECT_EQ(octal(mode_of(folder)), "01777");
  EXPECT_EQ(folder_entries(folder),
            (std::vector<std::string>{file.baseName(), file.baseName() + ".lock"}));
}

// A first save of a shared store into folders it makes that fails, or dies, as it opens a new
// folder to every user leaves no folder that only its user may enter: after the next save of the
// same user, another user saves too. Staged at the first mode change after a folder is made.
// (The folder stayed at the bits the file-creation mask left, and no later save changed them: the
// other user's open failed with EACCES.)
TEST(KvarSettingsSharedStore, AFirstSaveCutShortLeavesNoFolderOtherUsersCannotEnter) {
  if (kvtest::second_user() == kvtest::kNoSecondUser) GTEST_SKIP() << kvtest::kNoSecondUserReason;
  for (const kvtest::Verdict &verdict : {kvtest::Verdict::fail(EIO), kvtest::Verdict::kill()}) {
    SCOPED_TRACE(verdict.kind == kvtest::Verdict::kKill ? "killed" : "an I/O error");
    SettingsFile file;
    ASSERT_EQ(chmod(file.dir().path().c_str(), 0777), 0);
    const std::string path = file.dir().file("a/b/" + file.baseName());
    bool made = false, struck = false;
    KvarSettings s(true);
    const int code = kvtest::run_watching_syscalls(
        {__NR_mkdirat, __NR_fchmod},
        [&](const kvtest::Syscall &call, int) {
          made = made || call.nr == __NR_mkdirat;
          if (!made || call.nr != __NR_fchmod || struck) return kvtest::Verdict::run();
          struck = true;
          return verdict;
        },
        [&] { return s.save(TPath(path.c_str())) ? 0 : 1; },
        [&] { return s.open(TPath(path.c_str())) && s.setData("First", "k", "1"); });
    if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
    ASSERT_TRUE(struck);
    EXPECT_EQ(code, verdict.kind == kvtest::Verdict::kKill ? 128 + SIGKILL : 1);
    ASSERT_TRUE(seed(path, true, "Again"));
    EXPECT_EQ(kvtest::run_as_unprivileged([&] { return seed(path, true, "Other") ? 0 : 1; }), 0);
    EXPECT_EQ(listing_of_text(read_file(path), {"Again", "First", "Other"}),
              "Again/seed=1\nOther/seed=1\n");
  }
}

TEST(KvarSettingsBadInput, UnusableFilesGiveFalseAndChangeNothingOnDisk) {
  std::string nested;
  for (int i = 0; i < 1000; ++i) nested += "<Section Name=\"A\">";
  std::string attributes = "<KvarSettings><Section Name=\"A\"";
  for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i) + "=\"1\"";
  attributes += "><Data Key=\"k\">1</Data></Section></KvarSettings>";
  const std::string utf16le("\xFF\xFE<\0K\0/\0>\0", 10);
  const std::string utf16be("\xFE\xFF\0<\0K\0/\0>", 10);
  struct Case {
    const char *what;
    std::string content;
  } cases[] = {
      {"not XML", "KvarSettings: Width=640"},
      {"huge and not XML", std::string(32 << 20, 'x')},
      {"deeply nested", "<KvarSettings>" + nested + "<Data Key=\"k\">1</Data>"},
      {"a declared entity",
       "<!DOCTYPE KvarSettings [<!ENTITY e \"boom\">]><KvarSettings><Section Name=\"A\">"
       "<Data Key=\"k\">&e;</Data></Section></KvarSettings>"},
      {"UTF-16LE", utf16le},
      {"UTF-16BE", utf16be},
      {"empty", ""},
      {"a malformed character reference",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">a&#;b</Data></Section></KvarSettings>"},
      {"an element with 100,000 attributes", attributes},
      // Text outside the root would grow with every save.
      {"text after the root",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">1</Data></Section></KvarSettings>x"},
      {"text before the root",
       "x<KvarSettings><Section Name=\"A\"><Data Key=\"k\">1</Data></Section></KvarSettings>"},
      {"a CDATA section after the root",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">1</Data></Section></KvarSettings>"
       "<![CDATA[x]]>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    ASSERT_TRUE(write_file(file.path(), c.content));
    KvarSettings s;
    EXPECT_FALSE(s.open(TPath(file.path().c_str())));
    EXPECT_FALSE(s.isLoaded());
    if (!c.content.empty() && c.content.find('\0') == std::string::npos) {
      EXPECT_FALSE(s.parse(TStr(c.content.c_str())));
      EXPECT_FALSE(s.isLoaded());
    }
    EXPECT_EQ(read_file(file.path()), c.content);
    EXPECT_EQ(folder_entries(file.dir().path()), std::vector<std::string>{file.baseName()});
  }
}

// The parser ends a file's text at its first NUL, and so does the read: a file with a hole of a
// GiB after its settings (a sparse file, which costs no disk) reads the settings and takes no more
// memory than they do. So does a save that rewrites such a file where it is (a file with a second
// name), which keeps what it needs to put the old content back should the write fail.
TEST(KvarSettingsBadInput, AFileEndingInAHugeHoleIsReadUpToTheHoleOnly) {
  constexpr off_t kHole = off_t(1) << 30;
  constexpr long kMostKiB = 256 * 1024;  // how far the child's peak resident size may grow
  // The peak resident size of this process in KiB; a forked child starts at its parent's.
  const auto peak = [] {
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  for (const bool saves : {false, true}) {
    SCOPED_TRACE(saves ? "saved where it is" : "read");
    SettingsFile file;
    ASSERT_TRUE(seed(file.path(), false));
    ASSERT_EQ(truncate(file.path().c_str(), kHole), 0);
    if (saves) {
      ASSERT_EQ(link(file.path().c_str(), file.dir().file("second").c_str()), 0);
    }
    kvtest::Shared<long> growth;
    EXPECT_EQ(
        kvtest::run_in_child([&] {
          const long before = peak();
          KvarSettings s;
          if (!s.open(TPath(file.path().c_str())) ||
              kvtest::listing(s, {"Seed"}) != "Seed/seed=1\n")
            return 1;
          if (saves && !(s.setData("Seed", "more", "2") && s.save(TPath(file.path().c_str()))))
            return 2;
          *growth = peak() - before;
          return 0;
        }),
        0);
    EXPECT_LT(*growth, kMostKiB) << "KiB the child's peak grew by";
    if (saves) {
      EXPECT_EQ(listing_of_text(read_file(file.path()), {"Seed"}), "Seed/more=2\nSeed/seed=1\n");
    }
  }
}

TEST(KvarSettingsBadInput, PathsThatAreNotReadableFilesGiveFalse) {
  SettingsFile file;
  ASSERT_EQ(mkdir(file.path().c_str(), 0755), 0);  // a folder
  KvarSettings s;
  EXPECT_FALSE(s.open(TPath(file.path().c_str())));
  SettingsFile fifo;
  ASSERT_EQ(mkfifo(fifo.path().c_str(), 0600), 0);
  EXPECT_EQ(kvtest::run_in_child([&] {
              alarm(kvtest::kTestTimeoutMs / 1000);  // a read that blocks on the pipe ends no later
              KvarSettings reader;
              return reader.open(TPath(fifo.path().c_str())) ? 1 : 0;
            }),
            0);
  SettingsFile locked;
  ASSERT_TRUE(seed(locked.path(), false));
  ASSERT_EQ(chmod(locked.dir().path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(locked.path().c_str(), 0), 0);
  const int result = kvtest::run_as_unprivileged([&] {
    KvarSettings reader;
    const bool opened = reader.open(TPath(locked.path().c_str()));
    return !opened && !reader.isLoaded() ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
}

// lastError(): the system's reason after a failed open or save, 0 after a success or after a
// failure of the store's own; other operations leave it alone.
TEST(KvarSettingsLastError, GivesTheSystemsReasonForTheLastOpenOrSave) {
  SettingsFile file, notxml;
  ASSERT_TRUE(seed(file.path(), false));
  ASSERT_TRUE(write_file(notxml.path(), "this is not XML"));
  const TPath path(file.path().c_str());
  // Below the settings file, as if it were a folder; the same base name, so the same lock.
  const TPath below((file.path() + "/" + file.baseName()).c_str());
  KvarSettings s;
  struct Step {
    const char *what;
    std::function<bool()> run;
    bool result;
    int error;
  } steps[] = {
      {"open the file", [&] { return s.open(path); }, true, 0},
      {"save below a plain file", [&] { return s.setData("S", "k", "v") && s.save(below); }, false,
       ENOTDIR},
      {"change and read", [&] { return s.setData("S", "k", "w") && s.removeData("S", "k"); }, true,
       ENOTDIR},
      {"save to the file", [&] { return s.setData("S", "k", "v") && s.save(path); }, true, 0},
      {"save below a plain file again", [&] { return s.save(below); }, false, ENOTDIR},
      {"open text that is not XML", [&] { return s.open(TPath(notxml.path().c_str())); }, false, 0},
      {"open the folder", [&] { return s.open(TPath(file.dir().path().c_str())); }, false, 0},
      {"save with nothing to save", [&] { return s.parse("<KvarSettings/>") && s.save(path); },
       false, 0},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.run(), step.result);
    EXPECT_EQ(s.lastError(), step.error) << std::strerror(s.lastError());
    if (step.error != 0) {
      EXPECT_STREQ(KvarSettings::errorText(s.lastError()), std::strerror(step.error));
    }
  }
}

TEST(KvarSettingsLastError, NamesWhatPermissionBitsRefuse) {
  SettingsFile file;
  const std::string folder = file.dir().path() + "/ro", unreadable = folder + "/" + file.baseName();
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(seed(unreadable, false));
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  ASSERT_EQ(chmod(file.dir().path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  KVTEST_AS_UNPRIVILEGED([&] {
    KvarSettings s;
    const bool opened = s.open(TPath(unreadable.c_str()));
    const int open_error = s.lastError();
    // A new file in a folder that this user may not write.
    const TPath fresh((folder + "/new-" + file.baseName()).c_str());
    const bool saved = s.open(fresh) && s.setData("S", "k", "v") && s.save(fresh);
    const int save_error = s.lastError();
    lock_remove(kvtest::settings_lock_name(text(fresh), getuid())
                    .c_str());  // the refused save took it; no file bears the name
    if (!opened && open_error == EACCES && !saved && save_error == EACCES) return 0;
    std::fprintf(stderr, "open: %d (%s), save: %d (%s)\n", opened, std::strerror(open_error), saved,
                 std::strerror(save_error));
    return 1;
  });
}

// Saves through two names of one file take two named locks, but the file's own lock makes them
// wait for each other: nothing is lost. (The 1,600 saves are checked with the conforming reader
// once, at the end; the tests above check every save.)
TEST(KvarSettingsConcurrency, SavesThroughTwoNamesOfOneFileLoseNothing) {
  constexpr int kTwoNameProcesses = 16, kTwoNameSaves = 100;
  struct Case {
    const char *what;
    int (*make)(const char *, const char *);
  } cases[] = {
      {"a symbolic link and its target", symlink},
      {"two hard links", link},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    const std::string other = file.dir().file("other-" + file.baseName());
    ASSERT_TRUE(seed(file.path(), false));
    ASSERT_EQ(c.make(file.path().c_str(), other.c_str()), 0);
    kvtest::Gate gate;
    std::vector<pid_t> children;
    for (int p = 0; p < kTwoNameProcesses; ++p)
      children.push_back(kvtest::spawn([&, p] {
        gate.wait();
        return save_rounds(p % 2 == 0 ? file.path() : other, false, p, false, kTwoNameSaves, true);
      }));
    gate.release(kTwoNameProcesses);
    for (pid_t child : children) EXPECT_EQ(kvtest::wait_exit(child), 0);
    EXPECT_EQ(kvtest::xml_reader_complaint(file.path()), "");
    EXPECT_EQ(
        sorted_lines(listing_of_text(read_file(file.path()), process_sections(kTwoNameProcesses))),
        all_process_keys(kTwoNameProcesses, kTwoNameSaves));
    std::vector<std::string> names{file.baseName(), "other-" + file.baseName()};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(folder_entries(file.dir().path()), names);
  }
}

// While a file is not there yet there is nothing to lock: two first saves through a symbolic link
// and its target race to make it, and the one that finds it made reads it and saves again.
TEST(KvarSettingsConcurrency, TheFirstSavesThroughTwoNamesOfAFileLoseNothing) {
  constexpr int kRounds = 40;
  SettingsFile file;
  const std::string other = file.dir().file("other-" + file.baseName());
  ASSERT_EQ(symlink(file.path().c_str(), other.c_str()), 0);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    unlink(file.path().c_str());
    kvtest::Gate gate;
    const auto first_save = [&](const std::string &path, const char *section) {
      return kvtest::spawn([&, section] {
        KvarSettings s;
        if (!s.open(TPath(path.c_str())) || !s.setData(section, "k", "1")) return 1;
        gate.wait();
        return s.save(TPath(path.c_str())) ? 0 : 2;
      });
    };
    const pid_t one = first_save(file.path(), "One"), two = first_save(other, "Two");
    gate.release(2);
    EXPECT_EQ(kvtest::wait_exit(one), 0);
    EXPECT_EQ(kvtest::wait_exit(two), 0);
    ASSERT_EQ(listing_of_text(read_file(file.path()), {"One", "Two"}), "One/k=1\nTwo/k=1\n");
  }
}

// A file with two names is rewritten in place; a reader through the other name waits for the
// rewrite on the file's lock and never meets a part-written file.
TEST(KvarSettingsConcurrency, ReadsThroughAnotherNameNeverMeetAPartWrittenFile) {
  SettingsFile file;
  const std::string other = file.dir().file("other-" + file.baseName());
  {
    KvarSettings s;
    ASSERT_TRUE(s.open(TPath(file.path().c_str())));
    for (int k = 0; k < 2000; ++k) s.setData("C", ("k" + std::to_string(k)).c_str(), "0");
    ASSERT_TRUE(save_checked(s, file.path()));
  }
  ASSERT_EQ(link(file.path().c_str(), other.c_str()), 0);
  kvtest::Gate started;
  const pid_t writer = kvtest::spawn([&] {
    KvarSettings s;
    if (!s.open(TPath(other.c_str()))) return 1;
    started.release(1);
    for (int round = 1; round <= 60; ++round) {
      // Values of changing length move every line of the file.
      const std::string value(round % 7 * 40 + 1, 'v');
      for (int k = 0; k < 2000; ++k)
        s.setData("C", ("k" + std::to_string(k)).c_str(), value.c_str());
      if (!s.save(TPath(other.c_str()))) return 2;
    }
    return 0;
  });
  started.wait();
  int reads = 0, failed = 0;
  for (pid_t done = 0; done == 0; ++reads) {
    KvarSettings reader;
    KvarSettings::Entries entries;
    if (!reader.open(TPath(file.path().c_str())) || !reader.getSection("C", entries) ||
        entries.size() != 2000u)
      ++failed;
    int status;
    done = waitpid(writer, &status, WNOHANG);
    if (done == writer) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  EXPECT_EQ(failed, 0) << "of " << reads << " reads";
}

// True once some process waits for a lock on the file `path` (a waiter's line in /proc/locks names
// its inode; a lock of an open file description shows no pid) while `pid` lives; false once `pid`
// has ended.
bool waits_for_file_lock(pid_t pid, const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino);
  while (kvtest::process_alive(pid)) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string index, arrow, kind, advisory, access, owner, file;
      if (fields >> index >> arrow >> kind >> advisory >> access >> owner >> file &&
          arrow == "->" && file.size() > inode.size() &&
          file.compare(file.size() - inode.size(), inode.size(), inode) == 0)
        return true;
    }
    usleep(5000);
  }
  return false;
}

// Holds `fd` (open for writing) as a rewrite in place does: the rewrite's byte and the readers'
// byte, exclusively.
bool hold_as_a_rewrite(int fd) {
  for (const off_t byte :
       {kvarutil_settings_file::kRewriteByte, kvarutil_settings_file::kReaderByte}) {
    struct flock lock = kvarutil_internal::one_byte(F_WRLCK, byte);
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) return false;
  }
  return true;
}

// Saves 200 settings "C/k<n>" = "0" to `path`.
bool save_settings_c(const std::string &path) {
  KvarSettings s;
  if (!s.open(TPath(path.c_str()))) return false;
  for (int k = 0; k < 200; ++k) s.setData("C", ("k" + std::to_string(k)).c_str(), "0");
  return save_checked(s, path);
}

// Whether a read of `path` gives all 200 settings that save_settings_c() saved.
bool reads_settings_c(const std::string &path) {
  KvarSettings s;
  KvarSettings::Entries entries;
  return s.open(TPath(path.c_str())) && s.getSection("C", entries) && entries.size() == 200u;
}

// A read waits on the file's lock while a save through another name rewrites it in place. When a
// save puts a new file in place meanwhile and the next save rewrites the new one in place before
// the read wakes, the read waits again, on the new file, and never reads it half written.
TEST(KvarSettingsConcurrency, AReadThatWaitedOnAReplacedFileWaitsAgainOnTheNewOne) {
  SettingsFile file;
  ASSERT_TRUE(save_settings_c(file.path()));
  const std::string whole = read_file(file.path());
  kvtest::Gate go;
  const pid_t reader = kvtest::spawn([&] {  // made before the parent opens what it locks
    go.wait();
    return reads_settings_c(file.path()) ? 0 : 1;
  });
  const int replaced = open(file.path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_TRUE(hold_as_a_rewrite(replaced));
  go.release(1);
  ASSERT_TRUE(waits_for_file_lock(reader, file.path()));
  const std::string next = file.dir().file("next");
  ASSERT_TRUE(write_file(next, whole.substr(0, whole.size() / 2)));
  const int rewritten = open(next.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_TRUE(hold_as_a_rewrite(rewritten));
  ASSERT_EQ(rename(next.c_str(), file.path().c_str()), 0);
  close(replaced);
  EXPECT_TRUE(waits_for_file_lock(reader, file.path()));
  ASSERT_EQ(pwrite(rewritten, whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size()));
  close(rewritten);
  EXPECT_EQ(kvtest::wait_exit(reader), 0);
}

// Runs `body` in a child whose opens of a file stop until this process has looked at them:
// `meanwhile` runs, before the call goes on, when the child opens a path (as the call names it)
// that `matches` for the `nth` time. The child's exit code, or 77 when its calls cannot be watched
// here.
int run_stopping_opens(const std::function<bool(const std::string &)> &matches, int nth,
                       const std::function<void()> &meanwhile, const std::function<int()> &body) {
  int opens = 0;
  return kvtest::run_watching_syscalls(
      {__NR_openat},
      [&](const kvtest::Syscall &call, int) {
        if (matches(call.text(1)) && ++opens == nth) meanwhile();
        return kvtest::Verdict::run();
      },
      body);
}

// A read reads the file it locked, not what the name leads to a moment later: here a save puts a
// new file in place right after the read took its lock (the first open of the name) and the next
// save starts rewriting the new one in place, where a read that opened the name again would meet
// it half written.
TEST(KvarSettingsConcurrency, AReadReadsTheFileItLocked) {
  SettingsFile file;
  ASSERT_TRUE(save_settings_c(file.path()));
  const std::string whole = read_file(file.path());
  const std::string next = file.dir().file("next");
  int rewritten = -1;
  const int result =
      run_stopping_opens([&](const std::string &name) { return name == file.path(); }, 2,
                         [&] {
                           write_file(next, whole.substr(0, whole.size() / 2));
                           rewritten = open(next.c_str(), O_RDWR | O_CLOEXEC);
                           if (hold_as_a_rewrite(rewritten))
                             rename(next.c_str(), file.path().c_str());
                         },
                         [&] { return reads_settings_c(file.path()) ? 0 : 1; });
  if (rewritten >= 0) close(rewritten);
  if (result == 77) GTEST_SKIP() << "cannot stop a child's system calls here";
  EXPECT_EQ(result, 0);
}

// A save to a file of the same base name in another folder reads the file it was opened from again
// under the lock of that name, which saves through the opened file's other names do not take: it
// waits for a rewrite in place through another name as any read does, and saves what the rewrite
// left, not the half-written file. The rewrite starts as the save reads the file again (its second
// open of the name).
TEST(KvarSettingsConcurrency, ASaveElsewhereReadsItsFileAgainAsAnyReadDoes) {
  SettingsFile file;
  ASSERT_TRUE(save_settings_c(file.path()));
  const std::string whole = read_file(file.path());
  const std::string elsewhere = file.dir().file("elsewhere"),
                    target = elsewhere + "/" + file.baseName();
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  kvtest::Pipe rewriting;
  pid_t rewriter = -1;
  const int result = run_stopping_opens(
      [&](const std::string &name) { return name == file.path(); }, 2,
      [&] {
        rewriter = kvtest::spawn([&] {  // a rewrite in place through another name
          const int fd = open(file.path().c_str(), O_RDWR | O_CLOEXEC);
          if (!hold_as_a_rewrite(fd) || ftruncate(fd, 0) != 0 ||
              pwrite(fd, whole.data(), whole.size() / 2, 0) < 0)
            return 1;
          rewriting.send();
          usleep(200000);
          return pwrite(fd, whole.data(), whole.size(), 0) == static_cast<ssize_t>(whole.size())
                     ? 0
                     : 2;
        });
        rewriting.receive(kvtest::kTestTimeoutMs);
      },
      [&] {
        KvarSettings s;
        return s.open(TPath(file.path().c_str())) && s.setData("D", "k", "1") &&
                       s.save(TPath(target.c_str())) && reads_settings_c(target)
                   ? 0
                   : 1;
      });
  if (rewriter > 0) {
    EXPECT_EQ(kvtest::wait_exit(rewriter), 0);
  }
  if (result == 77) GTEST_SKIP() << "cannot stop a child's system calls here";
  EXPECT_EQ(result, 0);
}

// In a folder others may write without the sticky bit, anybody may rename a pipe over a save's new
// temporary file before the save opens it a second time to hold it: the save does not wait for a
// writer to the pipe, but makes another temporary file and saves.
TEST(KvarSettingsConcurrency, APipePutOverANewTemporaryFileHoldsUpNoSave) {
  SettingsFile file;
  const std::string stem = "." + file.baseName() + ".";
  const auto isTemporary = [&](const std::string &name) {
    return name.compare(0, stem.size(), stem) == 0 && name.size() > stem.size() + 4 &&
           name.compare(name.size() - 4, 4, ".tmp") == 0;
  };
  const std::string pipe = file.dir().file("pipe");
  const int result = run_stopping_opens(
      isTemporary, 2,
      [&] {
        for (const std::string &name : folder_entries(file.dir().path()))
          if (isTemporary(name) && mkfifo(pipe.c_str(), 0666) == 0)
            rename(pipe.c_str(), file.dir().file(name).c_str());
      },
      [&] {
        alarm(kvtest::kTestTimeoutMs / 1000);  // a save that waits for the pipe ends no later
        KvarSettings s;
        return s.open(TPath(file.path().c_str())) && s.setData("S", "k", "1") &&
                       s.save(TPath(file.path().c_str()))
                   ? 0
                   : 1;
      });
  if (result == 77) GTEST_SKIP() << "cannot stop a child's system calls here";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(listing_of_text(read_file(file.path()), {"S"}), "S/k=1\n");
}

// Kernel locks that somebody who may only read the file (or its folder) can hold: none of them
// keeps a save or a read waiting for more than a moment. The holder is "nobody" where the test runs
// as root and this user otherwise; either way it has the file open for reading only. A save that
// rewrites the file in place (a file with a second name) waits for such a reader no longer than
// kReadersWaitMs and then writes all the same.
TEST(KvarSettingsConcurrency, LocksOfAUserWhoMayOnlyReadHoldUpNoSaveAndNoRead) {
  enum Hold { kFlockShared, kFlockExclusive, kReadLocks, kProcessReadLocks };
  struct Case {
    const char *what;
    Hold hold;
    bool onFolder;  // the file does not exist yet, and the folder is what is held
    bool inPlace;
  } cases[] = {
      {"a shared flock() on the file", kFlockShared, false, false},
      {"an exclusive flock() on the file", kFlockExclusive, false, false},
      {"an exclusive flock() on the folder of a file not yet there", kFlockExclusive, true, false},
      {"read locks over every byte of the file", kReadLocks, false, false},
      {"a process's read locks over every byte of the file", kProcessReadLocks, false, false},
      {"a shared flock() on a file rewritten in place", kFlockShared, false, true},
      {"read locks over every byte of a file rewritten in place", kReadLocks, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    ASSERT_EQ(chmod(file.dir().path().c_str(), 0755), 0);
    if (!c.onFolder) {
      ASSERT_TRUE(seed(file.path(), false));
      ASSERT_EQ(chmod(file.path().c_str(), 0644), 0);
    }
    if (c.inPlace) {
      ASSERT_EQ(link(file.path().c_str(), file.dir().file("second").c_str()), 0);
    }
    kvtest::Pipe held;
    kvtest::Child holder([&] {
      if (!kvtest::drop_privileges()) return kvtest::kCannotDropPrivileges;
      const int fd =
          open(c.onFolder ? file.dir().path().c_str() : file.path().c_str(), O_RDONLY | O_CLOEXEC);
      struct flock everything = {};
      everything.l_type = F_RDLCK;
      everything.l_whence = SEEK_SET;  // from the first byte on, without end
      const bool locked =
          fd >= 0 && (c.hold == kFlockShared      ? flock(fd, LOCK_SH | LOCK_NB) == 0
                      : c.hold == kFlockExclusive ? flock(fd, LOCK_EX | LOCK_NB) == 0
                      : c.hold == kReadLocks      ? fcntl(fd, F_OFD_SETLK, &everything) == 0
                                                  : fcntl(fd, F_SETLK, &everything) == 0);
      if (!locked) return 1;
      held.send();
      pause();
      return 0;
    });
    held.close_write();
    const int ready = held.receive(kvtest::kTestTimeoutMs);
    if (ready < 0 && holder.wait() == kvtest::kCannotDropPrivileges) {
      GTEST_SKIP() << "cannot run as an unprivileged user here";
    }
    ASSERT_EQ(ready, 'x');

    kvtest::Pipe done;
    kvtest::Child saver([&] {
      KvarSettings s, reader;
      KvarSettings::Entries entries;
      if (!s.open(TPath(file.path().c_str())) || !s.setData("Saved", "k", "1") ||
          !s.save(TPath(file.path().c_str())))
        return 1;
      if (!reader.open(TPath(file.path().c_str())) || !reader.getSection("Saved", entries))
        return 2;
      done.send();
      return 0;
    });
    done.close_write();
    if (done.receive() != 'x') {
      ADD_FAILURE() << "the save or the read ended without saying so";
      continue;  // the saver and the holder are killed
    }
    EXPECT_EQ(saver.wait(), 0);
    EXPECT_EQ(listing_of_text(read_file(file.path()), {"Saved", "Seed"}),
              std::string("Saved/k=1\n") + (c.onFolder ? "" : "Seed/seed=1\n"));
    EXPECT_EQ(kvtest::xml_reader_complaint(file.path()), "");
  }
}

// One failed save, on the path that replaces the file and on the one that rewrites it in place (a
// file with a second name), under a file-size limit and on a full disk (a small file system of its
// own, where the test may mount one). Runs in a child; 0 when the save failed and left the old file
// readable and alone in its folder, 77 when the file system could not be mounted. Under the limit
// the signal that a write beyond it sends is ignored or, with `limitSignal`, left to end the
// process, as it does by default: a save that fails must not write beyond the limit.
int failing_save(const std::string &folder, const std::string &base, bool inPlace, bool fullDisk,
                 bool limitSignal) {
  if (fullDisk && (unshare(CLONE_NEWNS) != 0 ||
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                   mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0))
    return 77;
  const std::string path = folder + "/" + base;
  {
    KvarSettings s;
    if (!s.open(TPath(path.c_str()))) return 1;
    for (int k = 0; k < 400; ++k)
      s.setData("C", ("k" + std::to_string(k)).c_str(), std::string(40, 'x').c_str());
    if (!save_checked(s, path)) return 2;
  }
  std::vector<std::string> names{base};
  if (inPlace) {
    names.push_back("second-" + base);
    if (link(path.c_str(), (folder + "/" + names.back()).c_str()) != 0) return 3;
  }
  const std::string before = read_file(path);
  if (fullDisk) {
    names.push_back("filler");
    FILE *filler = std::fopen((folder + "/filler").c_str(), "wb");
    if (filler == nullptr) return 4;
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  } else {
    signal(SIGXFSZ, limitSignal ? SIG_DFL : SIG_IGN);
    const rlimit limit{before.size() + 1024, before.size() + 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
  }
  KvarSettings s;
  if (!s.open(TPath(path.c_str()))) return 6;
  for (int k = 0; k < 200; ++k)
    s.setData("D", ("k" + std::to_string(k)).c_str(), std::string(40, 'y').c_str());
  if (s.save(TPath(path.c_str()))) return 7;
  if (read_file(path) != before) return 8;
  if (!kvtest::xml_reader_complaint(path).empty()) return 9;
  std::sort(names.begin(), names.end());
  if (folder_entries(folder) != names) return 10;
  return 0;
}

TEST(KvarSettingsCrash, AFailedWriteLeavesTheOldFileOnEveryPath) {
  struct Case {
    const char *what;
    bool inPlace, fullDisk, limitSignal;
  } cases[] = {
      {"replaced, file-size limit", false, false, false},
      {"rewritten in place, file-size limit", true, false, false},
      {"replaced, file-size limit, its signal not ignored", false, false, true},
      {"rewritten in place, file-size limit, its signal not ignored", true, false, true},
      {"replaced, full disk", false, true, false},
      {"rewritten in place, full disk", true, true, false},
  };
  std::string notRun;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    const int result = kvtest::run_in_child([&] {
      return failing_save(file.dir().path(), file.baseName(), c.inPlace, c.fullDisk, c.limitSignal);
    });
    if (result == 77) {
      notRun += std::string(notRun.empty() ? "" : "; ") + c.what;
      continue;
    }
    EXPECT_EQ(result, 0);
  }
  if (!notRun.empty()) GTEST_SKIP() << "cannot mount a small file system here: " << notRun;
}

// A save removes the temporary files that dead savers left of the file it saves and, for a shared
// store, of its lock file; a temporary file a live saver holds stays, and so do other files' and a
// file of the user's that only looks like one (".prefs.xml.backup.tmp").
TEST(KvarSettingsCrash, ASaveRemovesTheTemporaryFilesOfDeadSaversOnly) {
  struct Case {
    const char *what;
    bool shared;
    const char *suffix;  // of the name the temporary files belong to
  } cases[] = {
      {"the file's", false, ""},
      {"a shared store's lock file's", true, ".lock"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    ASSERT_TRUE(seed(file.path(), c.shared));
    const std::string stem = "." + file.baseName() + c.suffix;
    const std::string dead = stem + ".00000000deadbeef.tmp", live = stem + ".00000000cafef00d.tmp";
    const std::string anothers =
        ".other-" + file.baseName() + ".00000000deadbeef.tmp";  // another file's
    const std::string users = stem + ".backup.tmp";             // the user's own: no hex digits
    for (const std::string &name : {dead, live, anothers, users})
      ASSERT_TRUE(write_file(file.dir().file(name), "<KvarSettings"));
    kvtest::Gate held, done;
    const pid_t saver = kvtest::spawn([&] {  // a live saver holds its temporary file
      const int fd = open(file.dir().file(live).c_str(), O_RDONLY);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
      held.release(1);
      done.wait();
      return 0;
    });
    held.wait();
    ASSERT_TRUE(seed(file.path(), c.shared, "Again"));
    std::vector<std::string> names{file.baseName(), live, anothers, users};
    if (c.shared) names.push_back(file.baseName() + ".lock");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(folder_entries(file.dir().path()), names);
    done.release(1);
    EXPECT_EQ(kvtest::wait_exit(saver), 0);
    ASSERT_TRUE(seed(file.path(), c.shared, "Third"));
    names.erase(std::find(names.begin(), names.end(), live));
    EXPECT_EQ(folder_entries(file.dir().path()), names);
    EXPECT_EQ(listing_of_text(read_file(file.path()), {"Again", "Seed", "Third"}),
              "Again/seed=1\nSeed/seed=1\nThird/seed=1\n");
  }
}

// In a folder others may write, a save or a read follows only links that are its own user's and
// lead to that user's files, and a save writes a file with several names only when it is that
// user's: a link or a hard link planted by another user cannot turn a save against a victim file,
// nor a read into one. A shared store does not widen a file it reaches through a link.
TEST(KvarSettingsLinks, SavesFollowOnlyTheirOwnUsersLinksWhereOthersMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root to switch to";
  uid_t other;
  gid_t other_gid;
  ASSERT_TRUE(kvtest::unprivileged_ids(other, other_gid)) << "no second user";
  enum Plant { kLinkByOther, kOwnLink, kFolderLinkByOther, kHardLink };
  struct Case {
    const char *what;
    Plant plant;
    bool shared, victimIsOthers, saves;
  } cases[] = {
      {"another user's link at a shared store's name", kLinkByOther, true, false, false},
      {"another user's link at a private store's name", kLinkByOther, false, false, false},
      {"another user's link to a folder on the way", kFolderLinkByOther, true, false, false},
      {"this user's link to another user's file", kOwnLink, true, true, false},
      {"another user's file under a second name", kHardLink, true, true, false},
      {"this user's link to its own file, followed without widening", kOwnLink, true, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    const std::string open = file.dir().file("open"), mine = file.dir().file("mine");
    const std::string victim = mine + "/" + file.baseName();
    ASSERT_EQ(chmod(file.dir().path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
    ASSERT_TRUE(seed(victim, false, "Victim"));
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    if (c.victimIsOthers) {
      ASSERT_EQ(chown(victim.c_str(), other, other_gid), 0);
    }
    std::string saved = open + "/" + file.baseName();
    std::string planted = saved;
    const char *target = victim.c_str();
    if (c.plant == kFolderLinkByOther) {
      planted = open + "/sub";
      saved = planted + "/" + file.baseName();
      target = mine.c_str();
    }
    if (c.plant == kLinkByOther || c.plant == kFolderLinkByOther)
      ASSERT_EQ(kvtest::run_as_unprivileged(
                    [&] { return symlink(target, planted.c_str()) == 0 ? 0 : 1; }),
                0);
    else if (c.plant == kOwnLink)
      ASSERT_EQ(symlink(target, planted.c_str()), 0);
    else
      ASSERT_EQ(link(target, planted.c_str()), 0);
    const std::string before = read_file(victim);
    const std::vector<std::string> entries = folder_entries(open);

    KvarSettings s(c.shared);
    // A read follows the links a save follows and no others: what it may not follow it refuses
    // (a hard link is no link to follow).
    const bool opens = c.saves || c.plant == kHardLink;
    EXPECT_EQ(s.open(TPath(saved.c_str())), opens);
    if (!opens) {
      EXPECT_EQ(s.lastError(), EACCES) << std::strerror(s.lastError());
      ASSERT_TRUE(s.parse("<KvarSettings/>"));
    }
    s.setData("Planter", "wants", "in");
    EXPECT_EQ(s.save(TPath(saved.c_str())), c.saves);
    EXPECT_EQ(octal(mode_of(victim)), "0600");
    if (c.saves) {
      EXPECT_EQ(listing_of_text(read_file(victim), {"Planter", "Victim"}),
                "Planter/wants=in\nVictim/seed=1\n");
      struct stat st;
      ASSERT_EQ(lstat(planted.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    } else {
      EXPECT_EQ(read_file(victim), before);
      EXPECT_EQ(folder_entries(open),
                entries);  // nothing made beside the name, not even a lock file
    }
  }
}

}  // namespace

// In a folder that others may write, sticky or not, what another user put at a store's name or at
// its lock file's name does not take a save: a save writes no private settings into another user's
// file or pipe there (a shared store's plain file is every user's), and a link at the lock file's
// name makes no file at its target. (Without the sticky bit, a private save used to write into a
// planted file, and into a planted pipe that its planter read.)
TEST(KvarSettingsLinks, WhatAnotherUserPlantsInAFolderOthersMayWriteTakesNoSave) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root to switch to";
  enum Plant { kFile, kPipe, kLockLink };
  struct Case {
    const char *what;
    Plant plant;
    bool shared, saves, sticky;
  } cases[] = {
      {"another user's file at a private store's name", kFile, false, false, true},
      {"another user's file at a shared store's name", kFile, true, true, true},
      {"another user's pipe at a private store's name", kPipe, false, false, true},
      {"another user's pipe at a shared store's name", kPipe, true, false, true},
      {"another user's link at a shared store's lock file", kLockLink, true, true, true},
      {"no sticky bit: another user's file at a private store's name", kFile, false, false, false},
      {"no sticky bit: another user's file at a shared store's name", kFile, true, true, false},
      {"no sticky bit: another user's pipe at a private store's name", kPipe, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    const std::string open = file.dir().file("open"), name = open + "/" + file.baseName();
    const std::string target = file.dir().file("made-through-the-link");
    ASSERT_EQ(chmod(file.dir().path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    ASSERT_EQ(chmod(open.c_str(), c.sticky ? 01777 : 0777), 0);
    const std::string planted =
        "<KvarSettings><Section Name=\"Planter\"><Data Key=\"k\">1</Data></Section></KvarSettings>";
    ASSERT_EQ(kvtest::run_as_unprivileged([&] {
                umask(0);
                if (c.plant == kFile) return write_file(name, planted) ? 0 : 1;
                if (c.plant == kPipe) return mkfifo(name.c_str(), 0666);
                return symlink(target.c_str(), (name + ".lock").c_str());
              }),
              0);
    // The planter reads the pipe.
    const int reader =
        c.plant == kPipe ? ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;

    KvarSettings s(c.shared);
    if (!s.open(TPath(name.c_str()))) {
      ASSERT_TRUE(s.parse("<KvarSettings/>"));  // a pipe is no file to read
    }
    s.setData("Saver", "secret", "s3cret");
    EXPECT_EQ(s.save(TPath(name.c_str())), c.saves);
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    if (c.plant == kPipe) {
      char byte;
      EXPECT_LE(read(reader, &byte, 1), 0) << "the save wrote into the pipe";
      close(reader);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    } else if (c.saves) {
      EXPECT_EQ(listing_of_text(read_file(name), {"Planter", "Saver"}),
                std::string(c.plant == kFile ? "Planter/k=1\n" : "") + "Saver/secret=s3cret\n");
      EXPECT_EQ(kvtest::xml_reader_complaint(name), "");
    } else {
      EXPECT_EQ(read_file(name), planted);
    }
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "a file was made at the lock file link's target";
  }
}

namespace {

// Makes the folder `path` open to every user to write in, without the sticky bit (whatever the
// umask).
bool make_open_folder(const std::string &path) {
  return mkdir(path.c_str(), 0777) == 0 && chmod(path.c_str(), 0777) == 0;
}

// The stat calls of a process.
bool is_look(const kvtest::Syscall &call) {
  return call.nr == __NR_newfstatat || call.nr == __NR_fstat || call.nr == __NR_statx ||
         call.nr == __NR_stat || call.nr == __NR_lstat;
}

// Saves five settings of section "Five" to `path`.
bool save_five(const std::string &path) {
  KvarSettings s;
  if (!s.open(TPath(path.c_str()))) return false;
  for (int k = 1; k <= 5; ++k) s.setData("Five", ("k" + std::to_string(k)).c_str(), "5");
  return save_checked(s, path);
}

const char kFive[] = "Five/k1=5\nFive/k2=5\nFive/k3=5\nFive/k4=5\nFive/k5=5\n";

}  // namespace

// Only ENOENT means "no file": a look at the file that fails otherwise, as network and user-space
// file systems fail them, fails the save, and the file keeps all five settings (the save used to
// take the failed look of its read again for a missing file, and wrote its one change alone over
// the file). Each look of the save in turn fails with each errno; a save that goes on all the same
// (a look it can do without) keeps the five too.
TEST(KvarSettingsAnchored, AFailedLookAtTheFileFailsTheSaveAndKeepsEverySetting) {
  SettingsFile file;
  ASSERT_TRUE(save_five(file.path()));
  const std::string five = read_file(file.path());
  for (const int error : {EIO, ESTALE, EINTR, ENOMEM, EACCES}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(std::strerror(error)) + " at look " + std::to_string(nth));
      int looks = 0;
      std::string failed;
      KvarSettings s;
      const int code = kvtest::run_watching_syscalls(
          {__NR_newfstatat, __NR_fstat, __NR_statx, __NR_stat, __NR_lstat},
          [&](const kvtest::Syscall &call, int) {
            if (!is_look(call) || ++looks != nth) return kvtest::Verdict::run();
            failed = call.describe();
            return kvtest::Verdict::fail(error);
          },
          [&] { return s.save(TPath(file.path().c_str())) ? 0 : 1; },
          [&] { return s.open(TPath(file.path().c_str())) && s.setData("New", "k", "1"); });
      if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
      if (failed.empty()) break;  // every look had its turn
      SCOPED_TRACE("failed: " + failed);
      ASSERT_TRUE(code == 0 || code == 1) << code;
      if (code == 1) {
        EXPECT_EQ(read_file(file.path()), five);
      } else {
        EXPECT_EQ(listing_of_text(read_file(file.path()), {"Five", "New"}),
                  std::string(kFive) + "New/k=1\n");
        ASSERT_TRUE(write_file(file.path(), five));
      }
    }
  }
}

// A saver compares the file it locked with what the name leads to after its wait, not a look taken
// before it opened the file: inode numbers come back at once. Staged through a symbolic link, which
// takes another named lock: when the saver opens the file, a new one (Y) has just replaced it (X,
// kept alive under a second name); when it locks, X is put back, so that the saver holds Y, which
// is no longer the file, while the name leads to a file with the number it looked at first. While
// it writes, a save through the link must then wait for it; the saver used to let it through and
// then put its own file over that save's.
TEST(KvarSettingsAnchored, ASaverHoldsTheFileItLockedNotAnotherOfTheSameNumber) {
  SettingsFile file;
  const std::string other = file.dir().file("other-" + file.baseName());
  const std::string keep = file.dir().file("keep"), next = file.dir().file("next");
  ASSERT_TRUE(seed(file.path(), false));
  ASSERT_EQ(symlink(file.path().c_str(), other.c_str()), 0);
  const std::string stem = "." + file.baseName() + ".";
  int step = 0;
  pid_t through_link = -1;
  KvarSettings s;
  const int code = kvtest::run_watching_syscalls(
      kvtest::file_syscalls(),
      [&](const kvtest::Syscall &call, int) {
        if (step == 0 && call.nr == __NR_openat && call.file() == file.baseName()) {
          step = 1;  // X goes aside, Y takes its name
          EXPECT_EQ(link(file.path().c_str(), keep.c_str()), 0);
          EXPECT_TRUE(write_file(next, read_file(file.path())));
          EXPECT_EQ(rename(next.c_str(), file.path().c_str()), 0);
        } else if (step == 1 && call.nr == __NR_fcntl && call.args[1] == F_OFD_SETLK) {
          step = 2;  // X comes back
          EXPECT_EQ(rename(keep.c_str(), file.path().c_str()), 0);
        } else if (step == 2 && call.nr == __NR_openat &&
                   call.file().compare(0, stem.size(), stem) == 0) {
          step = 3;  // the saver writes: a save through the link now must wait for it
          through_link = kvtest::spawn([&] { return seed(other, false, "Link") ? 0 : 1; });
          waits_for_file_lock(through_link, file.path());
        }
        return kvtest::Verdict::run();
      },
      [&] { return s.save(TPath(file.path().c_str())) ? 0 : 1; },
      [&] { return s.open(TPath(file.path().c_str())) && s.setData("Saver", "k", "1"); });
  if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
  EXPECT_EQ(code, 0);
  ASSERT_EQ(step, 3);
  EXPECT_EQ(kvtest::wait_exit(through_link), 0);
  EXPECT_EQ(listing_of_text(read_file(file.path()), {"Link", "Saver", "Seed"}),
            "Link/seed=1\nSaver/k=1\nSeed/seed=1\n");
}

// A save reads again the file it holds, never its name: another user's link to a file only the
// saver may read, swapped in at the name of a shared store in a folder every user may write while
// the save reads the file again, and swapped out before it writes, brings nothing of that file into
// the store, and the store keeps its own settings. (The save used to open the name again for its
// read, following the link, and wrote what it read there into the 0666 store.)
TEST(KvarSettingsAnchored, ALinkSwappedInForTheReadAgainBringsNothingIn) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root to switch to";
  uid_t other;
  gid_t other_gid;
  ASSERT_TRUE(kvtest::unprivileged_ids(other, other_gid)) << "no second user";
  SettingsFile file;
  const std::string open = file.dir().file("open"), path = open + "/" + file.baseName();
  const std::string keep = open + "/keep", secret = file.dir().file("secret.xml");
  ASSERT_EQ(chmod(file.dir().path().c_str(), 0755), 0);
  ASSERT_TRUE(make_open_folder(open));
  ASSERT_TRUE(
      write_file(secret,
                 "<KvarSettings><Section Name=\"Secret\"><Data Key=\"k\">s3cret</Data></Section>"
                 "</KvarSettings>"));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  ASSERT_TRUE(seed(path, true, "Store"));
  int looks = 0;
  bool swapped = false, readSince = false;
  const auto swap_back = [&] {
    if (!swapped) return;
    unlink(path.c_str());
    rename(keep.c_str(), path.c_str());
    swapped = false;
  };
  KvarSettings s(true);
  const int code = kvtest::run_watching_syscalls(
      kvtest::file_syscalls(),
      [&](const kvtest::Syscall &call, int) {
        if (call.nr == __NR_pread64 && swapped) readSince = true;
        if (!is_look(call) || call.file() != file.baseName()) return kvtest::Verdict::run();
        if (++looks == 4) {  // the link goes in as the save reads again or starts to write
          EXPECT_EQ(rename(path.c_str(), keep.c_str()), 0);
          EXPECT_EQ(symlink(secret.c_str(), path.c_str()), 0);
          EXPECT_EQ(lchown(path.c_str(), other, other_gid), 0);
          swapped = true;
        } else if (readSince) {  // and out again once something was read through the name
          swap_back();
        }
        return kvtest::Verdict::run();
      },
      [&] { return s.save(TPath(path.c_str())) ? 0 : 1; },
      [&] { return s.open(TPath(path.c_str())) && s.setData("Saver", "k", "1"); });
  swap_back();
  if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
  ASSERT_GE(looks, 4);
  const std::string listing = listing_of_text(read_file(path), {"Saver", "Secret", "Store"});
  EXPECT_EQ(listing, code == 0 ? "Saver/k=1\nStore/seed=1\n" : "Store/seed=1\n");
}

// A settings file that is a device is written where it is, through a descriptor that must be the
// device the save looked at: another user's file renamed over it in a folder every user may write,
// as the save opens the name to write, takes nothing of the settings. (The save used to write into
// whatever the name led to then.)
TEST(KvarSettingsAnchored, AFileSwappedInForADeviceTakesNoSave) {
  if (geteuid() != 0) GTEST_SKIP() << "a second user needs root to switch to";
  uid_t other;
  gid_t other_gid;
  ASSERT_TRUE(kvtest::unprivileged_ids(other, other_gid)) << "no second user";
  SettingsFile file;
  const std::string open = file.dir().file("open"), path = open + "/" + file.baseName();
  const std::string planted = open + "/planted";
  ASSERT_TRUE(make_open_folder(open));
  // The device of /dev/null, where writes go nowhere.
  if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device here: " << std::strerror(errno);
  const int probe = ::open(path.c_str(), O_WRONLY);
  if (probe < 0) GTEST_SKIP() << "cannot open a device here: " << std::strerror(errno);
  close(probe);
  const std::string mine = "the other user's own text\n";
  ASSERT_TRUE(write_file(planted, mine));
  ASSERT_EQ(chown(planted.c_str(), other, other_gid), 0);
  ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
  bool swapped = false;
  KvarSettings s;
  const int code = kvtest::run_watching_syscalls(
      kvtest::file_syscalls(),
      [&](const kvtest::Syscall &call, int) {
        const bool writing = call.nr == __NR_openat && (call.args[2] & O_ACCMODE) == O_WRONLY;
        if (!swapped && writing && call.file() == file.baseName()) {
          EXPECT_EQ(rename(planted.c_str(), path.c_str()), 0);
          swapped = true;
        }
        return kvtest::Verdict::run();
      },
      [&] { return s.save(TPath(path.c_str())) ? 0 : 1; },
      [&] { return s.setupEmptyXmlDoc() && s.setData("Secret", "k", "s3cret"); });
  if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
  ASSERT_TRUE(swapped) << "the save never opened the device to write";
  EXPECT_EQ(code, 1) << "the save went on into the other user's file";
  EXPECT_EQ(read_file(path), mine);
}

// A reader that holds the reader's lock longer than a rewrite in place waits for readers (a loaded
// machine; a checker that runs another program under the lock, as save_checked() does) never takes
// in a half-rewritten file: it finds the rewrite's mark or the file changing, waits for the
// rewrite and reads the new content. Staged: the reader holds its lock while a save through the
// file's other name rewrites the file in place, and reads once that save has written its first MiB.
// (Readers used to read what was there: the new first MiB and the old rest.)
TEST(KvarSettingsRewrite, AReaderSlowerThanTheRewriteWaitsReadsNoMix) {
  constexpr int kSettings = 30000;
  SettingsFile file;
  const std::string second = file.dir().file("second-" + file.baseName());
  const auto value = [](int round, int k) {
    return std::string(round == 0 ? 90 : 110, static_cast<char>('a' + k % 26));
  };
  const auto save_round = [&](const std::string &path, int round) {
    KvarSettings s;
    if (!s.open(TPath(path.c_str()))) return false;
    for (int k = 0; k < kSettings; ++k)
      s.setData("C", ("k" + std::to_string(k)).c_str(), value(round, k).c_str());
    return s.save(TPath(path.c_str()));
  };
  ASSERT_TRUE(save_round(file.path(), 0));
  ASSERT_EQ(link(file.path().c_str(), second.c_str()), 0);
  kvtest::Pipe held, go;
  kvtest::Child reader([&] {
    kvarutil_settings_file::Place place;
    kvarutil_settings_file::FileHold hold;
    if (!place.follow(file.path()) || !hold.takeForReading(place, 0) || hold.fileDescriptor() < 0)
      return 2;
    held.send();
    if (go.receive() < 0) return 3;
    std::string content;
    KvarSettings s;
    KvarSettings::Entries entries;
    if (!hold.read(content, 0) || !s.parse(TStr(content.c_str())) || !s.getSection("C", entries) ||
        entries.size() != static_cast<size_t>(kSettings))
      return 1;
    const int round = text(entries[TStr("k0")]) == value(0, 0) ? 0 : 1;
    for (int k = 0; k < kSettings; ++k)
      if (text(entries[TStr(("k" + std::to_string(k)).c_str())]) != value(round, k)) return 1;
    return 0;
  });
  held.close_write();
  go.close_read();
  ASSERT_EQ(held.receive(kvtest::kTestTimeoutMs), 'x');
  bool staged = false;
  const int code = kvtest::run_watching_syscalls(
      {__NR_pwrite64},
      [&](const kvtest::Syscall &call, int) {
        if (!staged && call.args[3] >= (uint64_t(1) << 20)) {
          staged = true;
          go.send();
          waits_for_file_lock(reader.pid(), file.path());
        }
        return kvtest::Verdict::run();
      },
      [&] { return save_round(second, 1) ? 0 : 1; });
  if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(staged);
  EXPECT_EQ(reader.wait(), 0);
}

// A rewrite in place killed at any of its writes, cuts, syncs or reservations leaves the old
// settings, the new ones, or a file that every read refuses naming the rewrite cut short (EUCLEAN);
// never one that reads as other settings, whether the file grows or shrinks. (A kill between the
// 1 MiB writes used to leave a file that read with values silently wrong, and a kill at the cut of
// a shrinking file one that was refused as not a settings file.)
TEST(KvarSettingsRewrite, ARewriteKilledAtAnyWriteLeavesOldNewOrTheMark) {
  constexpr int kSettings = 12000;
  const auto value = [](int length, int k) {
    return std::string(static_cast<size_t>(length), static_cast<char>('a' + k % 26));
  };
  const auto listing_of = [&](int length) {
    std::string out;
    std::vector<std::string> lines;
    for (int k = 0; k < kSettings; ++k)
      lines.push_back("C/k" + std::to_string(k) + "=" + value(length, k) + "\n");
    std::sort(lines.begin(), lines.end());
    for (const std::string &line : lines) out += line;
    return out;
  };
  struct Case {
    const char *what;
    int from, to;  // value lengths before and after
  } cases[] = {{"growing", 90, 110}, {"shrinking", 110, 90}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    const std::string second = file.dir().file("second-" + file.baseName());
    const auto set_all = [&](KvarSettings &s, int length) {
      for (int k = 0; k < kSettings; ++k)
        s.setData("C", ("k" + std::to_string(k)).c_str(), value(length, k).c_str());
      return true;
    };
    {
      KvarSettings s;
      ASSERT_TRUE(s.open(TPath(file.path().c_str())) && set_all(s, c.from) &&
                  s.save(TPath(file.path().c_str())));
    }
    ASSERT_EQ(link(file.path().c_str(), second.c_str()), 0);
    const std::string old = read_file(file.path()), was = listing_of(c.from),
                      now = listing_of(c.to);
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE("killed at write " + std::to_string(nth));
      int writes = 0;
      std::string killed;
      KvarSettings s;
      const int code = kvtest::run_watching_syscalls(
          {__NR_pwrite64, __NR_ftruncate, __NR_fdatasync, __NR_fsync, __NR_fallocate},
          [&](const kvtest::Syscall &call, int) {
            if (++writes != nth) return kvtest::Verdict::run();
            killed = call.describe();
            return kvtest::Verdict::kill();
          },
          [&] { return s.save(TPath(second.c_str())) ? 0 : 1; },
          [&] { return s.open(TPath(second.c_str())) && set_all(s, c.to); });
      if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
      if (killed.empty()) {  // the save ran to its end
        EXPECT_EQ(code, 0);
        break;
      }
      SCOPED_TRACE("at " + killed);
      ASSERT_EQ(code, 128 + SIGKILL);
      KvarSettings reader;
      reader.setLockWait(30000000);  // the killed saver's lock is taken over, not waited out
      if (reader.open(TPath(file.path().c_str()))) {
        const std::string got = sorted_lines(kvtest::listing(reader, {"C"}));
        EXPECT_TRUE(got == was || got == now) << "the file reads as other settings";
      } else {
        EXPECT_EQ(reader.lastError(), EUCLEAN) << std::strerror(reader.lastError());
        // What the store tells a user names the rewrite cut short, not a structure to clean.
        EXPECT_NE(std::string(KvarSettings::errorText(reader.lastError())).find("rewrite in place"),
                  std::string::npos);
      }
      ASSERT_TRUE(write_file(file.path(), old));  // the same file, both names kept
    }
  }
}

// A rewrite in place whose last flush fails (EIO) puts the old content back, and a kill at any call
// of that still leaves the old settings, the new ones or the mark that every read refuses. The old
// file begins otherwise than the store prints (no declaration), so that a mix of the two shows.
// (Putting back went behind a mark that the new content's first bytes had already replaced: killed
// there, the file began with the new first bytes and went on with the old text, and a read found
// no settings file rather than the rewrite cut short.)
TEST(KvarSettingsRewrite, ARewriteKilledPuttingTheOldContentBackLeavesOldNewOrTheMark) {
  SettingsFile file;
  const std::string second = file.dir().file("second-" + file.baseName());
  const std::string old =
      "<KvarSettings><Section Name=\"Old\"><Data Key=\"k\">1</Data></Section></KvarSettings>\n";
  ASSERT_TRUE(write_file(file.path(), old));
  ASSERT_EQ(link(file.path().c_str(), second.c_str()), 0);
  const auto change = [](KvarSettings &s, const std::string &path) {
    return s.open(TPath(path.c_str())) && s.setData("New", "k", std::string(200, 'n').c_str());
  };
  int flushes = 0;  // the rewrite's flushes, from a run without faults
  {
    KvarSettings s;
    int code = 0;
    for (const std::string &call : kvtest::trace_syscalls(
             {__NR_fdatasync}, [&] { return s.save(TPath(second.c_str())) ? 0 : 1; },
             [&] { return change(s, second); }, code))
      flushes += call == "fdatasync";
    if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
    ASSERT_EQ(code, 0);
    ASSERT_GE(flushes, 3);
    ASSERT_TRUE(write_file(file.path(), old));
  }
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("killed at call " + std::to_string(nth) + " after the failed flush");
    int seen = 0, failedAt = 0;
    std::string killed;
    KvarSettings s;
    const int code = kvtest::run_watching_syscalls(
        {__NR_pwrite64, __NR_ftruncate, __NR_fdatasync, __NR_fsync},
        [&](const kvtest::Syscall &call, int count) {
          if (call.nr == __NR_fdatasync && ++seen == flushes) {
            failedAt = count;
            return kvtest::Verdict::fail(EIO);
          }
          if (failedAt == 0 || count != failedAt + nth) return kvtest::Verdict::run();
          killed = call.describe();
          return kvtest::Verdict::kill();
        },
        [&] { return s.save(TPath(second.c_str())) ? 0 : 10 + s.lastError(); },
        [&] { return change(s, second); });
    ASSERT_NE(failedAt, 0);
    if (killed.empty()) {  // the old content was put back whole
      EXPECT_EQ(code, 10 + EIO);
      EXPECT_EQ(read_file(file.path()), old);
      break;
    }
    SCOPED_TRACE("at " + killed);
    ASSERT_EQ(code, 128 + SIGKILL);
    KvarSettings reader;
    reader.setLockWait(30000000);  // the killed saver's lock is taken over, not waited out
    if (reader.open(TPath(file.path().c_str()))) {
      const std::string got = kvtest::listing(reader, {"New", "Old"});
      EXPECT_TRUE(got == "Old/k=1\n" || got == "New/k=" + std::string(200, 'n') + "\nOld/k=1\n")
          << got;
    } else {
      EXPECT_EQ(reader.lastError(), EUCLEAN) << std::strerror(reader.lastError());
    }
    ASSERT_TRUE(write_file(file.path(), old));  // the same file, both names kept
  }
}

// Reading is bounded: a file whose text is larger than KvarSettings::kMaxFileBytes is refused
// with EFBIG before the parser sees any of it, and stays as it was. (It used to be read and
// parsed whole, whatever its size, and a memory limit then made it "not a settings file".)
TEST(KvarSettingsBadInput, AFileLargerThanTheLimitIsRefusedWithEFBIG) {
  SettingsFile file;
  ASSERT_TRUE(seed(file.path(), false));
  const std::string start = "<!-- ";
  {
    std::FILE *out = std::fopen(file.path().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fputs(start.c_str(), out);
    const std::string block(1 << 20, 'x');
    for (int64_t left = KvarSettings::kMaxFileBytes + 1 - start.size(); left > 0;
         left -= static_cast<int64_t>(block.size()))
      std::fwrite(block.data(), 1, std::min<size_t>(block.size(), static_cast<size_t>(left)), out);
    ASSERT_EQ(std::fclose(out), 0);
  }
  struct stat before;
  ASSERT_EQ(stat(file.path().c_str(), &before), 0);
  ASSERT_EQ(before.st_size, KvarSettings::kMaxFileBytes + 1);
  KvarSettings s;
  EXPECT_FALSE(s.open(TPath(file.path().c_str())));
  EXPECT_EQ(s.lastError(), EFBIG) << std::strerror(s.lastError());
  EXPECT_NE(std::string(KvarSettings::errorText(s.lastError())).find("256 MiB"), std::string::npos);
  struct stat after;
  ASSERT_EQ(stat(file.path().c_str(), &after), 0);
  EXPECT_TRUE(kvtest::same_content(before, after));
}

// A bounded wait for the file's own lock, held by a save through another of its names, takes the
// lock once that save gives it back within the wait, rather than giving up at once. Staged: the
// holder gives the lock back as the waiter tries again after its first pause.
TEST(KvarSettingsLockWait, ABoundedWaitTakesTheFileGivenBackThroughAnotherNameInTime) {
  SettingsFile file;
  ASSERT_TRUE(seed(file.path(), false));
  int fd = -1;
  kvtest::HeldElsewhere other(
      [&] {
        fd = open(file.path().c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock =
            kvarutil_internal::one_byte(F_WRLCK, kvarutil_settings_file::kSaverByte);
        return fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0;
      },
      [&] { return close(fd) == 0; });
  ASSERT_TRUE(other.holding());
  bool opened = false;
  int tries = 0;
  KvarSettings s;
  const int code = kvtest::run_watching_syscalls(
      {__NR_openat, __NR_fcntl},
      [&](const kvtest::Syscall &call, int) {
        if (call.nr == __NR_openat && call.file() == file.baseName()) opened = true;
        // The saver's byte, the read lock the wait asks for, then that again after a pause.
        if (opened && call.nr == __NR_fcntl && call.args[1] == F_OFD_SETLK && ++tries == 3) {
          EXPECT_EQ(other.release(), 0);
        }
        return kvtest::Verdict::run();
      },
      [&] { return s.save(TPath(file.path().c_str())) ? 0 : 10 + s.lastError(); },
      [&] {
        s.setLockWait(60000000);
        return s.open(TPath(file.path().c_str())) && s.setData("Waited", "k", "1");
      });
  if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
  EXPECT_EQ(code, 0) << "10 + " << std::strerror(code - 10);
  EXPECT_GE(tries, 3);
  EXPECT_EQ(listing_of_text(read_file(file.path()), {"Seed", "Waited"}),
            "Seed/seed=1\nWaited/k=1\n");
}

// Another process that may write the file holds a write lock on the byte that readers take, or on
// the one a rewrite in place takes before it, where the library's processes hold none for long: a
// save that rewrites the file in place (it has a second name) waits for it no longer than its lock
// wait, then fails with ETIMEDOUT and leaves the file as it was. The save starts from parsed text,
// so that no read of the file meets the lock first. (The rewrite waited for both bytes for good.)
TEST(KvarSettingsLockWait, ARewriteInPlaceWaitsForAWriteLockOnTheReadersBytesNoLongerThanItsLimit) {
  for (const off_t byte :
       {kvarutil_settings_file::kRewriteByte, kvarutil_settings_file::kReaderByte}) {
    SCOPED_TRACE(byte == kvarutil_settings_file::kRewriteByte ? "the rewrite's byte"
                                                              : "the reader's byte");
    SettingsFile file;
    ASSERT_TRUE(seed(file.path(), false));
    ASSERT_EQ(link(file.path().c_str(), file.dir().file("second").c_str()), 0);
    const std::string before = read_file(file.path());
    int fd = -1;
    kvtest::HeldElsewhere other(
        [&] {
          fd = open(file.path().c_str(), O_RDWR | O_CLOEXEC);
          struct flock lock = kvarutil_internal::one_byte(F_WRLCK, byte);
          return fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0;
        },
        [&] { return close(fd) == 0; });
    ASSERT_TRUE(other.holding());
    const int code = kvtest::run_in_child([&] {
      alarm(kvtest::kTestTimeoutMs / 1000);  // a save that waits for good ends no later
      KvarSettings s;
      s.setLockWait(100000);
      if (!s.parse(TStr("<KvarSettings/>")) || !s.setData("New", "k", "1")) return 2;
      return s.save(TPath(file.path().c_str())) ? 0 : 10 + s.lastError();
    });
    EXPECT_EQ(code, 10 + ETIMEDOUT) << (code == 128 + SIGALRM ? "waited for good" : "");
    EXPECT_EQ(read_file(file.path()), before);
    EXPECT_EQ(other.release(), 0);
  }
}

// A flush that fails (an I/O error at fsync or fdatasync, as a disk or a network file system
// reports a write it could not do) fails the save, on the path that replaces the file and on the
// one that rewrites it in place, and the file keeps its old content.
TEST(KvarSettingsCrash, AFailedFlushFailsTheSave) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "rewritten in place" : "replaced");
    SettingsFile file;
    ASSERT_TRUE(seed(file.path(), false));
    if (inPlace) {
      ASSERT_EQ(link(file.path().c_str(), file.dir().file("second").c_str()), 0);
    }
    const std::string before = read_file(file.path());
    bool failed = false;
    KvarSettings s;
    const int code = kvtest::run_watching_syscalls(
        {__NR_fsync, __NR_fdatasync},
        [&](const kvtest::Syscall &, int count) {
          if (count != 1) return kvtest::Verdict::run();
          failed = true;
          return kvtest::Verdict::fail(EIO);
        },
        [&] { return s.save(TPath(file.path().c_str())) ? 0 : 10 + s.lastError(); },
        [&] { return s.open(TPath(file.path().c_str())) && s.setData("New", "k", "1"); });
    if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
    EXPECT_TRUE(failed) << "the save flushed nothing";
    EXPECT_EQ(code, 10 + EIO);
    EXPECT_EQ(read_file(file.path()), before);
  }
}

// The temporary file a save writes is its own and never wider than the file it replaces: made
// exclusively, so that a file, a link or a pipe another user puts at its very name (in a folder
// every user may write) is neither written nor followed, and the save goes on under another name;
// and made with the old file's bits, so that nobody it kept out can open the new one before its
// mode is set.
TEST(KvarSettingsLinks, WhatIsPutAtATemporarysNameTakesNoSave) {
  enum Plant { kNothing, kFile, kLink, kPipe };
  struct Case {
    const char *what;
    Plant plant;
  } cases[] = {
      {"nothing: the temporary file's bits", kNothing},
      {"a file", kFile},
      {"a link to a victim", kLink},
      {"a pipe", kPipe},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    const std::string victim = file.dir().file("victim");
    ASSERT_TRUE(write_file(victim, "victim"));
    ASSERT_TRUE(seed(file.path(), false));
    ASSERT_EQ(chmod(file.path().c_str(), 0600), 0);
    ASSERT_EQ(chmod(file.dir().path().c_str(), 01777), 0);
    const std::string stem = "." + file.baseName() + ".";
    std::string temporary;
    mode_t made = 0;
    int planted = -1;
    KvarSettings s;
    const int code = kvtest::run_watching_syscalls(
        kvtest::file_syscalls(),
        [&](const kvtest::Syscall &call, int) {
          if (!temporary.empty() && made == 0) {  // the call after the one that made it
            struct stat st;
            if (lstat(temporary.c_str(), &st) == 0) made = st.st_mode;
          }
          if (temporary.empty() && call.nr == __NR_openat &&
              call.file().compare(0, stem.size(), stem) == 0) {
            temporary = file.dir().file(call.file());
            if (c.plant == kFile) {
              planted = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            } else if (c.plant == kLink) {
              EXPECT_EQ(symlink(victim.c_str(), temporary.c_str()), 0);
            } else if (c.plant == kPipe) {
              EXPECT_EQ(mkfifo(temporary.c_str(), 0666), 0);
              planted = open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            }
          }
          return kvtest::Verdict::run();
        },
        [&] {
          alarm(kvtest::kTestTimeoutMs / 1000);  // a save that waits for the pipe ends no later
          return s.save(TPath(file.path().c_str())) ? 0 : 1;
        },
        [&] { return s.open(TPath(file.path().c_str())) && s.setData("Secret", "k", "s3cret"); });
    if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
    EXPECT_EQ(code, 0);
    ASSERT_FALSE(temporary.empty());
    EXPECT_EQ(listing_of_text(read_file(file.path()), {"Secret", "Seed"}),
              "Secret/k=s3cret\nSeed/seed=1\n");
    EXPECT_EQ(octal(mode_of(file.path())), "0600");
    EXPECT_EQ(read_file(victim), "victim");
    if (c.plant == kNothing) {
      EXPECT_TRUE(S_ISREG(made) && (made & 077) == 0) << octal(made & 07777);
    }
    if (planted >= 0) {
      char byte;
      EXPECT_LE(read(planted, &byte, 1), 0) << "the save wrote into what was planted";
      close(planted);
    }
    unlink(temporary.c_str());
  }
}

// A shared store's saves hold the lock file beside it, which serialises the saves of different
// users: while another process holds it, a save waits.
TEST(KvarSettingsSharedStore, ASaveWaitsWhileTheLockFileIsHeld) {
  SettingsFile file;
  ASSERT_TRUE(seed(file.path(), true));
  const std::string lockPath = file.path() + ".lock";
  kvtest::HeldElsewhere holder(
      [&] {
        const int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
        return fd >= 0 && lockf(fd, F_LOCK, 0) == 0;
      },
      [] { return true; });
  ASSERT_TRUE(holder.holding());
  kvtest::Child saver([&] { return seed(file.path(), true, "Waited") ? 0 : 1; });
  EXPECT_TRUE(waits_for_file_lock(saver.pid(), lockPath)) << "the save did not wait";
  EXPECT_EQ(holder.release(), 0);
  EXPECT_EQ(saver.wait(), 0);
  EXPECT_EQ(listing_of_text(read_file(file.path()), {"Seed", "Waited"}),
            "Seed/seed=1\nWaited/seed=1\n");
}

// A shared store's lock file lies in the folder the save followed the path to, however the path
// leads after that: in a folder every user may write, another user who renames the store's folder
// away as the save starts and puts a link to a folder of their choosing in its place has no lock
// file made there. Staged at the save's first look at the file's name, once its folder is held.
// (The lock file's folder was followed by its path again, through the link: a file of mode 0666
// was made in a folder only root may enter.)
TEST(KvarSettingsSharedStore, TheLockFileIsMadeInTheFolderTheSaveHolds) {
  SettingsFile file;
  const std::string open = file.dir().file("open"), store = open + "/store";
  const std::string moved = open + "/moved", elsewhere = file.dir().file("elsewhere");
  const std::string path = store + "/" + file.baseName();
  ASSERT_TRUE(make_open_folder(open));
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_TRUE(seed(path, true));
  bool swapped = false;
  KvarSettings s(true);
  const int code = kvtest::run_watching_syscalls(
      kvtest::file_syscalls(),
      [&](const kvtest::Syscall &call, int) {
        if (!swapped && is_look(call) && call.file() == file.baseName()) {
          EXPECT_EQ(rename(store.c_str(), moved.c_str()), 0);
          EXPECT_EQ(symlink(elsewhere.c_str(), store.c_str()), 0);
          swapped = true;
        }
        return kvtest::Verdict::run();
      },
      [&] { return s.save(TPath(path.c_str())) ? 0 : 10 + s.lastError(); },
      [&] { return s.open(TPath(path.c_str())) && s.setData("Saved", "k", "1"); });
  if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
  ASSERT_TRUE(swapped);
  EXPECT_EQ(code, 0) << "10 + " << std::strerror(code - 10);
  EXPECT_EQ(folder_entries(elsewhere), std::vector<std::string>{}) << "made through the link";
  EXPECT_EQ(listing_of_text(read_file(moved + "/" + file.baseName()), {"Saved", "Seed"}),
            "Saved/k=1\nSeed/seed=1\n");
  EXPECT_EQ(folder_entries(moved),
            (std::vector<std::string>{file.baseName(), file.baseName() + ".lock"}));
}

// A shared store reached through a symbolic link at its own name keeps its lock file beside the
// name it is saved by, as the path gives it: the link's folder, not the folder of the file it
// leads to.
TEST(KvarSettingsSharedStore, ALinkAtTheFilesNameHasTheLockFileBesideTheLink) {
  SettingsFile file;
  const std::string links = file.dir().file("links"), real = file.dir().file("real");
  const std::string path = links + "/" + file.baseName();
  ASSERT_EQ(mkdir(links.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(symlink("../real/target.xml", path.c_str()), 0);
  ASSERT_TRUE(seed(path, true));
  EXPECT_EQ(folder_entries(links),
            (std::vector<std::string>{file.baseName(), file.baseName() + ".lock"}));
  EXPECT_EQ(folder_entries(real), std::vector<std::string>{"target.xml"});
}

// The ways a rewrite in place meets a file system that will not: where room cannot be reserved
// beyond the end (EOPNOTSUPP), the growth is written first, behind the mark; a write that fails
// on the way puts the old content back behind the mark; and when putting it back fails too, the
// mark stays and every read refuses the file. Staged by failing the file system's calls in turn.
TEST(KvarSettingsRewrite, AWriteThatFailsInPlacePutsTheOldContentBack) {
  struct Case {
    const char *what;
    int fallocateError;            // what the reservation gives, 0: it succeeds
    std::vector<int> writeErrors;  // what the writes give in turn, 0: success
    bool saved, marked;
  } cases[] = {
      {"no room reserved: the growth is written first", EOPNOTSUPP, {}, true, false},
      {"no room reserved, and the growth does not fit", EOPNOTSUPP, {0, ENOSPC}, false, false},
      {"an I/O error writing the content", 0, {0, EIO}, false, false},
      {"an I/O error writing the content and putting the old back", 0, {0, EIO, EIO}, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile file;
    ASSERT_TRUE(seed(file.path(), false));
    ASSERT_EQ(link(file.path().c_str(), file.dir().file("second").c_str()), 0);
    const std::string before = read_file(file.path());
    size_t writes = 0;
    KvarSettings s;
    const int code = kvtest::run_watching_syscalls(
        {__NR_fallocate, __NR_pwrite64},
        [&](const kvtest::Syscall &call, int) {
          if (call.nr == __NR_fallocate)
            return c.fallocateError != 0 ? kvtest::Verdict::fail(c.fallocateError)
                                         : kvtest::Verdict::run();
          const int error = writes < c.writeErrors.size() ? c.writeErrors[writes] : 0;
          ++writes;
          return error != 0 ? kvtest::Verdict::fail(error) : kvtest::Verdict::run();
        },
        [&] { return s.save(TPath(file.path().c_str())) ? 0 : 1; },
        [&] {
          if (!s.open(TPath(file.path().c_str()))) return false;
          for (int k = 0; k < 200; ++k) s.setData("Grown", ("k" + std::to_string(k)).c_str(), "1");
          return true;
        });
    if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
    EXPECT_EQ(code, c.saved ? 0 : 1);
    KvarSettings reader;
    const bool opened = reader.open(TPath(file.path().c_str()));
    EXPECT_EQ(opened, !c.marked);
    if (c.marked) {
      EXPECT_EQ(reader.lastError(), EUCLEAN) << std::strerror(reader.lastError());
    } else if (c.saved) {
      EXPECT_EQ(kvtest::listing(reader, {"Seed"}), "Seed/seed=1\n");
      EXPECT_EQ(kvtest::xml_reader_complaint(file.path()), "");
      EXPECT_EQ(text(reader.value("Grown", "k199")), "1");
    } else {
      EXPECT_EQ(read_file(file.path()), before);
    }
  }
}
