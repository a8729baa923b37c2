// SPDX-License-Identifier: MIT
// The settings document: reading, pending changes, committing, printing and the preconditions.
// Files, locks and several processes are in KvarSettings_persistence_test.cpp.
#include "kvarutil/KvarSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/assert_reports.h"
#include "support/child.h"
#include "support/settings_support.h"
#include "support/str_record.h"
#include "support/temp_dir.h"

namespace {

using kvtest::listing;
using kvtest::listing_of_text;
using kvtest::read_file;
using kvtest::SettingsFile;
using kvtest::write_file;

// Saves are expected to start with these bytes, so the expected contents in this suite are built
// on it. A document read without a declaration, or with only a comment first, gets it too when it
// is written back.
const char kDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

using kvtest::text;

std::string value_of(const KvarSettings &s, const char *name, const char *key) {
  // Starts with a value no test expects, so a getData() that returns true without writing to its
  // output shows up as "stale".
  TStr value("stale");
  if (!s.getData(TStr(name), TStr(key), value)) return "<none>";
  return value.toUtf8();
}

// A store opened on a file holding `text`.
struct Opened {
  // Declared before the store, so it is constructed first and destroyed last: the store is gone
  // before its file is.
  SettingsFile file;
  KvarSettings settings;
  bool loaded;
  // The result of open() is kept instead of asserted, because gtest's ASSERT macros cannot be used
  // in a constructor and because some documents here are meant to be refused. Tests that need a
  // loaded store assert `loaded` themselves.
  explicit Opened(const std::string &text) {
    write_file(file.path(), text);
    loaded = settings.open(TPath(file.path().c_str()));
  }
  // Saves over the file that was opened, so the store reads that file again and applies its
  // pending changes to what it finds there.
  bool save() { return settings.save(TPath(file.path().c_str())); }
  std::string content() const { return read_file(file.path()); }
};

// The new key lands after the existing one although "Height" sorts before "Width": a commit
// appends to the section and does not sort what the file already holds. Layout and declaration are
// part of the expectation, so a change to the printer's indentation fails here first.
TEST(KvarSettingsFormat, WorkedExampleComesOutByteForByte) {
  Opened o(
      std::string(kDecl) +
      "<KvarSettings>\n    <Section Name=\"General\">\n        <Data Key=\"Width\">640</Data>\n"
      "    </Section>\n</KvarSettings>\n");
  ASSERT_TRUE(o.loaded);
  ASSERT_TRUE(o.settings.setData("General", "Height", "480"));
  ASSERT_TRUE(o.save());
  EXPECT_EQ(o.content(), std::string(kDecl) +
                             "<KvarSettings>\n"
                             "    <Section Name=\"General\">\n"
                             "        <Data Key=\"Width\">640</Data>\n"
                             "        <Data Key=\"Height\">480</Data>\n"
                             "    </Section>\n"
                             "</KvarSettings>\n");
}

// The sets are made as b/y, a/z, b/x and come out as a/z, b/x, b/y. A commit walks its changes in
// the byte order of "section/key", and since the document starts empty, that order decides both
// the order of the sections and that of the keys in them.
TEST(KvarSettingsFormat, NewSectionsAndSettingsFollowCompositeKeyOrderAndValuesAreEscaped) {
  SettingsFile file;
  KvarSettings s;
  ASSERT_TRUE(s.open(TPath(file.path().c_str())));
  s.setData("b", "y", "2");
  s.setData("a", "z", "<&>\"");
  s.setData("b", "x", " keeps  spaces ");
  ASSERT_TRUE(s.save(TPath(file.path().c_str())));
  EXPECT_EQ(read_file(file.path()), std::string(kDecl) +
                                        "<KvarSettings>\n"
                                        "    <Section Name=\"a\">\n"
                                        "        <Data Key=\"z\">&lt;&amp;&gt;\"</Data>\n"
                                        "    </Section>\n"
                                        "    <Section Name=\"b\">\n"
                                        "        <Data Key=\"x\"> keeps  spaces </Data>\n"
                                        "        <Data Key=\"y\">2</Data>\n"
                                        "    </Section>\n"
                                        "</KvarSettings>\n");
  // Reads the written text back, so the escaping is checked in both directions: &lt;&amp;&gt; must
  // come back as the three characters that were set, and the spaces around and inside a value must
  // survive.
  EXPECT_EQ(listing_of_text(read_file(file.path()), {"a", "b"}),
            "a/z=<&>\"\nb/x= keeps  spaces \nb/y=2\n");
}

// Each row goes through the reader twice, once as a text and once through a file, and must give
// the same settings both ways. A refused document lists as "unloaded", which keeps it apart from
// one that loads but holds no settings and lists as an empty string.
TEST(KvarSettingsRead, TableOfDocuments) {
  struct Case {
    const char *what;
    const char *text;
    bool loads;
    const char *settings;  // listing of sections A, B and "A/B"
  } cases[] = {
      {"duplicate sections are both read, the first key wins",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">1</Data><Data "
       "Key=\"k\">2</Data></Section>"
       "<Section Name=\"A\"><Data Key=\"j\">3</Data><Data "
       "Key=\"k\">4</Data></Section></KvarSettings>",
       true, "A/j=3\nA/k=1\n"},
      {"sections and settings out of byte-wise order are all found",
       "<KvarSettings><Section Name=\"B\"><Data Key=\"z\">1</Data><Data "
       "Key=\"\xC3\xA9\">2</Data><Data Key=\"a\">3</Data>"
       "</Section><Section Name=\"A\"><Data Key=\"k\">4</Data></Section></KvarSettings>",
       true, "A/k=4\nB/a=3\nB/z=1\nB/\xC3\xA9=2\n"},
      {"empty Data reads as an empty value",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"e\"/></Section></KvarSettings>", true,
       "A/e=\n"},
      {"comment first",
       "<!-- note --><KvarSettings><Section Name=\"B\"><Data "
       "Key=\"b\">x</Data></Section></KvarSettings>",
       true, "B/b=x\n"},
      {"root without children", "<KvarSettings/>", true, ""},
      {"root with only an empty Section", "<KvarSettings><Section Name=\"A\"/></KvarSettings>",
       false, "unloaded"},
      {"root with only a comment", "<KvarSettings><!-- c --></KvarSettings>", false, "unloaded"},
      {"not XML", "Width=640", false, "unloaded"},
      {"unclosed root", "<KvarSettings><Section Name=\"A\">", false, "unloaded"},
      {"wrong root", "<Settings><Section Name=\"A\"><Data Key=\"k\">1</Data></Section></Settings>",
       false, "unloaded"},
      {"a second root element (no XML reader reads it)",
       "<Other/><KvarSettings><Section Name=\"A\"><Data "
       "Key=\"k\">1</Data></Section></KvarSettings>",
       false, "unloaded"},
      {"nameless sections, keyless settings and \"/\" in either are skipped",
       "<KvarSettings><Section><Data Key=\"a\">1</Data></Section><Section Name=\"\"><Data "
       "Key=\"a\">2</Data></Section>"
       "<Section Name=\"A/B\"><Data Key=\"a\">3</Data></Section>"
       "<Section Name=\"A\"><Data>4</Data><Data Key=\"\">5</Data><Data Key=\"x/y\">6</Data><Data "
       "Key=\"ok\">7</Data>"
       "<Other Key=\"o\">8</Other></Section></KvarSettings>",
       true, "A/ok=7\n"},
      {"entities are decoded, white space is kept, white space alone reads empty",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"e\">&lt;a&amp;b&gt; &#65;</Data>"
       "<Data Key=\"w\"> a  b </Data><Data Key=\"s\">   </Data></Section></KvarSettings>",
       true, "A/e=<a&b> A\nA/s=\nA/w= a  b \n"},
      {"a value that is not text reads empty",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"n\"><i>x</i></Data>"
       "</Section></KvarSettings>",
       true, "A/n=\n"},
      {"another declared encoding is refused",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><KvarSettings><Section Name=\"A\"><Data "
       "Key=\"k\">\xE9</Data>"
       "</Section></KvarSettings>",
       false, "unloaded"},
      {"UTF-8 declared in lower case, single quotes",
       "<?xml version='1.0' encoding='utf-8'?><KvarSettings><Section Name=\"A\"><Data "
       "Key=\"k\">\xC3\xA9</Data>"
       "</Section></KvarSettings>",
       true, "A/k=\xC3\xA9\n"},
      {"a declaration without encoding means UTF-8",
       "<?xml version=\"1.0\"?><KvarSettings><Section Name=\"A\"><Data "
       "Key=\"k\">1</Data></Section></KvarSettings>",
       true, "A/k=1\n"},
      // Character references: a malformed one or one of a character XML does not allow would drop
      // the text after it or decode to bytes that are not UTF-8.
      {"an empty decimal reference",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">a&#;b</Data></Section>"
       "</KvarSettings>",
       false, "unloaded"},
      {"an empty hexadecimal reference",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">a&#x;b</Data></Section>"
       "</KvarSettings>",
       false, "unloaded"},
      {"a reference to NUL",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">a&#0;b</Data></Section>"
       "</KvarSettings>",
       false, "unloaded"},
      {"a reference to U+0001",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">a&#1;b</Data></Section>"
       "</KvarSettings>",
       false, "unloaded"},
      {"a reference to a surrogate",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">a&#xD800;b</Data>"
       "</Section></KvarSettings>",
       false, "unloaded"},
      {"a reference to U+FFFE",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">a&#xFFFE;b</Data>"
       "</Section></KvarSettings>",
       false, "unloaded"},
      {"a reference above U+10FFFF",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">a&#x110000;b</Data>"
       "</Section></KvarSettings>",
       false, "unloaded"},
      {"a reference too long for any character",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">"
       "a&#12345678901;b</Data></Section></KvarSettings>",
       false, "unloaded"},
      {"a reference without its semicolon",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">a&#65b</Data>"
       "</Section></KvarSettings>",
       false, "unloaded"},
      {"a malformed reference in an attribute",
       "<KvarSettings><Section Name=\"A&#;\"><Data Key=\"k\">1</Data>"
       "</Section></KvarSettings>",
       false, "unloaded"},
      {"references at the ends of the allowed ranges are read",
       "<KvarSettings><Section Name=\"A\"><Data "
       "Key=\"k\">&#9;&#x20;&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;</Data>"
       "</Section></KvarSettings>",
       true, "A/k=\t \xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\n"},
      {"what looks like a reference in a comment or a CDATA section is text",
       "<KvarSettings><!-- &#; --><Section Name=\"A\"><Data "
       "Key=\"k\"><![CDATA[a&#;b]]></Data></Section>"
       "</KvarSettings>",
       true, "A/k=a&#;b\n"},
      {"sixteen attributes on an element",
       "<KvarSettings><Section Name=\"A\" a1=\"\" a2=\"\" a3=\"\" a4=\"\" "
       "a5=\"\" a6=\"\" a7=\"\" a8=\"\" a9=\"\" a10=\"\" a11=\"\" a12=\"\" a13=\"\" a14=\"\" "
       "a15=\"x=y\">"
       "<Data Key=\"k\">1</Data></Section></KvarSettings>",
       true, "A/k=1\n"},
      {"seventeen attributes on an element",
       "<KvarSettings><Section Name=\"A\" a1=\"\" a2=\"\" a3=\"\" a4=\"\" "
       "a5=\"\" a6=\"\" a7=\"\" a8=\"\" a9=\"\" a10=\"\" a11=\"\" a12=\"\" a13=\"\" a14=\"\" "
       "a15=\"\" a16=\"\">"
       "<Data Key=\"k\">1</Data></Section></KvarSettings>",
       false, "unloaded"},
      // A value is its text as every reader gives it: the texts around a comment, joined.
      {"a value after a comment",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\"><!-- c -->v</Data></Section>"
       "</KvarSettings>",
       true, "A/k=v\n"},
      {"a value around a comment",
       "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">v1<!-- c -->v2</Data>"
       "</Section></KvarSettings>",
       true, "A/k=v1v2\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(listing_of_text(c.text, {"A", "B", "A/B"}), c.settings);
    Opened o(c.text);  // the same through a file
    EXPECT_EQ(o.loaded, c.loads);
    EXPECT_EQ(o.settings.isLoaded(), c.loads);
    // The path is remembered only when the open succeeds, so it is empty for every refused row.
    EXPECT_EQ(o.settings.filePath().isEmpty(), !c.loads);
    // A refused row has no settings to compare; its listing was already checked through the text
    // above.
    if (c.loads) {
      EXPECT_EQ(listing(o.settings, {"A", "B", "A/B"}), c.settings);
    }
  }
}

// After a save, a conforming reader reads what this store reads: values beside comments, and names
// and keys holding tabs, line feeds and carriage returns (written as references, since a reader
// turns them into spaces in an attribute).
TEST(KvarSettingsRead, AConformingReaderReadsTheSameAfterASave) {
  // The values of "c" and "m" are read from text beside a comment, and the save must leave them
  // readable in the same way by a reader that is not this store.
  Opened o(
      "<KvarSettings><Section Name=\"A\"><Data Key=\"c\"><!-- c -->after</Data>"
      "<Data Key=\"m\">v1<!-- c -->v2</Data></Section></KvarSettings>");
  ASSERT_TRUE(o.loaded);
  ASSERT_TRUE(o.settings.setData("t\tab", "l\nf", "1"));
  ASSERT_TRUE(o.settings.setData("B", "c\rr", "2"));
  ASSERT_TRUE(o.settings.setData("B", "v", "x\ry\r\nz"));
  ASSERT_TRUE(o.save());
  // Checked before any value is asked for: if the independent reader cannot parse the file, every
  // XPath query below would fail for that reason and hide the cause.
  ASSERT_EQ(kvtest::xml_reader_complaint(o.file.path()), "");
  struct Case {
    // Section positions follow from the commit order. "A" is in the document and stays first; the
    // new sections are appended in composite-key order, so "B" is the second and "t\tab" the
    // third, although the latter was set first.
    const char *xpath, *want;
  } cases[] = {
      {"//Section[@Name='A']/Data[@Key='c']", "after"},
      {"//Section[@Name='A']/Data[@Key='m']", "v1v2"},
      {"//Section[2]/@Name", "B"},
      {"//Section[2]/Data/@Key", "c\rr"},
      {"//Section[2]/Data[@Key='v']", "x\ry\r\nz"},  // carriage returns in a value, as set
      {"//Section[3]/@Name", "t\tab"},
      {"//Section[3]/Data/@Key", "l\nf"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.xpath);
    EXPECT_EQ(kvtest::xml_reader_value(o.file.path(), c.xpath), c.want);
  }
  // The same file read by the store itself. The tab and line feed in the name and key appear raw
  // in this listing, which is why one setting spans two lines of the expected string.
  EXPECT_EQ(listing_of_text(o.content(), {"A", "B", "t\tab"}),
            "A/c=after\nA/m=v1v2\nB/c\rr=2\nB/v=x\ry\r\nz\nt\tab/l\nf=1\n");
  // Pins how the characters are spelled in the file: tab as &#9;, line feed as &#10; and carriage
  // return as &#13;. Written raw in an attribute, each would reach another reader as a space.
  EXPECT_NE(o.content().find("<Section Name=\"t&#9;ab\">"), std::string::npos);
  EXPECT_NE(o.content().find("<Data Key=\"l&#10;f\">"), std::string::npos);
  EXPECT_NE(o.content().find("<Data Key=\"c&#13;r\">"), std::string::npos);
}

TEST(KvarSettingsRead, ACommentFirstGetsTheDeclarationBeforeItWhenWrittenBack) {
  Opened o(
      "<!-- note --><KvarSettings><Section Name=\"A\"><Data "
      "Key=\"a\">1</Data></Section></KvarSettings>");
  ASSERT_TRUE(o.loaded);
  // Nothing is pending, yet the save prints the whole document again, so the one-line input comes
  // out indented and with a declaration in front of the comment.
  ASSERT_TRUE(o.save());
  EXPECT_EQ(o.content(), std::string(kDecl) +
                             "<!-- note -->\n<KvarSettings>\n    <Section Name=\"A\">\n"
                             "        <Data Key=\"a\">1</Data>\n    </Section>\n</KvarSettings>\n");
}

TEST(KvarSettingsRead, OddContentIsWrittenBackUnchanged) {
  // The text is already in the layout the printer produces, so that writing it back can be
  // compared byte for byte. It holds a comment, extra attributes, a value that is an element, a
  // setting without key and an unknown element: none of these is a setting the store answers, and
  // all must survive.
  const std::string odd = std::string(kDecl) +
                          "<KvarSettings>\n"
                          "    <!-- keep me -->\n"
                          "    <Section Name=\"A\" Extra=\"1\">\n"
                          "        <Data Key=\"a\" Note=\"n\">1</Data>\n"
                          "        <Data Key=\"n\">\n"
                          "            <i>x</i>\n"
                          "        </Data>\n"
                          "        <Data>keyless</Data>\n"
                          "    </Section>\n"
                          "    <Other/>\n"
                          "</KvarSettings>\n";
  Opened o(odd);
  ASSERT_TRUE(o.loaded);
  EXPECT_FALSE(o.settings.setXmlData("A", "n", "text over an element"));  // not text: refused
  // setData() only records the change, so it returns true for the setting that setXmlData() has
  // just refused. The commit then leaves the element as it is and the save still succeeds: a true
  // from setData() does not promise that the value reaches a Data element holding markup.
  ASSERT_TRUE(o.settings.setData("A", "n", "v"));
  ASSERT_TRUE(o.save());
  EXPECT_EQ(o.content(), odd);
}

// Only the first "A" section and the first "k" in it change; the later "A" keeps its value 2. The
// empty Data element takes the new text in place, so its position in the section stays the same.
TEST(KvarSettingsCommit, ChangesTheFirstOfDuplicatesAndFillsEmptyData) {
  Opened o(
      "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">1</Data><Data Key=\"e\"/></Section>"
      "<Section Name=\"A\"><Data Key=\"k\">2</Data></Section></KvarSettings>");
  ASSERT_TRUE(o.loaded);
  o.settings.setData("A", "k", "new");
  o.settings.setData("A", "e", "filled");
  ASSERT_TRUE(o.save());
  EXPECT_EQ(o.content(),
            std::string(kDecl) +
                "<KvarSettings>\n    <Section Name=\"A\">\n"
                "        <Data Key=\"k\">new</Data>\n        <Data Key=\"e\">filled</Data>\n"
                "    </Section>\n    <Section Name=\"A\">\n        <Data Key=\"k\">2</Data>\n"
                "    </Section>\n</KvarSettings>\n");
}

// Section names that order one way alone and another way followed by "/" ("A-", "A", "A0": the
// commit meets them as "A-/", "A/", "A0/"), in a document that holds them out of that order and
// twice, with enough changes that the commit looks them up in its index: each change goes to the
// first section of its name, and no section is made twice.
TEST(KvarSettingsCommit, SectionsThatSortAroundTheSeparatorAreFoundInTheIndex) {
  // The bytes decide the order: "-" is 0x2D, "/" is 0x2F and "0" is 0x30. Alone, "A" sorts before
  // "A-"; with the separator, "A-/" sorts before "A/". Code that searches names in one order while
  // they are sorted in the other would miss sections here.
  std::string document = "<KvarSettings>";
  for (const char *name : {"A0", "A", "A-", "A", "A0", "A-"})
    document += std::string("<Section Name=\"") + name + "\"><Data Key=\"k\">old</Data></Section>";
  Opened o(document + "</KvarSettings>");
  ASSERT_TRUE(o.loaded);
  // Two changes for each of three names, six in all: one replaces a value that exists and one
  // appends a key, so a section looked up wrongly shows either as an unchanged "old" or as an
  // extra section at the end.
  for (const char *name : {"A-", "A", "A0"}) {
    o.settings.setData(name, "k", (std::string("new") + name).c_str());
    o.settings.setData(name, "n", "added");
  }
  ASSERT_TRUE(o.save());
  std::string want = std::string(kDecl) + "<KvarSettings>\n";
  // The first three sections of the document hold one of each name and take all the changes, in
  // document order. The three after them are their twins and must keep "old".
  for (const char *name : {"A0", "A", "A-"})
    want += std::string("    <Section Name=\"") + name + "\">\n        <Data Key=\"k\">new" + name +
            "</Data>\n        <Data Key=\"n\">added</Data>\n    </Section>\n";
  for (const char *name : {"A", "A0", "A-"})
    want += std::string("    <Section Name=\"") + name +
            "\">\n        <Data Key=\"k\">old</Data>\n    </Section>\n";
  EXPECT_EQ(o.content(), want + "</KvarSettings>\n");
}

// A section lives only as long as it holds settings: removing "a" deletes the element of "A". The
// later set therefore cannot reuse it and makes a new one, which comes after "B" although "A" was
// in front before.
TEST(KvarSettingsCommit, RemovingTheLastSettingDeletesTheSectionAndALaterSetAppendsANewOne) {
  KvarSettings s;
  ASSERT_TRUE(
      s.parse("<KvarSettings><Section Name=\"A\"><Data Key=\"a\">1</Data></Section>"
              "<Section Name=\"B\"><Data Key=\"b\">2</Data></Section></KvarSettings>"));
  ASSERT_TRUE(s.removeXmlData("A", "a"));
  EXPECT_EQ(s.findXmlSection("A"), nullptr);
  // Returns false without reporting a violated precondition: the arguments are valid, there is
  // just nothing to remove.
  EXPECT_FALSE(s.removeXmlData("A", "gone"));  // no section any more: nothing changes
  ASSERT_TRUE(s.setXmlData("A", "c", "3"));
  SettingsFile file;
  // The store was filled by parse(), so it has no file to read again. The save writes the document
  // in memory as the operations above left it.
  ASSERT_TRUE(s.save(TPath(file.path().c_str())));
  EXPECT_EQ(read_file(file.path()),
            std::string(kDecl) +
                "<KvarSettings>\n    <Section Name=\"B\">\n"
                "        <Data Key=\"b\">2</Data>\n    </Section>\n"
                "    <Section Name=\"A\">\n        <Data Key=\"c\">3</Data>\n"
                "    </Section>\n</KvarSettings>\n");
}

TEST(KvarSettingsCommit, CachedElementsAnswerOnlyForTheirOwnSection) {
  KvarSettings s;
  ASSERT_TRUE(
      s.parse("<KvarSettings><Section Name=\"A\"><Data Key=\"k\">1</Data></Section>"
              "<Section Name=\"A\"><Data Key=\"k\">2</Data></Section></KvarSettings>"));
  // Both pointers into the document are borrowed. The removal further down deletes the section
  // they belong to, so they must not be used after it, not even for a comparison that reads
  // through them.
  tinyxml2::XMLElement *first = s.findXmlSection("A");
  ASSERT_NE(first, nullptr);
  tinyxml2::XMLElement *inFirst = s.findXmlData(first, "k");
  ASSERT_NE(inFirst, nullptr);
  EXPECT_EQ(s.findXmlData(first, "k"), inFirst);  // from the cache
  ASSERT_TRUE(s.removeXmlData("A", "k"));         // also removes the first section
  ASSERT_TRUE(s.setXmlData("A", "k", "3"));       // so this changes the second one in place
  SettingsFile file;
  ASSERT_TRUE(s.save(TPath(file.path().c_str())));
  // If the cache still answered for the deleted section, the new value would be lost; if a section
  // were appended instead, the remaining twin would come first and "k" would read 2. Only a change
  // of the second section in place gives 3.
  EXPECT_EQ(listing_of_text(read_file(file.path()), {"A"}), "A/k=3\n");
}

// A commit of many changes over a document full of repeated and look-alike names writes what the
// document operations write when applied one by one in the commit's order (sets, then removals,
// each in composite-key order): the commit finds its elements through an index, the operations by
// walking the children. Names that order differently alone and followed by "/" ("S1", "S1-",
// "S1 x", "S10") are among them. Two saves: the second applies the same changes again to what the
// first wrote.
TEST(KvarSettingsCommit, AnIndexedCommitWritesWhatTheOperationsWriteOneByOne) {
  // Pairs that are easily mixed up: "a" and "A" differ in case only, and two spellings of one word
  // differ in using a composed letter or a letter with a combining mark. The store compares bytes,
  // so each is a name of its own. The literals are split before the final "e" because a hex escape
  // would otherwise take it as another digit.
  const std::vector<std::string> names = {"S1",
                                          "S1-",
                                          "S1 x",
                                          "S10",
                                          "S2",
                                          "a",
                                          "A",
                                          "Gr\xC3\xBC\xC3\x9F"
                                          "e",
                                          "Gru\xCC\x88\xC3\x9F"
                                          "e",
                                          "\xE2\x82\xAC"};
  const std::vector<std::string> keys = {"k", "k-", "k0", "K", "\xC3\xA9", "e\xCC\x81", "x", "y"};
  // The seed is fixed, so a failing run can be repeated. The numbers are reduced with "%" instead
  // of a standard distribution, whose results may differ between library implementations.
  std::mt19937 random(16);
  const auto pick = [&random](const std::vector<std::string> &from) {
    return from[random() % from.size()];
  };
  std::string document = "<KvarSettings>";
  std::set<std::string> inDocument;  // composite keys
  for (int section = 0; section < 300; ++section) {
    // About one name in three gets a digit from 0 to 6. With 10 base names that gives at most 80
    // different names for 300 sections, so names repeat often. Some also collide on purpose or by
    // chance: "S1" with the digit 0 is "S10", which is in the list as well.
    const std::string name = pick(names) + (random() % 3 == 0 ? std::to_string(section % 7) : "");
    document += "<Section Name=\"" + name + "\">";
    const int settings = 1 + static_cast<int>(random() % 6);  // small ones are emptied and deleted
    for (int setting = 0; setting < settings; ++setting) {
      const std::string key = pick(keys) + std::to_string(random() % 4);
      document += "<Data Key=\"" + key + "\">" + std::to_string(section) + "." +
                  std::to_string(setting) + "</Data>";
      // A set, so a composite key that occurs in several sections or twice in one is kept once.
      // Each setting then gets at most one removal, as it would in the store.
      inDocument.insert(name + "/" + key);
    }
    document += "</Section>";
  }
  document += "</KvarSettings>";

  // Distinct composite keys: removals of most settings of the document (emptying many sections),
  // sets of new and existing settings.
  std::map<std::string, std::pair<std::string, std::string>> sets, removals;
  for (const std::string &composite : inDocument) {
    // The last slash is the separator: neither the names nor the keys in the two lists contain
    // one, so splitting here gives back exactly the two parts that were joined.
    const size_t slash = composite.rfind('/');
    // Roughly four of five settings are removed. As sections hold at most six, many become empty
    // and are deleted, and the next section of the same name has to take over in the middle of the
    // commit.
    if (random() % 5 < 4)
      removals[composite] = {composite.substr(0, slash), composite.substr(slash + 1)};
  }
  for (int change = 0; change < 1000; ++change) {
    // About one change in five goes to a base name and so mostly into sections of the document.
    // The others get an "N" in front and a number from 0 to 49, which makes new sections, several
    // changes each.
    const std::string name =
        random() % 5 == 0 ? pick(names) : "N" + pick(names) + std::to_string(change % 50);
    const std::string key = pick(keys) + std::to_string(random() % 5);
    // A composite key is in `sets` or in `removals`, never in both. The store keeps one pending
    // change per setting, while the operations are applied as two passes; with a key in both, the
    // two sides would not be doing the same work.
    if (removals.count(name + "/" + key) == 0) sets[name + "/" + key] = {name, key};
  }

  // `committed` saves over its file, reading it again each time; `unsaved` has the same pending
  // changes and is never saved: a commit must not change what the store answers, which is the
  // settings read plus the pending changes.
  SettingsFile a, b;
  write_file(a.path(), document);
  KvarSettings committed, oneByOne, unsaved;
  // Three ways to the same settings: `committed` is opened from a file and reads it again at each
  // save, while the other two are parsed from the text and keep their own document in memory.
  ASSERT_TRUE(committed.open(TPath(a.path().c_str())));
  ASSERT_TRUE(oneByOne.parse(TStr(document.c_str())));
  ASSERT_TRUE(unsaved.parse(TStr(document.c_str())));
  std::set<std::string> changedSections;
  for (KvarSettings *store : {&committed, &unsaved}) {
    for (const auto &set : sets)
      ASSERT_TRUE(store->setData(set.second.first.c_str(), set.second.second.c_str(),
                                 ("new " + set.first).c_str()));
    // Each removal names a setting taken from the document, so it was read and removeData() must
    // return true. A false here would mean the reader missed a setting.
    for (const auto &removal : removals)
      ASSERT_TRUE(store->removeData(removal.second.first.c_str(), removal.second.second.c_str()));
  }
  for (const auto &changes : {sets, removals})
    for (const auto &change : changes) changedSections.insert(change.second.first);
  // Only sections that some change touches are listed when the answers are compared. Files are
  // compared as a whole, so the rest of the document is covered there.
  const std::vector<std::string> sections(changedSections.begin(), changedSections.end());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("save " + std::to_string(round + 1));
    // std::map iterates in byte order of the composite keys, which is the order of the commit.
    // Sets come first and removals second, so a section that gains a setting is not deleted when
    // its old ones go.
    for (const auto &set : sets)
      oneByOne.setXmlData(set.second.first.c_str(), set.second.second.c_str(),
                          ("new " + set.first).c_str());
    for (const auto &removal : removals)
      oneByOne.removeXmlData(removal.second.first.c_str(), removal.second.second.c_str());
    // In the second round this reads the file the first round wrote and applies the same changes
    // once more. Removals that took the first of several equal settings now take the next one;
    // `oneByOne` reaches the same state by working on in its document.
    ASSERT_TRUE(committed.save(TPath(a.path().c_str())));
    ASSERT_TRUE(oneByOne.save(TPath(b.path().c_str())));  // nothing pending: writes the document
    EXPECT_EQ(read_file(a.path()), read_file(b.path()));
    // `unsaved` holds the same pending changes over the original text. The answers must match
    // after both saves, because a pending removal also hides a twin that the second read brings
    // forward.
    EXPECT_EQ(listing(committed, sections), listing(unsaved, sections));
    // Read by the first save before its commit took them away, so a removal is still recorded.
    if (round == 0) {
      // Checked after the first save only: that save read the original file, where every one of
      // these settings still existed. The read of the second save finds those that occurred once
      // already gone.
      for (const auto &removal : removals)
        EXPECT_TRUE(
            committed.removeData(removal.second.first.c_str(), removal.second.second.c_str()));
    }
  }
}

// Removing the sections of one name, each the first of the name that is left, where the commit's
// index of the sections comes at different moments or not at all: those sections at the front
// (each is found there), behind more sections than a search looks at before the index is built,
// among others, followed by a removal further back, after sets in other sections, and after a set
// in their own name, which keeps the first of them and with it the rest. Each section holds one
// setting of its own, its keys in document order; the sets come after the removals, so they stand.
// The commit writes what the document operations write one by one in its order (sets, then
// removals, each in composite-key order).
TEST(KvarSettingsCommit, RemovingTheSectionsOfOneNameWritesWhatTheOperationsWriteOneByOne) {
  struct Case {
    const char *what;
    std::vector<std::string> document;                      // the section names, in order
    std::vector<std::string> removed;                       // removeSection() of each
    std::vector<std::pair<std::string, std::string>> sets;  // name and key, then set
    const char *left;  // what the removed sections hold afterwards
  } cases[] = {
      {"at the front", {"T", "T", "T", "T", "T", "T", "K"}, {"T"}, {}, ""},
      {"behind more sections than a short search",
       {"A", "B", "C", "D", "E", "F", "T", "T", "T", "T", "T", "T"},
       {"T"},
       {},
       ""},
      {"among others", {"T", "A", "T", "B", "T", "C", "T", "D", "T", "E", "T"}, {"T"}, {}, ""},
      {"at the front, then a section further back",
       {"T", "T", "T", "T", "T", "A", "B", "C", "D", "Z"},
       {"T", "Z"},
       {},
       ""},
      {"after sets in other sections",
       {"A", "T", "T", "B", "T", "T", "C", "T"},
       {"T"},
       {{"A", "k00"}, {"B", "new"}},
       ""},
      {"after a set in their own name",
       {"T", "T", "A", "T"},
       {"T"},
       {{"T", "new"}},
       "T/k01=v1\nT/k03=v3\nT/new=set\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string document = "<KvarSettings>";
    std::map<std::string, std::pair<std::string, std::string>> sets, removals;  // by composite key
    for (size_t i = 0; i < c.document.size(); ++i) {
      const std::string &name = c.document[i];
      // Zero-padded to two digits so that byte order equals document order: section 9 gets "k09"
      // and section 10 gets "k10". Unpadded, "k10" would sort before "k9", and the removals would
      // no longer go through the sections from front to back.
      const std::string key = (i < 10 ? "k0" : "k") + std::to_string(i);
      document += "<Section Name=\"" + name + "\"><Data Key=\"" + key + "\">v" + std::to_string(i) +
                  "</Data></Section>";
      // removeSection() is modelled as one removal for each setting read under that name, across
      // all sections that carry it. Every document row also has a section that is not removed,
      // since a save with no settings left fails.
      for (const std::string &removed : c.removed)
        if (name == removed) removals[name + "/" + key] = {name, key};
    }
    document += "</KvarSettings>";
    for (const auto &set : c.sets) {
      // A set made after removeSection() takes back the pending removal of that setting, so its
      // key must leave `removals` before it enters `sets`.
      removals.erase(set.first + "/" + set.second);
      sets[set.first + "/" + set.second] = set;
    }

    SettingsFile a, b;
    write_file(a.path(), document);
    KvarSettings committed, oneByOne;
    ASSERT_TRUE(committed.open(TPath(a.path().c_str())));
    // The order matters: removals first, then sets. The other way round, removeSection() would
    // withdraw the sets made in that section.
    for (const std::string &removed : c.removed)
      ASSERT_TRUE(committed.removeSection(removed.c_str()));
    for (const auto &set : c.sets)
      ASSERT_TRUE(committed.setData(set.first.c_str(), set.second.c_str(), "set"));
    ASSERT_TRUE(committed.save(TPath(a.path().c_str())));

    ASSERT_TRUE(oneByOne.parse(TStr(document.c_str())));
    // Applies the model directly to a document in the commit's order, as the reference. The
    // operations return values that are not checked here, because some removals rightly find
    // nothing once the first section of the name is kept.
    for (const auto &set : sets)
      oneByOne.setXmlData(set.second.first.c_str(), set.second.second.c_str(), "set");
    for (const auto &removal : removals)
      oneByOne.removeXmlData(removal.second.first.c_str(), removal.second.second.c_str());
    ASSERT_TRUE(oneByOne.save(TPath(b.path().c_str())));
    EXPECT_EQ(read_file(a.path()), read_file(b.path()));
    // Pins the result itself, as both stores could be wrong in the same way. In the last row the
    // names are T, T, A, T: the set puts "new" into the first T, the removal of k00 leaves that
    // section alive, and the removals of k01 and k03 then look only in it and find nothing. Both
    // settings stay, with v1 and v3.
    EXPECT_EQ(listing_of_text(read_file(a.path()), c.removed), c.left);
  }
}

// The store's operations over a document where looking settings up by their text can go wrong:
// repeated section names, repeated keys, and names that differ only in the spelling of non-ASCII
// letters (composed and decomposed) or in case. Each row runs its steps on a fresh store and keeps
// a transcript: every step's result, the bytes each save wrote, and what the store answers at the
// end. The transcripts are those the store gave before its lookups were indexed.
namespace twins {

// The literal is split before "e" because a hex escape takes as many hex digits as follow: "\x9Fe"
// would be read as one escape, not as a byte and a letter.
const char kGruesseNfc[] =
    "Gr\xC3\xBC\xC3\x9F"
    "e";  // u with diaeresis as one code point
// Same word on screen, other bytes: the letter u followed by CC 88, the UTF-8 form of U+0308. The
// store does not normalise, so this and the composed spelling must stay two sections.
const char kGruesseNfd[] =
    "Gru\xCC\x88\xC3\x9F"
    "e";  // u followed by a combining diaeresis
const char kUeNfc[] = "\xC3\xBC";
const char kUeNfd[] = "u\xCC\x88";

// Each part serves some of the rows: "A" occurs twice with "k" in both and twice in the first; "B"
// occurs twice with one setting each, so a single removal deletes a section; "a"/"K" mirrors
// "A"/"k" in case. "A/B" holds the separator, so queries skip it while the document operations can
// still reach it.
std::string document() {
  return std::string("<KvarSettings>") +
         "<Section Name=\"A\"><Data Key=\"k\">1</Data><Data Key=\"k\">2</Data><Data "
         "Key=\"\xC3\xA9\">3</Data></Section>"
         "<Section Name=\"" +
         kGruesseNfc + "\"><Data Key=\"" + kUeNfc +
         "\">4</Data></Section>"
         "<Section Name=\"A\"><Data Key=\"k\">5</Data><Data Key=\"j\">6</Data></Section>"
         "<Section Name=\"" +
         kGruesseNfd + "\"><Data Key=\"" + kUeNfd +
         "\">7</Data></Section>"
         "<Section Name=\"a\"><Data Key=\"K\">8</Data></Section>"
         "<Section Name=\"A/B\"><Data Key=\"k\">9</Data></Section>"
         "<Section Name=\"B\"><Data Key=\"only\">10</Data></Section>"
         "<Section Name=\"B\"><Data Key=\"twin\">11</Data></Section>"
         "</KvarSettings>";
}

// The first three record pending changes, which reach the document with a save. The kXml ones and
// kFind work on the document at once and leave the answers to queries as they were.
enum class Op { kSet, kRemove, kRemoveSection, kXmlSet, kXmlRemove, kFind, kSave };
struct Step {
  // The defaults let a row name only what its step uses: a save needs no name, and a section
  // removal needs no key or value. The constructor is not explicit, so the rows can be written as
  // braced lists.
  Step(Op o, std::string n = "", std::string k = "", std::string v = "")
      : op(o), name(std::move(n)), key(std::move(k)), value(std::move(v)) {}
  Op op;
  std::string name, key, value;
};

// The transcripts kept in tests/data, by the row's description.
std::map<std::string, std::string> transcripts() {
  // Parses blocks that start with a line "==== title" and run to the next such line. For "====
  // x\nab\n==== y\n..." the title begins at 5 and the body at 7, the next mark is found at the
  // line end at 9, and the row "x" gets "ab\n".
  std::map<std::string, std::string> rows;
  const std::string all =
      read_file(std::string(KVTEST_SOURCE_DIR) + "/data/KvarSettings_twins.txt");
  const std::string mark = "==== ";
  for (size_t at = all.find(mark); at != std::string::npos;) {
    const size_t title = at + mark.size(), body = all.find('\n', title) + 1;
    // Looks for the mark only at the start of a line, so the same characters inside a saved file
    // would not cut a transcript in two.
    const size_t next = all.find("\n" + mark, body);
    // The body keeps the line feed in front of the next mark, hence the +1, because run() ends its
    // transcript with one. The last block runs to the end of the text.
    rows[all.substr(title, body - 1 - title)] =
        all.substr(body, next == std::string::npos ? std::string::npos : next + 1 - body);
    at = next == std::string::npos ? next : next + 1;
  }
  return rows;
}

// Runs the steps on a store of its own and returns everything it observed as one string. The exact
// wording and line breaks are part of the stored transcripts, so any change to them here needs the
// data file changed as well.
std::string run(bool fromFile, const std::vector<Step> &steps) {
  SettingsFile file;
  KvarSettings s;
  // In a parsed run nothing is written to this path beforehand; it is only the target of the
  // saves.
  const TPath path(file.path().c_str());
  std::string out;
  if (fromFile) {
    write_file(file.path(), document());
    out += "open " + std::to_string(s.open(path)) + "\n";
  } else {
    out += "parse " + std::to_string(s.parse(TStr(document().c_str()))) + "\n";
  }
  for (const Step &step : steps) {
    const TStr name(step.name.c_str()), key(step.key.c_str()), value(step.value.c_str());
    const std::string what = step.name + "/" + step.key;
    switch (step.op) {
      case Op::kSet:
        out += "set " + what + " " + std::to_string(s.setData(name, key, value));
        break;
      case Op::kRemove:
        out += "remove " + what + " " + std::to_string(s.removeData(name, key));
        break;
      case Op::kRemoveSection:
        out += "removeSection " + step.name + " " + std::to_string(s.removeSection(name));
        break;
      case Op::kXmlSet:
        out += "setXmlData " + what + " " + std::to_string(s.setXmlData(name, key, value));
        break;
      case Op::kXmlRemove:
        out += "removeXmlData " + what + " " + std::to_string(s.removeXmlData(name, key));
        break;
      case Op::kFind: {
        // Prints two digits, for the section and for the key in it: "11" is both found, "10" is a
        // section without that key, "00" is no section. The key is looked up only when the section
        // exists, since a null section would violate a precondition of findXmlData().
        tinyxml2::XMLElement *section = s.findXmlSection(name);
        out += "find " + what + " " + std::to_string(section != nullptr) +
               std::to_string(section != nullptr && s.findXmlData(section, key) != nullptr);
        break;
      }
      case Op::kSave: {
        const bool saved = s.save(path);
        // The file is read right after each save, so a transcript holds the bytes of every save
        // and not just those of the last one.
        out += "save " + std::to_string(saved) + "\n" + read_file(file.path());
        break;
      }
    }
    out += "\n";
  }
  // Includes names that only some rows create, such as "A-", "C" and "Z", so a section that should
  // not be there shows up. The sections line that follows asks the store for its own names and
  // does not depend on this list.
  out += listing(s, {"A", "B", kGruesseNfc, kGruesseNfd, "a", "A-", "C", "Z"});
  std::vector<TStr> names;
  s.getSectionNames(names);
  out += "sections";
  for (const TStr &n : names) out += " " + text(n);
  return out + "\n";
}

}  // namespace twins

TEST(KvarSettingsTwins, OperationsOverRepeatedAndLookAlikeNames) {
  using twins::Op;
  using twins::Step;
  std::map<std::string, std::string> want = twins::transcripts();
  // Stops here when the data file is missing or holds no marks; otherwise every row would fail
  // with a long difference against an empty string.
  ASSERT_FALSE(want.empty());
  const std::string nfc = twins::kGruesseNfc, nfd = twins::kGruesseNfd;
  struct Case {
    const char *what;
    bool fromFile;  // opened from a file (each save reads it again) or parsed from text
    // Repeated saves are steps on purpose. An opened store reads its file again each time: when
    // "A" holds "k" as 1 and 2, the first save removes 1, and the second one finds 2 in front and
    // removes that. A parsed store applies its pending changes again to the document it already
    // holds.
    std::vector<Step> steps;
  } cases[] = {
      {"a set changes the first of repeated keys in the first of repeated sections",
       true,
       {{Op::kSet, "A", "k", "new"}, {Op::kSave}}},
      {"a key only the second twin holds is appended to the first twin",
       true,
       {{Op::kSet, "A", "j", "new"}, {Op::kSave}}},
      {"a removal takes the first of repeated keys, the next save the second",
       true,
       {{Op::kRemove, "A", "k"}, {Op::kSave}, {Op::kSave}}},
      {"removing the settings of both twins removes both sections, one after the other",
       true,
       {{Op::kRemove, "B", "only"}, {Op::kRemove, "B", "twin"}, {Op::kSave}}},
      {"removeSection empties the first twin of what it holds, the second keeps the rest",
       true,
       {{Op::kRemoveSection, "A"}, {Op::kSave}, {Op::kSave}}},
      {"composed and decomposed spellings are different sections and keys",
       true,
       {{Op::kSet, nfd, twins::kUeNfc, "x"},
        {Op::kSet, nfc, twins::kUeNfd, "y"},
        {Op::kRemove, nfc, twins::kUeNfc},
        {Op::kSave}}},
      {"names that differ in case only",
       true,
       {{Op::kSet, "a", "k", "lower"}, {Op::kSet, "A", "K", "upper"}, {Op::kSave}}},
      {"new sections and keys follow composite-key order around the twins",
       true,
       {{Op::kSet, "C", "c", "1"},
        {Op::kSet, "A-", "x", "2"},
        {Op::kSet, "A", "0", "3"},
        {Op::kSet, "B", "new", "4"},
        {Op::kRemove, "B", "twin"},
        {Op::kSave}}},
      {"set, removeSection and set again in one section",
       true,
       {{Op::kSet, "A", "n", "1"},
        {Op::kRemoveSection, "A"},
        {Op::kSet, "A", "m", "2"},
        {Op::kSave}}},
      {"a setting removed before it was saved, and a removal of nothing",
       true,
       {{Op::kSet, "Z", "z", "1"},
        {Op::kRemove, "Z", "z"},
        {Op::kRemove, "A", "nothing"},
        {Op::kSave}}},
      {"a section a save deleted comes back at the end with the next set",
       true,
       {{Op::kRemove, "B", "only"}, {Op::kSave}, {Op::kSet, "B", "only", "again"}, {Op::kSave}}},
      {"with the commit's index built early, the second twin takes over from the deleted first",
       true,
       {{Op::kSet, "A", "n", "1"},
        {Op::kSet, "B", "k", "2"},
        {Op::kSet, "C", "c", "3"},
        {Op::kRemove, "B", "only"},
        {Op::kRemove, "B", "twin"},
        {Op::kSave},
        {Op::kRemove, "B", "k"},
        {Op::kSave}}},
      {"one commit changing, adding and removing many settings of the twins",
       true,
       {{Op::kSet, "A", "k", "changed"},
        {Op::kSet, "A", "j", "first"},
        {Op::kSet, "A", "x", "4"},
        {Op::kSet, "A", "y", "5"},
        {Op::kSet, nfc, twins::kUeNfc, "6"},
        {Op::kSet, nfd, twins::kUeNfd, "7"},
        {Op::kSet, nfd, "z", "8"},
        {Op::kRemove, "A", "\xC3\xA9"},
        {Op::kRemove, "a", "K"},
        {Op::kRemove, "B", "only"},
        {Op::kSave},
        {Op::kSave},
        {Op::kRemoveSection, "A"},
        {Op::kSave},
        {Op::kSave}}},
      {"document operations on twins: the second takes over when the first is gone",
       false,
       {{Op::kXmlRemove, "B", "only"},
        {Op::kFind, "B", "twin"},
        {Op::kXmlSet, "B", "new", "v"},
        {Op::kXmlRemove, "A", "k"},
        {Op::kFind, "A", "k"},
        {Op::kXmlRemove, "A", "k"},
        {Op::kXmlRemove, "A", "k"},
        {Op::kXmlRemove, "A", "\xC3\xA9"},
        {Op::kFind, "A", "j"},
        {Op::kXmlSet, "A", "k", "second"},
        {Op::kFind, "A/B", "k"},
        {Op::kXmlSet, "A/B", "k", "slash"},
        {Op::kFind, nfd, twins::kUeNfd},
        {Op::kFind, nfd, twins::kUeNfc},
        {Op::kSave}}},
      {"document operations before any query: the answers stay those of the read",
       false,
       {{Op::kXmlSet, "A", "k", "replaced"},
        {Op::kXmlSet, "New", "n", "created"},
        {Op::kXmlSet, "A", "j", "appended to the first twin"},
        {Op::kXmlRemove, "B", "only"},
        {Op::kXmlRemove, "A", "k"},
        {Op::kXmlRemove, "A", "k"},
        {Op::kXmlRemove, nfd, twins::kUeNfd},
        {Op::kSave},
        {Op::kRemove, "A", "k"},
        {Op::kRemove, "New", "n"},
        {Op::kSave}}},
      {"pending changes of a parsed document are applied again by every save",
       false,
       {{Op::kRemove, "A", "k"},
        {Op::kSet, "B", "twin", "changed"},
        {Op::kRemove, "B", "only"},
        {Op::kSave},
        {Op::kSave},
        {Op::kSave}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The row's description is the key into the transcripts, so rewording it means changing the
    // title in the data file too. An unknown title gives an empty string, which cannot match, as
    // each transcript begins with "open" or "parse".
    EXPECT_EQ(twins::run(c.fromFile, c.steps), want[c.what]);
  }
}

// Pending changes over a file holding Main/a=1, Main/b=2 and DoMain/c=3.
class KvarSettingsPending : public ::testing::Test {
 protected:
  // Listings follow the order of this vector, so "Main" comes before "DoMain" in expected strings,
  // while getSectionNames() returns them sorted with "DoMain" first. "New" is not in the file and
  // is there for sections that tests add.
  const std::vector<std::string> kSections = {"Main", "DoMain", "New"};
  void SetUp() override {
    // One name is the end of the other, so a lookup that matches only part of a composite key
    // would mix up "Main/..." and "DoMain/...".
    write_file(
        file.path(),
        "<KvarSettings><Section Name=\"Main\"><Data Key=\"a\">1</Data><Data Key=\"b\">2</Data>"
        "</Section><Section Name=\"DoMain\"><Data Key=\"c\">3</Data></Section></KvarSettings>");
  }
  TPath path() const { return TPath(file.path().c_str()); }
  // Parses the file's text apart from the fixture's store, so it shows what was really written,
  // without the pending changes that `s` would lay over it.
  std::string on_disk() const { return listing_of_text(read_file(file.path()), kSections); }
  SettingsFile file;
  KvarSettings s;
};

// One pending change is kept per setting and the latest wins: "a" goes from set to removed to set
// again and ends as 11. What was read stays known underneath, which is why removing "b" a second
// time still returns true, while a key that was neither read nor set returns false.
TEST_F(KvarSettingsPending, SetRemoveAndSetAgainBeforeAnySave) {
  ASSERT_TRUE(s.open(path()));
  EXPECT_EQ(value_of(s, "Main", "a"), "1");
  EXPECT_TRUE(s.setData("Main", "a", "10"));
  EXPECT_EQ(value_of(s, "Main", "a"), "10");
  EXPECT_TRUE(s.removeData("Main", "a"));
  EXPECT_EQ(value_of(s, "Main", "a"), "<none>");
  EXPECT_TRUE(s.setData("Main", "a", "11"));
  EXPECT_EQ(value_of(s, "Main", "a"), "11");
  EXPECT_TRUE(s.removeData("Main", "b"));  // read, not set
  EXPECT_EQ(value_of(s, "Main", "b"), "<none>");
  EXPECT_FALSE(s.removeData("Main", "nothing"));  // neither read nor set: nothing recorded
  EXPECT_TRUE(s.removeData("Main", "b"));         // pending removal, but still read: true again
  EXPECT_EQ(listing(s, kSections), "Main/a=11\nDoMain/c=3\n");
  EXPECT_EQ(on_disk(), "Main/a=1\nMain/b=2\nDoMain/c=3\n");  // nothing written yet
  ASSERT_TRUE(s.save(path()));
  EXPECT_EQ(on_disk(), "Main/a=11\nDoMain/c=3\n");
}

// A setting set, taken back and set again, with no other change pending: the last value is what
// the save writes. (A set that brought back a setting taken back left the count of pending changes
// short, and a save with only that change pending wrote nothing.)
TEST_F(KvarSettingsPending, ASettingSetTakenBackAndSetAgainAloneIsSaved) {
  struct Case {
    const char *what, *section, *key;
    bool removeSection;
  } cases[] = {
      {"a new setting", "New", "k", false},
      {"a setting read from the file", "Main", "a", false},
      {"a new setting, its section taken back", "New", "k", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Called by hand to put the original file back, since the row before has saved over it.
    // Without this the second and third rows would start from the changes of earlier ones.
    SetUp();
    // A fresh store for each row, as the case under test is a save with exactly one pending
    // change; changes left over from another row would hide it.
    KvarSettings store;
    ASSERT_TRUE(store.open(path()));
    EXPECT_TRUE(store.setData(c.section, c.key, "first"));
    EXPECT_TRUE(c.removeSection ? store.removeSection(c.section)
                                : store.removeData(c.section, c.key));
    EXPECT_TRUE(store.setData(c.section, c.key, "last"));
    ASSERT_TRUE(store.save(path()));
    // A second store does the reading: the first would answer "last" from its pending changes even
    // if the save had written nothing.
    KvarSettings again;
    ASSERT_TRUE(again.open(path()));
    EXPECT_EQ(value_of(again, c.section, c.key), "last");
  }
}

// The queries answer from what the last read found, whatever the document went through since.
TEST_F(KvarSettingsPending, QueriesAnswerFromTheLastReadNotFromTheChangedDocument) {
  // Two layers are kept apart here: the settings found by the last read, with pending changes on
  // top, answer queries; the document is what the XML operations change and a save prints.
  ASSERT_TRUE(s.open(path()));
  ASSERT_TRUE(s.setXmlData("DoMain", "c", "direct"));  // first thing after the read
  EXPECT_EQ(value_of(s, "DoMain", "c"), "3");
  EXPECT_TRUE(s.removeData("Main", "b"));
  EXPECT_TRUE(s.setData("Main", "a", "10"));
  // The read that starts this save replaces the document, so the "direct" change made above is
  // dropped with it. The file still says 3, and so does the listing further down.
  ASSERT_TRUE(s.save(path()));             // reads again, then commits into the document
  EXPECT_TRUE(s.removeData("Main", "b"));  // read by the save before its commit took it away
  EXPECT_EQ(listing(s, kSections), "Main/a=10\nDoMain/c=3\n");
  ASSERT_TRUE(s.open(path()));
  // Replaces the document by an empty one but does not count as a read, so the settings from the
  // open just before keep answering.
  ASSERT_TRUE(s.setupEmptyXmlDoc());
  EXPECT_EQ(listing(s, kSections), "Main/a=10\nDoMain/c=3\n");
}

// Pending changes do not need a loaded document. The second argument of open() decides their fate:
// true keeps them and leaves the remembered path alone, false drops them and remembers the file.
TEST_F(KvarSettingsPending, SettingsCanBeSetBeforeOpenAndSurviveAKeepingOpen) {
  EXPECT_TRUE(s.setData("New", "n", "before"));
  EXPECT_EQ(value_of(s, "New", "n"), "before");
  EXPECT_FALSE(s.removeData("Main", "a"));  // nothing read yet
  ASSERT_TRUE(s.open(path(), true));
  EXPECT_EQ(value_of(s, "New", "n"), "before");
  EXPECT_TRUE(s.filePath().isEmpty());  // a keeping open does not remember the file
  ASSERT_TRUE(s.open(path(), false));
  EXPECT_EQ(value_of(s, "New", "n"), "<none>");
  EXPECT_EQ(text(s.filePath()), file.path());
}

TEST_F(KvarSettingsPending, GetSectionMergesPendingChangesAndTellsSimilarNamesApart) {
  ASSERT_TRUE(s.open(path()));
  s.setData("Main", "b", "20");
  s.setData("Main", "z", "26");
  s.removeData("Main", "a");
  s.setData("DoMain", "d", "4");
  KvarSettings::Entries entries;
  // getSection() must replace what the caller passes in, not add to it. If it only added, this
  // entry would make the size 3.
  entries[TStr("stale")] = TStr("x");
  // The file gives a=1 and b=2; with "a" removed, "b" set to 20 and "z" added, two entries remain.
  // DoMain/d must not appear, although "DoMain" ends in "Main".
  ASSERT_TRUE(s.getSection("Main", entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(text(entries[TStr("b")]), "20");
  EXPECT_EQ(text(entries[TStr("z")]), "26");
  // An unknown section is no failure: the call returns true with no entries. Callers who need to
  // know whether a section exists have to look at the entries or at getSectionNames().
  EXPECT_TRUE(s.getSection("Missing", entries));
  EXPECT_TRUE(entries.empty());
}

// The steps build on each other, so their order matters: each `want` is the state after all
// changes up to that row. Names come sorted, without twins, and a section counts only while at
// least one setting in it has an answer.
TEST_F(KvarSettingsPending, SectionNamesFollowThePendingChanges) {
  ASSERT_TRUE(s.open(path()));
  struct Step {
    const char *label;
    std::function<void()> change;
    std::vector<std::string> want;
  } steps[] = {
      {"as read", [] {}, {"DoMain", "Main"}},
      {"a pending set adds a section",
       [&] { s.setData("New", "n", "1"); },
       {"DoMain", "Main", "New"}},
      {"removing its only setting drops it", [&] { s.removeData("DoMain", "c"); }, {"Main", "New"}},
      {"a removed section is gone", [&] { s.removeSection("Main"); }, {"New"}},
      {"setting it again brings it back", [&] { s.setData("Main", "a", "2"); }, {"Main", "New"}},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.label);
    step.change();
    // Starts with a name that must be gone afterwards, since the call is expected to replace the
    // vector's content.
    std::vector<TStr> names{TStr("stale")};
    ASSERT_TRUE(s.getSectionNames(names));
    std::vector<std::string> got;
    for (const TStr &name : names) got.push_back(text(name));
    EXPECT_EQ(got, step.want);
  }
}

// Pending changes in every order over the file's settings and new ones: a run of new keys set in
// key order, then thousands of random sets, removals and section removals among few look-alike
// names, so that keys are set again, taken back and set once more, before and after others. After
// each step the store answers for the setting it touched as a plain map of the settings does, and
// at the end, and after a save, the whole listing does too.
TEST_F(KvarSettingsPending, ChangesInAnyOrderAnswerAsTheLastOfThemSays) {
  ASSERT_TRUE(s.open(path()));
  const std::vector<std::string> sections = {"Main", "Main-", "Main0", "DoMain", "New"};
  // The plain model: section to key to value, with no notion of read or pending. It never keeps an
  // empty section, so its outer keys can be compared with getSectionNames() at the end.
  std::map<std::string, std::map<std::string, std::string>> model = {
      {"Main", {{"a", "1"}, {"b", "2"}}}, {"DoMain", {{"c", "3"}}}};
  // What the file held at open. It stays fixed during the random steps because nothing is saved
  // until they are over, and it is needed only for the return value of removeData().
  const std::set<std::string> read = {"Main/a", "Main/b", "DoMain/c"};
  const auto answer = [&model](const std::string &name, const std::string &key) {
    const auto section = model.find(name);
    if (section == model.end()) return std::string("<none>");
    const auto setting = section->second.find(key);
    return setting == section->second.end() ? std::string("<none>") : setting->second;
  };
  const auto listing_of_model = [&model, &sections] {
    std::string out;
    for (const std::string &name : sections) {
      const auto section = model.find(name);
      if (section == model.end()) continue;
      for (const auto &setting : section->second)
        out += name + "/" + setting.first + "=" + setting.second + "\n";
    }
    return out;
  };
  // Keys run from k1000 to k1299, all with four digits, so byte order and numeric order agree and
  // each set lands behind the one before it. The random steps then hit the middle of this run.
  for (int i = 0; i < 300; ++i) {
    const std::string key = "k" + std::to_string(1000 + i);
    ASSERT_TRUE(s.setData("New", key.c_str(), "run"));
    model["New"][key] = "run";
  }
  std::mt19937 random(6);
  for (int step = 0; step < 4000; ++step) {
    // The names sort differently with the separator behind them: "Main-/" comes before "Main/" and
    // "Main0/" after it. A section removal that took a wrong range of composite keys would reach
    // into a neighbour.
    const std::string name = sections[random() % sections.size()];
    // Half of the keys come from the run above, in any of the sections, and the other half are
    // "a", "b", "c" or "z". The first three occur in the file, so they meet settings that were
    // read; "z" does not.
    const std::string key = random() % 2 == 0 ? "k" + std::to_string(1000 + random() % 300)
                                              : std::string(1, "abcz"[random() % 4]);
    const std::string value = std::to_string(step);
    SCOPED_TRACE("step " + value + ": " + name + "/" + key);
    // Of seven outcomes one removes a section, two remove a setting and four set one, so the store
    // keeps growing and shrinking instead of running empty.
    switch (random() % 7) {
      case 0: {
        ASSERT_TRUE(s.removeSection(name.c_str()));
        model.erase(name);
        break;
      }
      case 1:
      case 2: {
        // True also for a setting read that is pending removal already.
        const bool existed = answer(name, key) != "<none>";
        // removeData() returns true when there is something to take back or to remove from the
        // file. Take Main/a: after one removal it no longer has an answer, but as it was read, a
        // second removal still returns true. A new key removed twice gives true, then false.
        ASSERT_EQ(s.removeData(name.c_str(), key.c_str()), existed || read.count(name + "/" + key));
        if (existed) model[name].erase(key);
        // Indexing the model creates the section when it is missing, so this also cleans up after
        // the lookup itself and keeps empty sections out of the model.
        if (model[name].empty()) model.erase(name);
        break;
      }
      default: {
        ASSERT_TRUE(s.setData(name.c_str(), key.c_str(), value.c_str()));
        model[name][key] = value;
      }
    }
    ASSERT_EQ(value_of(s, name.c_str(), key.c_str()), answer(name, key));
  }
  EXPECT_EQ(listing(s, sections), listing_of_model());
  std::vector<TStr> names;
  ASSERT_TRUE(s.getSectionNames(names));
  std::vector<std::string> got, want;
  for (const TStr &name : names) got.push_back(text(name));
  // The map orders by name alone, so "Main" has to come before "Main-" in the store's answer too,
  // although their composite keys sort the other way round.
  for (const auto &section : model) want.push_back(section.first);
  EXPECT_EQ(got, want);
  ASSERT_TRUE(s.save(path()));
  // Compares the written file as well: the answers above come from the pending changes, while this
  // shows that the commit carried all of them into the document.
  EXPECT_EQ(listing_of_text(read_file(file.path()), sections), listing_of_model());
}

TEST_F(KvarSettingsPending, RemoveSectionLeavesASimilarlyNamedOneAndDeletesTheElement) {
  ASSERT_TRUE(s.open(path()));
  s.setData("Main", "p", "pending");
  // Covers both kinds of setting in one call: "p" exists only as a pending set and is withdrawn,
  // "a" and "b" were read and become pending removals.
  ASSERT_TRUE(s.removeSection("Main"));
  EXPECT_EQ(listing(s, kSections), "DoMain/c=3\n");
  EXPECT_EQ(value_of(s, "Main", "p"), "<none>");
  ASSERT_TRUE(s.save(path()));
  const std::string text = read_file(file.path());
  // The quotes are part of the search: "DoMain" in quotes contains Main but not a quote directly
  // before it, so only an element of the removed section would match.
  EXPECT_EQ(text.find("\"Main\""), std::string::npos);
  EXPECT_EQ(on_disk(), "DoMain/c=3\n");
}

TEST_F(KvarSettingsPending, RemoveSectionWithdrawsThePendingSetsOfANonAsciiSection) {
  ASSERT_TRUE(s.open(path()));
  // Two pending settings, so that withdrawing only the first one found would show. Nothing of this
  // section was read, so its answers come from pending sets alone. The literal is split before "e"
  // to end the hex escape.
  s.setData(
      "Gr\xC3\xB6\xC3\x9F"
      "e",
      "p", "pending");
  s.setData(
      "Gr\xC3\xB6\xC3\x9F"
      "e",
      "q", "pending");
  ASSERT_TRUE(
      s.removeSection("Gr\xC3\xB6\xC3\x9F"
                      "e"));
  EXPECT_EQ(value_of(s,
                     "Gr\xC3\xB6\xC3\x9F"
                     "e",
                     "p"),
            "<none>");
  EXPECT_EQ(listing(s, {"Gr\xC3\xB6\xC3\x9F"
                        "e"}),
            "");
}

// Pending changes are not used up by a save. Each later save reads the file as it is then and
// applies them again, so for the settings this store has changed it wins over other writers, and
// everything else they wrote is kept.
TEST_F(KvarSettingsPending, PendingChangesSurviveSavesAndAreAppliedAgainOverOtherWriters) {
  ASSERT_TRUE(s.open(path()));
  s.setData("Main", "a", "mine");
  s.removeData("DoMain", "c");
  ASSERT_TRUE(s.save(path()));
  const std::string first = read_file(file.path());
  ASSERT_TRUE(s.save(path()));  // nothing new: the same content again
  EXPECT_EQ(read_file(file.path()), first);

  KvarSettings other;
  ASSERT_TRUE(other.open(path()));
  // Contradicts both pending changes of the first store: it replaces the value that was set and
  // brings back the setting that was removed. New/n touches neither and must survive the next
  // save.
  other.setData("Main", "a", "theirs");
  other.setData("DoMain", "c", "back");
  other.setData("New", "n", "theirs too");
  ASSERT_TRUE(other.save(path()));

  ASSERT_TRUE(s.save(path()));  // re-reads, then applies its own pending changes on top
  EXPECT_EQ(on_disk(), "Main/a=mine\nMain/b=2\nNew/n=theirs too\n");
  EXPECT_EQ(listing(s, kSections), "Main/a=mine\nMain/b=2\nNew/n=theirs too\n");
}

// Both forms drop what was read and leave the store unloaded. With true the pending changes and
// the path stay, so only the set value still answers; with false these two go as well.
TEST_F(KvarSettingsPending, RefreshKeepsOrDropsThePendingChanges) {
  ASSERT_TRUE(s.open(path()));
  s.setData("New", "n", "1");
  ASSERT_TRUE(s.refresh(true));
  EXPECT_FALSE(s.isLoaded());
  EXPECT_EQ(value_of(s, "Main", "a"), "<none>");  // what was read is gone
  EXPECT_EQ(value_of(s, "New", "n"), "1");
  EXPECT_EQ(text(s.filePath()), file.path());
  ASSERT_TRUE(s.refresh(false));
  EXPECT_EQ(value_of(s, "New", "n"), "<none>");
  EXPECT_TRUE(s.filePath().isEmpty());
}

// Removing both sections leaves no settings. The save then returns false and the file keeps its
// old content, so a file cannot be emptied this way and callers must expect the failure.
TEST_F(KvarSettingsPending, SavingWithNothingLeftWritesNothing) {
  ASSERT_TRUE(s.open(path()));
  const std::string before = read_file(file.path());
  s.removeSection("Main");
  s.removeSection("DoMain");
  EXPECT_FALSE(s.save(path()));
  EXPECT_EQ(read_file(file.path()), before);
}

TEST_F(KvarSettingsPending, ValueGivesTheSettingOrTheFallback) {
  ASSERT_TRUE(s.open(path()));
  s.setData("New", "n", "pending");
  s.setData("Main", "a", "changed");
  s.removeData("Main", "b");
  struct Case {
    const char *name, *key, *want;
  } cases[] = {
      {"DoMain", "c", "3"},          // read from the file
      {"New", "n", "pending"},       // a pending set
      {"Main", "a", "changed"},      // a pending set over a read value
      {"Main", "b", "fallback"},     // pending removal
      {"Main", "c", "fallback"},     // a key of another section
      {"Nowhere", "a", "fallback"},  // no such section
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.key);
    EXPECT_EQ(text(s.value(c.name, c.key, "fallback")), c.want);
    TStr out;
    // getData() must return true exactly where value() gives something other than the fallback.
    // This works only as long as no row holds the word "fallback" as a real value.
    EXPECT_EQ(s.getData(c.name, c.key, out), std::string(c.want) != "fallback");  // getData agrees
  }
  EXPECT_EQ(text(s.value("Main", "b")), "");  // the default fallback: an empty string
}

// After parse() the target is replaced, not merged: Main and DoMain were in the file from the
// fixture and are gone after the save. Only the parsed setting and the pending one are written.
TEST_F(KvarSettingsPending, ParsedTextIsSavedWithoutReadingTheTarget) {
  ASSERT_TRUE(s.parse(
      "<KvarSettings><Section Name=\"New\"><Data Key=\"t\">text</Data></Section></KvarSettings>"));
  s.setData("New", "u", "pending");
  ASSERT_TRUE(s.save(path()));
  EXPECT_EQ(on_disk(), "New/t=text\nNew/u=pending\n");
}

// The settings come from the file that was opened, not from the target. Nothing was written to the
// other path before, and it still ends up with all three settings of the opened file plus the
// pending one.
TEST_F(KvarSettingsPending, SavingToAFileOfAnotherNameRereadsTheOpenedOne) {
  ASSERT_TRUE(s.open(path()));
  s.setData("New", "n", "1");
  SettingsFile other;
  ASSERT_TRUE(s.save(TPath(other.path().c_str())));
  EXPECT_EQ(listing_of_text(read_file(other.path()), kSections),
            "Main/a=1\nMain/b=2\nDoMain/c=3\nNew/n=1\n");
}

TEST_F(KvarSettingsPending, NamesAndKeysHoldingTheSeparatorAreRefused) {
  ASSERT_TRUE(s.open(path()));
  kvtest::AssertCapture reports;
  // Section and key are joined by "/" into one composite key, so a slash in either would make it
  // ambiguous: "Main/x" with "a" and "Main" with "x/a" would both become "Main/x/a".
  EXPECT_FALSE(s.setData("Main/x", "a", "v"));
  EXPECT_FALSE(s.setData("Main", "x/a", "v"));
  EXPECT_FALSE(s.removeData("Main", "a/"));
  EXPECT_EQ(reports.count(), 0u);  // refused, not a violated precondition
  EXPECT_EQ(listing(s, {"Main", "Main/x"}), "Main/a=1\nMain/b=2\n");
  ASSERT_TRUE(s.save(path()));
  EXPECT_EQ(on_disk(), "Main/a=1\nMain/b=2\nDoMain/c=3\n");
}

// What XML 1.0 cannot carry would make the saved file unreadable for every other reader.
TEST_F(KvarSettingsPending, TextsXmlCannotCarryAreRefused) {
  ASSERT_TRUE(s.open(path()));
  struct Case {
    // Where an escape is followed by a letter, that letter is "z": it is no hex digit, so it ends
    // the escape. It also puts the bad bytes in the middle of the text instead of at its end.
    const char *what, *text;
    bool usable;
  } cases[] = {
      {"U+0001", "a\x01z", false},
      {"U+001F", "a\x1Fz", false},
      {"U+FFFE", "a\xEF\xBF\xBEz", false},
      {"U+FFFF", "a\xEF\xBF\xBFz", false},
      {"a lone continuation byte", "a\x80z", false},
      {"a cut-off sequence", "a\xC3", false},
      {"an overlong form", "a\xC0\xAFz", false},
      {"a surrogate", "a\xED\xA0\x80z", false},
      {"above U+10FFFF", "a\xF4\x90\x80\x80z", false},
      {"a byte never used", "a\xFFz", false},
      {"tab, line feed and carriage return", "a\t\n\rz", true},
      {"U+007F and U+0085", "a\x7F\xC2\x85z", true},
      {"U+D7FF, U+E000 and U+FFFD", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
  };
  kvtest::AssertCapture reports;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(s.setData(c.text, "k", "v"), c.usable);
    EXPECT_EQ(s.setData("New", c.text, "v"), c.usable);
    EXPECT_EQ(s.setData("New", "v", c.text), c.usable);
    EXPECT_EQ(value_of(s, c.text, "k"), c.usable ? "v" : "<none>");
    EXPECT_EQ(value_of(s, "New", c.text), c.usable ? "v" : "<none>");
    EXPECT_EQ(value_of(s, "New", "v"), c.usable ? c.text : "<none>");
    s.removeData("New", "v");
  }
  EXPECT_EQ(reports.count(), 0u);  // refused, not a violated precondition
  ASSERT_TRUE(s.save(path()));
  // The usable names and keys of all rows are still pending at the save, so the file holds control
  // characters, U+007F and the ends of the allowed ranges, and an independent reader must accept
  // it.
  EXPECT_EQ(kvtest::xml_reader_complaint(file.path()), "");
}

TEST(KvarSettingsPreconditions, ReportTheConditionAndChangeNothing) {
  KvarSettings s;
  ASSERT_TRUE(s.parse(
      "<KvarSettings><Section Name=\"A\"><Data Key=\"a\">1</Data></Section></KvarSettings>"));
  KvarSettings unloaded;
  struct Case {
    const char *function;
    const char *condition;
    std::function<bool()> call;  // true when the call gave its failure result
  };
  // The output arguments start filled, because a refused call still has to clear them: the first
  // getData row and the getSection row check that as part of their failure result.
  TStr value("stale");
  KvarSettings::Entries entries{{TStr("stale"), TStr("x")}};
  const Case cases[] = {
      {"getData", "!name.isEmpty() && !key.isEmpty()",
       [&] { return !s.getData("", "a", value) && value.isEmpty(); }},
      {"getData", "!name.isEmpty() && !key.isEmpty()",
       [&] { return !s.getData("A", TStr(), value); }},
      {"getSection", "!name.isEmpty()",
       [&] { return !s.getSection("", entries) && entries.empty(); }},
      {"setData", "!name.isEmpty() && !key.isEmpty() && !value.isEmpty()",
       [&] { return !s.setData("A", "a", ""); }},
      {"removeData", "!name.isEmpty() && !key.isEmpty()", [&] { return !s.removeData("A", ""); }},
      {"removeSection", "!name.isEmpty()", [&] { return !s.removeSection(""); }},
      {"findXmlSection", "_pXmlRoot && !name.isEmpty()",
       [&] { return unloaded.findXmlSection("A") == nullptr; }},
      {"findXmlSection", "_pXmlRoot && !name.isEmpty()",
       [&] { return s.findXmlSection("") == nullptr; }},
      {"findXmlData", "pXmlSection && !key.isEmpty()",
       [&] { return s.findXmlData(nullptr, "a") == nullptr; }},
      {"findXmlData", "pXmlSection && !key.isEmpty()",
       [&] { return s.findXmlData(s.findXmlSection("A"), "") == nullptr; }},
      {"setXmlData", "_pXmlRoot && !name.isEmpty() && !key.isEmpty() && !value.isEmpty()",
       [&] { return !unloaded.setXmlData("A", "a", "v"); }},
      {"removeXmlData", "_pXmlRoot && !name.isEmpty() && !key.isEmpty()",
       [&] { return !s.removeXmlData("A", ""); }},
      {"open", "!pathname.isEmpty()", [&] { return !s.open(TPath()); }},
      {"parse", "!xmlStr.isEmpty()", [&] { return !s.parse(""); }},
      {"save", "_bIsLoaded && !outFile.isEmpty()", [&] { return !s.save(TPath("")); }},
      {"save", "_bIsLoaded && !outFile.isEmpty()",
       [&] { return !unloaded.save(TPath("/nonexistent/x.xml")); }},
      {"commit", "_bIsLoaded", [&] { return !unloaded.commit(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.function) + ": " + c.condition);
    // Made anew for each row, so its text holds the reports of that row alone. The condition is
    // compared as written in the source, so rewording a precondition there means changing the row
    // here.
    kvtest::AssertCapture reports;
    EXPECT_TRUE(c.call());
    EXPECT_EQ(reports.text(), std::string(c.function) + "|KvarSettings|" + c.condition);
    // Holds after every row, also after the refused open() and parse(): a call with an empty
    // argument returns before it drops the document and settings already loaded.
    EXPECT_TRUE(s.isLoaded());
    EXPECT_EQ(listing(s, {"A"}), "A/a=1\n");
  }
}

// A missing file counts as an empty settings file when it is opened afresh, whether or not the
// store is shared, so a first run needs no special case.
TEST(KvarSettingsOpen, AMissingFileGivesAnEmptyDocumentAndCreatesNothing) {
  kvtest::TempDir dir("kvsettings");
  const std::string path = dir.path() + "/" + kvtest::unique_name("settings") + ".xml";
  for (bool shared : {false, true}) {
    KvarSettings s(shared);
    ASSERT_TRUE(s.open(TPath(path.c_str())));
    EXPECT_TRUE(s.isLoaded());
    EXPECT_EQ(listing(s, {"A"}), "");
    // The folder is private to this test, so its being empty shows that open() made neither the
    // settings file nor anything else beside it.
    EXPECT_TRUE(kvtest::folder_entries(dir.path()).empty());
  }
  KvarSettings s;
  s.setData("A", "a", "1");
  // The contrast to the loop above: a keeping open does not take a missing file for an empty one
  // when no file is remembered. It fails and leaves the store unloaded, but the pending set still
  // answers.
  EXPECT_FALSE(s.open(TPath(path.c_str()), true));  // keeping, and no file remembered
  EXPECT_FALSE(s.isLoaded());
  EXPECT_EQ(value_of(s, "A", "a"), "1");
}

TEST(KvarSettingsOpen, AFailedOpenLeavesTheObjectUnloadedAndItsFileForgotten) {
  SettingsFile good;
  write_file(good.path(),
             "<KvarSettings><Section Name=\"A\"><Data Key=\"a\">1</Data></Section></KvarSettings>");
  KvarSettings s;
  ASSERT_TRUE(s.open(TPath(good.path().c_str())));
  SettingsFile bad;
  write_file(bad.path(), "<Wrong/>");
  // The good file was loaded before, so this shows that a failed open does not fall back to the
  // earlier state: the document, its settings and the remembered path are all gone.
  EXPECT_FALSE(s.open(TPath(bad.path().c_str())));
  EXPECT_FALSE(s.isLoaded());
  EXPECT_TRUE(s.filePath().isEmpty());
  EXPECT_EQ(listing(s, {"A"}), "");
  kvtest::AssertCapture reports;
  // An unloaded store must not save. The call reports its precondition once and returns before it
  // touches the target, so the file that could not be read keeps its content.
  EXPECT_FALSE(s.save(TPath(bad.path().c_str())));
  EXPECT_EQ(reports.count(), 1u);
  EXPECT_EQ(read_file(bad.path()), "<Wrong/>");
}

TEST(KvarSettingsLockName, UserIdAndBaseName) {
  // Asked for at run time because the name depends on the user running the test. For a user id of
  // 501, "/c/prefs.xml" gives "/501prefs.xml": a slash, the id and the base name with nothing
  // between them.
  const std::string uid = std::to_string(getuid());
  struct Case {
    const char *path;
    std::string want;
  } cases[] = {
      {"/Users/a/Library/Preferences/prefs.xml", "/" + uid + "prefs.xml"},
      {"/c/prefs.xml", "/" + uid + "prefs.xml"},  // the same lock in another folder
      {"prefs.xml", "/" + uid + "prefs.xml"},
      {"/prefs.xml", "/" + uid + "prefs.xml"},  // in the root folder: the base name without its "/"
      {"/", kvtest::kNullText},                 // the root folder itself has no base name
      {"", kvtest::kNullText},                  // no name at all, not an empty one
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const TStr name = KvarSettings::formatMutexName(c.path);
    // text() turns a null string into kNullText, so the last two rows tell "no name" from an empty
    // name, which a plain comparison of contents could mix up.
    EXPECT_EQ(text(name), c.want);
  }
}

}  // namespace
