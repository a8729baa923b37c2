/* SPDX-License-Identifier: MIT */
/**
 * \file
 * The flat hash map: a fixed number of buckets, each a singly linked chain of entries whose keys
 * and values are 64-bit words.
 *
 * An info record says what the words are. With the default (all zero, or a null record at
 * creation) they are plain values: integers or pointers that the map neither copies nor frees,
 * hashed as the key word itself and compared as words. With the record's flags and functions the
 * map copies keys and/or values into storage of its own, hashes and compares them by content, and
 * releases them. Every allocation is a tracked block (memory_allocate), and the map keeps a total
 * of the tracked bytes it holds (hashmap_allocated).
 *
 * The bucket count is fixed when the map is made: the map never grows or rehashes, so the caller
 * chooses a bucket count that fits the expected number of entries. Iterators walk the map in
 * bucket order, and within a bucket in insertion order; erasing through an iterator moves it on,
 * so a walk may erase as it goes. Iterators are tracked blocks counted in the map's total: release
 * each with hashmapiter_uninit() before the map. Nothing is synchronised: a map and its iterators
 * belong to one thread at a time.
 *
 * Every function accepts a null map or iterator and gives the neutral result stated with it. */
#ifndef KVARUTIL_C_HASHMAP_H
#define KVARUTIL_C_HASHMAP_H

#include <stdint.h>

#include "kvarutil/kvarutil_export.h"

KVARUTIL_EXTERN_C_BEGIN

/** The map and its iterators are opaque. */
/**@{*/
typedef struct kvarutil_hashmap kvarutil_hashmap;
typedef struct kvarutil_hashmap_iter kvarutil_hashmap_iter;
/**@}*/

/** One entry, as hashmap_insert() gives it. Read it, never write it: `key` and `value` are the
 * words the map holds (for owned keys or values, the address of the map's copy), `next` the
 * following entry of the same chain. */
typedef struct kvarutil_hashmap_entry {
  uint64_t key;                        /**< the key word */
  uint64_t value;                      /**< the value word */
  struct kvarutil_hashmap_entry *next; /**< the next entry of the chain, or null */
} kvarutil_hashmap_entry;

/** Bits of kvarutil_hashmap_info.flags. */
enum {
  HASHMAP_INFO_OWN_KEYS = 1,  /**< the map copies keys into its own storage and releases them */
  HASHMAP_INFO_OWN_VALUES = 2 /* likewise for values */
};

/** Describes the keys and values of a map. All fields zero gives plain words. A null function takes
 * the default named with it. Byte counts that the functions return are added to or taken off the
 * map's allocated total. The record must outlive every map made with it, and its hash and equality
 * functions must not change while a map uses it (the entries would sit in the wrong buckets). */
typedef struct kvarutil_hashmap_info {
  uint32_t reserved;  /**< not read by the map */
  int32_t key_size;   /**< bytes of a copied key; 0: ask key_size_func (none: 0 bytes) */
  int32_t value_size; /**< bytes of a copied value; 0: ask value_size_func (none: 0 bytes) */
  /** Bytes of a copy of this key / value, when key_size / value_size is 0. */
  /**@{*/
  int32_t (*key_size_func)(kvarutil_hashmap *map, uint64_t key);
  int32_t (*value_size_func)(kvarutil_hashmap *map, uint64_t value);
  /**@}*/
  /** Non-zero when `stored_key` (a key the map holds) equals `key`; default: the words are equal.
   */
  int32_t (*key_equal_func)(kvarutil_hashmap *map, uint64_t stored_key, uint64_t key);
  /** Hash of a key, either a caller's key or a stored one; default: the key word itself. */
  uint64_t (*hash_func)(kvarutil_hashmap *map, uint64_t key);
  /** Fill new storage from the caller's key or value; default: copy key_size/value_size bytes from
   * the address the word holds. */
  /**@{*/
  void (*key_copy_func)(kvarutil_hashmap *map, uint64_t source, void *storage);
  void (*value_copy_func)(kvarutil_hashmap *map, uint64_t source, void *storage);
  /**@}*/
  /** New storage for a copy; default: a tracked block of the key or value size. What the call adds
   * to memory_allocated() is counted in the map's total. */
  /**@{*/
  void *(*key_alloc_func)(kvarutil_hashmap *map);
  void *(*value_alloc_func)(kvarutil_hashmap *map);
  /**@}*/
  /** Called on new storage before the copy; the bytes returned are added to the total. */
  /**@{*/
  uint64_t (*key_init_func)(kvarutil_hashmap *map, void *storage);
  uint64_t (*value_init_func)(kvarutil_hashmap *map, void *storage);
  /**@}*/
  /** Called on a stored key or value before it is released; the bytes returned are taken off. */
  /**@{*/
  uint64_t (*key_fini_func)(kvarutil_hashmap *map, uint64_t stored);
  uint64_t (*value_fini_func)(kvarutil_hashmap *map, uint64_t stored);
  /**@}*/
  /** Releases a stored key or value and returns the bytes released (taken off the total);
   * default: memory_free(). */
  /**@{*/
  uint64_t (*key_release_func)(kvarutil_hashmap *map, uint64_t stored);
  uint64_t (*value_release_func)(kvarutil_hashmap *map, uint64_t stored);
  /**@}*/
  uint32_t flags; /**< HASHMAP_INFO_OWN_KEYS, HASHMAP_INFO_OWN_VALUES */
} kvarutil_hashmap_info;

/* ---- Maps ---- */

/** Returns a new empty map of `bucket_count` buckets described by `info`. With a null `info` the
 * map makes an all-zero record of its own (plain words) and releases it with the map; otherwise it
 * uses the caller's record, which must outlive the map. The caller releases the map with
 * hashmap_uninit(). A bucket count below 1, or a shortage of storage, gives null. */
KVARUTIL_API kvarutil_hashmap *hashmap_init(int32_t bucket_count, kvarutil_hashmap_info *info);

/** Releases every entry (with its owned key and value), the bucket array, an info record the map
 * made, and the map. Accepts null. */
KVARUTIL_API void hashmap_uninit(kvarutil_hashmap *map);

/** Returns a new map with the same bucket count and info record holding a copy of every entry, in
 * the same order (owned keys and values are copied again). When `map` made its own default record,
 * the duplicate makes one of its own, so it outlives `map`. The caller owns the result; null for a
 * null map or a shortage of storage. */
KVARUTIL_API kvarutil_hashmap *hashmap_duplicate(kvarutil_hashmap *map);

/** Inserts `key` with `value`, or, when an equal key is present, replaces that entry's value (an
 * owned old value is released, the new one copied; the stored key is kept). Returns the entry now
 * holding the key; it stays the map's. A new entry goes at the end of its bucket's chain. Null for
 * a null map or when storage for a new entry, key or value is short (the map is then unchanged). */
KVARUTIL_API kvarutil_hashmap_entry *hashmap_insert(kvarutil_hashmap *map, uint64_t key,
                                                    uint64_t value);

/** Removes and releases the entry whose key equals `key`; a missing key changes nothing. */
KVARUTIL_API void hashmap_remove(kvarutil_hashmap *map, uint64_t key);

/** Removes and releases the entry `iter` stands at and moves `iter` to the entry that followed it
 * (the next of its chain, or the head of the next non-empty bucket, or the end). An iterator at the
 * end, or one of another map, changes nothing. */
KVARUTIL_API void hashmap_erase(kvarutil_hashmap *map, kvarutil_hashmap_iter *iter);

/** Returns a new iterator at the entry whose key equals `key`, or a new end iterator when there is
 * none. Release it with hashmapiter_uninit(). Null for a null map or a shortage of storage. */
KVARUTIL_API kvarutil_hashmap_iter *hashmap_find(kvarutil_hashmap *map, uint64_t key);

/** 1 when an entry's key equals `key`, else 0 (0 for a null map). */
KVARUTIL_API int32_t hashmap_has(kvarutil_hashmap *map, uint64_t key);

/** Releases every entry (with its owned key and value); the count becomes 0. */
KVARUTIL_API void hashmap_clear(kvarutil_hashmap *map);

/** Number of entries; 0 for a null map. */
KVARUTIL_API int32_t hashmap_count(kvarutil_hashmap *map);

/** The bucket count fixed at creation; 0 for a null map. Two names, one function. */
/**@{*/
KVARUTIL_API int32_t hashmap_bucket_count(kvarutil_hashmap *map);
KVARUTIL_API int32_t hashmap_bucketCount(kvarutil_hashmap *map);
/**@}*/

/** The info record in use (the map's own default record when it made one); null for a null map. */
KVARUTIL_API kvarutil_hashmap_info *hashmap_info(kvarutil_hashmap *map);

/** Tracked bytes the map holds, size headers included: its record and buckets (and its own info
 * record), every entry, owned key and value storage with what the initialisers reported, and every
 * live iterator. For a null map, the library-wide memory_allocated(). */
KVARUTIL_API uint64_t hashmap_allocated(kvarutil_hashmap *map);

/* ---- Iterators ----
 * Each function that makes an iterator gives a new one that the caller releases with
 * hashmapiter_uninit(), or null for a null argument or a shortage of storage. An iterator whose
 * entry is erased other than through itself must not be used again. */

/** New iterator at the first entry (the end for an empty map). Two names, one function. */
/**@{*/
KVARUTIL_API kvarutil_hashmap_iter *hashmap_begin(kvarutil_hashmap *map);
KVARUTIL_API kvarutil_hashmap_iter *hashmapiter_init(kvarutil_hashmap *map);
/**@}*/

/** New end iterator. */
KVARUTIL_API kvarutil_hashmap_iter *hashmap_end(kvarutil_hashmap *map);

/** New iterator at the position of `iter`, counted on the same map. */
KVARUTIL_API kvarutil_hashmap_iter *hashmapiter_init_from(kvarutil_hashmap_iter *iter);

/** New iterator at `entry`, or the end iterator when `entry` is not in the map's chain for its key.
 */
KVARUTIL_API kvarutil_hashmap_iter *hashmapiter_init_from_entry(kvarutil_hashmap *map,
                                                                kvarutil_hashmap_entry *entry);

/** Moves to the next entry: 1 when it reached one, 0 when it reached (or was at) the end. */
KVARUTIL_API int32_t hashmapiter_next(kvarutil_hashmap_iter *iter);

/** The current entry's key word / value word; 0 at the end or for null. */
/**@{*/
KVARUTIL_API uint64_t hashmapiter_key(kvarutil_hashmap_iter *iter);
KVARUTIL_API uint64_t hashmapiter_dereference(kvarutil_hashmap_iter *iter);
/**@}*/

/** 1 when both iterators belong to one map and are both at the end or at the same position;
 * hashmapiter_not_equal() gives the opposite. Both give 0 when either iterator is null. */
/**@{*/
KVARUTIL_API int32_t hashmapiter_equal(kvarutil_hashmap_iter *a, kvarutil_hashmap_iter *b);
KVARUTIL_API int32_t hashmapiter_not_equal(kvarutil_hashmap_iter *a, kvarutil_hashmap_iter *b);
/**@}*/

/** 1 at the end (and for null), else 0. */
KVARUTIL_API int32_t hashmapiter_is_end(kvarutil_hashmap_iter *iter);

/** The iterator's map; null for null. */
KVARUTIL_API kvarutil_hashmap *hashmapiter_hashmap(kvarutil_hashmap_iter *iter);

/** Releases the iterator; its bytes are taken off its map's total, so release it before the map.
 * Accepts null. */
KVARUTIL_API void hashmapiter_uninit(kvarutil_hashmap_iter *iter);

KVARUTIL_EXTERN_C_END

#endif
