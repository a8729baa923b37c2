// SPDX-License-Identifier: MIT
// Substring search by the two-way algorithm. The needle is split at a critical position into a left
// and a right part; a search compares the right part forwards and then the left part backwards, and
// after a mismatch shifts by an amount that never lets a byte of text be compared more than about
// twice. For a periodic needle the matched prefix of one period is remembered across shifts.
#include "kvarutil/internal/c_str_search_internal.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kvarutil_str {

namespace {

// Start of the maximal suffix of `x` (length `m`) in the byte order (`reversed` false) or in the
// reverse order, minus one; its period goes to `period`.
ptrdiff_t maximal_suffix(const unsigned char *x, ptrdiff_t m, bool reversed, size_t *period) {
  ptrdiff_t start = -1, j = 0, k = 1, p = 1;
  while (j + k < m) {
    const unsigned char a = x[j + k], b = x[start + k];
    if (reversed ? a > b : a < b) {
      j += k;
      k = 1;
      p = j - start;
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      start = j;
      j = start + 1;
      k = p = 1;
    }
  }
  *period = static_cast<size_t>(p);
  return start;
}

// How many bytes of a NUL-terminated text are known to hold no NUL. Grows on demand, at least
// doubling each time, so the length checks of a search cost in proportion to what it reads.
class KnownLength {
 public:
  explicit KnownLength(const char *text) : text_(text) {}

  // True when the first `end` bytes of the text hold no NUL.
  bool covers(size_t end) {
    if (end <= known_ || ended_) return end <= known_;
    const size_t want = std::max({end, 2 * known_, size_t{64}});
    const size_t more = strnlen(text_ + known_, want - known_);
    known_ += more;
    ended_ = known_ < want;
    return end <= known_;
  }

  size_t known() const { return known_; }

 private:
  const char *text_;
  size_t known_ = 0;
  bool ended_ = false;
};

}  // namespace

TextSearch::TextSearch(const char *needle, size_t length)
    : needle_(reinterpret_cast<const unsigned char *>(needle)), length_(length) {
  const ptrdiff_t m = static_cast<ptrdiff_t>(length);
  size_t p = 1, q = 1;
  const ptrdiff_t i = maximal_suffix(needle_, m, false, &p);
  const ptrdiff_t j = maximal_suffix(needle_, m, true, &q);
  const ptrdiff_t ell = std::max(i, j);
  critical_ = static_cast<size_t>(ell + 1);
  period_ = i > j ? p : q;
  periodic_ = length > 0 && period_ + critical_ <= length &&
              std::memcmp(needle_, needle_ + period_, critical_) == 0;
  if (!periodic_) period_ = std::max(critical_, length - critical_) + 1;
}

const char *TextSearch::in(const char *text) const {
  const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *x = needle_;
  const size_t m = length_, ell = critical_;
  if (m == 0) return text;
  if (m == 1) return std::strchr(text, x[0]);
  KnownLength known(text);
  size_t j = 0;
  size_t memory = 0;  // bytes at the needle's start known to match after a periodic shift
  while (known.covers(j + m)) {
    size_t i = std::max(ell, memory);
    if (memory == 0) {
      // Nothing remembered: move to where the first byte of the right part can match, in one sweep.
      const size_t end = known.known() - (m - 1 - ell);
      const void *next = std::memchr(t + j + ell, x[ell], end - (j + ell));
      if (next == nullptr) {
        j = end - ell;
        continue;
      }
      j = static_cast<size_t>(static_cast<const unsigned char *>(next) - t) - ell;
      i = ell + 1;
    }
    while (i < m && x[i] == t[i + j]) ++i;
    if (i < m) {
      j += i - ell + 1;
      memory = 0;
      continue;
    }
    size_t k = ell;
    while (k > memory && x[k - 1] == t[k - 1 + j]) --k;
    if (k <= memory) return text + j;
    j += period_;
    memory = periodic_ ? m - period_ : 0;
  }
  return nullptr;
}

const char *find_last(const char *text, size_t length, const char *needle, size_t needle_length,
                      size_t from) {
  if (needle_length > length || length - needle_length < from) return nullptr;
  // The last occurrence is the first one of the reversed needle in the reversed text.
  const std::string reversed_text(std::make_reverse_iterator(text + length),
                                  std::make_reverse_iterator(text + from));
  const std::string reversed_needle(std::make_reverse_iterator(needle + needle_length),
                                    std::make_reverse_iterator(needle));
  if (reversed_needle.find('\0') != std::string::npos) return nullptr;
  const TextSearch search(reversed_needle.data(), reversed_needle.size());
  const char *hit = search.in(reversed_text.c_str());
  if (hit == nullptr) return nullptr;
  const size_t reversed_at = static_cast<size_t>(hit - reversed_text.c_str());
  return text + length - reversed_at - needle_length;
}

}  // namespace kvarutil_str
