// SPDX-License-Identifier: MIT
// End-to-end tests of the kvarutil command-line tool: the built program runs as a real process with
// HOME in a temporary folder.
#include <fcntl.h>
#include <iconv.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/KvarMutex.h"
#include "kvarutil/KvarSettings.h"
#include "kvarutil/internal/byte_lock_internal.h"
#include "kvarutil/c_lock.h"
#include "kvarutil/internal/c_process_internal.h"
#include "kvarutil/internal/settings_file_internal.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/child_record.h"
#include "support/locks.h"
#include "support/privilege.h"
#include "support/settings_support.h"
#include "support/str_record.h"
#include "support/temp_dir.h"

namespace {

const std::string kHelper = std::string(KVTEST_BINARY_DIR) + "/kvtest_record_child";

// Runs the built program with given arguments and checks its exit status, standard output and
// standard error. tool() forks, connects the child's three standard streams and returns a ToolRun
// once the child has ended; start_watch() instead leaves its child running, so that a test can
// save settings while the watch prints. The ToolTest fixture supplies a temporary HOME, which the
// children inherit, and removes the named locks after each test. Tests that save settings build on
// the state left by their earlier runs, so the order of table rows and of calls matters. The
// convert tests also check expected offsets against iconv, and the lock tests let another process
// hold the lock.
struct ToolRun {
  int status;
  std::string out, err;
};

// An `out_to` of tool(): a pipe whose reading end is closed, SIGPIPE left as a shell leaves it.
const char kClosedPipe[] = "a closed pipe";

// Opens the writing end of a pipe that nobody reads; -1 when the system refuses the pipe.
int closed_pipe() {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  // With no reader left, a write raises SIGPIPE, or fails with EPIPE when that signal is ignored,
  // blocked or handled.
  close(ends[0]);
  return ends[1];
}

// Runs the tool with `args`, feeding `input` on standard input (from a file, so that large input
// cannot block the pipes). Standard output goes to `out_to` when one is given; `env` holds
// "NAME=VALUE" settings for the tool's environment. `program` runs in the tool's place (a shell that
// pipes into it, for one).
ToolRun tool(const std::vector<std::string> &args, const std::string &input = "",
             const char *out_to = nullptr, const std::vector<std::string> &env = {},
             const char *program = KVTEST_TOOL) {
  kvtest::TempDir io("kvtest-cli-io");
  const std::string in = io.file("in"), out = out_to != nullptr ? out_to : io.file("out"),
                    err = io.file("err");
  kvtest::write_file(in, input);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    const int fds[3] = {open(in.c_str(), O_RDONLY),
                        out_to == kClosedPipe
                            ? closed_pipe()
                            : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                        open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    for (int i = 0; i < 3; ++i) dup2(fds[i], i);
    for (const std::string &setting : env) putenv(const_cast<char *>(setting.c_str()));
    std::vector<char *> argv{const_cast<char *>(program)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  const int status = kvtest::wait_exit(pid);
  return {status, out_to != nullptr ? "" : kvtest::read_file(out), kvtest::read_file(err)};
}

// The invocation as a shell line, for the trace of a table row.
std::string label(const std::vector<std::string> &args) {
  // Quotes make empty arguments and spaces visible: {"split-args", "a b"} gives kvarutil
  // 'split-args' 'a b'. Quotes inside an argument are not escaped, so the line is for reading, not
  // for pasting into a shell.
  std::string out = "kvarutil";
  for (const std::string &a : args) out += " '" + a + "'";
  return out;
}

// Fixture that prepares the environment before the test body starts. The tool is started by fork
// and execv and so inherits it; nothing about HOME is passed as an argument.
class ToolTest : public testing::Test {
 protected:
  // A settings file name of this test's own (the store's lock is named after the base name), whose
  // lock semaphore is removed when the test ends.
  std::string store(const std::string &folder) {
    // With an empty folder the bare name is returned, which the tool looks up in the user-settings
    // folder; otherwise the result is a path. The name is recorded before it is used, so the lock
    // is removed even when an assertion ends the test early.
    const std::string name = kvtest::unique_name("cli") + ".xml";
    stores_.push_back(name);
    return folder.empty() ? name : folder + "/" + name;
  }
  // A named semaphore outlives the processes that used it, so locks would pile up from run to run
  // without this. It also runs after a failed ASSERT. Names without their folder are enough,
  // because the lock depends on the base name.
  ~ToolTest() override {
    for (const std::string &name : stores_)
      lock_remove(KvarSettings::formatMutexName(TStr(name.c_str())).toUtf8());
  }
  std::vector<std::string> stores_;
  // home_ must stay declared before home_var_ and settings_: members are initialized in the order
  // of declaration, and both of these read its path.
  kvtest::TempDir home_{"kvtest-cli-home"};
  kvtest::EnvVar home_var_{"HOME", home_.path().c_str()};
  kvtest::EnvVar thin_{"BRENMOOR_KVAR_THINCLIENT_ENV", nullptr};
  kvtest::EnvVar custom_{"BRENMOOR_KVAR_CUSTOM_ENV", nullptr};
  // Ends in '/' because tests append file names directly and expect the locations command to print
  // the folder in this form.
  std::string settings_ = home_.path() + "/Kvar/";
};

}  // namespace

TEST_F(ToolTest, InvocationsGiveTheirOutputAndStatus) {
  const std::string file = store(home_.path());
  const std::string folder = home_.path();
  const std::string notxml = store(home_.path());
  ASSERT_TRUE(kvtest::write_file(notxml, "this is not XML"));
  const std::string below = store("");  // a file below the settings file, as if that were a folder
  const std::string dashed = "-" + store("");     // a bare name in the user-settings folder
  const std::string fresh = store(home_.path());  // never saved
  stores_.push_back(dashed);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: a text that standard error must contain
  } cases[] = {
      {{"version"}, 0, "kvarutil 31.0.4.0 (framework 31a)\n", ""},
      {{"locale", "fr-fr", "de_DE"}, 0, "fr-fr\tfr_FR\tsupported\nde_DE\tde_DE\tsupported\n", ""},
      {{"locale", "xx-yy", "french"}, 1, "xx-yy\txx_YY\tunsupported\nfrench\t\tunsupported\n", ""},
      {{"split-args", "a \"b c\" 'd'e  f"}, 0, "a\nb c\nd\ne\nf\n", ""},
      {{"split-args", "   "}, 0, "", ""},
      // A program that did not run, told from one that ended with 255 itself.
      {{"run", folder + "/missing"}, 127, "", "missing: No such file or directory"},
      {{"run", folder}, 126, "", ": Permission denied"},
      {{"run", "-d", folder + "/missing"},  // the daemon's exec is watched on x86-64 only
       kvarutil_process::kLaunchOwnCalls ? 127 : 0,
       "",
       kvarutil_process::kLaunchOwnCalls ? "missing: No such file or directory" : ""},
      {{"run", kHelper, "exit 255"}, 255, "", ""},
      {{"settings", "set", file, "General", "Width", "640"}, 0, "", ""},
      {{"settings", "set", file, "General", "Title", "a b & <c>"}, 0, "", ""},
      {{"settings", "set", file, "View", "Zoom", "2"}, 0, "", ""},
      {{"settings", "get", file, "General", "Width"}, 0, "640\n", ""},
      {{"settings", "get", file, "General", "Title"}, 0, "a b & <c>\n", ""},
      {{"settings", "list", file},
       0,
       "General\tTitle\ta b & <c>\nGeneral\tWidth\t640\nView\tZoom\t2\n",
       ""},
      {{"settings", "list", file, "View"}, 0, "View\tZoom\t2\n", ""},
      {{"settings", "sections", file}, 0, "General\nView\n", ""},
      {{"settings", "get", file, "General", "Height"}, 1, "", "no such setting"},
      {{"settings", "list", file, "Missing"}, 1, "", "no such section"},
      {{"settings", "remove", file, "General", "Height"}, 1, "", "no such setting"},
      {{"settings", "remove", file, "General", "Title"}, 0, "", ""},
      {{"settings", "remove", file, "View"}, 0, "", ""},
      {{"settings", "list", file}, 0, "General\tWidth\t640\n", ""},
      {{"settings", "remove", file, "General", "Width"},
       2,
       "",
       "the last setting cannot be removed"},
      {{"settings", "remove", file, "General"}, 2, "", "the last setting cannot be removed"},
      {{"settings", "get", file, "General", "Width"}, 0, "640\n", ""},
      {{"settings", "get", home_.file("missing.xml"), "A", "B"}, 1, "", "no such settings file"},
      {{"settings", "remove", home_.file("missing.xml"), "A"},
       1,
       "",
       "missing.xml: no such settings file"},
      {{"settings", "remove", home_.file("missing.xml"), "A", "B"},
       1,
       "",
       "missing.xml: no such settings file"},
      {{"settings", "list", home_.file("missing.xml")},
       1,
       "",
       "missing.xml: no such settings file"},
      {{"settings", "set", file + "/" + below, "S", "K", "v"},
       2,
       "",
       below + ": " + std::strerror(ENOTDIR) + "\n"},  // refused as it is opened
      {{"settings", "get", notxml, "A", "B"}, 2, "", "not a settings file"},
      {{"settings", "get", folder, "A", "B"}, 2, "", "is a folder"},
      {{"settings", "set", file, "Bad/Name", "K", "v"}, 2, "", "hold no '/'"},
      // Text that a settings file cannot hold is refused, not dropped with a successful save.
      {{"settings", "set", file, "General", "Bell",
        "a\x01"
        "b"},
       2,
       "",
       "General/Bell: a settings file holds only UTF-8"},
      {{"settings", "set", file, "General", "Latin1", "caf\xE9"},
       2,
       "",
       "General/Latin1: a settings file holds only"},
      {{"settings", "set", file, "Ctl\x1B", "K", "v"},
       2,
       "",
       "Ctl\x1B/K: a settings file holds only"},
      {{"settings", "get", file, "General", "Bell"}, 1, "", "no such setting"},
      {{"settings", "set", fresh, "S", "K", "\x02"}, 2, "", "S/K: a settings file holds only"},
      {{"convert", "--from", "EBCDIC", "--to", "UTF-8"}, 2, "", "unknown encoding 'EBCDIC'"},
      {{"convert", "--from", "UTF-8", "--to", "UTF-8", home_.file("missing.txt")},
       2,
       "",
       "No such file"},
      {{"convert", "--from", "UTF-8", "--to", "UTF-8", folder},
       2,
       "",
       folder + ": " + std::strerror(EISDIR) + "\n"},  // its read fails
      // Words after the first operand are operands, whatever they begin with; the first -- is
      // dropped.
      {{"settings", "set", file, "General", "Flag", "--help"}, 0, "", ""},
      {{"settings", "get", file, "General", "Flag"}, 0, "--help\n", ""},
      {{"settings", "set", file, "General", "Flag", "--", "--help"}, 0, "", ""},
      {{"settings", "set", file, "General", "Dashed", "--", "--help"}, 0, "", ""},
      {{"settings", "get", file, "General", "Dashed"}, 0, "--help\n", ""},
      {{"settings", "set", "--", dashed, "S", "K", "-v"}, 0, "", ""},  // a FILE beginning with '-'
      {{"settings", "get", "--", dashed, "S", "K"}, 0, "-v\n", ""},
      {{"settings", "get", dashed, "S", "K"}, 2, "", "unknown option '" + dashed + "'"},
      {{"settings", "set", file, "General", "Offset", "-5"}, 0, "", ""},
      {{"settings", "get", file, "General", "Offset"}, 0, "-5\n", ""},
      {{"settings", "set", file, "General", "Dashes", "--", "--"}, 0, "", ""},
      {{"settings", "get", file, "General", "Dashes"}, 0, "--\n", ""},
      {{"settings", "get", file, "--", "General", "Dashes"}, 0, "--\n", ""},
      {{"settings", "--", "get", file, "General", "Dashes"}, 0, "--\n", ""},
      {{"settings", "get", "--", file, "General", "Dashes"}, 0, "--\n", ""},
      {{"settings", "get", file, "General", "-5"}, 1, "", "General/-5: no such setting"},
      {{"split-args", "--", "--help"}, 0, "--help\n", ""},
      {{"split-args", "--", "-a 'b c'"}, 0, "-a\nb c\n", ""},
      {{"split-args", "x", "--"}, 0, "x\n", ""},
      {{"locale", "--", "-x"}, 1, "-x\t\tunsupported\n", ""},
      {{"convert", "-f", "UTF-8", "-t", "UTF-8", "-"}, 0, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(label(c.args));
    const ToolRun run = tool(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.err, "");
    }
  }
}

// A usage error gives status 2, leaves standard output empty and writes two parts to standard
// error: one line that names the mistake, then a usage text. Mistakes found after the action is
// known are expected to show the usage of that action.
TEST_F(ToolTest, UsageErrorsNameTheMistakeAndTheActionsUsage) {
  const std::string file = store(home_.path());
  // The file exists with a known value, so the rows that name it fail because of their arguments,
  // and the last check can show that the value is still v.
  ASSERT_EQ(tool({"settings", "set", file, "S", "K", "v"}).status, 0);
  const std::string get_usage =
      "usage: kvarutil settings [--shared] [-z|--null] [--values] [--wait SECONDS] get FILE "
      "SECTION KEY\n";
  struct Case {
    std::vector<std::string> args;
    std::string first_line, usage;  // usage: what standard error holds after the first line
  } cases[] = {
      {{"settings", "lst", file},
       "kvarutil: settings: unknown action 'lst'",
       "remove FILE SECTION [KEY]\n"},
      {{"settings"}, "kvarutil: settings: missing ACTION", "list FILE [SECTION]\n"},
      {{"settings", "--shared"}, "kvarutil: settings: missing ACTION", "list FILE [SECTION]\n"},
      {{"settings", "get"}, "kvarutil: settings get: missing FILE", get_usage},
      {{"settings", "get", file, "S"}, "kvarutil: settings get: missing KEY", get_usage},
      {{"settings", "get", file, "S", "K", "x"},
       "kvarutil: settings get: unexpected operand 'x'",
       get_usage},
      {{"settings", "get", file, "S", "--", "K", "--"},
       "kvarutil: settings get: unexpected operand '--'",
       get_usage},
      {{"settings", "set", file, "S", "K"},
       "kvarutil: settings set: missing VALUE",
       "set FILE SECTION KEY VALUE\n"},
      {{"settings", "set", "", "S", "K", "v"},
       "kvarutil: settings set: FILE is empty",
       "set FILE SECTION KEY VALUE\n"},
      {{"settings", "set", file, "S", "K", ""},
       "kvarutil: settings set: VALUE is empty; use remove to drop a setting",
       "set FILE SECTION KEY VALUE\n"},
      {{"settings", "set", file, "Bad/Name", "K", "v"},
       "kvarutil: settings set: section names and keys are not empty and hold no '/'",
       "set FILE SECTION KEY VALUE\n"},
      {{"settings", "get", file, "", "K"},
       "kvarutil: settings get: section names and keys are not empty and hold no '/'",
       get_usage},
      {{"settings", "--frob", "get", file, "S", "K"},
       "kvarutil: settings: unknown option '--frob'",
       "list FILE [SECTION]\n"},
      {{"settings", "get", "--frob", file, "S", "K"},
       "kvarutil: settings get: unknown option '--frob'",
       get_usage},
      {{"settings", "--shared=yes", "get", file, "S", "K"},
       "kvarutil: settings: option '--shared' takes no value",
       "list FILE [SECTION]\n"},
      {{"settings", "-zq", "list", file},
       "kvarutil: settings: unknown option '-zq'",
       "list FILE [SECTION]\n"},
      {{"convert", "--from", "UTF-8"},
       "kvarutil: convert: missing --to ENCODING",
       "[-l|--list] [FILE]\n"},
      {{"convert", "-t", "UTF-8"},
       "kvarutil: convert: missing --from ENCODING",
       "[-l|--list] [FILE]\n"},
      {{"convert", "-t"}, "kvarutil: convert: option '-t' needs ENCODING", "[-l|--list] [FILE]\n"},
      {{"convert", "--to"},
       "kvarutil: convert: option '--to' needs ENCODING",
       "[-l|--list] [FILE]\n"},
      {{"convert", "-f", "UTF-8", "-t", "UTF-8", "a", "b"},
       "kvarutil: convert: unexpected operand 'b'",
       "[-l|--list] [FILE]\n"},
      {{"convert", "-f", "UTF-8", "-t", "UTF-8", ""},
       "kvarutil: convert: FILE is empty",
       "[-l|--list] [FILE]\n"},
      {{"locale"}, "kvarutil: locale: missing NAME", "usage: kvarutil locale NAME...\n"},
      {{"split-args"}, "kvarutil: split-args: missing TEXT", "usage: kvarutil split-args TEXT\n"},
      {{"split-args", "--help", "x"},
       "",
       "usage: kvarutil split-args TEXT\n"},  // help, not an error
      {{"split-args", "a", "b"},
       "kvarutil: split-args: unexpected operand 'b'",
       "usage: kvarutil split-args TEXT\n"},
      {{"version", "x"}, "kvarutil: version: unexpected operand 'x'", "usage: kvarutil version\n"},
      {{"locations", "--locale"},
       "kvarutil: locations: option '--locale' needs LOCALE",
       "usage: kvarutil locations [--locale LOCALE]\n"},
      {{"frobnicate"},
       "kvarutil: unknown command 'frobnicate'",
       "usage: kvarutil COMMAND [ARGS...]\n"},
      {{}, "kvarutil: missing COMMAND", "usage: kvarutil COMMAND [ARGS...]\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(label(c.args));
    const ToolRun run = tool(c.args);
    // An empty first_line marks a request for help instead of a mistake. Help goes to standard
    // output with status 0, and usage must then stand at its very beginning.
    if (c.first_line.empty()) {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out.find(c.usage), 0u) << run.out;
      continue;
    }
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // Splits standard error after its first line. Without a newline there is no usage text to look
    // at, so the test stops at that point.
    const size_t newline = run.err.find('\n');
    ASSERT_NE(newline, std::string::npos) << run.err;
    EXPECT_EQ(run.err.substr(0, newline), c.first_line);
    const std::string usage = run.err.substr(newline + 1);
    // The usage text must begin directly after the first line, but c.usage may stand anywhere in
    // it: without a known action the text covers several, so the row for 'lst' looks for the
    // remove line and the row for a missing ACTION for the list line.
    EXPECT_EQ(usage.find("usage: kvarutil "), 0u) << usage;
    EXPECT_NE(usage.find(c.usage), std::string::npos) << usage;
    if (c.usage == get_usage) {
      EXPECT_EQ(usage, get_usage);  // an action's mistake gives that action's usage alone
    }
  }
  EXPECT_EQ(tool({"settings", "get", file, "S", "K"}).out,
            "v\n");  // no usage error changed the file
}

// A reader of `settings list` output: one row a line, three fields split by tabs, each unescaped.
std::vector<std::vector<std::string>> read_escaped(const std::string &out) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row(1);
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '\\' && i + 1 < out.size()) {
      const char next = out[++i];
      row.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else if (c == '\t') {
      row.emplace_back();
    } else if (c == '\n') {
      rows.push_back(row);
      row.assign(1, "");
    } else {
      row.back() += c;
    }
  }
  return rows;
}

// A reader of `settings -z list` output: fields ended by NUL, three to a row.
std::vector<std::vector<std::string>> read_nul_ended(const std::string &out) {
  std::vector<std::vector<std::string>> rows;
  std::string field;
  std::vector<std::string> row;
  for (const char c : out) {
    // NUL is the only separator here, so tabs, newlines and backslashes go into the field
    // unchanged.
    if (c != '\0') {
      field += c;
      continue;
    }
    row.push_back(field);
    field.clear();
    // A NUL ends a field, not a row; a row is known to be complete only by its count of three.
    if (row.size() == 3) rows.push_back(row), row.clear();
  }
  // Left-over text or a row of one or two fields means that the output stopped in the middle. This
  // fails the test, but the rows read so far are still returned for comparison.
  EXPECT_TRUE(field.empty() && row.empty()) << "a row not ended by a NUL";
  return rows;
}

TEST_F(ToolTest, ListingsRoundTripEveryCharacterThroughAReader) {
  const std::string file = store(home_.path());
  // Byte-wise order of section, then key: the order the listing gives.
  const std::vector<std::vector<std::string>> settings = {
      {"A\\B", "back\\slash", "C:\\dir\\"},     {"Plain", "key", "value"},
      {"Plain", "n\\n", "not\\na newline"},  // an escape's spelling, stored as it is
      {"Tab\tbed", "k\te\ty", "\tv\t"},         {"Wrapped", "crlf", "one\r\ntwo\r"},
      {"Wrapped", "lines", "one\ntwo\n\nfour"}, {"Wrapped", "new\nline", "-\n-"},
  };
  for (const auto &s : settings)
    ASSERT_EQ(tool({"settings", "set", file, s[0], s[1], s[2]}).status, 0) << s[1];
  const ToolRun escaped = tool({"settings", "list", file});
  ASSERT_EQ(escaped.status, 0) << escaped.err;
  EXPECT_EQ(std::count(escaped.out.begin(), escaped.out.end(), '\n'), 7)
      << escaped.out;  // one row, one line
  EXPECT_EQ(escaped.out.find('\r'), std::string::npos) << escaped.out;
  EXPECT_EQ(read_escaped(escaped.out), settings) << escaped.out;
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"settings", "-z", "list", file},
        std::vector<std::string>{"settings", "list", "--null", file}}) {
    SCOPED_TRACE(label(args));
    const ToolRun nul = tool(args);
    ASSERT_EQ(nul.status, 0) << nul.err;
    EXPECT_EQ(read_nul_ended(nul.out), settings);
  }
  const ToolRun one = tool({"settings", "-z", "list", file, "Wrapped"});
  EXPECT_EQ(read_nul_ended(one.out),
            std::vector<std::vector<std::string>>(settings.end() - 3, settings.end()));
  EXPECT_EQ(tool({"settings", "sections", file}).out, "A\\\\B\nPlain\nTab\\tbed\nWrapped\n");
  EXPECT_TRUE(tool({"settings", "-z", "sections", file}).out ==
              std::string("A\\B\0Plain\0Tab\tbed\0Wrapped\0", 26));
  // get gives the value as it is.
  EXPECT_EQ(tool({"settings", "get", file, "Wrapped", "lines"}).out, "one\ntwo\n\nfour\n");
  EXPECT_EQ(tool({"settings", "get", file, "Tab\tbed", "k\te\ty"}).out, "\tv\t\n");
  EXPECT_TRUE(tool({"settings", "-z", "get", file, "A\\B", "back\\slash"}).out ==
              std::string("C:\\dir\\\0", 8));
}

// Output that cannot be written is an error with its reason; output into a pipe that nobody reads
// any more ends the tool quietly by SIGPIPE, as programs that do not catch it end.
TEST_F(ToolTest, OutputThatDoesNotReachStandardOutputFails) {
  const std::string file = store(home_.path());
  ASSERT_EQ(tool({"settings", "set", file, "S", "K", "v"}).status, 0);
  const std::string big = home_.file("big.txt");
  ASSERT_TRUE(
      kvtest::write_file(big, std::string(3u << 20, 'a')));  // more than the output's buffer
  const std::vector<std::string> cases[] = {
      {"settings", "list", file},
      {"settings", "sections", file},
      {"settings", "get", file, "S", "K"},
      {"settings", "--help"},
      {"locale", "fr-fr"},
      {"locations"},
      {"split-args", "a b"},
      {"version"},
      {"--help"},
      {"convert", "-f", "UTF-8", "-t", "UTF-16LE", big},
      {"convert", "-l"},
  };
  const struct Sink {
    const char *out_to;
    int status;
    std::string err;
  } sinks[] = {
      {"/dev/full", 2,
       "kvarutil: cannot write the output: " + std::string(strerror(ENOSPC)) + "\n"},
      {kClosedPipe, 128 + SIGPIPE, ""},
  };
  for (const Sink &sink : sinks) {
    for (const std::vector<std::string> &args : cases) {
      SCOPED_TRACE(label(args) + " > " + sink.out_to);
      const ToolRun run = tool(args, "", sink.out_to);
      EXPECT_EQ(run.status, sink.status);
      EXPECT_EQ(run.err, sink.err);
    }
  }
}

// The tool holds SIGPIPE off its own writes only: a program that run starts gets the disposition the
// tool was started with, so that it ends quietly on a closed pipe as it would without the tool.
TEST_F(ToolTest, RunHandsItsProgramSigpipeAsTheToolGotIt) {
  const std::string record = home_.file("record");
  const std::string record_env = "KVTEST_RECORD_FILE=" + record;
  const struct Case {
    const char *what;
    std::vector<std::string> args;
    const char *program;
    bool ignored;
  } cases[] = {
      {"at its default", {"run", kHelper}, KVTEST_TOOL, false},
      {"ignored by the caller",
       {"-c", "trap '' PIPE; exec \"$0\" run \"$1\"", KVTEST_TOOL, kHelper},
       "/bin/sh",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(record.c_str());
    ASSERT_EQ(tool(c.args, "", nullptr, {record_env}, c.program).status, 0);
    const std::vector<std::string> masks =
        kvtest::parse_record(kvtest::read_file(record))["sigign"];
    ASSERT_EQ(masks.size(), 1u);
    const unsigned long long ignored = std::stoull(masks[0], nullptr, 16);
    EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1, c.ignored ? 1u : 0u) << masks[0];
  }
}

TEST_F(ToolTest, FailuresNameTheFileAndTheSystemsReason) {
  const std::string folder = home_.path() + "/ro", name = store("");
  const std::string unreadable = folder + "/" + name, fresh = folder + "/new-" + name;
  const std::string closed = home_.path() + "/closed", behind = closed + "/" + name;
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
  ASSERT_EQ(tool({"settings", "set", unreadable, "S", "K", "v"}).status, 0);
  ASSERT_EQ(tool({"settings", "set", behind, "S", "K", "v"}).status, 0);
  ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
  ASSERT_EQ(chmod(home_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  ASSERT_EQ(chmod(closed.c_str(), 0700), 0);  // a folder the user may not enter
  const std::string denied = std::strerror(EACCES);
  const struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"settings", "get", unreadable, "S", "K"}, "kvarutil: " + unreadable + ": " + denied + "\n"},
      {{"settings", "set", fresh, "S", "K", "v"},
       "kvarutil: " + fresh + ": could not save the settings file: " + denied + "\n"},
      {{"convert", "-f", "UTF-8", "-t", "UTF-8", unreadable},
       "kvarutil: " + unreadable + ": " + denied + "\n"},
      {{"settings", "get", behind, "S", "K"}, "kvarutil: " + behind + ": " + denied + "\n"},
      {{"settings", "list", behind}, "kvarutil: " + behind + ": " + denied + "\n"},
      {{"settings", "check", behind}, "kvarutil: " + behind + ": " + denied + "\n"},
  };
  KVTEST_AS_UNPRIVILEGED([&] {
    // A build tree in a folder only its owner may enter (a private temporary folder) keeps the
    // unprivileged user from starting the tool at all: nothing to check then.
    if (access(KVTEST_TOOL, X_OK) != 0) return kvtest::kCannotDropPrivileges;
    int failures = 0;
    for (const Case &c : cases) {
      const ToolRun run = tool(c.args);
      if (run.status == 2 && run.err == c.err) continue;
      std::fprintf(stderr, "%s: status %d, error %s", label(c.args).c_str(), run.status,
                   run.err.c_str());
      ++failures;
    }
    for (const std::string &file : {unreadable, fresh, behind}) {
      lock_remove(KvarSettings::formatMutexName(TStr(file.c_str())).toUtf8());
    }
    return failures;
  });
}

// Help that was asked for goes to standard output with status 0, unlike the usage text after a
// mistake, which goes to standard error with status 2.
TEST_F(ToolTest, EveryCommandHasHelp) {
  for (const char *command :
       {"settings", "locations", "locale", "convert", "split-args", "version"}) {
    SCOPED_TRACE(command);
    const ToolRun run = tool({command, "--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(std::string("usage: kvarutil ") + command), std::string::npos)
        << run.out;
  }
  const ToolRun run = tool({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("usage: kvarutil COMMAND"), std::string::npos);
}

TEST_F(ToolTest, HelpOfACommandIsThatCommandsHelp) {
  const std::string settings_help = tool({"settings", "--help"}).out;
  ASSERT_EQ(settings_help.find("usage: kvarutil settings"), 0u) << settings_help;
  const struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start, err_start;
  } cases[] = {
      {{"help"}, 0, "usage: kvarutil COMMAND", ""},
      {{"help", "settings"}, 0, settings_help, ""},
      {{"help", "convert"}, 0, "usage: kvarutil convert", ""},
      {{"help", "frob"}, 2, "", "kvarutil: help: unknown command 'frob'\nusage: kvarutil COMMAND"},
      {{"help", "settings", "get"}, 2, "", "kvarutil: help: unexpected operand 'get'\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(label(c.args));
    const ToolRun run = tool(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out.compare(0, c.out_start.size(), c.out_start), 0) << run.out;
    EXPECT_EQ(run.err.compare(0, c.err_start.size(), c.err_start), 0) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.out, "");
    }
  }
}

// VALUE "-" is standard input: all of it, or with -z up to its first NUL.
TEST_F(ToolTest, SetTakesTheValueFromStandardInput) {
  const std::string file = store(home_.path());
  const std::string big(300u << 10, 'b');  // beyond what a command line holds
  const struct Case {
    std::vector<std::string> options;
    std::string input;
    int status;
    std::string stored, err;  // stored: what get gives after it (without its newline)
  } cases[] = {
      {{}, "v", 0, "v", ""},
      {{}, "two\nlines\n", 0, "two\nlines\n", ""},  // as it is, the last newline too
      {{}, big, 0, big, ""},
      {{"-z"}, std::string("first\0second", 12), 0, "first", ""},
      {{},
       std::string("a\0b", 3),
       2,
       "first",
       "kvarutil: the value on standard input holds a NUL (-z ends it there)\n"},
      {{},
       "",
       2,
       "first",
       "kvarutil: settings set: VALUE is empty; use remove to drop a setting\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(label(c.options) + " < " + c.input.substr(0, 20));
    std::vector<std::string> args{"settings"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"set", file, "S", "K", "-"});
    const ToolRun run = tool(args, c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err.compare(0, c.err.size(), c.err), 0) << run.err;
    const ToolRun got = tool({"settings", "-z", "get", file, "S", "K"});
    EXPECT_TRUE(got.out == c.stored + std::string(1, '\0')) << got.out.substr(0, 40);
  }
  // An endless input is read no further than a settings file may hold, and refused.
  const std::string endless = "yes | head -c " + std::to_string(KvarSettings::kMaxFileBytes + 1) +
                              " | \"$0\" settings set \"$1\" S K -";
  const ToolRun run = tool({"-c", endless, KVTEST_TOOL, file}, "", nullptr, {}, "/bin/sh");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "kvarutil: the value on standard input is longer than a settings file may be (256 "
            "MiB)\n");
}

// The two failures the store names with an errno of its own are said in the store's words, which
// tell what happened, not in the system's words for the errno ("Structure needs cleaning", "File
// too large"):
// a file left by a rewrite in place that was interrupted, a file larger than the store's limit, and
// a save larger than the process's limit on the size of a file. Status 2, and the file untouched.
TEST_F(ToolTest, RefusedSettingsFilesSayWhatHappened) {
  const std::string cut = store(home_.path()), large = store(home_.path());
  const std::string limited = store(home_.path());
  // The mark a rewrite in place keeps at the start of the file until it is done.
  ASSERT_TRUE(kvtest::write_file(
      cut, std::string("\0rewriting in place\n", 20) + "<Section Name=\"S\"><Data Key=\"K\">v"));
  {
    std::FILE *out = std::fopen(large.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string block(1 << 20, 'x');
    std::fputs("<!-- ", out);
    for (int64_t left = KvarSettings::kMaxFileBytes + 1 - 5; left > 0;
         left -= static_cast<int64_t>(block.size()))
      std::fwrite(block.data(), 1, std::min<size_t>(block.size(), static_cast<size_t>(left)), out);
    ASSERT_EQ(std::fclose(out), 0);
  }
  ASSERT_EQ(tool({"settings", "set", limited, "S", "K", "v"}).status, 0);
  const std::string cut_short =
      "a rewrite in place of the settings file was cut short (or the file system finds the file "
      "damaged): it holds part of the old and part of the new settings, and no read takes it until "
      "it is mended or removed\n";
  const std::string over =
      "the settings are larger than a settings file may be (256 MiB) or than this process may "
      "write\n";
  // A save under a limit of one block of 512 bytes on the size of a file.
  const std::string value(2000, 'v');
  const std::vector<std::string> under_limit = {
      "-c", "ulimit -f 1 && exec \"$0\" \"$@\"", KVTEST_TOOL, "settings", "set", limited, "S", "K",
      value};
  const struct Case {
    std::string file;
    std::vector<std::string> args;
    const char *program;
    std::string err;
  } cases[] = {
      {cut, {"settings", "get", cut, "S", "K"}, KVTEST_TOOL, "kvarutil: " + cut + ": " + cut_short},
      {cut, {"settings", "list", cut}, KVTEST_TOOL, "kvarutil: " + cut + ": " + cut_short},
      {cut, {"settings", "check", cut}, KVTEST_TOOL, "kvarutil: " + cut + ": " + cut_short},
      {cut,
       {"settings", "set", cut, "S", "K", "w"},
       KVTEST_TOOL,
       "kvarutil: " + cut + ": " + cut_short},
      {large,
       {"settings", "get", large, "S", "K"},
       KVTEST_TOOL,
       "kvarutil: " + large + ": " + over},
      {large,
       {"settings", "set", large, "S", "K", "w"},
       KVTEST_TOOL,
       "kvarutil: " + large + ": " + over},
      {limited, under_limit, "/bin/sh",
       "kvarutil: " + limited + ": could not save the settings file: " + over},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(label(c.args));
    struct stat before, after;
    ASSERT_EQ(stat(c.file.c_str(), &before), 0);
    const ToolRun run = tool(c.args, "", nullptr, {}, c.program);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    ASSERT_EQ(stat(c.file.c_str(), &after), 0);
    EXPECT_TRUE(kvtest::same_content(before, after));
  }
  unlink(large.c_str());  // not left to the folder's removal: it is large
}

// A setting whose element holds another element beside its text is one a set cannot change: the
// commit leaves it as it is. Status 2, the reason, and that setting unchanged.
TEST_F(ToolTest, SetRefusesASettingItCannotApply) {
  const std::string file = store(home_.path());
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KvarSettings>\n"
      "    <Section Name=\"S\">\n"
      "        <Data Key=\"mixed\">pre<b/>post</Data>\n"
      "        <Data Key=\"commented\"><!-- c -->old</Data>\n"
      "        <Data Key=\"plain\">old</Data>\n"
      "    </Section>\n</KvarSettings>\n";
  ASSERT_TRUE(kvtest::write_file(file, xml));
  const struct Case {
    const char *key;
    int status;
  } cases[] = {{"mixed", 2}, {"commented", 0}, {"plain", 0}, {"new", 0}};  // a comment goes
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    const ToolRun run = tool({"settings", "set", file, "S", c.key, "v"});
    EXPECT_EQ(run.status, c.status);
    if (c.status == 2) {
      EXPECT_EQ(run.err, std::string("kvarutil: S/") + c.key +
                             ": the setting's element in the file holds markup besides its text "
                             "(an element, for one), which a set does not replace\n");
    } else {
      EXPECT_EQ(tool({"settings", "get", file, "S", c.key}).out, "v\n");
    }
  }
  EXPECT_NE(kvtest::read_file(file).find("<Data Key=\"mixed\">pre<b/>post</Data>"),
            std::string::npos);
  EXPECT_EQ(tool({"settings", "get", file, "S", "mixed"}).out, "prepost\n");
}

// check reports the first fault of each file, with its byte offset, and status 2 when any has one;
// the other commands refuse such a file with the same words.
TEST_F(ToolTest, CheckReportsTheFirstFaultOfEachFile) {
  const std::string good = store(home_.path()), control = store(home_.path()),
                    second = store(home_.path()), missing = store(home_.path()),
                    fifo = store(home_.path());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // a reader that opened it would wait for a writer
  ASSERT_EQ(tool({"settings", "set", good, "S", "K", "v"}).status, 0);
  const std::string settings = "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">";
  ASSERT_TRUE(kvtest::write_file(control, settings + "a\x01"
                                                     "b</Data></Section></KvarSettings>"));
  ASSERT_TRUE(kvtest::write_file(second, settings + "1</Data></Section></KvarSettings><Other/>"));
  const std::string raw = "byte " + std::to_string(settings.size() + 1) +
                          ": the character U+0001, which XML 1.0 does not allow";
  const std::string twice =
      "byte " + std::to_string(settings.size() + strlen("1</Data></Section></KvarSettings>")) +
      ": markup after the root element";
  const struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"settings", "check", good}, 0, ""},
      {{"settings", "check", control},
       2,
       "kvarutil: " + control + ": not a settings file: " + raw + "\n"},
      {{"settings", "get", control, "A", "k"},
       2,
       "kvarutil: " + control + ": not a settings file: " + raw + "\n"},
      {{"settings", "set", control, "A", "k", "v"},
       2,
       "kvarutil: " + control + ": not a settings file: " + raw + "\n"},
      {{"settings", "check", good, second, missing},
       2,
       "kvarutil: " + second + ": not a settings file: " + twice + " (a second root element?)\n" +
           "kvarutil: " + missing + ": no such settings file\n"},
      {{"settings", "check", missing}, 1, "kvarutil: " + missing + ": no such settings file\n"},
      {{"settings", "check", fifo}, 2, "kvarutil: " + fifo + ": not a settings file\n"},
      {{"settings", "get", fifo, "S", "K"}, 2, "kvarutil: " + fifo + ": not a settings file\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(label(c.args));
    const ToolRun run = tool(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(ToolTest, BareFileNamesLiveInTheUserSettingsFolder) {
  const std::string prefs = store("");
  EXPECT_EQ(tool({"settings", "set", prefs, "General", "Width", "640"}).status, 0);
  // Reads the file directly. A set and a get that agreed on some other folder would pass the next
  // check but not this one.
  EXPECT_NE(kvtest::read_file(settings_ + prefs).find("<Data Key=\"Width\">640</Data>"),
            std::string::npos);
  EXPECT_EQ(tool({"settings", "get", prefs, "General", "Width"}).out, "640\n");
  const ToolRun locations = tool({"locations", "--locale", "fr-fr"});
  EXPECT_EQ(locations.status, 0);
  EXPECT_NE(locations.out.find("KVAR_USER_SETTINGS_FILE_LOCATION\t" + settings_ + "\n"),
            std::string::npos);
  // The locale was given as fr-fr, but the folder name must hold its normalized form fr_FR.
  EXPECT_NE(
      locations.out.find(
          "KVAR_COMMON_LOCALIZED_DATA_LOCATION\t/Library/Frameworks/Kvar.framework/Versions/31a/"
          "Resources/fr_FR/\n"),
      std::string::npos);
  EXPECT_NE(locations.out.find("CUSTOM_ENVIRONMENT\t1 "), std::string::npos);
  // From here on the tool has no HOME to build the user-settings folder from. A bare name then
  // cannot be turned into a path, which is an error with status 2 and not a missing setting with
  // status 1.
  kvtest::EnvVar no_home("HOME", nullptr);
  const ToolRun homeless = tool({"settings", "get", prefs, "General", "Width"});
  EXPECT_EQ(homeless.status, 2);
  EXPECT_NE(homeless.err.find("no user-settings folder"), std::string::npos);
}

// The rows fix the rules for marks and replacements. UTF-16 output starts with a little-endian
// mark unless the input is empty; UTF-16 input follows its mark and is read as little-endian
// without one. For ASCII, a character or byte outside its range becomes '?': the two bytes of one
// accented letter in UTF-8 give a single '?'.
TEST_F(ToolTest, ConvertsBetweenTheSixEncodings) {
  struct Case {
    const char *from, *to;
    // Texts with NUL bytes carry an explicit length. As an example of a surrogate pair, U+1F600
    // minus 0x10000 is 0xF600; its upper ten bits are 0x3D and its lower ten 0x200, which gives
    // D83D and DE00, in either byte order.
    std::string in, out;
  } cases[] = {
      {"UTF-8", "UTF-16LE", "AB", std::string("A\0B\0", 4)},
      {"UTF-8", "UTF-16BE", "\xF0\x9F\x98\x80", std::string("\xD8\x3D\xDE\x00", 4)},
      {"UTF-8", "UTF-16", "A",
       std::string("\xFF\xFE"
                   "A\0",
                   4)},
      {"UTF-8", "UTF-16", "", ""},
      {"UTF-8", "UTF-32", "\xC3\xA9", std::string("\xE9\0\0\0", 4)},
      {"UTF-8", "ASCII", "h\xC3\xA9", "h?"},
      {"ASCII", "UTF-8", "h\xE9", "h?"},
      {"UTF-16", "UTF-8", std::string("\xFE\xFF\0A", 4), "A"},
      {"UTF-16", "UTF-8",
       std::string("\xFF\xFE"
                   "A\0",
                   4),
       "A"},
      {"UTF-16", "UTF-8", std::string("A\0", 2), "A"},
      {"utf-16le", "utf8", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {"UTF-32", "UTF-16BE", std::string("\x00\xF6\x01\x00", 4),
       std::string("\xD8\x3D\xDE\x00", 4)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const ToolRun run = tool({"convert", "--from", c.from, "--to", c.to}, c.in);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

// `points` in `encoding` (a marked UTF-16 form gets the mark `mark`: 0xFEFF in its native order,
// byte-swapped, or 0 for none), built here rather than by the library that the test compares with.
std::string encode(const std::vector<uint32_t> &points, int64_t encoding, uint16_t mark = 0) {
  std::string out;
  const auto unit16 = [&out](uint16_t u, bool big) {
    out += static_cast<char>(big ? u >> 8 : u & 0xFF);
    out += static_cast<char>(big ? u & 0xFF : u >> 8);
  };
  const bool native_big = str_utf16_byte_order(nullptr, 0, nullptr) == STR_ENCODING_UTF16BE;
  if (encoding == STR_ENCODING_UTF16 && mark != 0) unit16(mark, native_big);
  const bool big = encoding == STR_ENCODING_UTF16BE ||
                   (encoding == STR_ENCODING_UTF16 && (mark == 0xFFFE) != native_big);
  for (const uint32_t c : points) {
    switch (encoding) {
      case STR_ENCODING_ASCII: out += static_cast<char>(c); break;
      case STR_ENCODING_UTF8:
        if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          const int n = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
          out += static_cast<char>((0xF00 >> n) | (c >> (6 * (n - 1))));
          for (int i = n - 2; i >= 0; --i) out += static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
        }
        break;
      case STR_ENCODING_UTF32: out.append(reinterpret_cast<const char *>(&c), 4); break;
      default:
        if (c < 0x10000) {
          unit16(static_cast<uint16_t>(c), big);
        } else {
          unit16(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)), big);
          unit16(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)), big);
        }
    }
  }
  return out;
}

// What the library makes of `in` in encoding `from` given out in `to`: stored with str_from(),
// exported with str_get(), up to the terminator (the text holds no NUL). The length given for
// marked UTF-16 counts the bytes after the mark, as str_from() takes it.
std::string library_conversion(const std::string &in, int64_t from, int64_t to) {
  int64_t mark = 0;
  if (from == STR_ENCODING_UTF16)
    str_utf16_byte_order(in.data(), static_cast<int64_t>(in.size()), &mark);
  kvtest::Str stored =
      kvtest::Str::adopt(str_from(in.data(), static_cast<int64_t>(in.size()) - mark, from));
  std::string out(4 * static_cast<size_t>(str_len(stored)) + 16, '\0');
  EXPECT_GT(str_get(stored, &out[0], static_cast<int64_t>(out.size()), to), 0);
  const size_t width = to == STR_ENCODING_UTF32 ? 4 : to >= STR_ENCODING_UTF16 ? 2 : 1;
  size_t end = 0;
  while (out.compare(end, width, std::string(width, '\0')) != 0) end += width;
  out.resize(end);
  return out;
}

// The tool's conversion is the library's, for every pair of encodings, on characters at the edges
// of every width and every byte of ASCII input (0x80 to 0xFF included; the NUL last, where the tool
// stops and says so).
TEST_F(ToolTest, ConvertGivesWhatTheLibraryGivesForEveryPair) {
  const std::vector<uint32_t> edges = {'A',    0x01,    0x7F,    0x80,     0x7FF,
                                       0x800,  0xD7FF,  0xE000,  0xFFFD,   0xFFFE,
                                       0xFFFF, 0x10000, 0x1F600, 0x10FFFF, 'z'};
  std::vector<uint32_t> bytes;
  for (uint32_t b = 1; b <= 0xFF; ++b) bytes.push_back(b);
  bytes.push_back(0);
  const char *const names[] = {"ASCII", "UTF-8", "UTF-16", "UTF-16BE", "UTF-16LE", "UTF-32"};
  struct Source {
    int64_t encoding;
    std::string in;
    std::string label;
  };
  std::vector<Source> sources = {
      {STR_ENCODING_ASCII, encode(bytes, STR_ENCODING_ASCII), "ASCII 01..FF 00"}};
  for (int64_t from = STR_ENCODING_UTF8; from <= STR_ENCODING_UTF32; ++from)
    sources.push_back({from, encode(edges, from), names[from]});
  sources.push_back(
      {STR_ENCODING_UTF16, encode(edges, STR_ENCODING_UTF16, 0xFEFF), "UTF-16 marked"});
  sources.push_back(
      {STR_ENCODING_UTF16, encode(edges, STR_ENCODING_UTF16, 0xFFFE), "UTF-16 marked swapped"});
  for (const Source &source : sources) {
    for (int64_t to = STR_ENCODING_ASCII; to <= STR_ENCODING_UTF32; ++to) {
      SCOPED_TRACE(source.label + " -> " + names[to]);
      const ToolRun run =
          tool({"convert", "-f", names[source.encoding], "-t", names[to]}, source.in);
      const bool nul = source.encoding == STR_ENCODING_ASCII;
      EXPECT_EQ(run.status, nul ? 2 : 0) << run.err;
      EXPECT_EQ(run.err,
                nul ? "kvarutil: convert: the input holds a NUL character at byte 255\n" : "");
      EXPECT_TRUE(run.out == library_conversion(source.in, source.encoding, to));
    }
  }
}

// Where glibc's iconv(3) stops converting UTF-8 `in` to UTF-16LE: the offset of the first byte it
// refuses, or npos when it takes everything. The reference for the tool's UTF-8 check.
size_t iconv_stop(const std::string &in) {
  // iconv_open takes the target encoding first and the source second.
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  // This value is neither a possible offset nor the npos of success, so a failure to open the
  // converter cannot pass for a result.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string::npos - 1;
  // UTF-16 needs at most two bytes for each byte of UTF-8, so the output cannot run out of room,
  // and a result of -1 can only come from the input.
  std::vector<char> out(in.size() * 4 + 4);
  char *from = const_cast<char *>(in.data()), *to = out.data();
  size_t left = in.size(), room = out.size();
  const size_t result = iconv(cd, &from, &left, &to, &room);
  iconv_close(cd);
  // iconv moves from past whatever it converted and leaves it at the first byte of a bad or
  // incomplete character: for ab followed by C0 80 the difference is 2.
  return result == static_cast<size_t>(-1) ? static_cast<size_t>(from - in.data())
                                           : std::string::npos;
}

TEST_F(ToolTest, ConvertTakesTheShortFormsAndStandardInput) {
  const std::string source = home_.file("in.txt");
  ASSERT_TRUE(kvtest::write_file(source, "h\xC3\xA9"));
  // Four bytes: h and U+00E9, each as a unit of two bytes with the low byte first.
  const std::string want("h\0\xE9\0", 4);
  // Rows of equal meaning: options long and short, with the value separate, attached or after '=',
  // and in either order. Standard input is chosen by '-', also after --, or by leaving FILE out.
  const std::vector<std::string> cases[] = {
      {"--from", "UTF-8", "--to", "UTF-16LE", source},
      {"-f", "UTF-8", "-t", "UTF-16LE", source},
      {"-fUTF-8", "-tUTF-16LE", source},
      {"--from=UTF-8", "--to=UTF-16LE", source},
      {"-t", "UTF-16LE", "-f", "UTF-8", "-"},
      {"-f", "UTF-8", "-t", "UTF-16LE", "--", "-"},
      {"-f", "UTF-8", "-t", "UTF-16LE"},
  };
  // args is a copy, so that the command word can be put in front without changing the table.
  for (std::vector<std::string> args : cases) {
    args.insert(args.begin(), "convert");
    SCOPED_TRACE(label(args));
    const ToolRun run = tool(args, "h\xC3\xA9");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == want);
  }
  const ToolRun list = tool({"convert", "-l"});
  EXPECT_EQ(list.status, 0);
  for (const char *name :
       {"ASCII\n", "UTF-8\n", "UTF-16\n", "UTF-16BE\n", "UTF-16LE\n", "UTF-32\n"}) {
    EXPECT_NE(list.out.find(name), std::string::npos) << name;
  }
}

// Bad input ends the conversion with status 2, but the well-formed text before it must still
// arrive on standard output, so callers cannot take the presence of output for success.
TEST_F(ToolTest, ConvertRefusesInputThatIsNotWellFormed) {
  // Shared by the table and by the check against iconv, which finds the offset by searching for
  // this same text.
  const std::string bad = "is not valid UTF-8 at byte ";
  // Offsets count bytes of input, not characters, and point at the start of the bad character even
  // when a later unit reveals it: in the UTF-16BE row with a lone high surrogate between A and B,
  // the reported byte is 2, not 4.
  struct Case {
    const char *from;
    std::string in, err;  // the whole message after "kvarutil: convert: "
    std::string out;      // what comes before the bad byte, converted to UTF-16LE
  } cases[] = {
      {"UTF-8", "\xC3\x28ok", "the input " + bad + "0", ""},  // a lead without its continuation
      {"UTF-8",
       "ab\xC0\x80"
       "cd",
       "the input " + bad + "2", std::string("a\0b\0", 4)},  // the overlong NUL
      {"UTF-8", "\xC1\xBF", "the input " + bad + "0", ""},   // overlong, two bytes
      {"UTF-8", "x\xE0\x80\x80", "the input " + bad + "1",
       std::string("x\0", 2)},                                          // overlong, three bytes
      {"UTF-8", "\xF0\x8F\xBF\xBF", "the input " + bad + "0", ""},      // overlong, four bytes
      {"UTF-8", "\xED\xA0\x80", "the input " + bad + "0", ""},          // an encoded high surrogate
      {"UTF-8", "\xED\xBF\xBF", "the input " + bad + "0", ""},          // an encoded low surrogate
      {"UTF-8", "\xF4\x90\x80\x80", "the input " + bad + "0", ""},      // U+110000
      {"UTF-8", "\xF5\x80\x80\x80", "the input " + bad + "0", ""},      // a lead beyond F4
      {"UTF-8", "\xF8\x88\x80\x80\x80", "the input " + bad + "0", ""},  // five bytes
      {"UTF-8", "a\x80", "the input " + bad + "1",
       std::string("a\0", 2)},  // a stray continuation byte
      {"UTF-8", "\xE2\x82\xAC\xAC", "the input " + bad + "3",
       std::string("\xAC\x20", 2)},  // one too many
      {"UTF-8", "ab\xF0\x9F", "the input " + bad + "2: its last character is cut off",
       std::string("a\0b\0", 4)},
      {"UTF-8", std::string("a\0b", 3), "the input holds a NUL character at byte 1",
       std::string("a\0", 2)},
      {"UTF-16BE", std::string("\xDC\x00", 2), "the input is not valid UTF-16BE at byte 0",
       ""},  // unpaired low
      {"UTF-16BE", std::string("\0A\xD8\x3D\0B", 6), "the input is not valid UTF-16BE at byte 2",
       std::string("A\0", 2)},
      {"UTF-16LE", std::string("A\0\x3D\xD8", 4),
       "the input is not valid UTF-16LE at byte 2: its last character is cut off",
       std::string("A\0", 2)},
      {"UTF-16LE", std::string("A\0B", 3),
       "the input is not valid UTF-16LE at byte 2: its last character is cut off",
       std::string("A\0", 2)},
      {"UTF-16LE", std::string("A\0\0\0", 4), "the input holds a NUL character at byte 2",
       std::string("A\0", 2)},
      {"UTF-16",
       std::string("\xFF\xFE"
                   "A\0\0\xDC",
                   6),
       "the input is not valid UTF-16LE at byte 4",
       std::string("A\0", 2)},  // the offset counts the mark
      {"UTF-32", std::string("A\0\0\0\0\0\x11\0", 8), "the input is not valid UTF-32 at byte 4",
       std::string("A\0", 2)},  // U+110000
      {"UTF-32", std::string("\0\xD8\0\0", 4), "the input is not valid UTF-32 at byte 0",
       ""},  // a surrogate
      {"UTF-32", std::string("A\0\0\0\0\0\0\0", 8), "the input holds a NUL character at byte 4",
       std::string("A\0", 2)},
      {"UTF-32", std::string("A\0\0\0\0", 5),
       "the input is not valid UTF-32 at byte 4: its last character is cut off",
       std::string("A\0", 2)},
      {"ASCII", std::string("ab\0", 3), "the input holds a NUL character at byte 2",
       std::string("a\0b\0", 4)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.from) + ": " + c.err);
    const ToolRun run = tool({"convert", "-f", c.from, "-t", "UTF-16LE", "-"}, c.in);
    EXPECT_EQ(run.status, 2);
    // The whole message is compared, so extra words, such as the note on a cut-off character, must
    // appear exactly where the table has them.
    EXPECT_EQ(run.err, "kvarutil: convert: " + c.err + "\n");
    EXPECT_TRUE(run.out == c.out);
    // Rows about NUL are left out because iconv converts NUL like other characters, while the tool
    // refuses it.
    if (std::string(c.from) == "UTF-8" && c.err.find("NUL") == std::string::npos) {
      // Checks the table itself, not the tool. stoul stops at the first character that is not a
      // digit, so "2: its last character is cut off" gives 2.
      EXPECT_EQ(iconv_stop(c.in), std::stoul(c.err.substr(c.err.find(bad) + bad.size())));
    }
  }
}

// At least `size` bytes of mixed text, with characters of every width.
std::string mixed_text(size_t size) {
  // Whole words are added in turn, so no character is cut and the result may be a few bytes longer
  // than size. One cycle of the four words takes 6 + 6 + 7 + 5 = 24 bytes.
  std::string text;
  const char *words[] = {"ascii ", "\xC3\xA9t\xC3\xA9 ", "\xE4\xB8\x96\xE7\x95\x8C ",
                         "\xF0\x9F\x98\x80 "};
  for (size_t i = 0; text.size() < size; ++i) text += words[i % 4];
  return text;
}

TEST_F(ToolTest, ConvertFindsBadUtf8AnywhereInAPiece) {
  // The offsets below are measured in pieces of this size. If the tool read its input in pieces of
  // another size, the rows would still pass but would no longer test the piece boundaries.
  constexpr size_t kPiece = 1u << 20;
  // This text ends exactly at 2 * kPiece + 100, which is 87385 cycles of 24 bytes and two words of
  // 6. The last row can therefore add its cut-off character with nothing after it.
  const std::string text = mixed_text(2 * kPiece + 100);
  struct Case {
    size_t near;
    std::string bad;
  } cases[] = {
      {0, "\xC3\x28"},           // at the start of the first piece
      {kPiece / 2, "\xC0\x80"},  // the overlong NUL in the middle of it
      {kPiece - 1, "\xC3\x28"},  // a lead on the piece's last byte, its bad follower in the next
      {kPiece - 2, "\xED\xA0\x80"},    // an encoded surrogate across the end of the piece
      {kPiece + 5, "\x80"},            // early in the second piece: the offset counts the first
      {2 * kPiece + 100, "\xF0\x9F"},  // cut off at the end of the input
  };
  for (const Case &c : cases) {
    // Moves forward to the first byte of a character, because splitting one would create an
    // earlier fault than the intended one. kPiece - 2 is the last byte of a three-byte character,
    // so that row moves to kPiece - 1. At the end of the text, the index gives the terminating
    // NUL, which ends the loop.
    size_t at = c.near;
    while ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;  // a character boundary
    SCOPED_TRACE(std::to_string(at));
    const std::string input = text.substr(0, at) + c.bad + text.substr(at);
    const std::string source = home_.file("bad.txt");
    ASSERT_TRUE(kvtest::write_file(source, input));
    // Confirms with iconv that the fault lies where the test expects it, before the tool is held
    // to the same offset.
    EXPECT_EQ(iconv_stop(input), at);
    const ToolRun run = tool({"convert", "-f", "UTF-8", "-t", "UTF-16LE", source});
    EXPECT_EQ(run.status, 2);
    // Only the beginning is compared, since the row that is cut off at the end has more text after
    // the number.
    EXPECT_EQ(run.err.find("kvarutil: convert: the input is not valid UTF-8 at byte " +
                           std::to_string(at)),
              0u)
        << run.err;
    // The expected output comes from a separate run on the good part alone, given through standard
    // input.
    const ToolRun prefix = tool({"convert", "-f", "UTF-8", "-t", "UTF-16LE"}, text.substr(0, at));
    EXPECT_TRUE(run.out == prefix.out);  // everything before the bad byte is converted
  }
}

// The environment that makes glibc's allocator check, when a block is freed, that nothing was
// written past its end: the check of a heap overflow in a build without AddressSanitizer (which
// finds it itself, and must be the first library loaded). Empty when the build has it.
std::vector<std::string> allocator_check() {
#if defined(__SANITIZE_ADDRESS__)
  return {};
#else
  return {"LD_PRELOAD=libc_malloc_debug.so.0", "MALLOC_CHECK_=3"};
#endif
}

TEST_F(ToolTest, ConvertStreamsLargeInputAcrossPieceBoundaries) {
  // Over three pieces of input, with characters of every width straddling the piece boundaries:
  // the first piece ends one byte into a character, which the next piece gets in front.
  const std::string text = mixed_text((3u << 20) + 7);
  ASSERT_EQ(static_cast<unsigned char>(text[(1u << 20) - 1]) & 0xC0, 0xC0);
  const std::string source = home_.file("big.txt");
  ASSERT_TRUE(kvtest::write_file(source, text));
  for (const char *middle : {"UTF-16", "UTF-16BE", "UTF-16LE", "UTF-32"}) {
    SCOPED_TRACE(middle);
    const ToolRun there = tool({"convert", "--from", "UTF-8", "--to", middle, source}, "", nullptr,
                               allocator_check());
    ASSERT_EQ(there.status, 0) << there.err;
    const ToolRun back =
        tool({"convert", "--from", middle, "--to", "UTF-8"}, there.out, nullptr, allocator_check());
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(back.out == text);
  }
}

// Each set adds one key to what the file already holds. If two of them read the same old state and
// then both saved, the later save would drop the key of the earlier one, which the final listing
// would reveal.
TEST_F(ToolTest, ConcurrentSetsOnOneFileLoseNothing) {
  const std::string file = store(home_.path());
  std::vector<pid_t> children;
  kvtest::Gate gate;
  constexpr int kProcesses = 8;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(kvtest::spawn([&, i] {
      // The children wait here until the parent has started all eight, so that their runs overlap
      // instead of following one another.
      gate.wait();
      return tool({"settings", "set", file, "Concurrent", "key" + std::to_string(i),
                   std::to_string(i)})
          .status;
    }));
  }
  gate.release(kProcesses);
  // A child ends with the status of its own tool run, so a refused save is seen here and a lost
  // one in the listing below.
  for (pid_t child : children) EXPECT_EQ(kvtest::wait_exit(child), 0);
  const ToolRun list = tool({"settings", "list", file, "Concurrent"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Each key is looked for on its own, which keeps the check independent of the order of the
  // saves.
  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE(i);
    const std::string line =
        "Concurrent\tkey" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
    EXPECT_NE(list.out.find(line), std::string::npos) << list.out;
  }
}

// Starts `kvarutil settings watch --values` with `options` before its FILE, its standard output on
// `out` and, when `err` is not -1, its standard error on `err` (both closed here after the start).
pid_t start_watch(const std::vector<std::string> &options, const std::string &file, int out,
                  int err = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    std::vector<std::string> args{KVTEST_TOOL, "settings", "watch", "--values"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    // The pointers are taken only after args has its final size, because a growing vector may move
    // its strings and leave earlier pointers dangling.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(KVTEST_TOOL, argv.data());
    _exit(127);
  }
  // Leaves the child as the owner of these ends. Callers must not use or close them afterwards.
  close(out);
  if (err >= 0) close(err);
  return pid;
}

// `settings watch` runs until interrupted: it starts here with its output on a pipe, another
// process saves, and the lines it prints are read back. Saves are repeated until the first line
// comes, since the watch may not be set up yet when the first save lands.
TEST_F(ToolTest, WatchPrintsALineWhenAnotherProcessSaves) {
  const std::string file = store(home_.path());
  ASSERT_EQ(tool({"settings", "set", file, "S", "K", "0"}).status, 0);
  struct Row {
    std::vector<std::string> options;
    std::string changed, row_start;
  } rows[] = {
      {{}, file + "\tchanged\n", "S\tK\t"},
      {{"-z"}, file + std::string("\0changed\0", 9), std::string("S\0K\0", 4)},
  };
  int round = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(label(row.options));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t watcher = start_watch(row.options, file, out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string seen;
    for (int tries = 1; tries <= 50 && seen.find(row.changed + row.row_start) == std::string::npos;
         ++tries) {
      ASSERT_EQ(tool({"settings", "set", file, "S", "K", std::to_string(++round)}).status, 0);
      usleep(100000);
      char buffer[4096];
      for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        seen.append(buffer, static_cast<size_t>(n));
    }
    kill(watcher, SIGTERM);
    kvtest::wait_exit(watcher);
    close(out[0]);
    // The first line may report a save whose value the watch had read already, without a row.
    EXPECT_EQ(seen.rfind(row.changed, 0), 0u) << seen;
    EXPECT_NE(seen.find(row.changed + row.row_start), std::string::npos) << seen;
  }

  // Output to a pipe that nobody reads any more ends the watch by SIGPIPE at the next save.
  const std::string err = home_.file("watch-err");
  const pid_t orphan =
      start_watch({}, file, closed_pipe(), open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  int status = 0;
  for (int tries = 1; tries <= 50 && waitpid(orphan, &status, WNOHANG) == 0; ++tries) {
    ASSERT_EQ(tool({"settings", "set", file, "S", "K", std::to_string(++round)}).status, 0);
    usleep(100000);
  }
  if (kill(orphan, SIGKILL) == 0) waitpid(orphan, &status, 0);  // still watching: a failure
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
  EXPECT_EQ(kvtest::read_file(err), "");

  // A folder that cannot be watched is an error, said before any waiting.
  const ToolRun missing = tool({"settings", "watch", home_.path() + "/missing/x.xml"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot watch its folder"), std::string::npos) << missing.err;
}

// lock status names each settings file's lock and what holds it; settings --wait gives up on a live
// holder with status 2 and names it; after a holder is killed, a read takes its hold over.
TEST_F(ToolTest, LockStatusAndWaitNameTheHolder) {
  const std::string file = store(home_.path());
  const std::string unused = store(home_.path());
  ASSERT_EQ(tool({"settings", "set", file, "S", "k", "v"}).status, 0);
  const std::string lock =
      KvarUnixMutexImp::systemName(KvarSettings::formatMutexName(TStr(file.c_str()))).toUtf8();
  const auto status_line = [&](const std::string &state, const std::string &pid) {
    return file + "\t" + lock + "\t" + state + "\t" + pid + "\n";
  };
  EXPECT_EQ(tool({"lock", "status", file}).out, status_line("free", "-"));
  const std::string unusedLock = KvarSettings::formatMutexName(TStr(unused.c_str())).toUtf8();
  EXPECT_EQ(tool({"lock", "status", unused}).out, unused + "\t" + unusedLock + "\tmissing\t-\n");
  EXPECT_EQ(tool({"lock", "status", file, unused}).out,
            status_line("free", "-") + unused + "\t" + unusedLock + "\tmissing\t-\n");
  {
    kvtest::HeldElsewhere live(kvtest::Via::kMutex, lock);
    ASSERT_TRUE(live.holding());
    const std::string pid = std::to_string(live.pid());
    EXPECT_EQ(tool({"lock", "status", file}).out, status_line("held", pid));
    const ToolRun waited = tool({"settings", "--wait", "0.2", "get", file, "S", "k"});
    EXPECT_EQ(waited.status, 2);
    EXPECT_NE(waited.err.find("the lock " + lock + " is held by process " + pid), std::string::npos)
        << waited.err;
    EXPECT_EQ(tool({"settings", "--wait", "0.2", "set", file, "S", "k", "w"}).status, 2);
    EXPECT_EQ(tool({"settings", "--wait", "x", "get", file, "S", "k"}).status, 2);
    EXPECT_EQ(live.release(), 0);
  }
  {
    int fd = -1;  // a save through another name holds the file itself
    kvtest::HeldElsewhere other(
        [&] {
          struct flock saver =
              kvarutil_internal::one_byte(F_WRLCK, kvarutil_settings_file::kSaverByte);
          fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
          return fd >= 0 && fcntl(fd, F_OFD_SETLK, &saver) == 0;
        },
        [&] { return close(fd) == 0; });
    ASSERT_TRUE(other.holding());
    const ToolRun waited = tool({"settings", "--wait", "0.2", "set", file, "S", "k", "w"});
    EXPECT_EQ(waited.status, 2);
    EXPECT_NE(waited.err.find("the file is held by a save through another of its names"),
              std::string::npos)
        << waited.err;
    EXPECT_EQ(other.release(), 0);
  }
  {
    // A shared store's lock file, which every user's saves lock, held by another process.
    const std::string shared = store(home_.path());
    ASSERT_EQ(tool({"settings", "--shared", "set", shared, "S", "k", "v"}).status, 0);
    int fd = -1;
    kvtest::HeldElsewhere other(
        [&] {
          fd = open((shared + ".lock").c_str(), O_RDWR | O_CLOEXEC);
          return fd >= 0 && lockf(fd, F_LOCK, 0) == 0;
        },
        [&] { return close(fd) == 0; });
    ASSERT_TRUE(other.holding());
    const ToolRun waited =
        tool({"settings", "--shared", "--wait", "0.2", "set", shared, "S", "k", "w"});
    EXPECT_EQ(waited.status, 2);
    EXPECT_NE(waited.err.find("its lock file " + shared + ".lock is held by process " +
                              std::to_string(other.pid())),
              std::string::npos)
        << waited.err;
    EXPECT_EQ(other.release(), 0);
  }
  {
    sem_t *sem = sem_open(lock.c_str(), 0);
    ASSERT_NE(sem, SEM_FAILED);
    kvtest::HeldElsewhere bare([&] { return sem_wait(sem) == 0; },
                               [&] { return sem_post(sem) == 0; });
    ASSERT_TRUE(bare.holding());
    EXPECT_EQ(tool({"lock", "status", file}).out, status_line("held-elsewhere", "-"));
    EXPECT_EQ(bare.release(), 0);
    sem_close(sem);
  }
  kvtest::HeldElsewhere killed(kvtest::Via::kMutex, lock);
  ASSERT_TRUE(killed.holding());
  const std::string pid = std::to_string(killed.pid());
  kill(killed.pid(), SIGKILL);
  EXPECT_EQ(killed.release(), 128 + SIGKILL);
  EXPECT_EQ(tool({"lock", "status", file}).out, status_line("dead", pid));
  const ToolRun read = tool({"settings", "get", file, "S", "k"});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, "v\n");
  EXPECT_EQ(tool({"lock", "status", file}).out, status_line("free", "-"));
}

// lock status on a lock that another user made first (anybody may make files where semaphores
// are), or on a file there that is no semaphore: it says the store does not use it, and why.
// lock clean, in a folder of shared memory of its own: removes this user's locks that nobody
// holds or has open, keeps one held, and neither lists nor touches another user's; lock status
// --all lists what is left.
TEST_F(ToolTest, LockCleanRemovesUnusedOwnLocksAndLeavesAnotherUsers) {
  if (kvtest::second_user() == kvtest::kNoSecondUser) GTEST_SKIP() << kvtest::kNoSecondUserReason;
  const int code = kvtest::in_private_shm([&] {
    lock_uninit(lock_init("/unused", 0, 0));
    if (kvtest::run_as_unprivileged([] {
          lock_uninit(lock_init("/theirs", 0, 0));
          return 0;
        }) != 0)
      return 1;
    kvtest::HeldElsewhere held(kvtest::Via::kLockRecord, "/held");
    if (!held.holding()) return 2;
    const std::string pid = std::to_string(held.pid());
    const ToolRun all = tool({"lock", "status", "--all"});
    const ToolRun clean = tool({"lock", "clean"});
    const ToolRun after = tool({"lock", "status", "--all"});
    const ToolRun usage = tool({"lock", "status"});
    const std::string want[] = {
        "-\t/held\theld\t" + pid + "\n-\t/unused\tfree\t-\n",
        "-\t/held\tkept\tin use by process " + pid + "\n" + "-\t/unused\tremoved\t-\n",
        "-\t/held\theld\t" + pid + "\n"};
    const std::string got[] = {all.out, clean.out, after.out};
    for (int i = 0; i < 3; ++i) {
      if (got[i] == want[i]) continue;
      std::fprintf(stderr, "got:\n%swanted:\n%s", got[i].c_str(), want[i].c_str());
      return 3 + i;
    }
    if (usage.status != 2) return 6;
    return kvtest::sem_value("/theirs") == 1 &&
                   access(kvtest::table_file("/theirs").c_str(), F_OK) == 0 &&
                   kvtest::sem_value("/unused") == -1
               ? 0
               : 7;
  });
  if (code == kvtest::kNoPrivateShm)
    GTEST_SKIP() << "cannot mount a folder of shared memory of its own here";
  EXPECT_EQ(code, 0);
}

TEST_F(ToolTest, LockStatusSaysWhenTheLockIsNotThisUsers) {
  const uid_t uid = kvtest::second_user();
  if (uid == kvtest::kNoSecondUser) GTEST_SKIP() << kvtest::kNoSecondUserReason;
  struct Case {
    const char *what;
    std::function<bool(const std::string &lock)> plant;  // run as nobody
    std::string state, why;
  } cases[] = {
      {"a semaphore of another user",
       [](const std::string &lock) { return kvtest::make_bare_semaphore(lock, 0644, 0u); },
       "refused", "it belongs to user " + std::to_string(uid) + ", not this user"},
      {"an empty file",
       [](const std::string &lock) { return kvtest::write_file(kvtest::semaphore_file(lock), ""); },
       "unusable", "what is at its name is no semaphore"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = store(home_.path());
    const std::string lock =
        KvarUnixMutexImp::systemName(KvarSettings::formatMutexName(TStr(file.c_str()))).toUtf8();
    ASSERT_EQ(kvtest::run_as_unprivileged([&] { return c.plant(lock) ? 0 : 1; }), 0);
    const ToolRun status = tool({"lock", "status", file});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, file + "\t" + lock + "\t" + c.state + "\t-\n");
    EXPECT_NE(status.err.find("the lock " + lock + " is not used: " + c.why), std::string::npos)
        << status.err;
    EXPECT_EQ(tool({"settings", "--wait", "1", "set", file, "S", "k", "v"}).status, 0);
    kvtest::remove_tree(kvtest::semaphore_file(lock));
  }
}
