// SPDX-License-Identifier: MIT
// Uses the installed headers and library through both faces: the flat functions and TStr.
#include <cstdio>
#include <cstring>

#include "kvarutil/c_str.h"
#include "kvarutil/tstr.h"

int main() {
  void *record = str_from_utf8("h\xC3\xA9");
  const bool flat_ok = str_len(record) == 3 && str_utf8_char_count(record) == 2;
  str_uninit(record);
  TStr text("%1 ok");
  const bool class_ok = std::strcmp(text.arg(TStr("consumer")).toUtf8(), "consumer ok") == 0;
  std::printf("%s\n", flat_ok && class_ok ? "consumer ok" : "consumer FAILED");
  return flat_ok && class_ok ? 0 : 1;
}
