// SPDX-License-Identifier: MIT
// Drivers of the table shapes that several test programs share: each runs a function on every row
// with a trace of the row and checks what the row says.
#ifndef KVTEST_TABLES_H
#define KVTEST_TABLES_H

#include <cstddef>

#include <gtest/gtest.h>

#include "support/str_record.h"

namespace kvtest {

// A row for a function that edits a record in place: the text given (kNullText: a record without
// buffer) and the text the edit leaves.
struct EditRow {
  const char *text, *want;
};

template <size_t N>
void check_edits(void (*edit)(void *record), const EditRow (&rows)[N]) {
  for (const EditRow &row : rows) {
    SCOPED_TRACE(row.text);
    Str s(row.text);
    edit(s);
    EXPECT_EQ(s.text(), row.want);
  }
}

}  // namespace kvtest

#endif
