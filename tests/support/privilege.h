// Runs a piece of a test as an unprivileged user, for permission cases that root would pass anyway.
#ifndef KVTEST_PRIVILEGE_H
#define KVTEST_PRIVILEGE_H

#include <functional>

namespace kvtest {

// Exit code of run_as_unprivileged() when the child could not drop to the unprivileged user (the
// tests do not run as root, or the system refused).
constexpr int kCannotDropPrivileges = 77;

// Forks; the child gives up root for the user "nobody" (uid and gid 65534 when there is no such
// entry), runs `body` and leaves with its result. Returns that result as wait_exit() gives it, or
// kCannotDropPrivileges.
int run_as_unprivileged(const std::function<int()> &body);

}  // namespace kvtest

// In a test: runs `body` unprivileged and expects 0; skips the test with a note when dropping
// privileges is impossible.
#define KVTEST_AS_UNPRIVILEGED(body)                                                        \
  do {                                                                                      \
    const int kvtest_code = kvtest::run_as_unprivileged(body);                              \
    if (kvtest_code == kvtest::kCannotDropPrivileges)                                       \
      GTEST_SKIP() << "note: cannot run as an unprivileged user here; permission case not " \
                      "checked";                                                            \
    EXPECT_EQ(kvtest_code, 0);                                                              \
  } while (false)

#endif
