// SPDX-License-Identifier: MIT
// Reads for queries (open()), which take the settings from the check's pass and parse the document
// only when an operation first needs it, beside reads that parse the document at once (parse(), as
// every read of a save): for every text the same result, the same answers and, once the document
// is needed, the same document and the same answers after changes to it. Hand-written rows hold
// the boundaries (each with the way the pass reads it, so that the pass is seen to take the forms
// it should); a table of random settings files with random faults follows.
#include "kvarutil/KvarSettings.h"

#include <tinyxml2.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/internal/settings_xml_internal.h"
#include "support/assert_reports.h"
#include "support/settings_support.h"
#include "support/str_record.h"
#include "support/temp_dir.h"

namespace {

using kvarutil_settings_xml::Reading;
using kvtest::text;

// How the check's pass reads `text`; the check in it judges and normalises as the check alone.
Reading reading_of(const std::string &text) {
  std::string read = text, checked = text;
  kvarutil_settings_xml::Fault readFault, checkFault;
  bool rootHasChildren = false;
  const Reading reading = kvarutil_settings_xml::readFileText(
      read, &readFault, rootHasChildren,
      [](std::string_view, std::string_view, std::string_view) {});
  EXPECT_EQ(reading != Reading::kRefused,
            kvarutil_settings_xml::checkFileText(checked, &checkFault));
  EXPECT_EQ(readFault.offset, checkFault.offset);
  EXPECT_EQ(readFault.reason, checkFault.reason);
  if (reading != Reading::kRefused) {
    EXPECT_EQ(read, checked);
  }
  return reading;
}

// Every setting a store answers, as getSectionNames() and getSection() give them, one
// "section/key=value" line each, and whether getData() gives the same.
std::string answers(const KvarSettings &s) {
  std::vector<TStr> names;
  s.getSectionNames(names);
  std::string out;
  for (const TStr &name : names) {
    KvarSettings::Entries entries;
    s.getSection(name, entries);
    for (const auto &entry : entries) {
      TStr value;
      const bool same = s.getData(name, entry.first, value) && value == entry.second;
      out += text(name) + "/" + text(entry.first) + "=" + text(entry.second) +
             (same ? "\n" : " (getData differs)\n");
    }
  }
  return out;
}

// The document of a store as the dependency prints it, reached through a section a document
// operation makes (so the document is needed).
std::string document(KvarSettings &s) {
  s.setXmlData(TStr("zz"), TStr("made"), TStr("v"));
  tinyxml2::XMLElement *section = s.findXmlSection(TStr("zz"));
  if (section == nullptr) return "<no document>";
  tinyxml2::XMLPrinter printer(nullptr, true);
  section->GetDocument()->Print(&printer);
  return printer.CStr();
}

// The section and key of each setting a store answers, in order.
using Known = std::vector<std::pair<TStr, TStr>>;

Known settings_of(const KvarSettings &s) {
  Known out;
  std::vector<TStr> names;
  s.getSectionNames(names);
  for (const TStr &name : names) {
    KvarSettings::Entries entries;
    s.getSection(name, entries);
    for (const auto &entry : entries) out.emplace_back(name, entry.first);
  }
  return out;
}

// Sequences of operations on a loaded store, each giving what it observes; `known` are the
// settings read. Each is written as steps, one statement each, so that they run in this order.
std::string queries(KvarSettings &s, const Known &) { return answers(s); }

std::string read_again_first(KvarSettings &s, const Known &) {
  std::string out = std::to_string(s.readElements());
  out += answers(s);
  return out + document(s);
}

std::string change_first(KvarSettings &s, const Known &) { return document(s); }

std::string query_change_read_again(KvarSettings &s, const Known &known) {
  std::string out = answers(s);
  if (!known.empty()) out += std::to_string(s.setXmlData(known[0].first, known[0].second, "new"));
  out += document(s);
  out += std::to_string(s.readElements());
  return out + answers(s);
}

std::string change_read_again(KvarSettings &s, const Known &known) {
  std::string out;
  if (!known.empty()) out += std::to_string(s.setXmlData(known[0].first, known[0].second, "new"));
  if (known.size() > 1) out += std::to_string(s.removeXmlData(known[1].first, known[1].second));
  out += std::to_string(s.setXmlData("zz", "made", "v"));
  out += std::to_string(s.readElements());
  out += answers(s);
  return out + document(s);
}

std::string commit_pending(KvarSettings &s, const Known &known) {
  if (!known.empty()) s.setData(known[0].first, known[0].second, "set");
  if (known.size() > 1) s.removeData(known[1].first, known[1].second);
  s.setData("zz", "pending", "p");
  std::string out = std::to_string(s.commit());
  out += answers(s);
  return out + document(s);
}

std::string set_up_empty(KvarSettings &s, const Known &) {
  std::string out = std::to_string(s.setupEmptyXmlDoc());
  out += answers(s);
  return out + document(s);
}

const struct {
  const char *what;
  std::string (*steps)(KvarSettings &s, const Known &known);
} kSequences[] = {
    {"queries", queries},
    {"the document read again first", read_again_first},
    {"a change of the document first", change_first},
    {"a query, changes of the document, the document read again", query_change_read_again},
    {"changes of the document, the document read again", change_read_again},
    {"pending changes committed", commit_pending},
    {"an empty document set up", set_up_empty},
};

// Reads `content` from the file `file` for queries and, as a text, through the document, and
// checks that every sequence observes the same on both, and that no assertion is reported on the
// way (a document parsed later that the parser refused would be one).
void expect_read_alike(const std::string &file, const std::string &content) {
  ASSERT_EQ(text(TStr(std::string_view(content))), content) << "the rows are UTF-8 without NUL";
  ASSERT_TRUE(kvtest::write_file(file, content));
  kvtest::AssertCapture reports;
  KvarSettings reference;
  const bool loaded = reference.parse(TStr(std::string_view(content)));
  const Known known = settings_of(reference);
  for (const auto &sequence : kSequences) {
    SCOPED_TRACE(sequence.what);
    KvarSettings read, parsed;
    ASSERT_EQ(read.open(TPath(file.c_str())), loaded);
    EXPECT_EQ(read.lastError(), 0);
    if (!loaded) break;
    ASSERT_TRUE(parsed.parse(TStr(std::string_view(content))));
    EXPECT_EQ(sequence.steps(read, known), sequence.steps(parsed, known));
  }
  EXPECT_EQ(reports.text(), "");
}

const char kDecl[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// The content of a root around `sections`.
std::string root(const std::string &sections) {
  return std::string(kDecl) + "<KvarSettings>\n" + sections + "</KvarSettings>\n";
}
// A section named `name` around `settings`.
std::string section(const std::string &name, const std::string &settings) {
  return "    <Section Name=\"" + name + "\">\n" + settings + "    </Section>\n";
}
// A setting keyed `key` holding `content` as written.
std::string data(const std::string &key, const std::string &content) {
  return "        <Data Key=\"" + key + "\">" + content + "</Data>\n";
}
// A file of one setting holding `content` as written.
std::string one(const std::string &content) { return root(section("S", data("k", content))); }

TEST(KvarSettingsReading, ReadsForQueriesAnswerAsTheDocumentDoes) {
  kvtest::SettingsFile file;
  struct Case {
    const char *what;
    std::string text;
    Reading reading;   // how the check's pass reads it
    const char *want;  // the answers, where the row pins them down; null: only alike
  } cases[] = {
      {"the printed form, keys in byte order",
       root(section("A", data("a", "1") + data("b", "2")) + section("B", data("c", "3"))),
       Reading::kRead, "A/a=1\nA/b=2\nB/c=3\n"},
      {"keys out of order, a key twice, a section twice: the first occurrence is read",
       root(section("B", data("z", "1") + data("a", "2") + data("z", "3")) +
            section("A", data("k", "4")) + section("B", data("a", "5") + data("n", "6"))),
       Reading::kRead, "A/k=4\nB/a=2\nB/n=6\nB/z=1\n"},
      {"references in names, keys and values, decoded",
       root(section("&amp;&#x41;&#0066;", data("&lt;k&gt;", "&quot;&apos;&#x10FFFF;&#13;"))),
       Reading::kRead, "&AB/<k>=\"'\xF4\x8F\xBF\xBF\r\n"},
      {"line ends in a value: CR LF and a lone CR each read as one line feed, LF CR as two",
       one("a\r\nb\rc\n\rd"), Reading::kRead, "S/k=a\nb\nc\n\nd\n"},
      {"a tab and a line break in a name read as spaces",
       root(section("a\tb\r\nc", data("k", "v"))), Reading::kRead, "a b c/k=v\n"},
      {"a value in pieces between comments; white space alone between them is no text",
       one("a<!-- x --> <!-- y -->b c <!-- z -->\n"), Reading::kRead, "S/k=ab c \n"},
      {"a value of white space alone reads empty, one with a reference in it does not",
       root(section("S", data("blank", " \t\n ") + data("spaced", " &#32; "))), Reading::kRead,
       "S/blank=\nS/spaced=   \n"},
      {"empty settings, a setting without key, a section without name, names holding '/'",
       root(section("S",
                    "<Data Key=\"e\"/><Data>x</Data><Data Key=\"a/b\">y</Data><Data Key=\"k\">"
                    "</Data>") +
            "<Section><Data Key=\"k\">z</Data></Section>" + section("a&#x2F;b", data("k", "w"))),
       Reading::kRead, "S/e=\nS/k=\n"},
      {"a mark, comments and white space around the root, other attributes",
       "\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- a -->\n<KvarSettings Version=\"2\">\n<!-- b -->"
       "<Section id='1' Name='S'><!-- c --><Data x=\"\" Key='k'>v</Data></Section></KvarSettings>"
       "\n<!-- d -->\n",
       Reading::kRead, "S/k=v\n"},
      {"names and values beyond ASCII",
       root(section("\xC3\xA9t\xC3\xA9", data("\xE6\x97\xA5", "\xF0\x9F\x98\x80 \xE2\x82\xAC"))),
       Reading::kRead, "\xC3\xA9t\xC3\xA9/\xE6\x97\xA5=\xF0\x9F\x98\x80 \xE2\x82\xAC\n"},
      {"a root without children is an empty settings file", "<KvarSettings>\n  \n</KvarSettings>",
       Reading::kRead, ""},
      {"the smallest file", "<KvarSettings/>", Reading::kRead, ""},
      {"a root holding a comment alone is no settings file",
       "<KvarSettings><!-- c --></KvarSettings>", Reading::kRead, nullptr},
      {"a root holding an empty section alone is no settings file",
       "<KvarSettings><Section Name=\"S\"/></KvarSettings>", Reading::kRead, nullptr},
      {"a root holding only settings without key is no settings file",
       root(section("S", "<Data>x</Data>")), Reading::kRead, nullptr},
      // The forms the pass leaves to the document.
      {"a CDATA section in a value", one("a<![CDATA[<b>\r\n]]>c"), Reading::kNeedsParsing,
       "S/k=a<b>\nc\n"},
      {"an element in a value", one("pre<b>in</b>post"), Reading::kNeedsParsing, "S/k=prepost\n"},
      {"an element among the settings", root(section("S", data("k", "v") + "<Other/>")),
       Reading::kNeedsParsing, "S/k=v\n"},
      {"an element among the sections",
       root("<Other>" + section("X", data("k", "x")) + "</Other>" + section("S", data("k", "v"))),
       Reading::kNeedsParsing, "S/k=v\n"},
      {"text among the sections", root("text" + section("S", data("k", "v"))),
       Reading::kNeedsParsing, "S/k=v\n"},
      {"text among the settings", root(section("S", "text" + data("k", "v"))),
       Reading::kNeedsParsing, "S/k=v\n"},
      {"a processing instruction after the declaration, which the parser takes for another",
       std::string(kDecl) + "<?style x?><KvarSettings><Section Name=\"S\"><Data Key=\"k\">v</Data>"
                            "</Section></KvarSettings>",
       Reading::kNeedsParsing, "S/k=v\n"},
      {"a processing instruction before the first node, which the parser takes for a declaration",
       "<?style x?><KvarSettings><Section Name=\"S\"><Data "
       "Key=\"k\">v</Data></Section></KvarSettings>",
       Reading::kNeedsParsing, "S/k=v\n"},
      {"a root of another name",
       "<Settings><Section Name=\"S\"><Data Key=\"k\">v</Data></Section></Settings>",
       Reading::kNeedsParsing, nullptr},
      // Refused by the check, which both reads share.
      {"elements nested deeper than the parser reads", one([] {
         std::string deep;
         for (int i = 0; i < 120; ++i) deep = "<e>" + deep + "</e>";
         return deep;
       }()),
       Reading::kRefused, nullptr},
      {"a raw U+0001 in a value", one("a\x01"), Reading::kRefused, nullptr},
      {"a second root", "<KvarSettings/><KvarSettings/>", Reading::kRefused, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(static_cast<int>(reading_of(c.text)), static_cast<int>(c.reading));
    expect_read_alike(file.path(), c.text);
    if (c.want != nullptr) {
      KvarSettings s;
      EXPECT_TRUE(s.open(TPath(file.path().c_str())));
      EXPECT_EQ(answers(s), c.want);
    }
  }
}

// Random settings files of the forms people and other programs write, with the boundaries of the
// rows above mixed at random, and now and then an ASCII byte cut out or put in (so that some are
// refused, some change form).
class RandomSettingsText {
 public:
  explicit RandomSettingsText(uint32_t seed) : rng_(seed) {}

  std::string next() {
    std::string out = chance(10) ? "\xEF\xBB\xBF" : "";
    if (chance(60))
      out += pick({"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>",
                   "<?xml version='1.0'?>", "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"});
    out += misc() + root() + misc();
    if (chance(15)) mutate(out);
    return out;
  }

 private:
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <size_t N>
  const char *pick(const char *const (&options)[N]) {
    return options[below(static_cast<int>(N))];
  }

  std::string space() { return pick({"", " ", "\n", "\n    ", "\t", "\r\n", "\n\r  "}); }
  std::string comment() {
    return pick({"<!-- c -->", "<!---->", "<!-- <Data Key='x'>y</Data> -->"});
  }
  // What a hand may leave anywhere: text, a CDATA section, a processing instruction, an element.
  std::string stray() {
    return pick({"x", "&amp;", "<![CDATA[c]]>", "<?pi x?>", "<Other/>", "<Other>o</Other>"});
  }
  std::string misc() {
    std::string out;
    for (int n = below(3); n > 0; --n)
      out += chance(70) ? space() : chance(95) ? comment() : "<?pi?>";
    return out;
  }
  std::string name() {
    return pick({"A", "B", "General", "", "a/b", "/", " A", "A ", "&amp;", "&#65;", "&#x2F;",
                 "x&lt;y", "A\tB", "A\r\nB", "\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5",
                 "\xF0\x9F\x98\x80"});
  }
  // The attributes of a tag: `attribute` (when not null) now and then, with a random value, and
  // others around it.
  std::string attributes(const char *attribute) {
    const char quote = chance(80) ? '"' : '\'';
    const auto one = [&](const std::string &name, const std::string &value) {
      return " " + name + (chance(20) ? " = " : "=") + quote + value + quote;
    };
    std::string out;
    if (chance(15)) out += one("id", "1");
    if (attribute != nullptr && chance(92)) out += one(attribute, name());
    if (chance(10)) out += one("z", "2");
    return out + (chance(20) ? space() : "");
  }
  std::string content_piece() {
    return pick({"v",
                 "value 1",
                 " ",
                 "  ",
                 "\t",
                 "\n",
                 "\r",
                 "\r\n",
                 "\n\r",
                 "\r\r\n",
                 "&lt;",
                 "&gt;",
                 "&amp;",
                 "&quot;",
                 "&apos;",
                 "&#13;",
                 "&#10;",
                 "&#9;",
                 "&#x20;",
                 "&#32;",
                 "&#0000065;",
                 "&#x10FFFF;",
                 "&#xD7FF;",
                 "\xC3\xA9",
                 "\xE2\x82\xAC",
                 "\xF0\x9F\x98\x80",
                 ">",
                 "'",
                 "\"",
                 "]",
                 "]]",
                 "/"});
  }
  std::string data() {
    const std::string open = "<Data" + attributes("Key");
    if (chance(8)) return open + "/>";
    std::string out = open + ">";
    for (int n = below(5); n > 0; --n)
      out += chance(75) ? content_piece() : chance(80) ? comment() : stray();
    return out + "</Data>";
  }
  // The element `tag`, with `attribute` among its attributes now and then, empty now and then,
  // else holding up to `most` pieces: mostly children that `child` makes, white space, comments
  // and strays.
  std::string element(const std::string &tag, const char *attribute, int most,
                      std::string (RandomSettingsText::*child)()) {
    const std::string open = "<" + tag + attributes(attribute);
    if (chance(8)) return open + "/>";
    std::string out = open + ">";
    for (int n = below(most); n > 0; --n)
      out += chance(70)   ? space() + (this->*child)()
             : chance(60) ? space()
             : chance(70) ? comment()
                          : stray();
    return out + space() + "</" + tag + ">";
  }
  std::string section() { return element("Section", "Name", 5, &RandomSettingsText::data); }
  std::string root() {
    return element(chance(97) ? "KvarSettings" : "Settings", nullptr, 6,
                   &RandomSettingsText::section);
  }
  // Cuts out or puts in one ASCII byte, so that the text stays UTF-8.
  void mutate(std::string &text) {
    const size_t at = static_cast<size_t>(below(static_cast<int>(text.size())));
    if (static_cast<unsigned char>(text[at]) >= 0x80) return;
    if (chance(50))
      text.erase(at, 1);
    else
      text.insert(at, 1, pick({"<", ">", "&", "/", "\"", "'", "=", " ", "-", "!", "?", "x"})[0]);
  }

  std::mt19937 rng_;
};

TEST(KvarSettingsReading, RandomSettingsFilesReadAlikeBothWays) {
  kvtest::SettingsFile file;
  RandomSettingsText texts(20240531);
  int readings[3] = {0, 0, 0};
  for (int i = 0; i < 1500; ++i) {
    const std::string content = texts.next();
    SCOPED_TRACE(testing::PrintToString(content));
    ++readings[static_cast<int>(reading_of(content))];
    expect_read_alike(file.path(), content);
    if (HasFailure()) break;  // the first difference says enough
  }
  // The table reaches every way of reading.
  EXPECT_GT(readings[static_cast<int>(Reading::kRead)], 0);
  EXPECT_GT(readings[static_cast<int>(Reading::kNeedsParsing)], 0);
  EXPECT_GT(readings[static_cast<int>(Reading::kRefused)], 0);
}

}  // namespace
