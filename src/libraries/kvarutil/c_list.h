/* SPDX-License-Identifier: MIT */
/**
 * \file
 * The flat list: a doubly linked list of entries, each holding one item (a 64-bit word).
 *
 * An info record, shared and never released by the list, says how items are stored. With no
 * duplicate function, no item size and no size function, items are stored directly: the word
 * itself, a plain value or a pointer the list does not own. Otherwise the list stores its own copy:
 * what the duplicate function returns, or a tracked block of the item size (or of the size
 * function's result) filled from the address the item word holds. The list owns the copies it made
 * and releases them with the release function or, lacking one, with memory_free() when the record
 * has an item size or a size function. An item stored directly belongs to the caller and is never
 * released by the list. Items that list_pop() and list_shift() give back pass to the caller.
 *
 * Positions are 0-based from the head. Access by position and search walk from the head; pushing,
 * popping and removing a known entry take constant time. Every allocation is a tracked block.
 * Nothing is synchronised: a list and its iterators belong to one thread at a time.
 *
 * Every function accepts a null list, entry or iterator and gives the neutral result stated with
 * it (null, 0, -1 or no change). */
#ifndef KVARUTIL_C_LIST_H
#define KVARUTIL_C_LIST_H

#include <stdint.h>

#include "kvarutil/kvarutil_export.h"

KVARUTIL_EXTERN_C_BEGIN

/** The list and its iterators are opaque. */
/**@{*/
typedef struct kvarutil_list kvarutil_list;
typedef struct kvarutil_list_iter kvarutil_list_iter;
/**@}*/

/** One entry. Read it, never write it: `prev` and `next` are the neighbours (null at the ends),
 * `item` the stored word (for a copied item, the address of the list's copy). `owned` is the
 * list's own mark that it made the copy. */
typedef struct kvarutil_list_entry {
  struct kvarutil_list_entry *prev; /**< the entry before, or null */
  struct kvarutil_list_entry *next; /**< the entry after, or null */
  uint64_t item;                    /**< the stored word */
  uint32_t owned;                   /**< the list made the copy that `item` addresses */
} kvarutil_list_entry;

/** Describes the items of a list. A null function takes the default named with it. */
typedef struct kvarutil_list_info {
  uint32_t reserved;  /**< not read by the list */
  int32_t item_size;  /**< bytes of a copied item; 0: ask size_func (none: store items directly) */
  uint64_t reserved2; /**< not read by the list */
  /** Non-zero when the two items are equal; no list argument. Default: see list_index and
   * list_find. */
  int32_t (*equal_func)(uint64_t a, uint64_t b);
  /** Bytes of this item, asked when item_size is 0; 0 stores the item directly. */
  int32_t (*size_func)(kvarutil_list *list, uint64_t item);
  /** When present, the list stores what it returns (a null result: the item itself, directly). */
  uint64_t (*dup_func)(kvarutil_list *list, uint64_t item);
  /** Releases a copy the list made. Default: memory_free() when item_size or size_func is set, else
   * nothing; a dup_func used without release_func must then return tracked blocks. */
  void (*release_func)(kvarutil_list *list, uint64_t stored);
  /** Fills new storage from the item; default: copy the item's size in bytes from its address. */
  void (*copy_func)(kvarutil_list *list, void *storage, uint64_t source);
} kvarutil_list_info;

/* ---- Lists ---- */

/** Returns a new empty list described by `info`, which must outlive it. The caller releases it with
 * list_uninit(). A null `info` is refused (reported, null); a shortage of storage gives null. */
KVARUTIL_API kvarutil_list *list_init(kvarutil_list_info *info);

/** Makes `info` the list's record and returns the previous one. Items already stored are released
 * later by the new record's rules. A null `info` is refused (reported): the record stays and the
 * result is null. */
KVARUTIL_API kvarutil_list_info *list_set_info(kvarutil_list *list, kvarutil_list_info *info);

/** The list's info record; null for a null list. */
KVARUTIL_API kvarutil_list_info *list_info(kvarutil_list *list);

/** Releases every entry with its owned item, then the list. Accepts null. */
KVARUTIL_API void list_uninit(kvarutil_list *list);

/** Releases every entry with its owned item; the list becomes empty. */
KVARUTIL_API void list_clear(kvarutil_list *list);

/** Returns a new list with the same info record and a copy (by that record) of every item, in
 * order. The caller owns it; null for a null list or a shortage of storage. */
KVARUTIL_API kvarutil_list *list_dup(kvarutil_list *list);

/** Appends to `list` a copy (by `list`'s record) of every item `other` holds when the call starts,
 * in order; `other` may be `list` itself. A shortage of storage stops the copying where it
 * happened. */
KVARUTIL_API void list_append(kvarutil_list *list, kvarutil_list *other);

/** Adds `item` at the end / at the front and returns its new entry (the list's). Null for a null
 * list or a shortage of storage (the list is then unchanged). */
/**@{*/
KVARUTIL_API kvarutil_list_entry *list_push(kvarutil_list *list, uint64_t item);
KVARUTIL_API kvarutil_list_entry *list_unshift(kvarutil_list *list, uint64_t item);
/**@}*/

/** Removes the last / first entry and gives its stored item, which passes to the caller (a copy the
 * list made is the caller's to release). 0 for an empty or null list. */
/**@{*/
KVARUTIL_API uint64_t list_pop(kvarutil_list *list);
KVARUTIL_API uint64_t list_shift(kvarutil_list *list);
/**@}*/

/** Adds `item` right after the entry at `position` and returns the new entry; a position outside
 * the list (below 0, or not below the count) appends it at the end. Null as for list_push(). */
KVARUTIL_API kvarutil_list_entry *list_insert_after(kvarutil_list *list, int32_t position,
                                                    uint64_t item);

/** Adds `item` right before the entry at `position`: a position above 0 is list_insert_after() of
 * `position` - 1, a position of 0 or below puts the item first. Null as for list_push(). */
KVARUTIL_API kvarutil_list_entry *list_insert_before(kvarutil_list *list, int32_t position,
                                                     uint64_t item);

/** Removes and releases the first entry whose item equals `item` by the rule of list_index(). 1
 * when one was removed, else 0. */
KVARUTIL_API int32_t list_remove(kvarutil_list *list, uint64_t item);

/** Removes `entry`, which must be an entry of `list`, releases it with its owned item, and returns
 * the entry that followed it (null at the end or for a null argument). */
KVARUTIL_API kvarutil_list_entry *list_remove_entry(kvarutil_list *list,
                                                    kvarutil_list_entry *entry);

/** Position of the first item equal to `item`, or -1. Equal means: equal_func(item, stored) when
 * there is one; else, with an item size, that many bytes at the two addresses are the same; else,
 * with a size function, the smaller of the two sizes in bytes is the same; else the words are. A
 * byte comparison never reads through a null word: a null word equals only a null word. */
KVARUTIL_API int32_t list_index(kvarutil_list *list, uint64_t item);

/** New iterator at the first item equal to `item`, or a new end iterator. Equal means
 * equal_func(stored, item) when there is one, else the words are equal (no byte comparison).
 * Release it with list_iter_uninit(); null for a null list or a shortage of storage. */
KVARUTIL_API kvarutil_list_iter *list_find(kvarutil_list *list, uint64_t item);

/** New iterator at `position`, or a new end iterator when the position is below 0 or not below the
 * count. Null as for list_find(). */
KVARUTIL_API kvarutil_list_iter *list_at(kvarutil_list *list, int32_t position);

/** 1 when both lists use the same info record and hold equal items (equal_func(a's, b's) when there
 * is one, else equal words) in the same order, else 0 (0 when either is null). */
KVARUTIL_API int32_t list_equal(kvarutil_list *a, kvarutil_list *b);

/** Number of entries (0 for null); 1 when the list is empty (also for null), else 0; the first and
 * the last entry (null for an empty or null list). */
/**@{*/
KVARUTIL_API int32_t list_count(kvarutil_list *list);
KVARUTIL_API int32_t list_is_empty(kvarutil_list *list);
KVARUTIL_API kvarutil_list_entry *list_head(kvarutil_list *list);
KVARUTIL_API kvarutil_list_entry *list_tail(kvarutil_list *list);
/**@}*/

/* ---- Iterators ----
 * Each function that makes an iterator gives a new one (a tracked block) that the caller releases
 * with list_iter_uninit(), or null for a null list or a shortage of storage. An iterator whose
 * entry is removed must not be used again. */

/** New iterator at the head (the end for an empty list); new end iterator. */
/**@{*/
KVARUTIL_API kvarutil_list_iter *list_begin(kvarutil_list *list);
KVARUTIL_API kvarutil_list_iter *list_end(kvarutil_list *list);
/**@}*/

/** New iterator at `entry` of `list` (null entry: the end). */
KVARUTIL_API kvarutil_list_iter *list_iter_init(kvarutil_list *list, kvarutil_list_entry *entry);

/** Moves to the next entry: 1 when there is one, 0 when it reached (or was at) the end. */
KVARUTIL_API int32_t list_iter_next(kvarutil_list_iter *iter);

/** The current item; 0 at the end or for null. */
KVARUTIL_API uint64_t list_iter_dereference(kvarutil_list_iter *iter);

/** 1 when both iterators belong to one list and stand at the same entry (or both at the end);
 * list_iter_not_equal() gives the opposite. Both give 0 when either iterator is null. */
/**@{*/
KVARUTIL_API int32_t list_iter_equal(kvarutil_list_iter *a, kvarutil_list_iter *b);
KVARUTIL_API int32_t list_iter_not_equal(kvarutil_list_iter *a, kvarutil_list_iter *b);
/**@}*/

/** The iterator's list; its entry (null at the end). Null for null. */
/**@{*/
KVARUTIL_API kvarutil_list *list_iter_list(kvarutil_list_iter *iter);
KVARUTIL_API kvarutil_list_entry *list_iter_entry(kvarutil_list_iter *iter);
/**@}*/

/** Releases the iterator. Accepts null. */
KVARUTIL_API void list_iter_uninit(kvarutil_list_iter *iter);

KVARUTIL_EXTERN_C_END

#endif
