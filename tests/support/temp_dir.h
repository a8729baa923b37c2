// SPDX-License-Identifier: MIT
// A fresh temporary folder for one test, removed with everything in it when the object dies.
#ifndef KVTEST_TEMP_DIR_H
#define KVTEST_TEMP_DIR_H

#include <string>

namespace kvtest {

class TempDir {
 public:
  // Creates a new folder under $TMPDIR (or /tmp) named after `label`; the test fails if it can't.
  explicit TempDir(const std::string &label = "kvtest");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string &name) const;

 private:
  std::string path_;
};

// Removes `path` and everything below it; missing paths are fine.
void remove_tree(const std::string &path);

// Writes `content` to `path` (created or truncated); false on failure.
bool write_file(const std::string &path, const std::string &content);

// The whole content of `path`; empty when it cannot be read.
std::string read_file(const std::string &path);

}  // namespace kvtest

#endif
