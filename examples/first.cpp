// SPDX-License-Identifier: MIT
// The first program of the documentation's start page: a count kept between runs in the user's
// settings folder ($HOME/Kvar/first.xml), or in the file named on the command line.
#include <cstdio>
#include <cstring>

#include "kvarutil/KvarSettings.h"
#include "kvarutil/kvarutil.h"
#include "kvarutil/tpath.h"

int main(int argc, char **argv) {
  const TPath file =
      argc > 1
          ? TPath(argv[1])
          : TPath(KvarUtil::getKvarFileLocation(KvarUtil::kUserSettingsFileLocation)) + "first.xml";
  KvarSettings settings;
  if (!settings.open(file)) {  // a file that is not there yet opens as an empty store
    std::fprintf(stderr, "cannot read %s\n", file.toUtf8());
    return 1;
  }
  const long runs = settings.value("Counts", "Runs", "0").toLong() + 1;
  settings.setData("Counts", "Runs", TStr::number(runs));
  // Under the file's lock: reads it again, applies this change, replaces the file atomically.
  if (!settings.save(file)) {
    std::fprintf(stderr, "cannot save %s: %s\n", file.toUtf8(),
                 std::strerror(settings.lastError()));
    return 1;
  }
  std::printf("run %ld, kept in %s\n", runs, file.toUtf8());
  return 0;
}
