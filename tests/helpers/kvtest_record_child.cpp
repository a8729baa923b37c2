// SPDX-License-Identifier: MIT
// A child for process tests. It writes what it was started with into the file named by
// KVTEST_RECORD_FILE (when set): its argument vector, its PROCESS_ARGUMENTS, the file it runs, its
// process, parent and session ids, its file-creation mask, its blocked and ignored signals (as hex
// masks) and its open descriptors. Then it acts on
// PROCESS_ARGUMENTS: "exit N" ends with code N, "signal N" raises signal N, "stdin [N]" reads
// standard input until its end and ends with code N (0 without), "pause" waits until a signal ends
// it; anything else ends with code 0.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string link_target(const std::string &path) {
  char target[PATH_MAX];
  ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
}

// One "fd N TARGET" line per open descriptor, except the one reading the listing.
std::string descriptors() {
  std::string lines;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "fd-listing-failed\n";
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) continue;
    lines += std::string("fd ") + entry->d_name + " " +
             link_target(std::string("/proc/self/fd/") + entry->d_name) + "\n";
  }
  closedir(dir);
  return lines;
}

// "sigblk MASK" and "sigign MASK" from the kernel's status of this process.
std::string signal_masks() {
  std::ifstream status("/proc/self/status");
  std::string line, lines;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0)
      lines += "sigblk " + line.substr(line.find_first_not_of(" \t", 7)) + "\n";
    if (line.rfind("SigIgn:", 0) == 0)
      lines += "sigign " + line.substr(line.find_first_not_of(" \t", 7)) + "\n";
  }
  return lines;
}

void record(const char *file, int argc, char **argv, const char *arguments) {
  std::ostringstream out;
  out << "argc " << argc << "\n";
  for (int i = 0; i < argc; ++i) out << "argv " << argv[i] << "\n";
  out << "args " << (arguments != nullptr ? arguments : "<unset>") << "\n";
  out << "exe " << link_target("/proc/self/exe") << "\n";
  out << "pid " << getpid() << "\nppid " << getppid() << "\nsid " << getsid(0) << "\n";
  mode_t mask = umask(0);
  out << "umask " << mask << "\n";
  out << signal_masks();
  out << descriptors();
  // Written under a temporary name and renamed, so a reader sees all of it or nothing.
  std::string temporary = std::string(file) + ".part";
  FILE *f = fopen(temporary.c_str(), "w");
  if (f == nullptr) return;
  fputs(out.str().c_str(), f);
  fclose(f);
  rename(temporary.c_str(), file);
}

}  // namespace

int main(int argc, char **argv) {
  const char *arguments = getenv("PROCESS_ARGUMENTS");
  if (const char *file = getenv("KVTEST_RECORD_FILE")) record(file, argc, argv, arguments);
  std::istringstream words(arguments != nullptr ? arguments : "");
  std::string command;
  int number = 0;
  words >> command >> number;
  if (command == "exit") return number;
  if (command == "signal") raise(number);
  if (command == "pause") {
    for (;;) pause();
  }
  if (command == "stdin") {
    char buffer[256];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return number;
  }
  return 0;
}
