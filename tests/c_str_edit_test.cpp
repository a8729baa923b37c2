// SPDX-License-Identifier: MIT
// Editing, searching and comparison of string records: character positions in, byte offsets out,
// neutral results for null handles and records without buffer.
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kvarutil/c_str.h"
#include "support/str_record.h"
#include "support/tables.h"

namespace {

using kvtest::kNullText;
using kvtest::Str;
using kvtest::text;

const char *const N = kNullText;  // a record without buffer, in the tables below

int sign(int value) { return (value > 0) - (value < 0); }

// ---- Comparison ----

TEST(StrCmpTest, OrdersBytewiseWithMissingTextFirst) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {N, "", -1},                                              // no text before the empty text
      {"", N, 1},           {N, N, 0},                          // two sides without text are equal
      {"", "", 0},          {"a", "b", -1}, {"ab", "abc", -1},  // a prefix orders first
      {"A", "a", -1},                                           // no case folding
      {"\xC3\xA9", "z", 1},                                     // bytes compare unsigned
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Str a(c.a), b(c.b);
    EXPECT_EQ(sign(str_cmp(a, b)), c.want);
    const char *b_text = c.b == N ? nullptr : c.b;
    EXPECT_EQ(sign(str_utf8_cmp(a, b_text)), c.want);
    EXPECT_EQ(sign(str_ascii_cmp(a, b_text)), c.want);
  }
  Str a("a");
  EXPECT_EQ(sign(str_cmp(nullptr, a)), -1);
  EXPECT_EQ(sign(str_cmp(nullptr, nullptr)), 0);
  EXPECT_EQ(sign(str_utf8_cmp(nullptr, "")), -1);
}

// ---- Appending ----

TEST(StrCatUtf8LimitTest, AppendsTheFirstCharacters) {
  struct Case {
    const char *start, *text;
    uint32_t n;
    const char *want;
    int64_t result;
  } cases[] = {
      {"ab", "h\xC3\xA9llo", 2, "abh\xC3\xA9", 5},  // n counts characters, the result bytes
      {N, "h\xC3\xA9llo", 2, "h\xC3\xA9", 3},       // stored, then cut
      {N, "", 0, "", 0},                            // a record without buffer becomes empty
      {N, nullptr, 3, N, 0},                        // no text: unchanged
      {"ab", nullptr, 3, "ab", 2},
      {"ab", "", 3, "ab", 2},
      {"ab", "xyz", 0, "ab", 2},
      {"ab", "xyz", 10, "abxyz", 5},     // a shorter text is appended whole
      {"ab", "x\xC3", 5, "abx\xC3", 4},  // a cut-off sequence ends at the NUL
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.start) + " + " + (c.text ? c.text : "(null)") +
                 " n=" + std::to_string(c.n));
    Str s(c.start);
    EXPECT_EQ(str_cat_utf8_limit(s, c.text, c.n), c.result);
    EXPECT_EQ(s.text(), c.want);
  }
  EXPECT_EQ(str_cat_utf8_limit(nullptr, "a", 1), 0);
}

TEST(StrCatUtf8LimitTest, GrowsToExactlyTheNewLength) {
  Str s("ab");
  str_cat_utf8_limit(s, "cde", 2);
  EXPECT_EQ(s.text(), "abcd");
  EXPECT_EQ(s.capacity(), 5);
}

TEST(StrCatTest, AppendsTheWholeOtherText) {
  struct Case {
    const char *start, *other, *want;
    int64_t result;
  } cases[] = {
      {"ab", "c\xC3\xA9", "abc\xC3\xA9", 5},
      {N, "", "", 0},  // an empty text makes a record without buffer empty, not null
      {N, "xy", "xy", 2},
      {"ab", N, "ab", 2},  // nothing to append
      {N, N, N, 0},
      {"ab", "", "ab", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.start) + " + " + c.other);
    Str s(c.start), other(c.other);
    EXPECT_EQ(str_cat(s, other), c.result);
    EXPECT_EQ(s.text(), c.want);
  }
  Str other("x");
  EXPECT_EQ(str_cat(nullptr, other), 0);
}

TEST(StrCatTest, AppendsARecordToItself) {
  Str s("abc");
  EXPECT_EQ(str_cat(s, s), 6);
  EXPECT_EQ(s.text(), "abcabc");
}

TEST(StrUtf8CatLimitTest, AppendsOneCharacterFewerThanTheLimit) {
  struct Case {
    const char *start;
    uint32_t n;
    const char *want;
  } cases[] = {
      {"x", 0, "x"},
      {"x", 1, "x"},
      {N, 1, N},  // nothing at all is appended
      {"x", 3, "xh\xC3\xA9"},
      {"x", 100, "xh\xC3\xA9llo"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.start) + " n=" + std::to_string(c.n));
    Str s(c.start);
    EXPECT_EQ(str_utf8_cat_limit(s, "h\xC3\xA9llo", c.n), 0);
    EXPECT_EQ(s.text(), c.want);
  }
  EXPECT_EQ(str_utf8_cat_limit(nullptr, "a", 5), 0);
}

// ---- Cutting and taking pieces ----

TEST(StrTruncateTest, CutsAfterCharacters) {
  struct Case {
    const char *start;
    uint32_t n;
    const char *want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 1, "a"},
      {"abc", 0, ""},
      {"abc", static_cast<uint32_t>(-1), "abc"},  // a negative count keeps the text
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xC3", 1, "\xC3"},  // a cut-off sequence counts as a character
      {N, 1, N},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.start) + " to " + std::to_string(c.n));
    Str s(c.start);
    const int64_t capacity = s.capacity();
    str_truncate(s, c.n);
    EXPECT_EQ(s.text(), c.want);
    EXPECT_EQ(s.capacity(), capacity);
  }
  str_truncate(nullptr, 1);
}

TEST(StrLeftRightTest, TakeCharactersFromEitherEnd) {
  struct Case {
    const char *start;
    int32_t n;
    const char *left, *right;
  } cases[] = {
      {"abc", 2, "ab", "bc"},
      {"abc", 0, "", ""},
      {"abc", 3, "abc", "abc"},
      {"abc", 10, "abc", "abc"},
      {"abc", -1, "abc", "abc"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9", "lo"},
      {"h\xC3\xA9llo", 4, "h\xC3\xA9ll", "\xC3\xA9llo"},
      {"", 2, "", ""},
      {N, 2, "", N},  // left copies as str_dup does; right gives null
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.start) + " n=" + std::to_string(c.n));
    Str s(c.start);
    EXPECT_EQ(Str::adopt(str_left(s, c.n)).text(), c.left);
    EXPECT_EQ(Str::adopt(str_right(s, c.n)).text(), c.right);
  }
  EXPECT_EQ(str_left(nullptr, 1), nullptr);
  EXPECT_EQ(str_right(nullptr, 1), nullptr);
}

TEST(StrMidTest, StartsAtACharacterAndTakesBytes) {
  struct Case {
    const char *start;
    uint32_t from;
    int32_t length;
    const char *want;
  } cases[] = {
      {"abc", 1, 1, "b"},
      {"abc", 1, -1, "bc"},
      {"abc", 3, -1, ""},  // start at the end: empty
      {"abc", 4, -1, N},   // past the end: null
      {"abc", 4, 1, N},
      {"abc", 0, 100, "abc"},  // never reads past the text
      {"abc", UINT32_MAX, 1, N},
      {"h\xC3\xA9llo", 2, 2, "ll"},  // start in characters, length in bytes
      {"h\xC3\xA9llo", 1, 1, "\xC3"},
      {N, 0, -1, N},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.start) + " at " + std::to_string(c.from) + " len " +
                 std::to_string(c.length));
    Str s(c.start);
    EXPECT_EQ(Str::adopt(str_mid(s, c.from, c.length)).text(), c.want);
  }
  EXPECT_EQ(str_mid(nullptr, 0, 1), nullptr);
}

TEST(StrAtTest, GivesTheFirstByteOfACharacter) {
  struct Case {
    const char *start;
    int32_t index;
    int8_t want;
  } cases[] = {
      {"a\xC3\xA9z", 0, 'a'},
      {"a\xC3\xA9z", 1, static_cast<int8_t>(0xC3)},
      {"a\xC3\xA9z", 2, 'z'},
      {"a\xC3\xA9z", 3, 0},
      {"a\xC3\xA9z", -1, 0},
      {"a", INT32_MAX, 0},
      {N, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.start) + " [" + std::to_string(c.index) + "]");
    Str s(c.start);
    EXPECT_EQ(str_at(s, c.index), c.want);
  }
  EXPECT_EQ(str_at(nullptr, 0), 0);
}

// ---- Searching ----

TEST(StrFindTest, StartsAtACharacterAndAnswersInBytes) {
  struct Case {
    const char *hay, *needle;
    uint32_t start;
    int32_t case_sensitive, want;
  } cases[] = {
      {"xAbc", "ab", 0, 1, -1},
      {"xAbc", "ab", 0, 0, 1},    // ASCII case ignored
      {"xAbc", "ab", 2, 0, -1},   // the match begins before the start
      {"xabcab", "ab", 2, 1, 4},  // offset from the beginning, not from the start
      {"a\xC3\xA9", "\xC3\xA9", 0, 1, 1},
      {"\xC3\xA9"
       "a",
       "a", 1, 1, 2},  // start 1 begins after the two-byte character
      {"\xC3\xA9"
       "a",
       "A", 1, 0, 2},
      {"\xC3\xA9", "\xC3\xA9", 0, 0, 0},  // non-ASCII compares exactly when folding
      {"abc", "", 2, 1, 2},               // the empty text is found at the start point
      {"abc", "", 3, 1, 3},
      {"abc", "", 4, 1, -1},  // the text ends before the start
      {"abc", "c", UINT32_MAX, 1, -1},
      {"", "", 0, 1, 0},
      {N, "", 0, 1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.needle) + " in " + c.hay + " from " + std::to_string(c.start) +
                 (c.case_sensitive ? "" : " (any case)"));
    Str s(c.hay), what(c.needle);
    EXPECT_EQ(str_utf8_find(s, c.needle, c.start, c.case_sensitive), c.want);
    EXPECT_EQ(str_find(s, what, c.start, c.case_sensitive), c.want);
  }
  Str s("abc"), none;
  EXPECT_EQ(str_utf8_find(s, nullptr, 0, 1), -1);
  EXPECT_EQ(str_find(s, none, 0, 1), -1);
  EXPECT_EQ(str_find(nullptr, s, 0, 1), -1);
}

TEST(StrRstrTest, FindsTheLastOccurrenceAfterTheFirstByte) {
  const char *none = reinterpret_cast<const char *>(~static_cast<uintptr_t>(0));
  struct Case {
    const char *text, *sub;
    int64_t want;
  } cases[] = {
      {"abab", "ab", 2}, {"ab", "ab", -1},     // position 0 is never a candidate
      {"aaa", "aa", 1},  {"abc", "abcd", -1},  // longer than the text
      {"abc", "", 3},                          // the empty text fits at the end
      {"", "", -1},      {"a/b", "/", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.sub) + " in " + c.text);
    const char *hit = str_rstr(c.text, c.sub);
    if (c.want < 0) {
      EXPECT_EQ(hit, none);
    } else {
      EXPECT_EQ(hit, c.text + c.want);
    }
  }
  EXPECT_EQ(str_rstr(nullptr, "a"), none);
  EXPECT_EQ(str_rstr("a", nullptr), none);
}

TEST(StrFindSpanTest, FindsTheInnermostOpeningBeforeAClosing) {
  struct Case {
    const char *text;
    uint32_t start;
    int32_t want, length;
  } cases[] = {
      {"x!{41}", 0, 1, 4},     {"!{41}", 0, -1, 0},  // an opening at position 0 is never returned
      {"a!{b!{c}", 0, 4, 3},                         // innermost
      {"a}b!{c}", 0, 3, 3},     // no opening before the first closing: the next one
      {"}x!{a}", 0, -1, 0},     // a closing at position 0 ends the search
      {"x!{a}y!{b}", 5, 6, 3},  // from a start position
      {"x!{a", 0, -1, 0},       // no closing
      {"x{a}", 0, -1, 0},       // no opening
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " from " + std::to_string(c.start));
    Str s(c.text), open("!{"), close("}");
    int32_t length = 0;
    EXPECT_EQ(str_find_span(s, open, close, &length, c.start), c.want);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(str_find_span(s, open, close, nullptr, c.start), c.want);
  }
  Str s("x!{41}"), open("!{"), close("}"), none;
  EXPECT_EQ(str_find_span(nullptr, open, close, nullptr, 0), -1);
  EXPECT_EQ(str_find_span(s, none, close, nullptr, 0), -1);
  EXPECT_EQ(str_find_span(s, open, nullptr, nullptr, 0), -1);
}

// ---- Replacing ----

TEST(StrReplaceTest, ReplacesNonOverlappingOccurrences) {
  struct Case {
    const char *text, *from, *to, *want;
  } cases[] = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaa", "aa", "b", "ba"},  // the search resumes after each occurrence
      {"abc", "b", "", "ac"},
      {"abc", "b", N, "ac"},  // a replacement without text removes
      {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},  // an empty text to find replaces nothing
      {"abc", N, "y", "abc"},
      {"aa", "aa", "", N},  // rebuilt by appending: an empty result is null
      {"", "x", "y", N},
      {"h\xC3\xA9h\xC3\xA9", "\xC3\xA9", "e", "hehe"},
      {N, "a", "b", N},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + ": " + c.from + " -> " + c.to);
    Str s(c.text), from(c.from), to(c.to);
    str_replace(s, from, to);
    EXPECT_EQ(s.text(), c.want);
  }
  Str from("a"), to("b");
  str_replace(nullptr, from, to);
}

TEST(StrReplaceTest, AcceptsTheRecordItselfAsEitherText) {
  Str s("ab"), to("x");
  str_replace(s, s, to);
  EXPECT_EQ(s.text(), "x");
  Str t("ab"), from("b");
  str_replace(t, from, t);
  EXPECT_EQ(t.text(), "aab");
}

TEST(StrReplaceAllTest, JoinsTheNonEmptyFields) {
  struct Case {
    const char *text, *separators, *joiner, *want;
  } cases[] = {
      {",a,,b,", ",", ";", "a;b"},
      {"a b,c", " ,", "/", "a/b/c"},  // any of the bytes separates
      {"ab", ",", ";", "ab"},         // no separator: a copy
      {",,,", ",", ";", N},           // only empty fields
      {"", ",", ";", N},
      {"a,b", ",", N, "ab"},   // no joiner: fields run together
      {"a,b", N, ";", "a,b"},  // no separators
      {N, ",", ";", N},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " by " + c.separators + " with " + c.joiner);
    Str s(c.text), separators(c.separators), joiner(c.joiner);
    Str joined = Str::adopt(str_replace_all(s, separators, joiner));
    ASSERT_NE(joined.get(), nullptr);
    EXPECT_EQ(joined.text(), c.want);
    EXPECT_EQ(s.text(), c.text);
  }
  Str separators(","), joiner(";");
  Str joined = Str::adopt(str_replace_all(nullptr, separators, joiner));
  ASSERT_NE(joined.get(), nullptr);
  EXPECT_EQ(joined.text(), N);
}

// ---- Field operations ----

TEST(StrPushTest, JoinsWithExactlyOneSeparator) {
  struct Case {
    const char *path, *item, *separator, *want;
  } cases[] = {
      {"a/", "b", "/", "a/b"},   // separator only on the left
      {"a", "/b", "/", "a/b"},   // only on the right
      {"a/", "/b", "/", "a/b"},  // on both sides: one is dropped
      {"a", "b", "/", "a/b"},    // on neither: one is inserted
      {"x/y/", "z", "/", "x/y/z"},
      {"", "b", "/", "/b"},  // an empty text does not end with the separator
      {N, "/b", "/", "/b"},  // a record without buffer becomes a copy of the item
      {"a", "", "/", "a"},   // an empty item changes nothing
      {"a", N, "/", "a"},
      {"a", "b", N, "ab"},  // without separator the item is appended
      {"a", "b", "", "ab"},
      {"a::", "::b", "::", "a::b"},  // the separator is a whole text
      {"a:", ":b", "::", "a::::b"},
      {"/", "/", "/", "/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.item + " by " + c.separator);
    Str s(c.path), item(c.item), separator(c.separator);
    str_push(s, item, c.separator == N ? nullptr : separator.get());
    EXPECT_EQ(s.text(), c.want);
  }
  Str item("a");
  str_push(nullptr, item, nullptr);
}

TEST(StrPushTest, GrowsByTheSeparatorAndOneByte) {
  Str s("ab"), item("cd"), separator("/");
  str_push(s, item, separator);
  EXPECT_EQ(s.text(), "ab/cd");
  EXPECT_EQ(s.capacity(), 2 + 2 + 1 + 2);
}

TEST(StrPushTest, PushesARecordOntoItself) {
  Str s("a"), separator("/");
  str_push(s, s, separator);
  EXPECT_EQ(s.text(), "a/a");
  str_push(s, s, nullptr);
  EXPECT_EQ(s.text(), "a/aa/a");
}

TEST(StrUnshiftTest, PrependsWithExactlyOneSeparator) {
  struct Case {
    const char *path, *item, *separator, *want;
  } cases[] = {
      {"b", "a", "/", "a/b"},       {"/b", "a/", "/", "a/b"},  // on both sides: one is dropped
      {"/b", "a", "/", "a/b"},      {"b", "a/", "/", "a/b"},  {"", "a", "/", "a/"},
      {N, "a/", "/", "a/"},         {"b", "", "/", "b"},      {"b", "a", N, "ab"},
      {"::b", "a::", "::", "a::b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.item) + " before " + c.path + " by " + c.separator);
    Str s(c.path), item(c.item), separator(c.separator);
    str_unshift(s, item, c.separator == N ? nullptr : separator.get());
    EXPECT_EQ(s.text(), c.want);
  }
  Str s("b");
  str_unshift(s, s, nullptr);
  EXPECT_EQ(s.text(), "bb");
}

struct FieldCase {
  const char *text, *separators, *field, *rest;
  int64_t found;
};

// Takes the field of every row by `take` (separator bytes, with the one found) and checks the
// field, the text left and the separator found.
template <size_t N>
void check_fields(void *(*take)(void *s, void *separators, int64_t *found),
                  const FieldCase (&cases)[N]) {
  for (const FieldCase &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " by " + c.separators);
    Str s(c.text), separators(c.separators);
    int64_t found = 99;
    Str field = Str::adopt(take(s, separators, &found));
    EXPECT_EQ(field.text(), c.field);
    EXPECT_EQ(s.text(), c.rest);
    EXPECT_EQ(found, c.found);
  }
}

// The same for `take` by a whole separator text (`found` unused).
template <size_t N>
void check_fields(void *(*take)(void *s, void *separator), const FieldCase (&cases)[N]) {
  for (const FieldCase &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " by " + c.separators);
    Str s(c.text), separator(c.separators);
    Str field = Str::adopt(take(s, separator));
    EXPECT_EQ(field.text(), c.field);
    EXPECT_EQ(s.text(), c.rest);
  }
}

TEST(StrShiftTest, RemovesTheFirstFieldAndItsSeparatorRun) {
  const FieldCase cases[] = {
      {"a,,b", ",", "a", "b", ','},
      {",a", ",", "", "a", ','},
      {"ab", ",", "ab", N, 0},  // no separator: all of it, the record becomes null
      {"", ",", N, "", 0},      // an empty text stays
      {"a;b,c", ",;", "a", "b,c", ';'},
      {"a\xC3\xA9"
       "b",
       "\xA9", "a\xC3", "b", static_cast<signed char>(0xA9)},  // sign-extended
      {"a,b", N, "a,b", N, 0},
  };
  check_fields(str_shift, cases);
  Str none, separators(",");
  int64_t found = 99;
  EXPECT_EQ(str_shift(none, separators, &found), nullptr);
  EXPECT_EQ(found, 99);  // not written without buffer
  EXPECT_EQ(str_shift(nullptr, separators, nullptr), nullptr);
}

TEST(StrPopTest, RemovesTheLastFieldAndItsSeparatorRun) {
  const FieldCase cases[] = {
      {"a,,b", ",", "b", "a", ','},
      {"a,b,", ",", "", "a,b", ','},
      {"ab", ",", "ab", "ab", 0},  // no separator: a copy, the record unchanged
      {"a", ",", N, "a", 0},       // ... but a one-byte text gives null
      {"", ",", "", "", 0},
      {",,a", ",", "a", "", ','},
      {"a;b,c", ",;", "c", "a;b", ','},
  };
  check_fields(str_pop, cases);
  Str none, separators(",");
  int64_t found = 99;
  EXPECT_EQ(str_pop(none, separators, &found), nullptr);
  EXPECT_EQ(found, 99);
  EXPECT_EQ(str_pop(nullptr, separators, nullptr), nullptr);
}

TEST(StrShiftStrTest, SplitsAtTheFirstWholeSeparator) {
  const FieldCase cases[] = {
      {"a::b::c", "::", "a", "b::c", 0},
      {"::a", "::", "", "a", 0},   // an occurrence at position 0 counts
      {"a:b", "::", "a:b", N, 0},  // none: all of it, the record becomes null
      {"abc", "", "", "", 0},      // an empty separator is found at position 0
      {"a/b", "/", "a", "b", 0},
  };
  check_fields(str_shift_str, cases);
  Str none, separator("/");
  Str field = Str::adopt(str_shift_str(none, separator));
  ASSERT_NE(field.get(), nullptr);
  EXPECT_EQ(field.text(), N);
  EXPECT_EQ(str_shift_str(nullptr, separator), nullptr);
  Str s("a/b");
  EXPECT_EQ(str_shift_str(s, none), nullptr);  // no separator text: nothing changes
  EXPECT_EQ(s.text(), "a/b");
}

TEST(StrPopStrTest, SplitsAtTheLastSeparatorAfterTheFirstByte) {
  const FieldCase cases[] = {
      {"/usr/lib", "/", "lib", "/usr", 0},
      {"/usr", "/", "/usr", N, 0},  // only at position 0: all of it
      {"a/b", "/", "b", "a", 0},
      {"a::b::c", "::", "c", "a::b", 0},
      {"a/", "/", "", "a", 0},
      {"ab", "/", "ab", N, 0},
  };
  check_fields(str_pop_str, cases);
  Str none, separator("/");
  EXPECT_EQ(str_pop_str(none, separator), nullptr);
  EXPECT_EQ(str_pop_str(nullptr, separator), nullptr);
}

TEST(StrPopStrTest, PopsAPathDownToNothing) {
  Str s("/usr/lib"), separator("/");
  EXPECT_EQ(Str::adopt(str_pop_str(s, separator)).text(), "lib");
  EXPECT_EQ(Str::adopt(str_pop_str(s, separator)).text(), "/usr");
  EXPECT_EQ(s.text(), N);
  EXPECT_EQ(str_pop_str(s, separator), nullptr);
}

TEST(StrPopStrTest, ClearsTheBufferBehindTheKeptText) {
  Str s("a/bcd"), separator("/");
  Str::adopt(str_pop_str(s, separator));
  const char *buffer = kvarutil_str::record(s)->buffer;
  for (int64_t i = 1; i < s.capacity(); ++i) EXPECT_EQ(buffer[i], '\0') << "byte " << i;
}

// ---- Case and whitespace ----

TEST(StrCaseTest, MapsOnlyAsciiLeadBytes) {
  struct Case {
    const char *text, *upper, *lower;
  } cases[] = {
      {"a\xC3\xA9Z", "A\xC3\xA9Z", "a\xC3\xA9z"},
      {"\xC3"
       "a",
       "\xC3"
       "a",
       "\xC3"
       "a"},  // 'a' inside a two-byte sequence is no lead byte
      {"", "", ""},
      {N, N, N},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Str up(c.text), down(c.text);
    str_upper(up);
    str_lower(down);
    EXPECT_EQ(up.text(), c.upper);
    EXPECT_EQ(down.text(), c.lower);
  }
  str_upper(nullptr);
  str_lower(nullptr);
}

TEST(StrWhitespaceTest, StripsBothEnds) {
  const kvtest::EditRow rows[] = {
      {" \t a b \n", "a b"},
      {"   ", "   "},  // nothing but whitespace: unchanged
      {"", ""},
      {"\v\f\ra\r", "a"},  // bytes 9 to 13 and space
      {"\xC3\xA9 ", "\xC3\xA9"},
      {"ab", "ab"},
  };
  kvtest::check_edits(str_strip_whitespace, rows);
  Str none;
  str_strip_whitespace(none);
  EXPECT_EQ(none.text(), N);
  EXPECT_EQ(none.capacity(), 0);
  str_strip_whitespace(nullptr);
}

TEST(StrWhitespaceTest, SimplifiesToSingleSpacesBetweenWords) {
  const kvtest::EditRow rows[] = {
      {"  a \t\n b  c  ", "a b c"},  // no space before the first or after the last word
      {"a", "a"},
      {"   ", ""},
      {"", ""},
      {"\va\rb\f", "a b"},
      {"x \xC3\xA9  y", "x \xC3\xA9 y"},
  };
  kvtest::check_edits(str_simplify_whitespace, rows);
  Str none;
  str_simplify_whitespace(none);
  EXPECT_EQ(none.text(), N);
  str_simplify_whitespace(nullptr);
}

TEST(StrWhitespaceTest, CharacterTestsUseTheirOwnSets) {
  struct Case {
    char c;
    int32_t exported, stripped;
  } cases[] = {
      {' ', 1, 1},  {'\t', 1, 1}, {'\n', 1, 1},   {'\v', 0, 1},   {'\f', 0, 1},
      {'\r', 0, 1}, {'a', 0, 0},  {'\x08', 0, 0}, {'\x0e', 0, 0}, {'\0', 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.c));
    EXPECT_EQ(str_utf8_is_whitespace(&c.c), c.exported);
    EXPECT_EQ(private_str_is_whitespace(&c.c), c.stripped);
  }
  EXPECT_EQ(str_utf8_is_whitespace(nullptr), 0);
  EXPECT_EQ(private_str_is_whitespace(nullptr), 0);
}

TEST(StrDigitTest, KnowsOnlyAsciiDigits) {
  struct Case {
    char c;
    int32_t digit, value;
  } cases[] = {
      {'0', 1, 0}, {'9', 1, 9}, {'/', 0, -1}, {':', 0, -1}, {'a', 0, -1}, {'\xD9', 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(str_utf8_is_digit(&c.c), c.digit);
    EXPECT_EQ(str_utf8_digit_value(&c.c), c.value);
  }
  EXPECT_EQ(str_utf8_is_digit(nullptr), 0);
  EXPECT_EQ(str_utf8_digit_value(nullptr), -1);
}

// ---- Hash ----

TEST(StrHashTest, ShiftsShortTextsAndReadsLongOnesAsAWord) {
  struct Case {
    const char *text;
    uint64_t want;
  } cases[] = {
      {"AB", 0x4142},
      {"ABCDEFGH", 0x4142434445464748ULL},      // 8 bytes still shift in
      {"ABCDEFGHI", 0x4847464544434241ULL},     // more: the first 8 bytes in machine order
      {"ABCDEFGHIJKL", 0x4847464544434241ULL},  // the rest does not count
      {"\x80", 0xFFFFFFFFFFFFFF80ULL},          // bytes are sign-extended
      {"\x80"
       "A",
       0xFFFFFFFFFFFF8041ULL},
      {"", 0},
      {N, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Str s(c.text);
    EXPECT_EQ(str_hash(s), c.want);
  }
  EXPECT_EQ(str_hash(nullptr), 0u);
}

// ---- Escapes ----

TEST(StrCollapseTest, EscapesMarkersAndGivenCharacters) {
  struct Case {
    const char *text, *characters, *want;
  } cases[] = {
      {"a!b", "", "a!{21}b"},
      {"{x}", N, "!{7b}x!{7d}"},
      {"a/b/", "/", "a!{2f}b!{2f}"},
      {"//", "/", "!{2f}!{2f}"},  // each byte of a run gets its escape
      {"a\tb", "\t", "a!{9}b"},   // lower-case hexadecimal without padding
      {"AZ", "Z", "A!{5a}"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},  // bytes of 0x80 and above are not escaped
      {"plain", "/", "plain"},
      {"", "/", ""},
      {N, "/", N},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " escaping " + c.characters);
    Str s(c.text), characters(c.characters);
    str_collapse(s, characters);
    EXPECT_EQ(s.text(), c.want);
  }
  Str characters("/");
  str_collapse(nullptr, characters);
}

TEST(StrExpandTest, TurnsWellFormedEscapesIntoCharacters) {
  const kvtest::EditRow rows[] = {
      {"!{41}", "A"},  // a span at the very start
      {"x!{e9}y", "x\xC3\xA9y"},
      {"!{1f600}", "\xF0\x9F\x98\x80"},
      {"!{4A}", "J"},          // either case of digits
      {"!{21}{41}", "!{41}"},  // expanded text is not expanded again
      {"!{!{41}", "!{A"},      // the innermost opening
      {"\xC3\xA9!{41}",
       "\xC3\xA9"
       "A"},
  };
  kvtest::check_edits(str_expand, rows);
  str_expand(nullptr);
}

TEST(StrExpandTest, LeavesTextWithoutEscapesUnchanged) {
  const char *cases[] = {
      "plain",
      "",
      "!",
      "!{",
      "}",
      "{}",
      "!{}",
      "!{zz}",
      "!{0}",
      "!{ 41}",
      "!{+41}",
      "!{-1}",
      "!{110000}",
      "!{41",
      "!{4 1}",
      "{!}",
      "!!{{}}",
      "\xC3!{",
      "!{ffffffffffffffffffff}",
      N,
  };
  for (const char *text : cases) {
    SCOPED_TRACE(text);
    Str s(text);
    str_expand(s);
    EXPECT_EQ(s.text(), text);
  }
}

TEST(StrCollapseTest, ExpandGivesTheTextBack) {
  const char *texts[] = {
      "",
      "!",
      "{",
      "}",
      "!{41}",
      "}}{{!!",
      "a!{b}c",
      "\xC3\xA9!{41}",
      "\xC3!{",
      "a//b",
      "!{21}",
      "\x01\x7f",
      "x\xF0\x9F\x98\x80{y}",
  };
  const char *sets[] = {"", "/", "!{}", "\xC3\xA9/", "\x01\x7f", "abcdefghijklmnopqrstuvwxyz"};
  for (const char *text : texts) {
    for (const char *set : sets) {
      SCOPED_TRACE(std::string(text) + " escaping " + set);
      Str s(text), characters(set);
      str_collapse(s, characters);
      str_expand(s);
      EXPECT_EQ(s.text(), text);
    }
  }
}

TEST(StrCollapseTest, EscapesTheCharactersOfItself) {
  Str s("a/b");
  str_collapse(s, s);
  EXPECT_EQ(s.text(), "!{61}!{2f}!{62}");
  str_expand(s);
  EXPECT_EQ(s.text(), "a/b");
}

}  // namespace

// ---- Searching against naive references ----

// The first occurrence of `needle` in `text` at or after byte `from`, by trying every position.
int64_t naive_find(const std::string &text, const std::string &needle, size_t from) {
  for (size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (text.compare(at, needle.size(), needle) == 0) return static_cast<int64_t>(at);
  }
  return -1;
}

// Random texts over a small alphabet, where occurrences, overlaps and near misses are frequent.
std::string random_text(std::mt19937 &random, size_t max_length, int letters) {
  std::string s(random() % (max_length + 1), 'a');
  for (char &c : s) c = static_cast<char>('a' + random() % letters);
  return s;
}

TEST(StrSearchTest, FindsWhatATrialAtEveryPositionFinds) {
  std::mt19937 random(20261224);
  for (int round = 0; round < 20000; ++round) {
    const int letters = 1 + round % 3;
    const std::string t = random_text(random, 40, letters), x = random_text(random, 9, letters);
    if (x.empty()) continue;
    SCOPED_TRACE("text " + t + ", needle " + x);
    Str s(t), what(x);
    const uint32_t start = static_cast<uint32_t>(random() % (t.size() + 2));
    EXPECT_EQ(str_find(s, what, start, 1), naive_find(t, x, start));
    // str_rstr: the last occurrence at a position above 0.
    int64_t last = -1;
    for (int64_t at = 1; (at = naive_find(t, x, static_cast<size_t>(at))) >= 0; ++at) last = at;
    const char *hit = str_rstr(t.c_str(), x.c_str());
    EXPECT_EQ(
        hit == reinterpret_cast<const char *>(~static_cast<uintptr_t>(0)) ? -1 : hit - t.c_str(),
        last);
    // str_replace: every non-overlapping occurrence from the left.
    std::string replaced;
    size_t piece = 0;
    for (int64_t at; (at = naive_find(t, x, piece)) >= 0;
         piece = static_cast<size_t>(at) + x.size()) {
      replaced += t.substr(piece, static_cast<size_t>(at) - piece) + "<>";
    }
    replaced += t.substr(piece);
    Str put("<>");
    str_replace(s, what, put);
    EXPECT_EQ(s.text(), t.empty() ? std::string(N) : replaced);
  }
}

// Text and needle of the kind that is slow for a search that retries at every position: the needle
// nearly matches everywhere and fails only at its last byte.
TEST(StrSearchTest, FindsALongPeriodicNeedle) {
  const std::string needle = std::string(4999, 'a') + "b";
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {std::string(200000, 'a'), -1},                   // a miss at every position
      {std::string(200000, 'a') + "b", 200000 - 4999},  // the only hit at the end
      {std::string(100000, 'a') + "b" + std::string(100000, 'a'), 100000 - 4999},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    Str s(c.text), what(needle), sep(needle);
    EXPECT_EQ(str_find(s, what, 0, 1), c.want);
    EXPECT_EQ(str_utf8_find(s, needle.c_str(), 0, 0), c.want);
    const char *hit = str_rstr(c.text.c_str(), needle.c_str());
    EXPECT_EQ(hit == reinterpret_cast<const char *>(~static_cast<uintptr_t>(0))
                  ? -1
                  : hit - c.text.c_str(),
              c.want);
    Str field = Str::adopt(str_shift_str(s, sep));
    EXPECT_EQ(field.text().size(), c.want < 0 ? c.text.size() : static_cast<size_t>(c.want));
  }
}

// A search reads the text in stretches of 64, 128, 256 bytes and so on, and looks for the needle's
// first byte of its right part in each with one sweep: a needle that starts in the last positions
// of a stretch, where its first byte is not yet inside, is found there and not at a later
// occurrence.
TEST(StrSearchTest, FindsANeedleThatCrossesTheEndOfAStretchRead) {
  for (const std::string needle : {"xy", "bcdef", "qrstuvwxyz"}) {
    for (size_t stretch : {64, 128, 256}) {
      const size_t m = needle.size(), last_inside = stretch - m + 1;
      for (size_t at = last_inside - 2; at <= last_inside + 2; ++at) {
        SCOPED_TRACE(needle + " at " + std::to_string(at) + " in a stretch of " +
                     std::to_string(stretch));
        std::string t(2 * stretch - 13, 'a');  // 115 bytes for the first stretch
        t.replace(at, m, needle);
        t.replace(t.size() - m, m, needle);  // a later occurrence
        Str s(t), what(needle);
        EXPECT_EQ(str_find(s, what, 0, 1), static_cast<int64_t>(at));
        EXPECT_EQ(str_utf8_find(s, needle.c_str(), 0, 0), static_cast<int64_t>(at));
      }
    }
  }
}

// The joins of str_replace_all() as a series of str_shift() and str_push() calls makes them: the
// text and the capacity of the result.
Str replace_all_by_pushes(void *s, void *separators, void *joiner) {
  Str joined;
  if (kvtest::text(s) == N) return joined;
  Str rest = Str::adopt(str_dup(s));
  while (void *field = str_shift(rest, separators, nullptr)) {
    if (!str_empty(field)) str_push(joined, field, joiner);
    str_uninit(field);
  }
  return joined;
}

TEST(StrReplaceAllTest, GivesTheTextAndCapacityOfOnePushPerField) {
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    const std::string t = random_text(random, 30, 4);
    const std::string set = random_text(random, 2, 4), join = random_text(random, 2, 4);
    SCOPED_TRACE("text " + t + ", separators " + set + ", joiner " + join);
    Str s(t), separators(set), joiner(join);
    Str want = replace_all_by_pushes(s, separators, joiner);
    Str got = Str::adopt(str_replace_all(s, separators, joiner));
    ASSERT_EQ(got.text(), want.text());
    if (want.text() != N) {
      EXPECT_EQ(got.capacity(), want.capacity());
    }
  }
}
