// SPDX-License-Identifier: MIT
// The shared library exports every name its flat headers declare, nothing of its internals, and
// exactly the names of the list kept in the tree, all in the one version node of its SONAME.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/c_str.h"

namespace {

const char *const kFlatHeaders[] = {"c_assert.h", "c_hashmap.h", "c_list.h",
                                    "c_lock.h",   "c_path.h",    "c_process.h",
                                    "c_str.h",    "krunloop.h",  "kvarutilVersion.h"};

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

// The list of exported names kept in the tree, named as the failure messages name it.
constexpr const char *kSymbolList = "src/libraries/kvarutil/exported_symbols.txt";

// The names of the list: every line that is neither empty nor a # comment.
std::set<std::string> listed_names() {
  std::ifstream in(std::string(KVTEST_SOURCE_DIR) + "/../" + kSymbolList);
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') names.insert(line);
  return names;
}

// A symbol from the library's dynamic symbol table: its name, and the version it is defined in
// ("@@NODE" for the default version, "@NODE" for another, empty for none).
struct DynamicSymbol {
  std::string name, version;
  char type;
};

// The defined dynamic symbols of the built shared library, as `nm -D --defined-only` lists them.
std::vector<DynamicSymbol> dynamic_symbols() {
  const std::string command = std::string("LC_ALL=C nm -D --defined-only '") + KVTEST_LIBRARY + "'";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<DynamicSymbol> symbols;
  if (!pipe) return symbols;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get())) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    const size_t at = name.find('@');
    symbols.push_back(
        {name.substr(0, at), at == std::string::npos ? "" : name.substr(at), type[0]});
  }
  return symbols;
}

// `name` and, for a C++ name, what it reads as, for the failure messages.
std::string readable(const std::string &name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> plain(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 ? name + "   (" + plain.get() + ")" : name;
}

// Makes sure the library is loaded (a linker dropping unused libraries would otherwise leave it
// out).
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
  for (const char *name :
       {"_ZN12kvarutil_str9utf8_walkEPKclPl", "_ZN12kvarutil_str11decode_utf8EPKhlPm"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr);
  }
  // The library itself is loaded, so a visible name would have been found.
  EXPECT_NE(dlsym(RTLD_DEFAULT, "str_from_utf8"), nullptr);
}

// The list is the GCC build's, which the packages ship. clang emits no complete-object constructor
// (C1) for an abstract class, which can never be a complete object, where GCC emits one beside the
// base-object constructor (C2); no caller can name it, so its absence breaks nothing.
static bool omitted_by_this_compiler(const std::string &name, const std::set<std::string> &exported) {
#ifdef __clang__
  const size_t at = name.find("C1E");
  return at != std::string::npos && exported.count(std::string(name).replace(at, 3, "C2E")) != 0;
#else
  (void)name;
  (void)exported;
  return false;
#endif
}

TEST(ExportsTest, ExportedNamesAreExactlyTheListedOnesInOneVersionNode) {
  const std::vector<DynamicSymbol> symbols = dynamic_symbols();
  ASSERT_FALSE(symbols.empty()) << "no output from nm -D for " << KVTEST_LIBRARY;
  std::set<std::string> exported, nodes;
  for (const DynamicSymbol &symbol : symbols) {
    if (symbol.type == 'A') {
      nodes.insert(symbol.name);  // a version node of the library itself
      continue;
    }
    // A unique global is a variable defined in a header, emitted only where a build uses it.
    EXPECT_NE(symbol.type, 'u') << readable(symbol.name)
                                << " is a constant defined in a header: name it in "
                                << "the local list of src/libraries/kvarutil/kvarutil.map.in";
    if (symbol.type == 'u') continue;
    exported.insert(symbol.name);
    EXPECT_EQ(symbol.version, std::string("@@") + KVTEST_VERSION_NODE) << readable(symbol.name);
  }
  EXPECT_EQ(nodes, std::set<std::string>{KVTEST_VERSION_NODE});

  const std::set<std::string> listed = listed_names();
  std::string added, removed;
  for (const std::string &name : exported)
    if (!listed.count(name)) added += "  " + readable(name) + "\n";
  for (const std::string &name : listed)
    if (!exported.count(name) && !omitted_by_this_compiler(name, exported))
      removed += "  " + readable(name) + "\n";
  EXPECT_TRUE(added.empty() && removed.empty())
      << "The library's exported names differ from " << kSymbolList << ".\n"
      << "If the interface change is meant, edit " << kSymbolList
      << " (keep it sorted, LC_ALL=C):\n"
      << (added.empty() ? "" : "add these lines (exported, not listed):\n" + added)
      << (removed.empty() ? "" : "remove these lines (listed, no longer exported):\n" + removed)
      << "A name missing from the exports needs KVARUTIL_API in its public header. A hook for the\n"
         "library's own tests goes in an internal header without KVARUTIL_API; the tests that call "
         "it\n"
         "link kvarutil_static (KVTEST_STATIC_TESTS in tests/CMakeLists.txt). Removing or changing "
         "a\n"
         "listed name breaks the ABI of the SONAME.";
}
