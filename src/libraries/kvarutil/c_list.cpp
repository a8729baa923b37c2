// SPDX-License-Identifier: MIT
#include "kvarutil/c_list.h"

#include <algorithm>
#include <cstring>

#include "kvarutil/internal/assert_internal.h"
#include "kvarutil/c_str.h"

struct kvarutil_list {
  kvarutil_list_info *info;
  kvarutil_list_entry *head;
  kvarutil_list_entry *tail;
  int32_t count;
};

// `entry` null is the end.
struct kvarutil_list_iter {
  kvarutil_list *list;
  kvarutil_list_entry *entry;
};

namespace {

// Bytes of the list's copy of `item`: the item size, else the size function's answer, else 0
// (store the item directly).
int32_t private_list_item_size(kvarutil_list *list, uint64_t item) {
  const kvarutil_list_info *info = list->info;
  if (info->item_size != 0) return info->item_size;
  return info->size_func != nullptr ? info->size_func(list, item) : 0;
}

// True when the record says the list copies items into blocks it releases with memory_free().
bool copies_by_size(const kvarutil_list_info *info) {
  return info->item_size != 0 || info->size_func != nullptr;
}

// A new unlinked entry holding `item` as the record says: the duplicate function's result, a
// tracked copy, or the item itself. Null when storage is short.
kvarutil_list_entry *private_list_make_entry(kvarutil_list *list, uint64_t item) {
  auto *entry = static_cast<kvarutil_list_entry *>(memory_allocate(sizeof(kvarutil_list_entry)));
  if (entry == nullptr) return nullptr;
  entry->item = item;
  const kvarutil_list_info *info = list->info;
  if (info->dup_func != nullptr) {
    const uint64_t copy = info->dup_func(list, item);
    if (copy != 0) {
      entry->item = copy;
      entry->owned = 1;
    }
    return entry;
  }
  const int32_t size = private_list_item_size(list, item);
  if (size == 0) return entry;
  void *block = nullptr;
  if (KVARUTIL_CHECK(size > 0) && KVARUTIL_CHECK(info->copy_func != nullptr || item != 0)) {
    block = memory_allocate(static_cast<uint64_t>(size));
  }
  if (block == nullptr) {
    memory_free(entry);
    return nullptr;
  }
  if (info->copy_func != nullptr) {
    info->copy_func(list, block, item);
  } else {
    std::memcpy(block, reinterpret_cast<const void *>(item), static_cast<size_t>(size));
  }
  entry->item = reinterpret_cast<uint64_t>(block);
  entry->owned = 1;
  return entry;
}

// Links `entry` right after `prev`, or at the front when `prev` is null.
void link_after(kvarutil_list *list, kvarutil_list_entry *prev, kvarutil_list_entry *entry) {
  kvarutil_list_entry *next = prev != nullptr ? prev->next : list->head;
  entry->prev = prev;
  entry->next = next;
  (prev != nullptr ? prev->next : list->head) = entry;
  (next != nullptr ? next->prev : list->tail) = entry;
  ++list->count;
}

// Unlinks `entry` and releases the entry itself; its item is not touched.
void unlink_entry(kvarutil_list *list, kvarutil_list_entry *entry) {
  (entry->prev != nullptr ? entry->prev->next : list->head) = entry->next;
  (entry->next != nullptr ? entry->next->prev : list->tail) = entry->prev;
  memory_free(entry);
  --list->count;
}

// Unlinks and releases `entry` with the item when the list made it.
void private_list_remove_entry(kvarutil_list *list, kvarutil_list_entry *entry) {
  const kvarutil_list_info *info = list->info;
  if (entry->owned != 0) {
    if (info->release_func != nullptr) {
      info->release_func(list, entry->item);
    } else if (copies_by_size(info)) {
      memory_free(reinterpret_cast<void *>(entry->item));
    }
  }
  unlink_entry(list, entry);
}

kvarutil_list_entry *insert_new(kvarutil_list *list, kvarutil_list_entry *prev, uint64_t item) {
  kvarutil_list_entry *entry = private_list_make_entry(list, item);
  if (entry != nullptr) link_after(list, prev, entry);
  return entry;
}

// The entry at `position`, or null outside the list.
kvarutil_list_entry *entry_at(kvarutil_list *list, int32_t position) {
  if (position < 0 || position >= list->count) return nullptr;
  kvarutil_list_entry *entry = list->head;
  for (int32_t i = 0; i < position; ++i) entry = entry->next;
  return entry;
}

bool bytes_equal(uint64_t a, uint64_t b, int32_t size) {
  if (a == 0 || b == 0) return a == b;
  return std::memcmp(reinterpret_cast<const void *>(a), reinterpret_cast<const void *>(b),
                     static_cast<size_t>(std::max(size, 0))) == 0;
}

// The equality of list_remove() and list_index().
bool matches_by_content(kvarutil_list *list, uint64_t searched, uint64_t stored) {
  const kvarutil_list_info *info = list->info;
  if (info->equal_func != nullptr) return info->equal_func(searched, stored) != 0;
  if (info->item_size != 0) return bytes_equal(searched, stored, info->item_size);
  if (info->size_func != nullptr) {
    return bytes_equal(searched, stored,
                       std::min(info->size_func(list, searched), info->size_func(list, stored)));
  }
  return searched == stored;
}

// The equality of list_find() and list_equal(): the equality function, else the words.
bool matches_by_word(const kvarutil_list_info *info, uint64_t stored, uint64_t other) {
  return info->equal_func != nullptr ? info->equal_func(stored, other) != 0 : stored == other;
}

kvarutil_list_entry *first_by_content(kvarutil_list *list, uint64_t item, int32_t *position) {
  int32_t i = 0;
  for (kvarutil_list_entry *e = list->head; e != nullptr; e = e->next, ++i) {
    if (matches_by_content(list, item, e->item)) {
      *position = i;
      return e;
    }
  }
  *position = -1;
  return nullptr;
}

uint64_t take_item(kvarutil_list *list, kvarutil_list_entry *entry) {
  if (entry == nullptr) return 0;
  const uint64_t item = entry->item;
  unlink_entry(list, entry);
  return item;
}

}  // namespace

// ---- Lists ----

extern "C" kvarutil_list *list_init(kvarutil_list_info *info) {
  if (!KVARUTIL_CHECK(info != nullptr)) return nullptr;
  auto *list = static_cast<kvarutil_list *>(memory_allocate(sizeof(kvarutil_list)));
  if (list != nullptr) list->info = info;
  return list;
}

extern "C" kvarutil_list_info *list_set_info(kvarutil_list *list, kvarutil_list_info *info) {
  if (list == nullptr || !KVARUTIL_CHECK(info != nullptr)) return nullptr;
  kvarutil_list_info *previous = list->info;
  list->info = info;
  return previous;
}

extern "C" kvarutil_list_info *list_info(kvarutil_list *list) {
  return list != nullptr ? list->info : nullptr;
}

extern "C" void list_uninit(kvarutil_list *list) {
  list_clear(list);
  memory_free(list);
}

extern "C" void list_clear(kvarutil_list *list) {
  if (list == nullptr) return;
  while (list->head != nullptr) private_list_remove_entry(list, list->head);
}

extern "C" kvarutil_list *list_dup(kvarutil_list *list) {
  if (list == nullptr) return nullptr;
  kvarutil_list *copy = list_init(list->info);
  list_append(copy, list);
  if (copy != nullptr && copy->count == list->count) return copy;
  list_uninit(copy);
  return nullptr;
}

extern "C" void list_append(kvarutil_list *list, kvarutil_list *other) {
  if (list == nullptr || other == nullptr) return;
  // Counted, so that appending a list to itself copies only what it held at the start.
  const int32_t n = other->count;
  kvarutil_list_entry *source = other->head;
  for (int32_t i = 0; i < n; ++i, source = source->next) {
    if (insert_new(list, list->tail, source->item) == nullptr) return;
  }
}

extern "C" kvarutil_list_entry *list_push(kvarutil_list *list, uint64_t item) {
  return list != nullptr ? insert_new(list, list->tail, item) : nullptr;
}

extern "C" kvarutil_list_entry *list_unshift(kvarutil_list *list, uint64_t item) {
  return list != nullptr ? insert_new(list, nullptr, item) : nullptr;
}

extern "C" uint64_t list_pop(kvarutil_list *list) {
  return list != nullptr ? take_item(list, list->tail) : 0;
}

extern "C" uint64_t list_shift(kvarutil_list *list) {
  return list != nullptr ? take_item(list, list->head) : 0;
}

extern "C" kvarutil_list_entry *list_insert_after(kvarutil_list *list, int32_t position,
                                                  uint64_t item) {
  if (list == nullptr) return nullptr;
  kvarutil_list_entry *at = entry_at(list, position);
  return insert_new(list, at != nullptr ? at : list->tail, item);
}

extern "C" kvarutil_list_entry *list_insert_before(kvarutil_list *list, int32_t position,
                                                   uint64_t item) {
  if (position > 0) return list_insert_after(list, position - 1, item);
  return list_unshift(list, item);
}

extern "C" int32_t list_remove(kvarutil_list *list, uint64_t item) {
  if (list == nullptr) return 0;
  int32_t position;
  kvarutil_list_entry *entry = first_by_content(list, item, &position);
  if (entry == nullptr) return 0;
  private_list_remove_entry(list, entry);
  return 1;
}

extern "C" kvarutil_list_entry *list_remove_entry(kvarutil_list *list, kvarutil_list_entry *entry) {
  if (list == nullptr || entry == nullptr) return nullptr;
  kvarutil_list_entry *next = entry->next;
  private_list_remove_entry(list, entry);
  return next;
}

extern "C" int32_t list_index(kvarutil_list *list, uint64_t item) {
  if (list == nullptr) return -1;
  int32_t position;
  first_by_content(list, item, &position);
  return position;
}

extern "C" kvarutil_list_iter *list_find(kvarutil_list *list, uint64_t item) {
  if (list == nullptr) return nullptr;
  kvarutil_list_entry *e = list->head;
  while (e != nullptr && !matches_by_word(list->info, e->item, item)) e = e->next;
  return list_iter_init(list, e);
}

extern "C" kvarutil_list_iter *list_at(kvarutil_list *list, int32_t position) {
  return list != nullptr ? list_iter_init(list, entry_at(list, position)) : nullptr;
}

extern "C" int32_t list_equal(kvarutil_list *a, kvarutil_list *b) {
  if (a == nullptr || b == nullptr || a->info != b->info) return 0;
  kvarutil_list_entry *x = a->head;
  kvarutil_list_entry *y = b->head;
  for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
    if (!matches_by_word(a->info, x->item, y->item)) return 0;
  }
  return x == nullptr && y == nullptr ? 1 : 0;
}

extern "C" int32_t list_count(kvarutil_list *list) { return list != nullptr ? list->count : 0; }

extern "C" int32_t list_is_empty(kvarutil_list *list) {
  return list == nullptr || list->head == nullptr ? 1 : 0;
}

extern "C" kvarutil_list_entry *list_head(kvarutil_list *list) {
  return list != nullptr ? list->head : nullptr;
}

extern "C" kvarutil_list_entry *list_tail(kvarutil_list *list) {
  return list != nullptr ? list->tail : nullptr;
}

// ---- Iterators ----

extern "C" kvarutil_list_iter *list_begin(kvarutil_list *list) {
  return list != nullptr ? list_iter_init(list, list->head) : nullptr;
}

extern "C" kvarutil_list_iter *list_end(kvarutil_list *list) {
  return list_iter_init(list, nullptr);
}

extern "C" kvarutil_list_iter *list_iter_init(kvarutil_list *list, kvarutil_list_entry *entry) {
  if (list == nullptr) return nullptr;
  auto *iter = static_cast<kvarutil_list_iter *>(memory_allocate(sizeof(kvarutil_list_iter)));
  if (iter == nullptr) return nullptr;
  iter->list = list;
  iter->entry = entry;
  return iter;
}

extern "C" int32_t list_iter_next(kvarutil_list_iter *iter) {
  if (iter == nullptr || iter->entry == nullptr) return 0;
  iter->entry = iter->entry->next;
  return iter->entry != nullptr ? 1 : 0;
}

extern "C" uint64_t list_iter_dereference(kvarutil_list_iter *iter) {
  return iter != nullptr && iter->entry != nullptr ? iter->entry->item : 0;
}

extern "C" int32_t list_iter_equal(kvarutil_list_iter *a, kvarutil_list_iter *b) {
  if (a == nullptr || b == nullptr) return 0;
  return a->list == b->list && a->entry == b->entry ? 1 : 0;
}

extern "C" int32_t list_iter_not_equal(kvarutil_list_iter *a, kvarutil_list_iter *b) {
  if (a == nullptr || b == nullptr) return 0;
  return list_iter_equal(a, b) != 0 ? 0 : 1;
}

extern "C" kvarutil_list *list_iter_list(kvarutil_list_iter *iter) {
  return iter != nullptr ? iter->list : nullptr;
}

extern "C" kvarutil_list_entry *list_iter_entry(kvarutil_list_iter *iter) {
  return iter != nullptr ? iter->entry : nullptr;
}

extern "C" void list_iter_uninit(kvarutil_list_iter *iter) { memory_free(iter); }
