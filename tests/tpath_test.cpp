// SPDX-License-Identifier: MIT
#include "kvarutil/tpath.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/c_str.h"
#include "kvarutil/kvarutilObjectManager.h"
#include "support/child.h"
#include "support/child_checks.h"
#include "support/privilege.h"
#include "support/str_record.h"
#include "support/temp_dir.h"

namespace {

// What a row writes for a path without text record (isNull()).
const char *const kNull = kvtest::kNullText;

using kvtest::text;

// A path from a row: kNull is a path without buffer.
TPath path_of(const char *row) { return std::string(row) == kNull ? TPath() : TPath(row); }

// A row for pop() and shift(): the path given, the element removed and the path left.
struct SplitRow {
  // kNull means no text at all, which is not the same as "": popping "a/b/" removes an empty
  // element, while popping "x" leaves a path without text.
  const char *path, *element, *rest;
};

// Takes the method as a member pointer, so pop and shift share one loop. The split changes the
// path in place, so its return value is checked first and the remaining text after it.
template <size_t N>
void check_splits(TPath (TPath::*split)(), const SplitRow (&rows)[N]) {
  for (const SplitRow &row : rows) {
    SCOPED_TRACE(row.path);
    TPath path = path_of(row.path);
    EXPECT_EQ(text((path.*split)()), row.element);
    EXPECT_EQ(text(path), row.rest);
  }
}

// Resolves symbolic links, so that expected texts match the working folder as the system reports
// it, even when the temporary folder lies behind a link. A path that cannot be resolved comes back
// as given.
std::string real(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// Keeps the permission bits and drops the file type. A result of 0 can also mean that stat failed,
// so compare it with a mode that is not zero.
mode_t mode_of(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// ---- Construction, assignment, comparison ----

TEST(TPathTest, ConstructionKeepsTheText) {
  EXPECT_TRUE(TPath().isNull());
  // The cast picks the constructor for text; a bare nullptr would fit the one that adopts a void *
  // record as well.
  EXPECT_TRUE(TPath(static_cast<const char *>(nullptr)).isNull());
  EXPECT_EQ(text(TPath("a/b")), "a/b");
  EXPECT_EQ(text(TPath(TStr("a/b"))), "a/b");
  const TPath original("x/y");
  const TPath copy(original);
  EXPECT_EQ(text(copy), "x/y");
  // Each path owns its record. If the copy shared the handle, an edit of one path would show in
  // the other.
  EXPECT_NE(copy.handle(), original.handle());
  EXPECT_EQ(static_cast<void *>(copy), copy.handle());
}

TEST(TPathTest, AdoptsARecordAndReleasesIt) {
  // Compared again after both scopes: an adopted record that its path did not release would leave
  // the count higher.
  const uint64_t blocks = memory_allocated_count();
  {
    void *record = str_from_utf8("/a");
    TPath path(record);
    EXPECT_EQ(path.handle(), record);
    path += "b";
    EXPECT_EQ(text(path), "/a/b");
  }
  {
    TPath path(static_cast<void *>(nullptr));  // still a path one can build on
    path += "b";
    EXPECT_EQ(text(path), "b");
  }
  EXPECT_EQ(memory_allocated_count(), blocks);
}

// A copy of a path without text stays without text, so joining onto it adds no leading "/".
TEST(TPathTest, CopiesOfAPathWithoutTextStayWithoutText) {
  const TPath none;
  EXPECT_TRUE(TPath(none).isNull());
  EXPECT_EQ(text(none + "b"), "b");
  TPath assigned("x");
  assigned = none;
  EXPECT_TRUE(assigned.isNull());
  assigned += "b";
  EXPECT_EQ(text(assigned), "b");
  EXPECT_EQ(text(TPath(TStr()) + "c"), "c");
}

TEST(TPathTest, AssignmentReplacesTheText) {
  TPath path("old");
  path = TPath("a");
  EXPECT_EQ(text(path), "a");
  path = TStr("b");
  EXPECT_EQ(text(path), "b");
  path = "c";
  EXPECT_EQ(text(path), "c");
  // Going through a reference makes this a self-assignment. An assignment that released the old
  // text before reading the new one would lose it here.
  const TPath &same = path;
  path = same;
  EXPECT_EQ(text(path), "c");
  TPath moved(std::move(path));
  EXPECT_EQ(text(moved), "c");
}

// The comparison is by characters: "a//b", "a/./b" and "a/b/" lead to the same place on disk as
// "a/b", yet count as different.
TEST(TPathTest, ComparesTextWithoutNormalising) {
  const TPath path("a/b");
  EXPECT_TRUE(path == TPath("a/b"));
  EXPECT_TRUE(path == TStr("a/b"));
  EXPECT_TRUE(path == "a/b");
  EXPECT_TRUE(path != "a//b");
  EXPECT_TRUE(path != TPath("a/./b"));
  EXPECT_TRUE(path != TStr("a/b/"));
  // Equal text is tried with != too, so that an operator that is true for everything fails.
  EXPECT_FALSE(path != "a/b");
}

TEST(TPathTest, ThePrivateBlockBelongsToOnePath) {
  const uint64_t blocks = memory_allocated_count();
  {
    const TPath plain("p");
    TPath owner("p");
    const uint64_t before = memory_allocated_count();
    owner.initPrivate();
    // The second call has to find the block of the first; allocating again would make the count
    // before + 2.
    owner.initPrivate();
    EXPECT_EQ(memory_allocated_count(), before + 1);  // one block only
    // Copies, results and assignments of the owner hold no more blocks than those of a plain path.
    auto blocks_of = [](const TPath &source) {
      const uint64_t start = memory_allocated_count();
      TPath copy(source);
      TPath joined = source + "q";
      TPath assigned("r");
      assigned = source;
      // The value is computed while copy, joined and assigned are still alive, so it counts what
      // they hold. Comparing it with the result for a plain path cancels out the blocks that any
      // path needs for its text.
      return memory_allocated_count() - start;
    };
    EXPECT_EQ(blocks_of(owner), blocks_of(plain));
    TPath moved(std::move(owner));  // a move hands it over: released once, by `moved`
  }
  EXPECT_EQ(memory_allocated_count(), blocks);
}

// ---- Joining and splitting ----

TEST(TPathJoinTest, PlusAppendsByPathPush) {
  // Every row goes through +, += and push, so the ways of joining cannot drift apart. "/a/" and
  // "/b" meet in a single separator, and an empty element adds none.
  struct Case {
    const char *path, *element, *want;
  } cases[] = {
      {"/a", "b", "/a/b"}, {"/a/", "/b", "/a/b"}, {"/a", "", "/a"},
      {kNull, "b", "b"},   {"a", "b/c", "a/b/c"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.element);
    const TPath path = path_of(c.path);
    EXPECT_EQ(text(path + c.element), c.want);
    EXPECT_EQ(text(path + TStr(c.element)), c.want);
    EXPECT_EQ(text(path + TPath(c.element)), c.want);
    EXPECT_EQ(text(path), c.path);  // the operand is unchanged
    // One path for each operation, since all four change their left side.
    TPath a = path_of(c.path), b = path_of(c.path), d = path_of(c.path), e = path_of(c.path);
    a += c.element;
    b += TStr(c.element);
    d += TPath(c.element);
    e.push(c.element);
    for (const TPath *changed : {&a, &b, &d, &e}) EXPECT_EQ(text(*changed), c.want);
  }
}

TEST(TPathJoinTest, JoiningAPathToItself) {
  TPath path("a");
  // Element and target are the same object, so the element's text must not be lost while the
  // target grows. The path goes from one "a" to two, and the unshift below makes it four.
  path += path;
  EXPECT_EQ(text(path), "a/a");
  path.unshift(path);
  EXPECT_EQ(text(path), "a/a/a/a");
}

TEST(TPathJoinTest, UnshiftPutsTheElementInFront) {
  TPath path("b");
  // The calls chain: "b" becomes "a/b", then "/a/b", where the "/" in front brings no second
  // separator.
  EXPECT_EQ(text(path.unshift("a").unshift("/")), "/a/b");
  EXPECT_EQ(text(TPath().unshift("x")), "x");
}

TEST(TPathJoinTest, ResultsDropTheirCachedConversion) {
  TPath path("a");
  // Fills the cache on purpose. Without this call the check after the join could not tell a stale
  // conversion from a new one.
  EXPECT_STREQ(path.toUtf8(), "a");
  path += "b";
  EXPECT_STREQ(path.toUtf8(), "a/b");
  path.pop();
  EXPECT_STREQ(path.toUtf8(), "a");
  TPath windows("x\\y");
  EXPECT_STREQ(windows.toUtf8(), "x\\y");
  // Called for its side effect: it rewrites "\" as "/", which makes the conversion cached just
  // before out of date.
  windows.isFile();
  EXPECT_STREQ(windows.toUtf8(), "x/y");
}

TEST(TPathSplitTest, PopRemovesTheLastElement) {
  // A trailing "/" is followed by an empty last element, so "a/b/" gives up "" and keeps "a/b".
  const SplitRow rows[] = {
      {"/a/b", "b", "/a"}, {"/a", "/a", kNull},  // the whole text was the last element
      {"x", "x", kNull},   {"a/b/", "", "a/b"}, {kNull, kNull, kNull},
  };
  check_splits(&TPath::pop, rows);
}

TEST(TPathSplitTest, ShiftRemovesTheFirstElement) {
  // A leading "/" is preceded by an empty first element: shifting "/usr/bin" returns "" and leaves
  // a relative path. pop treats the slash differently and returns "/a" whole.
  const SplitRow rows[] = {
      {"/usr/bin", "", "usr/bin"},
      {"usr/bin", "usr", "bin"},
      {"bin", "bin", kNull},
      {kNull, kNull, kNull},
  };
  check_splits(&TPath::shift, rows);
}

TEST(TPathSplitTest, CdUpDirNameAndDirPath) {
  struct Case {
    const char *path, *up;
  } cases[] = {
      {"/a/b", "/a"}, {"x/y", "x"}, {"/a", kNull}, {"y", kNull}, {"a/b/", "a/b"}, {kNull, kNull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    TPath path = path_of(c.path);
    EXPECT_EQ(text(path.dirName()), c.up);
    EXPECT_EQ(text(path.dirPath(false)), c.up);
    EXPECT_EQ(text(path), c.path);
    EXPECT_TRUE(path.cdUp());
    EXPECT_EQ(text(path), c.up);
  }
  const TPath windows("a\\b");
  EXPECT_EQ(text(windows.dirName()), "a");
  EXPECT_EQ(text(windows), "a\\b");  // the query gives a new path and leaves this one as it is
}

TEST(TPathSplitTest, BaseNameExtensionAndSetFile) {
  struct Case {
    const char *path, *base, *ext;
  } cases[] = {
      {"/x/f.txt", "f.txt", "txt"}, {"f", "f", "f"},        {"/x", "/x", "/x"},
      {"d.d/f", "f", "d/f"},        {"a\\b.c", "b.c", "c"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const TPath path(c.path);
    EXPECT_EQ(text(path.baseName()), c.base);
    EXPECT_EQ(text(path.extension()), c.ext);
    EXPECT_EQ(text(path), c.path);
  }
  EXPECT_TRUE(TPath().baseName().isEmpty());
  EXPECT_TRUE(TPath().extension().isEmpty());

  TPath path("/a/b");
  path.setFile(TStr("n"));
  EXPECT_EQ(text(path), "n");
  path.setFile(path);
  EXPECT_EQ(text(path), "n");
  path.setFile(TStr("/a/much/longer/name"));
  EXPECT_EQ(text(path), "/a/much/longer/name");
}

TEST(TPathAbsoluteTest, MakesPathsAbsoluteAgainstTheWorkingFolder) {
  kvtest::TempDir dir("tpath-absolute");
  const std::string here = real(dir.path());
  // chdir moves the whole process, so it happens in a child and the other tests keep their working
  // folder. Exit code 2 marks a failed set-up.
  EXPECT_EQ(kvtest::run_in_child([&] {
              kvtest::ChildChecks check;
              if (chdir(here.c_str()) != 0) return 2;
              TPath relative("y");
              check(text(relative.dirPath(true)) == here, "dirPath(true) of y");
              check(text(relative.absFilePath()) == here + "/y", "absFilePath of y");
              check(text(relative.absPath()) == here + "/y", "absPath of y");
              // The argument goes below the path, not beside it: "y" and "z" give "/y/z" under the
              // working folder. A path without text adds no level of its own.
              check(text(relative.absFilePath("z")) == here + "/y/z", "absFilePath(z) of y");
              check(text(TPath().absFilePath("z")) == here + "/z", "absFilePath(z) of nothing");
              check(text(TPath("/p/q").dirPath(true)) == "/p", "dirPath(true) of /p/q");
              check(text(TPath("/p/../q").absPath()) == "/p/../q", "nothing is resolved");
              // The calls return new paths; none of them may turn the object itself into an
              // absolute one.
              check(text(relative) == "y", "unchanged");
              return check.result();
            }),
            0);
}

// ---- File system ----

class TPathFilesTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration and before this body runs. file_ is
  // computed from dir_, so dir_ must stay ahead of it.
  TPathFilesTest() { EXPECT_TRUE(kvtest::write_file(file_, "123")); }
  kvtest::TempDir dir_{"tpath-files"};
  const std::string file_ = dir_.file("f.txt");
};

TEST_F(TPathFilesTest, Queries) {
  const TPath file(file_.c_str()), folder(dir_.path().c_str()), missing(dir_.file("m").c_str());
  EXPECT_TRUE(file.exists() && file.isFile() && !file.isDir());
  EXPECT_TRUE(folder.exists() && folder.isDir() && !folder.isFile());
  EXPECT_FALSE(missing.exists() || missing.isFile() || missing.isDir() || missing.isReadable());
  EXPECT_TRUE(missing.isWritable());  // a new file in a writable folder
  EXPECT_TRUE(file.isWritable() && file.isReadable());
  EXPECT_EQ(file.size(), 3u);
  // A file that does not exist has size 0 rather than an error value, so the size alone cannot
  // show that a file is there.
  EXPECT_EQ(missing.size(), 0u);
  EXPECT_FALSE(TPath().exists());
  EXPECT_FALSE(TPath("").exists());
}

TEST_F(TPathFilesTest, ExistsLeavesTheTextIsFileLocalisesIt) {
  std::string backslashed = file_;
  // Only the last separator is swapped, so the text names the file in its real folder once "\" is
  // read as "/".
  backslashed[backslashed.rfind('/')] = '\\';
  const TPath path(backslashed.c_str());
  EXPECT_TRUE(path.exists());
  EXPECT_EQ(text(path), backslashed);
  EXPECT_FALSE(path.isReadable());  // taken as it is: no such name
  // The result is ignored; only its effect on the text matters here.
  path.isWritable();
  EXPECT_EQ(text(path), backslashed);
  // Has to stay last: isFile rewrites the text even though path is const, and the checks above
  // need the backslash.
  EXPECT_TRUE(path.isFile());
  EXPECT_EQ(text(path), file_);
}

TEST_F(TPathFilesTest, MkdirAndRemove) {
  TPath folder((dir_.path() + "/d").c_str());
  EXPECT_TRUE(folder.mkdir(0700));
  // An existing folder makes mkdir fail, while mkpath counts it as success.
  EXPECT_FALSE(folder.mkdir(0700));
  // A usual umask clears only bits of group and others, so 0700 arrives unchanged.
  EXPECT_EQ(mode_of(dir_.file("d")), 0700u);
  TPath file(file_.c_str());
  // Gives 0 for success and -1 for failure, the reverse of mkdir's true and false when used as a
  // condition.
  EXPECT_EQ(file.remove(), 0);
  EXPECT_EQ(file.remove(), -1);
  EXPECT_EQ(TPath().remove(), -1);
}

TEST_F(TPathFilesTest, MkpathCreatesEveryMissingLevelWithTheMode) {
  const std::string root = dir_.path();
  EXPECT_EQ(kvtest::run_in_child([&] {
              kvtest::ChildChecks check;
              // The umask belongs to the whole process, so it is changed in the child only. With a
              // mask of 027, for example, 0751 would come out as 0750.
              umask(0);  // the modes show exactly
              TPath path((root + "/a/b/c").c_str());
              check(path.mkpath(0751), "mkpath of three missing levels");
              for (const char *level : {"/a", "/a/b", "/a/b/c"})
                check(mode_of(root + level) == 0751, std::string("mode of ") + level);
              return check.result();
            }),
            0);
}

TEST_F(TPathFilesTest, MkpathCases) {
  struct Case {
    std::string path;
    bool want;
    // The folder below dir_ that must exist afterwards, or nullptr where the row has none to look
    // for.
    const char *made;
  } cases[] = {
      {dir_.path(), true, nullptr},                   // exists: nothing to do
      {dir_.file("t/"), true, "t"},                   // a trailing "/" creates the folder
      {dir_.file("x\\y"), true, "x/y"},               // localised
      {dir_.file("p/./q/../r"), true, "p/./q/../r"},  // elements taken as they are
      {file_, false, nullptr},                        // a regular file is no folder
      {file_ + "/below/deeper", false, nullptr},      // nor can one hold folders
      {"", false, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    TPath path(c.path.c_str());
    EXPECT_EQ(path.mkpath(0700), c.want);
    if (c.made != nullptr) {
      struct stat info;
      // stat walks "p/./q/../r" through q, so this succeeds only if mkpath created q as well as r.
      EXPECT_EQ(stat(dir_.file(c.made).c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
    }
  }
  // The rows that treat the file as a folder must fail without changing its content.
  EXPECT_EQ(kvtest::read_file(file_), "123");
  EXPECT_FALSE(TPath().mkpath(0700));
}

TEST_F(TPathFilesTest, MkpathOfARelativePath) {
  const std::string root = dir_.path();
  EXPECT_EQ(kvtest::run_in_child([&] {
              if (chdir(root.c_str()) != 0) return 2;
              TPath path("r1/r2");
              struct stat info;
              // The path is given relative and looked up through the absolute root, which shows
              // that the levels were created in the working folder.
              return path.mkpath(0700) && stat((root + "/r1/r2").c_str(), &info) == 0 ? 0 : 1;
            }),
            0);
}

// Two processes create the same deep chain at once: both see success and the chain is whole.
TEST_F(TPathFilesTest, MkpathRaceOfTwoProcesses) {
  // Whether the two processes collide depends on timing; many rounds over a deep chain raise the
  // odds that one finds a level the other has just made.
  constexpr int kRounds = 20;
  constexpr int kDepth = 12;
  for (int round = 0; round < kRounds; ++round) {
    // A new chain for each round, because an existing one would leave nothing to compete for.
    std::string deep = dir_.file("race" + std::to_string(round));
    for (int level = 0; level < kDepth; ++level) deep += "/l" + std::to_string(level);
    kvtest::Gate gate;
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      children.push_back(kvtest::spawn([&] {
        // Holds each child back until release(2), so that neither finishes the chain before the
        // other starts.
        gate.wait();
        TPath path(deep.c_str());
        return path.mkpath(0700) ? 0 : 1;
      }));
    }
    gate.release(2);
    // A level made first by the other process makes mkdir fail with EEXIST. mkpath must take that
    // as success, or one child would exit with 1.
    for (pid_t child : children) EXPECT_EQ(kvtest::wait_exit(child), 0) << "round " << round;
    EXPECT_TRUE(TPath(deep.c_str()).isDir());
  }
}

TEST_F(TPathFilesTest, PermissionsOfAnUnprivilegedUser) {
  // mkdtemp creates the folder with mode 0700. Another user could not enter it, and the checks
  // below would then fail at the outer folder and say nothing about locked.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string locked = dir_.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  // Root is not bound by permission bits, so these checks mean something only for an ordinary
  // user.
  KVTEST_AS_UNPRIVILEGED([&] {
    kvtest::ChildChecks check;
    TPath below((locked + "/a/b").c_str());
    check(!below.mkpath(0777), "mkpath in a folder without write permission");
    check(!TPath((locked + "/n").c_str()).isWritable(), "new file there");
    check(TPath(file_.c_str()).isReadable() && !TPath(file_.c_str()).isWritable(),
          "another's 0644 file");
    return check.result();
  });
}

// ---- appPath: each case in a fresh process, whose cache starts empty ----

class TPathAppPathTest : public ::testing::Test {
 protected:
  // Runs after dir_, root_ and bin_ are built in that order, each from the one before. root_ is
  // resolved because the tests compare it with paths derived from the working folder.
  TPathAppPathTest() {
    EXPECT_EQ(mkdir(bin_.c_str(), 0755), 0);
    EXPECT_TRUE(kvtest::write_file(bin_ + "/app", "#!"));
  }
  kvtest::TempDir dir_{"tpath-app"};
  const std::string root_ = real(dir_.path());
  const std::string bin_ = root_ + "/bin";
};

TEST_F(TPathAppPathTest, AnAbsoluteProgramGivesItsFolderForEveryLaterCall) {
  EXPECT_EQ(kvtest::run_in_child([&] {
              kvtest::ChildChecks check;
              check(text(TPath::appPath((bin_ + "/app").c_str())) == bin_, "first call");
              // An answer computed anew would be "/elsewhere"; getting bin_ shows that the
              // argument no longer counts.
              check(text(TPath::appPath("/elsewhere/tool")) == bin_, "later call");
              check(text(TPath::appPath(nullptr)) == bin_, "later call without a name");
              return check.result();
            }),
            0);
}

TEST_F(TPathAppPathTest, ARelativeProgramIsFoundFromTheWorkingFolder) {
  struct Case {
    const char *name;
    std::string want;
  } cases[] = {
      {"bin/app", bin_},               // exists: its folder
      {"bin/missing", root_},          // does not: the working folder
      {nullptr, real(root_ + "/..")},  // no name: the parent of the working folder
      {"", real(root_ + "/..")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "null");
    EXPECT_EQ(kvtest::run_in_child([&] {
                if (chdir(root_.c_str()) != 0) return 2;
                const TPath found = TPath::appPath(c.name);
                if (text(found) == c.want) return 0;
                // The parent sees only an exit code, so the text found is printed here before it
                // is lost.
                fprintf(stderr, "appPath gave %s\n", text(found).c_str());
                return 1;
              }),
              0);
  }
}

TEST_F(TPathAppPathTest, WithoutAWorkingFolderOnlyAnAbsoluteNameCounts) {
  const std::string gone = root_ + "/gone";
  EXPECT_EQ(
      kvtest::run_in_child([&] {
        kvtest::ChildChecks check;
        // Removing the folder the process stands in leaves it without a working folder that can be
        // named, so getcwd fails from here on.
        if (mkdir(gone.c_str(), 0700) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0)
          return 2;
        // The empty answers of this call and the next must not be cached, or the absolute name
        // after them would get an empty path too.
        check(TPath::appPath("bin/app").isEmpty(), "relative name");
        check(TPath::appPath(nullptr).isEmpty(), "no name");
        check(text(TPath::appPath((bin_ + "/app").c_str())) == bin_, "absolute name");
        check(text(TPath::appPath("bin/app")) == bin_, "cached from then on");
        return check.result();
      }),
      0);
}

// The exit hook below writes the folder that appPath() still gives during exit processing.
int g_exit_pipe = -1;
// Both arguments go unused, since the pipe comes from g_exit_pipe. If the write fails, _exit ends
// the child with code 3 without running further exit handlers.
void report_application_folder(void *, void *) {
  const std::string folder = text(TPath::appPath(nullptr));
  if (write(g_exit_pipe, folder.data(), folder.size()) < 0) _exit(3);
}

TEST_F(TPathAppPathTest, ExitHooksStillSeeTheCachedFolder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = kvtest::spawn([&] {
    close(fds[0]);
    g_exit_pipe = fds[1];
    // Fills the cache before the exit begins. The hook passes no name, so it can report bin_ only
    // if the cached path is still alive at that point.
    if (text(TPath::appPath((bin_ + "/app").c_str())) != bin_) return 2;
    CKvarUtilObjectManager::at_exit(&g_exit_pipe, report_application_folder, nullptr);
    std::exit(0);  // normal exit processing: the object manager runs its hooks
  });
  // read returns 0 only when every write end is closed. If the parent kept its own, the loop below
  // would wait forever after the child is gone.
  close(fds[1]);
  std::string reported;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
    reported.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(kvtest::wait_exit(pid), 0);
  EXPECT_EQ(reported, bin_);
}

TEST_F(TPathAppPathTest, ConcurrentFirstCallsAgree) {
  EXPECT_EQ(kvtest::run_in_child([&] {
              if (chdir(root_.c_str()) != 0) return 2;
              constexpr int kThreads = 8;
              std::vector<std::string> found(kThreads);
              std::vector<std::thread> threads;
              for (int i = 0; i < kThreads; ++i) {
                // Each thread writes its own element of a vector sized beforehand, so no lock is
                // needed. i is captured by value because the loop goes on changing it.
                threads.emplace_back([&found, i] {
                  found[i] = text(TPath::appPath(i % 2 == 0 ? "bin/app" : "bin/missing"));
                });
              }
              for (std::thread &t : threads) t.join();
              for (const std::string &f : found) {
                // The two names lead to different folders and either may win the race; what counts
                // is that all threads receive the same one.
                if (f != found[0] || (f != bin_ && f != root_)) return 1;
              }
              // The folder kept for later calls must also be the one the threads were given.
              return text(TPath::appPath(nullptr)) == found[0] ? 0 : 1;
            }),
            0);
}

}  // namespace
