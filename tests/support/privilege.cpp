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

int run_as_unprivileged(const std::function<int()> &body) {
  if (geteuid() != 0) return run_in_child(body);
  uid_t uid;
  gid_t gid;
  if (!unprivileged_ids(uid, gid)) return kCannotDropPrivileges;
  return run_in_child([&] {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || geteuid() == 0)
      return kCannotDropPrivileges;
    return body();
  });
}

}  // namespace kvtest
