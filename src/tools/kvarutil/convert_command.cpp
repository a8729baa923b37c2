// kvarutil convert: text between the library's six encodings, streamed in pieces so that large input
// is never held whole. Every piece is cut at a character boundary of the source encoding, stored
// into a string record and exported in the target encoding.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "kvarutil/c_str.h"
#include "kvarutil/c_str_internal.h"

namespace cli {
namespace {

constexpr size_t kPieceBytes = 1 << 20;

struct EncodingName {
  const char *name;
  int64_t id;
};
constexpr EncodingName kNames[] = {
    {"ASCII", STR_ENCODING_ASCII},       {"US-ASCII", STR_ENCODING_ASCII},    {"UTF-8", STR_ENCODING_UTF8},     {"UTF8", STR_ENCODING_UTF8},
    {"UTF-16", STR_ENCODING_UTF16},      {"UTF16", STR_ENCODING_UTF16},       {"UTF-16BE", STR_ENCODING_UTF16BE}, {"UTF16BE", STR_ENCODING_UTF16BE},
    {"UTF-16LE", STR_ENCODING_UTF16LE},  {"UTF16LE", STR_ENCODING_UTF16LE},   {"UTF-32", STR_ENCODING_UTF32},   {"UTF32", STR_ENCODING_UTF32},
};

int64_t encoding_id(const std::string &name) {
  for (const EncodingName &e : kNames) {
    if (strcasecmp(e.name, name.c_str()) == 0) return e.id;
  }
  return -1;
}

int unit_width(int64_t id) { return id == STR_ENCODING_UTF32 ? 4 : id >= STR_ENCODING_UTF16 ? 2 : 1; }

uint16_t unit16(const unsigned char *p, int64_t id) {
  return id == STR_ENCODING_UTF16BE ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

// Bytes of `data` that end on a character boundary of `id` (an explicit byte order); the rest waits
// for more input.
size_t complete_prefix(const unsigned char *data, size_t size, int64_t id) {
  switch (id) {
    case STR_ENCODING_UTF8: {
      size_t at = 0;
      while (at < size) {
        const size_t next = at + static_cast<size_t>(kvarutil_str::sequence_length(data[at]));
        if (next > size) break;
        at = next;
      }
      return at;
    }
    case STR_ENCODING_UTF16BE:
    case STR_ENCODING_UTF16LE: {
      size_t even = size & ~static_cast<size_t>(1);
      if (even >= 2) {
        const uint16_t last = unit16(data + even - 2, id);
        if (last >= 0xD800 && last <= 0xDBFF) even -= 2;  // a pair's high half waits for its low half
      }
      return even;
    }
    case STR_ENCODING_UTF32: return size & ~static_cast<size_t>(3);
  }
  return size;
}

bool holds_nul(const unsigned char *data, size_t size, int width) {
  for (size_t at = 0; at + static_cast<size_t>(width) <= size; at += static_cast<size_t>(width)) {
    bool zero = true;
    for (int i = 0; i < width; ++i) zero = zero && data[at + static_cast<size_t>(i)] == 0;
    if (zero) return true;
  }
  return false;
}

class Converter {
 public:
  // A marked UTF-16 target is written as its mark and then the native order.
  Converter(int64_t from, int64_t to)
      : from_(from), to_(to == STR_ENCODING_UTF16 ? private_str_utf16_native_byte_order_encoding() : to), mark_(to == STR_ENCODING_UTF16) {}

  // Converts what `data` completes; false with `error` set on failure.
  bool feed(std::string &pending, bool at_end, std::string &error) {
    const unsigned char *data = reinterpret_cast<const unsigned char *>(pending.data());
    size_t size = pending.size();
    if (from_ == STR_ENCODING_UTF16) {
      if (size < 2 && !at_end) return true;
      const bool little = size >= 2 && data[0] == 0xFF && data[1] == 0xFE;
      const bool big = size >= 2 && data[0] == 0xFE && data[1] == 0xFF;
      from_ = little ? STR_ENCODING_UTF16LE : big ? STR_ENCODING_UTF16BE : private_str_utf16_native_byte_order_encoding();
      if (little || big) {
        pending.erase(0, 2);
        data = reinterpret_cast<const unsigned char *>(pending.data());
        size = pending.size();
      }
    }
    const size_t ready = at_end ? size : complete_prefix(data, size, from_);
    if (holds_nul(data, ready, unit_width(from_))) return error = "the input holds a NUL character", false;
    if (ready > 0 && !convert(data, ready, error)) return false;
    pending.erase(0, ready);
    return true;
  }

 private:
  bool convert(const unsigned char *data, size_t size, std::string &error) {
    void *record = str_from(data, static_cast<int64_t>(size), from_);
    if (str_null(record)) {
      str_uninit(record);
      error = "the input is not valid in the source encoding (byte " + std::to_string(offset_) + " onwards)";
      return false;
    }
    offset_ += size;
    const char *text = str_buffer(record, 0);
    const int64_t length = str_len(record);
    bool ok = true;
    if (to_ == STR_ENCODING_UTF8) {
      ok = write(text, static_cast<size_t>(length), error);
    } else {
      const int64_t needed = str_encoding_requires_bytes(text, length, STR_ENCODING_UTF8, to_);
      std::vector<char> out(static_cast<size_t>(needed > 0 ? needed : 1));
      if (needed <= 0) {
        error = "the input is not valid in the source encoding (byte " + std::to_string(offset_ - size) + " onwards)";
        ok = false;
      } else if (!str_encode(text, length, STR_ENCODING_UTF8, out.data(), needed, to_)) {
        error = "the text holds a character that the target encoding cannot represent";
        ok = false;
      } else {
        const int64_t written = to_ == STR_ENCODING_ASCII || to_ == STR_ENCODING_UTF32 ? unit_width(to_) * str_utf8_char_count(record)
                                                                : needed - unit_width(to_);
        if (mark_ && written > 0) {
          const uint16_t bom = 0xFEFF;
          ok = write(reinterpret_cast<const char *>(&bom), sizeof bom, error);
          mark_ = false;
        }
        ok = ok && write(out.data(), static_cast<size_t>(written), error);
      }
    }
    str_uninit(record);
    return ok;
  }

  // A failed write leaves `error` empty: the output's check at exit reports it.
  static bool write(const char *bytes, size_t size, std::string &) { return write_out(bytes, size); }

  int64_t from_, to_;
  bool mark_;  // the target is UTF-16 with a mark and the mark is still to be written
  size_t offset_ = 0;
};

int convert(const Invocation &call) {
  if (call.has("list")) {
    std::string names;
    for (const EncodingName &e : kNames) names += std::string(e.name) + "\n";
    write_out(names);
    return kOk;
  }
  if (!call.has("from")) return call.mistake("missing --from ENCODING");
  if (!call.has("to")) return call.mistake("missing --to ENCODING");
  const std::string from_name = call.value("from"), to_name = call.value("to");
  const int64_t from = encoding_id(from_name), to = encoding_id(to_name);
  if (from < 0) return fail(kError, "convert: unknown encoding '" + from_name + "'");
  if (to < 0) return fail(kError, "convert: unknown encoding '" + to_name + "'");
  const std::string name = call.operands.empty() ? "-" : call.operands[0];
  FILE *in = stdin;
  if (name != "-") {
    in = std::fopen(name.c_str(), "rb");
    if (in == nullptr) return fail(kError, file_error(name));
  }
  Converter converter(from, to);
  std::string pending, error;
  std::vector<char> piece(kPieceBytes);
  bool ok = true;
  while (ok) {
    const size_t got = std::fread(piece.data(), 1, piece.size(), in);
    if (got == 0 && std::ferror(in)) {
      error = file_error(name == "-" ? "standard input" : name);
      ok = false;
      break;
    }
    pending.append(piece.data(), got);
    const bool at_end = got == 0;
    ok = converter.feed(pending, at_end, error);
    if (at_end) break;
  }
  if (in != stdin) std::fclose(in);
  if (ok || error.empty()) return ok ? kOk : kError;
  return fail(kError, "convert: " + error);
}

}  // namespace

const Command kConvertCommand{
    "convert",
    "convert text between ASCII, UTF-8, UTF-16, UTF-16BE, UTF-16LE and UTF-32",
    "  Converts FILE (standard input when absent or '-') to standard output. Encodings: ASCII,\n"
    "  UTF-8, UTF-16 (byte-order mark, native order when there is none), UTF-16BE, UTF-16LE, UTF-32\n"
    "  (native order). Characters outside ASCII become '?' in ASCII, and so do bytes 0x80 and\n"
    "  above in ASCII input. Input holding a NUL character is refused. -l lists the encodings'\n"
    "  names.\n",
    {
        {"from", 'f', "ENCODING", "the encoding of the input"},
        {"to", 't', "ENCODING", "the encoding of the output"},
        {"list", 'l', nullptr, "list the encodings' names and convert nothing"},
    },
    {{"", "[FILE]", convert}}};

}  // namespace cli
