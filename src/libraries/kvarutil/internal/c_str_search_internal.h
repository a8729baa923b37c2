// SPDX-License-Identifier: MIT
/// \file
/// Substring search of the string core. Not installed.
#ifndef KVARUTIL_C_STR_SEARCH_INTERNAL_H
#define KVARUTIL_C_STR_SEARCH_INTERNAL_H

#include <cstddef>

namespace kvarutil_str {

/// A needle prepared once for any number of searches by the two-way string-matching algorithm
/// (Crochemore and Perrin): a search costs time in proportion to the bytes of text it passes plus
/// the needle's length, whatever the text and the needle, and takes no memory. The needle's bytes
/// are not copied: they must stay unchanged while the search is used.
class TextSearch {
 public:
  /// Prepares the first `length` bytes of `needle`, which hold no NUL.
  TextSearch(const char *needle, size_t length);

  /// Address of the first occurrence of the needle in the NUL-terminated `text`, or null. An empty
  /// needle is found at `text`. The text is read only up to the end of the occurrence (and a little
  /// beyond, never past its NUL), so a search that stops early costs in proportion to its distance.
  const char *in(const char *text) const;

  size_t length() const { return length_; }

 private:
  const unsigned char *needle_;
  size_t length_;
  size_t critical_;  ///< the needle splits before this byte into a left and a right part
  size_t period_;    ///< the needle's period when `periodic_`, else the shift after a full match
  bool periodic_;
};

/// Address of the last occurrence of the first `needle_length` bytes of `needle` inside the first
/// `length` bytes of `text` that starts at a byte position of at least `from`, or null. Linear in
/// `length` plus `needle_length`.
const char *find_last(const char *text, size_t length, const char *needle, size_t needle_length,
                      size_t from);

}  // namespace kvarutil_str

#endif
