// SPDX-License-Identifier: MIT
#include "kvarutil/c_assert.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {
// Null selects standard error. This is a plain variable shared by all threads, so change the hook
// only while no other thread may report.
kvarutil_assert_hook g_hook = nullptr;

// "src/libraries/kvarutil/c_lock.cpp" -> "c_lock"
std::string unit_name(const char *file) {
  if (file == nullptr) return std::string();
  const char *slash = std::strrchr(file, '/');
  std::string name(slash != nullptr ? slash + 1 : file);
  // Searched after the folders are cut off, so dots in "../src/c_lock.cpp" do no harm; the first
  // dot counts, so "a.b.cpp" gives "a".
  std::string::size_type dot = name.find('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}
}  // namespace

extern "C" kvarutil_assert_hook kvarutil_set_assert_hook(kvarutil_assert_hook hook) {
  kvarutil_assert_hook previous = g_hook;
  g_hook = hook;
  return previous;
}

extern "C" void kvarutil_assert_report(const char *function, const char *file,
                                       const char *condition) {
  // Local to this call: a hook that keeps the file name must copy it.
  const std::string unit = unit_name(file);
  // A null pointer for %s is undefined, so null texts become empty ones, for hooks too.
  const char *fn = function != nullptr ? function : "";
  const char *cond = condition != nullptr ? condition : "";
  if (g_hook != nullptr) {
    g_hook(fn, unit.c_str(), cond);
    return;
  }
  std::fprintf(stderr, "kvarutil: assertion failed: %s in %s (%s)\n", cond, fn, unit.c_str());
}
