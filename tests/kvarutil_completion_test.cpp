// SPDX-License-Identifier: MIT
// The tool's bash completion in a real interactive bash on a pseudo-terminal, with bash-completion
// loaded, HOME in a temporary folder and the built tool on PATH as `kvarutil`: keys are typed as a
// user types them, and what the completion put on the line is run through printf, so that each row
// checks the words the shell then hands the tool.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/KvarMutex.h"
#include "kvarutil/KvarSettings.h"
#include "kvarutil/c_lock.h"
#include "support/child.h"
#include "support/locks.h"
#include "support/temp_dir.h"

namespace {

constexpr const char kBashCompletion[] = "/usr/share/bash-completion/bash_completion";

// An interactive bash on a pseudo-terminal, started in `folder` with `env` as its environment.
class Shell {
 public:
  Shell(const std::string &folder, const std::vector<std::string> &env) {
    pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (chdir(folder.c_str()) != 0) _exit(127);
      std::vector<char *> envp;
      for (const std::string &setting : env) envp.push_back(const_cast<char *>(setting.c_str()));
      envp.push_back(nullptr);
      execle("/bin/bash", "bash", "--norc", "--noprofile", "-i", nullptr, envp.data());
      _exit(127);
    }
  }
  ~Shell() {
    if (terminal_ >= 0) close(terminal_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      kvtest::wait_exit(pid_);
    }
  }
  Shell(const Shell &) = delete;
  Shell &operator=(const Shell &) = delete;

  bool started() const { return pid_ > 0 && terminal_ >= 0; }

  // Types `keys` and gives what the terminal shows up to and with the first `until` after them;
  // empty when the shell ends or shows nothing new for the test's own time-out.
  std::string type(const std::string &keys, const std::string &until) {
    if (write(terminal_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) return "";
    std::string shown;
    while (shown.find(until) == std::string::npos) {
      pollfd ready{terminal_, POLLIN, 0};
      if (poll(&ready, 1, 60000) <= 0) return "";
      char buffer[4096];
      const ssize_t got = read(terminal_, buffer, sizeof buffer);
      if (got <= 0) return "";
      shown.append(buffer, static_cast<size_t>(got));
    }
    return shown;
  }

 private:
  int terminal_ = -1;
  pid_t pid_ = -1;
};

class CompletionTest : public testing::Test {
 protected:
  void SetUp() override {
    if (access(kBashCompletion, R_OK) != 0)
      GTEST_SKIP() << "bash-completion is not installed (scripts/install-deps.sh --test)";
    ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
    ASSERT_EQ(symlink(KVTEST_TOOL, (bin_ + "/kvarutil").c_str()), 0);
    ASSERT_EQ(mkdir((home_.path() + "/Kvar").c_str(), 0755), 0);
  }
  ~CompletionTest() override {
    for (const std::string &file : saved_)
      lock_remove(KvarSettings::formatMutexName(TStr(file.c_str())).toUtf8());
  }

  // Sets `key` of `section` to "v" in the settings file `file` with the tool itself.
  void set(const std::string &file, const std::string &section, const std::string &key) {
    saved_.push_back(file);
    const std::vector<std::string> args = {"settings", "set", file, section, key, "v"};
    const int status = kvtest::run_in_child([&] {
      setenv("HOME", home_.path().c_str(), 1);
      std::vector<char *> argv{const_cast<char *>(KVTEST_TOOL)};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(KVTEST_TOOL, argv.data());
      return 127;
    });
    ASSERT_EQ(status, 0) << file;
  }

  // A shell with the completion loaded, in `folder`.
  std::unique_ptr<Shell> shell(const std::string &folder) {
    std::unique_ptr<Shell> sh(
        new Shell(folder, {"HOME=" + home_.path(), "PATH=" + bin_ + ":/usr/bin:/bin", "TERM=dumb",
                           "INPUTRC=/dev/null", "LC_ALL=C.UTF-8"}));
    if (!sh->started()) return nullptr;
    const std::string ready =
        sh->type(std::string("PS1='$ '; . ") + kBashCompletion + "; . " + KVTEST_SOURCE_DIR +
                     "/../src/tools/kvarutil/kvarutil.bash" + "; echo RE''ADY\n",
                 "READY\r\n");
    return ready.empty() ? nullptr : std::move(sh);
  }

  kvtest::TempDir home_{"kvtest-completion-home"};
  const std::string bin_ = home_.path() + "/bin";
  std::vector<std::string> saved_;
};

// Types `line` and a tab, then runs what the line became as printf's arguments and gives the words
// the shell handed it, each in <>.
std::string completed(Shell &sh, const std::string &line) {
  // C-a: to the start of the line, where printf and its format go in front of the words.
  const std::string shown =
      sh.type(line + "\t\x01printf '<%s>' \x05; echo; echo DO''NE\r", "DONE\r\n");
  const size_t done = shown.rfind("\r\nDONE\r\n");
  if (done == std::string::npos) return "<no answer: " + shown + ">";
  const size_t start = shown.rfind("\r\n", done - 1);
  return shown.substr(start == std::string::npos ? 0 : start + 2, done - (start + 2));
}

TEST_F(CompletionTest, CompletesNamesKeysAndCommandsAsTheToolTakesThem) {
  const std::string kvar = home_.path() + "/Kvar/";
  set(kvar + "prefs.xml", "Window State", "Tab\tbed");
  set(kvar + "prefs.xml", "Window State", "Height");
  set(kvar + "prefs.xml", "General", "Width");
  const std::string work = home_.path() + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  set(work + "/my file.xml", "Spaced Out", "k");
  set(kvar + "spaced name.xml", "S", "k");
  set(kvar + "quoted.xml", "it's\tthere", "Key");
  set(kvar + "hostile.xml", "$(touch ran)", "`touch ran`");
  std::unique_ptr<Shell> sh = shell(work);
  ASSERT_NE(sh, nullptr) << "the shell did not start";
  const struct Case {
    const char *what, *line, *words;
  } cases[] = {
      {"a bare name is found in $HOME/Kvar", "kvarutil settings get pre",
       "<kvarutil><settings><get><prefs.xml>"},
      {"a section with a space is quoted", "kvarutil settings get prefs.xml Wi",
       "<kvarutil><settings><get><prefs.xml><Window State>"},
      {"~ is expanded for the sections of a file", "kvarutil settings get ~/Kvar/prefs.xml Ge",
       "<kvarutil><settings><get><HOME/Kvar/prefs.xml><General>"},
      {"a key holding a tab", "kvarutil settings get prefs.xml 'Window State' Ta",
       "<kvarutil><settings><get><prefs.xml><Window State><Tab\tbed>"},
      {"a section holding a quote and a tab", "kvarutil settings get quoted.xml it",
       "<kvarutil><settings><get><quoted.xml><it's\tthere>"},
      {"its keys, after the section as the completion wrote it",
       "kvarutil settings get quoted.xml it\t K",
       "<kvarutil><settings><get><quoted.xml><it's\tthere><Key>"},
      {"a section that reads as a command is written as text", "kvarutil settings get hostile.xml ",
       "<kvarutil><settings><get><hostile.xml><$(touch ran)>"},
      {"and so is such a key", "kvarutil settings get hostile.xml \t ",
       "<kvarutil><settings><get><hostile.xml><$(touch ran)><`touch ran`>"},
      {"a path to a file with a space", "kvarutil settings list ./my",
       "<kvarutil><settings><list><./my file.xml>"},
      {"sections of a quoted path", "kvarutil settings list ./my\\ file.xml Sp",
       "<kvarutil><settings><list><./my file.xml><Spaced Out>"},
      {"a bare name is not looked for in the working folder", "kvarutil settings list my",
       "<kvarutil><settings><list><my>"},
      {"a bare name with a space in $HOME/Kvar", "kvarutil lock status sp",
       "<kvarutil><lock><status><spaced name.xml>"},
      {"options before the operands", "kvarutil settings --wait 5 get prefs.xml Gen",
       "<kvarutil><settings><--wait><5><get><prefs.xml><General>"},
      {"help completes the commands", "kvarutil help conv", "<kvarutil><help><convert>"},
      {"and not itself", "kvarutil help kv", "<kvarutil><help><kv>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string want = c.words;
    const size_t home = want.find("<HOME");
    if (home != std::string::npos) want.replace(home + 1, 4, home_.path());
    EXPECT_EQ(completed(*sh, c.line), want);
  }
  // A word of the line is handed to the tool as it stands, never run; the line is then dropped
  // (C-u) unrun.
  EXPECT_NE(sh->type("kvarutil settings get $(touch${IFS}ran).xml S\t\x15"
                     "echo DO''NE\r",
                     "DONE\r\n"),
            "");
  EXPECT_NE(access((work + "/ran").c_str(), F_OK), 0) << "completion ran a command";
}

// The sections and keys are read under the file's lock: while another process holds it, a tab
// gives up after a short wait and offers nothing, where it would hang the shell until the lock is
// free.
TEST_F(CompletionTest, GivesUpOnAFileWhoseLockIsHeld) {
  const std::string kvar = home_.path() + "/Kvar/";
  set(kvar + "held.xml", "General", "Width");
  std::unique_ptr<Shell> sh = shell(home_.path());
  ASSERT_NE(sh, nullptr) << "the shell did not start";
  const std::string lock =
      KvarUnixMutexImp::systemName(KvarSettings::formatMutexName(TStr("held.xml"))).toUtf8();
  kvtest::HeldElsewhere holder(kvtest::Via::kMutex, lock);
  ASSERT_TRUE(holder.holding());
  EXPECT_EQ(completed(*sh, "kvarutil settings get held.xml Ge"),
            "<kvarutil><settings><get><held.xml><Ge>");
  EXPECT_EQ(completed(*sh, "kvarutil settings get held.xml General Wi"),
            "<kvarutil><settings><get><held.xml><General><Wi>");
  EXPECT_EQ(holder.release(), 0);
}

}  // namespace
