// SPDX-License-Identifier: MIT
// Loads arbitrary bytes as a custom-environment file and looks keys up while the variables that
// values refer to hold arbitrary text, self-references included. Must hold: no crash, the expansion
// ends, and a value never grows without bound.
//
// Input layout: the first line is the value of FZA, the second the value of FZB, the rest is the
// file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvarutil/CKvarUtilCustomEnv.h"

namespace {

std::string take_line(std::string &input) {
  const size_t end = input.find('\n');
  std::string line = input.substr(0, end);
  input.erase(0, end == std::string::npos ? input.size() : end + 1);
  return line;
}

const std::string &file_path() {
  static const std::string path = [] {
    const char *tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/kvfuzz-customenv-" +
           std::to_string(getpid()) + ".xml";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  const std::string a = take_line(input), b = take_line(input);
  if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return 0;
  setenv("FZA", a.c_str(), 1);
  setenv("FZB", b.c_str(), 1);
  unsetenv("BRENMOOR_KVAR_THINCLIENT_ENV");
  setenv("BRENMOOR_KVAR_CUSTOM_ENV", file_path().c_str(), 1);
  if (FILE *file = std::fopen(file_path().c_str(), "wb")) {
    std::fwrite(input.data(), 1, input.size(), file);
    std::fclose(file);
  }
  // The messages for unset variables would flood the replay's output.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  CKvarUtilCustomEnv env;
  for (const char *key : {"K", "KVAR_LOG_FILE_LOCATION", "FZA", ""}) {
    const TStr value = env.getStringValue(TStr(key));
    if (value.length() > static_cast<long>(size) + (4L << 20)) std::abort();
  }
  std::fflush(stdout);
  if (saved >= 0) dup2(saved, 1);
  if (saved >= 0) close(saved);
  if (null >= 0) close(null);
  unlink(file_path().c_str());
  return 0;
}
