// kvarutil-exec: lets a process record launch any ordinary program. A record hands its child the
// argument text in the environment variable PROCESS_ARGUMENTS and a command line that holds only the
// program's own name; this program splits that text with process_split_arguments(), removes the
// variable from its environment and executes the first argument (searched for in PATH when it has no
// "/") with the others as its command-line arguments:
//
//     TProcess(TStr("kvarutil-exec"), TStr("ls -l '/tmp/a b'")).execute(false, false);
//
// When it cannot, it writes "kvarutil-exec: PROGRAM: REASON" to standard error and ends with 127 (the
// program was not found), 126 (found but not executable) or 2 (no program given, or command-line
// arguments other than --help).
#include <unistd.h>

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
    "Runs the program named by the first argument of PROCESS_ARGUMENTS with the other arguments on its\n"
    "command line (quoted as process_split_arguments quotes them) and PROCESS_ARGUMENTS unset.\n";

// The arguments of PROCESS_ARGUMENTS, split as process_split_arguments() splits them.
std::vector<std::string> split_arguments() {
  const char *text = getenv("PROCESS_ARGUMENTS");
  void *record = str_from_utf8(text != nullptr ? text : "");
  void *joined = process_split_arguments(record);
  char *utf8 = str_utf8_alloc(joined);
  std::vector<std::string> arguments;
  if (utf8 != nullptr && utf8[0] != '\0') {
    std::string rest(utf8);
    for (size_t start = 0;;) {
      const size_t end = rest.find('\r', start);
      arguments.push_back(rest.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  memory_free(utf8);
  str_uninit(joined);
  str_uninit(record);
  return arguments;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    const bool help = argc == 2 && strcmp(argv[1], "--help") == 0;
    fputs(kHelp, help ? stdout : stderr);
    return help ? 0 : kUsage;
  }
  std::vector<std::string> arguments = split_arguments();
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
