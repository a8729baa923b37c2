// SPDX-License-Identifier: MIT
// Tests of what the string class adds to the flat string functions: the null, empty and text states
// of its record, value semantics, the cached conversion and the validity of its pointers, adoption
// of records, the operators, and that no operation leaks a tracked block.
#include "kvarutil/tstr.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/c_str.h"
#include "kvarutil/tpath.h"
#include "support/assert_reports.h"
#include "support/str_record.h"

namespace {

using kvtest::text;

std::u16string u16(const char16_t *p) { return p != nullptr ? std::u16string(p) : u"<null>"; }

// Counts the tracked blocks a piece of code leaves behind.
class BlockCount {
 public:
  BlockCount() : before_(memory_allocated_count()) {}
  long delta() const { return static_cast<long>(memory_allocated_count() - before_); }

 private:
  uint64_t before_;
};

// ---- States of the record ----

TEST(TStrStateTest, NullEmptyAndTextAreDistinct) {
  TStr defaulted;
  const TStr copyOfDefault(defaulted);
  struct Case {
    const char *name;
    TStr s;
    bool null, empty, handle;
  } cases[] = {
      {"default", TStr(), true, true, true},
      {"empty text", TStr(""), false, true, true},
      {"null text", TStr(static_cast<const char *>(nullptr)), true, true, true},
      {"copy of default", copyOfDefault, false, true,
       true},  // a record without text copies as empty
      {"copy of TStr::null", TStr(TStr::null), true, true, false},
      {"text", TStr("a"), false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.isNull(), c.null);
    EXPECT_EQ(c.s.isEmpty(), c.empty);
    EXPECT_EQ(static_cast<bool>(c.s), !c.empty);
    EXPECT_EQ(c.s.handle() != nullptr, c.handle);
  }
}

TEST(TStrStateTest, SharedNullHasNoRecordAndNoConversions) {
  EXPECT_EQ(TStr::null.handle(), nullptr);
  EXPECT_TRUE(TStr::null.isNull());
  EXPECT_TRUE(TStr::null.isEmpty());
  EXPECT_EQ(TStr::null.length(), 0);
  for (long e = 0; e <= 5; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(TStr::null.asEncoding(e), nullptr);
  }
  EXPECT_EQ(static_cast<const char *>(TStr::null), nullptr);
  EXPECT_EQ(TStr::null.toUtf16(), nullptr);
  EXPECT_EQ(TStr::null.cstr_alloc(), nullptr);
  EXPECT_EQ(TStr::null.find("a"), -1);
  EXPECT_EQ(TStr::null.at(0), 0);
}

TEST(TStrStateTest, LengthCountsBytesAndCharCountCharacters) {
  TStr s("\xC3\xA9");  // é
  EXPECT_EQ(s.length(), 2);
  EXPECT_EQ(s.utf8CharCount(), 1);
}

// ---- Constructors from code units ----

TEST(TStrConstructTest, UnitsAndCountsGiveTheirText) {
  const char16_t marked[] = {0xFEFF, u'A', u'B', 0};  // FF FE 41 00 42 00 00 00 on this machine
  const char16_t four[] = {u'a', u'b', u'c', u'd', 0};
  const char32_t wide[] = {U'x', 0x1F600, 0};
  struct Case {
    const char *name;
    TStr s;
    const char *want;
  } cases[] = {
      {"zero-terminated UTF-16 with mark", TStr(marked), "AB"},
      {"zero-terminated UTF-16 without mark", TStr(four), "abcd"},
      {"UTF-16 count of units", TStr(four, 4), "abcd"},
      {"UTF-16 count of zero", TStr(four, 0), ""},
      {"zero-terminated UTF-32", TStr(wide), "x\xF0\x9F\x98\x80"},
      {"UTF-32 count of units", TStr(wide, 1), "x"},
      {"one code point", TStr(char32_t(0x1F600)), "\xF0\x9F\x98\x80"},
      {"one ASCII character", TStr('q'), "q"},
      {"one byte above ASCII", TStr('\xE9'), "?"},
      {"data, length, encoding", TStr("\x00\x41\x00\x42", 4, STR_ENCODING_UTF16BE), "AB"},
      {"null UTF-16 text", TStr(static_cast<const char16_t *>(nullptr)), "<null>"},
      {"null UTF-32 text", TStr(static_cast<const char32_t *>(nullptr)), "<null>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.s), c.want);
  }
}

TEST(TStrConstructTest, SetUtf16TakesBytesWhereTheConstructorTakesUnits) {
  const char16_t units[] = {u'a', u'b', u'c', u'd', 0};
  TStr s;
  EXPECT_TRUE(s.setUtf16(units, 4));
  EXPECT_EQ(text(s), "ab");
  EXPECT_EQ(text(TStr(units, 4)), "abcd");
  const char32_t wide[] = {U'x', U'y', 0};
  EXPECT_TRUE(s.setUtf32(wide, 4));
  EXPECT_EQ(text(s), "x");
}

TEST(TStrConstructTest, MarkedUnitsAreReadWithinTheirBuffer) {
  // Each buffer holds exactly the units given, so a read past it shows under the sanitizer.
  struct Case {
    std::vector<char16_t> units;
    const char *want;
  } cases[] = {
      {{0xFEFF, u'A', u'B'}, "AB"},      // native mark counted among the units
      {{0xFFFE, 0x4100, 0x4200}, "AB"},  // swapped mark: the units are big-endian
      {{0xFEFF}, ""},                    // the mark alone
      {{u'A', u'B'}, "AB"},              // no mark: native order
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    std::unique_ptr<char16_t[]> exact(new char16_t[c.units.size()]);
    std::copy(c.units.begin(), c.units.end(), exact.get());
    const long count = static_cast<long>(c.units.size());
    EXPECT_EQ(std::string(TStr(exact.get(), count).toUtf8()), c.want);
    TStr set("old");
    EXPECT_TRUE(set.setUtf16(exact.get(), 2 * count));
    EXPECT_EQ(std::string(set.toUtf8()), c.want);
  }
}

TEST(TStrConstructTest, FromUcs2ReadsUnitValues) {
  const char16_t ab[] = {0x0041, 0x0042, 0};
  EXPECT_EQ(text(TStr::fromUcs2(ab)), "AB");
  // No byte-order mark handling: a leading U+FEFF stays a character.
  const char16_t marked[] = {0xFEFF, 0x0041, 0};
  EXPECT_EQ(text(TStr::fromUcs2(marked)),
            "\xEF\xBB\xBF"
            "A");
  EXPECT_TRUE(TStr::fromUcs2(nullptr).isNull());
}

TEST(TStrConstructTest, NegativeUnitCountIsReportedAndGivesNull) {
  kvtest::AssertCapture reports;
  const char16_t units[] = {u'a', 0};
  TStr s(units, -1);
  EXPECT_TRUE(s.isNull());
  EXPECT_NE(reports.text().find("|tstr|count >= 0"), std::string::npos) << reports.text();
}

// ---- Value semantics ----

TEST(TStrValueTest, CopiesAreIndependent) {
  TStr a("abc");
  TStr b(a);
  b += "d";
  EXPECT_EQ(text(a), "abc");
  EXPECT_EQ(text(b), "abcd");
  EXPECT_NE(a.handle(), b.handle());
  TStr c("xyz");
  c = a;
  a.truncate(1);
  EXPECT_EQ(text(c), "abc");
  EXPECT_EQ(text(a), "a");
}

TEST(TStrValueTest, AssigningToItselfLeavesEveryStateUnchanged) {
  TStr withoutText;
  struct Case {
    const char *name;
    TStr s;
  } cases[] = {
      {"no record", TStr(TStr::null)},
      {"record without text", withoutText},  // copies as empty; made null again below
      {"empty", TStr("")},
      {"text", TStr("abc")},
  };
  cases[1].s.clear();
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    const void *handle = c.s.handle();
    const bool null = c.s.isNull();
    const std::string before = text(c.s);
    const TStr &same = c.s;
    c.s = same;
    EXPECT_EQ(c.s.handle(), handle);
    EXPECT_EQ(c.s.isNull(), null);
    EXPECT_EQ(text(c.s), before);
    TStr &alias = c.s;
    c.s = std::move(alias);
    EXPECT_EQ(c.s.handle(), handle);
    EXPECT_EQ(text(c.s), before);
  }
}

TEST(TStrValueTest, MoveHandsOverRecordAndConversion) {
  TStr a("AB"), c("old text");
  void *record = a.handle();
  const char16_t *converted = a.toUtf16LE();
  BlockCount blocks;
  TStr b(std::move(a));
  EXPECT_EQ(blocks.delta(), 0);
  EXPECT_EQ(b.handle(), record);
  EXPECT_EQ(b.toUtf16LE(), converted);  // still valid: the cache moved with the record
  EXPECT_EQ(a.handle(), nullptr);       // NOLINT(bugprone-use-after-move): the moved-from state
  EXPECT_TRUE(a.isNull());

  c = std::move(b);
  EXPECT_EQ(blocks.delta(), -2);  // c's old record and its buffer are released
  EXPECT_EQ(c.handle(), record);
  EXPECT_EQ(c.toUtf16LE(), converted);
  EXPECT_EQ(b.handle(), nullptr);  // NOLINT(bugprone-use-after-move)
}

TEST(TStrValueTest, StringWithoutRecordKeepsTextStoredIntoIt) {
  struct Case {
    const char *name;
    std::function<void(TStr &)> op;
    const char *want;
  } cases[] = {
      {"+= text", [](TStr &s) { s += "x"; }, "x"},
      {"cat", [](TStr &s) { s.cat(TStr("x")); }, "x"},
      {"setUtf8", [](TStr &s) { s.setUtf8("x"); }, "x"},
      {"setAscii", [](TStr &s) { s.setAscii("x"); }, "x"},
      {"push", [](TStr &s) { s.push(TStr("x"), TStr("/")); }, "x"},
      {"unshift", [](TStr &s) { s.unshift(TStr("x"), TStr("/")); }, "x"},
      {"buffer", [](TStr &s) { std::strcpy(s.buffer(4), "x"); }, "x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TStr copyOfNull(TStr::null);
    c.op(copyOfNull);
    EXPECT_EQ(text(copyOfNull), c.want);
    TStr source("y");
    TStr movedFrom(std::move(source));
    c.op(source);  // NOLINT(bugprone-use-after-move): a moved-from string is usable again
    EXPECT_EQ(text(source), c.want);
  }
  EXPECT_EQ(text(TStr::null + "x"), "x");
  EXPECT_EQ(text(TStr::null + TStr::null), "<null>");
}

TEST(TStrValueTest, AdoptedRecordIsReleasedWithTheString) {
  BlockCount blocks;
  {
    void *record = str_from_utf8("adopted");
    TStr s(record);
    EXPECT_EQ(s.handle(), record);
    EXPECT_EQ(text(s), "adopted");
  }
  EXPECT_EQ(blocks.delta(), 0);
}

// ---- The cached conversion ----

TEST(TStrCacheTest, RepeatedConversionReturnsTheSamePointer) {
  TStr s("AB");
  BlockCount blocks;
  const char16_t *first = s.toUtf16();
  EXPECT_EQ(blocks.delta(), 1);
  // Const queries, comparisons and copies leave the conversion in place.
  EXPECT_EQ(s.length(), 2);
  EXPECT_EQ(s.find("B"), 1);
  EXPECT_TRUE(s == "AB");
  {
    TStr copy(s);
    EXPECT_NE(copy.toUtf16(), first);
  }
  EXPECT_EQ(s.toUtf16(), first);
  EXPECT_EQ(s.asEncoding(STR_ENCODING_UTF16), first);
  EXPECT_EQ(blocks.delta(), 1);
  EXPECT_EQ(u16(first), std::u16string(u"\uFEFFAB"));
}

TEST(TStrCacheTest, AnotherEncodingReplacesTheConversion) {
  TStr s("AB");
  BlockCount blocks;
  s.toUtf16();
  const char *utf8 = s.toUtf8();
  EXPECT_EQ(blocks.delta(), 1);  // the UTF-16 conversion was released, not kept beside
  EXPECT_STREQ(utf8, "AB");
  EXPECT_EQ(u16(s.toUtf16()), std::u16string(u"\uFEFFAB"));
  EXPECT_EQ(blocks.delta(), 1);
}

TEST(TStrCacheTest, EachEncodingConvertsTheText) {
  TStr s(
      "\xC3\xA9"
      "A");  // éA
  EXPECT_STREQ(static_cast<const char *>(s), "?A");
  EXPECT_STREQ(s.latin1(), "?A");
  EXPECT_STREQ(s.toUtf8(),
               "\xC3\xA9"
               "A");
  EXPECT_EQ(u16(s.toUtf16()), std::u16string(u"\uFEFF\u00E9A"));
  EXPECT_EQ(u16(s.toUtf16LE()), std::u16string(u"\u00E9A"));
  const unsigned char be[] = {0x00, 0xE9, 0x00, 0x41, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(s.toUtf16BE(), be, sizeof be), 0);
  const char32_t *wide = static_cast<const char32_t *>(s.asEncoding(STR_ENCODING_UTF32));
  EXPECT_EQ(std::u32string(wide), std::u32string(U"\u00E9A"));
}

TEST(TStrCacheTest, RecordWithoutTextConvertsToATerminator) {
  const int unit[] = {1, 1, 2, 2, 2, 4};
  TStr empty(""), withoutText;
  for (long e = 0; e <= 5; ++e) {
    SCOPED_TRACE(e);
    for (const TStr *s : {&empty, &withoutText}) {
      const char *p = static_cast<const char *>(s->asEncoding(e));
      ASSERT_NE(p, nullptr);
      for (int i = 0; i < unit[e]; ++i) EXPECT_EQ(p[i], 0);
    }
  }
}

TEST(TStrCacheTest, UnknownEncodingGivesNullAndKeepsTheConversion) {
  TStr s("AB");
  const char16_t *held = s.toUtf16LE();
  for (long e : {-1L, 6L, 1L << 40}) {
    SCOPED_TRACE(e);
    EXPECT_EQ(s.asEncoding(e), nullptr);
  }
  EXPECT_EQ(s.toUtf16LE(), held);
}

TEST(TStrCacheTest, ConversionThatStopsEarlyIsStillTerminated) {
  TStr s(
      "a\xED\xA0\x80"
      "b");  // a surrogate code, which UTF-16 cannot hold
  EXPECT_EQ(u16(s.toUtf16LE()), std::u16string(u"a"));
  EXPECT_EQ(u16(s.toUtf16()), std::u16string(u"\uFEFFa"));
  EXPECT_STREQ(s.latin1(), "a?b");
}

TEST(TStrCacheTest, EveryChangingOperationDropsTheConversion) {
  struct Case {
    const char *name;
    std::function<void(TStr &)> op;
  } cases[] = {
      {"clear", [](TStr &s) { s.clear(); }},
      {"copy assignment",
       [](TStr &s) {
         const TStr other("other");
         s = other;
       }},
      {"move assignment", [](TStr &s) { s = TStr("other"); }},
      {"cat", [](TStr &s) { s.cat(TStr("!")); }},
      {"+= TStr", [](TStr &s) { s += TStr("!"); }},
      {"+= text", [](TStr &s) { s += "!"; }},
      {"+= byte", [](TStr &s) { s += '!'; }},
      {"+= code point", [](TStr &s) { s += char32_t(0x263A); }},
      {"setAscii", [](TStr &s) { s.setAscii("xyz", 2); }},
      {"setUtf8", [](TStr &s) { s.setUtf8("xy"); }},
      {"setUtf16", [](TStr &s) { s.setUtf16(u"xy", 4); }},
      {"setUtf16BE", [](TStr &s) { s.setUtf16BE(u"\x7800", 2); }},
      {"setUtf16LE", [](TStr &s) { s.setUtf16LE(u"xy", 4); }},
      {"setUtf32", [](TStr &s) { s.setUtf32(U"xy", 8); }},
      {"truncate", [](TStr &s) { s.truncate(2); }},
      {"replace", [](TStr &s) { s.replace(TStr(","), TStr("+")); }},
      {"replaceAll", [](TStr &s) { s.replaceAll(TStr(","), TStr("+")); }},
      {"push", [](TStr &s) { s.push(TStr("d"), TStr(",")); }},
      {"unshift", [](TStr &s) { s.unshift(TStr("d"), TStr(",")); }},
      {"pop", [](TStr &s) { s.pop(TStr(",")); }},
      {"shift", [](TStr &s) { s.shift(TStr(",")); }},
      {"popString", [](TStr &s) { s.popString(TStr(",")); }},
      {"shiftString", [](TStr &s) { s.shiftString(TStr(",")); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TStr cached("a,b,c"), fresh("a,b,c");
    cached.toUtf16LE();
    // The two strings differ only by the conversion, which the operation must release.
    BlockCount onCached;
    c.op(cached);
    const long cachedDelta = onCached.delta();
    BlockCount onFresh;
    c.op(fresh);
    EXPECT_EQ(cachedDelta, onFresh.delta() - 1);
    EXPECT_EQ(u16(cached.toUtf16LE()), u16(fresh.toUtf16LE()));
    EXPECT_EQ(text(cached), text(fresh));
  }
}

TEST(TStrCacheTest, OwnConversionCanBeStoredBack) {
  TStr s("\xC3\xA9!");  // é!
  s.setAscii(s.latin1());
  EXPECT_EQ(text(s), "?!");
  s.setUtf16LE(s.toUtf16LE(), 4);
  EXPECT_EQ(text(s), "?!");
  s.setUtf8(s.toUtf8());
  EXPECT_EQ(text(s), "?!");
  s += s.toUtf8();
  EXPECT_EQ(text(s), "?!?!");
}

TEST(TStrCacheTest, BufferKeepsTheConversionUntilItIsCleared) {
  TStr s("abc");
  const char *held = s.toUtf8();
  std::strcpy(s.buffer(3), "xyz");
  EXPECT_EQ(s.toUtf8(), held);
  EXPECT_STREQ(held, "abc");  // the caller has not announced the write yet
  BlockCount blocks;
  s.clearCachedEncoding();
  EXPECT_EQ(blocks.delta(), -1);
  EXPECT_STREQ(s.toUtf8(), "xyz");
}

// ---- Operators and derived strings ----

TEST(TStrOperatorTest, AppendingCharactersAndCodePoints) {
  struct Case {
    const char *name;
    TStr s;
    const char *want;
  } cases[] = {
      {"+ ASCII byte above 0x7F", TStr("a") + '\xE9', "a?"},
      {"+ ASCII character", TStr("a") + 'b', "ab"},
      {"+ code point", TStr("a") + char32_t(0x1F600), "a\xF0\x9F\x98\x80"},
      {"+ text", TStr("a") + "\xC3\xA9", "a\xC3\xA9"},
      {"+ TStr", TStr("a") + TStr("b"), "ab"},
      {"+ null text", TStr("a") + static_cast<const char *>(nullptr), "a"},
      {"+= raw byte", TStr("a") += '\xE9', "a\xE9"},
      {"+= code point", TStr("a") += char32_t(0xE9), "a\xC3\xA9"},
      {"+= text", TStr("a") += "bc", "abc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.s), c.want);
  }
}

TEST(TStrOperatorTest, DerivedStringsLeaveTheSourceUnchanged) {
  TStr s(" Ab,c ");
  const std::string before = text(s);
  EXPECT_EQ(text(s.upper()), " AB,C ");
  EXPECT_EQ(text(s.lower()), " ab,c ");
  EXPECT_EQ(text(s.stripWhiteSpace()), "Ab,c");
  EXPECT_EQ(text(s.mid(1, 2)), "Ab");
  EXPECT_EQ(text(s.left(2)), " A");
  EXPECT_EQ(text(s.right(2)), "c ");
  EXPECT_EQ(text(s + "!"), " Ab,c !");
  EXPECT_EQ(text(s), before);
  EXPECT_TRUE(s.mid(7).isNull());  // past the end

  TStr format("x=%1");
  EXPECT_EQ(text(format.arg(TStr("5"))), "x=5");
  EXPECT_EQ(text(format.arg(42L, 4, 10, '0')), "x=0042");
  EXPECT_EQ(text(format.arg(255, 0, 16)), "x=ff");
  EXPECT_EQ(text(format.arg('c')), "x=c");
  EXPECT_EQ(text(format.arg(2.5, 0, 'f', 1)), "x=2.5");
  EXPECT_EQ(text(format), "x=%1");
  EXPECT_EQ(text(TStr("%1 %2").arg(TStr("a")).arg(TStr("b"))), "a b");
}

TEST(TStrOperatorTest, ReplaceAllTakesTheJoinedText) {
  TStr s("a,,b");
  EXPECT_EQ(text(s.replaceAll(TStr(","), TStr(";"))), "a;b");
  EXPECT_EQ(text(s), "a;b");
}

TEST(TStrOperatorTest, FieldsComeBackAsNewStrings) {
  TStr path("/usr/lib");
  EXPECT_EQ(text(path.popString(TStr("/"))), "lib");
  EXPECT_EQ(text(path), "/usr");
  TStr list("a,,b");
  EXPECT_EQ(text(list.shift(TStr(","))), "a");
  EXPECT_EQ(text(list), "b");
  TStr one("a");
  EXPECT_TRUE(one.pop(TStr(",")).isNull());
}

TEST(TStrOperatorTest, AStringMayBeItsOwnArgument) {
  struct Case {
    const char *name;
    std::function<void(TStr &)> op;
    const char *want;
  } cases[] = {
      {"+= itself", [](TStr &s) { s += s; }, "abab"},
      {"cat itself", [](TStr &s) { s.cat(s); }, "abab"},
      {"push itself", [](TStr &s) { s.push(s, TStr("/")); }, "ab/ab"},
      {"unshift itself", [](TStr &s) { s.unshift(s, TStr("/")); }, "ab/ab"},
      {"replace itself", [](TStr &s) { s.replace(s, TStr("x")); }, "x"},
      {"replace by itself", [](TStr &s) { s.replace(TStr("b"), s); }, "aab"},
      {"shiftString at itself", [](TStr &s) { s.shiftString(s); }, ""},
      {"popString at itself", [](TStr &s) { s.popString(s); }, "<null>"},
      {"pop at its own bytes", [](TStr &s) { s.pop(s); }, ""},
      {"shift at its own bytes", [](TStr &s) { s.shift(s); }, ""},
      {"push onto itself as separator", [](TStr &s) { s.push(TStr("c"), s); }, "abc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TStr s("ab");
    c.op(s);
    EXPECT_EQ(text(s), c.want);
  }
}

TEST(TStrOperatorTest, ComparisonIsBytewiseWithNoTextFirst) {
  struct Case {
    TStr a;
    const char *b;
    int order;  // sign of a against b
  } cases[] = {
      {TStr("abc"), "abc", 0}, {TStr("abc"), "abd", -1},
      {TStr("b"), "abc", 1},   {TStr("\xC3\xA9"), "z", 1},  // bytewise: 0xC3 after 'z'
      {TStr(""), "", 0},       {TStr(TStr::null), "", -1},
      {TStr(), "a", -1},       {TStr("a"), nullptr, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(text(c.a)) + " vs " + (c.b ? c.b : "nullptr"));
    const TStr b(c.b);
    EXPECT_EQ(c.a == b, c.order == 0);
    EXPECT_EQ(c.a != b, c.order != 0);
    EXPECT_EQ(c.a < b, c.order < 0);
    EXPECT_EQ(c.a <= b, c.order <= 0);
    EXPECT_EQ(c.a > b, c.order > 0);
    EXPECT_EQ(c.a >= b, c.order >= 0);
    EXPECT_EQ(c.a == c.b, c.order == 0);
    EXPECT_EQ(c.a != c.b, c.order != 0);
    EXPECT_EQ(c.b == c.a, c.order == 0);
    EXPECT_EQ(c.b != c.a, c.order != 0);
    EXPECT_EQ(c.a < c.b, c.order < 0);
    EXPECT_EQ(c.a <= c.b, c.order <= 0);
    EXPECT_EQ(c.a > c.b, c.order > 0);
    EXPECT_EQ(c.a >= c.b, c.order >= 0);
  }
}

TEST(TStrOperatorTest, HashFunctions) {
  EXPECT_EQ(hash(TStr("AB")), 0x4142u);
  EXPECT_EQ(TStr("AB").hash(), 0x4142u);
  EXPECT_EQ(hash(TStr::null), 0u);
  EXPECT_EQ(hash(-2L), 0xFFFFFFFFFFFFFFFEu);
  EXPECT_EQ(hash(-2), 0xFFFFFFFFFFFFFFFEu);
  EXPECT_EQ(hash(static_cast<char>(0x80)), 0xFFFFFFFFFFFFFF80u);
  EXPECT_EQ(hash('A'), 0x41u);
}

// std::hash<TStr> hashes the whole text, so equal strings hash alike and strings that share their
// first 8 bytes (which is all str_hash() reads) do not all collide; unordered containers of TStr
// and TPath work.
TEST(TStrOperatorTest, StandardHashServesUnorderedContainers) {
  const std::hash<TStr> hasher;
  EXPECT_EQ(hasher(TStr("General/Width")), hasher(TStr(std::string("General/Width"))));
  EXPECT_EQ(hasher(TStr("\xC3\xA9")), std::hash<std::string_view>()("\xC3\xA9"));
  std::unordered_set<size_t> seen;
  for (const char *key : {"General/Width", "General/Height", "General/Title", "General/Zoom"})
    seen.insert(hasher(TStr(key)));
  EXPECT_EQ(seen.size(), 4u);

  std::unordered_map<TStr, int> counts;
  ++counts[TStr("a")];
  ++counts[TStr(std::string_view("ab", 1))];
  ++counts[TStr::null];  // no text orders before, and differs from, the empty text
  ++counts[TStr("")];
  ++counts[TStr(std::string())];
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[TStr("a")], 2);
  EXPECT_EQ(counts[TStr("")], 2);
  EXPECT_EQ(counts[TStr::null], 1);
  std::unordered_set<TPath> paths{TPath("/a/b"), TPath("/a") + "b", TPath("/a/c")};
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_EQ(std::hash<TPath>()(TPath("/x")), hasher(TStr("/x")));
}

// Strings from and to std::string and std::string_view carry UTF-8, unlike the ASCII conversion.
TEST(TStrConstructTest, StandardStringsCarryUtf8) {
  const std::string grosse =
      "Gr\xC3\xB6\xC3\x9F"
      "e";
  struct Case {
    const char *what;
    std::string_view view;
    const char *want;  // kNullText for a null string
  } cases[] = {
      {"UTF-8 text", grosse,
       "Gr\xC3\xB6\xC3\x9F"
       "e"},
      {"a part without its terminator", std::string_view("abcdef").substr(1, 3), "bcd"},
      {"an empty view", std::string_view(), ""},
      {"an empty part", std::string_view("x", 0), ""},
      {"a NUL ends the text", std::string_view("a\0b", 3), "a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const TStr s(c.view);
    EXPECT_FALSE(s.isNull());
    EXPECT_EQ(text(s), c.want);
    EXPECT_EQ(s.toStdString(), c.want);
  }
  EXPECT_EQ(TStr(grosse).toStdString(), grosse);
  EXPECT_EQ(std::string(TStr(grosse)), "Gr??e");  // operator const char *: ASCII
  EXPECT_EQ(TStr::null.toStdString(), "");
  EXPECT_EQ(TStr().toStdString(), "");
}

// The queries that became const keep their old names, as other names of the same functions, so that
// programs built against the earlier header still run.
TEST(TStrOperatorTest, ConstQueriesKeepTheirEarlierNames) {
  const char *const pairs[][2] = {
      {"_ZN4TStr13utf8CharCountEv", "_ZNK4TStr13utf8CharCountEv"},
      {"_ZN4TStr8findSpanERKS_S1_Pii", "_ZNK4TStr8findSpanERKS_S1_Pii"},
      {"_ZN4TStr6expandEv", "_ZNK4TStr6expandEv"},
      {"_ZN4TStr3argERKS_ic", "_ZNK4TStr3argERKS_ic"},
      {"_ZN4TStr3argEcic", "_ZNK4TStr3argEcic"},
      {"_ZN4TStr3argEiiic", "_ZNK4TStr3argEiiic"},
      {"_ZN4TStr3argEliic", "_ZNK4TStr3argEliic"},
      {"_ZN4TStr3argEdicic", "_ZNK4TStr3argEdicic"},
      {"_ZN4TStr3argEficic", "_ZNK4TStr3argEficic"},
      {"_ZN5TPath7dirNameEv", "_ZNK5TPath7dirNameEv"},
      {"_ZN5TPath11absFilePathEv", "_ZNK5TPath11absFilePathEv"},
      {"_ZN5TPath11absFilePathERK4TStr", "_ZNK5TPath11absFilePathERK4TStr"},
      {"_ZN5TPath8baseNameEv", "_ZNK5TPath8baseNameEv"},
      {"_ZN5TPath9extensionEv", "_ZNK5TPath9extensionEv"},
  };
  for (const auto &pair : pairs) {
    SCOPED_TRACE(pair[0]);
    void *const earlier = dlsym(RTLD_DEFAULT, pair[0]);
    EXPECT_NE(earlier, nullptr);
    EXPECT_EQ(earlier, dlsym(RTLD_DEFAULT, pair[1]));
  }
  const TStr format("%1 of %2");
  EXPECT_EQ(text(format.arg(3).arg(TStr("ten"))), "3 of ten");  // on a const string
}

TEST(TStrOperatorTest, QueriesReportParsingAndPositions) {
  bool ok = false;
  EXPECT_EQ(TStr("42").toInt(&ok), 42);
  EXPECT_TRUE(ok);
  EXPECT_EQ(TStr("2147483648").toInt(&ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(TStr("2147483648").toLong(&ok), 2147483648L);
  EXPECT_TRUE(ok);
  EXPECT_EQ(TStr("ff").toInt(nullptr, 16), 255);
  EXPECT_DOUBLE_EQ(TStr("1.5").toDouble(&ok), 1.5);
  EXPECT_TRUE(ok);
  EXPECT_FLOAT_EQ(TStr("x").toFloat(&ok), 0.0f);
  EXPECT_FALSE(ok);

  TStr s(
      "a\xC3\xA9"
      "bA");
  EXPECT_EQ(s.find('b'), 3);
  EXPECT_EQ(s.find("a", 1, false), 4);
  EXPECT_EQ(s.find(TStr("A")), 4);
  EXPECT_EQ(s.find("a", -1), -1);  // a negative start lies past the end
  EXPECT_EQ(s.at(1), '\xC3');
  EXPECT_EQ(s[2], 'b');
  EXPECT_EQ(s[-1], 0);
  TStr escaped("x!{41}");
  int length = 0;
  EXPECT_EQ(escaped.findSpan(TStr("!{"), TStr("}"), &length), 1);
  EXPECT_EQ(length, 4);
}

TEST(TStrExportTest, CallerBuffersAndOwnedBlocks) {
  TStr s("AB");
  char out[8];
  long size = 3;
  EXPECT_EQ(s.cstr(out, &size), 0);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(s.cstr(out, &size), 3);
  EXPECT_STREQ(out, "AB");
  char16_t wide[4];
  EXPECT_FALSE(s.utf16le(wide, 7));
  EXPECT_TRUE(s.utf16le(wide, 8));
  EXPECT_EQ(std::u16string(wide), u"AB");
  EXPECT_TRUE(s.get(out, sizeof out, 1));
  EXPECT_FALSE(s.get(out, sizeof out, 9));

  BlockCount blocks;
  char16_t *marked = s.utf16_alloc();
  ASSERT_NE(marked, nullptr);
  EXPECT_EQ(std::u16string(marked), u"\uFEFFAB");
  char *ascii = s.cstr_alloc();
  EXPECT_STREQ(ascii, "AB");
  EXPECT_EQ(blocks.delta(), 2);
  memory_free(marked);
  memory_free(ascii);
  EXPECT_EQ(blocks.delta(), 0);
}

// ---- No operation leaves a tracked block behind ----

TEST(TStrLeakTest, EveryOperationReleasesWhatItTakes) {
  BlockCount blocks;
  {
    TStr s("a,b;c"), empty(""), none, copyOfNull(TStr::null);
    s.toUtf16();
    TStr copy(s), moved(std::move(copy));
    copy = moved;
    copy = std::move(moved);
    moved = TStr("x");
    copy.clear();
    copy = s;
    (void)TStr::number(-7L, 2), (void)TStr::number(3), (void)TStr::number(1.5, 'e', 3);
    (void)TStr::fromUcs2(u"ab");
    (void)s.mid(1), (void)s.left(1), (void)s.right(1), (void)s.upper(), (void)s.lower();
    (void)s.stripWhiteSpace(), (void)s.simplifyWhiteSpace(), (void)s.collapse(TStr(",")).expand();
    (void)(s + s), (void)(s + "x"), (void)(s + 'x'), (void)(s + char32_t(0x1F600));
    (void)s.arg(s), (void)s.arg('c'), (void)s.arg(1), (void)s.arg(1L), (void)s.arg(1.0),
        (void)s.arg(1.0f);
    (void)(s < "b"), (void)(s <= "b"), (void)(s > "b"), (void)(s >= "b"), (void)(s == "b");
    for (TStr *t : {&s, &empty, &none, &copyOfNull}) {
      for (long e = -1; e <= 6; ++e) t->asEncoding(e);
      t->utf8CharCount();
      t->findSpan(TStr("a"), TStr("b"));
      (void)t->expand();
      *t += *t;
      *t += "x";
      *t += '\xE9';
      *t += char32_t(0x263A);
      t->push(TStr("p"), TStr(","));
      t->unshift(TStr("u"), TStr(","));
      (void)t->pop(TStr(",")), (void)t->shift(TStr(",")), (void)t->popString(TStr(";"));
      (void)t->shiftString(TStr(";"));
      t->replace(TStr("x"), TStr("yy"));
      t->replaceAll(TStr(","), TStr("--"));
      t->truncate(3);
      t->setUtf16(u"ab", 4), t->setUtf16BE(u"ab", 4), t->setUtf16LE(u"ab", 4),
          t->setUtf32(U"ab", 8);
      t->setAscii("ascii"), t->setUtf8("utf8");
      t->buffer(64);
      t->toUtf8();
      memory_free(t->cstr_alloc()), memory_free(t->utf8_alloc()), memory_free(t->utf16_alloc());
      memory_free(t->utf16be_alloc()), memory_free(t->utf16le_alloc());
      t->clear();
    }
  }
  EXPECT_EQ(blocks.delta(), 0);
}

// copyOf() copies a record that stays its caller's: under ASan a double release or a use after
// release of either side shows at once.
TEST(TStrValueTest, CopyOfLeavesTheOriginalWithItsOwner) {
  TStr owner(
      "Gr\xC3\xBC\xC3\x9F"
      "e");
  kvtest::Str record("plain"), empty(""), without_text;
  struct Case {
    const char *what;
    void *record;
    std::string want;
    bool null;
  } cases[] = {
      {"the record of a TStr", owner.handle(),
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       false},
      {"a flat record", record.get(), "plain", false},
      {"an empty record", empty.get(), "", false},
      {"a record without text", without_text.get(), "",
       false},  // gives an empty string, as copying does
      {"a null handle", nullptr, "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = text(c.record);
    {
      TStr copy = TStr::copyOf(c.record);
      if (c.record != nullptr) {
        EXPECT_NE(copy.handle(), c.record);
      }
      EXPECT_EQ(copy.isNull(), c.null);
      EXPECT_EQ(c.null ? "" : text(copy), c.want);
      if (!c.null) {
        copy += "!";  // a change of the copy leaves the original alone
        EXPECT_EQ(text(c.record), before);
      }
    }
    EXPECT_EQ(text(c.record), before);  // the copy is gone; the original is still whole
  }
  owner += "!";
  EXPECT_EQ(text(owner),
            "Gr\xC3\xBC\xC3\x9F"
            "e!");
}

}  // namespace
