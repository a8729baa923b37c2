#include "cli.h"

#include <algorithm>
#include <cstdio>

namespace cli {

int fail(int status, const std::string &message) {
  std::fprintf(stderr, "kvarutil: %s\n", message.c_str());
  return status;
}

int usage_error(const std::string &usage) {
  std::fprintf(stderr, "%s", usage.c_str());
  return kError;
}

std::string text(const TStr &s) { return s.toUtf8() != nullptr ? s.toUtf8() : ""; }

bool wants_help(const Args &args) {
  return std::any_of(args.begin(), args.end(), [](const std::string &a) { return a == "-h" || a == "--help"; });
}

bool take_flag(Args &args, const std::string &flag) {
  const auto end = std::remove(args.begin(), args.end(), flag);
  const bool found = end != args.end();
  args.erase(end, args.end());
  return found;
}

bool take_option(Args &args, const std::string &name, std::string &value, bool &missing_value) {
  const std::string joined = name + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].compare(0, joined.size(), joined) == 0) {
      value = args[i].substr(joined.size());
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
    if (args[i] == name) {
      missing_value = i + 1 >= args.size();
      if (!missing_value) value = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(std::min(i + 2, args.size())));
      return true;
    }
  }
  return false;
}

}  // namespace cli
