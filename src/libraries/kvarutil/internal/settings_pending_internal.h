// SPDX-License-Identifier: MIT
/// \file
/// The pending changes of a KvarSettings object: its sets and, apart, its removals, each composite
/// key ("name/key") to a value, in byte-wise order of the keys. Not installed; KvarSettings.cpp
/// alone includes it.
///
/// The divisions of this unit, in order: the tests of composite keys that the snapshot and the
/// class share (a usable name or key, a section's prefix); the pending changes, a sorted run with a
/// tree beside it.
#ifndef KVARUTIL_SETTINGS_PENDING_INTERNAL_H
#define KVARUTIL_SETTINGS_PENDING_INTERNAL_H

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "kvarutil/KvarSettings.h"

namespace kvarutil_settings {

// A name or key that can be part of a composite key: not empty, no separator.
inline bool isUsableName(std::string_view text) {
  return !text.empty() && text.find(KvarSettings::kSlash[0]) == std::string_view::npos;
}
inline bool isUsableName(const char *text) {
  return text != nullptr && isUsableName(std::string_view(text));
}

// The settings whose composite key begins with `prefix` ("name/") are contiguous and start at the
// lower bound of `prefix`; this tells where they end.
inline bool hasPrefix(const char *composite, const std::string &prefix) {
  return std::strncmp(composite, prefix.c_str(), prefix.size()) == 0;
}

}  // namespace kvarutil_settings

// Pending changes, composite key to value in byte-wise order of the keys. Changes come mostly in
// key order (an import, a program that sets one section after the other): those are appended to a
// sorted run without a search and without a block of memory of their own; the others go into a
// tree beside it. A key is in one of the two at most. A change taken back stays in the run as a
// mark until the run is cleared, so that the run never moves; the same key set again takes its
// place again. Every operation costs a search in the run and one in the tree, iterations a merge of
// both in key order.
class __attribute__((visibility("hidden"))) KvarSettings::Pending {
 public:
  bool empty() const { return _live == 0 && _tree.empty(); }
  void clear() {
    _run.clear();
    _tree.clear();
    _live = 0;
  }

  // The value of `key`, or null.
  const std::string *find(const std::string &key) const {
    const auto at = runBound(key);
    if (at != _run.end() && at->key == key) return at->live ? &at->value : nullptr;
    const auto found = _tree.find(key);
    return found != _tree.end() ? &found->second : nullptr;
  }

  // Sets `key` to `value`, in its place when it is there.
  void set(std::string key, std::string value) {
    if ((_run.empty() || _run.back().key < key) && (_tree.empty() || _tree.rbegin()->first < key)) {
      _run.push_back({std::move(key), std::move(value), true});
      ++_live;
      return;
    }
    const auto at = runBound(key);
    if (at != _run.end() && at->key == key) {
      if (!at->live) ++_live;
      at->live = true;
      at->value = std::move(value);
      return;
    }
    _tree.insert_or_assign(std::move(key), std::move(value));
  }

  // Takes `key` out, moving its value to `value`; false when it is not there.
  bool take(const std::string &key, std::string &value) {
    const auto at = runBound(key);
    if (at != _run.end() && at->key == key) {
      if (!at->live) return false;
      value = std::move(at->value);
      kill(*at);
      return true;
    }
    const auto found = _tree.find(key);
    if (found == _tree.end()) return false;
    value = std::move(found->second);
    _tree.erase(found);
    return true;
  }

  // Calls `visit(key, value)` for every change whose key begins with `prefix`, in key order.
  template <typename Visit>
  void forEach(const std::string &prefix, Visit visit) const {
    merge(*this, prefix, [&visit](const Entry *entry, Tree::const_iterator node) {
      if (entry != nullptr) {
        visit(entry->key, entry->value);
        return node;
      }
      visit(node->first, node->second);
      return std::next(node);
    });
  }

  // Takes out every change whose key begins with `prefix`, in key order, handing each to
  // `take(key, value)` with its value to be moved.
  template <typename Take>
  void takeEach(const std::string &prefix, Take take) {
    merge(*this, prefix, [this, &take](Entry *entry, Tree::iterator node) {
      if (entry == nullptr) {
        take(node->first, std::move(node->second));
        return _tree.erase(node);
      }
      take(entry->key, std::move(entry->value));
      kill(*entry);
      return node;
    });
  }

 private:
  struct Entry {
    std::string key;
    std::string value;
    bool live;  // false: taken out
  };
  using Run = std::deque<Entry>;  // grows in blocks, none of them ever moved or copied
  using Tree = std::map<std::string, std::string, std::less<>>;

  Run::const_iterator runBound(const std::string &key) const {
    // Keys mostly come after every key there: one comparison then.
    if (_run.empty() || _run.back().key < key) return _run.end();
    return std::lower_bound(_run.begin(), _run.end(), key,
                            [](const Entry &entry, const std::string &k) { return entry.key < k; });
  }
  Run::iterator runBound(const std::string &key) {
    const Run::const_iterator at = static_cast<const Pending &>(*this).runBound(key);
    return _run.begin() + (at - _run.cbegin());
  }

  void kill(Entry &entry) {
    entry.live = false;
    entry.value = std::string();
    --_live;
  }

  // The merge of both parts over the keys that begin with `prefix`, in key order: `step(entry,
  // node)` is given the next change, a run entry (node then only marks the tree's place) or, with
  // a null entry, the tree's node, and gives the tree's place after it (`node` itself after a run
  // entry). `self` is *this, const or not.
  template <typename Self, typename Step>
  static void merge(Self &self, const std::string &prefix, Step step) {
    auto entry = self.runBound(prefix);
    auto node = self._tree.lower_bound(prefix);
    for (;;) {
      while (entry != self._run.end() && !entry->live &&
             kvarutil_settings::hasPrefix(entry->key.c_str(), prefix))
        ++entry;
      const bool inRun =
          entry != self._run.end() && kvarutil_settings::hasPrefix(entry->key.c_str(), prefix);
      const bool inTree =
          node != self._tree.end() && kvarutil_settings::hasPrefix(node->first.c_str(), prefix);
      if (!inRun && !inTree) return;
      if (inRun && (!inTree || entry->key < node->first)) {
        node = step(&*entry, node);
        ++entry;
      } else {
        node = step(nullptr, node);
      }
    }
  }

  Run _run;          // sorted, each key once
  Tree _tree;        // the changes that came out of order
  size_t _live = 0;  // the entries of the run that are not taken out
};

#endif
