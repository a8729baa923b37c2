// SPDX-License-Identifier: MIT
/// \file
/// Shared pieces of the command-line tool: exit statuses, messages, output, and the one parser that
/// every command's table of options and actions goes through.
///
/// A command is a table: its options and its actions, each action with the operands it takes. The
/// parser takes options before the first operand (on either side of the action's name), `--` ends
/// them, and every word after the first operand is an operand whatever it begins with (the first
/// `--` among them is dropped, so `set FILE S K -- --help` stores "--help"). "-h"/"--help" before
/// the operands prints the command's help. A usage error prints one line naming the mistake and the
/// short usage of the action (or of every action when the action itself is wrong), with status
/// kError.
///
/// To add an option: a row in the command's `options`, read with Invocation::has()/value(). To add
/// an action: a row in the command's `actions` with its operands ("FILE SECTION [KEY]", "NAME...")
/// and the function that runs it. To add a command: a Command of its own and a row in main.cpp's
/// table.
#ifndef KVARUTIL_TOOL_CLI_H
#define KVARUTIL_TOOL_CLI_H

#include <map>
#include <string>
#include <vector>

#include "kvarutil/tpath.h"
#include "kvarutil/tstr.h"

namespace cli {

/// Exit statuses: results on standard output, errors on standard error.
constexpr int kOk = 0;
constexpr int kNotFound = 1;
constexpr int kError = 2;  ///< usage and I/O errors

using Args = std::vector<std::string>;

/// One option of a command: "--name" and, when `short_name` is not 0, "-x". An option with a
/// `value_name` takes a value ("--name VALUE", "--name=VALUE", "-x VALUE", "-xVALUE"); without one
/// it is a flag. `help` is its line in the command's help.
struct Option {
  const char *name;
  char short_name;
  const char *value_name;
  const char *help;
};

/// What the parser hands to an action: the options given (by long name; a flag's value is empty)
/// and the operands in order, checked against the action's operand list.
struct Invocation {
  std::string where;  ///< "settings get", for messages
  std::string usage;  ///< the action's short usage
  std::map<std::string, std::string> options;
  Args operands;

  bool has(const std::string &option) const { return options.count(option) != 0; }
  /// The value given to `option`, or `fallback` when it was not given.
  std::string value(const std::string &option, const std::string &fallback = "") const;
  /// Reports a usage error the parser cannot see (a missing option, an empty operand) as the parser
  /// reports its own; returns kError.
  int mistake(const std::string &what) const;
};

/// One action of a command: its name (empty for a command without actions), its operands as the
/// usage shows them ("FILE SECTION [KEY]": required names, then optional ones in brackets, a last
/// "NAME..." for one or more or "[NAME...]" for any number), and the function that runs it and
/// returns the exit status.
struct Action {
  const char *name;
  const char *operands;
  int (*run)(const Invocation &);
};

/// A command: its name, a one-line summary for the tool's help, the text of its help after the
/// usage lines, its options and its actions. The help text is a raw string that starts with a line
/// break, which is dropped, so that its lines in the source are the lines it prints.
struct Command {
  const char *name;
  const char *summary;
  const char *help;
  std::vector<Option> options;
  std::vector<Action> actions;
};

/// Parses `args` (the words after the command's name) against `command` and runs the action they
/// name. Returns the action's status, kOk after printing the help, or kError after a usage error.
int run(const Command &command, const Args &args);

/// Prints "kvarutil: " + message on standard error and returns `status`.
int fail(int status, const std::string &message);

/// Prints "kvarutil: <where>: <mistake>" (without "<where>: " when it is empty) and `usage` on
/// standard error; returns kError.
int usage_error(const std::string &where, const std::string &mistake, const std::string &usage);

/// Writes `size` bytes to standard output; false when they did not all reach it (the reason is kept
/// for finish_output()).
bool write_out(const char *bytes, size_t size);
bool write_out(const std::string &bytes);

/// Flushes standard output; false when that fails (the reason is kept for finish_output()).
bool flush_out();

/// Flushes standard output and checks that everything written reached it. Returns `status`, or
/// kError with "cannot write the output: <reason>" on standard error when something was lost. When
/// the output was a pipe that nobody reads any more (EPIPE), it ends the process by SIGPIPE instead,
/// as programs that do not catch the signal end, and prints nothing.
int finish_output(int status);

/// The UTF-8 text of `s`; empty for a string without text.
std::string text(const TStr &s);

/// "<name>: <the system's reason for errno>", for messages about a file.
std::string file_error(const std::string &name);

/// The settings file named on the command line: a path as given, a bare name in the user-settings
/// folder. Empty when there is no such folder.
TPath settings_path(const std::string &file);

/// The name of the lock of the settings file `path`, as the system has it.
std::string settings_lock_name(const TPath &path);

/// What is known of the lock `name`: "free", "held by process PID", "taken by a program that does
/// not use this library", "left by process PID, which died (the next waiter takes it over)" or
/// "missing (nobody has used it yet)".
std::string lock_state_text(const std::string &name);

/// The commands.
extern const Command kSettingsCommand;
extern const Command kConvertCommand;
extern const Command kLockCommand;

}  // namespace cli

#endif
