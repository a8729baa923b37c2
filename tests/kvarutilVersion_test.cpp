// SPDX-License-Identifier: MIT
#include "kvarutil/kvarutilVersion.h"

#include <string>

#include <gtest/gtest.h>

// Checks the build record and the three version texts against fixed values, then rebuilds two of
// those texts from the record's numbers, so that a version change made in one place alone fails.
TEST(VersionTest, TextsAgreeWithTheRecord) {
  const KvarUtilBuildInformation *info = kvarUtilBuildInformation();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info, kvarUtilBuildInformation());
  // These compare addresses, not characters: repeated calls must return the same storage.
  EXPECT_EQ(kvarUtilVersionString(), kvarUtilVersionString());
  EXPECT_EQ(kvarUtilFrameworkVersionString(), kvarUtilFrameworkVersionString());

  EXPECT_EQ(info->major, 31);
  EXPECT_EQ(info->minor, 0);
  EXPECT_EQ(info->third, 4);
  EXPECT_EQ(info->fourth, 0);
  EXPECT_STREQ(kvarUtilVersionString(), "31.0.4.0");
  EXPECT_STREQ(kvarUtilVersionModifierString(), "a");
  EXPECT_STREQ(kvarUtilFrameworkVersionString(), "31a");

  const std::string joined = std::to_string(info->major) + "." + std::to_string(info->minor) + "." +
                             std::to_string(info->third) + "." + std::to_string(info->fourth);
  // Here the characters are compared: 31, 0, 4 and 0 join to 31.0.4.0.
  EXPECT_EQ(joined, kvarUtilVersionString());
  EXPECT_EQ(std::to_string(info->major) + kvarUtilVersionModifierString(),
            kvarUtilFrameworkVersionString());
}
