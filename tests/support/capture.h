// SPDX-License-Identifier: MIT
// Captures what a piece of code writes to standard output or standard error (the descriptors, so
// printf, std::cout and writes from the library all count).
#ifndef KVTEST_CAPTURE_H
#define KVTEST_CAPTURE_H

#include <functional>
#include <string>

namespace kvtest {

// Runs `body` with descriptor `fd` (1 or 2) redirected to a temporary file; returns what was
// written.
std::string capture_fd(int fd, const std::function<void()> &body);

inline std::string capture_stdout(const std::function<void()> &body) { return capture_fd(1, body); }
inline std::string capture_stderr(const std::function<void()> &body) { return capture_fd(2, body); }

// Sets (or, with a null value, unsets) an environment variable for the object's lifetime and
// restores the previous state afterwards.
class EnvVar {
 public:
  EnvVar(const char *name, const char *value);
  ~EnvVar();
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;

 private:
  std::string name_, old_;
  bool had_;
};

}  // namespace kvtest

#endif
