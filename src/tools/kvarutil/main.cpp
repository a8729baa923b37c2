// SPDX-License-Identifier: MIT
// kvarutil: a thin command-line front end over the library's settings store, locations, locales,
// text conversion, argument splitting and child processes.
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cli.h"
#include "kvarutil/c_process.h"
#include "kvarutil/c_str.h"
#include "kvarutil/kvarutil.h"
#include "kvarutil/kvarutilVersion.h"
#include "kvarutil/tprocess.h"

namespace {

constexpr int kNotFoundStatus = 127;   // run: the program was not found
constexpr int kCannotRunStatus = 126;  // run: found, but it could not be executed

// Finds the command named by the first argument and runs it, and holds the handlers of the smaller
// commands. The table kCommands serves both the help and the lookup in dispatch(), so a command
// has to be in it to be listed and found by name. A handler gets the parsed Invocation, writes its
// results with cli::write_out() and returns an exit status. main() passes that status through
// cli::finish_output(), whose result becomes that of the process.
const char *status_text(int status) {
  switch (status) {
    case 0: return "loaded";
    case 1:
      return "not used: neither BRENMOOR_KVAR_THINCLIENT_ENV nor BRENMOOR_KVAR_CUSTOM_ENV is set";
    case 2:
      return "not loaded: the file named by BRENMOOR_KVAR_THINCLIENT_ENV does not open or parse";
    case 3: return "not loaded: the file named by BRENMOOR_KVAR_CUSTOM_ENV does not open or parse";
  }
  // Reached for a code outside 0 to 3; locations() prints the number beside the text, so it is not
  // lost.
  return "unknown";
}

int locations(const cli::Invocation &call) {
  const int status = KvarUtil::loadCustomEnvSettings();
  const TStr locale(call.value("locale").c_str());
  for (int kind = KvarUtil::kCommonBinLocation; kind <= KvarUtil::kUserSettingsFileLocation;
       ++kind) {
    const auto type = static_cast<KvarUtil::KvarFileType>(kind);
    cli::write_out(cli::text(KvarUtil::getKvarCustEnvFileTypeKey(type)) + "\t" +
                   cli::text(KvarUtil::getKvarFileLocation(type, locale)) + "\n");
  }
  cli::write_out("KVAR_MAC_FRAMEWORK_LOCATION\t" + cli::text(KvarUtil::getKvarFrameworkLocation()) +
                 "\n");
  cli::write_out("TEMP_FOLDER\t" + cli::text(KvarUtil::getTempFolder()) + "\n");
  cli::write_out("CUSTOM_ENVIRONMENT\t" + std::to_string(status) + " " + status_text(status) +
                 (KvarUtil::isThinClient() ? " (thin client)" : "") + "\n");
  return cli::kOk;
}

int locale(const cli::Invocation &call) {
  int result = cli::kOk;
  for (const std::string &name : call.operands) {
    const TStr internal = KvarUtil::getKvarInternalLocale(TStr(name.c_str()), false);
    const bool supported = KvarUtil::isValidInternalLocale(internal);
    if (!supported) result = cli::kNotFound;
    cli::write_out(name + "\t" + cli::text(internal) + "\t" +
                   (supported ? "supported" : "unsupported") + "\n");
  }
  return result;
}

int split_args(const cli::Invocation &call) {
  // Both handles belong to this function and are released with str_uninit(): the input right after
  // the split, the result once it has been printed.
  void *input = str_from_utf8(call.operands[0].c_str());
  void *split = process_split_arguments(input);
  str_uninit(input);
  if (!str_empty(split)) {
    // The arguments come back as one string with a carriage return between them. They are copied
    // so that the separators can be replaced: "a\rb" is printed as two lines. An empty result
    // prints nothing, not even a blank line.
    std::string joined = str_buffer(split, 0);
    for (char &c : joined) {
      if (c == '\r') c = '\n';
    }
    cli::write_out(joined + "\n");
  }
  str_uninit(split);
  return cli::kOk;
}

// Launches PROGRAM as a process record does and tells a program that did not run (its exec's error
// number: 127 for ENOENT as a shell gives it, 126 for any other) from the program's own exit code.
int run(const cli::Invocation &call) {
  const std::string &program = call.operands[0];
  TProcess child(TStr(program.c_str()),
                 TStr(call.operands.size() > 1 ? call.operands[1].c_str() : ""));
  const bool detach = call.has("detach");
  if (child.execute(detach, false) == PROCESS_NO_CHILD)
    return cli::fail(cli::kError, "run: " + program + ": no child process could be created");
  if (const int error = child.execErrno()) {
    return cli::fail(error == ENOENT ? kNotFoundStatus : kCannotRunStatus,
                     "run: " + program + ": " + std::strerror(error));
  }
  if (detach) return cli::kOk;
  if (child.wait() != PROCESS_EXITED)
    return cli::fail(cli::kError, "run: " + program + ": ended by a signal");
  return child.exitCode();
}

int version(const cli::Invocation &) {
  cli::write_out(std::string("kvarutil ") + kvarUtilVersionString() + " (framework " +
                 kvarUtilFrameworkVersionString() + ")\n");
  return cli::kOk;
}

const char kLocationsHelp[] = R"(
  Prints every folder kind as KEY<TAB>FOLDER (empty when not available), then the framework
  location, the temporary folder and the custom-environment file's status.
)";

const cli::Command kLocations{"locations",
                              "the module's folders and the custom-environment file's status",
                              kLocationsHelp,
                              {{"locale", 0, "LOCALE", "the locale folder of the localized kinds"}},
                              {{"", "", locations}}};

const char kLocaleHelp[] = R"(
  Prints NAME<TAB>INTERNAL<TAB>supported|unsupported for each name; INTERNAL is the ll_CC form
  (empty when the name has not the shape of a locale). Exit status 1 when any name is not a
  supported locale.
)";

const cli::Command kLocale{"locale",
                           "the internal form of locale names and whether they are supported",
                           kLocaleHelp,
                           {},
                           {{"", "NAME...", locale}}};

const char kSplitArgsHelp[] = R"(
  Prints the arguments of the command-line TEXT one per line: space and tab separate, double
  and single quotes group, there is no escape character. Put -- before a TEXT that begins
  with '-'.
)";

const cli::Command kSplitArgs{"split-args",
                              "the arguments of a command-line text, one per line",
                              kSplitArgsHelp,
                              {},
                              {{"", "TEXT", split_args}}};

const char kRunHelp[] = R"(
  Runs PROGRAM as the library launches a child: TEXT (empty when left out) in its
  PROCESS_ARGUMENTS, its own name as its command line, searched for in PATH when it has no
  '/'. Waits for it and ends with its exit status; with --detach, runs it as a daemon and ends
  once it has been executed (on x86-64; elsewhere at once, with 0). A program that could not
  be executed is told from one that ended with 255 itself: kvarutil says why and ends with 127
  (not found) or 126 (found, but it cannot be run).
)";

const cli::Command kRun{"run",
                        "run a program as the library's process record runs it",
                        kRunHelp,
                        {{"detach", 'd', nullptr, "run it as a daemon in a session of its own"}},
                        {{"", "PROGRAM [TEXT]", run}}};

const char kVersionHelp[] = R"(
  Prints the library's version.
)";

const cli::Command kVersion{
    "version", "the library's version", kVersionHelp, {}, {{"", "", version}}};

// The tool's commands, in the order its help lists them.
const cli::Command *const kCommands[] = {
    &cli::kSettingsCommand, &cli::kLockCommand, &kLocations, &kLocale,
    &cli::kConvertCommand,  &kSplitArgs,        &kRun,       &kVersion};

std::string tool_usage() {
  std::string out = "usage: kvarutil COMMAND [ARGS...]\n\ncommands:\n";
  for (const cli::Command *command : kCommands) {
    const std::string name = command->name;
    out += "  " + name + std::string(name.size() < 13 ? 13 - name.size() : 1, ' ') +
           command->summary + "\n";
  }
  return out + R"(
'kvarutil help COMMAND' or 'kvarutil COMMAND --help' describes a command. Results go to
standard output, errors to standard error. Exit status: 0 success, 1 not found, 2 usage or
I/O error.
)";
}

const cli::Command *find_command(const std::string &name) {
  for (const cli::Command *command : kCommands) {
    if (name == command->name) return command;
  }
  return nullptr;
}

// "help" alone is the tool's help; "help COMMAND" is that command's.
int help(const cli::Args &args) {
  if (args.empty()) return cli::write_out(tool_usage()), cli::kOk;
  const cli::Command *command = find_command(args[0]);
  if (command == nullptr)
    return cli::usage_error("help", "unknown command '" + args[0] + "'", tool_usage());
  if (args.size() > 1)
    return cli::usage_error("help", "unexpected operand '" + args[1] + "'",
                            "usage: kvarutil help [COMMAND]\n");
  return cli::run(*command, {"--help"});
}

int dispatch(int argc, char **argv) {
  if (argc < 2) return cli::usage_error("", "missing COMMAND", tool_usage());
  const std::string name = argv[1];
  const cli::Args args(argv + 2, argv + argc);
  if (name == "-h" || name == "--help") return cli::write_out(tool_usage()), cli::kOk;
  if (name == "help") return help(args);
  if (name == "--version") return cli::run(kVersion, args);
  if (const cli::Command *command = find_command(name)) return cli::run(*command, args);
  return cli::usage_error("", "unknown command '" + name + "'", tool_usage());
}

// Catches SIGPIPE and does nothing: the write that raised it then fails with EPIPE.
void on_broken_pipe(int) {}

}  // namespace

int main(int argc, char **argv) {
  // A write to a closed pipe fails with EPIPE instead of ending the process at once, so that no
  // step is cut short; finish_output() then ends it by the signal, quietly. The signal is caught
  // rather than ignored, so that a program that run starts gets it back at its default at exec, as
  // from a shell; one that the tool was given ignored stays so.
  struct sigaction pipe_action {};
  if (sigaction(SIGPIPE, nullptr, &pipe_action) == 0 && pipe_action.sa_handler != SIG_IGN) {
    pipe_action.sa_handler = on_broken_pipe;
    sigemptyset(&pipe_action.sa_mask);
    pipe_action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &pipe_action, nullptr);
  }
  return cli::finish_output(dispatch(argc, argv));
}
