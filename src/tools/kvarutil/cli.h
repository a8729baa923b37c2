// Shared pieces of the command-line tool: exit statuses, messages and argument handling.
#ifndef KVARUTIL_TOOL_CLI_H
#define KVARUTIL_TOOL_CLI_H

#include <string>
#include <vector>

#include "kvarutil/tstr.h"

namespace cli {

// Exit statuses: results on standard output, errors on standard error.
constexpr int kOk = 0;
constexpr int kNotFound = 1;
constexpr int kError = 2;  // usage and I/O errors

using Args = std::vector<std::string>;

// Prints "kvarutil: " + message on standard error and returns `status`.
int fail(int status, const std::string &message);

// Prints `usage` on standard error and returns kError.
int usage_error(const std::string &usage);

// True when `args` asks for help ("-h" or "--help" anywhere).
bool wants_help(const Args &args);

// Removes every `flag` from `args`; true when there was one.
bool take_flag(Args &args, const std::string &flag);

// Removes "--name VALUE" (or "--name=VALUE") from `args` into `value`. Returns false, leaving
// `args` as it was, when the option is missing; sets `missing_value` when it has no value.
bool take_option(Args &args, const std::string &name, std::string &value, bool &missing_value);

// The UTF-8 text of `s`; empty for a string without text.
std::string text(const TStr &s);

// The subcommands.
int settings_command(const Args &args);
int convert_command(const Args &args);

}  // namespace cli

#endif
