// SPDX-License-Identifier: MIT
// The test programs' main: no test may reach the real home folder, so HOME points at a fresh
// temporary folder for the whole run, removed at the end.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  int result;
  {
    kvtest::TempDir home("kvtest-home");
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("BRENMOOR_KVAR_THINCLIENT_ENV");
    unsetenv("BRENMOOR_KVAR_CUSTOM_ENV");
    result = RUN_ALL_TESTS();
  }
  return result;
}
