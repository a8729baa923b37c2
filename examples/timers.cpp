// SPDX-License-Identifier: MIT
// Periodic callbacks on this thread's run loop: one timer, clocked every second, until it has fired
// twice. The first pass of the clock comes 2 seconds after the clock is set up.
#include <cstdint>
#include <cstdio>

#include "kvarutil/krunloop.h"
#include "kvarutil/ttimer.h"

namespace {

// A TTimer::Callback: gets the user data given to TTimer::add(); its result is ignored.
int32_t tick(void *userData) {
  int *count = static_cast<int *>(userData);
  std::printf("tick %d\n", ++*count);
  // Removing the last timer cancels the clock, so the run below finishes.
  if (*count == 2) TTimer::removeAll();
  return 0;
}

}  // namespace

int main() {
  TTimer::setManualClock(false, 1);  // a clock period of 1 s instead of 15, before adding timers
  int count = 0;
  TTimer::add(0, tick, &count, true);  // period 0: due at every pass of the clock
  const int result = krunloop_run_until(krunloop_now() + 10.0);
  return result == KRUNLOOP_FINISHED && count == 2 ? 0 : 1;
}
