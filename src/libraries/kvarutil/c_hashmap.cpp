// SPDX-License-Identifier: MIT
#include "kvarutil/c_hashmap.h"

#include <cstring>

#include "kvarutil/internal/assert_internal.h"
#include "kvarutil/c_str.h"

// Bit of kvarutil_hashmap::flags: the map made its info record and releases it with itself.
static constexpr uint32_t kOwnInfo = 1;

// kvarutil_hashmap::word_mask of a map whose lookups go through the general walk.
static constexpr uint64_t kNoWordMask = ~uint64_t{0};

struct kvarutil_hashmap {
  kvarutil_hashmap_entry **buckets;
  int32_t bucket_count;
  int32_t count;
  kvarutil_hashmap_info *info;
  uint32_t flags;
  uint64_t allocated;
  // Bucket count - 1 when the keys are plain words (no hash or equality function) and the bucket
  // count is a power of two: the bucket index is then key & mask, equal to the modulo, and a lookup
  // makes no call. kNoWordMask otherwise.
  uint64_t word_mask;
};

// `link` is the pointer that holds the current entry: a bucket slot or the previous entry's next
// field. At the end, bucket is the bucket count and link is null.
struct kvarutil_hashmap_iter {
  int32_t bucket;
  kvarutil_hashmap_entry **link;
  kvarutil_hashmap *map;
};

namespace {

// The fields of the info record that describe one side of an entry (its key or its value), so that
// keys and values are stored and released by the same code.
struct Side {
  uint32_t own_flag;
  int32_t size;
  int32_t (*size_func)(kvarutil_hashmap *, uint64_t);
  void (*copy_func)(kvarutil_hashmap *, uint64_t, void *);
  void *(*alloc_func)(kvarutil_hashmap *);
  uint64_t (*init_func)(kvarutil_hashmap *, void *);
  uint64_t (*fini_func)(kvarutil_hashmap *, uint64_t);
  uint64_t (*release_func)(kvarutil_hashmap *, uint64_t);
};

Side key_side(const kvarutil_hashmap_info &info) {
  return {HASHMAP_INFO_OWN_KEYS, info.key_size,      info.key_size_func, info.key_copy_func,
          info.key_alloc_func,   info.key_init_func, info.key_fini_func, info.key_release_func};
}

Side value_side(const kvarutil_hashmap_info &info) {
  return {HASHMAP_INFO_OWN_VALUES, info.value_size,        info.value_size_func,
          info.value_copy_func,    info.value_alloc_func,  info.value_init_func,
          info.value_fini_func,    info.value_release_func};
}

// A tracked block whose bytes (header included) are added to the map's total.
void *counted_allocate(kvarutil_hashmap *map, uint64_t size) {
  const uint64_t before = memory_allocated();
  void *block = memory_allocate(size);
  map->allocated += memory_allocated() - before;
  return block;
}

void counted_free(kvarutil_hashmap *map, void *block) { map->allocated -= memory_free(block); }

uint64_t private_hashmap_hash(kvarutil_hashmap *map, uint64_t key) {
  return map->info->hash_func != nullptr ? map->info->hash_func(map, key) : key;
}

bool private_hashmap_keys_equal(kvarutil_hashmap *map, uint64_t stored_key, uint64_t key) {
  return map->info->key_equal_func != nullptr ? map->info->key_equal_func(map, stored_key, key) != 0
                                              : stored_key == key;
}

int32_t bucket_of(const kvarutil_hashmap *map, uint64_t hash) {
  return static_cast<int32_t>(hash % static_cast<uint64_t>(map->bucket_count));
}

// The pointer that holds the entry whose key equals `key`, or the null pointer at the end of the
// key's chain when there is none, found through the info record's hash and equality functions.
[[gnu::noinline]] kvarutil_hashmap_entry **find_link_by_functions(kvarutil_hashmap *map,
                                                                  uint64_t key, int32_t *bucket) {
  *bucket = bucket_of(map, private_hashmap_hash(map, key));
  kvarutil_hashmap_entry **link = &map->buckets[*bucket];
  while (*link != nullptr && !private_hashmap_keys_equal(map, (*link)->key, key))
    link = &(*link)->next;
  return link;
}

// As find_link_by_functions(). A map with a word mask takes a walk that reads two fields of the map
// and makes no call: a lookup that short lets the processor overlap the cache misses of consecutive
// lookups, which is most of their cost in a large map.
kvarutil_hashmap_entry **find_link(kvarutil_hashmap *map, uint64_t key, int32_t *bucket) {
  const uint64_t mask = map->word_mask;
  if (mask == kNoWordMask) return find_link_by_functions(map, key, bucket);
  *bucket = static_cast<int32_t>(key & mask);
  kvarutil_hashmap_entry **link = &map->buckets[*bucket];
  while (*link != nullptr && (*link)->key != key) link = &(*link)->next;
  return link;
}

// Releases a stored key or value that the map owns; a plain word, or an owned slot that holds
// nothing yet, is left alone.
void release_word(kvarutil_hashmap *map, const Side &side, uint64_t stored) {
  if ((map->info->flags & side.own_flag) == 0 || stored == 0) return;
  if (side.fini_func != nullptr) map->allocated -= side.fini_func(map, stored);
  void *storage = reinterpret_cast<void *>(stored);
  map->allocated -=
      side.release_func != nullptr ? side.release_func(map, stored) : memory_free(storage);
}

// Stores `word` into `slot` (an entry's key or value field), as the map's own copy when the side is
// owned; an owned word already there is released after the copy is made. False when the copy could
// not be made (the slot is then unchanged).
bool store_word(kvarutil_hashmap *map, const Side &side, uint64_t *slot, uint64_t word) {
  if ((map->info->flags & side.own_flag) == 0) {
    *slot = word;
    return true;
  }
  const int32_t size = side.size != 0              ? side.size
                       : side.size_func != nullptr ? side.size_func(map, word)
                                                   : 0;
  if (!KVARUTIL_CHECK(size >= 0)) return false;
  if (!KVARUTIL_CHECK(side.copy_func != nullptr || size == 0 || word != 0)) return false;
  const uint64_t before = memory_allocated();
  void *storage = side.alloc_func != nullptr ? side.alloc_func(map)
                                             : memory_allocate(static_cast<uint64_t>(size));
  map->allocated += memory_allocated() - before;
  if (storage == nullptr) return false;
  if (side.init_func != nullptr) map->allocated += side.init_func(map, storage);
  if (side.copy_func != nullptr) {
    side.copy_func(map, word, storage);
  } else if (size > 0) {
    std::memcpy(storage, reinterpret_cast<const void *>(word), static_cast<size_t>(size));
  }
  release_word(map, side, *slot);
  *slot = reinterpret_cast<uint64_t>(storage);
  return true;
}

bool private_hashmap_set_key(kvarutil_hashmap *map, kvarutil_hashmap_entry *entry, uint64_t key) {
  return store_word(map, key_side(*map->info), &entry->key, key);
}

bool private_hashmap_set_val(kvarutil_hashmap *map, kvarutil_hashmap_entry *entry, uint64_t value) {
  return store_word(map, value_side(*map->info), &entry->value, value);
}

// Releases an unlinked entry with its owned key and value.
void private_memory_free_entry(kvarutil_hashmap *map, kvarutil_hashmap_entry *entry) {
  release_word(map, key_side(*map->info), entry->key);
  release_word(map, value_side(*map->info), entry->value);
  counted_free(map, entry);
}

// Unlinks the entry held by `link` and releases it.
void unlink_entry(kvarutil_hashmap *map, kvarutil_hashmap_entry **link) {
  kvarutil_hashmap_entry *entry = *link;
  *link = entry->next;
  private_memory_free_entry(map, entry);
  --map->count;
}

// Puts the iterator at the head of the first non-empty bucket from `from` on, or at the end.
void settle(kvarutil_hashmap_iter *iter, int32_t from) {
  kvarutil_hashmap *map = iter->map;
  for (int32_t b = from; b < map->bucket_count; ++b) {
    if (map->buckets[b] != nullptr) {
      iter->bucket = b;
      iter->link = &map->buckets[b];
      return;
    }
  }
  iter->bucket = map->bucket_count;
  iter->link = nullptr;
}

kvarutil_hashmap_iter *private_hashmapiter_full_init(kvarutil_hashmap *map, int32_t bucket,
                                                     kvarutil_hashmap_entry **link) {
  auto *iter =
      static_cast<kvarutil_hashmap_iter *>(counted_allocate(map, sizeof(kvarutil_hashmap_iter)));
  if (iter == nullptr) return nullptr;
  iter->map = map;
  iter->bucket = bucket;
  iter->link = link;
  return iter;
}

kvarutil_hashmap_iter *make_end(kvarutil_hashmap *map) {
  return private_hashmapiter_full_init(map, map->bucket_count, nullptr);
}

bool at_end(const kvarutil_hashmap_iter *iter) { return iter->bucket >= iter->map->bucket_count; }

}  // namespace

// ---- Maps ----

extern "C" kvarutil_hashmap *hashmap_init(int32_t bucket_count, kvarutil_hashmap_info *info) {
  if (!KVARUTIL_CHECK(bucket_count >= 1)) return nullptr;
  const uint64_t before = memory_allocated();
  auto *map = static_cast<kvarutil_hashmap *>(memory_allocate(sizeof(kvarutil_hashmap)));
  if (map == nullptr) return nullptr;
  map->buckets = static_cast<kvarutil_hashmap_entry **>(
      memory_allocate(static_cast<uint64_t>(bucket_count) * sizeof(kvarutil_hashmap_entry *)));
  if (map->buckets != nullptr && info == nullptr) {
    info = static_cast<kvarutil_hashmap_info *>(memory_allocate(sizeof(kvarutil_hashmap_info)));
    map->flags |= kOwnInfo;
  }
  if (map->buckets == nullptr || info == nullptr) {
    memory_free(map->buckets);
    memory_free(map);
    return nullptr;
  }
  map->bucket_count = bucket_count;
  map->info = info;
  const bool power_of_two = (bucket_count & (bucket_count - 1)) == 0;
  const bool word_keys = info->hash_func == nullptr && info->key_equal_func == nullptr;
  map->word_mask =
      power_of_two && word_keys ? static_cast<uint64_t>(bucket_count - 1) : kNoWordMask;
  map->allocated = memory_allocated() - before;
  return map;
}

extern "C" void hashmap_uninit(kvarutil_hashmap *map) {
  if (map == nullptr) return;
  hashmap_clear(map);
  memory_free(map->buckets);
  if ((map->flags & kOwnInfo) != 0) memory_free(map->info);
  memory_free(map);
}

extern "C" kvarutil_hashmap *hashmap_duplicate(kvarutil_hashmap *map) {
  if (map == nullptr) return nullptr;
  kvarutil_hashmap *copy =
      hashmap_init(map->bucket_count, (map->flags & kOwnInfo) != 0 ? nullptr : map->info);
  kvarutil_hashmap_iter *iter = copy != nullptr ? hashmap_begin(map) : nullptr;
  bool complete = iter != nullptr;
  for (; complete && !at_end(iter); hashmapiter_next(iter)) {
    complete = hashmap_insert(copy, (*iter->link)->key, (*iter->link)->value) != nullptr;
  }
  hashmapiter_uninit(iter);
  if (complete) return copy;
  hashmap_uninit(copy);
  return nullptr;
}

extern "C" kvarutil_hashmap_entry *hashmap_insert(kvarutil_hashmap *map, uint64_t key,
                                                  uint64_t value) {
  if (map == nullptr) return nullptr;
  int32_t bucket;
  kvarutil_hashmap_entry **link = find_link(map, key, &bucket);
  if (*link != nullptr) return private_hashmap_set_val(map, *link, value) ? *link : nullptr;

  auto *entry =
      static_cast<kvarutil_hashmap_entry *>(counted_allocate(map, sizeof(kvarutil_hashmap_entry)));
  if (entry == nullptr) return nullptr;
  if (!private_hashmap_set_key(map, entry, key) || !private_hashmap_set_val(map, entry, value)) {
    private_memory_free_entry(map, entry);
    return nullptr;
  }
  *link = entry;
  ++map->count;
  return entry;
}

extern "C" void hashmap_remove(kvarutil_hashmap *map, uint64_t key) {
  if (map == nullptr) return;
  int32_t bucket;
  kvarutil_hashmap_entry **link = find_link(map, key, &bucket);
  if (*link != nullptr) unlink_entry(map, link);
}

extern "C" void hashmap_erase(kvarutil_hashmap *map, kvarutil_hashmap_iter *iter) {
  if (map == nullptr || iter == nullptr) return;
  if (!KVARUTIL_CHECK(iter->map == map)) return;
  if (at_end(iter)) return;
  unlink_entry(map, iter->link);
  if (*iter->link == nullptr) settle(iter, iter->bucket + 1);
}

extern "C" kvarutil_hashmap_iter *hashmap_find(kvarutil_hashmap *map, uint64_t key) {
  if (map == nullptr) return nullptr;
  int32_t bucket;
  kvarutil_hashmap_entry **link = find_link(map, key, &bucket);
  return *link != nullptr ? private_hashmapiter_full_init(map, bucket, link) : make_end(map);
}

// Same answer as comparing hashmap_find() with hashmap_end(), without making the two iterators.
extern "C" int32_t hashmap_has(kvarutil_hashmap *map, uint64_t key) {
  if (map == nullptr) return 0;
  int32_t bucket;
  return *find_link(map, key, &bucket) != nullptr ? 1 : 0;
}

extern "C" void hashmap_clear(kvarutil_hashmap *map) {
  if (map == nullptr) return;
  for (int32_t b = 0; b < map->bucket_count; ++b) {
    while (map->buckets[b] != nullptr) unlink_entry(map, &map->buckets[b]);
  }
}

extern "C" int32_t hashmap_count(kvarutil_hashmap *map) { return map != nullptr ? map->count : 0; }

extern "C" int32_t hashmap_bucket_count(kvarutil_hashmap *map) {
  return map != nullptr ? map->bucket_count : 0;
}

extern "C" int32_t hashmap_bucketCount(kvarutil_hashmap *map) { return hashmap_bucket_count(map); }

extern "C" kvarutil_hashmap_info *hashmap_info(kvarutil_hashmap *map) {
  return map != nullptr ? map->info : nullptr;
}

extern "C" uint64_t hashmap_allocated(kvarutil_hashmap *map) {
  return map != nullptr ? map->allocated : memory_allocated();
}

// ---- Iterators ----

extern "C" kvarutil_hashmap_iter *hashmap_begin(kvarutil_hashmap *map) {
  kvarutil_hashmap_iter *iter = hashmap_end(map);
  if (iter != nullptr) settle(iter, 0);
  return iter;
}

extern "C" kvarutil_hashmap_iter *hashmapiter_init(kvarutil_hashmap *map) {
  return hashmap_begin(map);
}

extern "C" kvarutil_hashmap_iter *hashmap_end(kvarutil_hashmap *map) {
  return map != nullptr ? make_end(map) : nullptr;
}

extern "C" kvarutil_hashmap_iter *hashmapiter_init_from(kvarutil_hashmap_iter *iter) {
  return iter != nullptr ? private_hashmapiter_full_init(iter->map, iter->bucket, iter->link)
                         : nullptr;
}

extern "C" kvarutil_hashmap_iter *hashmapiter_init_from_entry(kvarutil_hashmap *map,
                                                              kvarutil_hashmap_entry *entry) {
  if (map == nullptr) return nullptr;
  if (entry == nullptr) return make_end(map);
  const int32_t bucket = bucket_of(map, private_hashmap_hash(map, entry->key));
  kvarutil_hashmap_entry **link = &map->buckets[bucket];
  while (*link != nullptr && *link != entry) link = &(*link)->next;
  return *link != nullptr ? private_hashmapiter_full_init(map, bucket, link) : make_end(map);
}

extern "C" int32_t hashmapiter_next(kvarutil_hashmap_iter *iter) {
  if (iter == nullptr || at_end(iter)) return 0;
  kvarutil_hashmap_entry *entry = *iter->link;
  if (entry->next != nullptr) {
    iter->link = &entry->next;
    return 1;
  }
  settle(iter, iter->bucket + 1);
  return at_end(iter) ? 0 : 1;
}

extern "C" uint64_t hashmapiter_key(kvarutil_hashmap_iter *iter) {
  return iter != nullptr && !at_end(iter) ? (*iter->link)->key : 0;
}

extern "C" uint64_t hashmapiter_dereference(kvarutil_hashmap_iter *iter) {
  return iter != nullptr && !at_end(iter) ? (*iter->link)->value : 0;
}

extern "C" int32_t hashmapiter_equal(kvarutil_hashmap_iter *a, kvarutil_hashmap_iter *b) {
  if (a == nullptr || b == nullptr || a->map != b->map) return 0;
  if (at_end(a) || at_end(b)) return at_end(a) && at_end(b) ? 1 : 0;
  return a->bucket == b->bucket && a->link == b->link ? 1 : 0;
}

extern "C" int32_t hashmapiter_not_equal(kvarutil_hashmap_iter *a, kvarutil_hashmap_iter *b) {
  if (a == nullptr || b == nullptr) return 0;
  return hashmapiter_equal(a, b) != 0 ? 0 : 1;
}

extern "C" int32_t hashmapiter_is_end(kvarutil_hashmap_iter *iter) {
  return iter == nullptr || at_end(iter) ? 1 : 0;
}

extern "C" kvarutil_hashmap *hashmapiter_hashmap(kvarutil_hashmap_iter *iter) {
  return iter != nullptr ? iter->map : nullptr;
}

extern "C" void hashmapiter_uninit(kvarutil_hashmap_iter *iter) {
  if (iter != nullptr) counted_free(iter->map, iter);
}
