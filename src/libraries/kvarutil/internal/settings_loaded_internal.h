// SPDX-License-Identifier: MIT
/// \file
/// The snapshot of what a KvarSettings object last read: the settings of the document as parsed,
/// composite key to value in byte-wise order, the notes by which changes made to the document
/// before the snapshot is taken leave it as the read found it, and the text of a read whose
/// settings came from the check's pass until the document is parsed from it. Not installed;
/// KvarSettings.cpp alone includes it.
///
/// The divisions of this unit, in order: the note that marks an element created after the read;
/// the snapshot, with its lookups, then the notes of changes made before it is taken, then the
/// text kept for the document.
#ifndef KVARUTIL_SETTINGS_LOADED_INTERNAL_H
#define KVARUTIL_SETTINGS_LOADED_INTERNAL_H

#include <tinyxml2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "kvarutil/KvarSettings.h"
#include "kvarutil/internal/settings_pending_internal.h"
#include "kvarutil/internal/settings_xml_internal.h"

namespace kvarutil_settings {

// The note an element created after the read carries: this address.
inline char kCreatedMark;

}  // namespace kvarutil_settings

// The settings read from the document: composite key to value, in byte-wise composite-key order.
// The texts of all settings share one buffer, so that reading a file of many settings costs a few
// allocations rather than several per setting.
class __attribute__((visibility("hidden"))) KvarSettings::LoadedSettings {
 public:
  // Empties the snapshot and gives its memory back, so that a save's read again does not hold the
  // texts of the read before it beside its own.
  void clear() {
    std::string().swap(_text);
    std::vector<Entry>().swap(_entries);
    _kept.clear();
    std::string().swap(_unparsed);
  }
  bool empty() const { return _entries.empty(); }
  size_t size() const { return _entries.size(); }
  const char *key(size_t i) const { return _text.data() + _entries[i].key; }
  const char *value(size_t i) const { return _text.data() + _entries[i].value; }

  // Makes room for settings of `bytes` in all (names, keys and values), as a hint.
  void reserve(size_t bytes) { _text.reserve(bytes); }
  // Adds a setting; lookups see the settings added since the last sort() only after the next one.
  void add(std::string_view name, std::string_view key, std::string_view value) {
    const size_t at = _text.size();
    _text.append(name).append(kSlash).append(key).push_back('\0');
    _entries.push_back({at, _text.size()});
    _text.append(value).push_back('\0');
  }

  // Orders the settings by composite key; of several with one composite key, the one added first
  // stays.
  void sort() {
    const auto less = [this](const Entry &a, const Entry &b) {
      return std::strcmp(text(a), text(b)) < 0;
    };
    const auto same = [this](const Entry &a, const Entry &b) {
      return std::strcmp(text(a), text(b)) == 0;
    };
    // Files written here are in key order already.
    if (!std::is_sorted(_entries.begin(), _entries.end(), less))
      std::stable_sort(_entries.begin(), _entries.end(), less);
    _entries.erase(std::unique(_entries.begin(), _entries.end(), same), _entries.end());
  }

  // The first setting whose composite key is not less than `composite`, or size().
  size_t lowerBound(const char *composite) const {
    const auto less = [this](const Entry &e, const char *wanted) {
      return std::strcmp(text(e), wanted) < 0;
    };
    return static_cast<size_t>(std::lower_bound(_entries.begin(), _entries.end(), composite, less) -
                               _entries.begin());
  }

  // The setting `composite`, or size().
  size_t find(const char *composite) const {
    const size_t at = lowerBound(composite);
    return at < size() && std::strcmp(key(at), composite) == 0 ? at : size();
  }

  // ---- Changes made before the document's settings are taken over ----
  // A save changes the document it has just read, and the settings are usually never asked for
  // afterwards; so instead of taking them all over first, the changes note what the read found in
  // the elements they touch, and the document as read is seen through those notes. An element
  // carries its note (in its user data) until the document is cleared, which clear() follows.

  // `data` was created after the read.
  static void created(tinyxml2::XMLElement *data) {
    data->SetUserData(&kvarutil_settings::kCreatedMark);
  }
  // The value of `data` is about to be replaced.
  void replacing(tinyxml2::XMLElement *data) {
    if (data->GetUserData() != nullptr)
      return;  // created since, or its first value is kept already
    std::string joined;
    _kept.emplace_back(kvarutil_settings_xml::valueOf(data, joined));
    data->SetUserData(&_kept.back());
  }
  // `data`, the first setting `key` of section `name`, is about to be deleted: added now, it stays
  // ahead of the later settings of its composite key.
  void deleting(const char *name, const char *key, const tinyxml2::XMLElement *data) {
    std::string joined;
    if (kvarutil_settings::isUsableName(name) && kvarutil_settings::isUsableName(key))
      if (const char *value = readValue(data, joined)) add(name, key, value);
  }
  // What the read found in `data`, or null when it was created since. May point into `joined`.
  static const char *readValue(const tinyxml2::XMLElement *data, std::string &joined) {
    const void *note = data->GetUserData();
    if (note == &kvarutil_settings::kCreatedMark) return nullptr;
    return note != nullptr ? static_cast<const std::string *>(note)->c_str()
                           : kvarutil_settings_xml::valueOf(data, joined);
  }

  // ---- The text kept for the document ----
  // A read that took the settings from the check's pass parses no document: it keeps the checked
  // text, and the document is parsed from it when first needed. While it is kept, the document is
  // empty and the settings here are those of the text as read.

  // Keeps `text`, which holds a root element (so it is not empty).
  void keepUnparsed(std::string &&text) { _unparsed = std::move(text); }
  bool holdsUnparsed() const { return !_unparsed.empty(); }
  // The kept text, which is no longer kept.
  std::string takeUnparsed() {
    std::string text;
    text.swap(_unparsed);
    return text;
  }

 private:
  struct Entry {
    size_t key;    // offset of the composite key in _text
    size_t value;  // offset of the value
  };
  const char *text(const Entry &e) const { return _text.data() + e.key; }

  std::string _text;  // per setting: the composite key, a NUL, the value, a NUL
  std::vector<Entry> _entries;
  std::deque<std::string> _kept;  // the values read of the elements changed since
  std::string _unparsed;          // the text of the document still to be parsed, or empty
};

#endif
