#include "kvarutil/KvarSettings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml2.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kvarutil/KvarFileLock.h"
#include "kvarutil/KvarMutex.h"
#include "kvarutil/assert_internal.h"
#include "kvarutil/regular_file_internal.h"
#include "kvarutil/settings_file_internal.h"
#include "kvarutil/settings_xml_internal.h"

using tinyxml2::XMLDeclaration;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;
using tinyxml2::XMLText;
using kvarutil_settings_xml::isUsableFileText;
using kvarutil_settings_xml::isXmlText;
using kvarutil_settings_xml::valueOf;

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
// Beside a shared store's file: the file every user's save locks.
const char kLockFileSuffix[] = ".lock";
// Folders created for a save.
const int kFolderMode = 0770;

// The UTF-8 text of `s` for calls that take a C string; never null.
const char *utf8(const TStr &s) {
  const char *text = s.toUtf8();
  return text != nullptr ? text : "";
}

// A name or key that can be part of a composite key: not empty, no separator.
bool isUsableName(const char *text) {
  return text != nullptr && *text != '\0' && std::strchr(text, KvarSettings::kSlash[0]) == nullptr;
}

TStr compositeKey(const TStr &name, const TStr &key) {
  TStr composite(name);
  composite += KvarSettings::kSlash;
  composite += key;
  return composite;
}

// Whether an XML declaration's text ('xml version="1.0" encoding="..."') names an encoding other than
// UTF-8; a declaration without one means UTF-8.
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
  for (const XMLElement *section = root->FirstChildElement(KvarSettings::kXmlTagSection); section != nullptr;
       section = section->NextSiblingElement(KvarSettings::kXmlTagSection)) {
    const char *name = section->Attribute(KvarSettings::kXmlTagSectionName);
    if (!isUsableName(name)) continue;
    for (const XMLElement *data = section->FirstChildElement(KvarSettings::kXmlTagData); data != nullptr;
         data = data->NextSiblingElement(KvarSettings::kXmlTagData)) {
      const char *key = data->Attribute(KvarSettings::kXmlTagDataKey);
      if (isUsableName(key) && !visit(name, key, data)) return false;
    }
  }
  return true;
}

// Splits a composite key at its last separator: the section name before it, the key after it.
void splitCompositeKey(const TStr &composite, TStr &sectionName, TStr &dataKey) {
  sectionName = composite;
  dataKey = sectionName.popString(TStr(KvarSettings::kSlash));
}

// The settings whose composite key begins with `prefix` ("name/") are contiguous and start at the
// lower bound of `prefix`; these two walk them.
bool hasPrefix(const char *composite, const TStr &prefix) {
  return std::strncmp(composite, utf8(prefix), static_cast<size_t>(prefix.length())) == 0;
}

TStr textAfterPrefix(const char *composite, const TStr &prefix) { return TStr(composite + prefix.length()); }

struct FileCloser {
  void operator()(FILE *fp) const { std::fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The cross-process lock of one settings file, held for the object's lifetime: the file's mutex
// and, for a shared store, the whole-file lock that serialises the users. A lock that cannot be
// opened is gone without, as the store has always done.
class StoreLock {
 public:
  // `wait`: setLockWait()'s limit in microseconds, 0 for none.
  StoreLock(const TStr &mutexName, int64_t wait) {
    const int limit = wait <= 0 ? -1 : static_cast<int>(std::min<int64_t>(wait, INT_MAX));
    mTimedOut = mMutex.Open(mutexName) && !mMutex.Lock(limit) && limit != -1;
  }
  // The mutex opened but stayed taken for the whole wait.
  bool timedOut() const { return mTimedOut; }
  ~StoreLock() {
    if (mFile.IsLocked()) mFile.UnLock();
    if (mMutex.IsLocked()) mMutex.UnLock();
  }
  StoreLock(const StoreLock &) = delete;
  StoreLock &operator=(const StoreLock &) = delete;

  void holdFile(const std::string &lockPath) {
    if (mFile.Open(TStr(lockPath.c_str()))) mFile.Lock();
  }

 private:
  KvarMutex mMutex;
  KvarFileLock mFile;
  bool mTimedOut;
};

}  // namespace

// The settings read from the document: composite key to value, in byte-wise composite-key order. The
// texts of all settings share one buffer, so that reading a file of many settings costs a few
// allocations rather than several per setting.
class KvarSettings::LoadedSettings {
 public:
  void clear() {
    _text.clear();
    _entries.clear();
  }
  bool empty() const { return _entries.empty(); }
  size_t size() const { return _entries.size(); }
  const char *key(size_t i) const { return _text.data() + _entries[i].key; }
  const char *value(size_t i) const { return _text.data() + _entries[i].value; }

  // Adds a setting; lookups see the settings added since the last sort() only after the next one.
  void add(const char *name, const char *key, const char *value) {
    const size_t at = _text.size();
    _text.append(name).append(kSlash).append(key).push_back('\0');
    _entries.push_back({at, _text.size()});
    _text.append(value).push_back('\0');
  }

  // Orders the settings by composite key; of several with one composite key, the one added first stays.
  void sort() {
    const auto less = [this](const Entry &a, const Entry &b) { return std::strcmp(text(a), text(b)) < 0; };
    const auto same = [this](const Entry &a, const Entry &b) { return std::strcmp(text(a), text(b)) == 0; };
    // Files written here are in key order already.
    if (!std::is_sorted(_entries.begin(), _entries.end(), less))
      std::stable_sort(_entries.begin(), _entries.end(), less);
    _entries.erase(std::unique(_entries.begin(), _entries.end(), same), _entries.end());
  }

  // The first setting whose composite key is not less than `composite`, or size().
  size_t lowerBound(const char *composite) const {
    const auto less = [this](const Entry &e, const char *wanted) { return std::strcmp(text(e), wanted) < 0; };
    return static_cast<size_t>(std::lower_bound(_entries.begin(), _entries.end(), composite, less) - _entries.begin());
  }

  // The setting `composite`, or size().
  size_t find(const char *composite) const {
    const size_t at = lowerBound(composite);
    return at < size() && std::strcmp(key(at), composite) == 0 ? at : size();
  }

 private:
  struct Entry {
    size_t key;    // offset of the composite key in _text
    size_t value;  // offset of the value
  };
  const char *text(const Entry &e) const { return _text.data() + e.key; }

  std::string _text;  // per setting: the composite key, a NUL, the value, a NUL
  std::vector<Entry> _entries;
};

namespace {

// The children of one element that carry a given tag, by the text of one of their attributes. Of
// several children with one text, the first in document order answers, as a walk over the children
// finds it, and when it is deleted the next one of that text takes its place. The keys point into
// the children's own attribute texts, so an index lives only while the document changes through
// it alone (during one commit).
class ChildIndex {
 public:
  ChildIndex(XMLElement *parent, const char *tag, const char *attribute) : _attribute(attribute) {
    // From the last child to the first, so that each text ends with its first child and every
    // repeated one links to the next of the same text.
    for (XMLElement *child = parent->LastChildElement(tag); child != nullptr; child = child->PreviousSiblingElement(tag)) {
      const char *text = child->Attribute(attribute);
      if (text == nullptr) continue;
      XMLElement *&first = _first[std::string_view(text)];
      if (first != nullptr) _nextTwin.emplace(child, first);
      first = child;
    }
  }

  // The first child of `parent` with tag `tag` whose `attribute` reads `text`, or null.
  static XMLElement *walk(XMLElement *parent, const char *tag, const char *attribute, const char *text) {
    for (XMLElement *child = parent->FirstChildElement(tag); child != nullptr; child = child->NextSiblingElement(tag)) {
      const char *own = child->Attribute(attribute);
      if (own != nullptr && std::strcmp(own, text) == 0) return child;
    }
    return nullptr;
  }

  XMLElement *find(const char *text) const {
    const auto found = _first.find(std::string_view(text));
    return found != _first.end() ? found->second : nullptr;
  }

  // `child` was appended to the parent, and no earlier child carries its text.
  void added(XMLElement *child) { _first.emplace(std::string_view(child->Attribute(_attribute)), child); }

  // `child`, the first of its text, is about to be deleted.
  void removing(XMLElement *child) {
    _first.erase(std::string_view(child->Attribute(_attribute)));
    const auto twin = _nextTwin.find(child);
    if (twin == _nextTwin.end()) return;
    _first.emplace(std::string_view(twin->second->Attribute(_attribute)), twin->second);
    _nextTwin.erase(twin);
  }

 private:
  const char *_attribute;
  std::unordered_map<std::string_view, XMLElement *> _first;  // text to the first child carrying it
  std::unordered_map<XMLElement *, XMLElement *> _nextTwin;   // a repeated child to the next of its text
};

}  // namespace

// The lookups of one commit: the root's sections by name and each section's settings by key. An
// index is built on the second search among the same children; the first one walks them, so that a
// commit touching one setting of a large section costs no more than that walk.
class KvarSettings::DocumentIndex {
 public:
  explicit DocumentIndex(XMLElement *root) : _root(root) {}

  XMLElement *section(const char *name) {
    if (!_sections) {
      if (!_sectionsSearched) {
        _sectionsSearched = true;
        return ChildIndex::walk(_root, kXmlTagSection, kXmlTagSectionName, name);
      }
      _sections.reset(new ChildIndex(_root, kXmlTagSection, kXmlTagSectionName));
    }
    return _sections->find(name);
  }

  XMLElement *setting(XMLElement *section, const char *key) {
    const auto slot = _settings.try_emplace(section);  // a new, empty slot: searched for the first time
    std::unique_ptr<ChildIndex> &settings = slot.first->second;
    if (!settings) {
      if (slot.second) return ChildIndex::walk(section, kXmlTagData, kXmlTagDataKey, key);
      settings.reset(new ChildIndex(section, kXmlTagData, kXmlTagDataKey));
    }
    return settings->find(key);
  }

  // The document gained or is about to lose an element found or created through this index.
  void sectionAdded(XMLElement *section) {
    if (_sections) _sections->added(section);
  }
  void sectionRemoving(XMLElement *section) {
    if (_sections) _sections->removing(section);
    _settings.erase(section);  // its memory may go to a later element
  }
  void settingAdded(XMLElement *section, XMLElement *data) {
    if (ChildIndex *settings = settingsOf(section)) settings->added(data);
  }
  void settingRemoving(XMLElement *section, XMLElement *data) {
    if (ChildIndex *settings = settingsOf(section)) settings->removing(data);
  }

 private:
  ChildIndex *settingsOf(XMLElement *section) const {
    const auto slot = _settings.find(section);
    return slot != _settings.end() ? slot->second.get() : nullptr;
  }

  XMLElement *_root;
  bool _sectionsSearched = false;
  std::unique_ptr<ChildIndex> _sections;
  std::unordered_map<XMLElement *, std::unique_ptr<ChildIndex>> _settings;  // null: searched once
};

// ---- Construction ----

KvarSettings::KvarSettings(bool bShared)
    : _bShared(bShared),
      _bIsLoaded(false),
      _xmlDoc(new XMLDocument(true, tinyxml2::PRESERVE_WHITESPACE)),
      _pXmlRoot(nullptr),
      _loaded(new LoadedSettings),
      _bLoadedPending(false) {
  _xmlDoc->Clear();
}

KvarSettings::~KvarSettings() { refresh(false); }

// ---- Settings ----

bool KvarSettings::getData(const TStr &name, const TStr &key, TStr &value) const {
  value.clear();
  if (!KVARUTIL_CHECK(!name.isEmpty() && !key.isEmpty())) return false;
  const TStr composite = compositeKey(name, key);
  if (_mapRemoved.count(composite) != 0) return false;
  Entries::const_iterator it = _mapChanged.find(composite);
  if (it != _mapChanged.end()) {
    value = it->second;
    return true;
  }
  fillLoaded();
  const size_t read = _loaded->find(utf8(composite));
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
  const TStr prefix = name + kSlash;
  fillLoaded();
  for (size_t i = _loaded->lowerBound(utf8(prefix)); i < _loaded->size() && hasPrefix(_loaded->key(i), prefix); ++i) {
    TStr key = textAfterPrefix(_loaded->key(i), prefix);
    if (!key.isEmpty()) entries.emplace(key, TStr(_loaded->value(i)));
  }
  // Pending sets replace what was read; pending removals take it away.
  for (const Entries *pending : {&_mapChanged, &_mapRemoved}) {
    for (Entries::const_iterator it = pending->lower_bound(prefix);
         it != pending->end() && hasPrefix(utf8(it->first), prefix); ++it) {
      TStr dataKey = textAfterPrefix(utf8(it->first), prefix);
      if (!KVARUTIL_CHECK(!dataKey.isEmpty())) continue;
      if (pending == &_mapChanged)
        entries[dataKey] = it->second;
      else
        entries.erase(dataKey);
    }
  }
  return true;
}

bool KvarSettings::getSectionNames(std::vector<TStr> &names) const {
  names.clear();
  std::set<TStr> candidates;
  const auto addSectionOf = [&candidates](const TStr &composite) {
    TStr sectionName, dataKey;
    splitCompositeKey(composite, sectionName, dataKey);
    if (!sectionName.isEmpty()) candidates.insert(sectionName);
  };
  fillLoaded();
  for (size_t i = 0; i < _loaded->size(); ++i) addSectionOf(TStr(_loaded->key(i)));
  for (const Entries::value_type &entry : _mapChanged) addSectionOf(entry.first);
  Entries entries;
  for (const TStr &name : candidates) {
    getSection(name, entries);
    if (!entries.empty()) names.push_back(name);
  }
  return true;
}

bool KvarSettings::setData(const TStr &name, const TStr &key, const TStr &value) {
  if (!KVARUTIL_CHECK(!name.isEmpty() && !key.isEmpty() && !value.isEmpty())) return false;
  if (!isUsableName(utf8(name)) || !isUsableName(utf8(key))) return false;
  // What XML cannot carry would make the file unreadable for every other reader.
  if (!isXmlText(utf8(name)) || !isXmlText(utf8(key)) || !isXmlText(utf8(value))) return false;
  const TStr composite = compositeKey(name, key);
  _mapRemoved.erase(composite);
  _mapChanged[composite] = value;
  return true;
}

bool KvarSettings::removeData(const TStr &name, const TStr &key) {
  if (!KVARUTIL_CHECK(!name.isEmpty() && !key.isEmpty())) return false;
  if (!isUsableName(utf8(name)) || !isUsableName(utf8(key))) return false;
  const TStr composite = compositeKey(name, key);
  TStr lastKnown;
  Entries::iterator changed = _mapChanged.find(composite);
  if (changed != _mapChanged.end()) {
    lastKnown = changed->second;
    _mapChanged.erase(changed);
  } else {
    fillLoaded();
    const size_t read = _loaded->find(utf8(composite));
    if (read == _loaded->size()) return false;
    lastKnown = TStr(_loaded->value(read));
  }
  _mapRemoved[composite] = lastKnown;
  return true;
}

bool KvarSettings::removeSection(const TStr &name) {
  if (!KVARUTIL_CHECK(!name.isEmpty())) return false;
  const TStr prefix = name + kSlash;
  Entries removals;
  for (Entries::iterator it = _mapChanged.lower_bound(prefix);
       it != _mapChanged.end() && hasPrefix(utf8(it->first), prefix);) {
    removals.emplace(it->first, it->second);
    it = _mapChanged.erase(it);
  }
  fillLoaded();
  for (size_t i = _loaded->lowerBound(utf8(prefix)); i < _loaded->size() && hasPrefix(_loaded->key(i), prefix); ++i)
    removals.emplace(TStr(_loaded->key(i)), TStr(_loaded->value(i)));  // a pending value found above stays
  for (const Entries::value_type &removal : removals) _mapRemoved[removal.first] = removal.second;
  return true;
}

// ---- Document ----

bool KvarSettings::setupEmptyXmlDoc() {
  fillLoaded();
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
  if (first != nullptr && first->ToDeclaration() != nullptr && declaresOtherEncoding(first->Value())) return false;
  _pXmlRoot = _xmlDoc->FirstChildElement(kXmlTagSettings);
  if (_pXmlRoot == nullptr) return false;
  if (_pXmlRoot->NoChildren()) {
    _bIsLoaded = true;
    return true;
  }
  // The document's settings join those read before when first needed; until then the document
  // only changes through functions that add them first.
  _bLoadedPending = true;
  _bIsLoaded = !_loaded->empty() || !forEachSetting(_pXmlRoot, [](const char *, const char *, const XMLElement *) {
    return false;  // one setting is enough
  });
  return _bIsLoaded;
}

void KvarSettings::fillLoaded() const {
  if (!_bLoadedPending) return;
  std::string joined;
  forEachSetting(_pXmlRoot, [this, &joined](const char *name, const char *key, const XMLElement *data) {
    _loaded->add(name, key, valueOf(data, joined));
    return true;
  });
  _loaded->sort();  // the first occurrence of a composite key wins
  _bLoadedPending = false;
}

XMLElement *KvarSettings::findXmlSection(const TStr &name) {
  if (!KVARUTIL_CHECK(_pXmlRoot && !name.isEmpty())) return nullptr;
  fillLoaded();
  if (_index) return _index->section(utf8(name));
  return ChildIndex::walk(_pXmlRoot, kXmlTagSection, kXmlTagSectionName, utf8(name));
}

XMLElement *KvarSettings::findXmlData(XMLElement *pXmlSection, const TStr &key) {
  if (!KVARUTIL_CHECK(pXmlSection && !key.isEmpty())) return nullptr;
  if (_index) return _index->setting(pXmlSection, utf8(key));
  return ChildIndex::walk(pXmlSection, kXmlTagData, kXmlTagDataKey, utf8(key));
}

bool KvarSettings::setXmlData(const TStr &name, const TStr &key, const TStr &value) {
  if (!KVARUTIL_CHECK(_pXmlRoot && !name.isEmpty() && !key.isEmpty() && !value.isEmpty())) return false;
  XMLElement *section = findXmlSection(name);
  if (section == nullptr) {
    section = _xmlDoc->NewElement(kXmlTagSection);
    if (section == nullptr) return false;
    section->SetAttribute(kXmlTagSectionName, utf8(name));
    _pXmlRoot->InsertEndChild(section);
    if (_index) _index->sectionAdded(section);
  }
  XMLElement *data = findXmlData(section, key);
  if (data != nullptr) {
    // The new value replaces the texts, CDATA sections and comments the element holds; other
    // content is left alone.
    for (const XMLNode *child = data->FirstChild(); child != nullptr; child = child->NextSibling())
      if (child->ToText() == nullptr && child->ToComment() == nullptr) return false;
    data->DeleteChildren();
    data->SetText(utf8(value));
    return true;
  }
  data = _xmlDoc->NewElement(kXmlTagData);
  if (data == nullptr) return false;
  data->SetAttribute(kXmlTagDataKey, utf8(key));
  XMLText *text = _xmlDoc->NewText(utf8(value));
  if (text == nullptr) {
    _xmlDoc->DeleteNode(data);
    return false;
  }
  data->InsertEndChild(text);
  section->InsertEndChild(data);
  if (_index) _index->settingAdded(section, data);
  return true;
}

bool KvarSettings::removeXmlData(const TStr &name, const TStr &key) {
  if (!KVARUTIL_CHECK(_pXmlRoot && !name.isEmpty() && !key.isEmpty())) return false;
  XMLElement *section = findXmlSection(name);
  if (section == nullptr) return false;
  XMLElement *data = findXmlData(section, key);
  if (data == nullptr) return false;
  if (_index) _index->settingRemoving(section, data);
  section->DeleteChild(data);
  if (section->NoChildren()) {
    if (_index) _index->sectionRemoving(section);
    _pXmlRoot->DeleteChild(section);
  }
  return true;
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
    _mapChanged.clear();
    _mapRemoved.clear();
  }
  return true;
}

bool KvarSettings::open(const TPath &pathname, bool bKeepChanges) {
  _lastError = 0;
  if (!KVARUTIL_CHECK(!pathname.isEmpty())) return false;
  return readFile(pathname, bKeepChanges, true);
}

bool KvarSettings::readFile(const TPath &pathname, bool bKeepChanges, bool bTakeLock) {
  const TPath path(pathname);  // `pathname` may be _filePath, which refresh() empties
  refresh(bKeepChanges);
  const char *pPath = path.toUtf8();
  if (!KVARUTIL_CHECK(pPath != NULL)) return false;
  const std::string file(pPath);
  bool loaded;
  if (!path.exists()) {
    if (setupEmptyXmlDoc() && !bKeepChanges) _filePath = path;
    loaded = !_filePath.isEmpty();
  } else {
    std::unique_ptr<StoreLock> lock;
    kvarutil_settings_file::FileHold hold;
    if (bTakeLock) {
      lock.reset(new StoreLock(formatMutexName(path), _lockWait));
      if (lock->timedOut()) {
        refresh(bKeepChanges);
        _lastError = ETIMEDOUT;
        return false;
      }
      const std::string lockPath = file + kLockFileSuffix;
      struct stat st;
      if (_bShared && stat(lockPath.c_str(), &st) == 0) lock->holdFile(lockPath);
      // Saves through the file's other names do not take this lock name, but its own lock.
      hold.takeForReading(file);
    }
    loaded = loadFile(file.c_str());
    if (loaded && !bKeepChanges) _filePath = path;
  }
  if (!loaded) refresh(bKeepChanges);
  return loaded;
}

bool KvarSettings::loadFile(const char *pPath) {
  errno = 0;  // a path that opens but is no regular file leaves no reason
  FilePtr fp(kvarutil_internal::open_regular_file(pPath));
  if (!fp) {
    _lastError = errno;
    return false;
  }
  try {
    std::string text;
    char block[65536];
    for (size_t n; (n = std::fread(block, 1, sizeof block, fp.get())) > 0;) text.append(block, n);
    if (std::ferror(fp.get()) || !isUsableFileText(text.data(), text.size())) return false;
    if (_xmlDoc->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return false;
    return readElements();
  } catch (const std::exception &) {
    return false;
  }
}

bool KvarSettings::parse(const TStr &xmlStr, bool bKeepChanges) {
  if (!KVARUTIL_CHECK(!xmlStr.isEmpty())) return false;
  refresh(bKeepChanges);
  try {
    if (isUsableFileText(utf8(xmlStr), static_cast<size_t>(xmlStr.length())) &&
        _xmlDoc->Parse(utf8(xmlStr), static_cast<size_t>(xmlStr.length())) == tinyxml2::XML_SUCCESS && readElements())
      return true;
  } catch (const std::exception &) {
  }
  refresh(bKeepChanges);
  return false;
}

bool KvarSettings::commit() {
  if (!KVARUTIL_CHECK(_bIsLoaded)) return false;
  if (_mapChanged.empty() && _mapRemoved.empty()) return true;
  // One index serves every lookup of the commit and goes with it, exception or not.
  struct IndexScope {
    std::unique_ptr<DocumentIndex> &index;
    ~IndexScope() { index.reset(); }
  } scope{_index};
  _index.reset(new DocumentIndex(_pXmlRoot));
  // Sets before removals, each in composite-key order; the results are not examined.
  for (const Entries *pending : {&_mapChanged, &_mapRemoved}) {
    for (const Entries::value_type &entry : *pending) {
      TStr sectionName, dataKey;
      splitCompositeKey(entry.first, sectionName, dataKey);
      if (!KVARUTIL_CHECK(!sectionName.isEmpty() && !dataKey.isEmpty())) continue;
      if (pending == &_mapChanged)
        setXmlData(sectionName, dataKey, entry.second);
      else
        removeXmlData(sectionName, dataKey);
    }
  }
  return true;
}

bool KvarSettings::save(const TPath &outFile) {
  _lastError = 0;
  if (!KVARUTIL_CHECK(_bIsLoaded && !outFile.isEmpty())) return false;
  TPath target(outFile);
  const TStr lockName = formatMutexName(target);
  const bool rereadUnderHeldLock = !_filePath.isEmpty() && formatMutexName(_filePath) == lockName;
  // A file under another lock is read again under its own lock first, so that no process ever
  // holds two settings locks.
  if (!_filePath.isEmpty() && !rereadUnderHeldLock && !readFile(_filePath, true, true)) return false;

  StoreLock lock(lockName, _lockWait);
  if (lock.timedOut()) return (_lastError = ETIMEDOUT), false;
  TPath folder = target.dirName();
  const std::string path(utf8(target));
  // A path through a link this user must not follow is refused before anything is made beside it.
  if (!kvarutil_settings_file::mayFollow(path)) return (_lastError = errno), false;
  if (_bShared) {
    // Users are told apart by the mutex name, so a shared store also locks a file that all of them
    // open; its folder has to be there first.
    if (!folder.isEmpty() && !folder.exists() && !folder.mkpath(kFolderMode)) return (_lastError = errno), false;
    const std::string lockPath = path + kLockFileSuffix;
    if (kvarutil_settings_file::prepareLockFile(lockPath)) lock.holdFile(lockPath);
  }
  // The file itself is locked too, so that saves through its other names wait as well.
  kvarutil_settings_file::FileHold hold;
  if (!hold.take(path)) return (_lastError = errno), false;
  if (rereadUnderHeldLock && !readFile(_filePath, true, false)) return false;
  if (!commit()) return false;
  if (_pXmlRoot != nullptr && _pXmlRoot->NoChildren()) return false;  // nothing left to write
  try {
    if (!folder.isEmpty() && !folder.exists() && !folder.mkpath(kFolderMode)) return (_lastError = errno), false;
    if (writeFile(target)) return true;
    _lastError = errno;
    return false;
  } catch (const std::exception &) {
    return false;
  }
}

bool KvarSettings::writeFile(const TPath &outFile) {
  std::string content;
  kvarutil_settings_xml::print(*_xmlDoc, content);
  return kvarutil_settings_file::write(utf8(outFile), _bShared, content);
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
