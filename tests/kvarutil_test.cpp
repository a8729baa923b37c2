// SPDX-License-Identifier: MIT
#include "kvarutil/kvarutil.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/c_str.h"
#include "kvarutil/kvarutilObjectManager.h"
#include "support/assert_reports.h"
#include "support/capture.h"
#include "support/child.h"
#include "support/str_record.h"
#include "support/temp_dir.h"

using namespace KvarUtil;

namespace {

using kvtest::text;

// Ends with a slash, so the expected values below append "Libraries/" or "Resources/" directly.
const std::string kFramework = "/Library/Frameworks/Kvar.framework/Versions/31a/";

// Loads gCustomEnvMgr from a custom-environment file holding `keys` for the "Mac" platform, or with
// no file at all (no variable set) when `keys` is null.
class LocationsTest : public testing::Test {
 protected:
  // Writes the file, points the variable at it and then reloads; the reload comes last because it
  // has to see the finished environment. Keys and values go into the XML unescaped, so they must
  // not contain markup characters.
  void load(const std::vector<std::pair<std::string, std::string>> *keys) {
    // The old variable is dropped before a new one is made. Assigning straight over it would build
    // the new EnvVar first and then run the old one's destructor, which would put back the earlier
    // state and undo the new setting.
    custom_.reset();
    if (keys != nullptr) {
      std::string xml = "<KVARCUSTOMENV><PLATFORM OS=\"Mac\">";
      for (const auto &k : *keys)
        xml += "<KEY ID=\"" + k.first + "\"><STRING>" + k.second + "</STRING></KEY>";
      xml += "</PLATFORM></KVARCUSTOMENV>";
      ASSERT_TRUE(kvtest::write_file(file_, xml));
      custom_ = std::make_unique<kvtest::EnvVar>("BRENMOOR_KVAR_CUSTOM_ENV", file_.c_str());
    }
    // Reloads explicitly, because the manager is global and would otherwise keep what an earlier
    // test in the same process loaded.
    gCustomEnvMgr.loadConfigFile();
  }
  // An empty list still writes a file with an empty platform element, which counts as loaded;
  // load_none() is the case without a file.
  void load_keys(std::vector<std::pair<std::string, std::string>> keys) { load(&keys); }
  void load_none() { load(nullptr); }

  // Declared before file_, whose initialiser asks it for a path.
  kvtest::TempDir dir_{"kvtest-locations"};
  std::string file_ = dir_.file("env.xml");
  // Unset so that a value from the tester's own environment cannot reach the library; HOME is
  // pinned below for the same reason.
  kvtest::EnvVar thin_{"BRENMOOR_KVAR_THINCLIENT_ENV", nullptr};
  kvtest::EnvVar home_{"HOME", "/Users/ann"};
  std::unique_ptr<kvtest::EnvVar> custom_;
};

}  // namespace

// With useDefault a locale that is malformed or unsupported becomes en_US. Without it only the
// form counts: "xx-yy" turns into "xx_YY" although no such locale is supported, while "french" or
// "en" gives an empty text. The accented case is split into two literals because the "e" after
// \xA9 would otherwise be read as another hex digit.
TEST(LocaleTest, NormalisesToTheInternalForm) {
  struct Case {
    const char *locale;
    bool useDefault;
    const char *want;
  } cases[] = {
      {"fr-fr", true, "fr_FR"},
      {"FR_fr", true, "fr_FR"},
      {"pt-br", true, "pt_BR"},
      {"zh_tw", true, "zh_TW"},
      {"xx-yy", false, "xx_YY"},
      {"xx-yy", true, "en_US"},
      {"french", false, ""},
      {"en", false, ""},
      {"f1_FR", false, ""},
      {"fr.FR", false, ""},
      {"", false, ""},
      {"french", true, "en_US"},
      {"zh_HK", true, "en_US"},
      {"zh_HK", false, "zh_HK"},
      {"\xC3\xA9"
       "e_FR",
       false, ""},
      {"de_DE", false, "de_DE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.locale) + (c.useDefault ? " with default" : " without default"));
    EXPECT_EQ(text(getKvarInternalLocale(TStr(c.locale), c.useDefault)), c.want);
  }
  EXPECT_EQ(text(getKvarDefaultLocale()), "en_US");
}

// The match is exact, including case and the underscore. The cases with a semicolon would slip
// through a check that merely searched for the text inside a semicolon-separated list.
TEST(LocaleTest, ValidatesAgainstTheSupportedList) {
  struct Case {
    const char *locale;
    bool valid;
  } cases[] = {
      {"fr_FR", true},        {"cs_CZ", true},  {"zh_TW", true}, {"fr_fr", false},
      {"fr-FR", false},       {"FR_FR", false}, {"", false},     {"fr_FR;", false},
      {"cs_CZ;de_DE", false}, {"fr", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(isValidInternalLocale(TStr(c.locale)), c.valid);
  }
  // A default-constructed TStr is checked apart from the empty text in the table.
  EXPECT_FALSE(isValidInternalLocale(TStr()));
}

// An empty locale is treated differently by the two functions: getKvarLocaleDir() answers with the
// default en_US, while addKvarLocaleFolder() leaves the path as it is. An unsupported locale such
// as zz_ZZ becomes en_US in both uses of the default, and an empty path stays empty.
TEST(LocaleTest, LocaleFoldersEndWithTheSeparator) {
  EXPECT_EQ(text(getKvarLocaleDir(TStr("de-de"))), "de_DE");
  EXPECT_EQ(text(getKvarLocaleDir(TStr(""))), "en_US");
  // The separator follows the path's own style: "C:\Data" gains backslashes, "/x/Resources" gains
  // slashes, and one already at the end is not doubled.
  struct Case {
    const char *path, *locale, *want;
  } cases[] = {
      {"/x/Resources", "ja-jp", "/x/Resources/ja_JP/"},
      {"/x/Resources/", "ja-jp", "/x/Resources/ja_JP/"},
      {"/x", "zz_ZZ", "/x/en_US/"},
      {"/x/", "", "/x/"},
      {"", "fr_FR", ""},
      {"C:\\Data", "fr_FR", "C:\\Data\\fr_FR\\"},
      {"C:\\Data\\", "fr_FR", "C:\\Data\\fr_FR\\"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " + " + c.locale);
    EXPECT_EQ(text(addKvarLocaleFolder(TStr(c.path), TStr(c.locale))), c.want);
  }
}

// The locale matters for the localized-data and web-depot kinds. Localized data without a locale
// is the Resources folder itself, and the malformed "xx" falls back to en_US.
TEST_F(LocationsTest, BuiltInLocationsWithoutAFile) {
  load_none();
  struct Case {
    // Kept as an int so that the table can also hold 11 and -1, which lie outside the known kinds
    // and must give an empty text.
    int kind;
    const char *locale;
    std::string want;
  } cases[] = {
      {kCommonBinLocation, "", "/Applications/Brenmoor/Kvar/R31/"},
      {kCommonLibLocation, "", kFramework + "Libraries/"},
      {kCommonLocalizedDataLocation, "fr-fr", kFramework + "Resources/fr_FR/"},
      {kCommonLocalizedDataLocation, "", kFramework + "Resources/"},
      {kCommonDataLocation, "", kFramework + "Resources/"},
      {kLogFileLocation, "", "/var/log/Brenmoor/Kvar/R31/"},
      {kErrorTableLocation, "", kFramework + "Resources/"},
      {kASRFileLocation, "", "/Library/Application Support/Brenmoor/Kvar/ASR/"},
      {kPITFileLocation, "", "/Library/Application Support/Brenmoor/Kvar/.config/"},
      {kCascadeFileLocation, "", "/Library/Application Support/Brenmoor/Kvar/.config/"},
      {kWebDepotFileLocation, "xx", kFramework + "Resources/en_US/"},
      {kUserSettingsFileLocation, "", "/Users/ann/Kvar/"},
      {11, "", ""},
      {-1, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    EXPECT_EQ(text(getKvarFileLocation(static_cast<KvarFileType>(c.kind), TStr(c.locale))), c.want);
  }
  EXPECT_EQ(text(getFolderVersionName()), "R31");
  EXPECT_EQ(text(getKvarCustEnvFileTypeKey(kLogFileLocation)), "KVAR_LOG_FILE_LOCATION");
  EXPECT_EQ(text(getKvarCustEnvFileTypeKey(kUserSettingsFileLocation)),
            "KVAR_USER_SETTINGS_FILE_LOCATION");
  EXPECT_TRUE(getKvarCustEnvFileTypeKey(static_cast<KvarFileType>(11)).isEmpty());
  // The Windows folders have no counterpart in these locations and come back empty.
  EXPECT_TRUE(getKvarWinCommonFilesFolder().isEmpty());
  EXPECT_TRUE(getKvarWinAllUsersProfileFolder().isEmpty());
  EXPECT_TRUE(getKvarWinLocalUserDataFolder().isEmpty());
}

// A home folder of "/" is refused just like an unset HOME: both give an empty location, not
// "/Kvar/".
TEST_F(LocationsTest, UserFolderComesFromHome) {
  load_none();
  struct Case {
    const char *home, *want;
  } cases[] = {
      {"/Users/ann", "/Users/ann/Kvar/"},
      {"/Users/ann/", "/Users/ann/Kvar/"},
      {"/", ""},
      {nullptr, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.home != nullptr ? c.home : "(unset)");
    // Hides the fixture's HOME for one pass and restores it afterwards. The settings were loaded
    // once before the loop, so the changing results show that HOME is read at each call.
    kvtest::EnvVar home("HOME", c.home);
    EXPECT_EQ(text(getKvarFileLocation(kUserSettingsFileLocation)), c.want);
  }
}

// A value lacking a final separator gets one in its own style, and $HOME is expanded with the
// fixture's value, so "$HOME/Logs" becomes "/Users/ann/Logs/".
TEST_F(LocationsTest, LoadedFileDecidesTheKindsThatFollowIt) {
  struct Case {
    const char *value, *want;
  } cases[] = {
      {"/opt/logs", "/opt/logs/"},
      {"C:\\logs", "C:\\logs\\"},
      {"/opt/logs/", "/opt/logs/"},
      {"$HOME/Logs", "/Users/ann/Logs/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // Each pass rewrites the same file and reloads it, so the preceding value does not linger.
    load_keys({{"KVAR_LOG_FILE_LOCATION", c.value}});
    EXPECT_EQ(text(getKvarFileLocation(kLogFileLocation)), c.want);
  }
  // Once a file is loaded, a kind whose key is absent is empty, even where a built-in location
  // exists without a file.
  load_keys({{"KVAR_LOG_FILE_LOCATION", "/opt/logs"}});
  EXPECT_TRUE(getKvarFileLocation(kCommonBinLocation).isEmpty())
      << "no fall-back while a file is loaded";
  EXPECT_TRUE(getKvarFileLocation(kUserSettingsFileLocation).isEmpty());
  // Without the framework key every framework-based kind is empty.
  for (int kind : {kCommonLibLocation, kCommonLocalizedDataLocation, kCommonDataLocation,
                   kErrorTableLocation, kWebDepotFileLocation}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    EXPECT_TRUE(getKvarFileLocation(static_cast<KvarFileType>(kind), TStr("fr_FR")).isEmpty());
  }
}

// The library folder is derived from the framework key, so the "/x" given under
// KVAR_COMMON_LIB_LOCATION has no effect here.
TEST_F(LocationsTest, FrameworkRelocationMovesTheFrameworkKinds) {
  load_keys({{"KVAR_COMMON_LIB_LOCATION", "/x"}, {"KVAR_MAC_FRAMEWORK_LOCATION", "/opt/fw"}});
  EXPECT_EQ(text(getKvarFrameworkLocation()), "/opt/fw/Kvar.framework/Versions/31a/");
  EXPECT_EQ(text(getKvarFileLocation(kCommonLibLocation)),
            "/opt/fw/Kvar.framework/Versions/31a/Libraries/");
  EXPECT_EQ(text(getKvarFileLocation(kWebDepotFileLocation, TStr("de-de"))),
            "/opt/fw/Kvar.framework/Versions/31a/Resources/de_DE/");
  // The same folder with a final slash gives the same result, without a doubled separator.
  load_keys({{"KVAR_MAC_FRAMEWORK_LOCATION", "/opt/fw/"}});
  EXPECT_EQ(text(getKvarCommonDataLocation()), "/opt/fw/Kvar.framework/Versions/31a/Resources/");
}

// Unlike the file locations, an override gets no separator appended. The second argument does not
// alter the result, and a missing key, an unknown type or the absence of a file each gives an
// empty text.
TEST_F(LocationsTest, ApplicationOverridesAreReturnedAsTheyStand) {
  load_keys({{"KVAR_APPLICATION_ERROR_LOG_FILE", "/var/tmp/app.log"}});
  EXPECT_EQ(text(getKvarAPIFileLocationOverride(kApplicationErrorLogFile, TStr("ignored"))),
            "/var/tmp/app.log");
  EXPECT_TRUE(getKvarAPIFileLocationOverride(kApplicationKvarResourceLocation).isEmpty());
  EXPECT_TRUE(getKvarAPIFileLocationOverride(static_cast<KvarAPIFileType>(7)).isEmpty());
  EXPECT_EQ(text(getKvarCustEnvAPIFileTypeKey(kApplicationKvarResourceLocation)),
            "KVAR_APPLICATION_KVAR_RESOURCE_LOCATION");
  load_none();
  EXPECT_TRUE(getKvarAPIFileLocationOverride(kApplicationErrorLogFile).isEmpty());
}

// Needs a process in which nothing has loaded the settings yet; the first assertion stops the test
// otherwise. The file is therefore set up by hand, since load() would do the very load that is
// being watched for.
TEST_F(LocationsTest, FirstUseLoadsTheFileOnce) {
  ASSERT_TRUE(
      kvtest::write_file(file_,
                         "<KVARCUSTOMENV><PLATFORM OS=\"Mac\"><KEY ID=\"KVAR_LOG_FILE_LOCATION\">"
                         "<STRING>/first</STRING></KEY></PLATFORM></KVARCUSTOMENV>"));
  kvtest::EnvVar custom("BRENMOOR_KVAR_CUSTOM_ENV", file_.c_str());
  ASSERT_TRUE(gCustomEnvMgr.mbLoadPending) << "nothing may load the file when the library loads";
  EXPECT_EQ(text(getKvarASRFileLocation()), "/Library/Application Support/Brenmoor/Kvar/ASR/");
  EXPECT_TRUE(gCustomEnvMgr.mbLoadPending)
      << "a built-in location without the framework reads nothing";
  // Asking for the thin-client flag does not trigger the load either; the log location below is
  // the first call that does.
  EXPECT_FALSE(isThinClient());
  EXPECT_TRUE(gCustomEnvMgr.mbLoadPending);
  EXPECT_EQ(text(getKvarFileLocation(kLogFileLocation)), "/first/");
  EXPECT_FALSE(gCustomEnvMgr.mbLoadPending);
  // Reports the stored status of the load that the log location caused; 0 stands for a loaded
  // file.
  EXPECT_EQ(loadCustomEnvSettings(), 0);
  EXPECT_TRUE(hasCustomSettings());
}

// Status 1 means that no file was loaded and 0 that one was. Repeated calls return the stored
// value.
TEST_F(LocationsTest, LoadStatusIsKeptUntilAnExplicitReload) {
  load_none();
  EXPECT_EQ(loadCustomEnvSettings(), 1);
  EXPECT_EQ(loadCustomEnvSettings(), 1);
  EXPECT_FALSE(hasCustomSettings());
  // Plants a value outside the known ones to show that it is mapped to 1 and not passed on.
  gCustomEnvMgr.mLoadStatus = 7;
  EXPECT_EQ(loadCustomEnvSettings(), 1) << "an unknown stored status reads as 1";
  // An explicit reload replaces the planted status, and a file without keys is enough for success.
  load_keys({});
  EXPECT_EQ(loadCustomEnvSettings(), 0);
}

// The order of the three checks matters. The flag is false while the load is pending,
// hasCustomSettings() carries out that load, and then the flag is true. Like the first-use test,
// this needs a process that has not loaded the settings before.
TEST_F(LocationsTest, ThinClientFlagComesFromTheThinClientFile) {
  ASSERT_TRUE(kvtest::write_file(file_, "<KVARCUSTOMENV/>"));
  kvtest::EnvVar thin("BRENMOOR_KVAR_THINCLIENT_ENV", file_.c_str());
  EXPECT_FALSE(isThinClient());
  EXPECT_TRUE(hasCustomSettings());
  EXPECT_TRUE(isThinClient());
}

// A variable naming a folder that does not exist is passed over like an unset one, and "/tmp/" is
// the last resort. The separator is appended without looking at the end of the value, so a path
// that already ends in a slash comes back with two.
TEST_F(LocationsTest, TempFolderIsTheFirstExistingVariable) {
  // These strings must outlive the table below, which keeps pointers into them.
  const std::string existing = dir_.path(), missing = dir_.file("missing"),
                    slashed = existing + "/";
  struct Case {
    const char *tmpdir, *tmp, *temp, *tempdir;
    std::string want;
  } cases[] = {
      {existing.c_str(), nullptr, nullptr, nullptr, existing + "/"},
      {slashed.c_str(), nullptr, nullptr, nullptr, existing + "//"},
      {missing.c_str(), existing.c_str(), nullptr, nullptr, existing + "/"},
      {nullptr, nullptr, nullptr, existing.c_str(), existing + "/"},
      {missing.c_str(), missing.c_str(), missing.c_str(), missing.c_str(), "/tmp/"},
      {nullptr, nullptr, nullptr, nullptr, "/tmp/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    // All four are set or unset in every pass, so that a TMPDIR from the surrounding environment
    // cannot decide a case.
    kvtest::EnvVar a("TMPDIR", c.tmpdir), b("TMP", c.tmp), d("TEMP", c.temp),
        e("TEMPDIR", c.tempdir);
    EXPECT_EQ(text(getTempFolder()), c.want);
  }
}

// The folder is appended after a colon unless the value already ends in one. It counts as present
// when an occurrence is followed by the end of the value, a colon or a slash; in folder + "64" the
// next character is "6", so the folder is added.
TEST_F(LocationsTest, LibraryFolderJoinsTheSearchPathOnce) {
  const std::string folder = "/opt/fw/Kvar.framework/Versions/31a/Libraries";
  struct Case {
    bool set;
    std::string before, after;
  } cases[] = {
      {false, "", folder},
      {true, "", folder},
      {true, "/usr/local/lib", "/usr/local/lib:" + folder},
      {true, "/usr/local/lib:", "/usr/local/lib:" + folder},
      {true, folder + "/", folder + "/"},
      {true, folder + ":/usr/lib", folder + ":/usr/lib"},
      {true, "/usr/lib:" + folder, "/usr/lib:" + folder},
      {true, "/usr/lib:" + folder + "/:/x", "/usr/lib:" + folder + "/:/x"},
      {true, "/x" + folder, "/x" + folder},  // only the end of an occurrence is examined
      {true, folder + "64", folder + "64:" + folder},
  };
  // Both keys are required: with the framework key alone the search path stays as it was, as the
  // next test shows.
  load_keys(
      {{"KVAR_COMMON_BIN_LOCATION", "/opt/kv/bin"}, {"KVAR_MAC_FRAMEWORK_LOCATION", "/opt/fw/"}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.set ? c.before : "(unset)");
    // Besides setting the starting value, this undoes whatever the library writes to the variable
    // when the pass ends.
    kvtest::EnvVar path("DYLD_LIBRARY_PATH", c.set ? c.before.c_str() : nullptr);
    setCustomEnvPathVars();
    const char *after = std::getenv("DYLD_LIBRARY_PATH");
    // Fatal, because building a std::string from a null pointer below would be undefined.
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(std::string(after), c.after);
    // The variable is fetched again after this call, since a change to the environment may
    // invalidate the pointer taken earlier.
    setCustomEnvPathVars();
    EXPECT_EQ(std::string(std::getenv("DYLD_LIBRARY_PATH")), c.after)
        << "a second call changes nothing";
  }
}

TEST_F(LocationsTest, SearchPathUnchangedWithoutARelocatedFramework) {
  // The first file names the standard framework folder, so nothing has moved; the second moves the
  // framework but lacks the bin key. Neither may touch the search path.
  const std::vector<std::vector<std::pair<std::string, std::string>>> files = {
      {{"KVAR_COMMON_BIN_LOCATION", "/opt/kv/bin"},
       {"KVAR_MAC_FRAMEWORK_LOCATION", "/Library/Frameworks/"}},
      {{"KVAR_MAC_FRAMEWORK_LOCATION", "/opt/fw/"}},
  };
  for (const auto &keys : files) {
    SCOPED_TRACE(keys.back().second);
    load_keys(keys);
    kvtest::EnvVar path("DYLD_LIBRARY_PATH", "/usr/lib");
    setCustomEnvPathVars();
    EXPECT_STREQ(std::getenv("DYLD_LIBRARY_PATH"), "/usr/lib");
  }
  // Without a file an unset variable must stay unset, not become an empty one.
  load_none();
  kvtest::EnvVar path("DYLD_LIBRARY_PATH", nullptr);
  setCustomEnvPathVars();
  EXPECT_EQ(std::getenv("DYLD_LIBRARY_PATH"), nullptr);
}

// After the library's objects are destroyed at exit, an exit hook that still asks for locations
// finds no custom-environment file and no custom install location, never the freed state.
int g_report_fd = -1;

// Runs in the child during exit processing and sends six fields joined by "|" to the parent. A
// short write ends the child through _exit(3), because calling exit() again from there would be
// undefined; the parent then sees 3 as the exit code.
void report_locations_at_exit(void *, void *) {
  const std::string seen =
      text(getKvarFileLocation(kCommonBinLocation, TStr())) + "|" +
      text(getKvarAPIFileLocationOverride(kApplicationErrorLogFile, TStr())) + "|" +
      std::to_string(isThinClient()) + "|" + std::to_string(loadCustomEnvSettings()) + "|" +
      std::to_string(hasCustomSettings()) + "|" + text(getCustomInstallLocationPath());
  if (write(g_report_fd, seen.data(), seen.size()) != static_cast<ssize_t>(seen.size())) _exit(3);
}

// The child inherits the loaded file through fork, registers the hook and exits; the parent
// collects what the hook wrote. The exit code tells failures apart: 2 for a file that was not in
// force, 3 for a failed write and 99 for an exception.
TEST_F(LocationsTest, ExitHooksAfterTheLibraryShutDownFindNoFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  load_keys({{"KVAR_COMMON_BIN_LOCATION", "/moved"}, {"KVAR_APPLICATION_ERROR_LOG_FILE", "/log"}});
  const pid_t child = kvtest::spawn([&] {
    close(fds[0]);
    g_report_fd = fds[1];
    // Set in the child, so the parent's install location, which the next test expects to be
    // untouched, does not change.
    setCustomInstallLocationPath(TStr("/opt/kvar"));
    // Proves that the file is in force before shutdown; otherwise the final comparison could
    // succeed without testing anything.
    if (text(getKvarFileLocation(kCommonBinLocation, TStr())) != "/moved/") return 2;
    CKvarUtilObjectManager::at_exit(&g_report_fd, report_locations_at_exit, nullptr);
    // std::exit() is needed here, because returning would leave through _exit() in spawn() and run
    // no exit processing at all.
    std::exit(0);  // the library's exit processing, then the hook
    return 0;
  });
  // The parent must give up its own write end, or the read loop below would never see end of file.
  close(fds[1]);
  std::string seen;
  char buffer[512];
  // Drains the pipe before waiting for the child, so a child blocked on a full pipe cannot
  // deadlock with the parent.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    seen.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(kvtest::wait_exit(child), 0);
  // After the bin location come an empty override, thin client 0, load status 1, custom settings 0
  // and the null text for the install path.
  EXPECT_EQ(seen,
            text(getKvarCommonBinLocation()) + "||0|1|0|" + kvtest::kNullText);  // no install path
}

// Expects a process in which no install location has been set. Setting a path also switches the
// flag on, and an empty path switches it off.
TEST(InstallLocationTest, StoresWhatTheCallerSets) {
  EXPECT_FALSE(isCustomInstallLocation());
  EXPECT_TRUE(getCustomInstallLocationPath().isEmpty());
  setCustomInstallLocationPath(TStr("/Apps/Kv"));
  EXPECT_TRUE(isCustomInstallLocation());
  EXPECT_EQ(text(getCustomInstallLocationPath()), "/Apps/Kv");
  // Neither of these calls may discard a path that is already set.
  initInstallLocationPath();
  customInstallLocationPathAnchor();
  EXPECT_EQ(text(getCustomInstallLocationPath()), "/Apps/Kv");
  setCustomInstallLocationPath(TStr(""));
  EXPECT_FALSE(isCustomInstallLocation());
  // The flag can be switched on by itself, while the stored path is still empty.
  setCustomInstallLocation(true);
  EXPECT_TRUE(isCustomInstallLocation());

  kvtest::TempDir dir("kvtest-install");
  EXPECT_TRUE(checkCustomInstallLocationPath(TStr(dir.path().c_str())));
  EXPECT_FALSE(checkCustomInstallLocationPath(TStr(dir.file("missing").c_str())));
  EXPECT_FALSE(checkCustomInstallLocationPath(TStr("")));

  // The buffer and the length start with recognisable values: a non-empty text yields true and a
  // length of 0 but leaves the first byte alone, and an empty text yields false.
  char buffer[4] = {'x', 'x', 'x', 'x'};
  int length = 7;
  EXPECT_TRUE(makeMultiByteString(TStr("abc"), buffer, length));
  EXPECT_EQ(length, 0);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_FALSE(makeMultiByteString(TStr(""), buffer, length));
}

// The length counts 16-bit units without the terminator, or is -1 when the caller asks for a
// terminated record. U+1F600 takes the surrogate pair D83D DE00, so its length is 2. The
// terminator is written in both modes.
TEST(StringBridgeTest, TStrToRecordWritesTerminatedLittleEndianUnits) {
  struct Case {
    const char *text;
    bool terminated;
    int32_t length;
    std::vector<char16_t> units;
  } cases[] = {
      {"abc", false, 3, {u'a', u'b', u'c', 0}},
      {"abc", true, -1, {u'a', u'b', u'c', 0}},
      {"\xC3\xA9", false, 1, {0xE9, 0}},
      {"\xF0\x9F\x98\x80", false, 2, {0xD83D, 0xDE00, 0}},
      {"", false, 0, {0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.terminated ? " terminated" : ""));
    // Starts with a wrong length, so a conversion that forgot to set it would be noticed.
    kvarSTRING record{nullptr, 99};
    EXPECT_TRUE(TStrTokvarSTRING(TStr(c.text), &record, c.terminated));
    ASSERT_NE(record.pszText, nullptr);
    EXPECT_EQ(record.nLength, c.length);
    EXPECT_EQ(std::vector<char16_t>(record.pszText, record.pszText + c.units.size()), c.units);
    TStr back;
    EXPECT_TRUE(kvarSTRINGToTStr(&record, back));
    EXPECT_EQ(text(back), c.text);
    // The conversion allocates the text and the caller has to release it with memory_free().
    memory_free(record.pszText);
  }
  kvarSTRING record{nullptr, 0};
  // A default-constructed TStr still yields an allocated text holding just the terminator, not a
  // null pointer.
  EXPECT_TRUE(TStrTokvarSTRING(TStr(), &record, false));
  EXPECT_EQ(record.nLength, 0);
  ASSERT_NE(record.pszText, nullptr);
  EXPECT_EQ(record.pszText[0], 0);
  memory_free(record.pszText);
}

TEST(StringBridgeTest, NullRecordIsReportedAndNothingWritten) {
  kvtest::AssertCapture reports;
  // Taken before the call, so that a buffer allocated and then abandoned on the failure path would
  // show up as a higher count.
  const uint64_t blocks = memory_allocated_count();
  EXPECT_FALSE(TStrTokvarSTRING(TStr("abc"), nullptr, false));
  EXPECT_EQ(memory_allocated_count(), blocks);
  ASSERT_EQ(reports.count(), 1u);
  EXPECT_EQ(reports.text(), "TStrTokvarSTRING|kvarutil|pszKvarText != NULL");
}

// A length of -1 means read up to the terminator, zero or more is a count of units, and -2 is
// refused. Null text is accepted as empty. A byte order mark uses up one unit of the count but is
// left out of the result, so three units give "hi".
TEST(StringBridgeTest, RecordToTStr) {
  char16_t abc[] = {u'a', u'b', u'c', 0};
  char16_t marked[] = {0xFEFF, u'h', u'i'};       // a mark, then two units; no terminator
  // A mark that reads as 0xFFFE shows swapped bytes, so 0x6800 becomes 0x0068, "h", and 0x6900
  // becomes "i".
  char16_t swapped[] = {0xFFFE, 0x6800, 0x6900};  // big-endian mark and units
  char16_t empty[] = {0};
  struct Case {
    const char *label;
    kvarSTRING record;
    bool ok;
    const char *want;
  } cases[] = {
      {"terminated", {abc, -1}, true, "abc"},
      {"two units", {abc, 2}, true, "ab"},
      {"no units", {abc, 0}, true, ""},
      {"invalid count", {abc, -2}, false, ""},
      {"null text, terminated", {nullptr, -1}, true, ""},
      {"null text, counted", {nullptr, 3}, true, ""},
      {"empty terminated text", {empty, -1}, true, ""},
      {"mark counted as a unit", {marked, 3}, true, "hi"},
      {"big-endian mark", {swapped, 3}, true, "hi"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Filled beforehand to show that the output is replaced even when the conversion fails.
    TStr out("stale");
    EXPECT_EQ(kvarSTRINGToTStr(&c.record, out), c.ok);
    EXPECT_EQ(text(out), c.want);
    // The overload that returns the text has no status, so a refused record looks the same as an
    // empty one.
    EXPECT_EQ(text(kvarSTRINGToTStr(&c.record)), c.want);
  }
  TStr out("stale");
  EXPECT_FALSE(kvarSTRINGToTStr(nullptr, out));
  EXPECT_TRUE(out.isEmpty());
}

// getNumChars() includes the terminator, so "abc" gives 4, yet an empty text gives 0 and not 1.
TEST(StringBridgeTest, MeasuresSixteenBitTexts) {
  char16_t abc[] = {u'a', u'b', u'c', 0}, a[] = {u'a', 0}, empty[] = {0};
  EXPECT_EQ(getNumChars(abc), 4);
  EXPECT_EQ(getNumChars(a), 2);
  EXPECT_EQ(getNumChars(empty), 0);
  EXPECT_EQ(getNumChars(nullptr), 0);
  struct Case {
    // With -1 the text is measured, (3 + 1) * 2 = 8 bytes. Other positive counts are simply
    // doubled, even 10 for a text of four units; an empty or null text gives 0 whatever the count.
    const char16_t *units;
    int count, want;
  } cases[] = {
      {abc, -1, 8}, {abc, 2, 4},   {abc, 10, 20},   {abc, 0, 0},
      {abc, -2, 0}, {empty, 5, 0}, {nullptr, 3, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(getNumBytes(c.units, c.count), c.want);
  }
}

// The 2,000,000 units exceed the cap of 1,048,576. The conversion cuts the text there and still
// reports success.
TEST(StringBridgeTest, LongTerminatedTextsAreCappedAtTwoToTheTwenty) {
  std::vector<char16_t> units(2000000, u'x');
  units.push_back(0);
  EXPECT_EQ(getNumChars(units.data()), 1 << 20);
  kvarSTRING record{units.data(), -1};
  TStr out;
  EXPECT_TRUE(kvarSTRINGToTStr(&record, out));
  EXPECT_EQ(out.length(), 1 << 20);
}
