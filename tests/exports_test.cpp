// The shared library exports every name its flat headers declare, and nothing of its internals.
#include <dlfcn.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/c_str.h"

namespace {

const char *const kFlatHeaders[] = {"c_assert.h", "c_hashmap.h", "c_list.h", "c_lock.h", "c_path.h",
                                    "c_process.h", "c_str.h", "krunloop.h", "kvarutilVersion.h"};

// Names declared with KVARUTIL_API in a flat header: functions and exported data.
std::vector<std::string> declared_names(const std::string &header) {
  std::ifstream in(std::string(KVTEST_SOURCE_DIR) + "/../src/libraries/kvarutil/" + header);
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::vector<std::string> names;
  const std::regex declaration(R"(KVARUTIL_API\s+[^;{]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*(\(|;))");
  for (std::sregex_iterator it(source.begin(), source.end(), declaration), end; it != end; ++it)
    names.push_back((*it)[1]);
  return names;
}

// Makes sure the library is loaded (a linker dropping unused libraries would otherwise leave it out).
void load_library() { str_uninit(str_init()); }

}  // namespace

TEST(ExportsTest, EveryFlatNameIsExported) {
  load_library();
  size_t checked = 0;
  for (const char *header : kFlatHeaders) {
    const std::vector<std::string> names = declared_names(header);
    EXPECT_FALSE(names.empty()) << header;
    for (const std::string &name : names) {
      SCOPED_TRACE(std::string(header) + ": " + name);
      EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), nullptr);
      ++checked;
    }
  }
  EXPECT_GT(checked, 200u);
}

TEST(ExportsTest, InternalsAreHidden) {
  load_library();
  // Helpers that the string core's sources share (kvarutil_str::utf8_walk, ::decode_utf8) are not
  // static, yet stay inside the library.
  for (const char *name : {"_ZN12kvarutil_str9utf8_walkEPKclPl", "_ZN12kvarutil_str11decode_utf8EPKhlPm"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr);
  }
  // The library itself is loaded, so a visible name would have been found.
  EXPECT_NE(dlsym(RTLD_DEFAULT, "str_from_utf8"), nullptr);
}
