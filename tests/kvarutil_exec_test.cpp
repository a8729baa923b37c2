// SPDX-License-Identifier: MIT
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/tprocess.h"
#include "support/capture.h"
#include "support/child_record.h"
#include "support/temp_dir.h"

namespace {

// Launches a tool through TProcess and checks that it runs the program named first in its argument
// text, passing on the remaining words. A helper writes what it received to a record file, which
// the test reads back once the process has been waited for. Exit code and standard error are
// checked too, so launches that must fail go through the same loop. A second test runs the tool
// from a shell with direct command-line arguments.
const std::string kHelper = std::string(KVTEST_BINARY_DIR) + "/kvtest_record_child";
const std::string kExecTool = KVTEST_EXEC_TOOL;

TEST(KvarutilExecTest, RunsTheFirstArgumentWithTheOthers) {
  kvtest::TempDir dir("kvtest-exec");
  const std::string record_file = dir.file("record");
  kvtest::EnvVar record("KVTEST_RECORD_FILE", record_file.c_str());
  const std::string not_executable = dir.file("plain");
  kvtest::write_file(not_executable, "text\n");
  // Without any execute bit the launch is refused even for root, which the 126 case relies on.
  chmod(not_executable.c_str(), 0644);
  const std::string tool_folder = std::filesystem::path(kExecTool).parent_path().string();
  // The missing folder comes first, so a lookup has to carry on past it to succeed.
  const std::string search_path = "/nonexistent:" + tool_folder + ":" + KVTEST_BINARY_DIR;

  struct Case {
    std::string program;    // what the record launches
    const char *path;       // PATH for the launch (null: as it is)
    // Quotes group words and are dropped, and a run of spaces separates once: 'a b' "c d"  e
    // arrives as three arguments.
    std::string arguments;  // the record's argument text
    // 127 when the program is not found, 126 when it may not be executed, 2 when the text names
    // none; otherwise the launched program's own code.
    int exit_code;
    std::vector<std::string> argv;  // what the helper recorded (empty: the helper did not run)
    std::string error;              // contained in standard error
  } cases[] = {
      {kExecTool, nullptr, kHelper + " 'a b' \"c d\"  e", 0, {kHelper, "a b", "c d", "e"}, ""},
      {kExecTool, nullptr, kHelper, 0, {kHelper}, ""},  // no arguments
      {kExecTool,
       nullptr,
       kHelper + " a\rb 'c\r d'",
       0,
       {kHelper, "a\rb", "c\r d"},
       ""},  // the split's separator
      {kExecTool,
       search_path.c_str(),
       "kvtest_record_child x",
       0,
       {"kvtest_record_child", "x"},
       ""},
      {"kvarutil-exec",
       search_path.c_str(),
       "kvtest_record_child 'x y'",
       0,
       {"kvtest_record_child", "x y"},
       ""},
      {kExecTool, nullptr, "/bin/sh -c 'exit 5'", 5, {}, ""},  // its exit code
      {kExecTool,
       nullptr,
       dir.file("missing") + " a",
       127,
       {},
       "kvarutil-exec: " + dir.file("missing") + ": "},
      {kExecTool, search_path.c_str(), "no-such-program-here", 127, {}, "no-such-program-here: "},
      {kExecTool, nullptr, not_executable, 126, {}, "Permission denied"},
      {kExecTool, nullptr, "", 2, {}, "names no program"},
      {kExecTool, nullptr, "  ''  ", 2, {}, "names no program"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program + " / " + c.arguments);
    // A record left by the previous case would make a helper that never ran look as if it had.
    std::filesystem::remove(record_file);
    kvtest::EnvVar path("PATH", c.path != nullptr ? c.path : getenv("PATH"));
    TProcess p(TStr(c.program.c_str()), TStr(c.arguments.c_str()));
    int waited = 0;
    // The wait belongs inside the capture, since the child can write until it exits.
    const std::string error = kvtest::capture_stderr([&] {
      p.execute(false, false);
      waited = p.wait();
    });
    EXPECT_EQ(waited, PROCESS_EXITED);
    EXPECT_EQ(p.exitCode(), c.exit_code);
    kvtest::ChildRecord r = kvtest::parse_record(kvtest::read_file(record_file));
    EXPECT_EQ(r["argv"], c.argv);
    if (!c.argv.empty()) {
      EXPECT_EQ(r["args"], std::vector<std::string>{"<unset>"});  // the arguments were used up
      // argv[0] may be a bare name found through PATH, so this confirms which file really ran.
      EXPECT_EQ(r["exe"], std::vector<std::string>{std::filesystem::canonical(kHelper).string()});
    }
    if (c.error.empty()) {
      // A search for an empty string matches anything, so silence needs its own comparison.
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(KvarutilExecTest, TakesNoCommandLineButHelp) {
  struct Case {
    std::string arguments;  // for /bin/sh -c
    int exit_code;
  } cases[] = {
      {"'" + kExecTool + "' --help >/dev/null", 0},
      {"'" + kExecTool + "' other 2>/dev/null", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments);
    // system() returns a wait status, not the exit code: an exit with 2 comes back as 512 on
    // Linux.
    EXPECT_EQ(WEXITSTATUS(system(c.arguments.c_str())), c.exit_code);
  }
}

}  // namespace
