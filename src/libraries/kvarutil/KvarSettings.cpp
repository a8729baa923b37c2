// SPDX-License-Identifier: MIT
// The class KvarSettings. Its speed structures are units of their own: the pending changes
// (settings_pending_internal.h), the snapshot of what was read (settings_loaded_internal.h) and the
// index of a commit (settings_index_internal.h); the file toolkit is settings_file.cpp, the XML
// checks and the printer settings_xml.cpp.
//
// The divisions of this file, in order: constants and helpers, with the store's cross-process
// lock; construction; settings (the queries and the pending changes); the document (its
// operations, and the edits that every change of it goes through); files and text (reads under the
// locks held, open, parse, commit, save).
#include "kvarutil/KvarSettings.h"

#include <strings.h>
#include <unistd.h>

#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvarutil/KvarFileLock.h"
#include "kvarutil/KvarMutex.h"
#include "kvarutil/internal/assert_internal.h"
#include "kvarutil/internal/c_str_internal.h"
#include "kvarutil/internal/scope_exit_internal.h"
#include "kvarutil/internal/settings_file_internal.h"
#include "kvarutil/internal/settings_index_internal.h"
#include "kvarutil/internal/settings_loaded_internal.h"
#include "kvarutil/internal/settings_pending_internal.h"
#include "kvarutil/internal/settings_xml_internal.h"

using kvarutil_settings::ChildIndex;
using kvarutil_settings::hasPrefix;
using kvarutil_settings::isUsableName;
using kvarutil_settings_file::FileHold;
using kvarutil_settings_file::Place;
using kvarutil_settings_xml::checkFileText;
using kvarutil_settings_xml::isXmlText;
using kvarutil_settings_xml::readFileText;
using kvarutil_settings_xml::Reading;
using kvarutil_settings_xml::valueOf;
using tinyxml2::XMLDeclaration;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;
using tinyxml2::XMLText;

// ---- Constants and helpers ----

const char *const KvarSettings::kXmlTagSettings = "KvarSettings";
const char *const KvarSettings::kXmlTagSection = "Section";
const char *const KvarSettings::kXmlTagSectionName = "Name";
const char *const KvarSettings::kXmlTagData = "Data";
const char *const KvarSettings::kXmlTagDataKey = "Key";
const char *const KvarSettings::kSlash = "/";
const char *const KvarSettings::kBackslash = "\\";
const char *const KvarSettings::kUnderscore = "_";
const char *const KvarSettings::kMutexWinSessionPrefix = "Local\\";

namespace {

// The content of the declaration every settings file starts with.
const char kDeclaration[] = "xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"";

// The UTF-8 text of `s` for calls that take a C string, read in place from its record; never null.
const char *utf8(const TStr &s) {
  void *handle = s.handle();
  return kvarutil_str::has_text(handle) ? kvarutil_str::record(handle)->buffer : "";
}

// The UTF-8 text of `s` as a string of its own.
std::string textOf(const TStr &s) { return std::string(utf8(s)); }

// "name/key", the key of every in-memory table of settings.
std::string compositeKey(const TStr &name, const TStr &key) {
  const char *nameText = utf8(name), *keyText = utf8(key);
  const size_t nameBytes = std::strlen(nameText), keyBytes = std::strlen(keyText);
  std::string composite;
  composite.reserve(nameBytes + 1 + keyBytes);
  return composite.append(nameText, nameBytes)
      .append(KvarSettings::kSlash)
      .append(keyText, keyBytes);
}

// A part of a composite key as a commit splits it: the section name or the key.
struct KeyPart {
  const char *text;
  bool isEmpty() const { return *text == '\0'; }
};

// "name/", which every composite key of the section begins with.
std::string sectionPrefix(const TStr &name) { return textOf(name) + KvarSettings::kSlash; }

// Whether an XML declaration's text ('xml version="1.0" encoding="..."') names an encoding other
// than UTF-8; a declaration without one means UTF-8.
bool declaresOtherEncoding(const char *declaration) {
  const char *at = declaration != nullptr ? std::strstr(declaration, "encoding") : nullptr;
  if (at == nullptr) return false;
  at += std::strlen("encoding");
  while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r' || *at == '=') ++at;
  const char quote = *at;
  if (quote != '"' && quote != '\'') return false;
  const char *end = std::strchr(at + 1, quote);
  if (end == nullptr) return false;
  const std::string name(at + 1, end);
  return strcasecmp(name.c_str(), "UTF-8") != 0 && strcasecmp(name.c_str(), "UTF8") != 0;
}

// Calls `visit(name, key, data)` for the "Data" element `data` of every setting below `root`, in
// document order, skipping sections and settings whose name or key is not usable, until `visit`
// gives false. False when it stopped early.
template <typename Visit>
bool forEachSetting(const XMLElement *root, Visit visit) {
  for (const XMLElement *section = root->FirstChildElement(KvarSettings::kXmlTagSection);
       section != nullptr; section = section->NextSiblingElement(KvarSettings::kXmlTagSection)) {
    const char *name = section->Attribute(KvarSettings::kXmlTagSectionName);
    if (!isUsableName(name)) continue;
    for (const XMLElement *data = section->FirstChildElement(KvarSettings::kXmlTagData);
         data != nullptr; data = data->NextSiblingElement(KvarSettings::kXmlTagData)) {
      const char *key = data->Attribute(KvarSettings::kXmlTagDataKey);
      if (isUsableName(key) && !visit(name, key, data)) return false;
    }
  }
  return true;
}

// The cross-process lock of one settings file, held for the object's lifetime: the file's mutex
// and, for a shared store, the whole-file lock that serialises the users. A lock that cannot be
// opened is gone without, as the store has always done, and so is a mutex that is not this user's
// alone (another user made it first, and could hold it for good): the file's own lock still
// serialises the saves and reads.
class StoreLock {
 public:
  // `wait`: setLockWait()'s limit in microseconds, 0 for none.
  StoreLock(const TStr &mutexName, int64_t wait) : mWait(wait) {
    const int limit = wait <= 0 ? -1 : static_cast<int>(std::min<int64_t>(wait, INT_MAX));
    bool usable = mMutex.Open(mutexName);
    if (usable && !mMutex.IsPrivate()) {
      mMutex.Close();
      usable = false;
    }
    mTimedOut = usable && !mMutex.Lock(limit) && limit != -1;
  }
  // The mutex opened but stayed taken for the whole wait.
  bool timedOut() const { return mTimedOut; }
  ~StoreLock() {
    if (mFile.IsLocked()) mFile.UnLock();
    if (mMutex.IsLocked()) mMutex.UnLock();
  }
  StoreLock(const StoreLock &) = delete;
  StoreLock &operator=(const StoreLock &) = delete;

  // Locks the lock file `name` in the held folder `folder` within the wait. False only when the
  // wait ran out; a lock file that cannot be opened (a link, a pipe) or locked (a file system
  // without record locks) is gone without, as the store has always done.
  bool holdFile(int folder, const std::string &name) {
    if (!mFile.Open(TStr(kvarutil_settings_file::pathInFolder(folder, name).c_str()))) return true;
    return (mWait > 0 ? mFile.TimedLock(mWait) : mFile.Lock()) || errno != ETIMEDOUT;
  }

 private:
  KvarMutex mMutex;
  KvarFileLock mFile;
  int64_t mWait;
  bool mTimedOut;
};

}  // namespace

// ---- Construction ----

KvarSettings::KvarSettings(bool bShared)
    : _bShared(bShared),
      _bIsLoaded(false),
      _xmlDoc(new XMLDocument(true, tinyxml2::PRESERVE_WHITESPACE)),
      _pXmlRoot(nullptr),
      _loaded(new LoadedSettings),
      _bLoadedPending(false),
      _changed(new Pending),
      _removed(new Pending) {
  _xmlDoc->Clear();
}

KvarSettings::~KvarSettings() { refresh(false); }

// ---- Settings ----

bool KvarSettings::getData(const TStr &name, const TStr &key, TStr &value) const {
  value.clear();
  if (!KVARUTIL_CHECK(!name.isEmpty() && !key.isEmpty())) return false;
  const std::string composite = compositeKey(name, key);
  if (_removed->find(composite) != nullptr) return false;
  if (const std::string *changed = _changed->find(composite)) {
    value = TStr(changed->c_str());
    return true;
  }
  fillLoaded();
  const size_t read = _loaded->find(composite.c_str());
  if (read == _loaded->size()) return false;
  value = TStr(_loaded->value(read));
  return true;
}

TStr KvarSettings::value(const TStr &name, const TStr &key, const TStr &fallback) const {
  TStr found;
  return getData(name, key, found) ? found : fallback;
}

bool KvarSettings::getSection(const TStr &name, Entries &entries) const {
  entries.clear();
  if (!KVARUTIL_CHECK(!name.isEmpty())) return false;
  const std::string prefix = sectionPrefix(name);
  fillLoaded();
  for (size_t i = _loaded->lowerBound(prefix.c_str());
       i < _loaded->size() && hasPrefix(_loaded->key(i), prefix); ++i) {
    const char *key = _loaded->key(i) + prefix.size();
    if (*key != '\0') entries.emplace(TStr(key), TStr(_loaded->value(i)));
  }
  // Pending sets replace what was read; pending removals take it away.
  for (const Pending *pending : {_changed.get(), _removed.get()}) {
    pending->forEach(prefix, [&](const std::string &composite, const std::string &value) {
      const TStr dataKey(composite.c_str() + prefix.size());
      if (!KVARUTIL_CHECK(!dataKey.isEmpty())) return;
      if (pending == _changed.get())
        entries[dataKey] = TStr(value.c_str());
      else
        entries.erase(dataKey);
    });
  }
  return true;
}

bool KvarSettings::getSectionNames(std::vector<TStr> &names) const {
  names.clear();
  std::set<std::string> candidates;
  const auto addSectionOf = [&candidates](const char *composite) {
    const char *slash = std::strrchr(composite, kSlash[0]);
    if (slash != nullptr && slash != composite) candidates.emplace(composite, slash);
  };
  fillLoaded();
  for (size_t i = 0; i < _loaded->size(); ++i) addSectionOf(_loaded->key(i));
  _changed->forEach(std::string(),
                    [&addSectionOf](const std::string &composite, const std::string &) {
                      addSectionOf(composite.c_str());
                    });
  Entries entries;
  for (const std::string &name : candidates) {
    const TStr sectionName(name.c_str());
    getSection(sectionName, entries);
    if (!entries.empty()) names.push_back(sectionName);
  }
  return true;
}

bool KvarSettings::setData(const TStr &name, const TStr &key, const TStr &value) {
  if (!KVARUTIL_CHECK(!name.isEmpty() && !key.isEmpty() && !value.isEmpty())) return false;
  if (!isUsableName(utf8(name)) || !isUsableName(utf8(key))) return false;
  // What XML cannot carry would make the file unreadable for every other reader.
  if (!isXmlText(utf8(name)) || !isXmlText(utf8(key)) || !isXmlText(utf8(value))) return false;
  std::string composite = compositeKey(name, key);
  std::string withdrawn;
  _removed->take(composite, withdrawn);
  _changed->set(std::move(composite), textOf(value));
  return true;
}

bool KvarSettings::removeData(const TStr &name, const TStr &key) {
  if (!KVARUTIL_CHECK(!name.isEmpty() && !key.isEmpty())) return false;
  if (!isUsableName(utf8(name)) || !isUsableName(utf8(key))) return false;
  std::string composite = compositeKey(name, key);
  std::string lastKnown;
  if (!_changed->take(composite, lastKnown)) {
    fillLoaded();
    const size_t read = _loaded->find(composite.c_str());
    if (read == _loaded->size()) return false;
    lastKnown = _loaded->value(read);
  }
  _removed->set(std::move(composite), std::move(lastKnown));
  return true;
}

bool KvarSettings::removeSection(const TStr &name) {
  if (!KVARUTIL_CHECK(!name.isEmpty())) return false;
  const std::string prefix = sectionPrefix(name);
  // The settings read, then the pending sets, which give the last known value where both have one.
  fillLoaded();
  for (size_t i = _loaded->lowerBound(prefix.c_str());
       i < _loaded->size() && hasPrefix(_loaded->key(i), prefix); ++i)
    _removed->set(_loaded->key(i), _loaded->value(i));
  _changed->takeEach(prefix, [this](const std::string &composite, std::string &&value) {
    _removed->set(composite, std::move(value));
  });
  return true;
}

// ---- Document ----

// Parsing a settings text into the document: at once, or, for a read that serves queries, later.
// Such a read takes the settings from the check's pass (readFileText()) and keeps the checked text;
// the document is parsed from it when an operation first needs it. Until then the document is
// empty, and the settings taken are exactly those that parsing and filling would give (until
// fillLoaded() takes them, they stand for the document's settings still to be added), and the
// document carries the one mark of parsing that outlives its clearing (whether the text began with
// a byte-order mark, which is printed again). Parsed later, the document leaves the object as a
// read that parsed at once would have left it: with the settings still to be added from the
// document when nothing asked for them yet, taken over otherwise.
class KvarSettings::Parsing {
 public:
  // Parses `text`, checked, into the document and reads its settings; true when it is usable.
  static bool now(KvarSettings &s, const std::string &text) {
    return s._xmlDoc->Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS && s.readElements();
  }

  // Reads the settings of the file text `text` for queries: from the check's pass where that reads
  // them as the document would, keeping the text for the document; otherwise parsed now. True when
  // the text opens (as loadFile() judges it).
  static bool later(KvarSettings &s, std::string &text) {
    try {
      bool rootHasChildren = false, found = false;
      s._loaded->reserve(text.size());  // the settings take less than their markup around them
      const auto add = [&s, &found](std::string_view name, std::string_view key,
                                    std::string_view value) {
        if (!isUsableName(name) || !isUsableName(key)) return;  // as forEachSetting() skips them
        s._loaded->add(name, key, value);
        found = true;
      };
      switch (readFileText(text, nullptr, rootHasChildren, add)) {
        case Reading::kRefused: return false;
        case Reading::kNeedsParsing: s._loaded->clear(); return now(s, text);
        case Reading::kRead: break;
      }
      // The one mark parsing leaves that outlives the document (it is printed again).
      s._xmlDoc->SetBOM(text.compare(0, 3, "\xEF\xBB\xBF") == 0);
      // As readElements() judges the document: a root without children is an empty settings
      // file, one with children is usable when it yields a setting.
      if (rootHasChildren && !found) return false;
      s._loaded->sort();
      s._loaded->keepUnparsed(std::move(text));
      s._bLoadedPending = rootHasChildren;
      s._bIsLoaded = true;
      return true;
    } catch (const std::exception &) {
      return s.fail(ENOMEM);
    }
  }

  // Parses the text a read kept, if any, into the document. True when the document is there;
  // false, with the object unloaded (pending changes kept), when parsing fails (memory runs out).
  static bool complete(KvarSettings &s) {
    if (!s._loaded->holdsUnparsed()) return true;
    const bool taken = !s._bLoadedPending;  // fillLoaded() took the settings over already
    const std::string text = s._loaded->takeUnparsed();
    bool parsed;
    try {
      if (!taken) s._loaded->clear();  // they are added from the document as after any read
      parsed = now(s, text);
    } catch (const std::exception &) {
      return s.refresh(true), false;
    }
    // The check's pass read the text as the parser reads it.
    if (!KVARUTIL_CHECK(parsed)) return s.refresh(true), false;
    if (taken) s._bLoadedPending = false;
    return true;
  }
};

bool KvarSettings::setupEmptyXmlDoc() {
  fillLoaded();
  _loaded->takeUnparsed();  // no longer the document's
  _xmlDoc->Clear();
  _pXmlRoot = nullptr;
  XMLDeclaration *pDecl = _xmlDoc->NewDeclaration(kDeclaration);
  if (!KVARUTIL_CHECK(pDecl != NULL)) return false;
  _xmlDoc->InsertEndChild(pDecl);
  _pXmlRoot = _xmlDoc->NewElement(kXmlTagSettings);
  if (!KVARUTIL_CHECK(_pXmlRoot != NULL)) return false;
  _xmlDoc->InsertEndChild(_pXmlRoot);
  _bIsLoaded = true;
  return true;
}

bool KvarSettings::readElements() {
  if (!Parsing::complete(*this)) return false;
  _bIsLoaded = false;
  XMLNode *first = _xmlDoc->FirstChild();
  if (first != nullptr && first->ToDeclaration() == nullptr) {
    XMLDeclaration *pDecl = _xmlDoc->NewDeclaration(kDeclaration);
    if (pDecl == nullptr || _xmlDoc->InsertFirstChild(pDecl) == nullptr) return false;
  }
  // The parser lets three things through that are not settings files: a document type declaration
  // ("<!DOCTYPE ...>"), whose entities would be read and written back as plain text, text outside
  // the root, which would grow with every save, and a declared encoding other than UTF-8, whose
  // bytes the parser would take for UTF-8. Such a file is not usable.
  for (XMLNode *node = first; node != nullptr; node = node->NextSibling())
    if (node->ToUnknown() != nullptr || node->ToText() != nullptr) return false;
  if (first != nullptr && first->ToDeclaration() != nullptr &&
      declaresOtherEncoding(first->Value()))
    return false;
  _pXmlRoot = _xmlDoc->FirstChildElement(kXmlTagSettings);
  if (_pXmlRoot == nullptr) return false;
  if (_pXmlRoot->NoChildren()) {
    _bIsLoaded = true;
    return true;
  }
  // The document's settings join those read before when first needed; until then the document
  // only changes through functions that add them first.
  _bLoadedPending = true;
  _bIsLoaded = !_loaded->empty() ||
               !forEachSetting(_pXmlRoot, [](const char *, const char *, const XMLElement *) {
                 return false;  // one setting is enough
               });
  return _bIsLoaded;
}

void KvarSettings::fillLoaded() const {
  if (!_bLoadedPending) return;
  // A read that kept its text took the settings from it already; they are the document's.
  if (!_loaded->holdsUnparsed()) {
    std::string joined;
    forEachSetting(_pXmlRoot,
                   [this, &joined](const char *name, const char *key, const XMLElement *data) {
                     if (const char *value = LoadedSettings::readValue(data, joined))
                       _loaded->add(name, key, value);
                     return true;
                   });
    _loaded->sort();  // the first occurrence of a composite key wins
  }
  _bLoadedPending = false;  // only once they are all there: a fill cut short starts again
}

// The document operations after their preconditions, on UTF-8 texts; the public ones and the
// commit share them. A caller gets elements to change as it likes only through the two find
// operations, so those take the settings read over first; changes made here note what they touch.
class KvarSettings::DocumentEdits {
 public:
  static XMLElement *section(KvarSettings &s, const char *name) {
    if (s._index) return s._index->section(name);
    return ChildIndex::walk(s._pXmlRoot, kXmlTagSection, kXmlTagSectionName, name);
  }

  static XMLElement *setting(KvarSettings &s, XMLElement *section, const char *key) {
    if (s._index) return s._index->setting(section, key);
    return ChildIndex::walk(section, kXmlTagData, kXmlTagDataKey, key);
  }

  static bool write(KvarSettings &s, const char *name, const char *key, const char *value) {
    XMLElement *section = DocumentEdits::section(s, name);
    if (section == nullptr) {
      section = s._xmlDoc->NewElement(kXmlTagSection);
      if (section == nullptr) return false;
      section->SetAttribute(kXmlTagSectionName, name);
      s._pXmlRoot->InsertEndChild(section);
      if (s._index) s._index->sectionAdded(section);
    }
    XMLElement *data = setting(s, section, key);
    if (data != nullptr) {
      // The new value replaces the texts, CDATA sections and comments the element holds; other
      // content is left alone.
      for (const XMLNode *child = data->FirstChild(); child != nullptr;
           child = child->NextSibling())
        if (child->ToText() == nullptr && child->ToComment() == nullptr) return false;
      return edit(s, Edit::kReplace, section, data, name, key, value);
    }
    data = s._xmlDoc->NewElement(kXmlTagData);
    if (data == nullptr) return false;
    data->SetAttribute(kXmlTagDataKey, key);
    XMLText *text = s._xmlDoc->NewText(value);
    if (text == nullptr) {
      s._xmlDoc->DeleteNode(data);
      return false;
    }
    data->InsertEndChild(text);
    return edit(s, Edit::kAppend, section, data, name, key, value);
  }

  static bool remove(KvarSettings &s, const char *name, const char *key) {
    XMLElement *section = DocumentEdits::section(s, name);
    if (section == nullptr) return false;
    XMLElement *data = setting(s, section, key);
    return data != nullptr && edit(s, Edit::kDelete, section, data, name, key, nullptr);
  }

 private:
  // What an edit does to the "Data" element of a setting.
  enum class Edit { kReplace, kAppend, kDelete };

  // Every edit of a setting's element goes through here. While the settings read are still to be
  // taken over (the document as read is then seen through the notes its changed elements carry),
  // it first notes what the read found in the element, or that it is new; it keeps the commit's
  // index in step; then it edits: with kReplace the texts of `data`, the setting `key` of section
  // `name` in `section`, become `value`; with kAppend the new `data` goes at the end of `section`;
  // with kDelete `data` goes, and `section` with it when that leaves it empty. True; false, after
  // the assertion report, for an element that is not where the edit says, and nothing changes.
  static bool edit(KvarSettings &s, Edit edit, XMLElement *section, XMLElement *data,
                   const char *name, const char *key, const char *value) {
    if (!KVARUTIL_CHECK(data->Parent() == (edit == Edit::kAppend ? nullptr : section)))
      return false;
    switch (edit) {
      case Edit::kReplace:
        if (s._bLoadedPending) s._loaded->replacing(data);
        data->DeleteChildren();
        data->SetText(value);
        break;
      case Edit::kAppend:
        section->InsertEndChild(data);
        if (s._bLoadedPending) LoadedSettings::created(data);
        if (s._index) s._index->settingAdded(section, data);
        break;
      case Edit::kDelete:
        if (s._bLoadedPending) s._loaded->deleting(name, key, data);
        if (s._index) s._index->settingRemoving(section, data);
        section->DeleteChild(data);
        if (section->NoChildren()) {
          if (s._index) s._index->sectionRemoving(section);
          s._pXmlRoot->DeleteChild(section);
        }
        break;
    }
    return true;
  }
};

XMLElement *KvarSettings::findXmlSection(const TStr &name) {
  if (!Parsing::complete(*this) || !KVARUTIL_CHECK(_pXmlRoot && !name.isEmpty())) return nullptr;
  fillLoaded();
  return DocumentEdits::section(*this, utf8(name));
}

XMLElement *KvarSettings::findXmlData(XMLElement *pXmlSection, const TStr &key) {
  if (!Parsing::complete(*this) || !KVARUTIL_CHECK(pXmlSection && !key.isEmpty())) return nullptr;
  fillLoaded();
  return DocumentEdits::setting(*this, pXmlSection, utf8(key));
}

bool KvarSettings::setXmlData(const TStr &name, const TStr &key, const TStr &value) {
  if (!Parsing::complete(*this) ||
      !KVARUTIL_CHECK(_pXmlRoot && !name.isEmpty() && !key.isEmpty() && !value.isEmpty()))
    return false;
  return DocumentEdits::write(*this, utf8(name), utf8(key), utf8(value));
}

bool KvarSettings::removeXmlData(const TStr &name, const TStr &key) {
  if (!Parsing::complete(*this) || !KVARUTIL_CHECK(_pXmlRoot && !name.isEmpty() && !key.isEmpty()))
    return false;
  return DocumentEdits::remove(*this, utf8(name), utf8(key));
}

// ---- Files and text ----

bool KvarSettings::refresh(bool bKeepChanges) {
  _bIsLoaded = false;
  _xmlDoc->Clear();
  _pXmlRoot = nullptr;
  _loaded->clear();
  _bLoadedPending = false;
  if (!bKeepChanges) {
    _filePath.clear();
    _changed->clear();
    _removed->clear();
  }
  return true;
}

// Reads of a settings file under the locks that a read or a save holds.
class KvarSettings::FileReading {
 public:
  // What a read is for: queries (open()), which need no document until a change of it, or a
  // commit (save()), which needs it at once.
  enum class For { kQueries, kCommit };

  // An empty document in place of the file `path` that is not there; true when a file is
  // remembered afterwards.
  static bool startEmpty(KvarSettings &s, const TPath &path, bool bKeepChanges) {
    if (s.setupEmptyXmlDoc() && !bKeepChanges) s._filePath = path;
    return !s._filePath.isEmpty();
  }

  // Loads what `hold`, taken on the file `path`, found: the file it holds, or nothing (an empty
  // document). False with lastError() set.
  static bool load(KvarSettings &s, FileHold &hold, const TPath &path, bool bKeepChanges, For use) {
    switch (hold.found()) {
      case FileHold::Found::kNoFile: return startEmpty(s, path, bKeepChanges);
      case FileHold::Found::kNothingLocked: return s.fail(errno);  // no regular file, or unreadable
      case FileHold::Found::kFile: break;
    }
    std::string text;
    if (!hold.read(text, s._lockWait)) return s.fail(errno);
    if (!(use == For::kQueries ? Parsing::later(s, text) : s.loadFile(text))) return false;
    if (!bKeepChanges) s._filePath = path;
    return true;
  }

  // readFile() for `use`.
  static bool read(KvarSettings &s, const TPath &pathname, bool bKeepChanges, bool bTakeLock,
                   For use) {
    const TPath path(pathname);  // `pathname` may be _filePath, which refresh() empties
    s.refresh(bKeepChanges);
    const char *pPath = path.toUtf8();
    if (!KVARUTIL_CHECK(pPath != NULL)) return false;
    const auto read = [&]() -> bool {
      Place place;
      if (!place.follow(pPath)) return s.fail(errno);
      if (!place.exists()) return startEmpty(s, path, bKeepChanges);
      std::unique_ptr<StoreLock> lock;
      if (bTakeLock) {
        lock.reset(new StoreLock(formatMutexName(path), s._lockWait));
        if (lock->timedOut()) return s.fail(ETIMEDOUT);
        const std::string lockFile = kvarutil_settings_file::lockFileName(place);
        if (s._bShared && kvarutil_settings_file::isLockFile(place.pathFolder(), lockFile) &&
            !lock->holdFile(place.pathFolder(), lockFile))
          return s.fail(ETIMEDOUT);
      }
      // Saves through the file's other names do not take its named lock, but its own lock: also a
      // save's read again under the named lock (of a file of the same base name elsewhere, too).
      FileHold hold;
      if (!hold.takeForReading(place, s._lockWait)) return s.fail(errno);
      return load(s, hold, path, bKeepChanges, use);
    };
    const bool loaded = read();
    if (!loaded) s.refresh(bKeepChanges);
    return loaded;
  }
};

bool KvarSettings::open(const TPath &pathname, bool bKeepChanges) {
  _lastError = 0;
  if (!KVARUTIL_CHECK(!pathname.isEmpty())) return false;
  return FileReading::read(*this, pathname, bKeepChanges, true, FileReading::For::kQueries);
}

bool KvarSettings::readFile(const TPath &pathname, bool bKeepChanges, bool bTakeLock) {
  return FileReading::read(*this, pathname, bKeepChanges, bTakeLock, FileReading::For::kCommit);
}

bool KvarSettings::loadFile(const std::string &text) {
  try {
    std::string checked(text);  // the check puts attribute values in the form a reader reads
    return checkFileText(checked) && Parsing::now(*this, checked);
  } catch (const std::exception &) {
    return fail(ENOMEM);
  }
}

bool KvarSettings::parse(const TStr &xmlStr, bool bKeepChanges) {
  if (!KVARUTIL_CHECK(!xmlStr.isEmpty())) return false;
  refresh(bKeepChanges);
  try {
    std::string text(utf8(xmlStr), static_cast<size_t>(xmlStr.length()));
    if (checkFileText(text) && Parsing::now(*this, text)) return true;
  } catch (const std::exception &) {
  }
  refresh(bKeepChanges);
  return false;
}

bool KvarSettings::commit() {
  if (!KVARUTIL_CHECK(_bIsLoaded) || !Parsing::complete(*this)) return false;
  if (_changed->empty() && _removed->empty()) return true;
  // One index serves every lookup of the commit and goes with it, exception or not.
  _index.reset(new DocumentIndex(_pXmlRoot));
  const kvarutil_internal::ScopeExit dropIndex([this] { _index.reset(); });
  // Sets before removals, each in composite-key order; the results are not examined.
  std::string section;
  const char *const function = __func__;
  for (const Pending *pending : {_changed.get(), _removed.get()}) {
    pending->forEach(std::string(), [&](const std::string &composite, const std::string &value) {
      const size_t slash = composite.rfind(kSlash[0]);
      section.assign(composite, 0, slash == std::string::npos ? 0 : slash);
      const KeyPart sectionName{section.c_str()};
      const KeyPart dataKey{slash == std::string::npos ? "" : composite.c_str() + slash + 1};
      if (sectionName.isEmpty() || dataKey.isEmpty()) {
        kvarutil_assert_report(function, __FILE__, "!sectionName.isEmpty() && !dataKey.isEmpty()");
        return;
      }
      if (pending == _changed.get())
        DocumentEdits::write(*this, sectionName.text, dataKey.text, value.c_str());
      else
        DocumentEdits::remove(*this, sectionName.text, dataKey.text);
    });
  }
  return true;
}

bool KvarSettings::save(const TPath &outFile) {
  _lastError = 0;
  if (!KVARUTIL_CHECK(_bIsLoaded && !outFile.isEmpty())) return false;
  const TPath target(outFile);
  const TStr lockName = formatMutexName(target);
  const bool rereadUnderHeldLock = !_filePath.isEmpty() && formatMutexName(_filePath) == lockName;
  // A file under another lock is read again under its own lock first, so that no process ever
  // holds two settings locks.
  if (!_filePath.isEmpty() && !rereadUnderHeldLock && !readFile(_filePath, true, true))
    return false;

  StoreLock lock(lockName, _lockWait);
  if (lock.timedOut()) return fail(ETIMEDOUT);
  // Followed once; a path through a link this user must not follow, or to a file this save must
  // not write, is refused before anything is made beside it.
  Place place;
  if (!place.follow(utf8(target)) || (place.exists() && !place.mayWrite(place.found(), _bShared)))
    return fail(errno);
  // The file read again is the one written: it is read through the hold on it.
  const bool rereadsTarget = rereadUnderHeldLock && _filePath == target;
  if (_bShared) {
    // A shared store opens the folders it makes to every user at once, so that a save failing
    // later leaves none that only this user may write. Users are told apart by the mutex name, so
    // a shared store also locks a file that all of them open; its folder has to be there first.
    if (!place.complete() && !place.makeFolders(kvarutil_settings_file::kFolderMode, true))
      return fail(errno);
    const std::string lockFile = kvarutil_settings_file::lockFileName(place);
    if (kvarutil_settings_file::prepareLockFile(place.pathFolder(), lockFile) &&
        !lock.holdFile(place.pathFolder(), lockFile))
      return fail(ETIMEDOUT);
  }
  // The file itself is locked too, so that saves through its other names wait as well. A file that
  // appears where there was none while this save prints is read and merged with first.
  for (;;) {
    FileHold hold;
    if (!hold.take(place, _lockWait)) return fail(errno);
    if (rereadsTarget && hold.found() != FileHold::Found::kNothingLocked) {
      refresh(true);
      if (!FileReading::load(*this, hold, _filePath, true, FileReading::For::kCommit)) {
        refresh(true);
        return false;
      }
    } else if (rereadUnderHeldLock && !readFile(_filePath, true, false)) {
      return false;
    }
    if (!commit()) return false;
    if (_pXmlRoot != nullptr && _pXmlRoot->NoChildren()) return false;  // nothing left to write
    try {
      if (!place.complete() && !place.makeFolders(kvarutil_settings_file::kFolderMode, false))
        return fail(errno);
      const XMLDocument &doc = *_xmlDoc;
      const auto text = [&doc](const std::function<void(const char *, size_t)> &put) {
        kvarutil_settings_xml::print(doc, put);
      };
      switch (kvarutil_settings_file::write(place, _bShared, text, hold, _lockWait)) {
        case kvarutil_settings_file::Written::kDone: return true;
        case kvarutil_settings_file::Written::kFailed: return fail(errno);
        case kvarutil_settings_file::Written::kFoundAnotherFile: break;
      }
    } catch (const std::exception &) {
      return fail(ENOMEM);
    }
  }
}

static_assert(KvarSettings::kMaxFileBytes == int64_t(256) << 20, "errorText() names the limit");

const char *KvarSettings::errorText(int error) {
  switch (error) {
    case EUCLEAN:
      return "a rewrite in place of the settings file was cut short (or the file system finds the "
             "file damaged): it holds part of the old and part of the new settings, and no read "
             "takes it until it is mended or removed";
    case EFBIG:
      return "the settings are larger than a settings file may be (256 MiB) or than this process "
             "may write";
    default: return std::strerror(error);
  }
}

TStr KvarSettings::formatMutexName(const TStr &path) {
  if (path.isEmpty()) return TStr();
  TStr baseName = TPath(path).baseName();
  // The base name of a file in the root folder keeps its "/", which no semaphore name may hold
  // after its first character.
  if (baseName.find('/') == 0) baseName = baseName.mid(1);
  if (baseName.isEmpty()) return TStr();
  return TStr("/%1%2").arg(static_cast<long>(getuid())).arg(baseName);
}
