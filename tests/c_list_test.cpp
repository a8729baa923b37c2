// SPDX-License-Identifier: MIT
// The flat list: storage rules of the info record, positions, both search rules, ownership of
// copies, and a differential run against std::list.
#include "kvarutil/c_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <list>
#include <random>
#include <utility>
#include <vector>

#include "kvarutil/c_str.h"
#include "support/assert_reports.h"
#include "support/handles.h"

namespace {

using kvtest::word;
// Reads a T from the address held in a word. Copying the bytes makes no demand on the alignment of
// the block, but at least sizeof(T) bytes must be readable there.
template <typename T>
T at(uint64_t w) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void *>(w), sizeof v);
  return v;
}

// Owns a list for the length of a test.
using OwnedList = kvtest::Owned<kvarutil_list, list_uninit>;
// Adds construction from a record. A list that already exists, such as the result of list_dup,
// goes straight into OwnedList. The record is used in place, so it must be declared before the
// list and outlive it.
struct List : OwnedList {
  explicit List(kvarutil_list_info *info) : OwnedList(list_init(info)) {}
};

// Owns an iterator for the length of a test.
using Iter = kvtest::Owned<kvarutil_list_iter, list_iter_uninit>;

// The stored words from head to tail, checking on the way that every previous pointer and the
// tail agree with the forward links and that the count matches.
std::vector<uint64_t> items(kvarutil_list *list) {
  std::vector<uint64_t> out;
  // Trails one entry behind the walk. Each entry's back link must equal it, and after the loop it
  // must equal the tail. For an empty list it is still null, which is also what the tail must be.
  const kvarutil_list_entry *prev = nullptr;
  for (const kvarutil_list_entry *e = list_head(list); e != nullptr; e = e->next) {
    EXPECT_EQ(e->prev, prev);
    out.push_back(e->item);
    prev = e;
  }
  EXPECT_EQ(list_tail(list), prev);
  EXPECT_EQ(list_count(list), static_cast<int32_t>(out.size()));
  EXPECT_EQ(list_is_empty(list), out.empty() ? 1 : 0);
  return out;
}

// Follows the back links from the tail, so a test can compare this with the reversed forward
// order.
std::vector<uint64_t> backwards(kvarutil_list *list) {
  std::vector<uint64_t> out;
  for (const kvarutil_list_entry *e = list_tail(list); e != nullptr; e = e->prev)
    out.push_back(e->item);
  return out;
}

// Counts the terminator, so a copy of "last" takes 5 bytes and can be read as a C string.
int32_t text_size(kvarutil_list *, uint64_t item) {
  return static_cast<int32_t>(std::strlen(reinterpret_cast<const char *>(item)) + 1);
}

}  // namespace

TEST(ListInitTest, NullRecordIsRefused) {
  kvtest::AssertCapture reports;
  EXPECT_EQ(list_init(nullptr), nullptr);
  // Both records are declared before the list, since it uses whichever one is set when it is
  // released at the end of the test.
  kvarutil_list_info a{}, b{};
  List list(&a);
  // A refused call leaves the old record in place and raises a report, the second after the one
  // from list_init. A successful call hands back the record that was replaced.
  EXPECT_EQ(list_set_info(list, nullptr), nullptr);
  EXPECT_EQ(list_info(list), &a);
  EXPECT_EQ(reports.count(), 2u);
  EXPECT_EQ(list_set_info(list, &b), &a);
  EXPECT_EQ(list_info(list), &b);
}

TEST(ListStorageTest, AllZeroRecordStoresAndComparesWords) {
  kvarutil_list_info info{};
  List list(&info);
  // Equal texts at different addresses. With an all-zero record the item is the word itself, so
  // searching or removing by b must miss and only a matches.
  char a[] = "same", b[] = "same";
  list_push(list, word(a));
  EXPECT_EQ(items(list), std::vector<uint64_t>{word(a)});
  EXPECT_EQ(list_index(list, word(b)), -1);
  EXPECT_EQ(list_index(list, word(a)), 0);
  EXPECT_EQ(list_remove(list, word(b)), 0);
  EXPECT_EQ(list_remove(list, word(a)), 1);
  EXPECT_EQ(list_is_empty(list), 1);
}

TEST(ListStorageTest, ItemSizeStoresACopyFoundByContentOnlyByIndexAndRemove) {
  kvarutil_list_info info{};
  // Four bytes, the size of the int32_t values pushed below. The list copies that many bytes from
  // the address it is given and stores the address of the copy.
  info.item_size = 4;
  const uint64_t base = memory_allocated();
  {
    List list(&info);
    int32_t value = 42, same = 42;
    kvarutil_list_entry *e = list_push(list, word(&value));
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->item, word(&value));
    // Changing the caller's variable after the push shows that the entry holds a copy: it must
    // still read 42.
    value = 7;
    EXPECT_EQ(at<int32_t>(e->item), 42);

    Iter found(list_find(list, word(&same)));  // words only
    EXPECT_EQ(list_iter_entry(found), nullptr);
    // list_find compares words under this record, so it succeeds only with the stored address
    // itself. list_index and list_remove compare the four bytes behind the addresses and accept
    // any variable that holds 42.
    Iter by_stored(list_find(list, e->item));
    EXPECT_EQ(list_iter_entry(by_stored), e);
    EXPECT_EQ(list_index(list, word(&same)), 0);  // bytes
    EXPECT_EQ(list_index(list, 0), -1);           // a null word is never read through
    EXPECT_EQ(list_remove(list, word(&same)), 1);
    EXPECT_EQ(list_count(list), 0);
    // Left in the list on purpose. The inner block destroys the list before the total is compared,
    // so this copy must be released by the list itself.
    list_push(list, word(&same));  // released with the list
  }
  EXPECT_EQ(memory_allocated(), base);
}

namespace {
int g_released = 0;
// Counts the call and really frees the block, so a test can check both the number of releases and
// the allocated total.
void release_counting(kvarutil_list *, uint64_t stored) {
  ++g_released;
  memory_free(reinterpret_cast<void *>(stored));
}
// Copies texts of up to 5 bytes; longer ones are refused, so the list stores them directly.
uint64_t dup_short(kvarutil_list *, uint64_t item) {
  const char *s = reinterpret_cast<const char *>(item);
  const size_t n = std::strlen(s) + 1;
  // The limit includes the terminator: "abc" needs 4 bytes and is copied, while "longer" needs 7
  // and is refused. Returning 0 makes the list keep the caller's word, which it must then not
  // release.
  if (n > 5) return 0;
  void *copy = memory_allocate(n);
  std::memcpy(copy, s, n);
  return word(copy);
}
// Copies texts, but stores a text that starts with '*' directly.
int32_t size_unless_star(kvarutil_list *list, uint64_t item) {
  // A size of 0 tells the list to store the word as it is. Other texts report their length with
  // the terminator and are copied.
  return *reinterpret_cast<const char *>(item) == '*' ? 0 : text_size(list, item);
}
}  // namespace

TEST(ListOwnershipTest, OnlyCopiesTheListMadeAreReleased) {
  // Arrays on the stack, which no release function may touch. Each case puts one of them next to a
  // copied "abc", so a single list holds one item it owns and one it does not.
  char longer[] = "longer", star[] = "*direct";
  struct Case {
    const char *name;
    kvarutil_list_info info;
    char *direct;  // an item the record leaves with the caller
  } cases[] = {
      {"duplicate function refuses",
       {0, 0, 0, nullptr, nullptr, dup_short, release_counting, nullptr},
       longer},
      {"size function gives 0",
       {0, 0, 0, nullptr, size_unless_star, nullptr, release_counting, nullptr},
       star},
      {"size function, default release",
       {0, 0, 0, nullptr, size_unless_star, nullptr, nullptr, nullptr},
       star},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_released = 0;
    // The total is the only evidence in the third case, where the default release runs and the
    // counter stays at 0. It must return to this value for the copy of "abc" to count as released.
    const uint64_t base = memory_allocated();
    kvarutil_list *list = list_init(&c.info);
    kvarutil_list_entry *copied = list_push(list, word("abc"));
    kvarutil_list_entry *direct = list_push(list, word(c.direct));
    EXPECT_NE(copied->item, word("abc"));
    EXPECT_STREQ(reinterpret_cast<const char *>(copied->item), "abc");
    EXPECT_EQ(direct->item, word(c.direct));
    list_uninit(list);  // releasing the caller's array would crash or be reported by the sanitizer
    EXPECT_EQ(g_released, c.info.release_func != nullptr ? 1 : 0);
    EXPECT_EQ(memory_allocated(), base);
  }
}

TEST(ListOwnershipTest, PopAndShiftHandTheCopyToTheCaller) {
  kvarutil_list_info info{};
  info.size_func = text_size;
  List list(&info);
  list_push(list, word("first"));
  list_push(list, word("last"));
  // Taking an item out does not run the release step. The copy now belongs to the caller, who must
  // free it, and the list no longer refers to it.
  const uint64_t last = list_pop(list);
  const uint64_t first = list_shift(list);
  EXPECT_STREQ(reinterpret_cast<const char *>(last), "last");
  EXPECT_STREQ(reinterpret_cast<const char *>(first), "first");
  // memory_free returns the bytes released with the 8-byte header: 5 + 8 = 13 for "last" and 6 + 8
  // = 14 for "first".
  EXPECT_EQ(memory_free(reinterpret_cast<void *>(last)), 5u + 8u);
  EXPECT_EQ(memory_free(reinterpret_cast<void *>(first)), 6u + 8u);
  // An empty list gives 0 from both ends. Where 0 can also be a stored word, that result alone
  // does not prove the list empty.
  EXPECT_EQ(list_pop(list), 0u);
  EXPECT_EQ(list_shift(list), 0u);
}

TEST(ListPositionTest, InsertAfter) {
  // The list holds two items, so 0 and 1 are its valid positions. Everything else, negative
  // numbers included, appends.
  struct Case {
    int32_t position;
    std::vector<uint64_t> want;
  } cases[] = {
      {0, {'x', 'y', 'z'}},   // after the head
      {1, {'x', 'z', 'y'}},   // after the tail: the tail moves
      {2, {'x', 'z', 'y'}},   // the count: out of range, appended
      {99, {'x', 'z', 'y'}},  // far out of range
      {-1, {'x', 'z', 'y'}},  // negative: appended
  };
  kvarutil_list_info info{};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.position);
    List list(&info);
    list_push(list, 'x');
    list_push(list, 'z');
    kvarutil_list_entry *e = list_insert_after(list, c.position, 'y');
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->item, static_cast<uint64_t>('y'));
    EXPECT_EQ(items(list), c.want);
    // The backward walk must mirror the forward one, which shows that the new entry was linked in
    // both directions.
    EXPECT_EQ(backwards(list), std::vector<uint64_t>(c.want.rbegin(), c.want.rend()));
  }
}

TEST(ListPositionTest, InsertBefore) {
  // Differs from list_insert_after on negative positions: here they mean the front, there they
  // append. Position 1 puts the new item between the two, and from 2 upwards it goes to the end.
  struct Case {
    int32_t position;
    std::vector<uint64_t> want;
  } cases[] = {
      {0, {'y', 'x', 'z'}},          // front
      {-1, {'y', 'x', 'z'}},         // negative: front
      {INT32_MIN, {'y', 'x', 'z'}},  // the lowest position: front
      {1, {'x', 'y', 'z'}},          // before the tail
      {2, {'x', 'z', 'y'}},          // the count: end
      {50, {'x', 'z', 'y'}},         // beyond: end
  };
  kvarutil_list_info info{};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.position);
    List list(&info);
    list_push(list, 'x');
    list_push(list, 'z');
    ASSERT_NE(list_insert_before(list, c.position, 'y'), nullptr);
    EXPECT_EQ(items(list), c.want);
    EXPECT_EQ(backwards(list), std::vector<uint64_t>(c.want.rbegin(), c.want.rend()));
  }
}

TEST(ListPositionTest, InsertingIntoAnEmptyListMakesHeadAndTail) {
  kvarutil_list_info info{};
  // An empty list has no valid position, so a negative, a zero and a large one must all lead to
  // the same single entry that is both head and tail.
  for (int32_t position : {-1, 0, 3}) {
    SCOPED_TRACE(position);
    List after(&info), before(&info);
    list_insert_after(after, position, 1);
    list_insert_before(before, position, 1);
    EXPECT_EQ(items(after), std::vector<uint64_t>{1});
    EXPECT_EQ(items(before), std::vector<uint64_t>{1});
  }
}

TEST(ListPositionTest, AtGivesTheEntryOrAnEndIterator) {
  kvarutil_list_info info{};
  List list(&info);
  for (uint64_t v : {10, 20, 30}) list_push(list, v);
  // Zero can stand for the end because no stored value is 0 and an iterator at the end
  // dereferences to 0. Position 3 equals the count and is the first one out of range.
  struct Case {
    int32_t position;
    uint64_t want;  // 0: the end
  } cases[] = {{0, 10}, {2, 30}, {3, 0}, {-1, 0}, {INT32_MAX, 0}};
  Iter end(list_end(list));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.position);
    Iter it(list_at(list, c.position));
    // A position out of range still gives a real iterator that must be released. It stands at the
    // end and is not null.
    ASSERT_NE(it.get(), nullptr);
    EXPECT_EQ(list_iter_dereference(it), c.want);
    EXPECT_EQ(list_iter_equal(it, end), c.want == 0 ? 1 : 0);
    EXPECT_EQ(list_iter_not_equal(it, end), c.want == 0 ? 0 : 1);
  }
}

TEST(ListPositionTest, PopAndShiftOnOneItemEmptyTheList) {
  kvarutil_list_info info{};
  for (bool pop : {true, false}) {
    SCOPED_TRACE(pop ? "pop" : "shift");
    List list(&info);
    list_push(list, 5);
    // With one item, head and tail are the same entry, so taking it from either side must reset
    // both pointers. One left behind would make the next insertion link to a released entry.
    EXPECT_EQ(pop ? list_pop(list) : list_shift(list), 5u);
    EXPECT_EQ(list_head(list), nullptr);
    EXPECT_EQ(list_tail(list), nullptr);
    EXPECT_EQ(list_count(list), 0);
    list_unshift(list, 6);  // the emptied list works again
    EXPECT_EQ(items(list), std::vector<uint64_t>{6});
  }
}

TEST(ListPositionTest, RemoveEntryGivesTheFollowerAndMendsTheEnds) {
  kvarutil_list_info info{};
  List list(&info);
  kvarutil_list_entry *a = list_push(list, 1);
  kvarutil_list_entry *b = list_push(list, 2);
  kvarutil_list_entry *c = list_push(list, 3);
  // Removing the middle entry joins 1 and 3 and returns the entry that followed. Removing 3
  // returns null because nothing follows it, and the tail must fall back to 1.
  EXPECT_EQ(list_remove_entry(list, b), c);
  EXPECT_EQ(items(list), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(list_remove_entry(list, c), nullptr);
  EXPECT_EQ(items(list), std::vector<uint64_t>{1});
  EXPECT_EQ(list_remove_entry(list, a), nullptr);
  EXPECT_EQ(items(list), std::vector<uint64_t>{});
}

namespace {
// Records the order of the arguments the equality function receives.
std::vector<std::pair<uint64_t, uint64_t>> g_calls;
// Two words count as equal when their last decimal digits agree. A match therefore shows that this
// function was asked, since plain word comparison would find neither 32 nor 42 in the list.
int32_t equal_recording(uint64_t a, uint64_t b) {
  g_calls.emplace_back(a, b);
  return a % 10 == b % 10;
}
}  // namespace

TEST(ListSearchTest, EqualityFunctionArgumentsFollowEachRule) {
  kvarutil_list_info info{};
  info.equal_func = equal_recording;
  List list(&info);
  list_push(list, 11);
  list_push(list, 22);

  g_calls.clear();
  // 32 is compared with 11 and fails, then with 22 and matches on the digit 2, which gives index 1
  // after two calls.
  EXPECT_EQ(list_index(list, 32), 1);
  EXPECT_EQ(g_calls, (std::vector<std::pair<uint64_t, uint64_t>>{{32, 11},
                                                                 {32, 22}}));  // (searched, stored)

  g_calls.clear();
  // Same path as before but with the arguments swapped. An equality function that treats its two
  // sides differently must allow for this, because list_find passes the stored item first and
  // list_index passes it second.
  Iter found(list_find(list, 42));
  EXPECT_EQ(list_iter_dereference(found), 22u);
  EXPECT_EQ(g_calls, (std::vector<std::pair<uint64_t, uint64_t>>{{11, 42},
                                                                 {22, 42}}));  // (stored, searched)

  // 91 matches 11 on the digit 1, so the head is removed although the two words differ.
  EXPECT_EQ(list_remove(list, 91), 1);  // first match wins
  EXPECT_EQ(items(list), std::vector<uint64_t>{22});
}

namespace {
// Every item is 4 bytes, except the caller's buffer named here, which counts as 2.
uint64_t g_short_item = 0;
// Recognises the short buffer by its address and not by its text, so the same four characters can
// count as 2 bytes or as 4.
int32_t four_or_two(kvarutil_list *, uint64_t item) { return item == g_short_item ? 2 : 4; }
}  // namespace

TEST(ListSearchTest, SizeFunctionComparesTheSmallerSize) {
  kvarutil_list_info info{};
  info.size_func = four_or_two;
  List list(&info);
  // The size function reports 4, so the stored copies hold just the four letters and no
  // terminator.
  list_push(list, word("abcd"));
  list_push(list, word("wxyz"));
  char short_ab[] = "abQQ", short_wx[] = "wxQQ", full_ab[] = "abQQ", full_match[] = "wxyz";
  struct Case {
    char *searched;
    bool is_short;
    int32_t want;
  } cases[] = {
      {short_ab, true, 0},     // 2 bytes compared: "ab"
      {short_wx, true, 1},     // "wx"
      {full_ab, false, -1},    // 4 bytes compared: "abQQ" is not "abcd"
      {full_match, false, 1},  // all 4 bytes equal
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.searched);
    // Zero switches the short size off, since no buffer has that address. This must be set before
    // the search, which asks for the size of the searched item.
    g_short_item = c.is_short ? word(c.searched) : 0;
    EXPECT_EQ(list_index(list, word(c.searched)), c.want);
  }
}

TEST(ListEqualTest, SameRecordAndEqualItemsInOrder) {
  // Both records are all zero, so their contents agree. Only their addresses differ, and that
  // alone must make two lists unequal, even empty ones.
  kvarutil_list_info info{}, other_info{};
  struct Case {
    const char *name;
    std::vector<uint64_t> a, b;
    bool same_info;
    int32_t want;
  } cases[] = {
      {"both empty", {}, {}, true, 1},
      {"both empty, different records", {}, {}, false, 0},
      {"equal items", {1, 2, 3}, {1, 2, 3}, true, 1},
      {"equal items, different records", {1, 2}, {1, 2}, false, 0},
      {"one empty", {1}, {}, true, 0},
      {"prefix", {1, 2}, {1, 2, 3}, true, 0},
      {"order", {1, 2}, {2, 1}, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    List a(&info), b(c.same_info ? &info : &other_info);
    for (uint64_t v : c.a) list_push(a, v);
    for (uint64_t v : c.b) list_push(b, v);
    // Checked in both directions, so that a list that is a prefix of the other is found unequal
    // whichever of them comes first.
    EXPECT_EQ(list_equal(a, b), c.want);
    EXPECT_EQ(list_equal(b, a), c.want);
  }
}

TEST(ListCopyTest, DupAndAppendCopyByTheDestinationsRecord) {
  kvarutil_list_info info{};
  info.size_func = text_size;
  const uint64_t base = memory_allocated();
  {
    List list(&info);
    for (const char *s : {"one", "two", "three"}) list_push(list, word(s));
    OwnedList dup(list_dup(list));
    ASSERT_NE(dup.get(), nullptr);
    EXPECT_EQ(list_info(dup), &info);
    EXPECT_EQ(list_count(dup), 3);
    // The items point to different blocks with the same text, so the duplicate can be cleared
    // without touching the source.
    EXPECT_NE(list_head(dup)->item, list_head(list)->item);
    EXPECT_EQ(list_index(dup, word("three")), 2);

    // The number of items to copy must be fixed before the first one is added. A walk that ran
    // until the end of the list would keep meeting its own new entries and never stop.
    list_append(list, list);  // with itself: copies what it held at the start, once
    ASSERT_EQ(list_count(list), 6);
    const char *want[] = {"one", "two", "three", "one", "two", "three"};
    int i = 0;
    for (const kvarutil_list_entry *e = list_head(list); e != nullptr; e = e->next) {
      // The index stays below 6 because the count was asserted just above, and that assertion ends
      // the test when it fails.
      EXPECT_STREQ(reinterpret_cast<const char *>(e->item), want[i++]);
    }
    list_clear(dup);
    EXPECT_EQ(items(dup), std::vector<uint64_t>{});
  }
  EXPECT_EQ(memory_allocated(), base);
}

TEST(ListIterTest, WalksFromBeginToEnd) {
  kvarutil_list_info info{};
  List list(&info);
  for (uint64_t v : {4, 5, 6}) list_push(list, v);
  Iter it(list_begin(list));
  // Made once before the loop and compared at each step. It stands for the end of this list, and
  // the list is not edited during the walk.
  Iter end(list_end(list));
  std::vector<uint64_t> seen;
  for (; list_iter_not_equal(it, end); list_iter_next(it))
    seen.push_back(list_iter_dereference(it));
  EXPECT_EQ(seen, (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(list_iter_next(it), 0);
  EXPECT_EQ(list_iter_dereference(it), 0u);
  EXPECT_EQ(list_iter_list(it), list.get());

  // Starts at the second entry. The first step reaches 6 and returns 1. The second reaches the end
  // and returns 0, so the result says whether there is an item to read.
  Iter mid(list_iter_init(list, list_head(list)->next));
  EXPECT_EQ(list_iter_dereference(mid), 5u);
  EXPECT_EQ(list_iter_next(mid), 1);
  EXPECT_EQ(list_iter_next(mid), 0);

  List other(&info);
  Iter other_end(list_end(other));
  EXPECT_EQ(list_iter_equal(end, other_end), 0);  // same entry (none), other list
}

TEST(ListNullTest, NullHandlesGiveNeutralResults) {
  EXPECT_EQ(list_set_info(nullptr, nullptr), nullptr);
  EXPECT_EQ(list_info(nullptr), nullptr);
  EXPECT_EQ(list_dup(nullptr), nullptr);
  EXPECT_EQ(list_push(nullptr, 1), nullptr);
  EXPECT_EQ(list_unshift(nullptr, 1), nullptr);
  EXPECT_EQ(list_pop(nullptr), 0u);
  EXPECT_EQ(list_shift(nullptr), 0u);
  EXPECT_EQ(list_insert_after(nullptr, 0, 1), nullptr);
  EXPECT_EQ(list_insert_before(nullptr, 0, 1), nullptr);
  // A second position, because list_insert_before treats the front and later places differently
  // and must cope with a null list in both cases.
  EXPECT_EQ(list_insert_before(nullptr, 3, 1), nullptr);
  EXPECT_EQ(list_remove(nullptr, 1), 0);
  EXPECT_EQ(list_remove_entry(nullptr, nullptr), nullptr);
  EXPECT_EQ(list_index(nullptr, 1), -1);
  EXPECT_EQ(list_find(nullptr, 1), nullptr);
  EXPECT_EQ(list_at(nullptr, 0), nullptr);
  // Two null lists are not equal, although a null list counts as empty.
  EXPECT_EQ(list_equal(nullptr, nullptr), 0);
  EXPECT_EQ(list_count(nullptr), 0);
  EXPECT_EQ(list_is_empty(nullptr), 1);
  EXPECT_EQ(list_head(nullptr), nullptr);
  EXPECT_EQ(list_tail(nullptr), nullptr);
  EXPECT_EQ(list_begin(nullptr), nullptr);
  EXPECT_EQ(list_end(nullptr), nullptr);
  EXPECT_EQ(list_iter_init(nullptr, nullptr), nullptr);
  EXPECT_EQ(list_iter_next(nullptr), 0);
  EXPECT_EQ(list_iter_dereference(nullptr), 0u);
  EXPECT_EQ(list_iter_equal(nullptr, nullptr), 0);
  EXPECT_EQ(list_iter_not_equal(nullptr, nullptr), 0);
  EXPECT_EQ(list_iter_list(nullptr), nullptr);
  EXPECT_EQ(list_iter_entry(nullptr), nullptr);
  list_append(nullptr, nullptr);
  list_clear(nullptr);
  list_uninit(nullptr);
  list_iter_uninit(nullptr);

  kvarutil_list_info info{};
  List list(&info);
  // A null source or a null entry together with a valid list must change nothing.
  list_append(list, nullptr);
  EXPECT_EQ(list_remove_entry(list, nullptr), nullptr);
  EXPECT_EQ(list_count(list), 0);
}

// A seeded random run of every editing operation on copied 64-bit values, compared after every
// step with a std::list model, forwards and backwards; searches are checked against the model too.
TEST(ListDifferentialTest, MatchesAStdListModel) {
  kvarutil_list_info info{};
  // Eight bytes, the size of the uint64_t values, so every item is a tracked block and the block
  // count below can be worked out from the number of items.
  info.item_size = 8;
  std::mt19937_64 rng(0x11570000u);
  // Taken before the list exists, so the checks cover its own record as well as the entries and
  // copies.
  const uint64_t base = memory_allocated();
  const uint64_t base_blocks = memory_allocated_count();
  kvarutil_list *list = list_init(&info);
  std::list<uint64_t> model;
  // Reads the copied numbers and not the stored words, because those are addresses and would not
  // compare with the model.
  auto values = [&] {
    std::vector<uint64_t> out;
    for (const kvarutil_list_entry *e = list_head(list); e != nullptr; e = e->next)
      out.push_back(at<uint64_t>(e->item));
    return out;
  };
  auto values_backwards = [&] {
    std::vector<uint64_t> out;
    for (const kvarutil_list_entry *e = list_tail(list); e != nullptr; e = e->prev)
      out.push_back(at<uint64_t>(e->item));
    return out;
  };
  // Steps from the front and needs p between 0 and the size of the model. The callers check the
  // range first.
  auto model_at = [&](int32_t p) {
    auto it = model.begin();
    std::advance(it, p);
    return it;
  };

  for (int step = 0; step < 4000; ++step) {
    // Sixteen possible values make duplicates common, so searches and removals also test that the
    // first match is the one chosen.
    uint64_t v = rng() % 16;
    // The size before this step's operation. The position is drawn from it, and the expected place
    // of an insertion is worked out from it.
    const int32_t n = static_cast<int32_t>(model.size());
    const int32_t p =
        static_cast<int32_t>(rng() % static_cast<uint64_t>(n + 3)) - 1;  // -1 .. n + 1
    switch (rng() % 11) {
      case 0:
        list_push(list, word(&v));
        model.push_back(v);
        break;
      case 1:
        list_unshift(list, word(&v));
        model.push_front(v);
        break;
      case 2: {
        void *got = reinterpret_cast<void *>(list_pop(list));  // the copy passes to the caller
        // The stored word is the address of a copy, so null can only mean that the list was empty.
        // The model must be empty at the same moment.
        ASSERT_EQ(got == nullptr, model.empty());
        if (got == nullptr) break;
        ASSERT_EQ(at<uint64_t>(word(got)), model.back());
        model.pop_back();
        // The copy has left the list, so freeing it falls to the test. Without this the block
        // count checked at the end of the step would be one too high.
        memory_free(got);
        break;
      }
      case 3: {
        void *got = reinterpret_cast<void *>(list_shift(list));
        ASSERT_EQ(got == nullptr, model.empty());
        if (got == nullptr) break;
        ASSERT_EQ(at<uint64_t>(word(got)), model.front());
        model.pop_front();
        memory_free(got);
        break;
      }
      case 4:
        list_insert_after(list, p, word(&v));
        // With 3 items, position 1 puts the value at index 2. Positions -1, 3 and 4 are out of
        // range and go to the end.
        model.insert(p >= 0 && p < n ? std::next(model_at(p)) : model.end(), v);
        break;
      case 5:
        list_insert_before(list, p, word(&v));
        // With 3 items, -1 and 0 mean the front, 1 to 3 mean the place right after item p - 1, and
        // 4 is past that and goes to the end. The first condition must come first, because p - 1
        // would be negative otherwise.
        model.insert(p <= 0      ? model.begin()
                     : p - 1 < n ? std::next(model_at(p - 1))
                                 : model.end(),
                     v);
        break;
      case 6:
      case 7: {
        auto found = std::find(model.begin(), model.end(), v);
        ASSERT_EQ(list_remove(list, word(&v)), found != model.end() ? 1 : 0);
        // Erasing through the iterator removes one match, as list_remove does. Erasing by value
        // would drop the later duplicates as well.
        if (found != model.end()) model.erase(found);
        break;
      }
      case 8:
        if (p >= 0 && p < n) {
          Iter it(list_at(list, p));
          // The iterator only supplies the entry for this position. The entry is gone after the
          // call, and the iterator is not read again before its scope ends.
          kvarutil_list_entry *next = list_remove_entry(list, list_iter_entry(it));
          auto erased = model.erase(model_at(p));
          // std::list::erase also returns the follower, so both sides must agree on whether there
          // is one and, below, on its value.
          ASSERT_EQ(next == nullptr, erased == model.end());
          if (next != nullptr) {
            ASSERT_EQ(at<uint64_t>(next->item), *erased);
          }
        }
        break;
      case 9: {
        auto found = std::find(model.begin(), model.end(), v);
        ASSERT_EQ(
            list_index(list, word(&v)),
            found == model.end() ? -1 : static_cast<int32_t>(std::distance(model.begin(), found)));
        break;
      }
      default:
        // Reached by one draw in eleven and then one in thirty, which makes about 12 clears in
        // 4000 steps and leaves the list time to grow between them.
        if (rng() % 30 == 0) {
          list_clear(list);
          model.clear();
        }
    }
    const std::vector<uint64_t> want(model.begin(), model.end());
    ASSERT_EQ(values(), want) << "step " << step;
    // Comparing from the tail as well catches a wrong back link that the forward walk cannot see.
    ASSERT_EQ(values_backwards(), std::vector<uint64_t>(want.rbegin(), want.rend()))
        << "step " << step;
    ASSERT_EQ(list_count(list), static_cast<int32_t>(want.size()));
    // The list record, and an entry and a copy per item: no block is lost or leaked.
    ASSERT_EQ(memory_allocated_count() - base_blocks, 1 + 2 * want.size()) << "step " << step;
  }
  list_uninit(list);
  EXPECT_EQ(memory_allocated(), base);
}
