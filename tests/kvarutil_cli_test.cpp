// End-to-end tests of the kvarutil command-line tool: the built program runs as a real process with
// HOME in a temporary folder.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/KvarSettings.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace {

struct ToolRun {
  int status;
  std::string out, err;
};

// Runs the tool with `args`, feeding `input` on standard input (from a file, so that large input
// cannot block the pipes).
ToolRun tool(const std::vector<std::string> &args, const std::string &input = "") {
  kvtest::TempDir io("kvtest-cli-io");
  const std::string in = io.file("in"), out = io.file("out"), err = io.file("err");
  kvtest::write_file(in, input);
  pid_t pid = fork();
  if (pid == 0) {
    const int fds[3] = {open(in.c_str(), O_RDONLY), open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                        open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    for (int i = 0; i < 3; ++i) dup2(fds[i], i);
    std::vector<char *> argv{const_cast<char *>(KVTEST_TOOL)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(KVTEST_TOOL, argv.data());
    _exit(127);
  }
  const int status = kvtest::wait_exit(pid);
  return {status, kvtest::read_file(out), kvtest::read_file(err)};
}

class ToolTest : public testing::Test {
 protected:
  // A settings file name of this test's own (the store's lock is named after the base name), whose
  // lock semaphore is removed when the test ends.
  std::string store(const std::string &folder) {
    const std::string name = kvtest::unique_name("cli") + ".xml";
    stores_.push_back(name);
    return folder.empty() ? name : folder + "/" + name;
  }
  ~ToolTest() override {
    for (const std::string &name : stores_) sem_unlink(KvarSettings::formatMutexName(TStr(name.c_str())).toUtf8());
  }
  std::vector<std::string> stores_;
  kvtest::TempDir home_{"kvtest-cli-home"};
  kvtest::EnvVar home_var_{"HOME", home_.path().c_str()};
  kvtest::EnvVar thin_{"BRENMOOR_KVAR_THINCLIENT_ENV", nullptr};
  kvtest::EnvVar custom_{"BRENMOOR_KVAR_CUSTOM_ENV", nullptr};
  std::string settings_ = home_.path() + "/Kvar/";
};

}  // namespace

TEST_F(ToolTest, InvocationsGiveTheirOutputAndStatus) {
  const std::string file = store(home_.path());
  const std::string folder = home_.path();
  const std::string notxml = store(home_.path());
  ASSERT_TRUE(kvtest::write_file(notxml, "this is not XML"));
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
      {{"settings", "set", file, "General", "Width", "640"}, 0, "", ""},
      {{"settings", "set", file, "General", "Title", "a b & <c>"}, 0, "", ""},
      {{"settings", "set", file, "View", "Zoom", "2"}, 0, "", ""},
      {{"settings", "get", file, "General", "Width"}, 0, "640\n", ""},
      {{"settings", "get", file, "General", "Title"}, 0, "a b & <c>\n", ""},
      {{"settings", "list", file}, 0, "General\tTitle\ta b & <c>\nGeneral\tWidth\t640\nView\tZoom\t2\n", ""},
      {{"settings", "list", file, "View"}, 0, "View\tZoom\t2\n", ""},
      {{"settings", "sections", file}, 0, "General\nView\n", ""},
      {{"settings", "get", file, "General", "Height"}, 1, "", "no such setting"},
      {{"settings", "list", file, "Missing"}, 1, "", "no such section"},
      {{"settings", "remove", file, "General", "Height"}, 1, "", "no such setting"},
      {{"settings", "remove", file, "General", "Title"}, 0, "", ""},
      {{"settings", "remove", file, "View"}, 0, "", ""},
      {{"settings", "list", file}, 0, "General\tWidth\t640\n", ""},
      {{"settings", "remove", file, "General", "Width"}, 2, "", "the last setting cannot be removed"},
      {{"settings", "remove", file, "General"}, 2, "", "the last setting cannot be removed"},
      {{"settings", "get", file, "General", "Width"}, 0, "640\n", ""},
      {{"settings", "get", home_.file("missing.xml"), "A", "B"}, 1, "", "no such settings file"},
      {{"settings", "get", notxml, "A", "B"}, 2, "", "not a settings file"},
      {{"settings", "get", folder, "A", "B"}, 2, "", "is a folder"},
      {{"settings", "set", file, "Bad/Name", "K", "v"}, 2, "", "hold no '/'"},
      {{"settings", "set", file, "S", "K"}, 2, "", "usage: kvarutil settings"},
      {{"settings", "frobnicate", file}, 2, "", "usage: kvarutil settings"},
      {{"convert", "--from", "EBCDIC", "--to", "UTF-8"}, 2, "", "unknown encoding 'EBCDIC'"},
      {{"convert", "--from", "UTF-8"}, 2, "", "usage: kvarutil convert"},
      {{"convert", "--from", "UTF-8", "--to", "UTF-8", home_.file("missing.txt")}, 2, "", "No such file"},
      {{"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
      {{}, 2, "", "usage: kvarutil COMMAND"},
  };
  for (const Case &c : cases) {
    std::string label;
    for (const std::string &a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    const ToolRun run = tool(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.err, "");
    }
  }
}

TEST_F(ToolTest, EveryCommandHasHelp) {
  for (const char *command : {"settings", "locations", "locale", "convert", "split-args", "version"}) {
    SCOPED_TRACE(command);
    const ToolRun run = tool({command, "--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(std::string("usage: kvarutil ") + command), std::string::npos) << run.out;
  }
  const ToolRun run = tool({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("usage: kvarutil COMMAND"), std::string::npos);
}

TEST_F(ToolTest, BareFileNamesLiveInTheUserSettingsFolder) {
  const std::string prefs = store("");
  EXPECT_EQ(tool({"settings", "set", prefs, "General", "Width", "640"}).status, 0);
  EXPECT_NE(kvtest::read_file(settings_ + prefs).find("<Data Key=\"Width\">640</Data>"), std::string::npos);
  EXPECT_EQ(tool({"settings", "get", prefs, "General", "Width"}).out, "640\n");
  const ToolRun locations = tool({"locations", "--locale", "fr-fr"});
  EXPECT_EQ(locations.status, 0);
  EXPECT_NE(locations.out.find("KVAR_USER_SETTINGS_FILE_LOCATION\t" + settings_ + "\n"), std::string::npos);
  EXPECT_NE(locations.out.find("KVAR_COMMON_LOCALIZED_DATA_LOCATION\t/Library/Frameworks/Kvar.framework/Versions/31a/"
                               "Resources/fr_FR/\n"),
            std::string::npos);
  EXPECT_NE(locations.out.find("CUSTOM_ENVIRONMENT\t1 "), std::string::npos);
  kvtest::EnvVar no_home("HOME", nullptr);
  const ToolRun homeless = tool({"settings", "get", prefs, "General", "Width"});
  EXPECT_EQ(homeless.status, 2);
  EXPECT_NE(homeless.err.find("no user-settings folder"), std::string::npos);
}

TEST_F(ToolTest, ConvertsBetweenTheSixEncodings) {
  struct Case { const char *from, *to; std::string in, out; } cases[] = {
      {"UTF-8", "UTF-16LE", "AB", std::string("A\0B\0", 4)},
      {"UTF-8", "UTF-16BE", "\xF0\x9F\x98\x80", std::string("\xD8\x3D\xDE\x00", 4)},
      {"UTF-8", "UTF-16", "A", std::string("\xFF\xFE" "A\0", 4)},
      {"UTF-8", "UTF-16", "", ""},
      {"UTF-8", "UTF-32", "\xC3\xA9", std::string("\xE9\0\0\0", 4)},
      {"UTF-8", "ASCII", "h\xC3\xA9", "h?"},
      {"ASCII", "UTF-8", "h\xE9", "h?"},
      {"UTF-16", "UTF-8", std::string("\xFE\xFF\0A", 4), "A"},
      {"UTF-16", "UTF-8", std::string("\xFF\xFE" "A\0", 4), "A"},
      {"UTF-16", "UTF-8", std::string("A\0", 2), "A"},
      {"utf-16le", "utf8", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
      {"UTF-32", "UTF-16BE", std::string("\x00\xF6\x01\x00", 4), std::string("\xD8\x3D\xDE\x00", 4)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const ToolRun run = tool({"convert", "--from", c.from, "--to", c.to}, c.in);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

TEST_F(ToolTest, ConvertRefusesInvalidInput) {
  struct Case { const char *from, *to; std::string in, err; } cases[] = {
      {"UTF-16BE", "UTF-8", std::string("\xDC\x00", 2), "not valid"},        // unpaired low surrogate
      {"UTF-16LE", "UTF-8", std::string("A\0\x3D\xD8", 4), "not valid"},    // high surrogate at the end
      {"UTF-16LE", "UTF-8", std::string("A\0B", 3), "not valid"},           // half a unit at the end
      {"UTF-8", "UTF-16LE", "ab\xF0\x9F", "not valid"},                      // cut-off sequence at the end
      {"UTF-8", "UTF-16LE", "\xED\xA0\x80", "cannot represent"},             // a surrogate code point
      {"UTF-8", "UTF-16LE", std::string("a\0b", 3), "NUL character"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    const ToolRun run = tool({"convert", "--from", c.from, "--to", c.to}, c.in);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

TEST_F(ToolTest, ConvertStreamsLargeInputAcrossPieceBoundaries) {
  // Over three pieces of input, with characters of every width straddling the piece boundaries.
  std::string text;
  const char *words[] = {"ascii ", "\xC3\xA9t\xC3\xA9 ", "\xE4\xB8\x96\xE7\x95\x8C ", "\xF0\x9F\x98\x80 "};
  for (size_t i = 0; text.size() < (3u << 20) + 7; ++i) text += words[i % 4];
  const std::string source = home_.file("big.txt");
  ASSERT_TRUE(kvtest::write_file(source, text));
  for (const char *middle : {"UTF-16", "UTF-16BE", "UTF-16LE", "UTF-32"}) {
    SCOPED_TRACE(middle);
    const ToolRun there = tool({"convert", "--from", "UTF-8", "--to", middle, source});
    ASSERT_EQ(there.status, 0) << there.err;
    const ToolRun back = tool({"convert", "--from", middle, "--to", "UTF-8"}, there.out);
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(back.out == text);
  }
}

TEST_F(ToolTest, ConcurrentSetsOnOneFileLoseNothing) {
  const std::string file = store(home_.path());
  std::vector<pid_t> children;
  kvtest::Gate gate;
  constexpr int kProcesses = 8;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(kvtest::spawn([&, i] {
      gate.wait();
      return tool({"settings", "set", file, "Concurrent", "key" + std::to_string(i), std::to_string(i)}).status;
    }));
  }
  gate.release(kProcesses);
  for (pid_t child : children) EXPECT_EQ(kvtest::wait_exit(child), 0);
  const ToolRun list = tool({"settings", "list", file, "Concurrent"});
  ASSERT_EQ(list.status, 0) << list.err;
  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE(i);
    const std::string line = "Concurrent\tkey" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
    EXPECT_NE(list.out.find(line), std::string::npos) << list.out;
  }
}
