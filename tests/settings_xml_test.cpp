// SPDX-License-Identifier: MIT
// The XML side of the settings store: the check of a raw file against XML 1.0, beside a conforming
// reader (xmllint) that must refuse exactly the files the check refuses, the attribute values as
// every reader reads them, and printed values that every reader reads as they were set.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "kvarutil/KvarSettings.h"
#include "kvarutil/internal/settings_xml_internal.h"
#include "support/settings_support.h"
#include "support/str_record.h"
#include "support/temp_dir.h"

namespace {

using kvarutil_settings_xml::checkFileText;
using kvarutil_settings_xml::Fault;

// `depth` elements "a", each inside the one before, in the root.
std::string nested(int depth, const std::string &innermost = "") {
  std::string text = "<KvarSettings>";
  for (int i = 0; i < depth; ++i) text += "<a>";
  text += innermost;
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text + "</KvarSettings>";
}

// A settings document around `data`, the content of one "Data" element.
std::string around(const std::string &data) {
  return "<KvarSettings><Section Name=\"A\"><Data Key=\"k\">" + data +
         "</Data></Section></KvarSettings>";
}
// The offset of `data` in around(data).
const size_t kData = around("").find("</Data>");

TEST(SettingsXmlCheck, RefusesWhatAConformingReaderRefusesAndSaysWhere) {
  struct Case {
    const char *what;
    std::string text;
    long offset;         // of the fault; -1: none
    const char *reason;  // a part of the fault's reason
    bool reader = true;  // a conforming reader judges as the check (false: a limit of the store)
  } cases[] = {
      {"the smallest file", "<KvarSettings/>", -1, ""},
      {"a mark, a declaration, comments, a processing instruction and white space around",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" standalone='yes' ?>\n"
       "<?xml-stylesheet href=\"s\"?>\n<!-- c -->\n<KvarSettings/>\n<!-- after -->\n",
       -1, ""},
      {"references, CDATA, quotes, names of every kind",
       "<KvarSettings><Section Name='&lt;&#x41;&#66;&amp;&apos;&quot;&gt;' x.y-z_1:2=\"\">"
       "<Data Key=\"k\">a]]b > \"'<![CDATA[<&]]]]>\r\n</Data><\xC3\xA9l\xC2\xB7/></Section>"
       "</KvarSettings>",
       -1, ""},
      {"a raw U+0001",
       around("a\x01"
              "b"),
       long(kData) + 1, "the character U+0001"},
      {"a raw escape", around("\x1B"), long(kData), "the character U+001B"},
      {"a raw U+FFFE", around("\xEF\xBF\xBE"), long(kData), "the character U+FFFE"},
      {"a Latin-1 byte", around("caf\xE9"), long(kData) + 3, "not UTF-8"},
      {"the overlong NUL", around("\xC0\x80"), long(kData), "not UTF-8"},
      {"an encoded surrogate", around("\xED\xA0\x80"), long(kData), "not UTF-8"},
      {"a character cut off by the end", "<KvarSettings/><!-- \xE2\x82", 20, "not UTF-8"},
      {"a declaration without version", "<?xml ?><KvarSettings/>", 0, "names no version"},
      {"version 2", "<?xml version=\"2.0\"?><KvarSettings/>", 0, "version 2.0"},
      {"another encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><KvarSettings/>", 0,
       "encoding ISO-8859-1", false},
      {"standalone neither yes nor no",
       "<?xml version=\"1.0\" standalone=\"maybe\"?><KvarSettings/>", 0, "standalone"},
      {"parts of the declaration out of order",
       "<?xml encoding=\"UTF-8\" version=\"1.0\"?><KvarSettings/>", 23, "holds more"},
      {"a declaration after white space", "\n<?xml version=\"1.0\"?><KvarSettings/>", 1,
       "does not stand at the start"},
      {"a document type declaration", "<!DOCTYPE KvarSettings><KvarSettings/>", 0,
       "document type declaration", false},
      {"no root", "<!-- only a comment -->", 23, "no root element"},
      {"text before the root", "settings<KvarSettings/>", 0, "text before the root"},
      {"a second root element", "<KvarSettings/><Other/>", 15, "after the root element"},
      {"text after the root", "<KvarSettings/>x", 15, "text after the root"},
      {"an element not closed", "<KvarSettings><Section Name=\"A\">", 14, "Section is not closed"},
      {"an end tag of another element", "<KvarSettings><Section></Data></KvarSettings>", 23,
       "does not close the element Section"},
      {"a name beginning with a digit", "<KvarSettings><1a/></KvarSettings>", 15, "not a name"},
      {"a name holding U+00D7",
       "<KvarSettings><a\xC3\x97"
       "b/></KvarSettings>",
       16, "no space"},
      {"an attribute without quotes", "<KvarSettings a=1/>", 16, "without quotes"},
      {"an attribute twice", "<KvarSettings a=\"1\" a=\"2\"/>", 20, "the attribute a twice"},
      {"attributes without space between", "<KvarSettings a=\"1\"b=\"2\"/>", 19, "no space"},
      {"a '<' in an attribute value", "<KvarSettings a=\"<\"/>", 17, "'<' inside an attribute"},
      {"a bare '&'", around("a & b"), long(kData) + 2, "begins no reference"},
      {"an entity without declaration", around("&nbsp;"), long(kData), "&nbsp;"},
      {"a reference to U+0001", around("&#1;"), long(kData), "character reference"},
      {"a reference without its semicolon", around("&#65"), long(kData), "character reference"},
      {"'--' in a comment", "<KvarSettings><!-- a -- b --></KvarSettings>", 21, "'--' inside"},
      {"a comment not closed", "<KvarSettings/><!-- a", 15, "comment is not closed"},
      {"']]>' in text", around("a]]>b"), long(kData) + 1, "']]>' in text"},
      {"a CDATA section not closed", around("<![CDATA[a"), long(kData), "CDATA section"},
      {"a processing instruction named xml", around("<?XML x?>"), long(kData), "declaration"},
      {"a markup declaration in an element", around("<!ENTITY x \"y\">"), long(kData),
       "markup declaration"},
      {"sixteen attributes",
       "<KvarSettings a1=\"\" a2=\"\" a3=\"\" a4=\"\" a5=\"\" a6=\"\" a7=\"\" a8=\"\" a9=\"\" "
       "a10=\"\" a11=\"\" a12=\"\" a13=\"\" a14=\"\" a15=\"\" a16=\"\"/>",
       -1, ""},
      {"seventeen attributes",
       "<KvarSettings a1=\"\" a2=\"\" a3=\"\" a4=\"\" a5=\"\" a6=\"\" a7=\"\" a8=\"\" a9=\"\" "
       "a10=\"\" a11=\"\" a12=\"\" a13=\"\" a14=\"\" a15=\"\" a16=\"\" a17=\"\"/>",
       117, "more than 16 attributes", false},
      {"what follows a NUL is not read", std::string("<KvarSettings/>\0<x", 18), -1, "", false},
      // The parser reads processing instructions only before every comment and element.
      {"a processing instruction after a comment", "<!-- c --><?p x?><KvarSettings/>", 10,
       "processing instruction", false},
      {"a processing instruction in an element", around("a<?p x?>b"), long(kData) + 1,
       "processing instruction", false},
      {"a processing instruction after the root", "<KvarSettings/><?p x?>", 15,
       "processing instruction", false},
      // The parser reads elements nested up to a depth of its own.
      {"elements nested as deep as the parser reads", nested(97, "<a/>"), -1, "", false},
      {"an element that holds something one level deeper", nested(98), 14 + 97 * 3,  // the last <a>
       "nested deeper", false},
  };
  kvtest::TempDir dir("kvtest-settings-xml");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    Fault fault;
    const bool good = checkFileText(text, &fault);
    EXPECT_EQ(good, c.offset < 0);
    if (!good) {
      EXPECT_EQ(static_cast<long>(fault.offset), c.offset) << fault.reason;
      EXPECT_NE(fault.reason.find(c.reason), std::string::npos) << fault.reason;
    } else {
      // What the check passes, the store's parser reads.
      tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
      EXPECT_EQ(doc.Parse(text.data(), text.size()), tinyxml2::XML_SUCCESS) << doc.ErrorStr();
    }
    if (c.reader) {
      const std::string file = dir.file("row.xml");
      ASSERT_TRUE(kvtest::write_file(file, c.text));
      EXPECT_EQ(kvtest::xml_reader_complaint(file).empty(), good);
    }
  }
}

// A tab, line feed or carriage return written as such in an attribute value is read as a space (a
// CR LF pair as one), one written as a character reference as itself: the names the store reads
// are the names a conforming reader reads, and a save writes them back so that both read them so.
TEST(SettingsXmlCheck, AttributeValuesAreReadAsXmlReadsThem) {
  struct Case {
    const char *what, *written, *read;
  } cases[] = {
      {"a tab", "a\tb", "a b"},
      {"a line feed", "a\nb", "a b"},
      {"a carriage return", "a\rb", "a b"},
      {"a CR LF pair", "a\r\nb", "a b"},
      {"two pairs and a tab", "\r\n\r\n\t", "   "},
      {"references", "a&#9;b&#10;c&#13;d", "a\tb\nc\rd"},
  };
  kvtest::TempDir dir("kvtest-settings-xml");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = std::string("<KvarSettings><Section Name=\"") + c.written +
                             "\"><Data Key=\"k\">v</Data></Section></KvarSettings>";
    const std::string file = dir.file("names.xml");
    ASSERT_TRUE(kvtest::write_file(file, text));
    EXPECT_EQ(kvtest::xml_reader_value(file, "//Section/@Name"), c.read);
    KvarSettings settings;
    ASSERT_TRUE(settings.parse(TStr(text.c_str())));
    std::vector<TStr> names;
    settings.getSectionNames(names);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(kvtest::text(names[0]), c.read);
  }
  // The text shrinks where a pair becomes one space, and moves down after it.
  std::string text = "<KvarSettings a=\"1\r\n2\r\n3\" b=\"x\"/>";
  ASSERT_TRUE(checkFileText(text));
  EXPECT_EQ(text, "<KvarSettings a=\"1 2 3\" b=\"x\"/>");
}

// The line ends of a value written as such are read as XML 1.0 reads them (2.11: a CR LF pair is a
// line feed, so is a carriage return alone), where the parser on its own would take a LF CR pair
// for one line feed.
TEST(SettingsXmlCheck, LineEndsInTextAreReadAsXmlReadsThem) {
  struct Case {
    const char *what, *written, *read;
  } cases[] = {
      {"a CR LF pair", "a\r\nb", "a\nb"},
      {"a carriage return alone", "a\rb", "a\nb"},
      {"a LF CR pair", "a\n\rb", "a\n\nb"},
      {"a LF CR pair at the end", "a\n\r", "a\n\n"},
      {"LF CR CR", "a\n\r\rb", "a\n\n\nb"},
      {"LF CR LF", "a\n\r\nb", "a\n\nb"},
      {"in a CDATA section", "<![CDATA[a\n\rb]]>", "a\n\nb"},
      {"references stay", "a&#10;&#13;b", "a\n\rb"},
  };
  kvtest::TempDir dir("kvtest-settings-xml");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = around(c.written);
    const std::string file = dir.file("lines.xml");
    ASSERT_TRUE(kvtest::write_file(file, text));
    EXPECT_EQ(kvtest::xml_reader_value(file, "//Data"), c.read);
    KvarSettings settings;
    ASSERT_TRUE(settings.parse(TStr(text.c_str())));
    TStr read;
    EXPECT_TRUE(settings.getData("A", "k", read));
    EXPECT_EQ(kvtest::text(read), c.read);
  }
}

// A value of white space alone is printed so that the parser reads it back (it drops such a text
// written as it stands) and a conforming reader reads the same.
TEST(SettingsXmlPrint, AValueOfWhiteSpaceAloneReadsBackTheSameEverywhere) {
  kvtest::TempDir dir("kvtest-settings-xml");
  for (const char *value : {" ", "   ", "\t\n", "\r\n ", " a "}) {
    SCOPED_TRACE(testing::PrintToString(std::string(value)));
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement *root = doc.NewElement("KvarSettings");
    tinyxml2::XMLElement *section = doc.NewElement("Section");
    tinyxml2::XMLElement *data = doc.NewElement("Data");
    section->SetAttribute("Name", "S");
    data->SetAttribute("Key", "k");
    data->InsertEndChild(doc.NewText(value));
    section->InsertEndChild(data);
    root->InsertEndChild(section);
    doc.InsertEndChild(root);
    std::string printed;
    kvarutil_settings_xml::print(
        doc, [&](const char *text, size_t size) { printed.append(text, size); });
    const std::string file = dir.file("white.xml");
    ASSERT_TRUE(kvtest::write_file(file, printed));
    EXPECT_EQ(kvtest::xml_reader_value(file, "//Data"), value) << printed;
    KvarSettings settings;
    ASSERT_TRUE(settings.parse(TStr(printed.c_str())));
    TStr read;
    EXPECT_TRUE(settings.getData("S", "k", read));
    EXPECT_EQ(kvtest::text(read), value) << printed;
  }
}

TEST(SettingsXmlCheck, CheckTextNamesTheFaultOrTheMissingRoot) {
  struct Case {
    const char *text, *fault;
  } cases[] = {
      {"<KvarSettings><Section Name=\"A\"><Data Key=\"k\">1</Data></Section></KvarSettings>", ""},
      {"<KvarSettings/>", ""},
      {"", "byte 0: no root element"},
      {"<KvarSettings>\x01</KvarSettings>",
       "byte 14: the character U+0001, which XML 1.0 does not allow"},
      {"<Settings/>",
       "no \"KvarSettings\" root element, or one that holds elements but no setting"},
      {"<KvarSettings><Section Name=\"A\"/></KvarSettings>",
       "no \"KvarSettings\" root element, or one that holds elements but no setting"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kvtest::text(KvarSettings::checkText(TStr(c.text))), c.fault);
  }
}

}  // namespace
