// SPDX-License-Identifier: MIT
/// \file
/// CKvarUtilCustomEnv: the custom-environment file, which relocates the module's folders.
///
/// The file is XML: a "KVARCUSTOMENV" document element holding "PLATFORM" blocks (attribute "OS"),
/// each holding "KEY" elements (attribute "ID") with one "STRING" element whose character data is
/// the value. It is named by "BRENMOOR_KVAR_THINCLIENT_ENV" or, when that variable is not set,
/// "BRENMOOR_KVAR_CUSTOM_ENV". An instance reads neither the environment nor a file until its first
/// lookup or an explicit loadConfigFile(); after that only loadConfigFile() reads the file again.
/// Values may refer to environment variables as "$NAME", the name running to the next "/" or the
/// value's end. An instance takes no lock: loads and lookups on one instance must not overlap.
#ifndef KVARUTIL_CKVARUTILCUSTOMENV_H
#define KVARUTIL_CKVARUTILCUSTOMENV_H

#include "kvarutil/kvarutil_export.h"
#include "kvarutil/tstr.h"

namespace tinyxml2 {
class XMLDocument;
}

/// The custom-environment file: its values by key for this platform, read once on first use.
class KVARUTIL_API CKvarUtilCustomEnv {
 public:
  /// Platform "Mac", an empty document, load pending, status -1. Reads nothing.
  CKvarUtilCustomEnv();
  virtual ~CKvarUtilCustomEnv();
  CKvarUtilCustomEnv(const CKvarUtilCustomEnv &) = delete;
  CKvarUtilCustomEnv &operator=(const CKvarUtilCustomEnv &) = delete;

  /// Finds, opens and parses the file, replacing what was loaded before. Returns the load status:
  /// 0 loaded; 1 neither variable set; 2 the thin-client file does not open or parse; 3 the
  /// custom-environment file does not open or parse.
  int loadConfigFile();

  /// The value of `key` for this platform with "$" references expanded; empty when there is none.
  /// Loads the file first when the load is still pending. A reference to a variable that is not set
  /// prints "Environment variable NAME could not be found" on standard output and stays as it is.
  TStr getStringValue(const TStr &key);

  /// The character position of the first occurrence of `pattern` in `text` at or after character
  /// `start` (negative counts as 0), or -1; -1 also when either text is empty.
  int findString(const TStr &text, const TStr &pattern, int start);

  /// State of the last load, read directly by the location functions.
  TStr mPlatform;
  bool mbLoaded;       ///< a file has been opened and parsed
  bool mbLoadPending;  ///< no load has been attempted yet
  bool mbThinClient;   ///< the loaded file came from the thin-client variable
  int mLoadStatus;     ///< result of the last load attempt; -1 before the first

 private:
  tinyxml2::XMLDocument *mXmlDoc;  ///< owned
};

#endif
