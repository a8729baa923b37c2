// SPDX-License-Identifier: MIT
// kvarutil-exec: lets a process record launch any ordinary program. A record hands its child the
// argument text in the environment variable PROCESS_ARGUMENTS and a command line that holds only
// the program's own name; this program splits that text with process_split_arguments(), removes the
// variable from its environment and executes the first argument (searched for in PATH when it has
// no "/") with the others as its command-line arguments:
//
//     TProcess(TStr("kvarutil-exec"), TStr("ls -l '/tmp/a b'")).execute(false, false);
//
// When it cannot, it writes "kvarutil-exec: PROGRAM: REASON" to standard error and ends with 127
// (the program was not found), 126 (found but not executable) or 2 (no program given, a text that
// cannot be split, or command-line arguments other than --help).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvarutil/c_process.h"
#include "kvarutil/c_str.h"

namespace {

constexpr int kUsage = 2;
constexpr int kNotExecutable = 126;
constexpr int kNotFound = 127;

constexpr char kHelp[] =
    "usage: kvarutil-exec\n"
    "Runs the program named by the first argument of PROCESS_ARGUMENTS with the other arguments on "
    "its\n"
    "command line (quoted as process_split_arguments quotes them) and PROCESS_ARGUMENTS unset.\n";

// A byte that `text` does not hold and that the split takes as an ordinary one (the control bytes
// first); '\0' when the text holds every such byte.
char free_byte(const std::string &text) {
  bool held[256] = {};
  for (unsigned char c : text) held[c] = true;
  for (int b = 1; b < 256; ++b) {
    if (!held[b] && std::strchr(" \t\r\"'", b) == nullptr) return static_cast<char>(b);
  }
  return '\0';
}

// The arguments of PROCESS_ARGUMENTS, split as process_split_arguments() splits them, in
// `arguments`. The split joins its arguments with carriage returns, so a carriage return of the
// text is a free byte while it is split and becomes itself again in each argument. False when the
// text holds a carriage return and every other byte, so that no byte can stand in for it.
bool split_arguments(std::vector<std::string> *arguments) {
  const char *variable = getenv("PROCESS_ARGUMENTS");
  std::string text = variable != nullptr ? variable : "";
  char stand_in = '\r';
  if (text.find('\r') != std::string::npos) {
    stand_in = free_byte(text);
    if (stand_in == '\0') return false;
    std::replace(text.begin(), text.end(), '\r', stand_in);
  }
  void *record = str_from_utf8(text.c_str());
  void *joined = process_split_arguments(record);
  char *utf8 = str_utf8_alloc(joined);
  if (utf8 != nullptr && utf8[0] != '\0') {
    std::string rest(utf8);
    for (size_t start = 0;;) {
      const size_t end = rest.find('\r', start);
      arguments->push_back(rest.substr(start, end - start));
      std::replace(arguments->back().begin(), arguments->back().end(), stand_in, '\r');
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  memory_free(utf8);
  str_uninit(joined);
  str_uninit(record);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    const bool help = argc == 2 && strcmp(argv[1], "--help") == 0;
    fputs(kHelp, help ? stdout : stderr);
    return help ? 0 : kUsage;
  }
  std::vector<std::string> arguments;
  if (!split_arguments(&arguments)) {
    fputs(
        "kvarutil-exec: PROCESS_ARGUMENTS holds every byte, so its carriage returns cannot be "
        "kept\n",
        stderr);
    return kUsage;
  }
  if (arguments.empty()) {
    fputs("kvarutil-exec: PROCESS_ARGUMENTS names no program\n", stderr);
    return kUsage;
  }
  std::vector<char *> vector;
  for (std::string &a : arguments) vector.push_back(&a[0]);
  vector.push_back(nullptr);
  unsetenv("PROCESS_ARGUMENTS");
  execvp(vector[0], vector.data());
  const int error = errno;
  fprintf(stderr, "kvarutil-exec: %s: %s\n", vector[0], strerror(error));
  return error == ENOENT ? kNotFound : kNotExecutable;
}
