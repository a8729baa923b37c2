// SPDX-License-Identifier: MIT
// Every file call of a save, on each of its paths, fails with each error a file system gives, or is
// the saver's last one (a kill): afterwards the file holds the old settings or the new ones (or,
// after a kill while it is rewritten in place, the mark that every read refuses), a save that said
// it succeeded is there, and the next save and read of the file go through, leave no temporary
// file or folder, and leave a shared store's file, lock file and new folders open to every user.
#include "kvarutil/KvarMutex.h"
#include "kvarutil/KvarSettings.h"
#include "kvarutil/internal/settings_file_internal.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/settings_support.h"
#include "support/syscall_faults.h"
#include "support/temp_dir.h"

namespace {

using kvtest::mode_of;
using kvtest::octal;
using kvtest::read_file;
using kvtest::SettingsFile;

// The test's own time-out (the suite's CTest limit): how long the save after a fault may wait for a
// lock that a killed saver held, which it must take over long before.
constexpr int64_t kTestTimeoutUs = int64_t(300) * 1000 * 1000;

// One way a save goes.
struct SavePath {
  const char *what;
  bool shared;
  bool exists;      // the file is there before the save
  bool secondName;  // and has a second name, so that it is rewritten in place
  bool newFolders;  // the save makes the folders the file goes into
};

// A store laid out for one row in its own folder `root`, as `way` needs it.
struct Store {
  std::string root, folder, path;
};

Store lay_out(const std::string &root, const std::string &base, const SavePath &way) {
  Store store{root, root + (way.newFolders ? "/made/deeper" : "/store"), ""};
  store.path = store.folder + "/" + base;
  EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
  if (!way.newFolders) {
    EXPECT_EQ(mkdir(store.folder.c_str(), 0755), 0);
  }
  if (way.exists) {
    KvarSettings s(way.shared);
    EXPECT_TRUE(s.open(TPath(store.path.c_str())));
    for (const char *key : {"k1", "k2", "k3"}) s.setData("Old", key, "1");
    EXPECT_TRUE(s.save(TPath(store.path.c_str())));
  }
  if (way.secondName) {
    EXPECT_EQ(link(store.path.c_str(), (root + "/second").c_str()), 0);
  }
  return store;
}

// The save every row makes: one setting added and, where there is one, one removed.
bool change(KvarSettings &s, const Store &store) {
  if (!s.open(TPath(store.path.c_str())) || !s.setData("New", "k", "1")) return false;
  s.removeData("Old", "k2");
  return true;
}

// What a file holds: its bytes, or "<none>".
std::string content_of(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? read_file(path) : std::string("<none>");
}

bool marked(const std::string &content) {
  return content.compare(0, kvarutil_settings_file::kRewriteMarkSize,
                         std::string(kvarutil_settings_file::kRewriteMark,
                                     kvarutil_settings_file::kRewriteMarkSize)) == 0;
}

// What a fault does to the chosen call.
struct Fault {
  const char *what;
  kvtest::Verdict verdict;
};

const Fault kFaults[] = {
    {"ENOSPC", kvtest::Verdict::fail(ENOSPC)}, {"EIO", kvtest::Verdict::fail(EIO)},
    {"ESTALE", kvtest::Verdict::fail(ESTALE)}, {"EINTR", kvtest::Verdict::fail(EINTR)},
    {"EACCES", kvtest::Verdict::fail(EACCES)}, {"a kill", kvtest::Verdict::kill()},
};

// Walks every file call of the save of `way`, and every fault at each.
void walk_every_call(const SavePath &way) {
  SettingsFile file;  // the base name, and the locks of every store below its folder
  int rows = 0;
  const auto row_root = [&] { return file.dir().file("row" + std::to_string(rows++)); };
  {
    // The named lock exists before any row, so that no kill falls in the middle of making it.
    KvarMutex lock;
    lock.Open(KvarSettings::formatMutexName(TStr(file.path().c_str())));
  }
  // The old and the new content, and the calls of the save, from a run without faults.
  std::string before, after;
  std::vector<std::string> calls;
  {
    const Store store = lay_out(row_root(), file.baseName(), way);
    before = content_of(store.path);
    KvarSettings s(way.shared);
    int code = 0;
    calls = kvtest::trace_syscalls(
        kvtest::file_syscalls(), [&] { return s.save(TPath(store.path.c_str())) ? 0 : 1; },
        [&] { return change(s, store); }, code);
    if (code == kvtest::kCannotWatchSyscalls) GTEST_SKIP() << "cannot watch a child's calls here";
    ASSERT_EQ(code, 0);
    after = content_of(store.path);
    EXPECT_EQ(kvtest::xml_reader_complaint(store.path), "");
    if (way.exists) {
      const Store old = lay_out(row_root(), file.baseName(), way);
      EXPECT_EQ(kvtest::xml_reader_complaint(old.path), "");
    }
    kvtest::remove_tree(store.root);
  }
  ASSERT_NE(before, after);
  for (size_t at = 0; at < calls.size(); ++at) {
    for (const Fault &fault : kFaults) {
      SCOPED_TRACE(std::string(way.what) + ": " + fault.what + " at call " +
                   std::to_string(at + 1) + " of " + std::to_string(calls.size()) + ", " +
                   calls[at]);
      const Store store = lay_out(row_root(), file.baseName(), way);
      KvarSettings s(way.shared);
      const int code = kvtest::run_watching_syscalls(
          kvtest::file_syscalls(),
          [&](const kvtest::Syscall &, int count) {
            return static_cast<size_t>(count) == at + 1 ? fault.verdict : kvtest::Verdict::run();
          },
          [&] { return s.save(TPath(store.path.c_str())) ? 0 : 1; },
          [&] { return change(s, store); });
      // The walk reaches the call: a kill there ends the saver.
      ASSERT_EQ(code == 128 + SIGKILL, fault.verdict.kind == kvtest::Verdict::kKill) << code;
      ASSERT_TRUE(code == 0 || code == 1 || code == 128 + SIGKILL) << code;
      const std::string now = content_of(store.path);
      const bool cutShort = code == 128 + SIGKILL && way.secondName && marked(now);
      if (code == 0) {
        EXPECT_EQ(now, after) << "an acknowledged save is not there";
      } else if (!cutShort) {
        EXPECT_TRUE(now == before || now == after) << "the file holds neither: " << now;
      }
      // The next save and read go through, with the old or the new settings under theirs.
      KvarSettings next(way.shared), read(way.shared);
      next.setLockWait(kTestTimeoutUs);
      read.setLockWait(kTestTimeoutUs);
      if (cutShort) {
        EXPECT_FALSE(next.open(TPath(store.path.c_str())));
        EXPECT_EQ(next.lastError(), EUCLEAN) << std::strerror(next.lastError());
      } else {
        ASSERT_TRUE(next.open(TPath(store.path.c_str()))) << std::strerror(next.lastError());
        ASSERT_TRUE(next.setData("Next", "k", "1") && next.save(TPath(store.path.c_str())))
            << std::strerror(next.lastError());
        ASSERT_TRUE(read.open(TPath(store.path.c_str()))) << std::strerror(read.lastError());
        const std::string seen = kvtest::listing(read, {"New", "Next", "Old"});
        const std::string kept =
            way.exists ? "Next/k=1\nOld/k1=1\nOld/k2=1\nOld/k3=1\n" : "Next/k=1\n";
        const std::string saved =
            way.exists ? "New/k=1\nNext/k=1\nOld/k1=1\nOld/k3=1\n" : "New/k=1\nNext/k=1\n";
        EXPECT_TRUE(seen == kept || seen == saved) << seen;
        // No temporary file is left once the next save has run.
        std::vector<std::string> names{file.baseName()};
        if (way.shared) names.push_back(file.baseName() + ".lock");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(kvtest::folder_entries(store.folder), names);
        if (way.newFolders) {  // nor anything of the folders' making
          EXPECT_EQ(kvtest::folder_entries(store.root), std::vector<std::string>{"made"});
          EXPECT_EQ(kvtest::folder_entries(store.root + "/made"),
                    std::vector<std::string>{"deeper"});
        }
        if (way.shared) {
          // And every user can reach the store and save it: what the saves made is open to all.
          EXPECT_EQ(octal(mode_of(store.path)), "0666");
          EXPECT_EQ(octal(mode_of(store.path + ".lock")), "0666");
          if (way.newFolders) {
            for (const std::string &made : {store.root + "/made", store.folder})
              EXPECT_EQ(octal(mode_of(made)), "01777") << made;
          }
        }
      }
      kvtest::remove_tree(store.root);
    }
  }
}

// One test per path, so that CTest runs them side by side.
TEST(KvarSettingsFaults, EveryCallOfASaveThatReplacesTheFile) {
  walk_every_call({"replace", false, true, false, false});
}

TEST(KvarSettingsFaults, EveryCallOfASaveThatMakesTheFile) {
  walk_every_call({"new file", false, false, false, false});
}

TEST(KvarSettingsFaults, EveryCallOfASaveThatRewritesInPlace) {
  walk_every_call({"in place", false, true, true, false});
}

TEST(KvarSettingsFaults, EveryCallOfASharedSave) {
  walk_every_call({"shared", true, true, false, false});
}

TEST(KvarSettingsFaults, EveryCallOfASharedSaveInNewFolders) {
  walk_every_call({"shared in new folders", true, false, false, true});
}

}  // namespace
