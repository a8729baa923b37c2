// SPDX-License-Identifier: MIT
// The settings watcher with real processes: one watches while others save.
#include "kvarutil/KvarSettingsWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>  // RENAME_NOREPLACE
#include <fstream>
#include <functional>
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

// Runs the loop until `done()` holds, then `after` seconds more for what should not come. The 30 s
// limit is a safety net for what never comes, not a bound on how soon it comes.
void run_loop_until(const std::function<bool()> &done, double after) {
  const double limit = krunloop_now() + 30.0;
  while (!done() && krunloop_now() < limit) krunloop_run_until(krunloop_now() + 0.02);
  krunloop_run_until(krunloop_now() + after);
}

// Runs the loop until `child` has ended and `calls` holds `want` calls (or the child failed: then
// no call is waited for), then `after` seconds more; the child's exit code.
int run_loop_until_called(pid_t child, const Calls &calls, size_t want, double after = 0.2) {
  int status = 0;
  bool ended = false;
  run_loop_until(
      [&] {
        ended = ended || waitpid(child, &status, WNOHANG) == child;
        const bool failed = ended && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return ended && (failed || calls.paths.size() >= want);
      },
      after);
  if (!ended) waitpid(child, &status, 0);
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
    KvarSettingsWatcher watcher(record_call, &calls);
    ASSERT_TRUE(watcher.watch(TPath(file.path().c_str())));
    const pid_t child = kvtest::spawn([&] {
      for (int round = 1; round <= 100; ++round) {
        if (!save_round(file.path(), round)) return 1;
      }
      return 0;
    });
    const int code = row.loop_runs_meanwhile ? run_loop_until_called(child, calls, 0, 0)
                                             : kvtest::wait_exit(child);
    EXPECT_EQ(code, 0);
    run_loop_until([&] { return !calls.rounds.empty() && calls.rounds.back() == "100"; }, 0.3);
    ASSERT_FALSE(calls.paths.empty());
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
      if (step.remove_first) {
        ASSERT_EQ(unlink(file.path().c_str()), 0);
      }
      const size_t before = calls.paths.size();
      const pid_t child = kvtest::spawn([&] {
        if (row.refused != 0 && !kvtest::refuse_renames(row.refused, EINVAL)) return 77;
        return save_round(file.path(), step.round) ? 0 : 1;
      });
      const int code = run_loop_until_called(child, calls, before + 1, 0.1);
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
  ASSERT_TRUE(watcher.unwatch(TPath(files[3].c_str())));
  EXPECT_FALSE(watcher.unwatch(TPath(files[3].c_str())));
  const pid_t child = kvtest::spawn([&] {
    for (int i : {1, 3, 5, 7}) {
      if (!save_round(files[static_cast<size_t>(i)], i)) return 1;
    }
    return save_round(base.dir().file("other-" + base.baseName()), 0) ? 0 : 1;  // not watched
  });
  EXPECT_EQ(run_loop_until_called(child, calls, 3), 0);
  std::vector<std::string> want = {files[1], files[5], files[7]};
  std::sort(calls.paths.begin(), calls.paths.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(calls.paths, want);
}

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
    EXPECT_EQ(run_loop_until_called(child, calls, 1), 0);
    EXPECT_EQ(calls.paths, std::vector<std::string>{file.path()});
  }
}

// However the watched path is spelled, every save of its file is reported, for the path as given:
// the watch follows the text the store saves through, a backslash a separator to both.
TEST(KvarSettingsWatcherTest, ReportsEverySaveHoweverThePathIsSpelled) {
  kvtest::SettingsFile file;
  const std::string folder = file.dir().path(), name = file.baseName();
  struct Row {
    const char *what;
    std::string spelling;
  } rows[] = {
      {"as it is", file.path()},
      {"with the folder's '.' and a doubled slash", folder + "/.//" + name},
      {"with a backslash for the last separator", folder + "\\" + name},
  };
  int round = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Calls calls;
    KvarSettingsWatcher watcher(record_call, &calls);
    watcher.setCoalescingDelay(0);
    ASSERT_TRUE(watcher.watch(TPath(row.spelling.c_str())));
    for (size_t saves = 1; saves <= 2; ++saves) {
      ++round;
      const pid_t child = kvtest::spawn([&] { return save_round(file.path(), round) ? 0 : 1; });
      EXPECT_EQ(run_loop_until_called(child, calls, saves), 0);
      ASSERT_EQ(calls.paths.size(), saves);
      EXPECT_EQ(calls.paths.back(), row.spelling);
      EXPECT_EQ(calls.rounds.back(), std::to_string(round));
    }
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
    ASSERT_TRUE(watcher.watch(TPath(file.c_str())));
    const pid_t child = kvtest::spawn([&] { return save_round(file, round) ? 0 : 1; });
    EXPECT_EQ(run_loop_until_called(child, calls, static_cast<size_t>(round)), 0);
    ASSERT_EQ(calls.rounds.size(), static_cast<size_t>(round));
    EXPECT_EQ(calls.rounds.back(), std::to_string(round));
    for (const char *suffix : {"", ".lock"}) unlink((file + suffix).c_str());
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    // The loop reads that the folder's watch is gone.
    run_loop_until([&] { return watcher.error(TPath(file.c_str())) != 0; }, 0);
  }
}

// Saves that reach the file through a symbolic link on the watched path, or through the file's own
// name, are reported for the watched path; so is the link pointed at another file, which is then
// the one watched; a folder of the chain that goes ends the watch there and says so. The link is
// the path's last element (a link to the file), or a folder on the way (a link to its folder).
TEST(KvarSettingsWatcherTest, FollowsALinkToItsFileAndWhereverItIsPointed) {
  struct Row {
    const char *what;
    bool folder_link;
  } rows[] = {{"a link at the file's name", false}, {"a link to a folder on the way", true}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    kvtest::SettingsFile base;
    const std::string name = base.baseName(), links = base.dir().file("links"),
                      first = base.dir().file("first"), second = base.dir().file("second");
    for (const std::string &folder : {links, first, second})
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(save_round(first + "/" + name, 0));
    ASSERT_TRUE(save_round(second + "/" + name, 10));
    // The link, the path watched through it, and what the link names to lead to the file in
    // `folder` (relative to the link's folder, as dotfiles do, or absolute).
    const std::string link = row.folder_link ? links + "/cfg" : links + "/" + name;
    const std::string watched = row.folder_link ? link + "/" + name : link;
    auto target = [&](const std::string &folder, bool absolute) {
      const std::string to = absolute ? base.dir().file(folder) : "../" + folder;
      return row.folder_link ? to : to + "/" + name;
    };
    ASSERT_EQ(symlink(target("first", false).c_str(), link.c_str()), 0);
    Calls calls;
    KvarSettingsWatcher watcher(record_call, &calls);
    ASSERT_TRUE(watcher.watch(TPath(watched.c_str())));
    // Points the link at `to` in one step (a new link renamed over it), or by removing it and
    // making it again.
    auto point_link = [&](const std::string &to, bool remove_first) {
      if (remove_first) return unlink(link.c_str()) == 0 && symlink(to.c_str(), link.c_str()) == 0;
      const std::string fresh = link + ".new";
      return symlink(to.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), link.c_str()) == 0;
    };
    struct Step {
      const char *what;
      std::function<bool()> act;  // in a child
      const char *round;          // the round the call reads through the link; null: no call
    } steps[] = {
        {"a save through the link", [&] { return save_round(watched, 1); }, "1"},
        {"a save through the file's own name", [&] { return save_round(first + "/" + name, 2); },
         "2"},
        {"the link pointed at another file",
         [&] { return point_link(target("second", false), false); }, "10"},
        {"a save of the file it led to before", [&] { return save_round(first + "/" + name, 3); },
         nullptr},
        {"a save of the file it leads to now", [&] { return save_round(second + "/" + name, 11); },
         "11"},
        {"the link removed and made again to the first file",
         [&] { return point_link(target("first", true), true); }, "3"},
        {"a save through the link again", [&] { return save_round(watched, 4); }, "4"},
    };
    for (const Step &step : steps) {
      SCOPED_TRACE(step.what);
      const size_t before = calls.paths.size();
      const size_t want = before + (step.round != nullptr ? 1 : 0);
      const pid_t child = kvtest::spawn([&] { return step.act() ? 0 : 1; });
      EXPECT_EQ(run_loop_until_called(child, calls, want), 0);
      ASSERT_EQ(calls.paths.size(), want);
      if (step.round == nullptr) continue;
      EXPECT_EQ(calls.paths.back(), watched);
      EXPECT_EQ(calls.rounds.back(), step.round);
      EXPECT_EQ(watcher.error(TPath(watched.c_str())), 0);
    }
    // The folder of the file the link leads to goes: no call, and error() says so.
    const size_t calls_before = calls.paths.size();
    for (const char *suffix : {"", ".lock"}) unlink((first + "/" + name + suffix).c_str());
    ASSERT_EQ(rmdir(first.c_str()), 0);
    run_loop_until([&] { return watcher.error(TPath(watched.c_str())) != 0; }, 0.2);
    EXPECT_EQ(calls.paths.size(), calls_before);
    EXPECT_EQ(watcher.error(TPath(watched.c_str())), ENOENT);
    // The link itself is still followed: pointed at a file there is, it is watched again.
    ASSERT_TRUE(point_link(target("second", false), false));
    run_loop_until([&] { return calls.paths.size() > calls_before; }, 0.2);
    EXPECT_EQ(watcher.error(TPath(watched.c_str())), 0);
    ASSERT_EQ(calls.rounds.size(), calls_before + 1);
    EXPECT_EQ(calls.rounds.back(), "11");
  }
}

// A link removed and made again to another file is one change, reported once, whether the loop
// reads the removal before the new link is there or reads both together.
TEST(KvarSettingsWatcherTest, ALinkRemovedAndMadeAgainIsReportedOnce) {
  struct Row {
    const char *what;
    bool read_between;
  } rows[] = {{"both read together", false}, {"the removal read on its own first", true}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    kvtest::SettingsFile base;
    const std::string link = base.dir().file("link.xml");
    ASSERT_TRUE(save_round(base.path(), 1));
    ASSERT_TRUE(save_round(base.dir().file("other.xml"), 2));
    ASSERT_EQ(symlink(base.path().c_str(), link.c_str()), 0);
    Calls calls;
    KvarSettingsWatcher watcher(record_call, &calls);
    watcher.setCoalescingDelay(0);
    ASSERT_TRUE(watcher.watch(TPath(link.c_str())));
    ASSERT_EQ(unlink(link.c_str()), 0);
    if (row.read_between) {
      krunloop_run_until(krunloop_now() + 0.1);
      EXPECT_TRUE(calls.paths.empty()) << "a link removed leads nowhere: nothing to read";
    }
    ASSERT_EQ(symlink("other.xml", link.c_str()), 0);
    run_loop_until([&] { return !calls.paths.empty(); }, 0.1);
    EXPECT_EQ(calls.rounds, std::vector<std::string>{"2"});
  }
}

TEST(KvarSettingsWatcherTest, RefusesLinksThatLeadInACircle) {
  kvtest::TempDir dir("kvtest-watcher");
  ASSERT_EQ(symlink("b.xml", dir.file("a.xml").c_str()), 0);
  ASSERT_EQ(symlink("a.xml", dir.file("b.xml").c_str()), 0);
  Calls calls;
  KvarSettingsWatcher watcher(record_call, &calls);
  errno = 0;
  EXPECT_FALSE(watcher.watch(TPath(dir.file("a.xml").c_str())));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(watcher.error(TPath(dir.file("a.xml").c_str())), -1) << "not watched";
}

// A watched folder removed or renamed: no call, error() names why, and saves in the folder that
// was renamed away are not taken for saves of the watched name.
TEST(KvarSettingsWatcherTest, AFolderRemovedOrRenamedEndsItsWatchesAndSaysSo) {
  struct Row {
    const char *what;
    bool rename_it;
  } rows[] = {{"removed", false}, {"renamed", true}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    kvtest::SettingsFile base;
    const std::string folder = base.dir().file("sub"), moved = base.dir().file("moved"),
                      file = folder + "/" + base.baseName();
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    Calls calls;
    KvarSettingsWatcher watcher(record_call, &calls);
    ASSERT_TRUE(watcher.watch(TPath(file.c_str())));
    EXPECT_EQ(watcher.error(TPath(file.c_str())), 0);
    ASSERT_EQ(row.rename_it ? rename(folder.c_str(), moved.c_str()) : rmdir(folder.c_str()), 0);
    run_loop_until([&] { return watcher.error(TPath(file.c_str())) != 0; }, 0);
    EXPECT_EQ(watcher.error(TPath(file.c_str())), ENOENT);
    if (row.rename_it) {
      const pid_t child =
          kvtest::spawn([&] { return save_round(moved + "/" + base.baseName(), 1) ? 0 : 1; });
      EXPECT_EQ(run_loop_until_called(child, calls, 0), 0);
    }
    EXPECT_TRUE(calls.paths.empty());
    // A file written at the folder's name is no save of the watched file, and no folder of its
    // path: ENOTDIR.
    ASSERT_TRUE(kvtest::write_file(folder, "x"));
    run_loop_until([&] { return watcher.error(TPath(file.c_str())) == ENOTDIR; }, 0.1);
    EXPECT_EQ(watcher.error(TPath(file.c_str())), ENOTDIR);
    EXPECT_TRUE(calls.paths.empty());
    ASSERT_EQ(unlink(folder.c_str()), 0);
    // Made again: watched as before, its name having stayed watched in the folder above.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    run_loop_until([&] { return watcher.error(TPath(file.c_str())) == 0; }, 0);
    EXPECT_EQ(watcher.error(TPath(file.c_str())), 0);
    const pid_t child = kvtest::spawn([&] { return save_round(file, 2) ? 0 : 1; });
    EXPECT_EQ(run_loop_until_called(child, calls, 1), 0);
    EXPECT_EQ(calls.rounds, std::vector<std::string>{"2"});
    EXPECT_TRUE(watcher.watch(TPath(file.c_str()))) << "watched already";
  }
}

TEST(KvarSettingsWatcherTest, ASaveIsReportedOnlyForTheFolderItWasIn) {
  kvtest::SettingsFile base;
  std::vector<std::string> files;
  Calls calls;
  KvarSettingsWatcher watcher(record_call, &calls);
  for (const char *folder : {"a", "b"}) {
    ASSERT_EQ(mkdir(base.dir().file(folder).c_str(), 0700), 0);
    files.push_back(base.dir().file(folder) + "/" + base.baseName());  // one name in both
    ASSERT_TRUE(watcher.watch(TPath(files.back().c_str())));
  }
  const pid_t child = kvtest::spawn([&] { return save_round(files[1], 1) ? 0 : 1; });
  EXPECT_EQ(run_loop_until_called(child, calls, 1), 0);
  EXPECT_EQ(calls.paths, std::vector<std::string>{files[1]});
}

// Saves within the coalescing delay of the first give one call, no sooner than the delay after it.
TEST(KvarSettingsWatcherTest, GathersTheSavesOfTheCoalescingDelay) {
  kvtest::SettingsFile file;
  Calls calls;
  std::vector<double> called_at;
  struct Context {
    Calls *calls;
    std::vector<double> *at;
  } context{&calls, &called_at};
  KvarSettingsWatcher watcher(
      [](const TPath &path, void *data) {
        Context *c = static_cast<Context *>(data);
        c->at->push_back(krunloop_now());
        record_call(path, c->calls);
      },
      &context);
  constexpr double kDelay = 0.5;
  watcher.setCoalescingDelay(kDelay);
  ASSERT_TRUE(watcher.watch(TPath(file.path().c_str())));
  kvtest::Shared<double> first_save;
  const pid_t child = kvtest::spawn([&] {
    *first_save = krunloop_now();
    if (!save_round(file.path(), 1)) return 1;
    usleep(100 * 1000);
    return save_round(file.path(), 2) ? 0 : 1;
  });
  EXPECT_EQ(run_loop_until_called(child, calls, 1, kDelay + 0.2), 0);
  ASSERT_EQ(calls.rounds, std::vector<std::string>{"2"});
  EXPECT_GE(called_at[0], *first_save + kDelay);
}

// Whatever the watcher had going leaves the loop with it: the loop's runs finish at once.
TEST(KvarSettingsWatcherTest, LeavesNothingInTheLoopWhenDoneOrRefused) {
  struct Row {
    const char *what;
    std::function<void(KvarSettingsWatcher &, const std::string &)> act;
  } rows[] = {
      {"a watch refused",
       [](KvarSettingsWatcher &w, const std::string &file) {
         EXPECT_FALSE(w.watch(TPath((file + "-missing/x.xml").c_str())));
       }},
      {"the last file unwatched",
       [](KvarSettingsWatcher &w, const std::string &file) {
         ASSERT_TRUE(w.watch(TPath(file.c_str())));
         ASSERT_TRUE(w.unwatch(TPath(file.c_str())));
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    kvtest::SettingsFile file;
    Calls calls;
    KvarSettingsWatcher watcher(record_call, &calls);
    row.act(watcher, file.path());
    EXPECT_EQ(krunloop_run_until(krunloop_now() - 1.0), KRUNLOOP_FINISHED)
        << "the loop watches nothing and holds no timer";
  }
  // Destroyed in the middle of a burst: its quiet period goes with it, however many saves came.
  kvtest::SettingsFile file;
  Calls calls;
  {
    KvarSettingsWatcher watcher(record_call, &calls);
    watcher.setCoalescingDelay(30);
    ASSERT_TRUE(watcher.watch(TPath(file.path().c_str())));
    for (int round = 1; round <= 3; ++round) {
      ASSERT_TRUE(save_round(file.path(), round));
      krunloop_dispatch();  // each save read on its own
    }
  }
  EXPECT_EQ(krunloop_run_until(krunloop_now() - 1.0), KRUNLOOP_FINISHED);
  EXPECT_TRUE(calls.paths.empty());
}

// The descriptors of this process that are inotify instances.
std::vector<int> inotify_descriptors() {
  std::vector<int> found;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (const dirent *entry = readdir(dir)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == "anon_inode:inotify")
      found.push_back(atoi(entry->d_name));
  }
  closedir(dir);
  return found;
}

TEST(KvarSettingsWatcherTest, KeepsItsDescriptorFromExecutedPrograms) {
  kvtest::SettingsFile file;
  Calls calls;
  KvarSettingsWatcher watcher(record_call, &calls);
  ASSERT_TRUE(watcher.watch(TPath(file.path().c_str())));
  const std::vector<int> descriptors = inotify_descriptors();
  if (descriptors.empty()) GTEST_SKIP() << "no /proc/self/fd to find the descriptor in";
  for (int fd : descriptors) {
    SCOPED_TRACE(fd);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
}

// More events than the kernel queues: every watched file is reported, saved or not.
TEST(KvarSettingsWatcherTest, AQueueOverflowReportsEveryWatchedFile) {
  int queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued <= 0 || queued > 1000000)
    GTEST_SKIP() << "the kernel's queue of inotify events is too long to fill here: " << queued;
  kvtest::SettingsFile file;
  const std::string a = file.dir().file("a"), b = file.dir().file("b");
  ASSERT_TRUE(kvtest::write_file(a, "x"));
  Calls calls;
  KvarSettingsWatcher watcher(record_call, &calls);
  ASSERT_TRUE(watcher.watch(TPath(file.path().c_str())));  // never saved
  // Each rename queues at least one event unlike the one before, which the kernel would merge.
  for (int i = 0; i < queued + 100; ++i) {
    ASSERT_EQ(i % 2 == 0 ? rename(a.c_str(), b.c_str()) : rename(b.c_str(), a.c_str()), 0);
  }
  run_loop_until([&] { return !calls.paths.empty(); }, 0.1);
  EXPECT_EQ(calls.paths, std::vector<std::string>{file.path()});
}

TEST(KvarSettingsWatcherTest, ReportsTheWatchingProcessOwnSaves) {
  kvtest::SettingsFile file;
  Calls calls;
  KvarSettingsWatcher watcher(record_call, &calls);
  ASSERT_TRUE(watcher.watch(TPath(file.path().c_str())));
  ASSERT_TRUE(save_round(file.path(), 7));
  run_loop_until([&] { return !calls.paths.empty(); }, 0.2);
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
        if (static_cast<Calls *>(context)->paths.size() == 1)
          throw std::runtime_error("first call");
      },
      &calls);
  for (const std::string &file : files) ASSERT_TRUE(watcher.watch(TPath(file.c_str())));
  for (const std::string &file : files) ASSERT_TRUE(save_round(file, 1));
  EXPECT_THROW(krunloop_run_until(krunloop_now() + 30.0), std::runtime_error);
  ASSERT_EQ(calls.paths.size(), 1u);
  run_loop_until([&] { return calls.paths.size() >= 2; }, 0.1);
  std::sort(calls.paths.begin(), calls.paths.end());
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
  ASSERT_TRUE(kvtest::write_file(dir.file("plain"), "x"));
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    errno = 0;
    EXPECT_FALSE(watcher.watch(TPath(row.file.c_str())));
    EXPECT_EQ(errno, row.error);
  }
  // A folder this user may not read, named or reached through a link the user may read: only an
  // unprivileged user is stopped by the bits.
  const std::string locked = dir.file("locked"), link = dir.file("link.xml");
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(symlink("locked/prefs.xml", link.c_str()), 0);
  KVTEST_AS_UNPRIVILEGED([&] {
    KvarSettingsWatcher mine(record_call, &calls);
    for (const std::string &file : {locked + "/prefs.xml", link}) {
      errno = 0;
      if (mine.watch(TPath(file.c_str())) || errno != EACCES) return 1;
    }
    return 0;
  });
}

}  // namespace
