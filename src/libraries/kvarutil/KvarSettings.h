// SPDX-License-Identifier: MIT
/// \file
/// KvarSettings: named sections of text settings kept in one XML file shared between processes.
///
/// The file is UTF-8 XML: the declaration, the root "KvarSettings", one "Section" element per
/// section (attribute "Name") and one "Data" element per setting (attribute "Key", the value as its
/// text). Anything else in the file stays in the document and is written back unchanged, but takes
/// no part in reading. A setting is addressed by its section name and key, joined into a composite
/// key "name/key"; neither may therefore contain "/".
///
/// Changes (setData, removeData, removeSection) stay pending in memory and are answered from there
/// at once. save() takes the file's cross-process lock, reads the file again, applies the pending
/// changes on top of what is now on disk (commit) and writes the result, so that other processes'
/// saves in the meantime are not lost. The pending changes survive a save: a later save applies
/// them again. Reads of an existing file take the same lock. Besides it, saves lock the file
/// itself, so that saves through its other names (links, other paths) wait as well. The file is
/// replaced atomically (a temporary file in the same folder, flushed to disk, renamed over it);
/// where that is not possible (a folder that does not allow it, a file with several names) it is
/// rewritten in place, after the room for the new content is reserved, behind a mark that a
/// rewrite cut short leaves for every read to refuse. Neither a read nor a save follows a
/// symbolic link in a folder other users may write unless the link and its target belong to its
/// user; a path is followed once, and the read or save then asks only the folder and file it
/// holds.
///
/// A store shared by all users (constructor argument) leaves its file with mode 0666 (unless it is
/// reached through a symbolic link) and every folder that its save made with 01777 (every user may
/// create and rewrite the file, nobody may remove another's file; a folder that was there before
/// keeps its mode, and other users' saves rewrite the file in place there), and serialises the
/// saves of different users with a whole-file lock on "<file>.lock" beside the file.
///
/// Violated preconditions are reported through the library's assertion facility; the operation then
/// returns false (null for the find operations) and changes nothing. An object can be neither
/// copied nor moved and is used by one thread at a time.
#ifndef KVARUTIL_KVARSETTINGS_H
#define KVARUTIL_KVARSETTINGS_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvarutil/kvarutil_export.h"
#include "kvarutil/tpath.h"
#include "kvarutil/tstr.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

/// Named sections of text settings in one XML file that several processes read and save at once.
class KVARUTIL_API KvarSettings {
 public:
  /// Settings of one section: key to value, ordered byte-wise.
  using Entries = std::map<TStr, TStr>;

  /// Element and attribute names of the file, and the separator of composite keys.
  static const char *const kXmlTagSettings;     ///< "KvarSettings"
  static const char *const kXmlTagSection;      ///< "Section"
  static const char *const kXmlTagSectionName;  ///< "Name"
  static const char *const kXmlTagData;         ///< "Data"
  static const char *const kXmlTagDataKey;      ///< "Key"
  static const char *const kSlash;              ///< "/"
  /// Lock naming of another platform; used by no operation here.
  static const char *const kBackslash;              ///< one backslash
  static const char *const kUnderscore;             ///< "_"
  static const char *const kMutexWinSessionPrefix;  ///< "Local" and one backslash
  /// The most text a settings file may hold (256 MiB): a larger file is refused before it is read,
  /// and no save writes one.
  static constexpr int64_t kMaxFileBytes = int64_t(256) << 20;

  /// An empty, unloaded object; no file is touched. `bShared`: the file is shared by all users.
  explicit KvarSettings(bool bShared = false);
  /// Drops everything (refresh(false)); writes nothing.
  ~KvarSettings();
  KvarSettings(const KvarSettings &) = delete;
  KvarSettings &operator=(const KvarSettings &) = delete;

  // ---- Settings ----
  /// Clears `value`, then gives the setting: a pending set, else the value read; true when the
  /// setting exists and is not pending removal.
  bool getData(const TStr &name, const TStr &key, TStr &value) const;
  /// The setting as getData() gives it, or `fallback` when the setting does not exist (or is
  /// pending removal). The preconditions are getData()'s: an empty name or key gives `fallback`
  /// after the assertion report.
  TStr value(const TStr &name, const TStr &key, const TStr &fallback = TStr()) const;
  /// Empties `entries` and fills it with key to value for every setting of section `name`, pending
  /// changes included; true, also for a section that does not exist.
  bool getSection(const TStr &name, Entries &entries) const;
  /// Fills `names` with every section that holds at least one setting, pending changes included, in
  /// byte-wise order; true.
  bool getSectionNames(std::vector<TStr> &names) const;
  /// Records a pending set (withdrawing a pending removal of the same setting); true. A name or key
  /// holding "/", and a name, key or value holding a character XML 1.0 cannot carry (U+0001 to
  /// U+001F other than tab, line feed and carriage return, U+FFFE, U+FFFF) or bytes that are not
  /// UTF-8, give false and record nothing.
  bool setData(const TStr &name, const TStr &key, const TStr &value);
  /// Records a pending removal (withdrawing a pending set); true when the setting existed (pending
  /// or read), false otherwise, and then nothing is recorded. A name or key holding "/" gives
  /// false.
  bool removeData(const TStr &name, const TStr &key);
  /// Records pending removals of every setting of section `name` and withdraws its pending sets;
  /// true.
  bool removeSection(const TStr &name);

  // ---- Files and text ----
  /// Drops the document and what was read; with `bKeepChanges` false also the pending changes and
  /// the remembered file. Always true.
  bool refresh(bool bKeepChanges);
  /// Reads the settings file under its lock, or starts an empty document when it does not exist
  /// (creating nothing). With `bKeepChanges` false the pending changes are dropped first and, on
  /// success, the file is remembered for save(); with true they are kept and so is the remembered
  /// file (an empty document then gives true only when a file is remembered). Only a file or
  /// folder that is not there (ENOENT) starts an empty document: a look at the path that fails
  /// otherwise (EIO, ESTALE, EACCES, ENOTDIR, ...) gives false with that reason. False also when
  /// the path leads through a symbolic link that may not be followed (EACCES), when the file
  /// cannot be read, when its text is larger than kMaxFileBytes (EFBIG; nothing of it is parsed),
  /// when a rewrite in place was cut short there (EUCLEAN: the file holds part of the old and part
  /// of the new settings, and no read takes it until it is mended or removed), when it does not
  /// parse (also: a malformed character reference, or one naming a character XML does not allow;
  /// an element of more than 16 attributes) or holds no usable "KvarSettings" root; the object is
  /// then unloaded and, with `bKeepChanges` false, remembers no file.
  bool open(const TPath &pathname, bool bKeepChanges = false);
  /// Reads settings from XML text, as open() does from a file, without remembering a file.
  bool parse(const TStr &xmlStr, bool bKeepChanges = false);
  /// Why the settings file text `xmlText` does not open, as open() and parse() read it: "byte N:
  /// REASON" for the first byte (N from 0) that a conforming XML 1.0 reader refuses or would read
  /// otherwise than this store, or a reason alone for a well-formed document without a usable
  /// "KvarSettings" root. Empty when the text opens. Values and attribute values are read as XML
  /// 1.0 reads them: a CR LF pair or a carriage return written as such (not as a reference) in a
  /// value is a line feed, and a tab, line feed or carriage return in an attribute value a space.
  static TStr checkText(const TStr &xmlText);
  /// Under the lock of `outFile`: reads the remembered file again (keeping the pending changes),
  /// commits, creates missing folders (mode 0770, less the file-creation mask) and writes the
  /// document to `outFile`. A file being replaced keeps its mode; a new one gets 0666 less the
  /// mask; a shared store's file gets 0666 (unless reached through a symbolic link) and every
  /// folder this save made 01777. False, with nothing touched, when the path leads through a link
  /// the saver may not follow, to another user's file with several names in a folder others may
  /// write, or, in a folder others may write (sticky or not), to a file or pipe another user put
  /// there (only a shared store's plain file is written there); false also when the re-read (as
  /// open() reads), the commit, a folder, the write or a mode change fails, when the text would be
  /// larger than kMaxFileBytes (EFBIG), and when the document holds no setting at all (then
  /// nothing is written); a failed save leaves the file as it was.
  /// Only a process killed while it rewrites a file in place leaves the file otherwise: marked as
  /// a rewrite cut short, which every read refuses (EUCLEAN), never as other settings. Requires a
  /// loaded object.
  bool save(const TPath &outFile);
  /// The system's reason for the failure of the last open() or save() (an errno value, for
  /// strerror()): a file that could not be opened, a folder that could not be made, a write that
  /// failed. 0 after a success and after a failure with a reason of its own (a document that does
  /// not parse, nothing to save, a violated precondition). Other operations leave it as it is.
  int lastError() const { return _lastError; }
  /// A text that names `error`, a lastError() of open() or save(), for a message to the user: for
  /// EUCLEAN that a rewrite in place of the file was cut short and that the file must be mended or
  /// removed before any read takes it, for EFBIG that the settings are larger than a settings file
  /// may be (kMaxFileBytes) or than this process may write, otherwise strerror()'s text. The text
  /// is the library's (or the C library's) and is not freed; never null.
  static const char *errorText(int error);
  /// How long open() and save() wait for each of the file's locks (the one named after it, and the
  /// file's own, which saves through its other names take), in microseconds: 0 (the default) waits
  /// until the lock is theirs. Otherwise an open() or save() whose lock stays taken longer than
  /// that (by a live holder: a dead one's hold is taken over within milliseconds) gives false with
  /// lastError() ETIMEDOUT and changes nothing. Limits above INT_MAX microseconds are INT_MAX.
  void setLockWait(int64_t microseconds) { _lockWait = microseconds; }
  /// Applies the pending changes to the document: sets first, then removals, each in composite-key
  /// order. The pending maps are kept. True; false only for an unloaded object.
  bool commit();
  /// The lock name of the file `path`: "/<real user id><base name>", for example "/501prefs.xml"
  /// (also for "/prefs.xml" in the root folder: the base name goes in without its "/"); empty for
  /// an empty path or base name.
  static TStr formatMutexName(const TStr &path);

  // ---- Document ----
  /// Replaces the document by the declaration and an empty root; true, and the object is loaded.
  bool setupEmptyXmlDoc();
  /// Fills the settings read from the parsed document (the first occurrence of a composite key
  /// wins; sections and settings with an empty or "/"-holding name or key are skipped). Inserts the
  /// declaration when the first node is something else. True, and the object is loaded, when the
  /// root exists and either has no children or yields at least one setting, and the document holds
  /// neither a document type declaration (whose entities the parser would not expand) nor text
  /// outside the root.
  bool readElements();
  /// The first "Section" of the root named `name`, or null. The document owns the element. A commit
  /// looks its sections and settings up in an index it builds once.
  tinyxml2::XMLElement *findXmlSection(const TStr &name);
  /// The first "Data" child of `pXmlSection` keyed `key`, or null.
  tinyxml2::XMLElement *findXmlData(tinyxml2::XMLElement *pXmlSection, const TStr &key);
  /// Writes one setting into the document, creating its section (at the end of the root) and its
  /// "Data" element (at the end of the section) when missing. False when the existing element holds
  /// something other than text, or a node cannot be created.
  bool setXmlData(const TStr &name, const TStr &key, const TStr &value);
  /// Deletes one setting from the document, and its section when that is left empty. False when the
  /// section or the setting is not there.
  bool removeXmlData(const TStr &name, const TStr &key);

  // ---- State ----
  /// A document has been read or set up, so the object may be committed and saved.
  bool isLoaded() const { return _bIsLoaded; }
  /// The remembered file, or an empty path.
  const TPath &filePath() const { return _filePath; }

 private:
  /// Pending changes: composite key ("name/key") to the value, in byte-wise order of the keys (for
  /// a removal the value is the last one known); the settings read, by composite key; the lookups
  /// of one commit (each an internal unit of its own: settings_pending_internal.h,
  /// settings_loaded_internal.h, settings_index_internal.h); parsing a text into the document, at
  /// once or when first needed; the document operations after their preconditions and reads of a
  /// file under the locks held (defined in KvarSettings.cpp).
  class Pending;
  class LoadedSettings;
  class DocumentIndex;
  class Parsing;
  class DocumentEdits;
  class FileReading;

  /// save()'s reads of a file, for a commit: reads `pathname` as open() does, taking its named lock
  /// only when `bTakeLock` is true (save() reads again under the one it already holds), and the
  /// file's own reader's lock always.
  bool readFile(const TPath &pathname, bool bKeepChanges, bool bTakeLock);
  /// Parses `text`, read from a settings file, into the document and reads its settings.
  bool loadFile(const std::string &text);
  /// Records `error` as lastError(); false.
  bool fail(int error) {
    _lastError = error;
    return false;
  }
  /// Adds the settings of the document as read to _loaded when they are still to be added. A read
  /// for a commit only checks that the document holds a setting and leaves the rest to the first
  /// query that needs them (often none: a save reads the file again); a read for queries has them
  /// from the check's pass already, and only takes them over. Until then the document operations
  /// note what the read found in the elements they change; the find operations, which hand
  /// elements out to be changed at will, and setupEmptyXmlDoc() call this first.
  void fillLoaded() const;

  bool _bShared;
  bool _bIsLoaded;
  TPath _filePath;
  std::unique_ptr<tinyxml2::XMLDocument> _xmlDoc;
  tinyxml2::XMLElement *_pXmlRoot;
  std::unique_ptr<LoadedSettings> _loaded;
  mutable bool _bLoadedPending;       ///< the document's settings are still to be added to _loaded
  std::unique_ptr<Pending> _changed;  ///< pending sets
  std::unique_ptr<Pending> _removed;  ///< pending removals
  std::unique_ptr<DocumentIndex> _index;  ///< only while a commit runs
  int _lastError = 0;                     ///< what lastError() gives
  int64_t _lockWait = 0;                  ///< setLockWait()
};

#endif
