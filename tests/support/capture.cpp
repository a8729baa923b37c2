// SPDX-License-Identifier: MIT
#include "support/capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kvtest {

std::string capture_fd(int fd, const std::function<void()> &body) {
  // Sends text buffered earlier to its old destination, so it is not captured.
  std::fflush(nullptr);
  FILE *sink = std::tmpfile();
  // Without a temporary file the body still runs, but nothing is captured.
  if (sink == nullptr) {
    body();
    return std::string();
  }
  int saved = dup(fd);
  dup2(fileno(sink), fd);
  body();
  // Flushes before the descriptor is restored, or buffered output would miss the file.
  std::fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  std::string text;
  std::rewind(sink);
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, sink)) > 0) text.append(chunk, n);
  std::fclose(sink);
  return text;
}

EnvVar::EnvVar(const char *name, const char *value) : name_(name) {
  const char *old = std::getenv(name);
  had_ = old != nullptr;
  // Copied, since setenv() may invalidate the pointer.
  if (had_) old_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

EnvVar::~EnvVar() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace kvtest
