// SPDX-License-Identifier: MIT
/// \file
/// Writing strings and paths to standard streams as UTF-8.
///
/// TStr's conversion to `const char *` gives ASCII, so that streaming a TStr without this header
/// turns every character outside ASCII into '?', and a TPath does not stream at all. These
/// operators write the UTF-8 text itself.
#ifndef KVARUTIL_TSTR_IO_H
#define KVARUTIL_TSTR_IO_H

#include <ostream>

#include "kvarutil/tpath.h"
#include "kvarutil/tstr.h"

/// Writes the UTF-8 text of `s` to `out` (nothing for a string without text) and returns `out`; the
/// stream's width and fill are not applied. A failed write sets the stream's state, as any write
/// does.
inline std::ostream &operator<<(std::ostream &out, const TStr &s) {
  if (!s.isEmpty()) out.write(s.toUtf8(), s.length());
  return out;
}

/// The path's UTF-8 text, as for a TStr.
inline std::ostream &operator<<(std::ostream &out, const TPath &path) {
  return out << static_cast<const TStr &>(path);
}

#endif
