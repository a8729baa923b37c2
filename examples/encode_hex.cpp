// SPDX-License-Identifier: MIT
// Prints a text converted into each of the six encodings as hex, one line per encoding.
// Usage: encode_hex [UTF-8 text]
#include <cstdio>

#include "kvarutil/c_str.h"

namespace {

struct Target {
  const char *name;
  int64_t id;
};

// Bytes of the exported text before its terminator (a byte-order mark included).
int64_t exported_bytes(const void *text, int64_t id) {
  switch (id) {
    case 2:
    case 4: return str_utf16le_len(text);
    case 3: return str_utf16be_len(text);
    case 5: return str_utf32_len(static_cast<const uint32_t *>(text)) * 4;
    default: return str_utf8_len(static_cast<const char *>(text));
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *text = argc > 1 ? argv[1] : "Grüße, 世界 😀";
  const Target targets[] = {{"ASCII", 0},    {"UTF-8", 1},    {"UTF-16", 2},
                            {"UTF-16BE", 3}, {"UTF-16LE", 4}, {"UTF-32", 5}};
  void *s = str_from_utf8(text);
  int status = 0;
  for (const Target &t : targets) {
    std::printf("%-9s", t.name);
    void *out = str_alloc(s, t.id);
    if (out == nullptr) {
      std::printf(" (cannot be converted)\n");
      status = 1;
      continue;
    }
    const unsigned char *bytes = static_cast<const unsigned char *>(out);
    const int64_t n = exported_bytes(out, t.id);
    for (int64_t i = 0; i < n; ++i) std::printf(" %02X", bytes[i]);
    std::printf("\n");
    memory_free(out);
  }
  str_uninit(s);
  return status;
}
