// SPDX-License-Identifier: MIT
/// \file
/// The index of one commit of a KvarSettings object: the root's sections by name and each
/// section's settings by key, sorted in the order the commit looks them up, so that its searches
/// run over few entries and its additions go at the end. Not installed; KvarSettings.cpp alone
/// includes it.
///
/// The divisions of this unit, in order: the two orders the commit meets names in; the index of the
/// children of one element; the index of a commit, over the root and its sections.
#ifndef KVARUTIL_SETTINGS_INDEX_INTERNAL_H
#define KVARUTIL_SETTINGS_INDEX_INTERNAL_H

#include <tinyxml2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvarutil/KvarSettings.h"

namespace kvarutil_settings {

// Byte-wise order of texts, each taken as if followed by "/": the order of the composite keys that
// begin with them, in which a commit meets section names ("A-" before "A", "A" before "A0").
inline bool beforeAsSection(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  const unsigned char endA = *a != '\0' ? static_cast<unsigned char>(*a) : KvarSettings::kSlash[0];
  const unsigned char endB = *b != '\0' ? static_cast<unsigned char>(*b) : KvarSettings::kSlash[0];
  if (endA != endB) return endA < endB;
  return *a == '\0' && *b != '\0';  // "A" and "A/B": the first is a prefix of the second
}

// Byte-wise order of texts: the order of the composite keys of one section, in which a commit meets
// its keys.
inline bool beforeAsKey(const char *a, const char *b) { return std::strcmp(a, b) < 0; }

// The children of one element that carry a given tag, sorted by the text of one of their
// attributes in the order a commit looks them up, so that its searches run over the same few
// entries and its additions go at the end. Children of one text keep their document order, and the
// first of them that is still there answers, as a walk over the children finds it. A deleted
// child's entry stays, marked, with a copy of its text. The texts of the others are the children's
// own, so an index lives only while the document changes through it alone (during one commit).
class ChildIndex {
 public:
  using Before = bool (*)(const char *, const char *);

  ChildIndex(tinyxml2::XMLElement *parent, const char *tag, const char *attribute, Before before)
      : _attribute(attribute), _before(before) {
    for (tinyxml2::XMLElement *child = parent->FirstChildElement(tag); child != nullptr;
         child = child->NextSiblingElement(tag))
      if (const char *text = child->Attribute(attribute)) _found.push_back({text, child});
    // Files this store wrote hold their sections and settings in this order already.
    const auto entryBefore = [before](const Entry &x, const Entry &y) {
      return before(x.text, y.text);
    };
    if (!std::is_sorted(_found.begin(), _found.end(), entryBefore))
      std::stable_sort(_found.begin(), _found.end(), entryBefore);
    _next.resize(_found.size());
  }

  // The first child of `parent` with tag `tag` whose `attribute` reads `text`, or null.
  static tinyxml2::XMLElement *walk(tinyxml2::XMLElement *parent, const char *tag,
                                    const char *attribute, const char *text) {
    tinyxml2::XMLElement *found = nullptr;
    walk(parent, tag, attribute, text, SIZE_MAX, found);
    return found;
  }
  // The same in `found`, looking at no more than `limit` children with tag `tag`: false when
  // those do not decide it (`found` is then null).
  static bool walk(tinyxml2::XMLElement *parent, const char *tag, const char *attribute,
                   const char *text, size_t limit, tinyxml2::XMLElement *&found) {
    found = nullptr;
    for (tinyxml2::XMLElement *child = parent->FirstChildElement(tag); child != nullptr;
         child = child->NextSiblingElement(tag)) {
      if (limit-- == 0) return false;
      const char *own = child->Attribute(attribute);
      if (own != nullptr && std::strcmp(own, text) == 0) {
        found = child;
        return true;
      }
    }
    return true;
  }

  tinyxml2::XMLElement *find(const char *text) {
    // Children found when the index was built come before those appended since.
    const size_t at = firstLive(lowerBound(_found, _foundHint, text));
    if (at < _found.size() && std::strcmp(_found[at].text, text) == 0) return _found[at].child;
    const size_t added = lowerBound(_added, _addedHint, text);
    return added < _added.size() && std::strcmp(_added[added].text, text) == 0 ? _added[added].child
                                                                               : nullptr;
  }

  // `child` was appended to the parent, and no earlier child carries its text.
  void added(tinyxml2::XMLElement *child) {
    const char *text = child->Attribute(_attribute);
    const Entry entry{text, child};
    if (_added.empty() || _before(_added.back().text, text))
      _added.push_back(entry);
    else
      _added.insert(_added.begin() + lowerBound(_added, _addedHint, text), entry);
  }

  // `child` is about to be deleted.
  void removing(tinyxml2::XMLElement *child) {
    const char *text = child->Attribute(_attribute);
    // The child deleted is mostly the first of its text that is still there, the one find() gave.
    for (size_t at = firstLive(lowerBound(_found, _foundHint, text));
         at < _found.size() && std::strcmp(_found[at].text, text) == 0; at = firstLive(at + 1)) {
      if (_found[at].child != child) continue;
      _removedTexts.emplace_back(text);
      _found[at] = {_removedTexts.back().c_str(), nullptr};
      _next[at] = at + 1;
      return;
    }
    for (size_t at = lowerBound(_added, _addedHint, text);
         at < _added.size() && std::strcmp(_added[at].text, text) == 0; ++at) {
      if (_added[at].child != child) continue;
      _added.erase(_added.begin() + at);
      return;
    }
  }

 private:
  struct Entry {
    const char *text;
    tinyxml2::XMLElement *child;  // null once deleted
  };

  // The first entry from `at` on (in _found) whose child is still there, or _found.size(): the
  // deleted entries are passed over through _next, which each pass points further on, so that
  // deleting many children of one text costs no more than walking them once.
  size_t firstLive(size_t at) {
    size_t live = at;
    while (live < _found.size() && _found[live].child == nullptr) live = _next[live];
    while (at != live) {
      const size_t next = _next[at];
      _next[at] = live;
      at = next;
    }
    return live;
  }

  // The first of `entries` whose text is not before `text`, or entries.size(). `hint` is where the
  // last search of `entries` ended and becomes where this one ends: a commit looks texts up in the
  // index's order, so the bound is mostly there or a little after it, and the search then reads
  // the few entries from there on rather than those a binary search over all of them would read,
  // each in another part of the document once it outgrows the caches. The hint only saves work:
  // the entries before it are passed over only when the one just before it is before `text`.
  size_t lowerBound(const std::vector<Entry> &entries, size_t &hint, const char *text) const {
    const Before before = _before;
    const auto isBefore = [before, text](const Entry &entry) { return before(entry.text, text); };
    // A commit's lookups mostly come after every text there: one comparison then.
    if (entries.empty() || isBefore(entries.back())) return hint = entries.size();
    size_t from = 0, to = entries.size();
    if (hint < to && (hint == 0 || isBefore(entries[hint - 1]))) {
      // From the hint on in steps that double, until an entry is not before `text`.
      from = hint;
      for (size_t step = 1; from < to; step *= 2) {
        const size_t probe = std::min(from + step, to) - 1;
        if (!isBefore(entries[probe])) {
          to = probe;
          break;
        }
        from = probe + 1;
      }
    }
    const auto bound = std::partition_point(entries.begin() + from, entries.begin() + to, isBefore);
    return hint = static_cast<size_t>(bound - entries.begin());
  }

  const char *_attribute;
  Before _before;
  std::vector<Entry> _found;              // the children when the index was built
  std::vector<size_t> _next;              // for a deleted entry of _found: a later one to look at
  std::vector<Entry> _added;              // the children appended since
  std::deque<std::string> _removedTexts;  // the texts of deleted children that are still entries
  size_t _foundHint = 0, _addedHint = 0;  // where the last search of each ended
};

}  // namespace kvarutil_settings

// The lookups of one commit: the root's sections by name and each section's settings by key. The
// first search among a set of children walks them; the root's index is built on a later search
// that its first section does not answer, a section's on the second search in a row among its
// settings (a commit takes the settings of one section one after the other). So a commit that
// touches one setting of a large section, or one setting in each of many sections, costs no more
// than those walks, and one that takes the sections of one name away one after the other, each
// the first that is left, finds each at the front and reads the sections only as it deletes them.
class __attribute__((visibility("hidden"))) KvarSettings::DocumentIndex {
  using ChildIndex = kvarutil_settings::ChildIndex;

 public:
  explicit DocumentIndex(tinyxml2::XMLElement *root) : _root(root) {}

  tinyxml2::XMLElement *section(const char *name) {
    if (!_sections) {
      tinyxml2::XMLElement *found;
      if (ChildIndex::walk(_root, kXmlTagSection, kXmlTagSectionName, name,
                           _sectionsSearched ? kShortWalk : SIZE_MAX, found)) {
        _sectionsSearched = true;
        return found;
      }
      _sections.reset(new ChildIndex(_root, kXmlTagSection, kXmlTagSectionName,
                                     kvarutil_settings::beforeAsSection));
    }
    return _sections->find(name);
  }

  tinyxml2::XMLElement *setting(tinyxml2::XMLElement *section, const char *key) {
    if (section != _current) {
      _current = section;
      const auto built = _settings.find(section);
      _currentSettings = built != _settings.end() ? built->second.get() : nullptr;
      if (_currentSettings == nullptr)
        return ChildIndex::walk(section, kXmlTagData, kXmlTagDataKey, key);
    } else if (_currentSettings == nullptr) {
      std::unique_ptr<ChildIndex> &settings = _settings[section];
      settings.reset(
          new ChildIndex(section, kXmlTagData, kXmlTagDataKey, kvarutil_settings::beforeAsKey));
      _currentSettings = settings.get();
    }
    return _currentSettings->find(key);
  }

  // The document gained or is about to lose an element found or created through this index.
  void sectionAdded(tinyxml2::XMLElement *section) {
    if (_sections) _sections->added(section);
  }
  void sectionRemoving(tinyxml2::XMLElement *section) {
    if (_sections) _sections->removing(section);
    // Its memory may go to a later element.
    _settings.erase(section);
    if (_current == section) {
      _current = nullptr;
      _currentSettings = nullptr;
    }
  }
  void settingAdded(tinyxml2::XMLElement *section, tinyxml2::XMLElement *data) {
    if (ChildIndex *settings = settingsOf(section)) settings->added(data);
  }
  void settingRemoving(tinyxml2::XMLElement *section, tinyxml2::XMLElement *data) {
    if (ChildIndex *settings = settingsOf(section)) settings->removing(data);
  }

 private:
  ChildIndex *settingsOf(tinyxml2::XMLElement *section) const {
    if (section == _current) return _currentSettings;
    const auto built = _settings.find(section);
    return built != _settings.end() ? built->second.get() : nullptr;
  }

  // The sections a search after the first looks at before the root's index is built: the first,
  // where a commit that removes the sections of one name one after the other finds each.
  static constexpr size_t kShortWalk = 1;

  tinyxml2::XMLElement *_root;
  bool _sectionsSearched = false;
  std::unique_ptr<ChildIndex> _sections;
  std::unordered_map<tinyxml2::XMLElement *, std::unique_ptr<ChildIndex>>
      _settings;                             // the sections indexed
  tinyxml2::XMLElement *_current = nullptr;  // the section searched last
  ChildIndex *_currentSettings = nullptr;    // its index, if built
};

#endif
