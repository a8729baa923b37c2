// kvarutil: a thin command-line front end over the library's settings store, locations, locales,
// text conversion and argument splitting.
#include <cstdio>
#include <string>

#include "cli.h"
#include "kvarutil/c_process.h"
#include "kvarutil/c_str.h"
#include "kvarutil/kvarutil.h"
#include "kvarutil/kvarutilVersion.h"

namespace {

using cli::text;

constexpr const char kUsage[] =
    "usage: kvarutil COMMAND [ARGS...]\n"
    "\n"
    "commands:\n"
    "  settings     read and change a settings file (kvarutil settings --help)\n"
    "  locations    the module's folders and the custom-environment file's status\n"
    "  locale       the internal form of locale names and whether they are supported\n"
    "  convert      convert text between ASCII, UTF-8, UTF-16, UTF-16BE, UTF-16LE and UTF-32\n"
    "  split-args   the arguments of a command-line text, one per line\n"
    "  version      the library's version\n"
    "\n"
    "Results go to standard output, errors to standard error. Exit status: 0 success,\n"
    "1 not found, 2 usage or I/O error.\n";

constexpr const char kLocationsUsage[] =
    "usage: kvarutil locations [--locale LOCALE]\n"
    "  Prints every folder kind as KEY<TAB>FOLDER (empty when not available), then the\n"
    "  framework location, the temporary folder and the custom-environment file's status.\n"
    "  LOCALE selects the locale folder of the localized kinds.\n";

constexpr const char kLocaleUsage[] =
    "usage: kvarutil locale NAME...\n"
    "  Prints NAME<TAB>INTERNAL<TAB>supported|unsupported for each name; INTERNAL is the ll_CC form\n"
    "  (empty when the name has not the shape of a locale). Exit status 1 when any name is not a\n"
    "  supported locale.\n";

constexpr const char kSplitUsage[] =
    "usage: kvarutil split-args TEXT\n"
    "  Prints the arguments of the command-line TEXT one per line: space and tab separate, double\n"
    "  and single quotes group, there is no escape character.\n";

constexpr const char kVersionUsage[] = "usage: kvarutil version\n  Prints the library's version.\n";

const char *status_text(int status) {
  switch (status) {
    case 0: return "loaded";
    case 1: return "not used: neither BRENMOOR_KVAR_THINCLIENT_ENV nor BRENMOOR_KVAR_CUSTOM_ENV is set";
    case 2: return "not loaded: the file named by BRENMOOR_KVAR_THINCLIENT_ENV does not open or parse";
    case 3: return "not loaded: the file named by BRENMOOR_KVAR_CUSTOM_ENV does not open or parse";
  }
  return "unknown";
}

int locations_command(cli::Args args) {
  if (cli::wants_help(args)) return std::printf("%s", kLocationsUsage), cli::kOk;
  std::string locale;
  bool missing = false;
  cli::take_option(args, "--locale", locale, missing);
  if (missing || !args.empty()) return cli::usage_error(kLocationsUsage);
  const int status = KvarUtil::loadCustomEnvSettings();
  for (int kind = KvarUtil::kCommonBinLocation; kind <= KvarUtil::kUserSettingsFileLocation; ++kind) {
    const auto type = static_cast<KvarUtil::KvarFileType>(kind);
    std::printf("%s\t%s\n", text(KvarUtil::getKvarCustEnvFileTypeKey(type)).c_str(),
                text(KvarUtil::getKvarFileLocation(type, TStr(locale.c_str()))).c_str());
  }
  std::printf("KVAR_MAC_FRAMEWORK_LOCATION\t%s\n", text(KvarUtil::getKvarFrameworkLocation()).c_str());
  std::printf("TEMP_FOLDER\t%s\n", text(KvarUtil::getTempFolder()).c_str());
  std::printf("CUSTOM_ENVIRONMENT\t%d %s%s\n", status, status_text(status),
              KvarUtil::isThinClient() ? " (thin client)" : "");
  return cli::kOk;
}

int locale_command(const cli::Args &args) {
  if (cli::wants_help(args)) return std::printf("%s", kLocaleUsage), cli::kOk;
  if (args.empty()) return cli::usage_error(kLocaleUsage);
  int result = cli::kOk;
  for (const std::string &name : args) {
    const TStr internal = KvarUtil::getKvarInternalLocale(TStr(name.c_str()), false);
    const bool supported = KvarUtil::isValidInternalLocale(internal);
    if (!supported) result = cli::kNotFound;
    std::printf("%s\t%s\t%s\n", name.c_str(), text(internal).c_str(), supported ? "supported" : "unsupported");
  }
  return result;
}

int split_args_command(const cli::Args &args) {
  if (cli::wants_help(args)) return std::printf("%s", kSplitUsage), cli::kOk;
  if (args.size() != 1) return cli::usage_error(kSplitUsage);
  void *input = str_from_utf8(args[0].c_str());
  void *split = process_split_arguments(input);
  str_uninit(input);
  if (!str_empty(split)) {
    std::string joined = str_buffer(split, 0);
    for (char &c : joined) {
      if (c == '\r') c = '\n';
    }
    std::printf("%s\n", joined.c_str());
  }
  str_uninit(split);
  return cli::kOk;
}

int version_command(const cli::Args &args) {
  if (cli::wants_help(args)) return std::printf("%s", kVersionUsage), cli::kOk;
  if (!args.empty()) return cli::usage_error(kVersionUsage);
  std::printf("kvarutil %s (framework %s)\n", kvarUtilVersionString(), kvarUtilFrameworkVersionString());
  return cli::kOk;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return cli::usage_error(kUsage);
  const std::string command = argv[1];
  const cli::Args args(argv + 2, argv + argc);
  if (command == "-h" || command == "--help" || command == "help") return std::printf("%s", kUsage), cli::kOk;
  if (command == "settings") return cli::settings_command(args);
  if (command == "locations") return locations_command(args);
  if (command == "locale") return locale_command(args);
  if (command == "convert") return cli::convert_command(args);
  if (command == "split-args") return split_args_command(args);
  if (command == "version" || command == "--version") return version_command(args);
  cli::fail(cli::kError, "unknown command '" + command + "'");
  return cli::usage_error(kUsage);
}
