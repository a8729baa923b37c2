// SPDX-License-Identifier: MIT
#include "kvarutil/internal/regular_file_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvarutil_internal {

FILE *open_regular_file(const char *path) {
  if (path == nullptr) return nullptr;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  FILE *file = nullptr;
  // Reads of a regular file never block, so the non-blocking flag can stay.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file = fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace kvarutil_internal
