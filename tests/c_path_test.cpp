// SPDX-License-Identifier: MIT
#include "kvarutil/c_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/c_str.h"
#include "support/assert_reports.h"
#include "support/child.h"
#include "support/child_checks.h"
#include "support/privilege.h"
#include "support/str_record.h"
#include "support/tables.h"
#include "support/temp_dir.h"

namespace {

using kvtest::Str;
using kvtest::text;

// What a table row writes for a record without buffer, and for a function that gave no record.
const char *const kNull = kvtest::kNullText;
constexpr const char *kNoHandle = "<no handle>";

// A function's result as a table row spells it: kNoHandle when it gave no record.
std::string result_text(void *handle) { return handle == nullptr ? kNoHandle : text(handle); }

// A row for a function that joins an element to a path: the path and element given, and the path
// the join leaves. The element is never changed.
struct JoinRow {
  const char *path, *element, *want;
};

template <size_t N>
void check_joins(void (*join)(void *path, void *element), const JoinRow (&rows)[N]) {
  for (const JoinRow &row : rows) {
    SCOPED_TRACE(std::string("path ") + row.path + ", element " + row.element);
    Str path(row.path), element(row.element);
    join(path, element);
    EXPECT_EQ(path.text(), row.want);
    EXPECT_EQ(element.text(), row.element);
  }
}

// A row for a function that takes a path and gives a new record: the path given, the result as
// result_text() spells it, and the path the call leaves.
struct SplitRow {
  const char *path, *result, *after;
};

template <size_t N>
void check_splits(void *(*split)(void *path), const SplitRow (&rows)[N]) {
  for (const SplitRow &row : rows) {
    SCOPED_TRACE(row.path);
    Str path(row.path);
    Str result = Str::adopt(split(path));
    EXPECT_EQ(result_text(result), row.result);
    EXPECT_EQ(path.text(), row.after);
  }
}

// The folder's name as getcwd() reports it once the process is inside (no symbolic links).
std::string real(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// A path far beyond what the system accepts (PATH_MAX).
std::string overlong_path() {
  std::string path;
  while (path.size() <= 2 * PATH_MAX) path += "/" + std::string(200, 'n');
  return path;
}

TEST(PathSeparatorsTest, AreExportedOneCharacterRecords) {
  EXPECT_EQ(text(path_separator_str), "/");
  EXPECT_EQ(text(ext_separator_str), ".");
  EXPECT_EQ(str_len(path_separator_str), 1);
  EXPECT_EQ(str_len(ext_separator_str), 1);
}

TEST(PathExportsTest, EveryNameIsExported) {
  const char *names[] = {
      "path_separator_str", "ext_separator_str", "path_cwd",         "path_absolute",
      "path_is_absolute",   "path_push",         "path_pop",         "path_shift",
      "path_unshift",       "path_localise",     "path_chdir",       "path_ext",
      "path_basename",      "path_dirname",      "path_permissions", "path_exists",
      "path_stat",          "path_fopen",        "path_is_file",     "path_is_dir",
      "path_size",          "path_chmod",        "path_mkdir",       "path_rmdir",
      "path_unlink",        "path_is_writable",  "path_is_readable",
  };
  for (const char *name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr);
  }
}

// ---- Text operations: one table per function ----

TEST(PathPushTest, JoinsWithExactlyOneSeparator) {
  const JoinRow rows[] = {
      {"a", "b", "a/b"},                             // neither side has "/": one is inserted
      {"a/", "b", "a/b"},                            // only the path
      {"a", "/b", "a/b"},                            // only the element
      {"a/", "/b", "a/b"},                           // both: one is dropped
      {"x/y/", "z", "x/y/z"}, {"a//", "b", "a//b"},  // separators away from the join stay
      {"a", "", "a"},                                // an empty element changes nothing
      {"a", kNull, "a"},                             // nor does one without buffer
      {kNull, "b", "b"},  // a path without buffer becomes the element, no separator
      {kNull, "/b", "/b"},    {"a\\", "b", "a\\/b"},  // a backslash is no separator here
  };
  check_joins(path_push, rows);
}

TEST(PathUnshiftTest, PutsTheElementInFrontWithOneSeparator) {
  const JoinRow rows[] = {
      {"b", "a", "a/b"},    // one is inserted
      {"/b", "a", "a/b"},   // only the path has it
      {"b", "a/", "a/b"},   // only the element
      {"/b", "a/", "a/b"},  // both: one is dropped
      {"b", "/", "/b"},     // the root in front
      {"b", "", "b"},       // an empty element changes nothing
      {kNull, "a", "a"},    // a path without buffer becomes the element
      {"b", "a\\", "a\\/b"},
  };
  check_joins(path_unshift, rows);
}

TEST(PathPopTest, RemovesTheLastElement) {
  const SplitRow rows[] = {
      {"a/b/c", "c", "a/b"},     {"a/b/", "", "a/b"},      // a trailing "/" gives an empty element
      {"/usr", "/usr", kNull},                             // the leading "/" is never a split point
      {"/", "/", kNull},         {"name", "name", kNull},  // no separator: the whole text
      {"", "", kNull},           {"a//b", "b", "a/"},      // only the last "/" goes
      {"a\\b", "a\\b", kNull},                             // no localisation
      {kNull, kNoHandle, kNull},                           // nothing to remove
  };
  check_splits(path_pop, rows);
}

TEST(PathShiftTest, RemovesTheFirstElement) {
  const SplitRow rows[] = {
      {"/usr/bin", "", "usr/bin"},  // an absolute path starts with an empty element
      {"usr/bin", "usr", "bin"},   {"a/", "a", ""},
      {"bin", "bin", kNull},      // no separator: the whole text
      {"a\\b", "a\\b", kNull},    // no localisation
      {kNull, kNoHandle, kNull},  // nothing to remove; the record stays as it is
  };
  check_splits(path_shift, rows);
}

TEST(PathBasenameTest, GivesTheLastElementAndLocalisesTheArgument) {
  const SplitRow rows[] = {
      {"/x/y.txt", "y.txt", "/x/y.txt"},
      {"/x", "/x", "/x"},
      {"dir/", "", "dir/"},
      {"name", "name", "name"},
      {"top\\dir\\file", "file", "top/dir/file"},  // the caller's record is localised
      {kNull, kNoHandle, kNull},
  };
  check_splits(path_basename, rows);
}

TEST(PathDirnameTest, GivesThePathWithoutItsLastElement) {
  const SplitRow rows[] = {
      {"/x/y.txt", "/x", "/x/y.txt"},
      {"/x", kNull, "/x"},  // no separator after the first character
      {"x", kNull, "x"},
      {"a/b/", "a/b", "a/b/"},
      {"a/../b", "a/..", "a/../b"},  // nothing is resolved
      {"a\\b", "a", "a/b"},
      {kNull, kNull, kNull},
  };
  check_splits(path_dirname, rows);
}

TEST(PathExtTest, GivesTheTextAfterTheLastDot) {
  const SplitRow rows[] = {
      {"a.tar.gz", "gz", "a.tar.gz"},
      {"readme", "readme", "readme"},          // no dot: the whole text
      {".profile", ".profile", ".profile"},    // a leading dot is no separator
      {"dir.d/file", "d/file", "dir.d/file"},  // the search crosses elements
      {"f.", "", "f."},
      {"x\\y.z", "z", "x/y.z"},
      {kNull, kNoHandle, kNull},
  };
  check_splits(path_ext, rows);
}

TEST(PathIsAbsoluteTest, LooksAtTheFirstCharacterOnly) {
  struct Case {
    const char *path;
    int want;
  } cases[] = {
      {"/", 1}, {"/a/b", 1}, {"a/b", 0}, {"", 0}, {kNull, 0}, {"\\a", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Str path(c.path);
    EXPECT_EQ(path_is_absolute(path), c.want);
    EXPECT_EQ(path.text(), c.path);  // no localisation
  }
  EXPECT_EQ(path_is_absolute(nullptr), 0);
}

TEST(PathLocaliseTest, TurnsEveryBackslashIntoASlash) {
  const kvtest::EditRow rows[] = {
      {"a\\b\\c", "a/b/c"},          {"\\\\", "//"}, {"a/b", "a/b"}, {"", ""}, {kNull, kNull},
      {"\xc3\xa9\\x", "\xc3\xa9/x"},  // other characters are untouched
  };
  kvtest::check_edits(path_localise, rows);
  path_localise(nullptr);
}

TEST(PathAbsoluteTest, KeepsAbsolutePathsAsTheyAre) {
  struct Case {
    const char *path;
  } cases[] = {{"/a/../b"}, {"/"}, {"//x/"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Str path(c.path);
    Str absolute = Str::adopt(path_absolute(path));
    EXPECT_EQ(result_text(absolute), c.path);
    EXPECT_NE(static_cast<void *>(absolute), static_cast<void *>(path));
  }
}

// The working folder is the process's own: these run in a child that moves into a fresh folder.
TEST(PathAbsoluteTest, PutsTheWorkingFolderInFrontOfRelativePaths) {
  kvtest::TempDir dir("path-absolute");
  const std::string here = real(dir.path());
  EXPECT_EQ(kvtest::run_in_child([&] {
              kvtest::ChildChecks check;
              if (chdir(here.c_str()) != 0) return 2;
              struct Case {
                const char *path;
                std::string want;
              } cases[] = {
                  {"x", here + "/x"},   {"x/../y", here + "/x/../y"},  // nothing is resolved
                  {"a/", here + "/a/"}, {"", here},                    // the working folder itself
                  {kNull, here},
              };
              for (const Case &c : cases) {
                Str path(c.path);
                Str absolute = Str::adopt(path_absolute(path));
                check(result_text(absolute) == c.want,
                      std::string(c.path) + " gave " + result_text(absolute));
              }
              Str cwd = Str::adopt(path_cwd());
              check(result_text(cwd) == here, "path_cwd gave " + result_text(cwd));
              return check.result();
            }),
            0);
}

TEST(PathCwdTest, KeepsCharactersBeyondAscii) {
  kvtest::TempDir dir("path-cwd");
  const std::string folder = real(dir.path()) + "/caf\xc3\xa9";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(kvtest::run_in_child([&] {
              if (chdir(folder.c_str()) != 0) return 2;
              Str cwd = Str::adopt(path_cwd());
              return result_text(cwd) == folder ? 0 : 1;
            }),
            0);
}

TEST(PathCwdTest, AnUnreadableWorkingFolderIsEmptyText) {
  kvtest::TempDir dir("path-cwd-gone");
  const std::string folder = dir.file("gone");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_EQ(kvtest::run_in_child([&] {
              kvtest::ChildChecks check;
              if (chdir(folder.c_str()) != 0 || rmdir(folder.c_str()) != 0) return 2;
              Str cwd = Str::adopt(path_cwd());
              check(result_text(cwd).empty(), "path_cwd gave " + result_text(cwd));
              Str relative("x");
              Str absolute = Str::adopt(path_absolute(relative));
              check(result_text(absolute) == "x",
                    "path_absolute gave " + result_text(absolute));  // not "/x"
              return check.result();
            }),
            0);
}

// ---- File-system operations ----

class PathFilesTest : public ::testing::Test {
 protected:
  PathFilesTest() {
    EXPECT_TRUE(kvtest::write_file(file_, "12345"));
    EXPECT_EQ(chmod(file_.c_str(), 0640), 0);
    EXPECT_EQ(mkdir(folder_.c_str(), 0750), 0);
  }

  kvtest::TempDir dir_{"path-files"};
  const std::string file_ = dir_.file("data.txt");
  const std::string folder_ = dir_.file("folder");
  const std::string missing_ = dir_.file("missing");
};

TEST_F(PathFilesTest, QueriesReportTheFileSystem) {
  std::string backslashed = file_;
  backslashed[backslashed.rfind('/')] = '\\';
  struct Case {
    std::string path;
    int exists, is_file, is_dir;
    uint64_t size;
    uint16_t permissions;
  } cases[] = {
      {file_, 1, 1, 0, 5, S_IFREG | 0640},
      {folder_, 1, 0, 1, 0, S_IFDIR | 0750},
      {backslashed, 1, 1, 0, 5, S_IFREG | 0640},  // localised before the system sees it
      {missing_, 0, 0, 0, 0, 0},
      {file_ + "/below", 0, 0, 0, 0, 0},  // a file is no folder
      {"", 0, 0, 0, 0, 0},
      {kNull, 0, 0, 0, 0, 0},
      {overlong_path(), 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    Str path(c.path);
    EXPECT_EQ(path_exists(path), c.exists);
    EXPECT_EQ(path_is_file(path), c.is_file);
    EXPECT_EQ(path_is_dir(path), c.is_dir);
    if (c.is_dir == 0) {
      EXPECT_EQ(path_size(path), c.size);
    }
    EXPECT_EQ(path_permissions(path), c.permissions);
    struct stat info;
    EXPECT_EQ(path_stat(path, &info), c.exists);
  }
  Str backslashes(backslashed);
  path_exists(backslashes);
  EXPECT_EQ(backslashes.text(), file_);
}

// A socket carries both bits 0x8000 and 0x4000 in its type field: it is neither a file nor a
// folder.
TEST_F(PathFilesTest, ASocketIsNeitherFileNorFolder) {
  const std::string name = dir_.file("sock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(name.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, name.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  Str path(name);
  EXPECT_EQ(path_exists(path), 1);
  EXPECT_EQ(path_is_file(path), 0);
  EXPECT_EQ(path_is_dir(path), 0);
  EXPECT_EQ(path_permissions(path) & S_IFMT, S_IFSOCK);
  close(fd);
}

TEST_F(PathFilesTest, StatFillsTheStructure) {
  Str path(file_);
  struct stat info;
  ASSERT_EQ(path_stat(path, &info), 1);
  EXPECT_EQ(info.st_size, 5);
  std::string backslashed = file_;
  backslashed[backslashed.rfind('/')] = '\\';
  Str windows(backslashed);
  kvtest::AssertCapture reports;
  EXPECT_EQ(path_stat(windows, nullptr), 0);
  EXPECT_EQ(reports.conditions(), std::vector<std::string>{"info != nullptr"});
  EXPECT_EQ(windows.text(), file_);  // localised even when refused, as every localising function
}

TEST_F(PathFilesTest, FopenPassesTheModeThrough) {
  Str existing(file_);
  FILE *in = path_fopen(existing, "rb");
  ASSERT_NE(in, nullptr);
  char buffer[8] = {};
  EXPECT_EQ(fread(buffer, 1, sizeof buffer, in), 5u);
  EXPECT_STREQ(buffer, "12345");
  fclose(in);

  Str created(dir_.path() + "\\new.txt");
  FILE *out = path_fopen(created, "w");
  ASSERT_NE(out, nullptr);
  fclose(out);
  EXPECT_EQ(created.text(), dir_.file("new.txt"));
  EXPECT_EQ(access(dir_.file("new.txt").c_str(), F_OK), 0);

  Str missing(missing_);
  EXPECT_EQ(path_fopen(missing, "r"), nullptr);
  Str empty("");
  errno = 0;
  EXPECT_EQ(path_fopen(empty, "r"), nullptr);
  EXPECT_EQ(errno, 0);  // the system was not asked
  EXPECT_EQ(path_fopen(nullptr, "r"), nullptr);
  kvtest::AssertCapture reports;
  EXPECT_EQ(path_fopen(existing, nullptr), nullptr);
  EXPECT_EQ(reports.conditions(), std::vector<std::string>{"mode != nullptr"});
}

TEST_F(PathFilesTest, ChmodGivesTheSystemsZeroOrMinusOne) {
  Str file(file_);
  EXPECT_EQ(path_chmod(file, 0600), 0);
  EXPECT_EQ(path_permissions(file), S_IFREG | 0600);
  Str folder(folder_);
  EXPECT_EQ(path_chmod(folder, 0700), 0);
  EXPECT_EQ(path_permissions(folder), S_IFDIR | 0700);
  Str missing(missing_);
  EXPECT_EQ(path_chmod(missing, 0600), -1);  // a missing file is a failure, not a success
  Str none(kNull);
  EXPECT_EQ(path_chmod(none, 0600), -1);
  EXPECT_EQ(path_chmod(nullptr, 0600), -1);
}

TEST_F(PathFilesTest, MkdirRmdirUnlinkFollowTheirConventions) {
  Str fresh(dir_.file("fresh"));
  const mode_t old_mask = umask(022);
  EXPECT_EQ(path_mkdir(fresh, 0777), 1);  // 1 for success
  umask(old_mask);
  EXPECT_EQ(path_permissions(fresh), S_IFDIR | 0755);  // the file-creation mask applied
  EXPECT_EQ(path_mkdir(fresh, 0777), 0);               // exists already
  Str deep(dir_.file("no/parent"));
  EXPECT_EQ(path_mkdir(deep, 0777), 0);  // parents are not created

  Str folder(folder_);
  ASSERT_TRUE(kvtest::write_file(folder_ + "/inside", "x"));
  EXPECT_EQ(path_rmdir(folder), -1);  // not empty
  Str inside(folder_ + "/inside");
  EXPECT_EQ(path_unlink(inside), 0);  // 0 for success
  EXPECT_EQ(path_unlink(inside), -1);
  EXPECT_EQ(path_rmdir(folder), 0);
  EXPECT_EQ(path_rmdir(folder), -1);

  Str none(kNull);
  for (void *bad : {static_cast<void *>(nullptr), static_cast<void *>(none)}) {
    EXPECT_EQ(path_mkdir(bad, 0777), 0);
    EXPECT_EQ(path_rmdir(bad), -1);
    EXPECT_EQ(path_unlink(bad), -1);
  }
  Str overlong(overlong_path());
  EXPECT_EQ(path_mkdir(overlong, 0777), 0);
  EXPECT_EQ(path_rmdir(overlong), -1);
  EXPECT_EQ(path_unlink(overlong), -1);
  EXPECT_EQ(path_chmod(overlong, 0777), -1);
  EXPECT_EQ(path_fopen(overlong, "r"), nullptr);
}

TEST_F(PathFilesTest, WritableAndReadable) {
  struct Case {
    std::string path;
    int writable, readable;
  } cases[] = {
      {file_, 1, 1},
      {folder_, 1, 1},
      {missing_, 1, 0},             // a new file in a writable folder
      {dir_.file("gone/x"), 0, 0},  // its folder is missing too
      {file_ + "/x", 0, 0},         // below a file: not ENOENT
      {"", 0, 0},
      {kNull, 0, 0},
      {overlong_path(), 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    Str path(c.path);
    EXPECT_EQ(path_is_writable(path), c.writable);
    EXPECT_EQ(path_is_readable(path), c.readable);
  }
  EXPECT_EQ(path_is_writable(nullptr), 0);
  EXPECT_EQ(path_is_readable(nullptr), 0);

  std::string backslashed = file_;
  backslashed[backslashed.rfind('/')] = '\\';
  Str untouched(backslashed);
  EXPECT_EQ(path_is_readable(untouched), 0);  // no localisation: the name has no such file
  EXPECT_EQ(untouched.text(), backslashed);
}

// A bare name has no folder part to test, whatever the working folder allows.
TEST_F(PathFilesTest, AMissingBareNameIsNotWritable) {
  EXPECT_EQ(kvtest::run_in_child([&] {
              if (chdir(dir_.path().c_str()) != 0) return 2;
              Str bare("not-there");
              return path_is_writable(bare) == 0 ? 0 : 1;
            }),
            0);
}

TEST_F(PathFilesTest, ChdirChangesTheWorkingFolder) {
  const std::string here = real(folder_);
  EXPECT_EQ(kvtest::run_in_child([&] {
              kvtest::ChildChecks check;
              check(path_chdir(nullptr) == 0, "null handle");
              Str none(kNull);
              check(path_chdir(none) == 0, "record without buffer");
              Str missing(missing_);
              check(path_chdir(missing) == 0, "missing folder");
              std::string backslashed = here;
              backslashed[backslashed.rfind('/')] = '\\';
              Str target(backslashed);
              check(path_chdir(target) == 1, "existing folder");
              check(target.text() == here, "localised to " + target.text());
              char cwd[PATH_MAX];
              check(getcwd(cwd, sizeof cwd) != nullptr && here == cwd, "now inside");
              return check.result();
            }),
            0);
}

// Root passes every permission test: these run as an unprivileged user.
TEST_F(PathFilesTest, PermissionsOfAnUnprivilegedUser) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string locked = dir_.file("locked");      // others may search but not write
  const std::string hidden = dir_.file("hidden");      // others may not search
  const std::string secret = dir_.file("secret.txt");  // others may not read
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
  ASSERT_TRUE(kvtest::write_file(hidden + "/inner", "x"));
  ASSERT_TRUE(kvtest::write_file(secret, "x"));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
  KVTEST_AS_UNPRIVILEGED([&] {
    kvtest::ChildChecks check;
    Str in_locked(locked + "/new");
    check(path_is_writable(in_locked) == 0, "new file in a folder without write permission");
    check(path_mkdir(in_locked, 0777) == 0, "mkdir without write permission");
    Str inner(hidden + "/inner");
    check(path_exists(inner) == 0, "file in a folder without search permission");
    check(path_permissions(inner) == 0 && path_size(inner) == 0, "its mode and size");
    check(path_is_readable(inner) == 0 && path_is_writable(inner) == 0, "its access");
    check(path_unlink(inner) == -1, "unlink without permission");
    Str secret_file(secret);
    check(path_is_readable(secret_file) == 0, "file without read permission");
    check(path_fopen(secret_file, "rb") == nullptr, "open without read permission");
    Str others(file_);
    check(path_is_writable(others) == 0 && path_is_readable(others) == 1, "another's 0644 file");
    check(path_chmod(others, 0777) == -1, "chmod of another's file");
    Str own_folder(dir_.file("own"));
    check(path_mkdir(own_folder, 0700) == 0, "mkdir in a folder of another user");
    return check.result();
  });
  EXPECT_EQ(path_permissions(Str(file_)), S_IFREG | 0644);
}

TEST(PathChmodTest, TheOwnerMayChangeAFileItCannotRead) {
  kvtest::TempDir dir("path-chmod");
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string name = dir.file("own");
  KVTEST_AS_UNPRIVILEGED([&] {
    kvtest::ChildChecks check;
    check(kvtest::write_file(name, "x") && chmod(name.c_str(), 0200) == 0, "setup");
    Str own(name);
    check(path_chmod(own, 0600) == 0, "chmod of an unreadable own file");
    check(path_permissions(own) == (S_IFREG | 0600), "new bits");
    return check.result();
  });
}

}  // namespace
