/* SPDX-License-Identifier: MIT */
/* Compiled as C: every flat header of the library must be valid C. */
#include "kvarutil/c_assert.h"
#include "kvarutil/c_hashmap.h"
#include "kvarutil/c_list.h"
#include "kvarutil/c_lock.h"
#include "kvarutil/c_path.h"
#include "kvarutil/c_process.h"
#include "kvarutil/c_str.h"
#include "kvarutil/krunloop.h"
#include "kvarutil/kvarutilVersion.h"

int main(void) {
  void *block = memory_allocate(4);
  int ok = block != 0 && memory_free(block) == 12;
  return ok ? 0 : 1;
}
