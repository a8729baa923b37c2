// SPDX-License-Identifier: MIT
// Tests of the string core's vector kernels and their dispatch: at every level this machine has,
// the conversions and size computations give the per-character path's bytes, results and errors for
// plain texts (every class of character, Latin, Chinese and Japanese) with one fault placed at
// every character boundary across several blocks, and for every cut-off of the texts, with the
// room just short, exact and ample.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_kernels_internal.h"
#include "kvarutil/internal/c_str_reference_internal.h"
#include "support/dispatch_level.h"
#include "support/guarded_bytes.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Code points of every class the kernels tell apart, with the values at their bounds.
const std::vector<uint32_t> &plain_code_points() {
  static const std::vector<uint32_t> points = [] {
    const uint32_t bounds[] = {0x41,   0x7F,    0x80,    0x7FF,    0x800, 0xD7FF, 0xE000, 0xFFFD,
                               0xFFFF, 0x10000, 0x1F600, 0x10FFFF, 0xE9,  0x416,  0x4E16, 0x20};
    std::vector<uint32_t> out;
    for (int round = 0; round < 12; ++round) {
      for (uint32_t b : bounds) {
        out.push_back(b);
        out.push_back('a' + static_cast<uint32_t>(round));  // ASCII between them, as in real text
      }
    }
    return out;
  }();
  return points;
}

// Latin text of one- and two-byte characters only, so that a block holding a fault has nothing else
// that its kernel leaves to the per-character path.
const std::vector<uint32_t> &latin_code_points() {
  static const std::vector<uint32_t> points = [] {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < 384; ++i) out.push_back(i % 3 == 0 ? 0xE0 + i % 31 : 'a' + i % 26);
    return out;
  }();
  return points;
}

// Chinese and Japanese text of three-byte characters only, so that whole blocks of it take the
// kernels' own form for such text.
const std::vector<uint32_t> &cjk_code_points() {
  static const std::vector<uint32_t> points = [] {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < 384; ++i)
      out.push_back(i % 7 == 6 ? 0x3001 : i % 3 == 0 ? 0x3041 + i % 80 : 0x4E00 + i * 37 % 0x5000);
    return out;
  }();
  return points;
}

// The texts that the faults, cut-offs and rooms are put in.
struct Text {
  const char *name;
  const std::vector<uint32_t> &(*points)();
};
const Text kTexts[] = {
    {"every class", plain_code_points},
    {"latin", latin_code_points},
    {"cjk", cjk_code_points},
};

void put_utf8(Bytes *out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<unsigned char>(cp));
  } else if (cp < 0x800) {
    out->insert(out->end(), {static_cast<unsigned char>(0xC0 | cp >> 6),
                             static_cast<unsigned char>(0x80 | (cp & 0x3F))});
  } else if (cp < 0x10000) {
    out->insert(out->end(), {static_cast<unsigned char>(0xE0 | cp >> 12),
                             static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F)),
                             static_cast<unsigned char>(0x80 | (cp & 0x3F))});
  } else {
    out->insert(out->end(), {static_cast<unsigned char>(0xF0 | cp >> 18),
                             static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F)),
                             static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F)),
                             static_cast<unsigned char>(0x80 | (cp & 0x3F))});
  }
}

void put_unit16(Bytes *out, uint32_t unit, bool big) {
  const unsigned char high = static_cast<unsigned char>(unit >> 8),
                      low = static_cast<unsigned char>(unit);
  out->insert(out->end(), big ? std::initializer_list<unsigned char>{high, low}
                              : std::initializer_list<unsigned char>{low, high});
}

// `cp` in `encoding` (a marked source is written without its mark, in native order).
void put(Bytes *out, uint32_t cp, int64_t encoding) {
  const bool big = encoding == STR_ENCODING_UTF16BE ||
                   (encoding == STR_ENCODING_UTF16 &&
                    private_str_utf16_native_byte_order_encoding() == STR_ENCODING_UTF16BE);
  if (encoding == STR_ENCODING_UTF8) {
    put_utf8(out, cp);
  } else if (encoding == STR_ENCODING_UTF32) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&cp);
    out->insert(out->end(), p, p + 4);
  } else if (cp >= 0x10000) {
    put_unit16(out, 0xD800 + ((cp - 0x10000) >> 10), big);
    put_unit16(out, 0xDC00 + (cp & 0x3FF), big);
  } else {
    put_unit16(out, cp, big);
  }
}

struct Fault {
  const char *name;
  Bytes bytes;
};

// Source bytes that a kernel must leave to the per-character path, and the valid forms at the
// bounds of what it takes.
std::vector<Fault> faults_of(int64_t encoding) {
  if (encoding == STR_ENCODING_UTF8) {
    return {
        {"NUL", {0x00}},
        {"stray continuation", {0x80}},
        {"lead before ASCII", {0xC3, 0x41}},
        {"three-byte lead cut short", {0xE4, 0xB8, 0x41}},
        {"four-byte lead cut short", {0xF0, 0x9F, 0x98, 0x41}},
        {"four-byte lead with one continuation", {0xF0, 0x9F, 0x41}},
        {"overlong C0", {0xC0, 0x80}},
        {"overlong C1", {0xC1, 0xBF}},
        {"overlong E0 80", {0xE0, 0x80, 0x80}},
        {"overlong E0 9F", {0xE0, 0x9F, 0xBF}},
        {"overlong F0 80", {0xF0, 0x80, 0x80, 0x80}},
        {"overlong F0 8F", {0xF0, 0x8F, 0xBF, 0xBF}},
        {"surrogate ED A0", {0xED, 0xA0, 0x80}},
        {"surrogate ED BF", {0xED, 0xBF, 0xBF}},
        {"above range F4 90", {0xF4, 0x90, 0x80, 0x80}},
        {"above range F5", {0xF5, 0x80, 0x80, 0x80}},
        {"above range F7", {0xF7, 0xBF, 0xBF, 0xBF}},
        {"five bytes", {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {"six bytes", {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}},
        {"FE", {0xFE}},
        {"FF", {0xFF}},
        {"NUL inside a sequence", {0xE4, 0x00, 0x96}},
        {"valid E0 A0", {0xE0, 0xA0, 0x80}},
        {"valid ED 9F", {0xED, 0x9F, 0xBF}},
        {"valid F0 90", {0xF0, 0x90, 0x80, 0x80}},
        {"valid F4 8F", {0xF4, 0x8F, 0xBF, 0xBF}},
    };
  }
  if (encoding == STR_ENCODING_UTF32) {
    auto unit = [](uint32_t u) {
      const unsigned char *p = reinterpret_cast<const unsigned char *>(&u);
      return Bytes(p, p + 4);
    };
    return {{"zero", unit(0)},
            {"surrogate", unit(0xD800)},
            {"0x110000", unit(0x110000)},
            {"0x1FFFFF", unit(0x1FFFFF)},
            {"0x200000", unit(0x200000)},
            {"0xFFFFFFFF", unit(0xFFFFFFFF)},
            {"valid 0x10FFFF", unit(0x10FFFF)}};
  }
  auto units = [encoding](std::initializer_list<uint32_t> list) {
    Bytes out;
    for (uint32_t u : list) put(&out, u, encoding);
    return out;
  };
  return {{"zero", units({0})},
          {"lone low", units({0xDC00})},
          {"lone high", units({0xD800, 0x41})},
          {"two highs", units({0xD800, 0xDBFF, 0xDC00})},
          {"low then high", units({0xDFFF, 0xD800})},
          {"valid pair", units({0x10000})},
          {"valid last pair", units({0x10FFFF})}};
}

struct ErrorState {
  int64_t code, line;
  std::string text;
  bool operator==(const ErrorState &o) const {
    return code == o.code && line == o.line && text == o.text;
  }
};
ErrorState error_state() {
  return {str_error_code(), str_error_line(), str_error_text() == nullptr ? "" : str_error_text()};
}
void reset_error() { private_str_set_error(0, nullptr, 0, nullptr); }

// The fast path and the per-character path agree on `data`: its size, and its conversion into each
// of `rooms` (by default the rooms around the size and an ample one). False after the first
// difference, which it reports.
bool agrees(const unsigned char *data, int64_t length, int64_t source, int64_t target,
            std::vector<int64_t> rooms = {}) {
  reset_error();
  const int64_t needed = str_encoding_requires_bytes(data, length, source, target);
  const ErrorState size_error = error_state();
  reset_error();
  const int64_t reference =
      private_str_encoding_requires_bytes_per_char(data, length, source, target);
  EXPECT_EQ(needed, reference);
  EXPECT_TRUE(size_error == error_state())
      << "size error " << size_error.text << " / " << error_state().text;
  if (needed != reference || !(size_error == error_state())) return false;
  if (rooms.empty()) rooms = {needed - 3, needed - 1, needed, needed + 1, length * 4 + 8};
  for (int64_t room : rooms) {
    if (room < 0) continue;
    SCOPED_TRACE("room " + std::to_string(room));
    Bytes fast(static_cast<size_t>(room) + 1, 0xA5), slow(static_cast<size_t>(room) + 1, 0xA5);
    reset_error();
    const int32_t fast_result = str_encode(data, length, source, fast.data(), room, target);
    const ErrorState fast_error = error_state();
    reset_error();
    const int32_t slow_result =
        private_str_encode_per_char(data, length, source, slow.data(), room, target);
    EXPECT_EQ(fast_result, slow_result);
    EXPECT_EQ(fast, slow);
    EXPECT_TRUE(fast_error == error_state())
        << "error " << fast_error.text << " / " << error_state().text;
    if (fast_result != slow_result || fast != slow || !(fast_error == error_state())) return false;
  }
  return true;
}

// Levels to try: the one that the run was given (support/dispatch_level.h), or else the portable
// path and every level that this processor runs.
std::vector<std::string> levels() {
  if (kvtest::kDispatchLevelForced) return {private_str_dispatch_level()};
  std::vector<std::string> out;
  for (const char *name : {"portable", "sse41", "avx2", "avx512"}) {
    if (private_str_force_dispatch_level(name) != 0) out.push_back(name);
  }
  return out;
}

// Restores the level in use when a test ends.
class StrKernelsTest : public ::testing::Test {
 protected:
  void SetUp() override { level_ = private_str_dispatch_level(); }
  void TearDown() override { private_str_force_dispatch_level(level_.c_str()); }

 private:
  std::string level_;
};

struct Direction {
  int64_t source, target;
};
const Direction kDirections[] = {
    {STR_ENCODING_UTF8, STR_ENCODING_UTF16LE}, {STR_ENCODING_UTF8, STR_ENCODING_UTF16BE},
    {STR_ENCODING_UTF8, STR_ENCODING_UTF16},   {STR_ENCODING_UTF8, STR_ENCODING_UTF32},
    {STR_ENCODING_UTF16LE, STR_ENCODING_UTF8}, {STR_ENCODING_UTF16BE, STR_ENCODING_UTF8},
    {STR_ENCODING_UTF16, STR_ENCODING_UTF8},   {STR_ENCODING_UTF32, STR_ENCODING_UTF8},
};

std::string direction_name(const Direction &d) {
  return std::to_string(d.source) + " -> " + std::to_string(d.target);
}

// Runs `check` on every direction at every level, under a trace of both.
template <class Check>
void at_every_level(Check check) {
  for (const std::string &level : levels()) {
    ASSERT_EQ(private_str_force_dispatch_level(level.c_str()), 1);
    for (const Direction &d : kDirections) {
      SCOPED_TRACE(level + " " + direction_name(d));
      check(d);
    }
  }
}

// The code points of `text` in `encoding`, without a mark.
Bytes bytes_of(const Text &text, int64_t encoding) {
  Bytes data;
  for (uint32_t cp : text.points()) put(&data, cp, encoding);
  return data;
}

TEST_F(StrKernelsTest, AFaultAnywhereGivesThePerCharacterResult) {
  at_every_level([](const Direction &d) {
    for (const Text &text : kTexts) {
      SCOPED_TRACE(text.name);
      const std::vector<uint32_t> *points = &text.points();
      for (const Fault &fault : faults_of(d.source)) {
        SCOPED_TRACE(fault.name);
        // The fault before the character at `at`; marked input carries a mark in front.
        for (size_t at = 0; at <= 140 && at <= points->size(); ++at) {
          SCOPED_TRACE("before character " + std::to_string(at));
          Bytes data;
          if (d.source == STR_ENCODING_UTF16) put(&data, 0xFEFF, d.source);
          const int64_t mark = static_cast<int64_t>(data.size());
          for (size_t i = 0; i < points->size(); ++i) {
            if (i == at) data.insert(data.end(), fault.bytes.begin(), fault.bytes.end());
            put(&data, (*points)[i], d.source);
          }
          if (!agrees(data.data(), static_cast<int64_t>(data.size()) - mark, d.source, d.target))
            break;
        }
      }
    }
  });
}

TEST_F(StrKernelsTest, ACutOffAnywhereGivesThePerCharacterResult) {
  at_every_level([](const Direction &d) {
    for (const Text &text : kTexts) {
      SCOPED_TRACE(text.name);
      const Bytes data = bytes_of(text, d.source);
      // Every length, so that the data ends inside characters and blocks; each cut-off right
      // before an inaccessible page, so that a read past the length faults in every build.
      for (size_t length = 0; length <= data.size(); ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const kvtest::GuardedBytes cut(
            Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length)));
        if (!agrees(cut.data(), static_cast<int64_t>(length), d.source, d.target)) break;
      }
    }
  });
}

TEST_F(StrKernelsTest, AnOutputThatEndsAnywhereGivesThePerCharacterResult) {
  at_every_level([](const Direction &d) {
    for (const Text &text : kTexts) {
      SCOPED_TRACE(text.name);
      const Bytes data = bytes_of(text, d.source);
      // Every room up to the size, so that the output fills up at the end of each block and inside
      // each; the overflow is recorded where the output fills.
      const int64_t length = static_cast<int64_t>(data.size());
      const int64_t needed =
          private_str_encoding_requires_bytes_per_char(data.data(), length, d.source, d.target);
      std::vector<int64_t> rooms;
      for (int64_t room = 0; room <= needed + 1; ++room) rooms.push_back(room);
      agrees(data.data(), length, d.source, d.target, rooms);
    }
  });
}

TEST_F(StrKernelsTest, ForcingALevelTheMachineLacksChangesNothing) {
  const std::string before = private_str_dispatch_level();
  EXPECT_EQ(private_str_force_dispatch_level("no such level"), 0);
  EXPECT_EQ(private_str_force_dispatch_level(nullptr), 0);
  EXPECT_EQ(before, private_str_dispatch_level());
  EXPECT_EQ(private_str_force_dispatch_level("portable"), 1);
  EXPECT_STREQ(private_str_dispatch_level(), "portable");
}

}  // namespace
