#include "support/privilege.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "support/child.h"

namespace kvtest {

int run_as_unprivileged(const std::function<int()> &body) {
  return run_in_child([&body] {
    if (geteuid() != 0) return kCannotDropPrivileges;
    const passwd *nobody = getpwnam("nobody");
    const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || geteuid() == 0)
      return kCannotDropPrivileges;
    return body();
  });
}

}  // namespace kvtest
