// SPDX-License-Identifier: MIT
// What the helper program kvtest_record_child writes about the process it runs in (one "KEY VALUE"
// line per fact, a key repeated per value: argv, args, exe, pid, ppid, sid, umask, sigblk, sigign,
// fd).
#ifndef KVTEST_CHILD_RECORD_H
#define KVTEST_CHILD_RECORD_H

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

// Every value of each key, in the order written.
using ChildRecord = std::map<std::string, std::vector<std::string>>;

inline ChildRecord parse_record(const std::string &content) {
  ChildRecord r;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    std::string::size_type space = line.find(' ');
    if (space == std::string::npos) continue;
    r[line.substr(0, space)].push_back(line.substr(space + 1));
  }
  return r;
}

}  // namespace kvtest

#endif
