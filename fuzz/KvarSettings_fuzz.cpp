// SPDX-License-Identifier: MIT
// Feeds arbitrary text to KvarSettings::parse. When it loads, a few sets and removals chosen by the
// input are applied in sections of the fuzzer's own, the store is saved (commit and print), and the
// printed file is parsed again: the settings read back must be those read from the input plus the
// changes, and printing what was read back must give the same bytes as reading and printing that.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kvarutil/KvarSettings.h"
#include "kvarutil/c_lock.h"
#include "support/str_record.h"

namespace {

using kvtest::text;

// Sections and keys the changes go to; inputs that mention the prefix are only checked for crashes.
const char kOwnPrefix[] = "fz";

// The section names an input spells out (raw, as written; names holding entities simply read as
// missing sections on both sides).
std::vector<std::string> named_sections(const std::string &input) {
  std::vector<std::string> names;
  const std::string marker = "Name=\"";
  for (std::string::size_type at = input.find(marker); at != std::string::npos && names.size() < 32;
       at = input.find(marker, at + 1)) {
    const std::string::size_type start = at + marker.size();
    const std::string::size_type end = input.find('"', start);
    if (end == std::string::npos) break;
    names.push_back(input.substr(start, end - start));
  }
  return names;
}

// "section/key=value" lines for the named sections.
std::string listing(const KvarSettings &s, const std::vector<std::string> &sections) {
  std::string out;
  for (const std::string &name : sections) {
    if (name.empty()) continue;
    KvarSettings::Entries entries;
    s.getSection(TStr(name.c_str()), entries);
    for (const auto &entry : entries) {
      const std::string line = name + "/" + text(entry.first) + "=" + text(entry.second);
      out += line + "\n";
    }
  }
  return out;
}

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void fail(const char *what) {
  std::fprintf(stderr, "KvarSettings fuzz: %s\n", what);
  std::abort();
}

// A folder for the two printed files, removed at exit. The lock of a settings file is named by its
// base name, so the names hold the process id: replays running side by side take locks of their
// own.
struct Scratch {
  std::string folder;
  const std::string a_name = "a-" + std::to_string(getpid()) + ".xml";
  const std::string b_name = "b-" + std::to_string(getpid()) + ".xml";
  Scratch() {
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/kvsettings-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) fail("no scratch folder");
    folder = buffer.data();
  }
  ~Scratch() {
    for (const std::string &name : {a_name, b_name}) {
      unlink((folder + "/" + name).c_str());
      lock_remove(
          text(KvarSettings::formatMutexName(name.c_str())).c_str());  // and its holder table
    }
    rmdir(folder.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Scratch scratch;
  std::string input(reinterpret_cast<const char *>(data), size);
  input = input.substr(0, input.find('\0'));  // a string holds no NUL
  if (input.empty()) return 0;

  KvarSettings first;
  if (!first.parse(TStr(input.c_str()))) {
    if (first.isLoaded()) fail("a failed parse left the store loaded");
    return 0;
  }
  const bool checked = input.find(kOwnPrefix) == std::string::npos;
  std::vector<std::string> sections = named_sections(input);
  const std::string read = listing(first, sections);

  // Changes chosen by the input's bytes: sets of printable values and removals, in four sections.
  std::map<std::string, std::string> expected;  // "section/key" to value
  unsigned seed = 2166136261u;
  for (unsigned char c : input) seed = (seed ^ c) * 16777619u;
  for (int step = 0; step < 12; ++step) {
    seed = seed * 1103515245u + 12345u;
    const std::string section = kOwnPrefix + std::to_string(seed % 4);
    const std::string key = "k" + std::to_string((seed >> 8) % 6);
    if ((seed >> 16) % 3 == 0) {
      first.removeData(TStr(section.c_str()), TStr(key.c_str()));
      expected.erase(section + "/" + key);
    } else {
      std::string value = input.substr((seed >> 4) % input.size(), 1 + (seed >> 20) % 12);
      for (char &ch : value)
        if (static_cast<unsigned char>(ch) < 0x21 || static_cast<unsigned char>(ch) > 0x7e)
          ch = '.';
      first.setData(TStr(section.c_str()), TStr(key.c_str()), TStr(value.c_str()));
      expected[section + "/" + key] = value;
    }
  }
  std::string changed;
  for (const auto &entry : expected) changed += entry.first + "=" + entry.second + "\n";
  std::vector<std::string> own;
  for (int i = 0; i < 4; ++i) own.push_back(kOwnPrefix + std::to_string(i));

  const std::string a = scratch.folder + "/" + scratch.a_name,
                    b = scratch.folder + "/" + scratch.b_name;
  unlink(a.c_str());
  if (!first.save(TPath(a.c_str()))) {
    if (checked && (!read.empty() || !changed.empty()))
      fail("a store holding settings was not saved");
    return 0;
  }
  const std::string printed = read_all(a);
  KvarSettings second;
  if (!second.parse(TStr(printed.c_str()))) {
    if (checked && (!read.empty() || !changed.empty())) fail("the printed settings do not parse");
    return 0;
  }
  if (!checked) return 0;
  if (listing(second, own) != changed) fail("the changes did not come back");
  if (listing(second, sections) != read) fail("the settings read did not come back");
  // A document read back prints the same bytes as the next one read from its print. (The first
  // print may differ: text decoded from character references, such as "&#13;" alone, is printed
  // as it is and read back as the white space it is.)
  unlink(b.c_str());
  if (!second.save(TPath(b.c_str()))) fail("the settings read back were not saved");
  const std::string reprinted = read_all(b);
  KvarSettings third;
  if (!third.parse(TStr(reprinted.c_str()))) fail("the printed settings do not parse again");
  unlink(b.c_str());
  if (!third.save(TPath(b.c_str())) || read_all(b) != reprinted)
    fail("printing again gives other bytes");
  return 0;
}
