// SPDX-License-Identifier: MIT
// The settings watcher with real processes: one watches while others save.
#include "kvarutil/KvarSettingsWatcher.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // RENAME_NOREPLACE
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/KvarSettings.h"
#include "kvarutil/krunloop.h"
#include "support/child.h"
#include "support/privilege.h"
#include "support/rename_filter.h"
#include "support/settings_support.h"
#include "support/str_record.h"

namespace {

// What a watcher's calls saw: the path of each call and, read again at once, the file's "Round".
struct Calls {
  std::vector<std::string> paths;
  // Always as long as paths: record_call() adds one entry to each, so rounds[i] belongs to
  // paths[i].
  std::vector<std::string> rounds;
};

// Gives "-" when the file does not open or has no such setting, so a call that came while no
// usable file was there fails the comparison with the expected number.
std::string round_of(const TPath &file) {
  KvarSettings settings;
  TStr value;
  if (!settings.open(file) || !settings.getData(TStr("S"), TStr("Round"), value)) return "-";
  return kvtest::text(value);
}

// The context is the Calls handed to the watcher's constructor. The file is read inside the call,
// so the round is what a client reacting at once would find, not what a later save left.
void record_call(const TPath &file, void *context) {
  Calls *calls = static_cast<Calls *>(context);
  calls->paths.push_back(kvtest::text(file));
  calls->rounds.push_back(round_of(file));
}

// Uses a new store for each save, so nothing is carried over from an earlier round; the first step
// that fails ends it with false.
bool save_round(const std::string &path, int round) {
  KvarSettings settings;
  return settings.open(TPath(path.c_str())) &&
         settings.setData(TStr("S"), TStr("Round"), TStr(std::to_string(round).c_str())) &&
         settings.save(TPath(path.c_str()));
}

// Runs the loop until `child` has ended and then for `after` seconds more; the child's exit code.
int run_loop_until_exit(pid_t child, double after) {
  // WNOHANG makes waitpid() return 0 while the child lives, so the loop gets slices of 20 ms
  // between the checks. A blocking wait would keep the watcher's calls from coming until the child
  // had ended.
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) krunloop_run_until(krunloop_now() + 0.02);
  // The child can end before the loop has handled its last save, so the loop needs this extra time
  // before a test counts the calls.
  krunloop_run_until(krunloop_now() + after);
  // A child ended by a signal has no exit code; -1 keeps it from passing for a success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KvarSettingsWatcherTest, ReportsAnotherProcessSavesUpToTheLastOne) {
  struct Row {
    const char *what;
    bool loop_runs_meanwhile;
  } rows[] = {
      {"the loop runs while the saves come", true},
      {"the loop runs only after all saves: one burst, one call", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    kvtest::SettingsFile file;
    Calls calls;
    // Declared after calls, so the watcher is destroyed first and its context pointer stays valid
    // throughout its life.
    KvarSettingsWatcher watcher(record_call, &calls);
    ASSERT_TRUE(watcher.watch(TPath(file.path().c_str())));
    const pid_t child = kvtest::spawn([&] {
      for (int round = 1; round <= 100; ++round) {
        if (!save_round(file.path(), round)) return 1;
      }
      return 0;
    });
    // wait_exit() does not run the loop, so in the second row all 100 saves are over before the
    // watcher gets its first turn, in the run below.
    const int code =
        row.loop_runs_meanwhile ? run_loop_until_exit(child, 0.3) : kvtest::wait_exit(child);
    EXPECT_EQ(code, 0);
    krunloop_run_until(krunloop_now() + 0.3);
    ASSERT_FALSE(calls.paths.empty());
    // With the loop running meanwhile, the number of calls depends on how the saves fall in time,
    // so only the burst has a fixed count.
    if (!row.loop_runs_meanwhile) {
      EXPECT_EQ(calls.paths.size(), 1u);
    }
    for (const std::string &path : calls.paths) EXPECT_EQ(path, file.path());
    EXPECT_EQ(calls.rounds.back(), "100") << "the last call comes after the last save";
  }
}

// Each save is one call, also the first one, which puts a file where there was none: on a file
// system that cannot rename without replacing, that one is a new name linked to the file.
TEST(KvarSettingsWatcherTest, KeepsWatchingAFileRemovedAndCreatedAgain) {
  struct Row {
    const char *what;
    uint32_t refused;  // renameat2() flags the saving file system does not have
  } rows[] = {
      {"this file system", 0},
      {"a file system that cannot rename without replacing", RENAME_NOREPLACE},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    kvtest::SettingsFile file;
    Calls calls;
    KvarSettingsWatcher watcher(record_call, &calls);
    // Without a delay to merge them, two reports of one save would show as two calls in the count
    // below.
    watcher.setCoalescingDelay(0);
    ASSERT_TRUE(watcher.watch(TPath(file.path().c_str())));  // not there yet
    struct Step {
      const char *what;
      int round;
      bool remove_first;
    } steps[] = {
        {"created", 1, false},
        {"removed, then created again", 2, true},
        {"saved again", 3, false},
    };
    for (const Step &step : steps) {
      SCOPED_TRACE(step.what);
      // The loop does not run between this removal and the child's save, yet the step still
      // expects one call in all, with the new round rather than "-".
      if (step.remove_first) {
        ASSERT_EQ(unlink(file.path().c_str()), 0);
      }
      const size_t before = calls.paths.size();
      const pid_t child = kvtest::spawn([&] {
        // Set in the child, so the refusal ends with it and the watching process keeps its own
        // renames. Code 77 tells a filter that cannot be set up from a failed save, which gives 1.
        if (row.refused != 0 && !kvtest::refuse_renames(row.refused, EINVAL)) return 77;
        return save_round(file.path(), step.round) ? 0 : 1;
      });
      const int code = run_loop_until_exit(child, 0.1);
      if (code == 77) GTEST_SKIP() << "note: cannot filter system calls here";
      EXPECT_EQ(code, 0);
      ASSERT_EQ(calls.paths.size(), before + 1);
      EXPECT_EQ(calls.rounds.back(), std::to_string(step.round));
    }
  }
}

TEST(KvarSettingsWatcherTest, ReportsOnlyTheWatchedFilesOfAFolder) {
  kvtest::SettingsFile base;
  std::vector<std::string> files;
  Calls calls;
  KvarSettingsWatcher watcher(record_call, &calls);
  for (int i = 0; i < 20; ++i) {
    files.push_back(base.dir().file(std::to_string(i) + "-" + base.baseName()));
    ASSERT_TRUE(watcher.watch(TPath(files.back().c_str())));
  }
  // The second call finds nothing left to unwatch and says so, while the other 19 files stay
  // watched.
  ASSERT_TRUE(watcher.unwatch(TPath(files[3].c_str())));
  EXPECT_FALSE(watcher.unwatch(TPath(files[3].c_str())));
  const pid_t child = kvtest::spawn([&] {
    // File 3 is the one no longer watched, so of these four saves only 1, 5 and 7 may be reported.
    for (int i : {1, 3, 5, 7}) {
      if (!save_round(files[static_cast<size_t>(i)], i)) return 1;
    }
    return save_round(base.dir().file("other-" + base.baseName()), 0) ? 0 : 1;  // not watched
  });
  EXPECT_EQ(run_loop_until_exit(child, 0.2), 0);
  std::vector<std::string> want = {files[1], files[5], files[7]};
  // The order of calls for different files is not part of the test. Sorting keeps duplicates, so a
  // file reported twice still fails.
  std::sort(calls.paths.begin(), calls.paths.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(calls.paths, want);
}

// Each spelling leads to the same folder on disk, so giving up the folder's watch along with the
// second path would silence the first one too.
TEST(KvarSettingsWatcherTest, UnwatchingOneSpellingOfAFolderKeepsTheOthers) {
  kvtest::SettingsFile file;
  const std::string folder = file.dir().path(), name = file.baseName();
  struct Row {
    const char *what;
    std::string other;
  } rows[] = {
      {"the same file through a doubled slash", folder + "//" + name},
      {"another file through a doubled slash", folder + "//other.xml"},
      {"another file through the folder's '.'", folder + "/./other.xml"},
  };
  int round = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Calls calls;
    KvarSettingsWatcher watcher(record_call, &calls);
    ASSERT_TRUE(watcher.watch(TPath(file.path().c_str())));
    ASSERT_TRUE(watcher.watch(TPath(row.other.c_str())));
    ASSERT_TRUE(watcher.unwatch(TPath(row.other.c_str())));
    ++round;
    const pid_t child = kvtest::spawn([&] { return save_round(file.path(), round) ? 0 : 1; });
    EXPECT_EQ(run_loop_until_exit(child, 0.2), 0);
    // Exactly one call, with the path spelled as it was given to watch().
    EXPECT_EQ(calls.paths, std::vector<std::string>{file.path()});
  }
}

TEST(KvarSettingsWatcherTest, WatchesAgainAFolderRemovedAndMadeAgain) {
  kvtest::SettingsFile base;  // its base name keeps the files' lock apart from other tests'
  const std::string folder = base.dir().file("sub"), file = folder + "/" + base.baseName();
  Calls calls;
  KvarSettingsWatcher watcher(record_call, &calls);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "the first folder" : "the folder made again");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Called again in the second round without an unwatch() before it: the path is still known
    // from the first folder, but the watch has to be set on the new one.
    ASSERT_TRUE(watcher.watch(TPath(file.c_str())));
    const pid_t child = kvtest::spawn([&] { return save_round(file, round) ? 0 : 1; });
    EXPECT_EQ(run_loop_until_exit(child, 0.2), 0);
    // In round 2 the count must be 2, so removing the file and its folder in round 1 must not have
    // caused a call of its own.
    ASSERT_EQ(calls.rounds.size(), static_cast<size_t>(round));
    EXPECT_EQ(calls.rounds.back(), std::to_string(round));
    // The results are ignored because a lock file need not be there; anything else left behind
    // makes the rmdir() fail.
    for (const char *suffix : {"", ".lock"}) unlink((file + suffix).c_str());
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    krunloop_run_until(krunloop_now() + 0.05);  // the loop reads that the folder's watch is gone
  }
}

TEST(KvarSettingsWatcherTest, ReportsTheWatchingProcessOwnSaves) {
  kvtest::SettingsFile file;
  Calls calls;
  KvarSettingsWatcher watcher(record_call, &calls);
  ASSERT_TRUE(watcher.watch(TPath(file.path().c_str())));
  ASSERT_TRUE(save_round(file.path(), 7));
  krunloop_run_until(krunloop_now() + 0.2);
  ASSERT_EQ(calls.rounds.size(), 1u);
  EXPECT_EQ(calls.rounds[0], "7");
}

TEST(KvarSettingsWatcherTest, AThrowingCallbackLeavesTheRestOfItsBurstToTheNextRun) {
  kvtest::SettingsFile base;
  const std::vector<std::string> files = {base.dir().file("1-" + base.baseName()),
                                          base.dir().file("2-" + base.baseName())};
  Calls calls;
  KvarSettingsWatcher watcher(
      [](const TPath &file, void *context) {
        record_call(file, context);
        // Throws after recording, and only when the list holds one path, so the second call
        // returns normally.
        if (static_cast<Calls *>(context)->paths.size() == 1)
          throw std::runtime_error("first call");
      },
      &calls);
  for (const std::string &file : files) ASSERT_TRUE(watcher.watch(TPath(file.c_str())));
  for (const std::string &file : files) ASSERT_TRUE(save_round(file, 1));
  // The second is only an upper limit: the exception passes out through the loop and ends the run
  // early.
  EXPECT_THROW(krunloop_run_until(krunloop_now() + 1.0), std::runtime_error);
  ASSERT_EQ(calls.paths.size(), 1u);
  krunloop_run_until(krunloop_now() + 0.2);
  std::sort(calls.paths.begin(), calls.paths.end());
  // Each file appears once: the call that threw is not repeated, and the other is not lost. Either
  // may come first, hence the sort.
  EXPECT_EQ(calls.paths, files);
}

TEST(KvarSettingsWatcherTest, RefusesFoldersThatCannotBeWatched) {
  kvtest::TempDir dir("kvtest-watcher");
  Calls calls;
  KvarSettingsWatcher watcher(record_call, &calls);
  struct Row {
    const char *what;
    std::string file;
    int error;
  } rows[] = {
      {"missing folder", dir.file("missing/prefs.xml"), ENOENT},
      {"a file, not a folder", dir.file("plain/prefs.xml"), ENOTDIR},
      {"no file name", dir.path() + "/", EINVAL},
  };
  // Must exist before the loop, or the second row would meet a missing folder and get ENOENT
  // instead of ENOTDIR.
  ASSERT_TRUE(kvtest::write_file(dir.file("plain"), "x"));
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Cleared so that a value left by the row before cannot pass for this row's reason.
    errno = 0;
    EXPECT_FALSE(watcher.watch(TPath(row.file.c_str())));
    EXPECT_EQ(errno, row.error);
  }
  // A folder this user may not read: only an unprivileged user is stopped by the bits.
  const std::string locked = dir.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  KVTEST_AS_UNPRIVILEGED([&] {
    KvarSettingsWatcher mine(record_call, &calls);
    // errno is read straight after watch(), before the watcher's destructor can change it.
    return !mine.watch(TPath((locked + "/prefs.xml").c_str())) && errno == EACCES ? 0 : 1;
  });
}

}  // namespace
