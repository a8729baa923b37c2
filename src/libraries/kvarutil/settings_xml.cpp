// SPDX-License-Identifier: MIT
// The divisions of this file, in order: characters XML 1.0 allows; the settings read from the
// check's pass; the check of a raw file; values; the printer; the store's public check of a text.
#include "kvarutil/internal/settings_xml_internal.h"

#include "kvarutil/KvarSettings.h"

#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvarutil_settings_xml {

namespace {

// ---- Characters XML 1.0 allows ----

bool isXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes the UTF-8 character at `p` into `c` and returns its length, or 0 when the bytes there are
// not a shortest-form sequence of a scalar value.
int decodeStrict(const unsigned char *p, uint32_t &c) {
  if (p[0] < 0x80) {
    c = p[0];
    return 1;
  }
  const int length = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC2 ? 2 : 0;
  if (length == 0 || p[0] > 0xF4) return 0;
  c = p[0] & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;  // also stops at the NUL
    c = (c << 6) | (p[i] & 0x3F);
  }
  constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kShortest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

// ---- The settings read from the check's pass ----

// A part of the text as the check leaves it: its offset and length.
struct Span {
  size_t at, length;
};

// An attribute of a start tag: its name, and its value between the quotes (references as written).
struct Attribute {
  Span name, value;
};

// What besides tags and text the check meets, at any level.
enum class Markup { kComment, kInstruction, kCData };

// The settings of a text read from what the check meets on its pass, in document order, as the
// parser and the store's reading of the parsed document read them, for the form of a settings file
// in which both come to the same without a document: a "KvarSettings" root holding comments and
// "Section" elements, each holding comments and "Data" elements, each holding text and comments.
// White space alone between markup is no node for the parser, so it counts nowhere; anything else
// (another element, a CDATA section, a processing instruction, which the parser takes for a
// declaration, text outside a "Data" element) makes the reader give up, and the document is parsed
// instead. Texts are decoded by the parser's own string type with the parser's flags. The
// events name parts of the text already taken, which no later step of the check moves.
class SettingsReader {
 public:
  SettingsReader(const std::string &text, const SettingVisit &visit) : _text(text), _visit(visit) {}

  void startTag(Span name, const Attribute *attributes, int count, bool empty) {
    if (_gaveUp) return;
    switch (_level) {
      case kDocument:
        if (!is(name, KvarSettings::kXmlTagSettings)) return giveUp();
        break;
      case kRoot:
        if (!is(name, KvarSettings::kXmlTagSection)) return giveUp();
        _rootHasChildren = true;
        _name = attribute(attributes, count, KvarSettings::kXmlTagSectionName, _nameBuffer);
        break;
      case kSection:
        if (!is(name, KvarSettings::kXmlTagData)) return giveUp();
        _key = attribute(attributes, count, KvarSettings::kXmlTagDataKey, _keyBuffer);
        _value = std::string_view();
        if (empty) _visit(_name, _key, _value);
        break;
      case kData: return giveUp();
    }
    if (!empty) _level = static_cast<Level>(_level + 1);
  }

  void endTag() {
    if (_gaveUp) return;
    if (_level == kData) _visit(_name, _key, _value);
    _level = static_cast<Level>(_level - 1);
  }

  // The text between two pieces of markup inside an element, references as written.
  void characters(Span run) {
    if (_gaveUp) return;
    if (whiteSpaceAlone(run)) return;
    if (_level != kData) return giveUp();
    // The value is the element's texts joined, as valueOf() joins them.
    if (_value.empty()) {
      _value = decoded(run, tinyxml2::StrPair::TEXT_ELEMENT, _joined);
      return;
    }
    if (_value.data() != _joined.data()) _joined.assign(_value.data(), _value.size());
    _joined.append(decoded(run, tinyxml2::StrPair::TEXT_ELEMENT, _piece));
    _value = _joined;
  }

  void markup(Markup kind) {
    if (_gaveUp) return;
    if (kind != Markup::kComment) return giveUp();
    if (_level == kRoot) _rootHasChildren = true;
  }

  bool gaveUp() const { return _gaveUp; }
  bool rootHasChildren() const { return _rootHasChildren; }

 private:
  // Where the next event is: in the document, the root, a section or a setting.
  enum Level { kDocument, kRoot, kSection, kData };

  void giveUp() { _gaveUp = true; }

  // Whether `run` is white space alone to the parser, which then makes no node of it.
  bool whiteSpaceAlone(Span run) const {
    const char *begin = _text.data() + run.at;
    return std::all_of(begin, begin + run.length, tinyxml2::XMLUtil::IsWhiteSpace);
  }

  bool is(Span span, const char *name) const {
    return span.length == std::strlen(name) && _text.compare(span.at, span.length, name) == 0;
  }

  // The value of the attribute `name`, decoded (into `buffer` when it must change), or empty.
  std::string_view attribute(const Attribute *attributes, int count, const char *name,
                             std::string &buffer) const {
    for (int i = 0; i < count; ++i)
      if (is(attributes[i].name, name))
        return decoded(attributes[i].value, tinyxml2::StrPair::ATTRIBUTE_VALUE, buffer);
    return std::string_view();
  }

  // `span` as the parser gives it with `flags`: in place when it holds neither a reference nor a
  // line break, which are all the parser changes; otherwise decoded in `buffer`.
  std::string_view decoded(Span span, int flags, std::string &buffer) const {
    const char *raw = _text.data() + span.at;
    const char *end = raw + span.length;
    if (std::find_if(raw, end, [](char c) { return c == '&' || c == '\r' || c == '\n'; }) == end)
      return std::string_view(raw, span.length);
    buffer.assign(raw, span.length);
    tinyxml2::StrPair pair;
    pair.Set(&buffer[0], &buffer[0] + buffer.size(), flags);  // writes no further than its end
    buffer.resize(std::strlen(pair.GetStr()));
    return buffer;
  }

  const std::string &_text;
  const SettingVisit &_visit;
  Level _level = kDocument;
  bool _gaveUp = false;
  bool _rootHasChildren = false;
  std::string_view _name, _key, _value;  // of the section and setting being read
  std::string _nameBuffer, _keyBuffer, _joined, _piece;
};

// ---- The check of a raw file ----

// The most elements the parser reads open one inside the other: it counts a level of its own for
// the document and one for the content of the innermost element.
constexpr size_t kMaxOpenElements = TINYXML2_MAX_ELEMENT_DEPTH - 2;

// The length of the well-formed character reference of an allowed character at `at` ("&#...;"), or
// 0.
size_t referenceLength(const char *text, size_t length, size_t at) {
  size_t i = at + 2;
  const bool hex = i < length && text[i] == 'x';
  if (hex) ++i;
  const size_t digits = i;
  uint32_t value = 0;
  for (; i < length; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    if (value > 0x10FFFF) return 0;
  }
  if (i == digits || i == length || text[i] != ';' || !isXmlChar(value)) return 0;
  return i + 1 - at;
}

constexpr bool isNameStart(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '_' ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

constexpr bool isNameChar(uint32_t c) {
  return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where an ASCII byte stands for itself in a run that the scan takes whole (a bit for each kind of
// run): ASCII from the space up, tab and line feed, but for the bytes that begin markup or a
// reference or may end the run ("]]>", "--", "?>", a quote); in an attribute value not the tab and
// line feed either, which a reader reads as a space. A carriage return is a line end (or part of
// one) in every run, and bytes from 0x80 up go character by character.
enum Run : uint8_t { kText = 1, kComment = 2, kInstruction = 4, kValue = 8, kName = 16 };

constexpr std::array<uint8_t, 256> runTable() {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 0x80; ++c) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if ((c < 0x20 && !space) || c == '\r') continue;
    if (c == '<' || c == '&' || c == ']') continue;
    table[c] = kText | kComment | kInstruction | kValue;
    if (c == '-') table[c] &= ~kComment;
    if (c == '?') table[c] &= ~kInstruction;
    if (c == '"' || c == '\'' || (space && c != ' ')) table[c] &= ~kValue;
    if (isNameChar(static_cast<uint32_t>(c))) table[c] |= kName;
  }
  return table;
}
constexpr std::array<uint8_t, 256> kRuns = runTable();

// One pass over the raw text of a settings file by the productions of XML 1.0 (fifth edition) that
// a document without a document type declaration uses: the characters, the declaration, names,
// tags and attributes, references, comments, processing instructions, CDATA sections, one root
// element and nothing but comments, processing instructions and white space around it; and what
// XML allows but the parser does not read (more than kMaxAttributes attributes to an element,
// elements nested deeper than kMaxOpenElements, a processing instruction after a comment or an
// element has begun). It stops at the first fault. On its way it puts the text in the form a
// conforming reader reads, which the parser would otherwise not: every line end of text, comments,
// processing instructions and CDATA sections (2.11: a CR LF pair, or a carriage return alone, is
// one line feed; the parser would also take a LF CR pair for one), and every attribute value
// (3.3.3: a tab, line feed or carriage return written as such, and a CR LF pair, is one space). Up
// to the first CR LF pair the text is changed in place; after it, every byte taken moves down by
// the bytes saved. A reader, when there is one, is told of the tags, the markup and the text
// between them as they are taken.
class Scan {
 public:
  Scan(std::string &text, SettingsReader *reader)
      : _text(text), _size(strnlen(text.data(), text.size())), _reader(reader) {}

  bool run(Fault *fault) {
    if (document()) {
      _text.resize(_written);
      return true;
    }
    if (fault != nullptr) *fault = {_faultAt, _reason};
    return false;
  }

 private:
  // ---- Reading, writing, failing ----

  bool atEnd() const { return _read >= _size; }
  unsigned char peek(size_t ahead = 0) const {
    return _read + ahead < _size ? static_cast<unsigned char>(_text[_read + ahead]) : 0;
  }
  bool lookingAt(const char *literal) const {
    const size_t n = std::strlen(literal);
    return _size - _read >= n && std::memcmp(_text.data() + _read, literal, n) == 0;
  }
  // Takes `n` bytes as they stand.
  void take(size_t n) {
    if (_written != _read) std::memmove(&_text[_written], &_text[_read], n);
    _read += n;
    _written += n;
  }
  // Takes `literal`, which the text holds at the reading position.
  void take(const char *literal) { take(std::strlen(literal)); }
  // Takes the bytes at the reading position that stand for themselves in a run of kind `run`.
  void takeRun(Run run) {
    size_t end = _read;
    while (end < _size && (kRuns[static_cast<unsigned char>(_text[end])] & run) != 0) ++end;
    take(end - _read);
  }
  // The `length` bytes taken last, as written.
  std::string taken(size_t length) const { return _text.substr(_written - length, length); }
  bool fail(size_t at, std::string reason) {
    _faultAt = at;
    _reason = std::move(reason);
    return false;
  }
  bool fail(std::string reason) { return fail(_read, std::move(reason)); }

  // ---- Characters ----

  // Decodes the character at the reading position, which is not at the end, into `c` and returns
  // its length; 0, with the fault set, when the bytes there are no UTF-8 or no character XML
  // allows. The NUL after the text stops a sequence cut off by its end.
  size_t character(uint32_t &c) {
    const int length = decodeStrict(reinterpret_cast<const unsigned char *>(&_text[_read]), c);
    if (length == 0) return fail("bytes that are not UTF-8 (a settings file is UTF-8)"), 0;
    if (!isXmlChar(c)) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      return fail(std::string("the character ") + code + ", which XML 1.0 does not allow"), 0;
    }
    return static_cast<size_t>(length);
  }
  // Takes one character, a line end as one line feed; false with the fault set when it is not one
  // XML allows.
  bool takeCharacter() {
    if (peek() == '\r') {
      _text[_written++] = '\n';
      _read += peek(1) == '\n' ? 2 : 1;
      return true;
    }
    uint32_t c;
    const size_t n = character(c);
    return n != 0 && (take(n), true);
  }
  // Takes white space; true when there was some.
  bool space() {
    const size_t start = _read;
    while (!atEnd() && isSpace(peek())) take(1);
    return _read != start;
  }
  // Takes characters up to `end`, which it does not take, in runs of kind `run`; when the text ends
  // first, fails with "`what` is not closed" at `start`.
  bool charactersUntil(const char *end, Run run, size_t start, const char *what) {
    for (takeRun(run); !lookingAt(end); takeRun(run)) {
      if (atEnd()) return fail(start, std::string(what) + " is not closed");
      if (!takeCharacter()) return false;
    }
    return true;
  }

  // ---- Names and references ----

  // Takes a name and gives its length; 0, with the fault set, when there is none.
  size_t name(const char *what) {
    const size_t start = _read;
    uint32_t c;
    size_t n = atEnd() ? 0 : character(c);
    if (n == 0 && !atEnd()) return 0;
    if (n == 0 || !isNameStart(c)) return fail(std::string(what) + " is not a name"), 0;
    do {
      take(n);
      takeRun(kName);
      n = atEnd() ? 0 : character(c);
      if (n == 0 && !atEnd()) return 0;
    } while (n != 0 && isNameChar(c));
    return _read - start;
  }
  // Takes the reference at the reading position ("&..."): a character reference of a character
  // XML allows, or one of the five entities that need no declaration.
  bool reference() {
    const size_t start = _read;
    if (lookingAt("&#")) {
      const size_t n = referenceLength(_text.data(), _size, _read);
      if (n == 0)
        return fail(
            "a character reference that is malformed or names a character XML 1.0 does "
            "not allow");
      take(n);
      return true;
    }
    take(1);
    const size_t length = name("the text after '&'");
    if (length == 0 || peek() != ';')
      return fail(start, "a '&' that begins no reference (written as &amp; it is text)");
    const std::string entity = taken(length);
    take(1);
    for (const char *known : {"lt", "gt", "amp", "apos", "quot"})
      if (entity == known) return true;
    return fail(start, "the entity &" + entity + ";, which the file does not declare");
  }

  // ---- Comments, processing instructions, white space ----

  bool comment() {
    const size_t start = _read;
    _nodeSeen = true;
    take("<!--");
    for (takeRun(kComment); !lookingAt("--"); takeRun(kComment)) {
      if (atEnd()) return fail(start, "a comment is not closed");
      if (!takeCharacter()) return false;
    }
    if (!lookingAt("-->")) return fail("'--' inside a comment");
    take("-->");
    if (_reader != nullptr) _reader->markup(Markup::kComment);
    return true;
  }

  bool processingInstruction() {
    const size_t start = _read;
    take("<?");
    const size_t length = name("the target of a processing instruction");
    if (length == 0) return false;
    if (length == 3 && strncasecmp(taken(3).c_str(), "xml", 3) == 0)
      return fail(start, "an XML declaration that does not stand at the start of the file");
    if (_nodeSeen)
      return fail(start,
                  "a processing instruction after a comment or an element has begun, where the "
                  "store does not read one");
    if (!lookingAt("?>") && !space())
      return fail("no space after the target of a processing instruction");
    if (!charactersUntil("?>", kInstruction, start, "a processing instruction")) return false;
    take("?>");
    if (_reader != nullptr) _reader->markup(Markup::kInstruction);
    return true;
  }

  // Comments, processing instructions and white space, before and after the root.
  bool misc() {
    for (;;) {
      space();
      if (lookingAt("<!--")) {
        if (!comment()) return false;
      } else if (lookingAt("<?")) {
        if (!processingInstruction()) return false;
      } else {
        return true;
      }
    }
  }

  // ---- Elements ----

  // The attribute value after its opening `quote`, up to and with its closing one, in the form a
  // reader reads.
  bool attributeValue(unsigned char quote, size_t start) {
    for (;;) {
      takeRun(kValue);
      if (atEnd()) return fail(start, "an attribute value is not closed");
      const unsigned char c = peek();
      if (c == quote) break;
      if (c == '<') return fail("a '<' inside an attribute value (written as &lt; it is text)");
      if (c == '&') {
        if (!reference()) return false;
      } else if (c == '\t' || c == '\n' || c == '\r') {
        _text[_written++] = ' ';
        _read += c == '\r' && peek(1) == '\n' ? 2 : 1;
      } else if (!takeCharacter()) {
        return false;
      }
    }
    take(1);
    return true;
  }

  // The start tag or empty-element tag at the reading position. `empty` says which; `nameAt` and
  // `nameLength` give the element's name as written, for its end tag.
  bool startTag(bool &empty, size_t &nameAt, size_t &nameLength) {
    const size_t start = _read;
    _nodeSeen = true;
    take(1);
    nameAt = _written;
    nameLength = name("the name of an element");
    if (nameLength == 0) return false;
    Attribute seen[kMaxAttributes];
    int attributes = 0;
    for (;;) {
      const bool spaced = space();
      empty = lookingAt("/>");
      if (empty || peek() == '>') {
        take(empty ? 2 : 1);
        if (_reader != nullptr) _reader->startTag({nameAt, nameLength}, seen, attributes, empty);
        return true;
      }
      if (atEnd()) return fail(start, "a start tag is not closed");
      if (!spaced) return fail("no space before an attribute");
      const size_t attributeStart = _read, at = _written;
      const size_t length = name("the name of an attribute");
      if (length == 0) return false;
      for (int i = 0; i < attributes; ++i) {
        const Span &other = seen[i].name;
        if (other.length == length && _text.compare(other.at, length, _text, at, length) == 0)
          return fail(attributeStart, "the attribute " + taken(length) + " twice in one element");
      }
      if (attributes == kMaxAttributes)
        return fail(attributeStart,
                    "more than " + std::to_string(kMaxAttributes) + " attributes in one element");
      Attribute &attribute = seen[attributes++];
      attribute.name = {at, length};
      space();
      if (peek() != '=') return fail("no '=' after an attribute's name");
      take(1);
      space();
      const unsigned char quote = peek();
      if (quote != '"' && quote != '\'') return fail("an attribute value without quotes");
      const size_t valueStart = _read;
      take(1);
      attribute.value.at = _written;
      if (!attributeValue(quote, valueStart)) return false;
      attribute.value.length = _written - 1 - attribute.value.at;
    }
  }

  // The end tag at the reading position, which must close the element named `nameLength` bytes at
  // `nameAt` of the text as written.
  bool endTag(size_t nameAt, size_t nameLength) {
    const size_t start = _read;
    take("</");
    const size_t length = name("the name of an end tag");
    if (length == 0) return false;
    if (length != nameLength ||
        _text.compare(_written - length, length, _text, nameAt, length) != 0)
      return fail(start,
                  "an end tag that does not close the element " + _text.substr(nameAt, nameLength));
    space();
    if (peek() != '>') return fail("an end tag is not closed");
    take(1);
    if (_reader != nullptr) _reader->endTag();
    return true;
  }

  // The root element and everything in it, from its start tag on.
  bool element() {
    struct Open {
      size_t start, nameAt, nameLength;
    };
    std::vector<Open> open;
    do {
      // At the '<' of a start tag.
      Open opened{_read, 0, 0};
      bool empty = false;
      if (!startTag(empty, opened.nameAt, opened.nameLength)) return false;
      if (!empty && open.size() == kMaxOpenElements)
        return fail(opened.start, "elements nested deeper than the store reads (" +
                                      std::to_string(kMaxOpenElements) + " that hold something)");
      if (!empty) open.push_back(opened);
      // Content up to the next start tag, or to the end of the root.
      size_t run = _written;  // where the text since the last piece of markup begins
      while (!open.empty()) {
        takeRun(kText);
        const Open &top = open.back();
        if (atEnd())
          return fail(top.start,
                      "the element " + _text.substr(top.nameAt, top.nameLength) + " is not closed");
        if (peek() == '<') {
          if (_reader != nullptr && _written != run) _reader->characters({run, _written - run});
          if (lookingAt("</")) {
            if (!endTag(top.nameAt, top.nameLength)) return false;
            open.pop_back();
          } else if (lookingAt("<!--")) {
            if (!comment()) return false;
          } else if (lookingAt("<![CDATA[")) {
            const size_t start = _read;
            take("<![CDATA[");
            if (!charactersUntil("]]>", kText, start, "a CDATA section")) return false;
            take("]]>");
            if (_reader != nullptr) _reader->markup(Markup::kCData);
          } else if (lookingAt("<?")) {
            if (!processingInstruction()) return false;
          } else if (lookingAt("<!")) {
            return fail("a markup declaration inside an element");
          } else {
            break;  // the start tag of a child
          }
          run = _written;
        } else if (peek() == '&') {
          if (!reference()) return false;
        } else if (lookingAt("]]>")) {
          return fail("']]>' in text (written as ]]&gt; it is text)");
        } else if (!takeCharacter()) {
          return false;
        }
      }
    } while (!open.empty());
    return true;
  }

  // ---- The declaration and the document ----

  // The XML declaration at the reading position: version 1.x, the encoding UTF-8 if it names one,
  // standalone yes or no if it says.
  bool declaration() {
    const size_t start = _read;
    take("<?xml");
    std::string values[3];
    const char *const names[3] = {"version", "encoding", "standalone"};
    for (int i = 0; i < 3; ++i) {
      const size_t read = _read, written = _written;
      if (!space() || !lookingAt(names[i])) {
        _read = read;  // only white space was taken, which stays as it stands
        _written = written;
        continue;
      }
      take(names[i]);
      space();
      if (peek() != '=') return fail(std::string("no '=' after ") + names[i]);
      take(1);
      space();
      const unsigned char quote = peek();
      if (quote != '"' && quote != '\'') return fail("a value without quotes in the declaration");
      take(1);
      const size_t value = _read;
      while (!atEnd() && peek() >= 0x20 && peek() < 0x80 && peek() != quote && peek() != '?' &&
             peek() != '<' && peek() != '>')
        take(1);
      if (peek() != quote)
        return fail(value - 1, std::string("the ") + names[i] + " is not closed");
      values[i] = taken(_read - value);
      take(1);
    }
    space();
    if (!lookingAt("?>"))
      return fail("the XML declaration holds more than it may, or is not closed");
    take("?>");
    const std::string &version = values[0], &encoding = values[1], &standalone = values[2];
    if (version.size() < 3 || version.compare(0, 2, "1.") != 0 ||
        version.find_first_not_of("0123456789", 2) != std::string::npos)
      return fail(start, version.empty() ? "the XML declaration names no version"
                                         : "the XML declaration names version " + version);
    if (!encoding.empty() && strcasecmp(encoding.c_str(), "UTF-8") != 0)
      return fail(start, "the XML declaration names the encoding " + encoding +
                             " (a settings file is UTF-8)");
    if (!standalone.empty() && standalone != "yes" && standalone != "no")
      return fail(start, "the XML declaration's standalone is neither yes nor no");
    return true;
  }

  bool document() {
    if (lookingAt("\xEF\xBB\xBF")) take(3);  // a byte-order mark
    if (lookingAt("<?xml") && (isSpace(peek(5)) || peek(5) == '?') && !declaration()) return false;
    if (!misc()) return false;
    if (lookingAt("<!DOCTYPE"))
      return fail("a document type declaration (other readers would apply what it declares)");
    if (atEnd()) return fail("no root element");
    if (lookingAt("<!")) return fail("a markup declaration before the root element");
    if (peek() != '<') return fail("text before the root element");
    if (!element() || !misc()) return false;
    if (atEnd()) return true;
    return fail(peek() == '<' ? "markup after the root element (a second root element?)"
                              : "text after the root element");
  }

  std::string &_text;
  const size_t _size;   // the text's bytes up to the first NUL, where the parser stops
  size_t _read = 0;     // where the scan reads
  size_t _written = 0;  // where it writes what it takes: _read, until a CR LF pair became one byte
  size_t _faultAt = 0;
  std::string _reason;
  bool _nodeSeen = false;  // a comment or an element has begun
  // Told of what the scan takes; null for the check alone.
  SettingsReader *const _reader;
};

// ---- The printer ----

bool holdsText(const tinyxml2::XMLElement &element) {
  for (const tinyxml2::XMLNode *child = element.FirstChild(); child != nullptr;
       child = child->NextSibling())
    if (child->ToText() != nullptr) return true;
  return false;
}

// The indented printer with the references and the unindented mixed content of print().
class Printer : public tinyxml2::XMLPrinter {
 public:
  // Gathers the text in a buffer of its own (not the base printer's, which would hold all of it)
  // and hands it to `put` piece by piece.
  explicit Printer(const std::function<void(const char *, size_t)> &put)
      : XMLPrinter(nullptr, false), _put(put) {
    _out.reserve(kPrintPiece);
  }

  // Hands over what is gathered.
  void flush() {
    if (!_out.empty()) _put(_out.data(), _out.size());
    _out.clear();
  }

  bool VisitEnter(const tinyxml2::XMLElement &element,
                  const tinyxml2::XMLAttribute *attribute) override {
    // The children of a large element are many scattered nodes: they are looked through once.
    const bool holds = holdsText(element);
    const tinyxml2::XMLElement *parent =
        element.Parent() != nullptr ? element.Parent()->ToElement() : nullptr;
    OpenElement(element.Name(),
                parent != nullptr ? compact(*parent, _holdsText.back()) : compact(element, holds));
    for (; attribute != nullptr; attribute = attribute->Next()) {
      Putc(' ');
      Write(attribute->Name());
      Write("=\"");
      writeEscaped(attribute->Value(), "&<>\"'\t\n\r");
      Putc('"');
    }
    _holdsText.push_back(holds);
    return true;
  }

  bool VisitExit(const tinyxml2::XMLElement &element) override {
    CloseElement(compact(element, _holdsText.back()));
    _holdsText.pop_back();
    return true;
  }

  // Text as the base printer writes it, but a carriage return as a reference: a reader turns a raw
  // one into a line feed, so the value would not come back as it was set. A text of white space
  // alone starts with a reference too: the parser drops such a text written as it stands, where
  // every other reader keeps it.
  bool Visit(const tinyxml2::XMLText &text) override {
    if (text.CData()) return XMLPrinter::Visit(text);
    PushText("");  // ends an open start tag and marks the element's text as begun
    const char *value = text.Value();
    if (*value != '\0' && value[std::strspn(value, " \t\n\r")] == '\0') {
      Print("&#%d;", *value);
      ++value;
    }
    writeEscaped(value, "&<>\r");
    return true;
  }

  bool Visit(const tinyxml2::XMLComment &comment) override {
    keepOnLine(comment);
    return XMLPrinter::Visit(comment);
  }
  bool Visit(const tinyxml2::XMLDeclaration &declaration) override {
    keepOnLine(declaration);
    return XMLPrinter::Visit(declaration);
  }
  bool Visit(const tinyxml2::XMLUnknown &unknown) override {
    keepOnLine(unknown);
    return XMLPrinter::Visit(unknown);
  }

 protected:
  // Children of an element that holds text are printed without line breaks or indentation.
  bool CompactMode(const tinyxml2::XMLElement &element) override {
    return holdsText(element) || XMLPrinter::CompactMode(element);
  }

 private:
  using XMLPrinter::Write;
  void Write(const char *data, size_t size) override {
    makeRoom(size);
    _out.append(data, size);
  }
  void Putc(char c) override {
    makeRoom(1);
    _out.push_back(c);
  }
  void Print(const char *format, ...) override {
    va_list arguments, again;
    va_start(arguments, format);
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length > 0) {
      makeRoom(static_cast<size_t>(length) + 1);  // vsnprintf also writes a NUL
      const size_t at = _out.size();
      _out.resize(at + static_cast<size_t>(length) + 1);
      std::vsnprintf(&_out[at], static_cast<size_t>(length) + 1, format, again);
      _out.resize(at + static_cast<size_t>(length));
    }
    va_end(again);
  }

  // CompactMode() of `element`, which holds text or not as `holdsText` says.
  bool compact(const tinyxml2::XMLElement &element, bool holdsText) {
    return holdsText || XMLPrinter::CompactMode(element);
  }

  // Makes the printer take `node`'s line for text already begun (so it inserts no line break) when
  // its parent holds text.
  void keepOnLine(const tinyxml2::XMLNode &node) {
    const bool inElement = node.Parent() != nullptr && node.Parent()->ToElement() != nullptr;
    if (inElement && _holdsText.back()) PushText("");
  }

  // Hands the gathered text over first when `size` more bytes would not fit in one piece.
  void makeRoom(size_t size) {
    if (_out.size() + size > kPrintPiece) flush();
  }

  // Whether each element being printed holds text, the innermost last: each element's children are
  // looked through once, not once for every child.
  std::vector<bool> _holdsText;
  const std::function<void(const char *, size_t)> &_put;
  std::string _out;  // the text gathered since the last piece

  // Writes `value`, every character of `escaped` in it as a reference.
  void writeEscaped(const char *value, const char *escaped) {
    static const struct {
      char c;
      const char *reference;
    } kReferences[] = {{'&', "&amp;"},   {'<', "&lt;"},  {'>', "&gt;"},   {'"', "&quot;"},
                       {'\'', "&apos;"}, {'\t', "&#9;"}, {'\n', "&#10;"}, {'\r', "&#13;"}};
    for (const char *p = value; *p != '\0';) {
      const size_t run = std::strcspn(p, escaped);
      Write(p, run);
      p += run;
      if (*p == '\0') break;
      for (const auto &r : kReferences)
        if (r.c == *p) Write(r.reference);
      ++p;
    }
  }
};

}  // namespace

bool isXmlText(const char *text) {
  if (text == nullptr) return false;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p != 0) {
    uint32_t c;
    const int length = decodeStrict(p, c);
    if (length == 0 || !isXmlChar(c)) return false;
    p += length;
  }
  return true;
}

bool checkFileText(std::string &text, Fault *fault) { return Scan(text, nullptr).run(fault); }

Reading readFileText(std::string &text, Fault *fault, bool &rootHasChildren,
                     const SettingVisit &visit) {
  SettingsReader reader(text, visit);
  if (!Scan(text, &reader).run(fault)) return Reading::kRefused;
  rootHasChildren = reader.rootHasChildren();
  return reader.gaveUp() ? Reading::kNeedsParsing : Reading::kRead;
}

const char *valueOf(const tinyxml2::XMLElement *data, std::string &joined) {
  const char *only = nullptr;
  int texts = 0;
  for (const tinyxml2::XMLNode *child = data->FirstChild(); child != nullptr;
       child = child->NextSibling()) {
    const tinyxml2::XMLText *text = child->ToText();
    if (text == nullptr) continue;
    if (++texts == 1) {
      only = text->Value();
      continue;
    }
    if (texts == 2) joined.assign(only);
    joined.append(text->Value());
  }
  return texts == 0 ? "" : texts == 1 ? only : joined.c_str();
}

void print(const tinyxml2::XMLDocument &doc,
           const std::function<void(const char *data, size_t size)> &put) {
  Printer printer(put);
  doc.Print(&printer);
  printer.flush();
}

}  // namespace kvarutil_settings_xml

// ---- The store's public check of a text ----

TStr KvarSettings::checkText(const TStr &xmlText) {
  const char *utf8 = xmlText.toUtf8();
  std::string text(utf8 != nullptr ? utf8 : "");
  kvarutil_settings_xml::Fault fault;
  if (!kvarutil_settings_xml::checkFileText(text, &fault))
    return TStr(("byte " + std::to_string(fault.offset) + ": " + fault.reason).c_str());
  KvarSettings probe;
  if (probe.parse(xmlText)) return TStr("");
  return TStr("no \"KvarSettings\" root element, or one that holds elements but no setting");
}
