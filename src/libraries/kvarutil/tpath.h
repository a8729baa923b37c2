// SPDX-License-Identifier: MIT
/// \file
/// TPath: the path value of the class interface.
///
/// A TPath is a TStr whose text is a file-system path; every TStr operation applies to it, and its
/// own operations forward to the flat path functions (c_path.h) with their element and separator
/// rules. Paths are never normalised: "." and ".." stay ordinary elements. Results that are paths
/// are new TPath values; an operation with nothing to give (pop() of a path without text, dirName()
/// of a bare name) gives an empty path.
///
/// A path may own a private extension block (initPrivate()), a small zero-filled block that no
/// operation reads. It belongs to one TPath only: copies and assignments never take it over (the
/// copy has none, the target of an assignment keeps its own); a move hands it over with the text.
///
/// isFile(), isDir(), size(), mkdir(), mkpath() and remove() localise this path's own text ('\'
/// becomes '/') as the flat functions do; exists(), isWritable(), isReadable() and the queries that
/// give a new value (dirName(), baseName(), extension(), absFilePath()) leave it as it is. A TPath is
/// used by one thread at a time; std::hash<TPath> hashes it as std::hash<TStr> does.
#ifndef KVARUTIL_TPATH_H
#define KVARUTIL_TPATH_H

#include <cstdint>

#include "kvarutil/kvarutil_export.h"
#include "kvarutil/tstr.h"

/// A file-system path: a TStr with joining, splitting and file-system queries on the flat path
/// functions, never normalised.
class KVARUTIL_API TPath : public TStr {
 public:
  // ---- Construction, assignment, comparison ----
  TPath();                        ///< an empty path (a record without buffer)
  TPath(const char *utf8);        ///< the UTF-8 text; null gives an empty path
  TPath(const TStr &text);        ///< a copy of the text
  TPath(const TPath &other);      ///< a copy of the text; no private block
  TPath(TPath &&other) noexcept;  ///< takes over the record and the private block
  TPath(void *const &record);     ///< adopts the string record: this path releases it
  ~TPath() override;

  /// Replace the text (as TStr assignment) and return this path; the private block stays.
  TPath &operator=(const TPath &other);
  TPath &operator=(TPath &&other) noexcept;  ///< takes over the other's record
  TPath &operator=(const TStr &text);        ///< a copy of the text
  TPath &operator=(const char *utf8);        ///< the UTF-8 text

  /// Text comparison exactly as TStr's; nothing is normalised.
  bool operator==(const TPath &other) const;
  bool operator==(const TStr &other) const;   ///< as TStr's operator==
  bool operator==(const char *utf8) const;    ///< as TStr's operator==
  bool operator!=(const TPath &other) const;  ///< not operator==
  bool operator!=(const TStr &other) const;   ///< not operator==
  bool operator!=(const char *utf8) const;    ///< not operator==

  /// The string-record handle, for calls into the flat interface; this path keeps owning it.
  operator void *() const;

  /// Creates the private block if there is none.
  void initPrivate();

  // ---- Joining and splitting ----
  /// A copy of this path with the argument appended by path_push().
  TPath operator+(const TStr &element) const;
  TPath operator+(const TPath &element) const;  ///< as operator+(const TStr &)
  TPath operator+(const char *element) const;   ///< as operator+(const TStr &), UTF-8
  /// Append the argument by path_push(); return this path.
  TPath &operator+=(const TPath &element);
  TPath &operator+=(const TStr &element);  ///< as operator+=(const TPath &)
  TPath &operator+=(const char *element);  ///< as operator+=(const TPath &), UTF-8
  TPath &push(const TStr &element);        ///< as operator+=(const TPath &)
  /// Put the argument in front by path_unshift(); return this path.
  TPath &unshift(const TStr &element);
  /// Remove the last / first element (path_pop(), path_shift()) and return it.
  TPath pop();
  TPath shift();  ///< removes the first element (path_shift()) and returns it
  /// Remove the last element and discard it; always true.
  bool cdUp();
  /// A copy of this path without its last element (path_dirname()).
  TPath dirName() const;
  /// This path, made absolute first (path_absolute()) when `absolute` is true, without its last
  /// element.
  TPath dirPath(bool absolute) const;
  /// path_absolute() of this path; absPath() is the same.
  TPath absFilePath() const;
  TPath absPath() const;  ///< path_absolute() of this path
  /// path_absolute() of this path with `file` appended by path_push().
  TPath absFilePath(const TStr &file) const;
  /// The last element (path_basename()) and the extension (path_ext(): the text after the last "."
  /// that is not the first character, the whole text when there is none).
  TStr baseName() const;
  TStr extension() const;  ///< path_ext(): the text after the last "." that is not the first
  /// Replaces the whole text by a copy of the argument's text.
  void setFile(const TStr &file);

  // ---- File system ----
  bool exists() const;      ///< false for an empty path; this path's text is not localised
  bool isFile() const;      ///< a regular file (path_is_file()); localises this path's text
  bool isDir() const;       ///< a folder (path_is_dir()); localises this path's text
  bool isWritable() const;  ///< the caller may write it (path_is_writable())
  bool isReadable() const;  ///< the caller may read it (path_is_readable())
  uint64_t size() const;    ///< bytes; 0 when the file cannot be examined
  /// Creates the folder with the low 16 bits of `mode`: true when mkdir() created it.
  bool mkdir(int mode);
  /// Creates the folder and every missing parent, parents first, each with `mode` (the
  /// file-creation mask applies). True when the path exists afterwards, whoever created it; false
  /// when a level could not be created (for example below a regular file).
  bool mkpath(int mode);
  /// Removes the file: unlink()'s result, 0 on success, -1 on failure.
  int remove();

  /// The folder of the running application, worked out by the first call that finds one and cached
  /// for the life of the process; later calls give the cached folder whatever they are passed.
  /// `executable` names the program file, absolute or relative to the working folder, or is null:
  /// the folder holding it when it exists, else the working folder (a null or empty name gives the
  /// parent of the working folder). When the working folder cannot be read, only an absolute name
  /// of an existing file gives a folder; otherwise the result is empty and nothing is cached.
  /// Safe to call from several threads at once.
  static TPath appPath(const char *executable);

 private:
  void *mPrivate;  ///< owned tracked block, or null
};

namespace std {
/// Hashes a TPath by its text, as std::hash<TStr> does.
template <>
struct hash<TPath> : hash<TStr> {};
}  // namespace std

#endif
