// SPDX-License-Identifier: MIT
#include "kvarutil/kvarutil.h"

#include <cstdlib>
#include <string>

#include "kvarutil/internal/assert_internal.h"
#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_internal.h"
#include "kvarutil/internal/c_str_search_internal.h"
#include "kvarutil/internal/init_order_internal.h"
#include "kvarutil/kvarutilVersion.h"
#include "kvarutil/tpath.h"

CKvarUtilCustomEnv gCustomEnvMgr __attribute__((init_priority(kvarutil_init::kCustomEnv)));

namespace {

// True while gCustomEnvMgr is alive: set by an object built right after it and destroyed right
// before it. Once exit processing has begun destroying the library's objects (exit hooks run after
// that), the functions below answer as if no custom-environment file were set and never touch it.
bool g_custom_env_alive = false;
struct CustomEnvLifetime {
  CustomEnvLifetime() { g_custom_env_alive = true; }
  ~CustomEnvLifetime() { g_custom_env_alive = false; }
};
CustomEnvLifetime custom_env_lifetime
    __attribute__((init_priority(kvarutil_init::kCustomEnvLifetime)));

// gCustomEnvMgr, or null once it is destroyed.
CKvarUtilCustomEnv *custom_env() { return g_custom_env_alive ? &gCustomEnvMgr : nullptr; }

bool custom_file_loaded() { return custom_env() != nullptr && gCustomEnvMgr.mbLoaded; }

// The value of `key` in the loaded custom-environment file; empty without one.
TStr custom_value(const TStr &key) {
  return custom_file_loaded() ? gCustomEnvMgr.getStringValue(key) : TStr("");
}

bool KvarUtil_CustomInstallLocation = false;

// The custom install location's path. Destroyed first at exit; from then on the location reads as
// never set, so an exit hook or a late destructor never copies the freed text.
bool g_install_path_alive = false;
struct InstallLocationPath {
  TStr path;
  InstallLocationPath() { g_install_path_alive = true; }
  ~InstallLocationPath() {
    g_install_path_alive = false;
    KvarUtil_CustomInstallLocation = false;
  }
};
InstallLocationPath KvarUtil_CustomInstallLocationPath
    __attribute__((init_priority(kvarutil_init::kInstallLocation)));

constexpr const char *kDefaultLocale = "en_US";
constexpr const char *kSupportedLocales =
    "cs_CZ;de_DE;en_US;es_ES;fr_FR;hu_HU;it_IT;ja_JP;ko_KR;pl_PL;pt_BR;pt_PT;ru_RU;zh_CN;zh_TW";
constexpr const char *kFrameworkKey = "KVAR_MAC_FRAMEWORK_LOCATION";
constexpr const char *kStandardFrameworkFolder = "/Library/Frameworks";
constexpr const char *kLibraryPathVariable = "DYLD_LIBRARY_PATH";
constexpr long kMaxExternalUnits = 1L << 20;

const char *const kFileTypeKeys[] = {"KVAR_COMMON_BIN_LOCATION",
                                     "KVAR_COMMON_LIB_LOCATION",
                                     "KVAR_COMMON_LOCALIZED_DATA_LOCATION",
                                     "KVAR_COMMON_DATA_LOCATION",
                                     "KVAR_LOG_FILE_LOCATION",
                                     "KVAR_ERROR_TABLE_LOCATION",
                                     "KVAR_ASR_FILE_LOCATION",
                                     "KVAR_PIT_FILE_LOCATION",
                                     "KVAR_CASCADE_FILE_LOCATION",
                                     "KVAR_WEBDEPOT_FILE_LOCATION",
                                     "KVAR_USER_SETTINGS_FILE_LOCATION"};
const char *const kAPIFileTypeKeys[] = {"KVAR_APPLICATION_KVAR_RESOURCE_LOCATION",
                                        "KVAR_APPLICATION_ERROR_LOG_FILE"};

using kvarutil_str::string_of;

TStr to_tstr(const std::string &s) { return TStr(s.c_str()); }

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void drop_trailing_slash(std::string &s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void load_if_pending() {
  if (CKvarUtilCustomEnv *env = custom_env(); env != nullptr && env->mbLoadPending)
    env->loadConfigFile();
}

// "/" when the text holds one anywhere, else "\".
char separator_for(const std::string &text) {
  return text.find('/') != std::string::npos ? '/' : '\\';
}

// A fixed prefix, "/", then the version folder and "/" when there is one.
std::string versioned(const std::string &prefix) {
  std::string folder = prefix + "/";
  const std::string version = string_of(KvarUtil::getFolderVersionName().handle());
  if (!version.empty()) folder += version + "/";
  return folder;
}

// The framework location, then `leaf` and "/", then the locale folder when `locale` is not empty;
// empty when the framework location is.
TStr framework_based(const char *leaf, const TStr &locale) {
  std::string folder = string_of(KvarUtil::getKvarFrameworkLocation().handle());
  if (folder.empty()) return TStr("");
  folder += std::string(leaf) + "/";
  if (!locale.isEmpty())
    folder += string_of(KvarUtil::getKvarInternalLocale(locale, true).handle()) + "/";
  return to_tstr(folder);
}

TStr built_in_location(KvarUtil::KvarFileType kind, const TStr &locale) {
  using namespace KvarUtil;
  switch (kind) {
    case kCommonBinLocation: return getKvarCommonBinLocation();
    case kCommonLibLocation: return getKvarCommonLibLocation();
    case kCommonLocalizedDataLocation: return getKvarLocalizedDataLocation(locale);
    case kCommonDataLocation: return getKvarCommonDataLocation();
    case kLogFileLocation: return getKvarLogFileLocation();
    case kErrorTableLocation: return getKvarErrorTableLocation();
    case kASRFileLocation: return getKvarASRFileLocation();
    case kPITFileLocation: return getKvarPITFileLocation();
    case kCascadeFileLocation: return getKvarCascadeFileLocation();
    case kWebDepotFileLocation: return getKvarWebDepotFileLocation(locale);
    case kUserSettingsFileLocation: return getKvarLocalUserDataLocation();
  }
  return TStr("");
}

bool follows_framework_only(KvarUtil::KvarFileType kind) {
  using namespace KvarUtil;
  return kind == kCommonLibLocation || kind == kCommonLocalizedDataLocation ||
         kind == kCommonDataLocation || kind == kErrorTableLocation ||
         kind == kWebDepotFileLocation;
}

// Whether `folder` stands in the ":"-separated `list` as an entry: an occurrence followed by
// nothing, by ":" or by "/:". Only the end of an occurrence is examined, so some occurrence
// qualifies exactly when the list ends with the folder or holds the folder followed by ":" or "/:".
bool has_entry(const std::string &list, const std::string &folder) {
  if (list.size() >= folder.size() &&
      list.compare(list.size() - folder.size(), folder.size(), folder) == 0) {
    return true;
  }
  for (const char *end : {":", "/:"}) {
    const std::string entry = folder + end;
    if (kvarutil_str::TextSearch(entry.data(), entry.size()).in(list.c_str()) != nullptr) return true;
  }
  return false;
}

// Units of a 16-bit text before its zero unit, reading at most kMaxExternalUnits.
long terminated_units(const char16_t *units) {
  long count = 0;
  while (count < kMaxExternalUnits && units[count] != 0) ++count;
  return count;
}

}  // namespace

void customInstallLocationPathAnchor() {}

namespace KvarUtil {

// ---- Locales ----

TStr getKvarDefaultLocale() { return TStr(kDefaultLocale); }

TStr getKvarInternalLocale(const TStr &locale, bool useDefault) {
  const std::string name = string_of(locale.handle());
  std::string result;
  if (name.size() == 5 && is_ascii_letter(name[0]) && is_ascii_letter(name[1]) &&
      (name[2] == '-' || name[2] == '_') && is_ascii_letter(name[3]) && is_ascii_letter(name[4])) {
    const TStr language = to_tstr(name.substr(0, 2)).lower(),
               country = to_tstr(name.substr(3, 2)).upper();
    result = string_of(language.handle()) + "_" + string_of(country.handle());
    if (isValidInternalLocale(to_tstr(result))) return to_tstr(result);
  }
  if (useDefault) return TStr(kDefaultLocale);
  return to_tstr(result);
}

bool isValidInternalLocale(const TStr &locale) {
  if (locale.isEmpty()) return false;
  const std::string name = string_of(locale.handle());
  const std::string list = kSupportedLocales;
  size_t from = 0;
  while (from <= list.size()) {
    size_t end = list.find(';', from);
    if (end == std::string::npos) end = list.size();
    if (list.compare(from, end - from, name) == 0) return true;
    from = end + 1;
  }
  return false;
}

TStr getKvarLocaleDir(const TStr &locale) { return getKvarInternalLocale(locale, true); }

TStr addKvarLocaleFolder(const TStr &path, const TStr &locale) {
  if (path.isEmpty() || locale.isEmpty()) return path;
  std::string result = string_of(path.handle());
  const std::string separator(1, separator_for(result));
  if (!ends_with(result, separator)) result += separator;
  result += string_of(getKvarInternalLocale(locale, true).handle()) + separator;
  return to_tstr(result);
}

// ---- Locations ----

TStr getKvarFileLocation(KvarFileType kind, const TStr &locale) {
  const TStr key = getKvarCustEnvFileTypeKey(kind);
  if (key.isEmpty()) return TStr("");
  load_if_pending();
  if (follows_framework_only(kind) || !custom_file_loaded()) return built_in_location(kind, locale);
  std::string value = string_of(custom_value(key).handle());
  if (!value.empty()) {
    const char separator = separator_for(value);
    if (value.back() != separator) value += separator;
  }
  return to_tstr(value);
}

TStr getKvarCustEnvFileTypeKey(KvarFileType kind) {
  const int index = static_cast<int>(kind);
  if (index < 0 || index > kUserSettingsFileLocation) return TStr("");
  return TStr(kFileTypeKeys[index]);
}

TStr getKvarCommonBinLocation() { return to_tstr(versioned("/Applications/Brenmoor/Kvar")); }
TStr getKvarCommonLibLocation() { return framework_based("Libraries", TStr()); }
TStr getKvarLocalizedDataLocation(const TStr &locale) {
  return framework_based("Resources", locale);
}
TStr getKvarCommonDataLocation() { return framework_based("Resources", TStr()); }
TStr getKvarLogFileLocation() { return to_tstr(versioned("/var/log/Brenmoor/Kvar")); }
TStr getKvarErrorTableLocation() { return framework_based("Resources", TStr()); }
TStr getKvarASRFileLocation() { return TStr("/Library/Application Support/Brenmoor/Kvar/ASR/"); }
TStr getKvarPITFileLocation() {
  return TStr("/Library/Application Support/Brenmoor/Kvar/.config/");
}
TStr getKvarCascadeFileLocation() {
  return TStr("/Library/Application Support/Brenmoor/Kvar/.config/");
}
TStr getKvarWebDepotFileLocation(const TStr &locale) {
  return framework_based("Resources", locale);
}

TStr getKvarLocalUserDataLocation() {
  const char *home = std::getenv("HOME");
  if (home == nullptr) return TStr("");
  std::string folder = home;
  drop_trailing_slash(folder);
  if (folder.empty()) return TStr("");
  return to_tstr(folder + "/Kvar/");
}

TStr getKvarFrameworkLocation() {
  load_if_pending();
  std::string base = kStandardFrameworkFolder;
  if (custom_file_loaded()) {
    base = string_of(custom_value(TStr(kFrameworkKey)).handle());
    if (base.empty()) return TStr("");
  }
  if (!ends_with(base, "/")) base += "/";
  base += "Kvar.framework/Versions/";
  const std::string version = kvarUtilFrameworkVersionString();
  if (!version.empty()) base += version + "/";
  return to_tstr(base);
}

TStr getFolderVersionName() {
  const std::string version = kvarUtilVersionString();
  if (version.empty()) return TStr("");
  return to_tstr("R" + version.substr(0, version.find('.')));
}

TStr getKvarAPIFileLocationOverride(KvarAPIFileType kind, const TStr &) {
  const TStr key = getKvarCustEnvAPIFileTypeKey(kind);
  if (key.isEmpty()) return TStr("");
  load_if_pending();
  return custom_value(key);
}

TStr getKvarCustEnvAPIFileTypeKey(KvarAPIFileType kind) {
  const int index = static_cast<int>(kind);
  if (index < 0 || index > kApplicationErrorLogFile) return TStr("");
  return TStr(kAPIFileTypeKeys[index]);
}

TStr getTempFolder() {
  for (const char *name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char *value = std::getenv(name);
    if (value != nullptr && TPath(value).exists()) return to_tstr(std::string(value) + "/");
  }
  return TStr("/tmp/");
}

TStr getKvarWinCommonFilesFolder() { return TStr(""); }
TStr getKvarWinAllUsersProfileFolder() { return TStr(""); }
TStr getKvarWinLocalUserDataFolder() { return TStr(""); }

// ---- Install and search-path settings ----

bool isThinClient() { return custom_env() != nullptr && gCustomEnvMgr.mbThinClient; }

int loadCustomEnvSettings() {
  CKvarUtilCustomEnv *env = custom_env();
  if (env == nullptr) return 1;
  if (env->mbLoadPending) return env->loadConfigFile();
  const int status = env->mLoadStatus;
  return status >= 0 && status <= 3 ? status : 1;
}

bool hasCustomSettings() {
  load_if_pending();
  return custom_file_loaded();
}

void setCustomEnvPathVars() {
  const std::string bin = string_of(getKvarFileLocation(kCommonBinLocation, TStr()).handle());
  std::string library = string_of(getKvarFileLocation(kCommonLibLocation, TStr()).handle());
  if (bin.empty() || library.empty()) return;
  drop_trailing_slash(library);
  std::string framework = string_of(custom_value(TStr(kFrameworkKey)).handle());
  if (framework.empty()) return;
  drop_trailing_slash(framework);
  if (framework == kStandardFrameworkFolder) return;
  const char *current = std::getenv(kLibraryPathVariable);
  std::string value = current != nullptr ? current : "";
  std::string searched = value;
  drop_trailing_slash(searched);
  if (has_entry(searched, library)) return;
  if (!value.empty() && value.back() != ':') value += ':';
  value += library;
  setenv(kLibraryPathVariable, value.c_str(), 1);
}

bool makeMultiByteString(const TStr &text, char *, int &length) {
  length = 0;
  return !text.isEmpty();
}

bool checkCustomInstallLocationPath(const TStr &path) {
  return !path.isEmpty() && TPath(path).exists();
}

void setCustomInstallLocation(bool custom) { KvarUtil_CustomInstallLocation = custom; }

bool isCustomInstallLocation() { return KvarUtil_CustomInstallLocation; }

void setCustomInstallLocationPath(const TStr &path) {
  if (!g_install_path_alive) return;
  KvarUtil_CustomInstallLocationPath.path = path;
  KvarUtil_CustomInstallLocation = !path.isEmpty();
}

TStr getCustomInstallLocationPath() {
  return g_install_path_alive ? KvarUtil_CustomInstallLocationPath.path : TStr();
}

void initInstallLocationPath() {}

// ---- External string bridge ----

bool kvarSTRINGToTStr(const kvarSTRING *record, TStr &out) {
  out = TStr("");
  if (record == nullptr || record->nLength < -1) return false;
  if (record->nLength == 0 || record->pszText == nullptr) return true;
  const long count = record->nLength > 0 ? record->nLength : terminated_units(record->pszText);
  if (count > 0) out = TStr(record->pszText, count);
  return true;
}

TStr kvarSTRINGToTStr(const kvarSTRING *record) {
  TStr out;
  return kvarSTRINGToTStr(record, out) ? out : TStr("");
}

bool TStrTokvarSTRING(const TStr &text, kvarSTRING *pszKvarText, bool terminated) {
  if (!KVARUTIL_CHECK(pszKvarText != NULL)) return false;
  void *units = str_alloc(text.handle(), STR_ENCODING_UTF16LE);
  if (units == nullptr) units = memory_allocate(2);
  pszKvarText->pszText = static_cast<char16_t *>(units);
  pszKvarText->nLength = terminated ? -1 : static_cast<int32_t>(str_utf16le_len(units) / 2);
  return true;
}

int getNumChars(const char16_t *units) {
  if (units == nullptr || units[0] == 0) return 0;
  const long count = terminated_units(units) + 1;
  return static_cast<int>(count < kMaxExternalUnits ? count : kMaxExternalUnits);
}

int getNumBytes(const char16_t *units, int count) {
  if (units == nullptr || count == 0 || count < -1 || units[0] == 0) return 0;
  return count == -1 ? 2 * getNumChars(units) : 2 * count;
}

}  // namespace KvarUtil
