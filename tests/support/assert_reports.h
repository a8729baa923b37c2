// SPDX-License-Identifier: MIT
// Collects the library's assertion reports while a test runs, in place of standard error.
#ifndef KVTEST_ASSERT_REPORTS_H
#define KVTEST_ASSERT_REPORTS_H

#include <cstddef>
#include <string>
#include <vector>

#include "kvarutil/c_assert.h"

namespace kvtest {

// One report: the function, the unit (source file base name) and the condition's text.
struct AssertReport {
  std::string function, unit, condition;
};

// Installs its own assertion hook for its lifetime and records every report in order; the hook that
// was installed before comes back when it dies. While several are alive, the newest records. Not
// copyable.
class AssertCapture {
 public:
  AssertCapture();
  ~AssertCapture();
  AssertCapture(const AssertCapture &) = delete;
  AssertCapture &operator=(const AssertCapture &) = delete;

  std::size_t count() const { return reports_.size(); }
  const std::vector<AssertReport> &reports() const { return reports_; }
  // The conditions alone, in order.
  std::vector<std::string> conditions() const;
  // "function|unit|condition" per report, one line each (no newline after the last).
  std::string text() const;
  // Forgets the reports so far; later ones are still recorded.
  void clear() { reports_.clear(); }

 private:
  static void record(const char *function, const char *unit, const char *condition);

  std::vector<AssertReport> reports_;
  kvarutil_assert_hook previous_hook_;
  AssertCapture *previous_capture_;
};

}  // namespace kvtest

#endif
