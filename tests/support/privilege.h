// SPDX-License-Identifier: MIT
// Runs a piece of a test as an unprivileged user, for permission cases that root would pass anyway.
#ifndef KVTEST_PRIVILEGE_H
#define KVTEST_PRIVILEGE_H

#include <sys/types.h>

#include <functional>

namespace kvtest {

// Exit code of run_as_unprivileged() when root could not drop to the unprivileged user.
constexpr int kCannotDropPrivileges = 77;

// The user and group id of "nobody", or false when there is no such user (or it is root).
bool unprivileged_ids(uid_t &uid, gid_t &gid);

// The user id of the second user a test can act as ("nobody", through run_as_unprivileged()), or
// kNoSecondUser when this process is not root or there is no such user.
constexpr uid_t kNoSecondUser = static_cast<uid_t>(-1);
uid_t second_user();

// Why a test that acts as a second user skips where second_user() gives kNoSecondUser.
constexpr const char *kNoSecondUserReason =
    "needs root and the user nobody to act as a second user";

// In a forked child: as root, becomes "nobody" for the rest of the child's life; as any other user,
// stays that user, whom the bits already stop. False when root cannot drop its privileges.
bool drop_privileges();

// Forks and runs `body` in the child, leaving with its result: as root, the child first becomes
// "nobody" (permission bits do not stop root); otherwise it runs as this user, whom the bits
// already stop. Returns the child's exit code as wait_exit() gives it, or kCannotDropPrivileges.
int run_as_unprivileged(const std::function<int()> &body);

}  // namespace kvtest

// In a test: runs `body` unprivileged and expects 0; skips the test with a note when root cannot
// drop its privileges here.
#define KVTEST_AS_UNPRIVILEGED(body)                                                        \
  do {                                                                                      \
    const int kvtest_code = kvtest::run_as_unprivileged(body);                              \
    if (kvtest_code == kvtest::kCannotDropPrivileges)                                       \
      GTEST_SKIP() << "note: cannot run as an unprivileged user here; permission case not " \
                      "checked";                                                            \
    EXPECT_EQ(kvtest_code, 0);                                                              \
  } while (false)

#endif
