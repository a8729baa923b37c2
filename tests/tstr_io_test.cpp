// SPDX-License-Identifier: MIT
// Strings and paths written to standard streams: their UTF-8 text, whatever characters it holds.
#include "kvarutil/tstr_io.h"

#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Sends each value to a fresh ostringstream and compares the bytes that arrive. A row pairs a
// function that writes with the text it must produce, and the stream must still be good
// afterwards, so a string without text counts as no output and not as an error. The last test
// starts from a stream already marked bad, which must stay bad and receive nothing.
TEST(TStrIoTest, WritesTheUtf8TextOfStringsAndPaths) {
  // The literal is split before "e" because a hex escape takes in every hex digit that follows it.
  const std::string grusse =
                        "Gr\xC3\xBC\xC3\x9F"
                        "e",
                    mixed = "\xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 \xD0\xB4";
  struct Case {
    const char *what;
    // Gives lambdas with different captures one common type, so they fit in one table.
    std::function<void(std::ostream &)> write;
    std::string want;
  } cases[] = {
      {"non-ASCII text", [&](std::ostream &o) { o << TStr(grusse.c_str()); }, grusse},
      {"every width of character", [&](std::ostream &o) { o << TStr(mixed.c_str()); }, mixed},
      {"a const string",
       [&](std::ostream &o) {
         const TStr s(grusse.c_str());
         o << s;
       },
       grusse},
      {"an empty string", [](std::ostream &o) { o << TStr(""); }, ""},
      {"a null string", [](std::ostream &o) { o << TStr() << TStr::null; }, ""},
      {"a path", [](std::ostream &o) { o << TPath("/tmp/x"); }, "/tmp/x"},
      {"a non-ASCII path", [&](std::ostream &o) { o << TPath(("/tmp/" + grusse + "/").c_str()); },
       "/tmp/" + grusse + "/"},
      {"an empty path", [](std::ostream &o) { o << TPath(); }, ""},
      {"in a chain",
       [&](std::ostream &o) {
         o << "<" << TStr(grusse.c_str()) << '|' << 42 << TPath("/p") << ">";
       },
       "<" + grusse + "|42/p>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    c.write(out);
    EXPECT_TRUE(out.good());
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(TStrIoTest, AFailedStreamKeepsItsState) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  out << TStr("text") << TPath("/p");
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(out.str(), "");
}

}  // namespace
