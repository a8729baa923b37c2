// SPDX-License-Identifier: MIT
// The divisions of this file, in order: characters XML 1.0 allows; the scan of a raw file; values;
// the printer.
#include "kvarutil/settings_xml_internal.h"

#include <tinyxml2.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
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

// ---- The scan of a raw file ----

bool startsWith(const char *text, size_t length, size_t at, const char *prefix) {
  const size_t n = std::strlen(prefix);
  return length - at >= n && std::memcmp(text + at, prefix, n) == 0;
}

// The offset just after the first `end` at or after `at`, or `length` when there is none.
size_t skipPast(const char *text, size_t length, size_t at, const char *end) {
  const size_t n = std::strlen(end);
  for (; length - at >= n; ++at)
    if (std::memcmp(text + at, end, n) == 0) return at + n;
  return length;
}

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

bool isReference(const char *text, size_t length, size_t at) {
  return length - at >= 2 && text[at] == '&' && text[at + 1] == '#';
}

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
  // one into a line feed, so the value would not come back as it was set.
  bool Visit(const tinyxml2::XMLText &text) override {
    if (text.CData()) return XMLPrinter::Visit(text);
    PushText("");  // ends an open start tag and marks the element's text as begun
    writeEscaped(text.Value(), "&<>\r");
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

bool isUsableFileText(const char *text, size_t length) {
  length = strnlen(text, length);  // the parser stops at a NUL
  size_t i = 0;
  while (i < length) {
    if (text[i] == '&') {
      if (!isReference(text, length, i)) {
        ++i;
        continue;
      }
      const size_t n = referenceLength(text, length, i);
      if (n == 0) return false;
      i += n;
      continue;
    }
    if (text[i] != '<') {
      ++i;
      continue;
    }
    if (startsWith(text, length, i, "<!--")) {
      i = skipPast(text, length, i + 4, "-->");
    } else if (startsWith(text, length, i, "<![CDATA[")) {
      i = skipPast(text, length, i + 9, "]]>");
    } else if (startsWith(text, length, i, "<?")) {
      i = skipPast(text, length, i + 2, "?>");
    } else if (startsWith(text, length, i, "<!") || startsWith(text, length, i, "</")) {
      i = skipPast(text, length, i + 2, ">");
    } else {
      // A start tag: count its attributes and check the references in their values.
      int attributes = 0;
      char quote = 0;
      for (++i; i < length && (quote != 0 || text[i] != '>'); ++i) {
        const char c = text[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
          if (isReference(text, length, i)) {
            const size_t n = referenceLength(text, length, i);
            if (n == 0) return false;
            i += n - 1;
          }
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=' && ++attributes > kMaxAttributes) {
          return false;
        }
      }
      ++i;
    }
  }
  return true;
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
