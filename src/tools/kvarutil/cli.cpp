// SPDX-License-Identifier: MIT
#include "cli.h"

#include <signal.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace cli {
namespace {

// errno of the first write to standard output that failed; 0 while none has.
int output_errno = 0;

bool has_name(const Action &action) { return action.name[0] != '\0'; }

// "[-x|--name VALUE]" for each option, in table order.
std::string options_synopsis(const Command &command) {
  std::string out;
  for (const Option &option : command.options) {
    out += " [";
    if (option.short_name != 0) out += std::string("-") + option.short_name + "|";
    out += std::string("--") + option.name;
    if (option.value_name != nullptr) out += std::string(" ") + option.value_name;
    out += "]";
  }
  return out;
}

std::string usage_line(const Command &command, const Action &action) {
  std::string line = std::string("kvarutil ") + command.name + options_synopsis(command);
  if (has_name(action)) line += std::string(" ") + action.name;
  if (action.operands[0] != '\0') line += std::string(" ") + action.operands;
  return line + "\n";
}

// The usage of one action, or of every action of `command` when `only` is null.
std::string usage(const Command &command, const Action *only) {
  std::string out;
  for (const Action &action : command.actions) {
    if (only != nullptr && only != &action) continue;
    out += (out.empty() ? "usage: " : "       ") + usage_line(command, action);
  }
  return out;
}

std::string help(const Command &command) {
  std::vector<Option> options = command.options;
  options.push_back({"help", 'h', nullptr, "print this help"});
  const char *text = command.help[0] == '\n' ? command.help + 1 : command.help;
  std::string out = usage(command, nullptr) + "\n" + text + "\noptions:\n";
  for (const Option &option : options) {
    std::string spelling =
        option.short_name != 0 ? std::string("-") + option.short_name + ", " : "    ";
    spelling += std::string("--") + option.name;
    if (option.value_name != nullptr) spelling += std::string(" ") + option.value_name;
    out += "  " + spelling + std::string(spelling.size() < 22 ? 22 - spelling.size() : 1, ' ') +
           option.help + "\n";
  }
  return out;
}

// The operand names of an action: required ones, then optional ones; `variadic` when the last one
// repeats ("NAME..." or "[NAME...]").
struct OperandList {
  std::vector<std::string> names;
  size_t required = 0;
  bool variadic = false;
};

OperandList operand_list(const char *operands) {
  OperandList list;
  std::string word;
  const std::string all = std::string(operands) + " ";
  for (const char c : all) {
    if (c != ' ') {
      word += c;
      continue;
    }
    if (word.empty()) continue;
    const bool optional = word.front() == '[';
    if (optional) {
      word = word.substr(1, word.size() - 2);
    } else {
      ++list.required;
    }
    if (word.size() > 3 && word.compare(word.size() - 3, 3, "...") == 0) {
      list.variadic = true;
      word.resize(word.size() - 3);
    }
    list.names.push_back(word);
    word.clear();
  }
  return list;
}

const Option *find_option(const Command &command, const std::string &word) {
  for (const Option &option : command.options) {
    if (word.compare(0, 2, "--") == 0 ? word.substr(2) == option.name
                                      : option.short_name != 0 && word[1] == option.short_name)
      return &option;
  }
  return nullptr;
}

}  // namespace

int Invocation::mistake(const std::string &what) const { return usage_error(where, what, usage); }

std::string Invocation::value(const std::string &option, const std::string &fallback) const {
  const auto found = options.find(option);
  return found != options.end() ? found->second : fallback;
}

int run(const Command &command, const Args &args) {
  Invocation invocation;
  invocation.where = command.name;
  const Action *action =
      command.actions.size() == 1 && !has_name(command.actions[0]) ? &command.actions[0] : nullptr;
  invocation.usage = usage(command, action);
  const auto mistake = [&](const std::string &what) { return invocation.mistake(what); };
  bool options_ended = false, separator_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &word = args[i];
    if (!options_ended && invocation.operands.empty()) {
      if (word == "--") {
        options_ended = separator_seen = true;
        continue;
      }
      if (word.size() > 1 && word[0] == '-') {
        if (word == "-h" || word == "--help") return write_out(help(command)), kOk;
        const bool long_form = word.compare(0, 2, "--") == 0;
        const size_t equals = long_form ? word.find('=') : std::string::npos;
        const Option *option = find_option(command, word.substr(0, equals));
        if (option == nullptr || (!long_form && word.size() > 2 && option->value_name == nullptr))
          return mistake("unknown option '" + word + "'");
        const std::string spelling = "'" + word.substr(0, long_form ? equals : 2) + "'";
        if (option->value_name == nullptr) {
          if (equals != std::string::npos) return mistake("option " + spelling + " takes no value");
          invocation.options[option->name].clear();
        } else if (equals != std::string::npos) {
          invocation.options[option->name] = word.substr(equals + 1);
        } else if (!long_form && word.size() > 2) {
          invocation.options[option->name] = word.substr(2);
        } else if (i + 1 < args.size()) {
          invocation.options[option->name] = args[++i];
        } else {
          return mistake("option " + spelling + " needs " + option->value_name);
        }
        continue;
      }
    } else if (word == "--" && !separator_seen) {
      separator_seen = true;
      continue;
    }
    if (action != nullptr) {
      invocation.operands.push_back(word);
      continue;
    }
    for (const Action &candidate : command.actions) {
      if (word == candidate.name) action = &candidate;
    }
    if (action == nullptr) return mistake("unknown action '" + word + "'");
    invocation.where += std::string(" ") + action->name;
    invocation.usage = usage(command, action);
  }
  if (action == nullptr) return mistake("missing ACTION");
  const OperandList list = operand_list(action->operands);
  const size_t given = invocation.operands.size();
  if (given < list.required) return mistake("missing " + list.names[given]);
  if (given > list.names.size() && !list.variadic)
    return mistake("unexpected operand '" + invocation.operands[list.names.size()] + "'");
  return action->run(invocation);
}

int fail(int status, const std::string &message) {
  std::fprintf(stderr, "kvarutil: %s\n", message.c_str());
  return status;
}

int usage_error(const std::string &where, const std::string &mistake, const std::string &usage) {
  const std::string place = where.empty() ? "" : where + ": ";
  std::fprintf(stderr, "kvarutil: %s%s\n%s", place.c_str(), mistake.c_str(), usage.c_str());
  return kError;
}

bool write_out(const char *bytes, size_t size) {
  if (std::fwrite(bytes, 1, size, stdout) == size) return true;
  if (output_errno == 0) output_errno = errno;
  return false;
}

bool write_out(const std::string &bytes) { return write_out(bytes.data(), bytes.size()); }

bool flush_out() {
  if (std::fflush(stdout) == 0) return true;
  if (output_errno == 0) output_errno = errno;
  return false;
}

int finish_output(int status) {
  flush_out();
  if (output_errno == EPIPE) {
    // Nobody reads any more: end as a program that does not catch the signal ends.
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
    std::raise(SIGPIPE);
    return kError;  // the signal is held off some other way: a quiet failure
  }
  if (output_errno == 0 && !std::ferror(stdout)) return status;
  return fail(kError, std::string("cannot write the output: ") +
                          std::strerror(output_errno != 0 ? output_errno : EIO));
}

std::string text(const TStr &s) {
  const char *utf8 = s.toUtf8();
  return utf8 != nullptr ? utf8 : "";
}

std::string file_error(const std::string &name) { return name + ": " + std::strerror(errno); }

}  // namespace cli
