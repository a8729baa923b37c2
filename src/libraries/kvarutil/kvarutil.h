// SPDX-License-Identifier: MIT
/// \file
/// The KvarUtil namespace: locale names, the module's folder locations, install and search-path
/// settings, and the bridge to the module's external UTF-16 string record.
///
/// Every function returns text as a TStr by value and reports failure as an empty string. The
/// location and install functions consult gCustomEnvMgr, whose custom-environment file is read by
/// the first call that needs it; callers serialise at least that first use. Nothing here takes a
/// lock.
#ifndef KVARUTIL_KVARUTIL_H
#define KVARUTIL_KVARUTIL_H

#include <cstdint>

#include "kvarutil/CKvarUtilCustomEnv.h"
#include "kvarutil/kvarutil_export.h"
#include "kvarutil/tstr.h"

/// The custom-environment file that all location functions consult. Built when the library is
/// loaded (reading nothing) and destroyed at exit, before the object manager runs its exit hooks.
KVARUTIL_API extern CKvarUtilCustomEnv gCustomEnvMgr;

/// The module's external string record: UTF-16 text in native byte order and its number of 16-bit
/// units without a terminator; -1 means the text is terminated by a zero unit.
struct kvarSTRING {
  char16_t *pszText;  ///< the text, or null
  int32_t nLength;    ///< 16-bit units, or -1 for a text ended by a zero unit
};

/// Has no effect.
KVARUTIL_API void customInstallLocationPathAnchor();

namespace KvarUtil {

/// Kinds of the module's folders, with their custom-environment keys (getKvarCustEnvFileTypeKey()).
enum KvarFileType {
  kCommonBinLocation = 0,
  kCommonLibLocation = 1,
  kCommonLocalizedDataLocation = 2,
  kCommonDataLocation = 3,
  kLogFileLocation = 4,
  kErrorTableLocation = 5,
  kASRFileLocation = 6,
  kPITFileLocation = 7,
  kCascadeFileLocation = 8,
  kWebDepotFileLocation = 9,
  kUserSettingsFileLocation = 10
};

/// Locations the application supplies itself and the custom-environment file may override. Its
/// type is int, so that a value of no location (from a caller in C, say) is one the functions refuse.
enum KvarAPIFileType : int { kApplicationKvarResourceLocation = 0, kApplicationErrorLogFile = 1 };

// ---- Locales: internal names are ll_CC ----

/// "en_US".
KVARUTIL_API TStr getKvarDefaultLocale();

/// The internal form of `locale` ('fr-fr', 'FR_fr' give "fr_FR"). When it is not a supported
/// locale: "en_US" with `useDefault`, else the normalised form ('xx_YY'), or empty when the shape
/// is wrong.
KVARUTIL_API TStr getKvarInternalLocale(const TStr &locale, bool useDefault);

/// True when `locale` is exactly one of the supported locales.
KVARUTIL_API bool isValidInternalLocale(const TStr &locale);

/// The locale folder's name: getKvarInternalLocale(locale, true); never empty.
KVARUTIL_API TStr getKvarLocaleDir(const TStr &locale);

/// `path` with the locale folder and a separator appended ("/" when `path` holds one, else "\");
/// `path` unchanged when it or `locale` is empty.
KVARUTIL_API TStr addKvarLocaleFolder(const TStr &path, const TStr &locale);

// ---- Locations: folders end with a separator; empty means not available ----

/// The folder of `kind`; `locale` matters for kinds 2 and 9 only. Kinds 0, 4, 6, 7, 8 and 10 follow
/// a loaded custom-environment file (empty when it lacks the key); the others always resolve to
/// their built-in, framework-based location.
KVARUTIL_API TStr getKvarFileLocation(KvarFileType kind, const TStr &locale = TStr());

/// The custom-environment key of `kind`, or empty for a kind outside the table.
KVARUTIL_API TStr getKvarCustEnvFileTypeKey(KvarFileType kind);

/// Built-in locations of kinds 0 to 10, without consulting the kind's key.
///@{
KVARUTIL_API TStr getKvarCommonBinLocation();
KVARUTIL_API TStr getKvarCommonLibLocation();
KVARUTIL_API TStr getKvarLocalizedDataLocation(const TStr &locale);
KVARUTIL_API TStr getKvarCommonDataLocation();
KVARUTIL_API TStr getKvarLogFileLocation();
KVARUTIL_API TStr getKvarErrorTableLocation();
KVARUTIL_API TStr getKvarASRFileLocation();
KVARUTIL_API TStr getKvarPITFileLocation();
KVARUTIL_API TStr getKvarCascadeFileLocation();
KVARUTIL_API TStr getKvarWebDepotFileLocation(const TStr &locale);
KVARUTIL_API TStr getKvarLocalUserDataLocation();
///@}

/// The current version's folder in the framework bundle; moved by "KVAR_MAC_FRAMEWORK_LOCATION",
/// empty when a loaded file lacks that key.
KVARUTIL_API TStr getKvarFrameworkLocation();

/// "R" and the library version up to its first "." ('R31').
KVARUTIL_API TStr getFolderVersionName();

/// The custom-environment value for `kind` exactly as the file gives it, or empty. The second
/// argument does not affect the result.
KVARUTIL_API TStr getKvarAPIFileLocationOverride(KvarAPIFileType kind, const TStr &unused = TStr());
/// The custom-environment key of the application-supplied `kind`, or empty outside the table.
KVARUTIL_API TStr getKvarCustEnvAPIFileTypeKey(KvarAPIFileType kind);

/// The first of "TMPDIR", "TMP", "TEMP", "TEMPDIR" that names an existing entry, with "/" appended;
/// "/tmp/" when none does.
KVARUTIL_API TStr getTempFolder();

/// Folders of another platform's build: empty here.
///@{
KVARUTIL_API TStr getKvarWinCommonFilesFolder();
KVARUTIL_API TStr getKvarWinAllUsersProfileFolder();
KVARUTIL_API TStr getKvarWinLocalUserDataFolder();
///@}

// ---- Install and search-path settings ----

/// gCustomEnvMgr's thin-client flag; does not load the file.
KVARUTIL_API bool isThinClient();

/// The load status of gCustomEnvMgr (0 to 3), loading first when the first load is pending.
KVARUTIL_API int loadCustomEnvSettings();

/// Whether a custom-environment file is loaded (loading first when pending).
KVARUTIL_API bool hasCustomSettings();

/// Appends the relocated framework's library folder to "DYLD_LIBRARY_PATH" when the
/// custom-environment file has moved the framework and the folder is not an entry yet.
KVARUTIL_API void setCustomEnvPathVars();

/// Writes nothing, sets `length` to 0; true when `text` is not empty.
KVARUTIL_API bool makeMultiByteString(const TStr &text, char *buffer, int &length);

/// Whether `path` exists (an empty path does not).
KVARUTIL_API bool checkCustomInstallLocationPath(const TStr &path);

/// The custom install location: a store for callers, set only by these functions.
///@{
KVARUTIL_API void setCustomInstallLocation(bool custom);
KVARUTIL_API bool isCustomInstallLocation();
KVARUTIL_API void setCustomInstallLocationPath(const TStr &path);  ///< also sets the flag to !empty
KVARUTIL_API TStr getCustomInstallLocationPath();
KVARUTIL_API void initInstallLocationPath();  ///< no lasting effect
///@}

// ---- External string bridge ----

/// Converts `record` into `out`; false (and `out` empty) for a null record or nLength below -1.
/// A terminated text is read up to its zero unit, at most 1,048,576 units.
///@{
KVARUTIL_API bool kvarSTRINGToTStr(const kvarSTRING *record, TStr &out);
KVARUTIL_API TStr kvarSTRINGToTStr(const kvarSTRING *record);
///@}

/// Fills `pszKvarText` with a new zero-terminated UTF-16LE copy of `text` (a tracked block the
/// caller releases with memory_free(); a buffer the record held before is not released) and its
/// unit count, or -1 with `terminated`. A null record is reported as a violated precondition,
/// nothing is written and the result is false.
KVARUTIL_API bool TStrTokvarSTRING(const TStr &text, kvarSTRING *pszKvarText, bool terminated);

/// Units of a terminated text, terminator included, at most 1,048,576; 0 for null or empty.
KVARUTIL_API int getNumChars(const char16_t *units);

/// Bytes of a 16-bit text: 2 x `count`, or 2 x getNumChars() for -1; 0 for null, an empty text, a
/// count of 0 or below -1.
KVARUTIL_API int getNumBytes(const char16_t *units, int count);

}  // namespace KvarUtil

#endif
