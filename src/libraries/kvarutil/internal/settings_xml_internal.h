// SPDX-License-Identifier: MIT
/// \file
/// The XML side of the settings store that every conforming reader must agree with: which texts a
/// settings file can carry, which raw files are refused before parsing and where, how a value is
/// read from its element, and the printed form. Not installed.
#ifndef KVARUTIL_SETTINGS_XML_INTERNAL_H
#define KVARUTIL_SETTINGS_XML_INTERNAL_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

namespace kvarutil_settings_xml {

/// The most attributes one element of a usable settings file has; the store's own elements have
/// one.
constexpr int kMaxAttributes = 16;

/// True when the NUL-terminated `text` is well-formed UTF-8 (shortest forms, no surrogates, nothing
/// above U+10FFFF) of characters XML 1.0 allows: tab, line feed, carriage return, U+0020 to U+D7FF,
/// U+E000 to U+FFFD and U+10000 to U+10FFFF. A null text gives false.
bool isXmlText(const char *text);

/// Where a raw settings file first departs from XML 1.0 as every conforming reader reads it, and
/// how.
struct Fault {
  size_t offset = 0;   ///< bytes from the start of the file
  std::string reason;  ///< what is wrong there, for messages
};

/// Checks the raw file text `text` up to its first NUL (where the parser stops) against XML 1.0
/// without a document type declaration: well-formed UTF-8 of characters isXmlText() allows, a
/// declaration of version 1.x and encoding UTF-8 (if any) at the start, names, tags, attributes
/// (each at most once, at most kMaxAttributes to an element: the parser's duplicate check makes many
/// quadratic), references (character references of allowed characters, the five predefined
/// entities), comments, processing instructions (only before the first comment or element: the
/// parser reads none after), CDATA sections, one root element (with elements nested no deeper than
/// the parser reads) and nothing but comments, processing instructions and white space around it.
/// True, with the text cut at the NUL, the line ends of its text, comments, processing instructions
/// and CDATA sections normalised as XML 1.0 (2.11) reads them (each CR LF pair and carriage return
/// alone is a line feed) and its attribute values as 3.3.3 reads them (each tab, line feed,
/// carriage return and CR LF pair written as such is a space), so that the parser reads what every
/// reader reads; false with `fault` (may be null) set to the first fault otherwise, and the text
/// then partly normalised. The scan is linear.
bool checkFileText(std::string &text, Fault *fault = nullptr);

/// How readFileText() went.
enum class Reading {
  kRefused,      ///< the check refused the text, as checkFileText() refuses it
  kRead,         ///< every setting of the text was handed over; the text needs no parsing to read
  kNeedsParsing  ///< the text passes the check, but holds something (below) that only the parsed
                 ///< document reads exactly: what was handed over is to be dropped, the text parsed
};

/// A setting as readFileText() hands it over: the "Name" of its "Section", its "Key" (each empty
/// when absent) and its value, decoded as the parser decodes them. The texts live until the call
/// returns.
using SettingVisit =
    std::function<void(std::string_view name, std::string_view key, std::string_view value)>;

/// Checks `text` as checkFileText() does (the same result, fault and normalised text) and reads its
/// settings in the same pass, as the parser (tinyxml2, entities processed, white space preserved)
/// and the store's reading of the parsed document give them, without a document: for each "Data"
/// child element of each "Section" child element of a "KvarSettings" root, in document order,
/// `visit` gets the section's name, the key and the value (the element's text children joined; a
/// text of white space alone is no child). `rootHasChildren` says whether the root holds any node
/// (a comment, a section). Only that form is read here: a root of another name, another element, a
/// CDATA section, a processing instruction, or text other than white space outside a "Data"
/// element give kNeedsParsing. kRefused with `fault` (may be null) set when the check refuses the
/// text. Either may come after `visit` was called for some settings. The decoding is the parser's
/// own (its string type's), so a value reads alike either way. Allocation failure throws
/// std::bad_alloc.
Reading readFileText(std::string &text, Fault *fault, bool &rootHasChildren,
                     const SettingVisit &visit);

/// The value held by the settings element `data`: its text and CDATA children joined, as every XML
/// reader gives it (comments and other children between them are left out). Points into the
/// document when there is at most one such child, otherwise into `joined`; "" when there is none.
const char *valueOf(const tinyxml2::XMLElement *data, std::string &joined);

/// Prints `doc` in the indented form, handing the text to `put` in order, in pieces of kPrintPiece
/// bytes or less (more only for a single longer name or value). Tabs, line feeds and carriage
/// returns in attribute values are written as character references (a reader would otherwise turn
/// them into spaces), so are carriage returns in text and the first character of a text of white
/// space alone (which the parser would drop), and nothing is indented inside an element that holds
/// text, so that its value reads the same after the save, here and in every reader. Allocation
/// failure throws std::bad_alloc.
void print(const tinyxml2::XMLDocument &doc,
           const std::function<void(const char *data, size_t size)> &put);

/// The most print() gathers before it hands a piece over.
constexpr size_t kPrintPiece = size_t(1) << 20;

}  // namespace kvarutil_settings_xml

#endif
