// SPDX-License-Identifier: MIT
// kvarutil convert: text between the library's six encodings, streamed in pieces so that large
// input is never held whole. Each piece is checked (whole, well-formed characters without NUL), its
// whole characters are converted by the library straight from the input's bytes, and the cut-off
// character at its end waits for the next piece.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <strings.h>

#include "cli.h"
#include "input_check.h"
#include "kvarutil/c_str.h"

namespace cli {
namespace {

constexpr size_t kPieceBytes = 1 << 20;
// The most that a piece leaves for the next: a cut-off character, or the first byte of a mark.
constexpr size_t kCarryBytes = 4;

struct EncodingName {
  const char *name;
  int64_t id;
};
// The first name of an encoding is the one that messages use.
constexpr EncodingName kNames[] = {
    {"ASCII", STR_ENCODING_ASCII},      {"US-ASCII", STR_ENCODING_ASCII},
    {"UTF-8", STR_ENCODING_UTF8},       {"UTF8", STR_ENCODING_UTF8},
    {"UTF-16", STR_ENCODING_UTF16},     {"UTF16", STR_ENCODING_UTF16},
    {"UTF-16BE", STR_ENCODING_UTF16BE}, {"UTF16BE", STR_ENCODING_UTF16BE},
    {"UTF-16LE", STR_ENCODING_UTF16LE}, {"UTF16LE", STR_ENCODING_UTF16LE},
    {"UTF-32", STR_ENCODING_UTF32},     {"UTF32", STR_ENCODING_UTF32},
};

int64_t encoding_id(const std::string &name) {
  for (const EncodingName &e : kNames) {
    if (strcasecmp(e.name, name.c_str()) == 0) return e.id;
  }
  return -1;
}

std::string encoding_name(int64_t id) {
  for (const EncodingName &e : kNames) {
    if (e.id == id) return e.name;
  }
  return "?";
}

int64_t unit_width(int64_t id) {
  return id == STR_ENCODING_UTF32 ? 4 : id >= STR_ENCODING_UTF16 ? 2 : 1;
}

class Converter {
 public:
  // A marked UTF-16 target is written as its mark and then the native order.
  Converter(int64_t from, int64_t to)
      : from_(from),
        to_(to == STR_ENCODING_UTF16 ? str_utf16_byte_order(nullptr, 0, nullptr) : to),
        mark_(to == STR_ENCODING_UTF16) {}

  // Converts the whole characters at the start of `data` (`size` bytes; all of them when `at_end`)
  // and sets `taken` to the bytes it used. False with `error` set when the input is refused, or
  // with `error` empty when the output failed (the check at exit reports that).
  bool feed(const unsigned char *data, size_t size, bool at_end, size_t &taken,
            std::string &error) {
    taken = 0;
    if (from_ == STR_ENCODING_UTF16) {
      if (size < 2 && !at_end) return true;
      int64_t mark = 0;
      from_ = str_utf16_byte_order(data, static_cast<int64_t>(size), &mark);
      taken = static_cast<size_t>(mark);
    }
    const Checked checked = check_input(data + taken, size - taken, from_);
    if (!convert(data + taken, checked.good, checked, error)) return false;
    taken += checked.good;
    offset_ += taken;
    if (checked.stop == Stop::kEnd || (checked.stop == Stop::kCutOff && !at_end)) return true;
    const std::string at = " at byte " + std::to_string(offset_);
    if (checked.stop == Stop::kNul) return error = "the input holds a NUL character" + at, false;
    error = "the input is not valid " + encoding_name(from_) + at;
    if (checked.stop == Stop::kCutOff) error += ": its last character is cut off";
    return false;
  }

 private:
  // Converts `size` bytes of checked input holding the characters that `checked` counted. ASCII
  // input is first stored in a record, as the library stores it: bytes 0x80 and above become '?'
  // (its decoder alone would hand them on as values outside every encoding).
  bool convert(const unsigned char *data, size_t size, const Checked &checked, std::string &error) {
    if (size == 0) return true;
    int64_t from = from_;
    const int64_t length = static_cast<int64_t>(size);
    const std::unique_ptr<void, void (*)(void *)> ascii(
        from == STR_ENCODING_ASCII ? str_from(data, length, from) : nullptr, str_uninit);
    if (ascii) {
      data = reinterpret_cast<const unsigned char *>(str_buffer(ascii.get(), 0));
      from = STR_ENCODING_UTF8;
    }
    if (data == nullptr) return error = "cannot store the input: out of memory", false;
    if (from == to_) return emit(reinterpret_cast<const char *>(data), size);
    const int64_t width = unit_width(to_);
    // The check's counts give the size of a UTF-16 or fixed-width target (a unit a character, a
    // second UTF-16 unit for each above U+FFFF); a UTF-8 target takes the library's size pass.
    const int64_t units = static_cast<int64_t>(checked.chars + (width == 2 ? checked.wide : 0));
    const int64_t needed = to_ == STR_ENCODING_UTF8
                               ? str_encoding_requires_bytes(data, length, from, to_)
                               : (units + 1) * width;
    if (needed > 0 && out_.size() < static_cast<size_t>(needed))
      out_.resize(static_cast<size_t>(needed));
    if (needed <= 0 || !str_encode(data, length, from, out_.data(), needed, to_)) {
      error = "cannot convert the input at byte " + std::to_string(offset_);
      return false;
    }
    return emit(out_.data(), static_cast<size_t>(needed - width));
  }

  bool emit(const char *bytes, size_t size) {
    if (mark_ && size > 0) {
      const uint16_t bom = 0xFEFF;
      if (!write_out(reinterpret_cast<const char *>(&bom), sizeof bom)) return false;
      mark_ = false;
    }
    return write_out(bytes, size);
  }

  int64_t from_, to_;
  bool mark_;  // the target is UTF-16 with a mark and the mark is still to be written
  size_t offset_ = 0;
  std::vector<char> out_;  // the converted piece; grown, never shrunk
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
  if (name.empty()) return call.mistake("FILE is empty");
  FILE *in = stdin;
  if (name != "-") {
    in = std::fopen(name.c_str(), "rb");
    if (in == nullptr) return fail(kError, file_error(name));
  }
  Converter converter(from, to);
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kCarryBytes + kPieceBytes]);
  std::string error;
  size_t kept = 0;
  bool ok = true, at_end = false;
  while (ok && !at_end) {
    const size_t got = std::fread(buffer.get() + kept, 1, kPieceBytes, in);
    if (std::ferror(in)) {
      error = file_error(name == "-" ? "standard input" : name);
      ok = false;
      break;
    }
    at_end = got < kPieceBytes;
    size_t taken = 0;
    ok = converter.feed(buffer.get(), kept + got, at_end, taken, error);
    kept += got - taken;
    std::memmove(buffer.get(), buffer.get() + taken, kept);
  }
  if (in != stdin) std::fclose(in);
  if (ok || error.empty()) return ok ? kOk : kError;
  return fail(kError, "convert: " + error);
}

}  // namespace

const char kConvertHelp[] = R"(
  Converts FILE (standard input when absent or '-') to standard output. Encodings: ASCII,
  UTF-8, UTF-16 (byte-order mark, native order when there is none), UTF-16BE, UTF-16LE, UTF-32
  (native order). Characters outside ASCII become '?' in ASCII, and so do bytes 0x80 and
  above in ASCII input. Input that is not well-formed in its encoding (overlong or cut-off
  UTF-8, surrogates outside pairs, values above U+10FFFF) or holds a NUL character is refused
  with status 2 and the offset of the first bad byte; what comes before it is converted.
  -l lists the encodings' names.
)";

const Command kConvertCommand{
    "convert",
    "convert text between ASCII, UTF-8, UTF-16, UTF-16BE, UTF-16LE and UTF-32",
    kConvertHelp,
    {
        {"from", 'f', "ENCODING", "the encoding of the input"},
        {"to", 't', "ENCODING", "the encoding of the output"},
        {"list", 'l', nullptr, "list the encodings' names and convert nothing"},
    },
    {{"", "[FILE]", convert}}};

}  // namespace cli
