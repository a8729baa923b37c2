// SPDX-License-Identifier: MIT
// Checks inside a forked child, where gtest's assertions do not reach the parent's results.
#ifndef KVTEST_CHILD_CHECKS_H
#define KVTEST_CHILD_CHECKS_H

#include <cstdio>
#include <string>

namespace kvtest {

// Each failed check is printed to standard error with its description; result() is the child's
// exit code: 0 when every check held, 1 otherwise.
class ChildChecks {
 public:
  void operator()(bool ok, const std::string &what) {
    if (ok) return;
    std::fprintf(stderr, "child check failed: %s\n", what.c_str());
    ++failed_;
  }
  int result() const { return failed_ == 0 ? 0 : 1; }

 private:
  int failed_ = 0;
};

}  // namespace kvtest

#endif
