// SPDX-License-Identifier: MIT
// Tests of the string record, its encodings and conversion, export and measurement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_reference_internal.h"
#include "support/dispatch_level.h"
#include "support/str_record.h"

namespace {

using kvtest::capacity;
using kvtest::Str;
using kvtest::text;

using Bytes = std::vector<unsigned char>;

// Takes a snapshot, so the result stays valid after the source block is freed. `p` must have at
// least `n` readable bytes.
Bytes bytes_of(const void *p, size_t n) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  return Bytes(b, b + n);
}

// Turns bytes into text so that a failed comparison prints readable values; {0x0A, 0xFF} becomes
// "0A FF ".
std::string hex(const Bytes &b) {
  std::string out;
  // Two digits, the space and snprintf's NUL fill these four bytes exactly, so a longer format
  // needs a larger array.
  char two[4];
  for (unsigned char c : b) {
    std::snprintf(two, sizeof two, "%02X ", c);
    out += two;
  }
  return out;
}

// Copies each unit's object representation, so the bytes are in the machine's own order, the same
// order in which the tests expect UTF-32 to be read and written.
Bytes utf32(std::initializer_list<uint32_t> units) {
  Bytes out;
  for (uint32_t u : units) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&u);
    out.insert(out.end(), p, p + 4);
  }
  return out;
}

// Puts a recognisable error in place so that a test can see whether a call records one.
void mark_error() { private_str_set_error(7, "marker", 1, "test"); }

// Every test must give back every tracked block it took.
class StrTest : public ::testing::Test {
 protected:
  // Records the allocation counters before the test body runs. The body's local Str objects are
  // destroyed when it returns, before TearDown, so a difference there means that a block was kept
  // or given back once too often.
  void SetUp() override {
    blocks_ = memory_allocated_count();
    bytes_ = memory_allocated();
  }
  void TearDown() override {
    EXPECT_EQ(memory_allocated_count(), blocks_);
    // The byte total catches what the count misses: freeing a small block while keeping a larger
    // one leaves the count unchanged but not the sum.
    EXPECT_EQ(memory_allocated(), bytes_);
  }

 private:
  uint64_t blocks_ = 0, bytes_ = 0;
};

// A record without a buffer is null and also empty, with capacity 0. A record holding "" is empty
// but not null, because its buffer holds the NUL: capacity 1. "x" has capacity 2.
TEST_F(StrTest, NullAndEmptyRecordsDiffer) {
  struct Case {
    const char *what;
    void *s;
    bool null, empty;
    int64_t capacity;
  } cases[] = {
      {"str_init", str_init(), true, true, 0},
      {"str_from_cstr(null)", str_from_cstr(nullptr), true, true, 0},
      {"str_from_utf8(null)", str_from_utf8(nullptr), true, true, 0},
      {"str_from_utf8(\"\")", str_from_utf8(""), false, true, 1},
      {"str_dup of a record without buffer", nullptr, false, true, 1},
      {"str_from_cstr(\"x\")", str_from_cstr("x"), false, false, 2},
  };
  void *without_buffer = str_init();
  // The source is released before the copy is examined, so the copy must stand on its own.
  // Duplicating a record without a buffer gives a non-null empty text, so null does not survive
  // str_dup.
  cases[4].s = str_dup(without_buffer);
  str_uninit(without_buffer);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.s, nullptr);
    EXPECT_EQ(str_null(c.s), c.null);
    EXPECT_EQ(str_empty(c.s), c.empty);
    EXPECT_EQ(capacity(c.s), c.capacity);
    str_uninit(c.s);
  }
  // A null record pointer is accepted by these calls: it reads as null and empty, duplicates to
  // null, and clearing it reports success.
  EXPECT_TRUE(str_null(nullptr));
  EXPECT_TRUE(str_empty(nullptr));
  EXPECT_EQ(str_dup(nullptr), nullptr);
  str_uninit(nullptr);
  EXPECT_EQ(str_clear(nullptr), 1);
}

// Capacity counts the NUL: "HELLO" takes 6 bytes and "AB" reuses them. "ABCDEFGH" does not fit
// into 6, so the buffer becomes 8 + 1 = 9.
TEST_F(StrTest, StoringAShorterTextKeepsTheBufferAndHidesTheOldText) {
  Str s("HELLO");
  EXPECT_EQ(str_utf8_set(s, "AB"), 1);
  EXPECT_EQ(text(s), "AB");
  EXPECT_EQ(capacity(s), 6);
  EXPECT_EQ(str_ascii_set(s, "XYZW", 2), 1);  // a count cuts the text
  EXPECT_EQ(text(s), "XY");
  // A count of -1 takes the text up to its NUL, unlike the count of 2 above.
  str_ascii_set(s, "ABCDEFGH", -1);  // a longer text grows the buffer to fit
  EXPECT_EQ(text(s), "ABCDEFGH");
  EXPECT_EQ(capacity(s), 9);
}

TEST_F(StrTest, StoringFromTheRecordsOwnBufferWorks) {
  Str s("ABCDEF");
  char *buffer = str_buffer(s, 0);
  // The source starts at offset 2 of the destination's own buffer. The bytes must be moved as an
  // overlapping copy, and the buffer must not be released before they are read; the result is
  // "CDE".
  str_set(s, buffer + 2, 3, STR_ENCODING_UTF8);  // overlapping, shorter
  EXPECT_EQ(text(s), "CDE");
  Str u("ABCD");
  str_set(u, str_buffer(u, 0), 4, STR_ENCODING_ASCII);  // overlapping, through a conversion
  EXPECT_EQ(text(u), "ABCD");
}

// A store into a record that holds a buffer converts straight into it when the text fits: the
// record's bytes, capacity and last error are those of the size pass followed by the conversion,
// whatever the buffer held and whether the text fits, just fits or does not decode.
TEST_F(StrTest, StoringIntoAHeldBufferGivesTheSizePassAndTheConversion) {
  // One source text, tried against a range of buffer sizes. `length` is what the store is given,
  // and differs from the size of `data` where a mark stands in front.
  struct Source {
    const char *name;
    int64_t encoding;
    Bytes data;
    int64_t length;  // marked UTF-16 counts the bytes after the mark
  };
  // Six units: K, U+00E9, U+0416, the surrogate pair of U+1F600, and v. In UTF-8 they need 1 + 2 +
  // 2 + 4 + 1 bytes and a NUL, 11 in all, while the loop tries buffers of 0 to 27 bytes.
  const Bytes le = {'K', 0, 0xE9, 0, 0x16, 0x04, 0x3D, 0xD8, 0x00, 0xDE, 'v', 0};
  const std::vector<Source> sources = {
      {"UTF-16LE", STR_ENCODING_UTF16LE, le, 12},
      {"UTF-16BE", STR_ENCODING_UTF16BE, {0, 'K', 0xD8, 0x3D, 0xDE, 0x00, 0x4E, 0x16}, 8},
      {"marked UTF-16", STR_ENCODING_UTF16, {0xFF, 0xFE, 'K', 0, 0xE9, 0}, 4},
      {"UTF-32", STR_ENCODING_UTF32, utf32({'K', 0xE9, 0x1F600, 'v'}), 16},
      {"ASCII with a high byte", STR_ENCODING_ASCII, {'K', 0xE9, 'v'}, 3},
      {"UTF-16LE holding a NUL", STR_ENCODING_UTF16LE, {'K', 0, 0, 0, 'v', 0}, 6},
      {"UTF-32 ending in its NUL", STR_ENCODING_UTF32, utf32({'K', 0xE9, 0}), 12},
      {"UTF-16LE with a lone high surrogate",
       STR_ENCODING_UTF16LE,
       {'K', 0, 0x3D, 0xD8, 'v', 0},
       6},
      {"UTF-16LE cut inside a pair", STR_ENCODING_UTF16LE, {'K', 0, 0x3D, 0xD8}, 4},
      {"UTF-16BE with a lone low surrogate", STR_ENCODING_UTF16BE, {0, 'K', 0xDC, 0}, 4},
  };
  for (const Source &source : sources) {
    // Buffers from none to ample, around the size the text needs.
    for (int64_t held = 0; held <= static_cast<int64_t>(source.data.size()) * 2 + 3; ++held) {
      SCOPED_TRACE(std::string(source.name) + ", buffer of " + std::to_string(held));
      // The reference: the store's steps through the per-character path, on a copy of the buffer.
      Bytes want(static_cast<size_t>(held), 'x');
      // Mirrors the record built below: a buffer of 5 holds "xxxx" and its NUL.
      if (held > 0) want.back() = 0;
      int64_t want_capacity = held;
      mark_error();
      // The expected result comes from the per-character functions, so that it does not depend on
      // the path that str_set takes.
      const int64_t needed = private_str_encoding_requires_bytes_per_char(
          source.data.data(), source.length, source.encoding, STR_ENCODING_UTF8);
      // A size of 0 means that the data cannot be decoded. The store then gives up the old buffer,
      // and the record ends null with capacity 0 instead of keeping its former text.
      if (needed == 0) {
        want.clear();
        want_capacity = 0;
      } else {
        // A buffer that is too small is replaced by a zeroed one of exactly the needed size. A
        // larger one keeps its old tail: with 20 bytes held and 11 needed, bytes 11 to 18 are
        // still 'x' and byte 19 is still NUL.
        if (needed > want_capacity) want.assign(static_cast<size_t>(needed), 0);
        want_capacity = static_cast<int64_t>(want.size());
        private_str_encode_per_char(source.data.data(), source.length, source.encoding, want.data(),
                                    want_capacity, STR_ENCODING_UTF8);
      }
      // Copied into a string because the marker and the store below replace the current error.
      const std::string want_error = str_error_text();
      const int64_t want_line = str_error_line();

      // The temporary string lives until the end of this declaration, long enough for the
      // constructor to read it. A size of 0 gives a record without a buffer, and a size of 1 the
      // empty text.
      Str s(held == 0 ? nullptr : std::string(static_cast<size_t>(held - 1), 'x').c_str());
      // Puts the marker back so that an error left by the reference steps cannot pass for one
      // recorded by str_set.
      mark_error();
      str_set(s, source.data.data(), source.length, source.encoding);
      EXPECT_EQ(capacity(s), want_capacity);
      // The contents are compared only when the sizes agree, so a wrong capacity is reported once
      // and not again as a byte difference.
      if (capacity(s) == want_capacity) {
        EXPECT_EQ(bytes_of(str_buffer(s, 0), static_cast<size_t>(capacity(s))), want);
      }
      EXPECT_EQ(str_error_text(), want_error);
      EXPECT_EQ(str_error_line(), want_line);
    }
  }
}

// Each row creates a new record from raw bytes and states both the text and the error. Failing
// does not always record an error: a cut UTF-32 unit or an unknown identifier leaves a null record
// and the earlier error in place.
TEST_F(StrTest, StoreDecodesEachEncoding) {
  // Marks the rows whose record must exist but hold no text; the comparison below turns it into
  // "<null>".
  const char *kNull = nullptr;
  struct Case {
    const char *what;
    Bytes data;
    int64_t length;  // -1: the size of data
    int64_t encoding;
    const char *want;  // null: the record is left null
    int64_t error;     // 0: no error recorded
    const char *error_text;
  } cases[] = {
      {"BE pair",
       {0xD8, 0x3D, 0xDE, 0x00},
       -1,
       STR_ENCODING_UTF16BE,
       "\xF0\x9F\x98\x80",
       0,
       nullptr},
      {"LE pair",
       {0x3D, 0xD8, 0x00, 0xDE},
       -1,
       STR_ENCODING_UTF16LE,
       "\xF0\x9F\x98\x80",
       0,
       nullptr},
      {"BE high then A",
       {0xD8, 0x3D, 0x00, 0x41},
       -1,
       STR_ENCODING_UTF16BE,
       kNull,
       STR_ERROR_UNPAIRED_SURROGATE,
       "unpaired high surrogate"},
      {"BE lone low",
       {0xDC, 0x00},
       -1,
       STR_ENCODING_UTF16BE,
       kNull,
       STR_ERROR_UNPAIRED_SURROGATE,
       "unpaired low surrogate"},
      {"BE lone high",
       {0xD8, 0x3D},
       -1,
       STR_ENCODING_UTF16BE,
       kNull,
       STR_ERROR_OVERFLOW,
       "from buffer overflow"},
      {"LE lone high",
       {0x3D, 0xD8},
       -1,
       STR_ENCODING_UTF16LE,
       kNull,
       STR_ERROR_OVERFLOW,
       "from buffer overflow"},
      {"BE odd byte",
       {0x00, 0x41, 0x00},
       -1,
       STR_ENCODING_UTF16BE,
       kNull,
       STR_ERROR_OVERFLOW,
       "from buffer overflow in private_str_decode_utf16BE"},
      {"LE odd byte",
       {0x41, 0x00, 0x42},
       -1,
       STR_ENCODING_UTF16LE,
       kNull,
       STR_ERROR_OVERFLOW,
       "from buffer overflow"},
      {"BE ends at a zero unit",
       {0x00, 0x41, 0x00, 0x00, 0x00, 0x42},
       -1,
       STR_ENCODING_UTF16BE,
       "A",
       0,
       nullptr},
      {"BE U+FFFF", {0xFF, 0xFF}, -1, STR_ENCODING_UTF16BE, "\xEF\xBF\xBF", 0, nullptr},
      {"marked LE", {0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00}, 4, STR_ENCODING_UTF16, "AB", 0, nullptr},
      {"marked BE", {0xFE, 0xFF, 0x00, 0x41, 0x00, 0x42}, 4, STR_ENCODING_UTF16, "AB", 0, nullptr},
      {"marked, no mark: native",
       {0x41, 0x00, 0x42, 0x00},
       4,
       STR_ENCODING_UTF16,
       "AB",
       0,
       nullptr},
      {"marked, mark only", {0xFF, 0xFE}, 0, STR_ENCODING_UTF16, "", 0, nullptr},
      {"ASCII high bytes", {0x41, 0x80, 0xFF, 0x42}, -1, STR_ENCODING_ASCII, "A??B", 0, nullptr},
      {"ASCII stops at NUL", {0x41, 0x00, 0x42}, -1, STR_ENCODING_ASCII, "A", 0, nullptr},
      {"UTF-8 unchanged",
       {0xF8, 0x88, 0x80, 0x80, 0x80, 0xC3},
       -1,
       STR_ENCODING_UTF8,
       "\xF8\x88\x80\x80\x80\xC3",
       0,
       nullptr},
      {"UTF-32", utf32({0x41, 0x1F600}), -1, STR_ENCODING_UTF32, "A\xF0\x9F\x98\x80", 0, nullptr},
      {"UTF-32 above U+1FFFFF", utf32({0x200000}), -1, STR_ENCODING_UTF32, "?", 0, nullptr},
      {"UTF-32 cut unit", {0x41, 0, 0}, -1, STR_ENCODING_UTF32, kNull, 0, nullptr},
      {"identifier 6", {0x41}, -1, 6, kNull, 0, nullptr},
      {"identifier -1", {0x41}, -1, -1, kNull, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    mark_error();
    // Marked UTF-16 rows give their length explicitly because the two bytes of the mark are not
    // counted: FF FE 41 00 42 00 is six bytes with a length of 4.
    const int64_t length = c.length < 0 ? static_cast<int64_t>(c.data.size()) : c.length;
    // Str takes over the record that str_from returns, so it is given back at the end of each
    // round, as the fixture's counters demand.
    Str s = Str::adopt(str_from(c.data.data(), length, c.encoding));
    ASSERT_NE(static_cast<void *>(s), nullptr);
    EXPECT_EQ(text(s), c.want ? c.want : "<null>");
    // Code 7 is the marker's, so a row with error 0 demands that the call leaves the previous
    // error alone.
    EXPECT_EQ(str_error_code(), c.error ? c.error : 7);
    EXPECT_STREQ(str_error_text(), c.error ? c.error_text : "marker");
  }
}

// The two failures differ. An identifier outside 0 to 5 is refused before the record is touched,
// so "keep" survives; data that fails to decode under a known identifier costs the record its old
// text and its buffer.
TEST_F(StrTest, UndecodableDataMakesARecordNullAndABadIdentifierChangesNothing) {
  Str s("keep");
  const unsigned char lone_low[] = {0xDC, 0x00};
  str_set(s, "x", 1, 6);
  EXPECT_EQ(text(s), "keep");
  str_set(s, "x", 1, -1);
  EXPECT_EQ(text(s), "keep");
  str_set(s, lone_low, 2, STR_ENCODING_UTF16BE);
  EXPECT_TRUE(str_null(s));
  EXPECT_EQ(capacity(s), 0);
}

// A successful call leaves the last error in place, so callers must look at a call's result before
// they trust the error state. The line is saved before the good call to show that it stays the
// same too.
TEST_F(StrTest, ErrorsAreNeverCleared) {
  const unsigned char lone_low[] = {0xDC, 0x00};
  Str bad = Str::adopt(str_from(lone_low, 2, STR_ENCODING_UTF16BE));
  const int64_t line = str_error_line();
  Str good = Str::adopt(str_from_cstr("fine"));
  EXPECT_EQ(str_error_code(), STR_ERROR_UNPAIRED_SURROGATE);
  EXPECT_STREQ(str_error_text(), "unpaired low surrogate");
  EXPECT_STREQ(str_error_file(), "c_str.cpp");
  // Only a positive line is required, so that edits to the source file which shift its lines do
  // not break the test.
  EXPECT_GT(line, 0);
  EXPECT_EQ(str_error_line(), line);
}

// One byte cannot hold a mark or a UTF-16 unit. Both paths return 0, and the marker's code 7 must
// still be there afterwards.
TEST_F(StrTest, MarkedInputShorterThanTwoBytesFailsWithoutError) {
  const unsigned char one[] = {0x41};
  unsigned char out[8];
  mark_error();
  EXPECT_EQ(
      private_str_encode_per_char(one, 1, STR_ENCODING_UTF16, out, sizeof out, STR_ENCODING_UTF8),
      0);
  EXPECT_EQ(str_encode(one, 1, STR_ENCODING_UTF16, out, sizeof out, STR_ENCODING_UTF8), 0);
  EXPECT_EQ(str_error_code(), 7);
}

// The size depends on the target as well as the text. Equal encodings give the length plus one, 3
// to 4. For UTF-16LE a NUL inside the length is counted besides the terminator: {'A', 'B'} needs 6
// bytes, and with its NUL 8. For UTF-32 it is counted once: 3 units, 12 bytes. Undecodable data
// and unknown identifiers give 0.
TEST_F(StrTest, RequiredBytes) {
  // The length passed for this text includes the NUL, as it does when a record's whole buffer is
  // converted.
  const Bytes ab = {'A', 'B', 0};
  struct Case {
    const char *what;
    Bytes data;
    int64_t source, target, want;
  } cases[] = {
      {"AB to UTF-8", ab, STR_ENCODING_UTF8, STR_ENCODING_UTF8, 4},
      {"AB to UTF-16LE", ab, STR_ENCODING_UTF8, STR_ENCODING_UTF16LE, 8},
      {"AB to marked UTF-16", ab, STR_ENCODING_UTF8, STR_ENCODING_UTF16, 8},
      {"AB to ASCII", ab, STR_ENCODING_UTF8, STR_ENCODING_ASCII, 3},
      {"AB to UTF-32", ab, STR_ENCODING_UTF8, STR_ENCODING_UTF32, 12},
      {"no NUL within the length", {'A', 'B'}, STR_ENCODING_UTF8, STR_ENCODING_UTF16LE, 6},
      {"stops after the NUL", {'A', 0, 'B', 'C'}, STR_ENCODING_UTF8, STR_ENCODING_UTF16BE, 6},
      {"pair to UTF-16", {0xF0, 0x9F, 0x98, 0x80}, STR_ENCODING_UTF8, STR_ENCODING_UTF16BE, 6},
      {"surrogate value to UTF-16", {0xED, 0xA0, 0x80}, STR_ENCODING_UTF8, STR_ENCODING_UTF16LE, 2},
      {"cut-off sequence", {'A', 0xE2, 0x82}, STR_ENCODING_UTF8, STR_ENCODING_UTF16LE, 0},
      {"UTF-16LE to UTF-8", {0xAC, 0x20, 0x41, 0x00}, STR_ENCODING_UTF16LE, STR_ENCODING_UTF8, 5},
      {"UTF-16LE to ASCII scans to the zero unit",
       {0x41, 0, 0x42, 0, 0, 0, 0x43, 0},
       STR_ENCODING_UTF16LE,
       STR_ENCODING_ASCII,
       5},
      {"marked LE to LE is a copy",
       {0xFF, 0xFE, 0x41, 0x00},
       STR_ENCODING_UTF16,
       STR_ENCODING_UTF16LE,
       3},
      {"ASCII to UTF-32", {'a', 'b'}, STR_ENCODING_ASCII, STR_ENCODING_UTF32, 12},
      {"ASCII high byte to UTF-8", {0xFF}, STR_ENCODING_ASCII, STR_ENCODING_UTF8, 2},
      {"UTF-32 above U+10FFFF to UTF-16", utf32({0x110000}), STR_ENCODING_UTF32,
       STR_ENCODING_UTF16LE, 4},
      {"bad target", ab, STR_ENCODING_UTF8, 6, 0},
      {"bad source", ab, -1, STR_ENCODING_UTF8, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The marked source counts its length after the mark.
    const int64_t length =
        static_cast<int64_t>(c.data.size()) - (c.source == STR_ENCODING_UTF16 ? 2 : 0);
    EXPECT_EQ(str_encoding_requires_bytes(c.data.data(), length, c.source, c.target), c.want);
    // The per-character path must give the same number, so a row that changes has to change in
    // both implementations.
    EXPECT_EQ(
        private_str_encoding_requires_bytes_per_char(c.data.data(), length, c.source, c.target),
        c.want);
  }
}

// Each row fixes the result and also which bytes are touched. A failure may leave a converted
// prefix: 'A' followed by a surrogate value gives 0 with 'A' already written. Success does not
// always mean a terminator: equal encodings copy none, and empty input with 3 bytes of room for
// UTF-32 returns 1 and writes nothing.
TEST_F(StrTest, ConvertsBetweenEncodings) {
  struct Case {
    const char *what;
    Bytes data;
    int64_t source, target, room;
    // 1 for success and 0 for failure; not a byte count, unlike the results of str_get.
    int32_t result;
    // Must have exactly `room` entries, because the whole output buffer is compared with it.
    Bytes want;  // the written bytes, up to `room`; 0xEE marks a byte left untouched
  } cases[] = {
      {"equal encodings copy without terminator",
       {'A', 'B', 'C'},
       STR_ENCODING_UTF8,
       STR_ENCODING_UTF8,
       2,
       1,
       {'A', 'B'}},
      {"U+1F600 to BE",
       {0xF0, 0x9F, 0x98, 0x80},
       STR_ENCODING_UTF8,
       STR_ENCODING_UTF16BE,
       6,
       1,
       {0xD8, 0x3D, 0xDE, 0x00, 0, 0}},
      {"U+1F600 to LE",
       {0xF0, 0x9F, 0x98, 0x80},
       STR_ENCODING_UTF8,
       STR_ENCODING_UTF16LE,
       6,
       1,
       {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
      {"marked target writes the mark once",
       {'A', 'B'},
       STR_ENCODING_UTF8,
       STR_ENCODING_UTF16,
       8,
       1,
       {0xFF, 0xFE, 'A', 0, 'B', 0, 0, 0}},
      {"marked target without room for mark and character",
       {'A'},
       STR_ENCODING_UTF8,
       STR_ENCODING_UTF16,
       3,
       0,
       {0xEE, 0xEE, 0xEE}},
      {"above U+10FFFF to UTF-16 is '?'",
       utf32({0x110000}),
       STR_ENCODING_UTF32,
       STR_ENCODING_UTF16LE,
       4,
       1,
       {'?', 0, 0, 0}},
      {"surrogate value to UTF-16 fails",
       {'A', 0xED, 0xA0, 0x80},
       STR_ENCODING_UTF8,
       STR_ENCODING_UTF16LE,
       8,
       0,
       {'A', 0, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"empty input gives the terminator",
       {},
       STR_ENCODING_UTF8,
       STR_ENCODING_UTF32,
       4,
       1,
       {0, 0, 0, 0}},
      {"empty input, no room for the terminator",
       {},
       STR_ENCODING_UTF8,
       STR_ENCODING_UTF32,
       3,
       1,
       {0xEE, 0xEE, 0xEE}},
      {"NUL ends the conversion",
       {'A', 0, 'B'},
       STR_ENCODING_UTF8,
       STR_ENCODING_UTF16LE,
       6,
       1,
       {'A', 0, 0, 0, 0xEE, 0xEE}},
      {"no room for the terminator",
       {'A', 'B'},
       STR_ENCODING_UTF8,
       STR_ENCODING_UTF16LE,
       5,
       0,
       {'A', 0, 'B', 0, 0xEE}},
      {"output full while data remains",
       {'A', 'B'},
       STR_ENCODING_UTF8,
       STR_ENCODING_ASCII,
       1,
       0,
       {'A'}},
      {"5-byte sequence is '?'",
       {0xF8, 0x88, 0x80, 0x80, 0x80},
       STR_ENCODING_UTF8,
       STR_ENCODING_UTF16LE,
       4,
       1,
       {'?', 0, 0, 0}},
      {"6-byte sequence is '?'",
       {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80},
       STR_ENCODING_UTF8,
       STR_ENCODING_ASCII,
       2,
       1,
       {'?', 0}},
      {"overlong two-byte NUL ends the text",
       {'A', 0xC0, 0x80, 'B'},
       STR_ENCODING_UTF8,
       STR_ENCODING_ASCII,
       4,
       1,
       {'A', 0, 0xEE, 0xEE}},
      {"NUL inside a cut-off sequence",
       {'A', 0xE2, 0, 'B'},
       STR_ENCODING_UTF8,
       STR_ENCODING_ASCII,
       4,
       1,
       {'A', '?', 0, 0xEE}},
      {"cut-off sequence at the end fails",
       {'A', 0xE2, 0x82},
       STR_ENCODING_UTF8,
       STR_ENCODING_ASCII,
       4,
       0,
       {'A', 0xEE, 0xEE, 0xEE}},
      {"ASCII high byte to UTF-32 keeps the low 32 bits",
       {0x80},
       STR_ENCODING_ASCII,
       STR_ENCODING_UTF32,
       8,
       1,
       {0x80, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"UTF-8 thresholds",
       {0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF, 0xF0, 0x90, 0x80, 0x80,
        0xF7, 0xBF, 0xBF, 0xBF},
       STR_ENCODING_UTF8,
       STR_ENCODING_UTF32,
       32,
       1,
       utf32({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x1FFFFF, 0})},
      {"UTF-32 to UTF-8 thresholds",
       utf32({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x1FFFFF, 0x200000}),
       STR_ENCODING_UTF32,
       STR_ENCODING_UTF8,
       21,
       1,
       {0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF,
        0xF0, 0x90, 0x80, 0x80, 0xF7, 0xBF, 0xBF, 0xBF, '?',  0}},
      {"surrogate value to UTF-8 is written",
       utf32({0xD800}),
       STR_ENCODING_UTF32,
       STR_ENCODING_UTF8,
       4,
       1,
       {0xED, 0xA0, 0x80, 0}},
      {"marked BE source to LE",
       {0xFE, 0xFF, 0x00, 0x41},
       STR_ENCODING_UTF16,
       STR_ENCODING_UTF16LE,
       4,
       1,
       {0x41, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t length =
        static_cast<int64_t>(c.data.size()) - (c.source == STR_ENCODING_UTF16 ? 2 : 0);
    // Both functions share one signature, so each row runs through the fast entry point and the
    // per-character one with the same expectations.
    for (auto convert : {str_encode, private_str_encode_per_char}) {
      // The fill value makes unwritten bytes visible, so a write beyond the converted text shows
      // up as a difference.
      Bytes out(static_cast<size_t>(c.room), 0xEE);
      EXPECT_EQ(convert(c.data.data(), length, c.source, out.data(), c.room, c.target), c.result);
      EXPECT_EQ(hex(out), hex(c.want));
    }
  }
}

// "ABC" needs 6 bytes and a terminator of 2 in UTF-16LE. Room for 4 takes A and B, and the third
// character overflows.
TEST_F(StrTest, OverflowIsRecorded) {
  unsigned char out[4];
  mark_error();
  EXPECT_EQ(str_encode("ABC", 3, STR_ENCODING_UTF8, out, 4, STR_ENCODING_UTF16LE), 0);
  EXPECT_EQ(str_error_code(), STR_ERROR_OVERFLOW);
  EXPECT_STREQ(str_error_text(), "to buffer overflow");
}

// The fast paths take 16 characters at a time; every way a run or a block can be broken or cut
// short must give what the per-character path gives.
TEST_F(StrTest, FastPathsAgreeWithThePerCharacterPath) {
  const std::string ascii = "The quick brown fox jumps over the lazy dog 0123456789";
  // The letter e is written as \x65 because a hexadecimal escape takes in every hexadecimal digit
  // that follows; a plain e after \x9F would become part of that escape.
  const std::string mixed =
      "gr\xC3\xB6\xC3\x9F\x65 \xE2\x82\xAC\xE4\xB8\x96 \xF0\x9F\x98\x80\xF0\x9D\x84\x9E words "
      "\xD7\x90\xCE\xB1 and more";
  std::vector<Bytes> utf8_inputs;
  auto add = [&utf8_inputs](const std::string &base, size_t at, const char *odd) {
    // Splices the odd bytes in at `at` without removing any of the base text, so the text behind
    // them shifts and meets the block bounds at other places.
    std::string t = base.substr(0, at) + odd + base.substr(at);
    utf8_inputs.emplace_back(t.begin(), t.end());
    // The second input carries a NUL in front of the odd bytes: with `at` at 30 it falls on byte
    // 15. With `at` at 0 it replaces the first byte itself. The conversion has to stop there
    // whatever follows.
    t[at / 2] = 0;
    utf8_inputs.emplace_back(t.begin(), t.end());
  };
  // The step of 3 has no common factor with the block size of 16, so the 14 positions all fall at
  // different offsets within a block: 0, 3, 6, 9, 12, 15, then 18 at offset 2, and so on.
  for (size_t at = 0; at < 40; at += 3) {
    for (const char *odd : {"\xC3\xA9", "", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\x80", "\xE2"})
      add(ascii, at, odd);
  }
  // Sequences that a block leaves to the decoder or weighs apart: NUL and surrogate values read
  // from overlong forms, values from 0x110000 up, 5-byte leads, a lead followed by ASCII.
  for (size_t at : {0, 11, 16, 30}) {
    // In the mixed text, 11 lies between two three-byte characters and 30 just before a two-byte
    // one, while 16 falls inside the four-byte character at bytes 15 to 18. That insertion breaks
    // a valid sequence as well as adding an odd one.
    for (const char *odd : {"\xE0\x80\x80", "\xE0\x9F\xBF", "\xF0\x8D\xA0\x80", "\xF0\x80\x80\x80",
                            "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF", "\xC0\x80",
                            "\xC3"
                            "A",
                            "\xF8\x88\x80\x80\x80"})
      add(mixed, at, odd);
  }
  for (const Bytes &input : utf8_inputs) {
    for (int64_t target = 0; target < 6; ++target) {
      // The same text as the source of the way back.
      Bytes converted(input.size() * 4 + 8);
      // The result is ignored on purpose. If the conversion fails, the zero-filled rest of
      // `converted` follows the part already written and is still a usable source for the way
      // back.
      str_encode(input.data(), static_cast<int64_t>(input.size()), STR_ENCODING_UTF8,
                 converted.data(), static_cast<int64_t>(converted.size()), target);
      // The upper bound is four bytes for each input byte and one UTF-32 terminator, so the rooms
      // run from nothing to enough for the whole text, with the output ending at each byte in
      // between.
      for (int64_t room = 0; room <= static_cast<int64_t>(input.size() * 4 + 4); ++room) {
        // The backward length takes one unit for each input byte, which may reach into the zeros
        // after the text. It relies on the identifier order: those below 2 have one-byte units. A
        // marked result is read as UTF-16LE, so its mark is treated as an ordinary unit instead of
        // being skipped.
        const struct {
          const Bytes *data;
          int64_t length, source, target;
        } directions[] = {
            {&input, static_cast<int64_t>(input.size()), STR_ENCODING_UTF8, target},
            {&converted,
             static_cast<int64_t>(input.size()) * (target == STR_ENCODING_UTF32 ? 4
                                                   : target >= 2                ? 2
                                                                                : 1),
             target == STR_ENCODING_UTF16 ? STR_ENCODING_UTF16LE : target, STR_ENCODING_UTF8}};
        for (const auto &d : directions) {
          SCOPED_TRACE(hex(*d.data) + " from " + std::to_string(d.source) + " to " +
                       std::to_string(d.target) + " room " + std::to_string(room));
          // One byte beyond the room is allocated and compared too, so that a write just past the
          // end is seen. It also gives a room of 0 a real buffer.
          Bytes fast(static_cast<size_t>(room) + 1, 0xEE),
              slow(static_cast<size_t>(room) + 1, 0xEE);
          mark_error();
          const int32_t fast_result =
              str_encode(d.data->data(), d.length, d.source, fast.data(), room, d.target);
          // Compared by line rather than by code: both paths must record their error at the same
          // place. When neither records one, both show the marker's line.
          const int64_t fast_error = str_error_line();
          mark_error();
          const int32_t slow_result = private_str_encode_per_char(
              d.data->data(), d.length, d.source, slow.data(), room, d.target);
          // ASSERT leaves the test at the first difference; with this many combinations, one
          // defect would otherwise flood the output.
          ASSERT_EQ(fast_result, slow_result);
          ASSERT_EQ(fast, slow);
          ASSERT_EQ(fast_error, str_error_line());
          // The needed size does not depend on the room, so it is compared once for each
          // direction.
          if (room == 0) {
            ASSERT_EQ(str_encoding_requires_bytes(d.data->data(), d.length, d.source, d.target),
                      private_str_encoding_requires_bytes_per_char(d.data->data(), d.length,
                                                                   d.source, d.target));
          }
        }
      }
    }
  }
}

// Outputs too large for the cache are written by streaming stores from an aligned place on.
TEST_F(StrTest, LongAsciiTextsAgreeWithThePerCharacterPath) {
  const size_t length = 13 << 20;  // 26 MiB and more of output: streamed
  const struct Case {
    int64_t target;
    size_t offset;  // of the output from an aligned start
    size_t odd_at;  // where `odd` replaces the text, or the length
    std::string odd;
    int64_t room_cut;  // bytes short of the room that the whole text needs
  } cases[] = {
      {STR_ENCODING_UTF16LE, 0, length, "", 0},  // aligned from the start to the end
      {STR_ENCODING_UTF16, 0, length / 2, "\xC3\xA9",
       0},  // after the mark; a two-byte character breaks the stream
      {STR_ENCODING_UTF16BE, 1, length, "", 0},  // an odd address never aligns: not streamed
      {STR_ENCODING_UTF32, 4, length, "",
       1 << 20},  // aligned after single characters; the room runs out
      {STR_ENCODING_UTF32, 8, length / 3, std::string(1, '\0'),
       0},  // a NUL ends the text inside the stream
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("target " + std::to_string(c.target) + " offset " + std::to_string(c.offset));
    std::string text(length, 'a');
    // A space at every seventh byte keeps neighbouring blocks from being alike: 16 is not a
    // multiple of 7, so a block of 16 characters that is written twice or in the wrong place
    // changes the output.
    for (size_t i = 0; i < length; i += 7) text[i] = ' ';
    // Replaces as many bytes as it inserts, so the text keeps its length and the positions in the
    // table stay right.
    if (c.odd_at < length) text.replace(c.odd_at, c.odd.size(), c.odd);
    // The extra byte is the NUL that std::string keeps behind its characters, so reading it is
    // within bounds.
    const int64_t bytes =
        static_cast<int64_t>(text.size()) + 1;  // with its NUL, as a record holds it
    const int64_t whole =
        str_encoding_requires_bytes(text.data(), bytes, STR_ENCODING_UTF8, c.target);
    const int64_t room = whole - c.room_cut;
    // The 32 spare bytes cover up to 16 for reaching an aligned address and 16 that are compared
    // behind the room. With the offset added, the furthest compared byte is the last one of the
    // vector at most.
    std::vector<unsigned char> fast(static_cast<size_t>(room) + c.offset + 32, 0xEE), slow(fast);
    // Moves to the next multiple of 16 and then adds the offset. A vector that starts at 8 modulo
    // 16 moves by 8; one already aligned moves by a full 16. Each buffer is adjusted by its own
    // address, so both outputs have the same alignment.
    unsigned char *fast_out =
        fast.data() + (16 - reinterpret_cast<uintptr_t>(fast.data()) % 16) + c.offset;
    unsigned char *slow_out =
        slow.data() + (16 - reinterpret_cast<uintptr_t>(slow.data()) % 16) + c.offset;
    mark_error();
    const int32_t fast_result =
        str_encode(text.data(), bytes, STR_ENCODING_UTF8, fast_out, room, c.target);
    const int64_t fast_error = str_error_line();
    mark_error();
    const int32_t slow_result = private_str_encode_per_char(text.data(), bytes, STR_ENCODING_UTF8,
                                                            slow_out, room, c.target);
    EXPECT_EQ(fast_result, slow_result);
    EXPECT_EQ(fast_error, str_error_line());
    // Only the row with a shortened room may fail. The one whose text is ended early by a NUL
    // still succeeds.
    EXPECT_EQ(fast_result, c.room_cut == 0 ? 1 : 0);
    // Reaches 16 bytes past the room to catch a block store that runs over the end. std::equal
    // gives a plain yes or no, where comparing the vectors directly could print many megabytes.
    EXPECT_TRUE(std::equal(fast_out, fast_out + room + 16, slow_out));
  }
}

// The result is the text's length without the NUL, 3 for "ABC". The destination keeps its buffer
// only if that is larger than the source's: 12 against 4 stays 12, while 4 against 4 grows to 5.
TEST_F(StrTest, CopyIntoAnotherRecord) {
  Str src("ABC");
  {
    Str dst("longer text");  // larger: copied over the start, the rest stays behind the NUL
    EXPECT_EQ(str_cpy(src, dst), 3);
    EXPECT_EQ(text(dst), "ABC");
    EXPECT_EQ(capacity(dst), 12);
  }
  {
    Str dst("XYZ");  // same capacity: grown to the source's + 1
    EXPECT_EQ(str_cpy(src, dst), 3);
    EXPECT_EQ(text(dst), "ABC");
    EXPECT_EQ(capacity(dst), 5);
  }
  {
    Str dst;
    EXPECT_EQ(str_cpy(src, dst), 3);
    EXPECT_EQ(text(dst), "ABC");
  }
  {
    Str dst("x"), without;
    // Copying from a record without a buffer makes the destination null instead of leaving its
    // "x". The 0 returned here is the same as for a null record pointer, so the result alone does
    // not tell the two apart.
    EXPECT_EQ(str_cpy(without, dst), 0);
    EXPECT_TRUE(str_null(dst));
    EXPECT_EQ(str_cpy(nullptr, dst), 0);
    EXPECT_EQ(str_cpy(src, nullptr), 0);
  }
  // Copying a record onto itself has to leave the text intact, so its buffer must not be dropped
  // before it is read.
  EXPECT_EQ(str_cpy(src, src), 3);
  EXPECT_EQ(text(src), "ABC");
}

// The copy takes the source's capacity and one more byte: "HELLO" left 6, so the copy has 7,
// although the text is now only "AB". This agrees with the capacity of 1 that a copy of a
// bufferless record has.
TEST_F(StrTest, DupCopiesTheWholeBuffer) {
  Str s("HELLO");
  str_utf8_set(s, "AB");
  Str copy = Str::adopt(str_dup(s));
  EXPECT_EQ(text(copy), "AB");
  EXPECT_EQ(capacity(copy), 7);
}

// On success the result is the size demanded of the buffer, which can exceed what is written: "AB"
// with its NUL asks for 8 bytes in UTF-16LE, but the last two stay untouched. One byte less gives
// 0 and writes nothing at all.
TEST_F(StrTest, GetIntoACallersBuffer) {
  Str ab("AB"), none;
  struct Case {
    const char *what;
    void *s;
    int64_t encoding, size;
    int32_t result;
    Bytes want;
  } cases[] = {
      {"UTF-16LE, enough", ab, STR_ENCODING_UTF16LE, 8, 8, {'A', 0, 'B', 0, 0, 0, 0xEE, 0xEE}},
      {"UTF-16LE, one short",
       ab,
       STR_ENCODING_UTF16LE,
       7,
       0,
       {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"UTF-8 copies the capacity", ab, STR_ENCODING_UTF8, 4, 4, {'A', 'B', 0, 0xEE}},
      {"ASCII", ab, STR_ENCODING_ASCII, 3, 3, {'A', 'B', 0}},
      {"identifier 9", ab, 9, 16, 0, {0xEE}},
      {"without buffer, UTF-32", none, STR_ENCODING_UTF32, 4, 4, {0, 0, 0, 0}},
      {"without buffer, UTF-8", none, STR_ENCODING_UTF8, 1, 1, {0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer is sized by the expected bytes, not by `size`. The row with identifier 9 claims
    // 16 bytes but has one, and relies on the identifier being refused before anything is written.
    Bytes out(c.want.size(), 0xEE);
    EXPECT_EQ(str_get(c.s, out.data(), c.size, c.encoding), c.result);
    EXPECT_EQ(hex(out), hex(c.want));
  }
  EXPECT_EQ(str_get(nullptr, nullptr, 0, STR_ENCODING_UTF8), 0);
}

// An export to UTF-16 into a buffer that holds the most a text can need converts without the size
// pass: the result and the bytes written are those of the size pass followed by the conversion,
// for records whose bytes end in a cut character, hold a NUL before their end, a surrogate value or
// old bytes after the NUL, and for buffers just short of, at and past that most.
TEST_F(StrTest, ExportIntoALargeBufferGivesTheSizePassAndTheConversion) {
  const std::vector<Bytes> records = {
      {'A', 'B', 0},
      {0},
      {'K', 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80, 0},
      {'A', 0xE4, 0xB8},     // a character cut off by the end of the bytes: nothing decodes
      {'A', 0xE4, 0},        // a character cut off by the NUL
      {'A', 0xE4, 0, 'x'},   // the same with a byte after the NUL
      {'A', 0, 0xE4, 0xB8},  // a cut character after the NUL, in the old bytes
      {'A', 0, 'L', 'O', 0},
      {'A', 0xED, 0xA0, 0x80, 'B', 0},  // a surrogate value, which UTF-16 refuses
      {'A', 'B'},                       // no NUL at all
  };
  for (const Bytes &bytes : records) {
    // A buffer of exactly these bytes (one byte: the empty text).
    Str s(bytes.size() == 1 ? "" : nullptr);
    // str_buffer makes room for its argument and a NUL, hence the minus one. For a single byte the
    // argument would be 0, which allocates nothing on a bufferless record; that is why that case
    // starts from "" instead.
    if (bytes.size() > 1) str_buffer(s, static_cast<int64_t>(bytes.size()) - 1);
    // Writes straight into the buffer, past the storing functions, to produce contents such as a
    // buffer without a NUL or with old bytes behind one.
    std::memcpy(str_buffer(s, 0), bytes.data(), bytes.size());
    ASSERT_EQ(capacity(s), static_cast<int64_t>(bytes.size()));
    for (int64_t target : {STR_ENCODING_UTF16LE, STR_ENCODING_UTF16BE, STR_ENCODING_UTF16}) {
      // The most that a text of this capacity can ask for. A capacity of 3 gives 12, and the sizes
      // tried are 10 to 13, on both sides of the point where the size pass is left out.
      const int64_t most = 2 * capacity(s) + 6;
      for (int64_t size = most - 2; size <= most + 1; ++size) {
        SCOPED_TRACE(hex(bytes) + "to " + std::to_string(target) + ", buffer of " +
                     std::to_string(size));
        const int64_t needed = private_str_encoding_requires_bytes_per_char(
            bytes.data(), capacity(s), STR_ENCODING_UTF8, target);
        Bytes want(static_cast<size_t>(size), 0xEE), got(want);
        // When nothing decodes or the buffer is too small, the expected bytes remain 0xEE: the
        // export must not leave a partial text behind.
        if (needed != 0 && needed <= size)
          private_str_encode_per_char(bytes.data(), capacity(s), STR_ENCODING_UTF8, want.data(),
                                      size, target);
        // Set after the reference conversion, so that an error recorded there does not count;
        // str_get itself must leave the marker alone for all of these records.
        mark_error();
        EXPECT_EQ(str_get(s, got.data(), size, target), needed <= size ? needed : 0);
        EXPECT_EQ(hex(got), hex(want));
        EXPECT_EQ(str_error_code(), 7);
      }
    }
  }
}

// The size demanded is the capacity plus one, whatever the text shrinks to: U+00E9 has capacity 3
// and needs 4 bytes, returns 3, but writes only '?' and a NUL. A record without a buffer returns 0
// and writes a NUL if there is room for it.
TEST_F(StrTest, AsciiExport) {
  Str ab("AB"), e("\xC3\xA9"), none;
  struct Case {
    const char *what;
    void *s;
    int64_t size;
    int64_t result, size_after;
    Bytes want;
  } cases[] = {
      {"AB, 3 bytes: too small", ab, 3, 0, 4, {0xEE, 0xEE, 0xEE}},
      {"AB, 4 bytes", ab, 4, 3, 4, {'A', 'B', 0, 0xEE}},
      {"e-acute, 4 bytes", e, 4, 3, 4, {'?', 0, 0xEE, 0xEE}},
      {"without buffer", none, 2, 0, 2, {0, 0xEE}},
      {"without buffer, no room", none, 0, 0, 0, {0xEE}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out(c.want.size(), 0xEE), outn(c.want.size(), 0xEE);
    // A copy, because str_cstr writes the needed size back through the pointer: 3 becomes 4 for
    // "AB". The original value is still needed for str_cstrn, which takes it by value and returns
    // the buffer whether or not the text fitted.
    int64_t size = c.size;
    EXPECT_EQ(str_cstr(c.s, reinterpret_cast<char *>(out.data()), &size), c.result);
    EXPECT_EQ(size, c.size_after);
    EXPECT_EQ(hex(out), hex(c.want));
    char *p = reinterpret_cast<char *>(outn.data());
    EXPECT_EQ(str_cstrn(c.s, p, c.size), p);
    EXPECT_EQ(hex(outn), hex(c.want));
  }
  char *a = str_cstr_alloc(e);
  EXPECT_STREQ(a, "?");
  memory_free(a);
  // A record without a buffer still yields an allocated empty string that has to be freed; only a
  // null record pointer yields null.
  a = str_cstr_alloc(none);
  EXPECT_STREQ(a, "");
  memory_free(a);
  EXPECT_EQ(str_cstr_alloc(nullptr), nullptr);
}

TEST_F(StrTest, Utf8ExportNeedsTheCapacityPlusTwo) {
  Str ab("AB");
  char out[6];
  std::memset(out, 0x55, sizeof out);
  // "AB" has capacity 3, so 5 bytes are needed. With 4 the buffer stays as it was, without even a
  // NUL, although the text itself would fit.
  str_utf8_cstrn(ab, out, 4);
  EXPECT_EQ(out[0], 0x55);
  str_utf8_cstrn(ab, out, 5);
  EXPECT_STREQ(out, "AB");
  char *copy = str_utf8_alloc(ab);
  EXPECT_STREQ(copy, "AB");
  // memory_free returns the size of the block plus 8, here for a block of 4 bytes.
  EXPECT_EQ(memory_free(copy), 4u + 8u);
}

TEST_F(StrTest, PrivateCstrReportsTheSizeItNeeds) {
  Str ab("AB");
  unsigned char out[10];
  int64_t size = 8;
  // A call with too little room returns 0 and stores the size to ask for: the 8 bytes of the
  // conversion and one more. The second call passes that 9 back in and returns 8.
  EXPECT_EQ(private_str_cstr(ab, out, &size, STR_ENCODING_UTF16LE), 0);
  EXPECT_EQ(size, 9);
  EXPECT_EQ(private_str_cstr(ab, out, &size, STR_ENCODING_UTF16LE), 8);
  EXPECT_EQ(hex(bytes_of(out, 6)), hex({'A', 0, 'B', 0, 0, 0}));
}

TEST_F(StrTest, AllocInEachEncoding) {
  Str ab("AB"), empty(""), none;
  // The literal is split because B is a hexadecimal digit and would otherwise be read as part of
  // the \x80 escape.
  Str surrogate(
      "A\xED\xA0\x80"
      "B");
  struct Case {
    const char *what;
    void *s;
    int64_t encoding;
    Bytes want;  // the whole block
  } cases[] = {
      {"marked UTF-16", ab, STR_ENCODING_UTF16, {0xFF, 0xFE, 'A', 0, 'B', 0, 0, 0}},
      {"UTF-16BE", ab, STR_ENCODING_UTF16BE, {0, 'A', 0, 'B', 0, 0, 0, 0}},
      {"UTF-32", ab, STR_ENCODING_UTF32, utf32({'A', 'B', 0})},
      {"empty, marked: no mark", empty, STR_ENCODING_UTF16, {0, 0, 0, 0}},
      {"without buffer, UTF-32", none, STR_ENCODING_UTF32, {0, 0, 0, 0}},
      {"stops at a surrogate value", surrogate, STR_ENCODING_UTF16LE, {'A', 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    void *block = str_alloc(c.s, c.encoding);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(hex(bytes_of(block, c.want.size())), hex(c.want));
    // The freed size confirms that the expected bytes are the whole block and that nothing was
    // allocated beyond them; the 8 is what memory_free adds to each block in this table.
    EXPECT_EQ(memory_free(block), c.want.size() + 8);
  }
  uint16_t *u = str_utf16le_alloc(ab);
  EXPECT_EQ(u[0], 'A');
  memory_free(u);
  u = str_utf16_alloc(ab);
  EXPECT_EQ(u[0], 0xFEFF);
  memory_free(u);
  u = str_utf16be_alloc(ab);
  // Compared as bytes, because reading a uint16_t would give a value that depends on the machine's
  // byte order.
  EXPECT_EQ(hex(bytes_of(u, 8)), hex({0, 'A', 0, 'B', 0, 0, 0, 0}));
  memory_free(u);
  EXPECT_EQ(str_alloc(ab, 6), nullptr);
  EXPECT_EQ(str_alloc(nullptr, STR_ENCODING_UTF8), nullptr);
  Str cut("A\xE2\x82");  // ends in a cut-off sequence: exported as far as it goes
  void *block = str_alloc(cut, STR_ENCODING_UTF32);
  // The buffer's NUL cuts E2 82 short, which decodes as '?'; the terminator after it makes three
  // units, 12 bytes.
  EXPECT_EQ(hex(bytes_of(block, 12)), hex(utf32({'A', '?', 0})));
  memory_free(block);
}

// The argument counts characters without the NUL, so 2 is already met by the capacity of 3 and the
// same pointer comes back. Asking for 10 gives 11 bytes and keeps the text; a pointer taken before
// such growth must not be used afterwards.
TEST_F(StrTest, BufferGrowsButNeverShrinks) {
  Str s("AB");
  char *before = str_buffer(s, 0);
  EXPECT_EQ(str_buffer(s, 2), before);
  EXPECT_EQ(capacity(s), 3);
  char *grown = str_buffer(s, 10);
  EXPECT_EQ(capacity(s), 11);
  EXPECT_STREQ(grown, "AB");
  Str none;
  EXPECT_EQ(str_buffer(none, 0), nullptr);
  // A request above 0 gives a bufferless record its first buffer, where a request of 0 only
  // reports that there is none.
  EXPECT_NE(str_buffer(none, 4), nullptr);
  EXPECT_EQ(str_buffer(nullptr, 4), nullptr);
}

// UTF-16 lengths are in bytes and UTF-32 lengths in units: A and B count 4 in the first and 2 in
// the second. Neither includes the terminator, and str_utf16_len leaves out the mark as well.
TEST_F(StrTest, Lengths) {
  const unsigned char marked[] = {0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00, 0x00, 0x00};
  const unsigned char marked_be[] = {0xFE, 0xFF, 0x00, 0x41, 0x00, 0x00};
  // Holds a zero byte inside its second unit, 00 DE. The walk must stop at a whole zero unit, not
  // at a zero byte, which gives 4 bytes.
  const unsigned char pair[] = {0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00};
  const uint32_t units[] = {0x41, 0x42, 0};
  EXPECT_EQ(str_utf16_len(marked), 4);
  EXPECT_EQ(str_utf16_len(marked_be), 2);
  EXPECT_EQ(str_utf16_len(pair), 4);
  EXPECT_EQ(str_utf16le_len(marked), 6);  // without the mark rule the mark is a unit
  EXPECT_EQ(str_utf16be_len(pair), 4);
  EXPECT_EQ(str_utf32_len(units), 2);
  EXPECT_EQ(str_utf16_len(nullptr), 0);
  EXPECT_EQ(str_utf32_len(nullptr), 0);

  // Byte length and character count side by side. The walk goes by the lead byte: F0 stands for
  // four bytes, so "a", the four-byte character and "z" are 6 bytes but 3 characters.
  struct Case {
    const char *text;
    int64_t bytes, chars;
  } cases[] = {
      {"", 0, 0},
      {"\xC3\xA9", 2, 1},
      {"a\xF0\x9F\x98\x80z", 6, 3},
      {"\x80\x80", 2, 2},  // stray continuation bytes count one each
      {"\xC3"
       "a",
       2, 1},               // following bytes are not tested
      {"a\xF0\x9F", 3, 2},  // a NUL inside a cut-off sequence ends the walk
      {"\xFC\x80\x80\x80\x80\x80x", 7, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(str_utf8_len(c.text), c.bytes);
    EXPECT_EQ(private_str_utf8_char_count(c.text), c.chars);
    // The record functions must agree with those that take a plain pointer, so both are held to
    // the same row.
    Str s = Str::adopt(str_from_utf8(c.text));
    EXPECT_EQ(str_len(s), c.bytes);
    EXPECT_EQ(str_utf8_char_count(s), c.chars);
  }
  EXPECT_EQ(str_utf8_len(nullptr), 0);
  EXPECT_EQ(private_str_utf8_char_count(nullptr), 0);
  EXPECT_EQ(str_len(nullptr), 0);
  EXPECT_EQ(str_utf8_char_count(nullptr), 0);
}

TEST_F(StrTest, EncodingIdentifiers) {
  // The range goes two past each end of the valid identifiers 0 to 5, so a bound that is off by
  // one shows up.
  for (int64_t id = -2; id <= 7; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(str_is_encoding_implemented(id), id >= 0 && id <= 5);
  }
  const uint16_t probe = 1;
  // The value 1 has its low byte first in memory on a little-endian machine, which gives an answer
  // independent of the library's own.
  const bool little = *reinterpret_cast<const unsigned char *>(&probe) == 1;
  EXPECT_EQ(private_str_utf16_native_byte_order_encoding(),
            little ? STR_ENCODING_UTF16LE : STR_ENCODING_UTF16BE);
}

// The mark counts only when both of its bytes lie within the length; FF FE with a length of 1
// falls back to the native order. A null pointer does the same even with a length of 4, so it must
// not be read.
TEST_F(StrTest, Utf16ByteOrderFollowsTheMark) {
  const int64_t native = private_str_utf16_native_byte_order_encoding();
  struct Case {
    const char *bytes;
    int64_t length, order, mark;
  } cases[] = {
      {"\xFF\xFE\x41", 3, STR_ENCODING_UTF16LE, 2},  // little-endian mark
      {"\xFE\xFF", 2, STR_ENCODING_UTF16BE, 2},      // big-endian mark alone
      {"\xFE\xFE", 2, native, 0},                    // no mark
      {"\xFF\xFE", 1, native, 0},                    // the mark cut off
      {nullptr, 4, native, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    // Starts at a value that no row expects, which proves that the call also stores the 0 when
    // there is no mark.
    int64_t mark = -1;
    EXPECT_EQ(str_utf16_byte_order(c.bytes, c.length, &mark), c.order);
    EXPECT_EQ(mark, c.mark);
    // The output pointer is optional, and leaving it out must not change the order returned.
    EXPECT_EQ(str_utf16_byte_order(c.bytes, c.length, nullptr), c.order);
  }
}

}  // namespace
