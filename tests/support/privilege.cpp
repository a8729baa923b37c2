// SPDX-License-Identifier: MIT
#include "support/privilege.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "support/child.h"

namespace kvtest {

bool unprivileged_ids(uid_t &uid, gid_t &gid) {
  const passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) return false;
  uid = nobody->pw_uid;
  gid = nobody->pw_gid;
  return true;
}

uid_t second_user() {
  uid_t uid;
  gid_t gid;
  return geteuid() == 0 && unprivileged_ids(uid, gid) ? uid : kNoSecondUser;
}

bool drop_privileges() {
  if (geteuid() != 0) return true;
  uid_t uid;
  gid_t gid;
  return unprivileged_ids(uid, gid) && setgroups(0, nullptr) == 0 && setgid(gid) == 0 &&
         setuid(uid) == 0 && geteuid() != 0;
}

int run_as_unprivileged(const std::function<int()> &body) {
  uid_t uid;
  gid_t gid;
  if (geteuid() == 0 && !unprivileged_ids(uid, gid)) return kCannotDropPrivileges;
  return run_in_child([&] { return drop_privileges() ? body() : kCannotDropPrivileges; });
}

}  // namespace kvtest
