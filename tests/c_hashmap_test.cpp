// SPDX-License-Identifier: MIT
// The flat hash map: plain and owned keys and values, the allocated total, iteration order,
// erasing while walking, and a differential run against std::unordered_map.
#include "kvarutil/c_hashmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kvarutil/c_str.h"
#include "support/assert_reports.h"
#include "support/handles.h"

namespace {

using kvtest::word;
// Turns a word back into the pointer it was made from. The map handles keys and values as 64-bit
// words, so the result is readable only while the block behind the word lives.
const char *text(uint64_t w) { return reinterpret_cast<const char *>(w); }

// Owns a map for the length of a test.
struct Map : kvtest::Owned<kvarutil_hashmap, hashmap_uninit> {
  // A null record asks the map for a default one. A caller's record is used in place and not
  // copied, so declare it before the Map: locals are destroyed in reverse order, and the record
  // then outlives the map.
  explicit Map(int32_t buckets, kvarutil_hashmap_info *info = nullptr)
      : Owned(hashmap_init(buckets, info)) {}
};

// Owns an iterator for the length of a test.
using Iter = kvtest::Owned<kvarutil_hashmap_iter, hashmapiter_uninit>;

// Keys of the map in walking order.
std::vector<uint64_t> keys_in_order(kvarutil_hashmap *map) {
  // The end test comes before the first step, so an empty map gives an empty vector without
  // reading a key. After that, the result of hashmapiter_next says whether there is another entry
  // to read.
  std::vector<uint64_t> keys;
  Iter it(hashmap_begin(map));
  for (bool more = !hashmapiter_is_end(it); more; more = hashmapiter_next(it) != 0) {
    keys.push_back(hashmapiter_key(it));
  }
  return keys;
}

// An info record for NUL-terminated texts copied into the map, hashed and compared by content.
int32_t text_size(kvarutil_hashmap *, uint64_t w) {
  // The terminator is counted, so "alpha" measures 6 bytes and the stored copy can be read as a C
  // string.
  return static_cast<int32_t>(std::strlen(text(w)) + 1);
}
// Folds in one byte at a time: xor, then a multiplication that wraps modulo 2^64. The cast to
// unsigned char keeps bytes above 127 from being sign-extended into the upper bits. The map
// argument is unused, which lets the differential test call this function with a null map to work
// out the expected bucket.
uint64_t text_hash(kvarutil_hashmap *, uint64_t w) {
  uint64_t h = 1469598103934665603ull;
  for (const char *p = text(w); *p != '\0'; ++p)
    h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  return h;
}
// Gives 1 for equal texts, the opposite sense of strcmp, which gives 0 for them.
int32_t text_equal(kvarutil_hashmap *, uint64_t stored, uint64_t key) {
  return std::strcmp(text(stored), text(key)) == 0;
}
// One size function serves keys and values alike. The braces zero the remaining fields, so a test
// that needs allocation, release, initialiser or finaliser functions sets them on its own record.
kvarutil_hashmap_info text_info() {
  kvarutil_hashmap_info info{};
  info.key_size_func = text_size;
  info.value_size_func = text_size;
  info.key_equal_func = text_equal;
  info.hash_func = text_hash;
  info.flags = HASHMAP_INFO_OWN_KEYS | HASHMAP_INFO_OWN_VALUES;
  return info;
}

// The text stored at a key, or "" when the key is missing.
std::string value_of(kvarutil_hashmap *map, const char *key) {
  // The text is copied into a std::string before the iterator is released at the end of the
  // function. A missing key and a key that holds an empty text both give "", so a caller that must
  // tell them apart needs hashmap_has.
  Iter it(hashmap_find(map, word(key)));
  return hashmapiter_is_end(it) ? std::string() : std::string(text(hashmapiter_dereference(it)));
}

}  // namespace

// Tries zero, a small negative and the lowest 32-bit value. Every refusal must give null, leave
// the allocated total as it was and raise one report, so three bad counts make 3 reports. One
// bucket is the smallest count that works.
TEST(HashmapInitTest, RefusesBucketCountsBelowOne) {
  kvtest::AssertCapture reports;
  for (int32_t n : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(n);
    const uint64_t before = memory_allocated();
    EXPECT_EQ(hashmap_init(n, nullptr), nullptr);
    EXPECT_EQ(memory_allocated(), before);
  }
  EXPECT_EQ(reports.count(), 3u);
  Map one(1);
  ASSERT_NE(one.get(), nullptr);
  EXPECT_EQ(hashmap_bucket_count(one), 1);
}

TEST(HashmapInitTest, DefaultRecordIsOwnedAndAllZeroWhileACallersRecordIsUsedAsGiven) {
  const uint64_t before = memory_allocated();
  // Held as a raw pointer and not in a Map, because the total is compared again after
  // hashmap_uninit while the test is still running.
  kvarutil_hashmap *map = hashmap_init(8, nullptr);
  ASSERT_NE(map, nullptr);
  const kvarutil_hashmap_info zero{};
  ASSERT_NE(hashmap_info(map), nullptr);
  EXPECT_EQ(std::memcmp(hashmap_info(map), &zero, sizeof zero), 0);
  // The map's own total must equal the growth of the library-wide total, so it has to cover
  // whatever hashmap_init allocated, the default record included.
  EXPECT_EQ(hashmap_allocated(map), memory_allocated() - before);
  EXPECT_EQ(hashmap_bucket_count(map), 8);
  // The function exists under two spellings, and both must give the same count.
  EXPECT_EQ(hashmap_bucketCount(map), 8);
  hashmap_uninit(map);
  EXPECT_EQ(memory_allocated(), before);

  kvarutil_hashmap_info mine{};
  Map with_mine(8, &mine);
  EXPECT_EQ(hashmap_info(with_mine), &mine);
}

TEST(HashmapWordsTest, InsertFindRemoveAndReplace) {
  Map map(16);
  EXPECT_EQ(hashmap_count(map), 0);
  // The returned entry is the live one in the map. The test keeps the pointer to see later that a
  // replacement changes the value in place and does not build a new entry.
  kvarutil_hashmap_entry *first = hashmap_insert(map, 7, 70);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->key, 7u);
  EXPECT_EQ(first->value, 70u);
  ASSERT_NE(hashmap_insert(map, 23, 230), nullptr);  // same bucket as 7
  ASSERT_NE(hashmap_insert(map, 0, 0), nullptr);     // key 0 is an ordinary key

  // Keys 7, 23 and 39 all fall in bucket 7 of 16 (23 = 16 + 7, 39 = 32 + 7). So 39 is a miss at
  // the end of a chain that has entries, while 8 is a miss in an empty bucket. Key 0 holds the
  // value 0, which is also what dereferencing the end gives, so only hashmap_has and
  // hashmapiter_is_end can tell it from a missing key.
  struct Case {
    uint64_t key;
    int32_t has;
    uint64_t value;
  } cases[] = {{7, 1, 70}, {23, 1, 230}, {0, 1, 0}, {39, 0, 0}, {8, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(hashmap_has(map, c.key), c.has);
    Iter it(hashmap_find(map, c.key));
    ASSERT_NE(it.get(), nullptr);
    EXPECT_EQ(hashmapiter_is_end(it), c.has ? 0 : 1);
    EXPECT_EQ(hashmapiter_dereference(it), c.value);
  }

  // Replacing keeps the entry and the count.
  EXPECT_EQ(hashmap_insert(map, 7, 71), first);
  EXPECT_EQ(first->value, 71u);
  EXPECT_EQ(hashmap_count(map), 3);

  hashmap_remove(map, 39);  // missing: no change
  EXPECT_EQ(hashmap_count(map), 3);
  // Key 7 was inserted before 23 in the same bucket, so this unlinks the first entry of a chain
  // that still has another behind it.
  hashmap_remove(map, 7);
  EXPECT_EQ(hashmap_has(map, 7), 0);
  EXPECT_EQ(hashmap_has(map, 23), 1);  // the chain stays linked past the removed head
  EXPECT_EQ(hashmap_count(map), 2);
}

TEST(HashmapWordsTest, DefaultRecordComparesPointersNotTexts) {
  // The two arrays hold the same text at different addresses. Without hash and equality functions
  // the words themselves are compared, so the second insert adds an entry instead of replacing the
  // first, and the count is 2.
  Map map(16);
  char a[] = "same", b[] = "same";
  hashmap_insert(map, word(a), 1);
  hashmap_insert(map, word(b), 2);
  EXPECT_EQ(hashmap_count(map), 2);
}

TEST(HashmapWordsTest, OwnedKeysWithoutHashOrEqualityAreNotFoundByContent) {
  kvarutil_hashmap_info info{};
  // Four bytes cover "abc" and its terminator. The map stores the address of its own copy, and
  // with no equality function a lookup compares that address with the caller's, so the key just
  // inserted is not found.
  info.key_size = 4;
  info.flags = HASHMAP_INFO_OWN_KEYS;
  Map map(16, &info);
  char key[] = "abc";
  kvarutil_hashmap_entry *e = hashmap_insert(map, word(key), 5);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->key, word(key));
  EXPECT_STREQ(text(e->key), "abc");
  EXPECT_EQ(hashmap_has(map, word(key)), 0);
}

TEST(HashmapIterTest, WalksByBucketThenByInsertion) {
  // The keys go in as 5, 1, 4, 0, 9. With 4 buckets, 4 and 0 fall in bucket 0 and 5, 1 and 9 in
  // bucket 1. With 3 buckets, 0 and 9 fall in bucket 0, 1 and 4 in bucket 1, and 5 in bucket 2.
  // Inside a bucket the insertion order stays.
  struct Case {
    int32_t buckets;
    std::vector<uint64_t> want;
  } cases[] = {
      {1, {5, 1, 4, 0, 9}},  // one chain: insertion order
      {4, {4, 0, 5, 1, 9}},  // power of two: buckets 0 then 1
      {3, {0, 9, 1, 4, 5}},  // modulo 3: buckets 0, 1, 2
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.buckets);
    Map map(c.buckets);
    for (uint64_t k : {5, 1, 4, 0, 9}) hashmap_insert(map, k, k * 10);
    EXPECT_EQ(keys_in_order(map), c.want);
  }
}

TEST(HashmapIterTest, WalkEndsAfterCountEntriesAndStaysAtTheEnd) {
  Map map(8);
  // Twenty multiples of 3 spread over all 8 buckets in chains of two or three, so the walk has to
  // follow links inside a bucket as well as move on to the next bucket.
  for (uint64_t k = 1; k <= 20; ++k) hashmap_insert(map, k * 3, k);
  Iter it(hashmap_begin(map));
  Iter end(hashmap_end(map));
  int visited = 0;
  while (hashmapiter_not_equal(it, end)) {
    ++visited;
    hashmapiter_next(it);
  }
  EXPECT_EQ(visited, hashmap_count(map));
  EXPECT_EQ(hashmapiter_equal(it, end), 1);
  // Stepping at the end is allowed: it returns 0, the iterator stays there, and key and value both
  // read as 0.
  EXPECT_EQ(hashmapiter_next(it), 0);
  EXPECT_EQ(hashmapiter_key(it), 0u);
  EXPECT_EQ(hashmapiter_dereference(it), 0u);

  // In an empty map the first position is already the end, yet the iterator still knows which map
  // it belongs to.
  Map empty(8);
  Iter begin(hashmap_begin(empty));
  EXPECT_EQ(hashmapiter_is_end(begin), 1);
  EXPECT_EQ(hashmapiter_hashmap(begin), empty.get());
}

TEST(HashmapIterTest, PositionsFromFindCopyAndEntry) {
  // With 4 buckets the keys 2, 6 and 10 share bucket 2 and 3 stands alone in bucket 3. The other
  // map holds key 10 too, so a comparison by key alone would confuse the two maps.
  Map map(4), other(4);
  hashmap_insert(map, 2, 2);
  hashmap_insert(map, 6, 6);
  kvarutil_hashmap_entry *e = hashmap_insert(map, 10, 10);  // third of bucket 2
  hashmap_insert(map, 3, 3);
  kvarutil_hashmap_entry *foreign = hashmap_insert(other, 10, 10);

  Iter found(hashmap_find(map, 10));
  // The copy has a position of its own. Further down it is stepped on to key 3 while the iterator
  // it came from stays at 10.
  Iter copy(hashmapiter_init_from(found));
  Iter from_entry(hashmapiter_init_from_entry(map, e));
  EXPECT_EQ(hashmapiter_equal(found, copy), 1);
  EXPECT_EQ(hashmapiter_equal(found, from_entry), 1);
  EXPECT_EQ(hashmapiter_key(from_entry), 10u);

  Iter at_six(hashmap_find(map, 6));  // same bucket, earlier in the chain
  EXPECT_EQ(hashmapiter_equal(found, at_six), 0);

  // The entry has a key that this map also holds, but it belongs to the other map. Having the same
  // key is not enough, so the result is an iterator at the end.
  Iter not_here(hashmapiter_init_from_entry(map, foreign));
  EXPECT_EQ(hashmapiter_is_end(not_here), 1);
  Iter elsewhere(hashmap_find(other, 10));  // same place in another map
  EXPECT_EQ(hashmapiter_equal(found, elsewhere), 0);
  EXPECT_EQ(hashmapiter_not_equal(found, elsewhere), 1);

  hashmapiter_next(copy);  // 10 is the last of bucket 2; then 3 in bucket 3
  EXPECT_EQ(hashmapiter_key(copy), 3u);
  EXPECT_EQ(hashmapiter_equal(found, copy), 0);
}

TEST(HashmapEraseTest, ErasingWhileWalkingVisitsEveryOtherEntryOnce) {
  // One bucket makes every erasure an unlink inside a single long chain. Five buckets give chains
  // of eight. With 64 buckets the 40 keys sit alone, so erasing one empties its bucket and the
  // iterator has to find the next bucket in use.
  for (int32_t buckets : {1, 5, 64}) {
    SCOPED_TRACE(buckets);
    Map map(buckets);
    for (uint64_t k = 0; k < 40; ++k) hashmap_insert(map, k, k);
    std::vector<uint64_t> seen;
    Iter it(hashmap_begin(map));
    while (!hashmapiter_is_end(it)) {
      // The key is read before the erasure, because hashmap_erase moves the iterator on to the
      // following entry. That is also why the erasing branch does not call hashmapiter_next: a
      // second step would skip an entry.
      const uint64_t k = hashmapiter_key(it);
      seen.push_back(k);
      if (k % 2 == 0) {
        hashmap_erase(map, it);
      } else {
        hashmapiter_next(it);
      }
    }
    // The walk goes by bucket, so the keys are sorted before the comparison. Equality with 0 to 39
    // shows that no key was skipped and that none was visited twice.
    std::sort(seen.begin(), seen.end());
    std::vector<uint64_t> all(40);
    for (uint64_t k = 0; k < 40; ++k) all[k] = k;
    EXPECT_EQ(seen, all);
    EXPECT_EQ(hashmap_count(map), 20);
    for (uint64_t k = 0; k < 40; ++k) EXPECT_EQ(hashmap_has(map, k), k % 2 == 0 ? 0 : 1) << k;
  }
}

TEST(HashmapEraseTest, ErasingEverythingThroughOneIteratorEndsAtTheEnd) {
  Map map(7);
  // The loop below has no step of its own and ends only because each erasure moves the iterator
  // forward. Thirty keys in 7 buckets make it cross from one chain to the next several times.
  for (uint64_t k = 0; k < 30; ++k) hashmap_insert(map, k * 11, k);
  Iter it(hashmap_begin(map));
  while (!hashmapiter_is_end(it)) hashmap_erase(map, it);
  EXPECT_EQ(hashmap_count(map), 0);
  hashmap_erase(map, it);  // at the end: nothing happens
  EXPECT_EQ(keys_in_order(map), std::vector<uint64_t>{});
}

TEST(HashmapEraseTest, AnIteratorOfAnotherMapIsRefused) {
  kvtest::AssertCapture reports;
  // Both maps have the same shape and hold the same key, so the iterator's place would fit either
  // of them. Only the map it belongs to sets it apart. The refusal must raise one report and leave
  // both counts at 1.
  Map a(4), b(4);
  hashmap_insert(a, 1, 1);
  hashmap_insert(b, 1, 1);
  Iter in_b(hashmap_begin(b));
  hashmap_erase(a, in_b);
  EXPECT_EQ(reports.count(), 1u);
  EXPECT_EQ(hashmap_count(a), 1);
  EXPECT_EQ(hashmap_count(b), 1);
}

// With owned texts the map's total must follow the library-wide total exactly, since nothing else
// allocates tracked blocks during the test.
class HashmapOwnedTest : public testing::Test {
 protected:
  // The starting total is taken before the map exists, so held() includes the map's own storage as
  // well as its entries.
  void SetUp() override {
    base_ = memory_allocated();
    map_ = hashmap_init(16, &info_);
    ASSERT_NE(map_, nullptr);
  }
  // The map is released before the totals are compared. Iterators and duplicates made in a test
  // body must be gone by then, or the library-wide total stays above the starting value.
  void TearDown() override {
    hashmap_uninit(map_);
    EXPECT_EQ(memory_allocated(), base_);
  }
  uint64_t held() const { return memory_allocated() - base_; }

  // A member and not a local, because the map uses this record in place until TearDown has
  // released it.
  kvarutil_hashmap_info info_ = text_info();
  uint64_t base_ = 0;
  kvarutil_hashmap *map_ = nullptr;
};

TEST_F(HashmapOwnedTest, CopiesTextsAndCountsEveryByte) {
  const uint64_t empty = hashmap_allocated(map_);
  EXPECT_EQ(empty, held());

  std::string key = "alpha", value = "one";
  // With their terminators the texts take 6 and 4 bytes. Adding the 8-byte headers and the entry
  // gives 32 + 14 + 12 = 58 bytes for this insert.
  kvarutil_hashmap_entry *e = hashmap_insert(map_, word(key.c_str()), word(value.c_str()));
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->key, word(key.c_str()));
  key = "gamma";  // the map's copies do not follow the caller's buffers
  value = "two";
  EXPECT_EQ(value_of(map_, "alpha"), "one");
  // Entry (three words) plus the two texts, each with its 8-byte header.
  EXPECT_EQ(hashmap_allocated(map_), empty + (24 + 8) + (6 + 8) + (4 + 8));
  EXPECT_EQ(hashmap_allocated(map_), held());

  // Replacing with a value of the same size returns the total to what it was.
  const uint64_t before_replace = hashmap_allocated(map_);
  EXPECT_EQ(hashmap_insert(map_, word("alpha"), word("uno")), e);
  EXPECT_EQ(hashmap_allocated(map_), before_replace);
  EXPECT_EQ(value_of(map_, "alpha"), "uno");
  // The new value takes 15 bytes with its terminator and "uno" took 4, so the total grows by 11.
  // Key, entry and headers stay the same size.
  hashmap_insert(map_, word("alpha"), word("a longer value"));
  EXPECT_EQ(hashmap_allocated(map_), before_replace + 11);
  EXPECT_EQ(hashmap_allocated(map_), held());

  hashmap_insert(map_, word("beta"), word("b"));
  {
    Iter it(hashmap_begin(map_));
    EXPECT_EQ(hashmap_allocated(map_), held());  // a live iterator is counted
  }
  EXPECT_EQ(hashmap_allocated(map_), held());

  // The literal is not the pointer that was inserted. Removal finds the key by its content, and
  // the entry with both of its copies must leave the total.
  hashmap_remove(map_, word("alpha"));
  EXPECT_EQ(hashmap_allocated(map_), held());
  // Clearing releases entries, keys and values but keeps the map's own storage, so the total
  // returns to the value taken before the first insert.
  hashmap_clear(map_);
  EXPECT_EQ(hashmap_count(map_), 0);
  EXPECT_EQ(hashmap_allocated(map_), empty);
  Iter begin(hashmap_begin(map_));
  EXPECT_EQ(hashmapiter_is_end(begin), 1);
}

namespace {
// Record the initialisers', finalisers' and release function's answers.
uint64_t init_100(kvarutil_hashmap *, void *) { return 100; }
// The map takes the returned number off its total, as it adds the initialiser's number on insert.
// No tracked block stands behind these 100 bytes, so the map's total runs ahead of held() by 100
// for each live key.
uint64_t fini_100(kvarutil_hashmap *, uint64_t) { return 100; }
int g_released = 0;
// Passes on the byte count that memory_free returns, so that the map can lower its total by what
// was really released.
uint64_t release_counting(kvarutil_hashmap *, uint64_t stored) {
  ++g_released;
  return memory_free(reinterpret_cast<void *>(stored));
}
// Gives 16 bytes whatever the value needs. "v1" takes 3 with its terminator, so a total worked out
// from the size function alone would not match held().
void *alloc_16(kvarutil_hashmap *) { return memory_allocate(16); }
}  // namespace

TEST_F(HashmapOwnedTest, InitialisersFinalisersAndCustomFunctionsAreCounted) {
  // The map was made in SetUp, but it reads the record in place, so functions set here still take
  // effect. They are set before the first insert, which pairs each key's initialiser with its
  // finaliser.
  info_.key_init_func = init_100;
  info_.key_fini_func = fini_100;
  info_.value_release_func = release_counting;
  info_.value_alloc_func = alloc_16;  // storage of its own size, counted as measured
  g_released = 0;
  hashmap_insert(map_, word("k1"), word("v1"));
  hashmap_insert(map_, word("k2"), word("v2"));
  EXPECT_EQ(hashmap_allocated(map_), held() + 200);
  // Replacing a value keeps the stored key, so the key initialiser does not run again and the
  // surplus stays at 2 x 100. Removing "k1" then lowers it to 100, and clearing lowers it to 0.
  hashmap_insert(map_, word("k1"), word("v3"));  // the old value goes through the release function
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(hashmap_allocated(map_), held() + 200);
  hashmap_remove(map_, word("k1"));
  EXPECT_EQ(g_released, 2);
  EXPECT_EQ(hashmap_allocated(map_), held() + 100);
  hashmap_clear(map_);
  EXPECT_EQ(hashmap_allocated(map_), held());
}

TEST_F(HashmapOwnedTest, DuplicateCopiesEveryEntryIntoStorageOfItsOwn) {
  for (const char *k : {"a", "b", "c", "d", "e"}) hashmap_insert(map_, word(k), word(k));
  const uint64_t source_total = hashmap_allocated(map_);
  kvarutil_hashmap *dup = hashmap_duplicate(map_);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(hashmap_allocated(map_), source_total);  // the walk's iterators were released
  EXPECT_EQ(hashmap_info(dup), &info_);
  EXPECT_EQ(hashmap_bucket_count(dup), 16);
  EXPECT_EQ(keys_in_order(dup).size(), 5u);
  // Both maps draw on the same library-wide total, so their two totals must add up to what this
  // test holds.
  EXPECT_EQ(hashmap_allocated(map_) + hashmap_allocated(dup), held());
  {
    // The inner block releases both iterators before the duplicate is released. The same text is
    // found in both maps, but the stored words differ, so neither map points into the other's
    // copies.
    Iter in_source(hashmap_find(map_, word("c")));
    Iter in_dup(hashmap_find(dup, word("c")));
    EXPECT_NE(hashmapiter_key(in_source), hashmapiter_key(in_dup));
  }
  EXPECT_EQ(value_of(dup, "c"), "c");
  hashmap_uninit(dup);
}

TEST(HashmapDuplicateTest, DuplicateOfAMapWithItsOwnRecordOutlivesIt) {
  kvarutil_hashmap *source = hashmap_init(4, nullptr);
  for (uint64_t k = 1; k <= 6; ++k) hashmap_insert(source, k, k * k);
  // The order is saved now because the source is released before the duplicate is walked. With 4
  // buckets it is 4, 1, 5, 2, 6, 3.
  const std::vector<uint64_t> order = keys_in_order(source);
  kvarutil_hashmap *dup = hashmap_duplicate(source);
  ASSERT_NE(dup, nullptr);
  // A default record belongs to its map, so the duplicate needs one of its own. A caller's record,
  // by contrast, is shared between source and duplicate.
  EXPECT_NE(hashmap_info(dup), hashmap_info(source));
  hashmap_uninit(source);
  EXPECT_EQ(keys_in_order(dup), order);  // the sanitizer build catches a shared record here
  EXPECT_EQ(hashmap_has(dup, 5), 1);
  hashmap_uninit(dup);
}

TEST(HashmapNullTest, NullHandlesGiveNeutralResults) {
  // A null map stands for the whole library here and gives the library-wide total, not 0.
  EXPECT_EQ(hashmap_allocated(nullptr), memory_allocated());
  EXPECT_EQ(hashmap_duplicate(nullptr), nullptr);
  EXPECT_EQ(hashmap_insert(nullptr, 1, 2), nullptr);
  EXPECT_EQ(hashmap_find(nullptr, 1), nullptr);
  EXPECT_EQ(hashmap_has(nullptr, 1), 0);
  EXPECT_EQ(hashmap_count(nullptr), 0);
  EXPECT_EQ(hashmap_bucket_count(nullptr), 0);
  EXPECT_EQ(hashmap_info(nullptr), nullptr);
  EXPECT_EQ(hashmap_begin(nullptr), nullptr);
  EXPECT_EQ(hashmap_end(nullptr), nullptr);
  EXPECT_EQ(hashmapiter_init_from(nullptr), nullptr);
  EXPECT_EQ(hashmapiter_init_from_entry(nullptr, nullptr), nullptr);
  EXPECT_EQ(hashmapiter_next(nullptr), 0);
  EXPECT_EQ(hashmapiter_key(nullptr), 0u);
  EXPECT_EQ(hashmapiter_dereference(nullptr), 0u);
  // With null iterators both comparisons give 0, so one is not the negation of the other. A loop
  // that runs while hashmapiter_not_equal holds therefore stops on null handles.
  EXPECT_EQ(hashmapiter_equal(nullptr, nullptr), 0);
  EXPECT_EQ(hashmapiter_not_equal(nullptr, nullptr), 0);
  EXPECT_EQ(hashmapiter_is_end(nullptr), 1);
  EXPECT_EQ(hashmapiter_hashmap(nullptr), nullptr);
  hashmap_remove(nullptr, 1);
  hashmap_erase(nullptr, nullptr);
  hashmap_clear(nullptr);
  hashmap_uninit(nullptr);
  hashmapiter_uninit(nullptr);

  Map map(4);
  // A null entry with a valid map is accepted and means the end.
  Iter end(hashmapiter_init_from_entry(map, nullptr));
  EXPECT_EQ(hashmapiter_is_end(end), 1);
  hashmap_erase(map, nullptr);
}

// A seeded random run of inserts, replacements, removals, erasures and clears on owned texts,
// compared after every step with a std::unordered_map model: the contents, the walking order
// (bucket, then first insertion of the key) and the allocated total.
TEST(HashmapDifferentialTest, MatchesAnUnorderedMapModel) {
  for (int32_t buckets : {1, 7, 64}) {
    SCOPED_TRACE(buckets);
    // The fixed seed makes a failing step repeatable, and adding the bucket count gives each size
    // a run of its own.
    std::mt19937_64 rng(0x5eed0000u + static_cast<unsigned>(buckets));
    kvarutil_hashmap_info info = text_info();
    const uint64_t base = memory_allocated();
    kvarutil_hashmap *map = hashmap_init(buckets, &info);
    ASSERT_NE(map, nullptr);
    struct Slot {
      std::string value;
      // Number of the insertion that created the key. A replacement keeps it, and a key inserted
      // again after removal gets a new, higher one, just as its entry then goes to the end of its
      // chain.
      uint64_t seq;
    };
    std::unordered_map<std::string, Slot> model;
    uint64_t seq = 0;
    // Sixty possible keys over 3000 steps make replacements, hits and misses all frequent.
    auto random_key = [&] { return "k" + std::to_string(rng() % 60); };

    for (int step = 0; step < 3000; ++step) {
      const std::string key = random_key();
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
          // Lengths run from 0 to 11, so empty values are covered and stored sizes range from 1 to
          // 12 bytes.
          const std::string value(rng() % 12, static_cast<char>('a' + rng() % 26));
          ASSERT_NE(hashmap_insert(map, word(key.c_str()), word(value.c_str())), nullptr);
          auto found = model.find(key);
          if (found == model.end()) {
            model[key] = {value, seq++};
          } else {
            found->second.value = value;
          }
          break;
        }
        case 4:
        case 5:
          hashmap_remove(map, word(key.c_str()));
          model.erase(key);
          break;
        case 6: {  // erase through the iterator that find gives
          kvarutil_hashmap_iter *it = hashmap_find(map, word(key.c_str()));
          // For a missing key the iterator stands at the end and the erasure does nothing, which
          // matches the model's erase. Erasing does not release the iterator, so it must still be
          // released, or the totals compared below would stay too high.
          hashmap_erase(map, it);
          hashmapiter_uninit(it);
          model.erase(key);
          break;
        }
        case 7:
        case 8:
          ASSERT_EQ(hashmap_has(map, word(key.c_str())), model.count(key) ? 1 : 0) << key;
          break;
        default:
          // Reached by one draw in ten and then one in twenty, so about 15 of the 3000 steps clear
          // the map and it has time to fill up in between.
          if (rng() % 20 == 0) {
            hashmap_clear(map);
            model.clear();
          }
      }

      ASSERT_EQ(hashmap_count(map), static_cast<int32_t>(model.size())) << "step " << step;
      ASSERT_EQ(hashmap_allocated(map), memory_allocated() - base) << "step " << step;
      std::vector<std::pair<std::string, std::string>> walked;
      kvarutil_hashmap_iter *it = hashmap_begin(map);
      for (bool more = !hashmapiter_is_end(it); more; more = hashmapiter_next(it) != 0) {
        walked.emplace_back(text(hashmapiter_key(it)), text(hashmapiter_dereference(it)));
      }
      hashmapiter_uninit(it);
      std::vector<std::pair<std::string, std::string>> want;
      // Rebuilds the expected walk from the model, which has no useful order of its own. Pairs
      // compare by bucket first and then by insertion number. Those numbers are unique, so the key
      // text is carried along and never decides the order.
      std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::string>> order;
      for (const auto &kv : model) {
        order.push_back(
            {{text_hash(nullptr, word(kv.first.c_str())) % static_cast<uint64_t>(buckets),
              kv.second.seq},
             kv.first});
      }
      std::sort(order.begin(), order.end());
      for (const auto &o : order) want.emplace_back(o.second, model[o.second].value);
      ASSERT_EQ(walked, want) << "step " << step;
    }
    hashmap_uninit(map);
    EXPECT_EQ(memory_allocated(), base);
  }
}

// The same kind of run on plain words, where power-of-two maps take the lookup without calls.
TEST(HashmapDifferentialTest, PlainWordsMatchAnUnorderedMapModel) {
  // 1 and 8 are powers of two and 12 is not, so both ways of choosing a bucket are run.
  for (int32_t buckets : {1, 8, 12}) {
    SCOPED_TRACE(buckets);
    std::mt19937_64 rng(0x3a1e0000u + static_cast<unsigned>(buckets));
    Map map(buckets);
    std::unordered_map<uint64_t, uint64_t> model;
    for (int step = 0; step < 3000; ++step) {
      // The factor sets bits both low and high in the word, and key 0 stays possible. 0x10001
      // leaves remainder 1 modulo 8 and 5 modulo 12, so the 50 keys reach all the buckets in each
      // case.
      const uint64_t key = rng() % 50 * 0x10001, value = rng();
      switch (rng() % 4) {
        case 0:
        case 1:
          ASSERT_NE(hashmap_insert(map, key, value), nullptr);
          model[key] = value;
          break;
        case 2:
          hashmap_remove(map, key);
          model.erase(key);
          break;
        default: {
          Iter it(hashmap_find(map, key));
          auto found = model.find(key);
          ASSERT_EQ(hashmap_has(map, key), found != model.end() ? 1 : 0);
          // A missing key must dereference to 0. The check before it settles whether the key is
          // there, so a stored 0 would not be mistaken for a miss.
          ASSERT_EQ(hashmapiter_dereference(it), found != model.end() ? found->second : 0);
        }
      }
      ASSERT_EQ(hashmap_count(map), static_cast<int32_t>(model.size())) << "step " << step;
      std::unordered_map<uint64_t, uint64_t> walked;
      uint64_t last_bucket = 0;  // the walk goes by bucket: key modulo the bucket count
      Iter it(hashmap_begin(map));
      for (bool more = !hashmapiter_is_end(it); more; more = hashmapiter_next(it) != 0) {
        const uint64_t bucket = hashmapiter_key(it) % static_cast<uint64_t>(buckets);
        // Bucket numbers may repeat or rise along the walk but not fall. This checks the order
        // between buckets, while the comparison with the model below checks the contents.
        ASSERT_GE(bucket, last_bucket) << "step " << step;
        last_bucket = bucket;
        walked[hashmapiter_key(it)] = hashmapiter_dereference(it);
      }
      ASSERT_EQ(walked, model) << "step " << step;
    }
  }
}
