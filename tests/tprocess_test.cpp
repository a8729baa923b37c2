// SPDX-License-Identifier: MIT
#include "kvarutil/tprocess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/launch.h"
#include "support/temp_dir.h"

namespace {

using kvtest::launched;

// Runs a helper program through TProcess and follows it to its end; the argument string sets what
// the helper does, so "exit 3" makes it end with code 3. The tests follow one launch from execute
// through wait to exitCode, then cover objects without a record, copies, and the splitting of
// argument strings. A copy takes over the process id but neither the program nor the descriptor
// map.
const TStr kHelper((std::string(KVTEST_BINARY_DIR) + "/kvtest_record_child").c_str());

TEST(TProcessTest, LaunchWaitAndExitCode) {
  TProcess p(kHelper, TStr("exit 3"));
  EXPECT_EQ(p.pid(), 0);
  EXPECT_EQ(p.wait(), PROCESS_NO_PID);
  ASSERT_TRUE(launched(p.execute(false, false)));
  EXPECT_GT(p.pid(), 0);
  EXPECT_EQ(p.wait(), PROCESS_EXITED);
  EXPECT_EQ(p.exitCode(), 3);  // from the status stored by wait()
  // wait has already collected the child, so its id no longer names a process.
  EXPECT_EQ(p.status(), PROCESS_NO_SUCH_PROCESS);
  EXPECT_EQ(getenv("PROCESS_ARGUMENTS"), nullptr);
}

TEST(TProcessTest, ExecErrnoTellsAMissingProgramFromAnExitCodeOf255) {
  TProcess missing(TStr("/nonexistent/program"), TStr(""));
  ASSERT_TRUE(launched(missing.execute(false, false)));
  EXPECT_EQ(missing.execErrno(), ENOENT);
  EXPECT_EQ(missing.wait(), PROCESS_EXITED);
  EXPECT_EQ(missing.exitCode(), 255);
  TProcess chose(kHelper, TStr("exit 255"));
  ASSERT_TRUE(launched(chose.execute(false, false)));
  EXPECT_EQ(chose.execErrno(), 0);
  EXPECT_EQ(chose.wait(), PROCESS_EXITED);
  EXPECT_EQ(chose.exitCode(), 255);
  EXPECT_EQ(TProcess().execErrno(), 0);
}

TEST(TProcessTest, WithoutRecordEveryOperationIsNeutral) {
  TProcess none;
  EXPECT_EQ(none.pid(), 0);
  EXPECT_EQ(none.execute(false, false), PROCESS_NO_RECORD);
  EXPECT_EQ(none.wait(), PROCESS_NO_RECORD);
  EXPECT_EQ(none.exitCode(), PROCESS_NO_RECORD);
  EXPECT_EQ(none.status(), PROCESS_NO_RECORD);
  EXPECT_EQ(none.mapDescriptor(3, 4, false, TStr("x")), PROCESS_NO_RECORD);
  EXPECT_EQ(none.fromDescriptor(TStr("x")), -1);
  EXPECT_EQ(none.toDescriptor(TStr("x")), -1);
  TProcess copy(none);
  EXPECT_EQ(copy.execute(false, false), PROCESS_NO_RECORD);
}

TEST(TProcessTest, CopiesTakeTheProcessIdOnly) {
  TProcess p(kHelper, TStr("exit 4"));
  ASSERT_EQ(p.mapDescriptor(30, 31, false, TStr("label")), 0);
  ASSERT_EQ(p.mapDescriptor(32, 33, true, TStr("")), 0);  // no label
  EXPECT_EQ(p.fromDescriptor(TStr("label")), 30);
  EXPECT_EQ(p.toDescriptor(TStr("label")), 31);
  // The empty label given above is not stored as a name, so looking it up gives -1 and not 33.
  EXPECT_EQ(p.toDescriptor(TStr("")), -1);
  EXPECT_EQ(p.toDescriptor(TStr("other")), -1);

  TProcess observer(p);
  EXPECT_EQ(observer.pid(), 0);
  EXPECT_EQ(observer.toDescriptor(TStr("label")), -1);  // the map stays behind

  TProcess &same = p;
  p = same;  // unchanged: still has its map
  EXPECT_EQ(p.toDescriptor(TStr("label")), 31);

  // The child waits for the end of its input, so that only the observer sees it end.
  int input[2];
  // O_CLOEXEC keeps the write end out of the launched child. If the child inherited it, its own
  // input would never end.
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  TProcess launcher(kHelper, TStr("stdin 4"));
  ASSERT_EQ(launcher.mapDescriptor(input[0], 0, false, TStr("")), 0);
  // The child is still blocked on its input, so the launch reports it as running.
  ASSERT_EQ(launcher.execute(false, false), PROCESS_NOT_EXITED);

  observer = launcher;
  EXPECT_EQ(observer.pid(), launcher.pid());
  // Without a program the copy cannot launch, but it observes the same child.
  std::string report =
      kvtest::capture_stderr([&] { EXPECT_EQ(observer.execute(false, false), PROCESS_NO_CHILD); });
  EXPECT_FALSE(report.empty());
  // Closes the write end, which gives the child its end of input and lets it exit with 4.
  close(input[1]);
  EXPECT_EQ(observer.wait(), PROCESS_EXITED);
  EXPECT_EQ(observer.exitCode(), 4);

  TProcess from_pid(getpid());
  EXPECT_EQ(from_pid.pid(), getpid());
  EXPECT_EQ(from_pid.status(), PROCESS_EXISTS);
  observer = TProcess();
  EXPECT_EQ(observer.status(), PROCESS_NO_RECORD);
}

TEST(TProcessTest, SplitArgumentString) {
  // Quotes keep "b c" together and are dropped, a run of blanks separates only once, and "\r"
  // stands between the resulting arguments.
  EXPECT_EQ(TProcess::splitArgumentString(TStr("a 'b c'  \"d\"")), "a\rb c\rd");
  EXPECT_TRUE(TProcess::splitArgumentString(TStr("  ")).isNull());
  EXPECT_TRUE(TProcess::splitArgumentString(TStr()).isNull());
}

}  // namespace
