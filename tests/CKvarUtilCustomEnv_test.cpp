// SPDX-License-Identifier: MIT
#include "kvarutil/CKvarUtilCustomEnv.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/str_record.h"
#include "support/temp_dir.h"

namespace {

// Tests how CKvarUtilCustomEnv picks a lookup file from two environment variables, finds a key's
// value in its XML and expands the $ references in that value. A test sets the variables, builds
// an object and asks it for values: the first request for a non-empty key loads the file, and
// loadConfigFile loads it again on demand. The fixture supplies a temporary file and keeps the
// thin-client variable unset, so that the custom file decides.
constexpr const char *kThin = "BRENMOOR_KVAR_THINCLIENT_ENV";
constexpr const char *kCustom = "BRENMOOR_KVAR_CUSTOM_ENV";

using kvtest::text;

// Element order matters here: keys repeated in the second Mac block show what a later block does
// to an earlier value, while TWICE repeats within one block. The XML declaration has to be the
// very first text, so nothing may stand between the opening parenthesis and it.
const char kLookupFile[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- comments may stand between elements -->
<KVARCUSTOMENV>
  <PLATFORM OS="Win"><KEY ID="ONLY_WIN"><STRING>C:\win</STRING></KEY></PLATFORM>
  <PLATFORM OS="mac"><KEY ID="LOWER_MAC"><STRING>/lower</STRING></KEY></PLATFORM>
  <PLATFORM><KEY ID="NO_OS"><STRING>/no-os</STRING></KEY></PLATFORM>
  <PLATFORM OS="Mac">
    <KEY ID="LATER_BLOCK"><STRING>/first-block</STRING></KEY>
    <KEY ID="TWICE"><STRING>/first-key</STRING></KEY>
    <KEY ID="TWICE"><STRING>/second-key</STRING></KEY>
    <KEY ID="EMPTY_LATER"><STRING>/kept</STRING></KEY>
    <KEY ID="NO_STRING_FIRST"></KEY>
    <KEY ID="NO_STRING_FIRST"><STRING>/after-empty-key</STRING></KEY>
    <KEY><STRING>/no-id</STRING></KEY>
    <KEY ID="SPACES"><STRING>  /padded  </STRING></KEY>
    <KEY ID="ENTITIES"><STRING>/a&amp;b&#x41;</STRING></KEY>
    <KEY ID="COMMENT_FIRST"><STRING><!-- c -->/hidden</STRING></KEY>
    <KEY ID="UTF8"><STRING>/Users/José</STRING></KEY>
  </PLATFORM>
  <PLATFORM OS="Mac">
    <KEY ID="LATER_BLOCK"><STRING>/second-block</STRING></KEY>
    <KEY ID="EMPTY_LATER"><STRING></STRING></KEY>
  </PLATFORM>
</KVARCUSTOMENV>
)";

// A custom-environment file in a temporary folder, named by the custom-environment variable.
class CustomEnvFile : public testing::Test {
 protected:
  // Only the first call sets the variable; later calls replace the content under the same path. If
  // the write fails, the ASSERT ends this helper alone and the calling test runs on.
  void use(const std::string &content) {
    ASSERT_TRUE(kvtest::write_file(file_, content));
    if (!custom_) custom_ = std::make_unique<kvtest::EnvVar>(kCustom, file_.c_str());
  }
  // Declared first because file_ is built from it; it is also destroyed last, after the variable
  // that names a path inside it.
  kvtest::TempDir dir_{"kvtest-customenv"};
  std::string file_ = dir_.file("env.xml");
  // Null stands for an unset variable. Even an empty value would make the thin-client side decide,
  // and the custom file would not be used.
  kvtest::EnvVar no_thin_{kThin, nullptr};
  std::unique_ptr<kvtest::EnvVar> custom_;
};

}  // namespace

TEST(CustomEnvTest, ConstructionReadsNothing) {
  kvtest::EnvVar custom(kCustom, "/nonexistent/env.xml");
  CKvarUtilCustomEnv env;
  EXPECT_TRUE(env.mbLoadPending);
  EXPECT_FALSE(env.mbLoaded);
  EXPECT_FALSE(env.mbThinClient);
  // -1 means no load was tried; loading this missing file would have left 3.
  EXPECT_EQ(env.mLoadStatus, -1);
  EXPECT_EQ(text(env.mPlatform), "Mac");
  EXPECT_TRUE(env.getStringValue(TStr("")).isEmpty());
  EXPECT_TRUE(env.mbLoadPending) << "an empty key must not trigger the load";
}

// Status 0 means loaded, 1 that neither variable is set, 2 that the thin-client file failed and 3
// that the custom file failed. There is no fallback from the first file to the second: a missing
// thin-client file beside a good custom one gives 2, not 0.
TEST(CustomEnvTest, LoadStatusFollowsTheVariables) {
  kvtest::TempDir dir("kvtest-customenv");
  const std::string good = dir.file("good.xml"), bad = dir.file("bad.xml"),
                    missing = dir.file("missing.xml");
  ASSERT_TRUE(kvtest::write_file(good, "<KVARCUSTOMENV/>"));
  // The element is never closed, so the file can be read but not parsed.
  ASSERT_TRUE(kvtest::write_file(bad, "<KVARCUSTOMENV>"));
  // A FIFO without a writer: opening it to read would wait for one for ever.
  const std::string fifo = dir.file("fifo");
  // Mode 0600 lets the owner open it, so a refusal comes from its type and not from its
  // permissions.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char *label;
    const char *thin, *custom;
    int status;
    bool loaded, thinClient;
  } cases[] = {
      {"neither set", nullptr, nullptr, 1, false, false},
      {"custom file", nullptr, good.c_str(), 0, true, false},
      {"thin-client file", good.c_str(), nullptr, 0, true, true},
      {"thin wins over custom", good.c_str(), bad.c_str(), 0, true, true},
      {"missing thin file decides alone", missing.c_str(), good.c_str(), 2, false, false},
      {"thin file not XML", bad.c_str(), nullptr, 2, false, false},
      {"thin set but empty", "", good.c_str(), 2, false, false},
      {"custom file missing", nullptr, missing.c_str(), 3, false, false},
      {"custom file not XML", nullptr, bad.c_str(), 3, false, false},
      {"custom file is a folder", nullptr, dir.path().c_str(), 3, false, false},
      {"custom file is a FIFO", nullptr, fifo.c_str(), 3, false, false},
      {"thin-client file is a FIFO", fifo.c_str(), good.c_str(), 2, false, false},
      {"custom file is a device", nullptr, "/dev/null", 3, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Scoped to one pass, so no case sees the variables of the case before it.
    kvtest::EnvVar thin(kThin, c.thin), custom(kCustom, c.custom);
    CKvarUtilCustomEnv env;
    EXPECT_EQ(env.loadConfigFile(), c.status);
    EXPECT_EQ(env.mLoadStatus, c.status);
    // A failed load clears this flag too, so it tells whether a load was tried, not whether it
    // worked.
    EXPECT_FALSE(env.mbLoadPending);
    EXPECT_EQ(env.mbLoaded, c.loaded);
    EXPECT_EQ(env.mbThinClient, c.thinClient);
  }
}

// All keys are asked of one object, so an earlier lookup must not disturb a later one. In
// ENTITIES, &amp; becomes & and &#x41; is hexadecimal 41, the letter A, which turns /a&amp;b&#x41;
// into /a&bA.
TEST_F(CustomEnvFile, LookupScansBlocksAndKeysInDocumentOrder) {
  use(kLookupFile);
  CKvarUtilCustomEnv env;
  struct Case {
    const char *key, *want;
  } cases[] = {
      {"ONLY_WIN", ""},                         // other platform
      {"LOWER_MAC", ""},                        // "OS" compares exactly
      {"NO_OS", ""},                            // block without "OS" skipped
      {"LATER_BLOCK", "/second-block"},         // the last matching block wins
      {"TWICE", "/first-key"},                  // within a block the first key decides
      {"EMPTY_LATER", "/kept"},                 // an empty STRING keeps the earlier value
      {"NO_STRING_FIRST", "/after-empty-key"},  // a key without STRING does not end the scan
      {"SPACES", "  /padded  "},                // white space stays
      {"ENTITIES", "/a&bA"},                    // entities and character references decoded
      {"COMMENT_FIRST", ""},                    // first content is not character data
      {"UTF8", "/Users/Jos\xC3\xA9"},
      {"MISSING", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(text(env.getStringValue(TStr(c.key))), c.want);
  }
  // The first getStringValue in the loop did the load; the test never calls loadConfigFile.
  EXPECT_TRUE(env.mbLoaded);
  EXPECT_EQ(env.mLoadStatus, 0);
}

// Well-formed XML loads with status 0 whatever its elements are; structure counts only at lookup.
// The files have, in turn, a wrong root, a KEY outside any PLATFORM, and no content.
TEST_F(CustomEnvFile, WrongStructureGivesEmptyValues) {
  const char *files[] = {
      "<OTHER><PLATFORM OS=\"Mac\"><KEY ID=\"K\"><STRING>/v</STRING></KEY></PLATFORM></OTHER>",
      "<KVARCUSTOMENV><KEY ID=\"K\"><STRING>/v</STRING></KEY></KVARCUSTOMENV>",
      "<KVARCUSTOMENV/>",
  };
  for (const char *file : files) {
    SCOPED_TRACE(file);
    use(file);
    CKvarUtilCustomEnv env;
    EXPECT_EQ(env.loadConfigFile(), 0);
    EXPECT_TRUE(env.getStringValue(TStr("K")).isEmpty());
  }
}

TEST_F(CustomEnvFile, ScanFollowsSiblingsWhateverTheirNames) {
  use("<KVARCUSTOMENV><OTHER OS=\"Mac\"><KEY ID=\"A\"><STRING>/skipped</STRING></KEY></OTHER>"
      "<PLATFORM OS=\"Win\"/><OTHER OS=\"Mac\"><NOTKEY "
      "ID=\"A\"><STRING>/sibling</STRING></NOTKEY></OTHER>"
      "</KVARCUSTOMENV>");
  CKvarUtilCustomEnv env;
  // The scan of blocks starts at the first "PLATFORM"; the keys' scan at the first "KEY" child,
  // which the second OTHER block lacks.
  EXPECT_TRUE(env.getStringValue(TStr("A")).isEmpty());
  // Now KEY B starts the scan of keys, which moves on to its sibling ANY and matches on the ID
  // alone. In the same way the Win PLATFORM starts the scan of blocks, which goes on to OTHER
  // because its OS is Mac.
  use("<KVARCUSTOMENV><PLATFORM OS=\"Win\"/><OTHER OS=\"Mac\"><KEY ID=\"B\"/><ANY "
      "ID=\"A\"><STRING>/sibling</STRING></ANY>"
      "</OTHER></KVARCUSTOMENV>");
  // The object already holds the earlier content and would not read the file again by itself.
  EXPECT_EQ(env.loadConfigFile(), 0);
  EXPECT_EQ(text(env.getStringValue(TStr("A"))), "/sibling");
}

TEST_F(CustomEnvFile, ReloadReplacesAndAFailedReloadUnloads) {
  use("<KVARCUSTOMENV><PLATFORM OS=\"Mac\"><KEY "
      "ID=\"K\"><STRING>/one</STRING></KEY></PLATFORM></KVARCUSTOMENV>");
  CKvarUtilCustomEnv env;
  EXPECT_EQ(text(env.getStringValue(TStr("K"))), "/one");
  ASSERT_TRUE(
      kvtest::write_file(file_,
                         "<KVARCUSTOMENV><PLATFORM OS=\"Mac\"><KEY ID=\"K\"><STRING>/two</STRING>"
                         "</KEY></PLATFORM></KVARCUSTOMENV>"));
  EXPECT_EQ(text(env.getStringValue(TStr("K"))), "/one") << "the file is read once";
  EXPECT_EQ(env.loadConfigFile(), 0);
  EXPECT_EQ(text(env.getStringValue(TStr("K"))), "/two");
  ASSERT_TRUE(kvtest::write_file(file_, "not xml"));
  // The failed reload also drops the content of the last good load, so K gives an empty value and
  // not /two.
  EXPECT_EQ(env.loadConfigFile(), 3);
  EXPECT_FALSE(env.mbLoaded);
  EXPECT_TRUE(env.getStringValue(TStr("K")).isEmpty());
}

// A name runs from the $ to the next slash or the end, so $HOME.bak and $A$B are single names. A
// found value replaces its reference wherever that text occurs: in $HOMEX/$HOME, HOMEX is reported
// and left, then $HOME is replaced inside $HOMEX as well, giving /Users/annX//Users/ann.
TEST_F(CustomEnvFile, ExpandsReferencesToEnvironmentVariables) {
  struct Case {
    const char *value, *want, *printed;
  } cases[] = {
      {"$HOME/Logs", "/Users/ann/Logs", ""},
      {"$HOME", "/Users/ann", ""},
      {"$NOPE/x", "$NOPE/x", "Environment variable NOPE could not be found\n"},
      {"abc$", "abc$", ""},
      {"a$/b", "a$/b", "Environment variable  could not be found\n"},
      {"$HOME.bak/x", "/dotted/x", ""},
      {"$HOMEX/$HOME", "/Users/annX//Users/ann", "Environment variable HOMEX could not be found\n"},
      {"/Users/Jos\xC3\xA9/$HOME", "/Users/Jos\xC3\xA9//Users/ann", ""},
      {"$EMPTY/x", "/x", ""},
      {"$ONLYEMPTY", "", ""},
      {"$A$B/c", "/ab/c", ""},
      {"x/$NOPE", "x/$NOPE", "Environment variable NOPE could not be found\n"},
      {"$A=B/x", "$A=B/x", "Environment variable A=B could not be found\n"},
  };
  // A holds B=C, so its environment entry reads A=B=C. A lookup of the name A=B that only compared
  // the start of entries would wrongly find C.
  kvtest::EnvVar home("HOME", "/Users/ann"), dotted("HOME.bak", "/dotted"), nope("NOPE", nullptr),
      homex("HOMEX", nullptr), empty("EMPTY", ""), onlyEmpty("ONLYEMPTY", ""), ab("A$B", "/ab"),
      a("A", "B=C");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // None of the values contains < or &, so they can go into the XML unescaped.
    use(std::string("<KVARCUSTOMENV><PLATFORM OS=\"Mac\"><KEY ID=\"K\"><STRING>") + c.value +
        "</STRING></KEY></PLATFORM></KVARCUSTOMENV>");
    CKvarUtilCustomEnv env;
    std::string got;
    // The message is printed during the lookup, so the lookup itself has to run inside the
    // capture. Comparing the whole output also proves that a missing name is reported just once.
    const std::string printed =
        kvtest::capture_stdout([&] { got = text(env.getStringValue(TStr("K"))); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(printed, c.printed);
  }
}

// Replacing $LOOP brings in two new references and replacing $GROW one, so the references never
// run out. The exact result is left open; the lookup must return, with a bounded text that is not
// empty.
TEST_F(CustomEnvFile, SelfReferenceEndsTheExpansion) {
  kvtest::EnvVar loop("LOOP", "$LOOP/$LOOP"), grow("GROW", "x$GROW");
  for (const char *value : {"$LOOP", "$GROW", "$LOOP/$GROW"}) {
    SCOPED_TRACE(value);
    use(std::string("<KVARCUSTOMENV><PLATFORM OS=\"Mac\"><KEY ID=\"K\"><STRING>") + value +
        "</STRING></KEY></PLATFORM></KVARCUSTOMENV>");
    CKvarUtilCustomEnv env;
    std::string got;
    kvtest::capture_stdout([&] { got = text(env.getStringValue(TStr("K"))); });
    EXPECT_FALSE(got.empty());
    // The limit is 4194304 bytes. If each round replaced all references, $LOOP would grow from 5
    // to 11 to 23 bytes and pass it in round 20.
    EXPECT_LT(got.size(), 4u << 20);
  }
}

TEST(CustomEnvTest, FindStringCountsCharacters) {
  struct Case {
    const char *text, *pattern;
    int start, want;
  } cases[] = {
      {"abcabc", "bc", 2, 4},
      {"abc", "abcd", 0, -1},
      {"abc", "c", 3, -1},
      {"abc", "", 0, -1},
      {"", "a", 0, -1},
      {"abc", "a", -3, 0},
      {"abc", "c", 2, 2},
      {"abc", "a", 4, -1},
      {"\xC3\xA9"
       "a\xC3\xA9"
       "b",
       "\xC3\xA9"
       "b",
       0, 2},  // positions in characters, not bytes
      {"\xC3\xA9"
       "ab",
       "b", 1, 2},
      // Bytes that are not UTF-8: the first character holds the second byte of the occurrence.
      {"\xC3\xA9\xA9"
       "b",
       "\xA9\xA9", 0, -1},
      {"\xC3\xA9\xA9"
       "b",
       "\xA9"
       "b",
       0, 1},
      {"a\xC3\xA9", "a\xC3", 0, -1},  // an occurrence that ends inside a character
  };
  CKvarUtilCustomEnv env;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern + " from " + std::to_string(c.start));
    EXPECT_EQ(env.findString(TStr(c.text), TStr(c.pattern), c.start), c.want);
  }
  EXPECT_EQ(env.findString(TStr(), TStr("a"), 0), -1);
}

TEST(CustomEnvTest, FindStringInPeriodicTextAnswersAsACharacterSearch) {
  // Texts of one short unit repeated, and patterns of the unit repeated with one other character
  // at either end, as characters of one to three bytes; the reference searches the characters.
  const std::vector<std::string> alphabet = {"a", "b", "\xC3\xA9", "\xE2\x82\xAC"};
  std::mt19937 random(5);
  CKvarUtilCustomEnv env;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> unit(1 + random() % 3), text, pattern;
    for (std::string &c : unit) c = alphabet[random() % alphabet.size()];
    for (size_t n = random() % 40; n > 0; --n) text.insert(text.end(), unit.begin(), unit.end());
    for (size_t n = random() % 8; n > 0; --n) pattern.insert(pattern.end(), unit.begin(), unit.end());
    const std::string other = alphabet[random() % alphabet.size()];
    if (random() % 2 == 0) {
      pattern.push_back(other);
    } else {
      pattern.insert(pattern.begin(), other);
    }
    if (!text.empty() && random() % 2 == 0) text[random() % text.size()] = other;
    const int start = static_cast<int>(random() % (text.size() + 2)) - 1;
    auto join = [](const std::vector<std::string> &chars) {
      std::string bytes;
      for (const std::string &c : chars) bytes += c;
      return bytes;
    };
    SCOPED_TRACE(join(text) + " / " + join(pattern) + " from " + std::to_string(start));
    const auto from = text.begin() + std::min<long>(std::max(start, 0), text.size());
    const auto hit = std::search(from, text.end(), pattern.begin(), pattern.end());
    const int want = text.empty() || hit == text.end() ? -1 : static_cast<int>(hit - text.begin());
    ASSERT_EQ(env.findString(TStr(join(text).c_str()), TStr(join(pattern).c_str()), start), want);
  }
}
