// SPDX-License-Identifier: MIT
#include "kvarutil/krunloop.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/assert_reports.h"
#include "support/child.h"

namespace {

// Records the loop times at which a timer fired and stops the run after `stop_after` firings.
struct Recorder {
  std::vector<double> fired;
  size_t stop_after = 0;
  bool invalidate_at_stop = false;
};

void record(krunloop_timer *timer, void *context) {
  Recorder *r = static_cast<Recorder *>(context);
  r->fired.push_back(krunloop_now());
  if (r->fired.size() == r->stop_after) {
    if (r->invalidate_at_stop) krunloop_timer_invalidate(timer);
    krunloop_stop();
  }
}

// A safety net for runs that a callback is meant to stop.
double far_limit() { return krunloop_now() + 30.0; }

TEST(KRunLoopTest, RunWithoutTimersFinishesAtOnce) {
  EXPECT_EQ(krunloop_run(), KRUNLOOP_FINISHED);
  EXPECT_EQ(krunloop_run_until(far_limit()), KRUNLOOP_FINISHED);
}

TEST(KRunLoopTest, FiresFirstAtAbsoluteTimeThenEveryInterval) {
  Recorder r;
  r.stop_after = 3;
  r.invalidate_at_stop = true;
  const double first = krunloop_now() + 0.2;
  krunloop_timer *timer = krunloop_timer_create(first, 0.1, record, &r);
  ASSERT_NE(timer, nullptr);
  ASSERT_EQ(krunloop_add_timer(timer), 0);
  EXPECT_EQ(krunloop_add_timer(timer), 0);  // already in this loop: still one entry

  EXPECT_EQ(krunloop_run_until(far_limit()), KRUNLOOP_STOPPED);
  ASSERT_EQ(r.fired.size(), 3u);
  for (size_t i = 0; i < r.fired.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(r.fired[i], first + 0.1 * static_cast<double>(i));
  }
  // Invalidated in its callback: the loop holds nothing now, and the timer cannot come back.
  EXPECT_EQ(krunloop_run(), KRUNLOOP_FINISHED);
  EXPECT_EQ(krunloop_add_timer(timer), -1);
  krunloop_timer_release(timer);
}

TEST(KRunLoopTest, RunUntilTimesOutBeforeALaterTimer) {
  Recorder r;
  krunloop_timer *timer = krunloop_timer_create(krunloop_now() + 100.0, 1.0, record, &r);
  ASSERT_EQ(krunloop_add_timer(timer), 0);
  const double start = krunloop_now();
  EXPECT_EQ(krunloop_run_until(start + 0.2), KRUNLOOP_TIMED_OUT);
  EXPECT_GE(krunloop_now(), start + 0.2);
  EXPECT_TRUE(r.fired.empty());
  krunloop_timer_invalidate(timer);
  krunloop_timer_release(timer);
}

TEST(KRunLoopTest, MissedFiringsAreNotMadeUp) {
  // Due 3.5 s ago with a 1 s interval: one firing now, the next one 0.5 s ahead, not four at once.
  Recorder r;
  krunloop_timer *timer = krunloop_timer_create(krunloop_now() - 3.5, 1.0, record, &r);
  ASSERT_EQ(krunloop_add_timer(timer), 0);
  EXPECT_EQ(krunloop_run_until(krunloop_now() - 1.0), KRUNLOOP_TIMED_OUT);  // one turn
  EXPECT_EQ(r.fired.size(), 1u);
  krunloop_timer_invalidate(timer);
  krunloop_timer_release(timer);
}

TEST(KRunLoopTest, NonPositiveIntervalFiresOnce) {
  for (double interval : {0.0, -1.0}) {
    SCOPED_TRACE(interval);
    Recorder r;
    krunloop_timer *timer = krunloop_timer_create(krunloop_now(), interval, record, &r);
    ASSERT_EQ(krunloop_add_timer(timer), 0);
    EXPECT_EQ(krunloop_run(), KRUNLOOP_FINISHED);
    EXPECT_EQ(r.fired.size(), 1u);
    EXPECT_EQ(krunloop_add_timer(timer), -1);
    krunloop_timer_release(timer);
  }
}

// The way TTimer cancels its system timer from inside that timer's own callback.
void invalidate_and_release_self(krunloop_timer *timer, void *context) {
  ++*static_cast<int *>(context);
  krunloop_timer_invalidate(timer);
  krunloop_timer_release(timer);
}

TEST(KRunLoopTest, CallbackMayInvalidateAndReleaseItsOwnTimer) {
  int calls = 0;
  krunloop_timer *timer =
      krunloop_timer_create(krunloop_now(), 0.05, invalidate_and_release_self, &calls);
  ASSERT_EQ(krunloop_add_timer(timer), 0);
  EXPECT_EQ(krunloop_run(), KRUNLOOP_FINISHED);
  EXPECT_EQ(calls, 1);
}

TEST(KRunLoopTest, LoopKeepsAReleasedTimerUntilInvalidated) {
  Recorder r;
  r.stop_after = 2;
  r.invalidate_at_stop = true;  // drops the loop's reference: the last one
  krunloop_timer *timer = krunloop_timer_create(krunloop_now(), 0.05, record, &r);
  ASSERT_EQ(krunloop_add_timer(timer), 0);
  krunloop_timer_release(timer);
  EXPECT_EQ(krunloop_run_until(far_limit()), KRUNLOOP_STOPPED);
  EXPECT_EQ(r.fired.size(), 2u);
  EXPECT_EQ(krunloop_run(), KRUNLOOP_FINISHED);
}

TEST(KRunLoopTest, InvalidatedTimerNeverFires) {
  Recorder r;
  krunloop_timer *timer = krunloop_timer_create(krunloop_now(), 0.05, record, &r);
  ASSERT_EQ(krunloop_add_timer(timer), 0);
  krunloop_timer_invalidate(timer);
  krunloop_timer_invalidate(timer);
  EXPECT_EQ(krunloop_run(), KRUNLOOP_FINISHED);
  EXPECT_TRUE(r.fired.empty());
  krunloop_timer_release(timer);
}

TEST(KRunLoopTest, StopOutsideARunIsIgnored) {
  krunloop_stop();
  Recorder r;
  krunloop_timer *timer = krunloop_timer_create(krunloop_now(), 0.0, record, &r);
  ASSERT_EQ(krunloop_add_timer(timer), 0);
  EXPECT_EQ(krunloop_run(), KRUNLOOP_FINISHED);
  EXPECT_EQ(r.fired.size(), 1u);
  krunloop_timer_release(timer);
}

// Runs the loop again from inside a callback, as a modal wait would.
struct Nested {
  int outer_calls = 0;
  int nested_result = 0;
  Recorder inner;
};

void run_nested(krunloop_timer *timer, void *context) {
  Nested *n = static_cast<Nested *>(context);
  ++n->outer_calls;
  n->inner.stop_after = 2;
  n->inner.invalidate_at_stop = true;
  krunloop_timer *inner = krunloop_timer_create(krunloop_now(), 0.02, record, &n->inner);
  krunloop_add_timer(inner);
  krunloop_timer_release(inner);
  // This timer is due again long before the nested run ends, yet must not re-enter.
  n->nested_result = krunloop_run_until(far_limit());
  krunloop_timer_invalidate(timer);
}

TEST(KRunLoopTest, NestedRunSkipsTheFiringTimerAndStopsOnlyItself) {
  Nested n;
  krunloop_timer *timer = krunloop_timer_create(krunloop_now(), 0.001, run_nested, &n);
  ASSERT_EQ(krunloop_add_timer(timer), 0);
  EXPECT_EQ(krunloop_run_until(far_limit()), KRUNLOOP_FINISHED);  // outer run was not stopped
  EXPECT_EQ(n.outer_calls, 1);
  EXPECT_EQ(n.nested_result, KRUNLOOP_STOPPED);
  EXPECT_EQ(n.inner.fired.size(), 2u);
  krunloop_timer_release(timer);
}

void note_thread(krunloop_timer *timer, void *context) {
  *static_cast<std::thread::id *>(context) = std::this_thread::get_id();
  krunloop_timer_invalidate(timer);
}

TEST(KRunLoopTest, EachThreadHasItsOwnLoop) {
  std::thread::id fired_on;
  std::promise<krunloop_timer *> added;
  std::promise<void> go;
  std::thread worker([&] {
    krunloop_timer *timer = krunloop_timer_create(krunloop_now(), 0.01, note_thread, &fired_on);
    krunloop_add_timer(timer);
    added.set_value(timer);
    go.get_future().wait();
    krunloop_run();
    krunloop_timer_release(timer);
  });
  krunloop_timer *theirs = added.get_future().get();
  EXPECT_EQ(krunloop_add_timer(theirs), -1);     // belongs to the worker's loop
  EXPECT_EQ(krunloop_run(), KRUNLOOP_FINISHED);  // the main loop holds nothing
  const std::thread::id worker_id = worker.get_id();
  go.set_value();
  worker.join();
  EXPECT_EQ(fired_on, worker_id);
}

TEST(KRunLoopTest, ThreadEndInvalidatesItsTimers) {
  Recorder r;
  krunloop_timer *timer = nullptr;
  std::thread([&] {
    timer = krunloop_timer_create(krunloop_now() + 100.0, 1.0, record, &r);
    krunloop_add_timer(timer);
  }).join();
  EXPECT_EQ(krunloop_add_timer(timer), -1);  // invalid now, so not movable to this loop
  krunloop_timer_release(timer);             // the last reference
}

// A callback that throws once: the exception reaches the run's caller, and the loop and its timers
// are as a normal return leaves them, so the next run goes on firing.
TEST(KRunLoopTest, ThrowingCallbackLeavesTheLoopUsable) {
  struct Row {
    const char *name;
    double interval;
    bool outer_run;
  } rows[] = {
      {"repeating timer", 0.05, false},
      {"one-shot timer", 0.0, false},
      {"repeating timer inside an outer run", 0.05, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    struct Thrower {
      int calls = 0;
    } thrower;
    auto throw_once = [](krunloop_timer *, void *context) {
      if (++static_cast<Thrower *>(context)->calls == 1)
        throw std::runtime_error("callback failed");
    };
    // Inside an outer run, the throw comes after the outer run's callback has started the inner
    // one.
    const double throw_at = krunloop_now() + (row.outer_run ? 0.02 : 0.0);
    krunloop_timer *throwing = krunloop_timer_create(throw_at, row.interval, throw_once, &thrower);
    ASSERT_EQ(krunloop_add_timer(throwing), 0);
    Recorder r;
    r.stop_after = 2;
    r.invalidate_at_stop = true;
    krunloop_timer *second = krunloop_timer_create(krunloop_now() + 0.1, 0.05, record, &r);
    ASSERT_EQ(krunloop_add_timer(second), 0);

    auto run_that_throws = [] {
      EXPECT_THROW(krunloop_run_until(far_limit()), std::runtime_error);
    };
    if (row.outer_run) {
      // The inner run is started by a callback of the outer one: the throw ends the inner run only.
      krunloop_timer *starter = krunloop_timer_create(
          krunloop_now(), 0,
          [](krunloop_timer *, void *run) { (*static_cast<decltype(run_that_throws) *>(run))(); },
          &run_that_throws);
      ASSERT_EQ(krunloop_add_timer(starter), 0);
      krunloop_timer_release(starter);
      EXPECT_EQ(krunloop_run_until(krunloop_now() + 0.01), KRUNLOOP_TIMED_OUT);
    } else {
      run_that_throws();
    }
    EXPECT_EQ(thrower.calls, 1);
    // The second timer fires normally in the next run, which stops from its callback.
    EXPECT_EQ(krunloop_run_until(far_limit()), KRUNLOOP_STOPPED);
    EXPECT_EQ(r.fired.size(), 2u);
    EXPECT_EQ(thrower.calls > 1, row.interval > 0);  // a one-shot timer fired once: it is gone
    krunloop_timer_invalidate(throwing);
    krunloop_timer_release(throwing);
    krunloop_timer_release(second);
    EXPECT_EQ(krunloop_run(), KRUNLOOP_FINISHED);
  }
}

// ---- Driving the loop from a program's own poll loop ----

// Polls krunloop_fd() until `done` or the safety limit, dispatching whenever it is readable; gives
// how many callbacks the dispatches ran.
int poll_loop(const std::function<bool()> &done) {
  pollfd p{krunloop_fd(), POLLIN, 0};
  int callbacks = 0;
  const double limit = far_limit();
  while (!done() && krunloop_now() < limit) {
    if (poll(&p, 1, 1000) == 1) callbacks += krunloop_dispatch();
  }
  return callbacks;
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST(KRunLoopPollTest, DescriptorIsReadableExactlyWhileATimerIsDue) {
  const int fd = krunloop_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(krunloop_fd(), fd);  // one per loop
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(readable_now(fd));  // no timers
  EXPECT_EQ(krunloop_dispatch(), 0);

  Recorder r;
  krunloop_timer *later = krunloop_timer_create(krunloop_now() + 0.3, 0, record, &r);
  ASSERT_EQ(krunloop_add_timer(later), 0);
  EXPECT_FALSE(readable_now(fd)) << "not due yet";
  krunloop_timer_invalidate(later);
  krunloop_timer_release(later);

  krunloop_timer *due = krunloop_timer_create(krunloop_now(), 0, record, &r);
  ASSERT_EQ(krunloop_add_timer(due), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1) << "a due timer makes the descriptor readable";
  EXPECT_EQ(krunloop_dispatch(), 1);
  EXPECT_EQ(r.fired.size(), 1u);
  EXPECT_FALSE(readable_now(fd)) << "nothing left to do";
  EXPECT_EQ(krunloop_dispatch(), 0);
  krunloop_timer_release(due);
}

TEST(KRunLoopPollTest, AnyFirstFiringAlreadyPastMakesTheDescriptorReadable) {
  const int fd = krunloop_fd();
  ASSERT_GE(fd, 0);
  struct Row {
    const char *what;
    double first_fire;
  } rows[] = {
      {"a moment ago", krunloop_now() - 0.001},
      {"the clock's origin", 0.0},
      {"before the clock's origin", -1.0},
      {"long before it", -1e9},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Recorder r;
    krunloop_timer *timer = krunloop_timer_create(row.first_fire, 0, record, &r);
    ASSERT_EQ(krunloop_add_timer(timer), 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(krunloop_dispatch(), 1);
    EXPECT_FALSE(readable_now(fd));
    krunloop_timer_release(timer);
  }
}

TEST(KRunLoopPollTest, AForkedChildLeavesTheParentsDescriptorAlone) {
  const int fd = krunloop_fd();
  ASSERT_GE(fd, 0);
  Recorder r;
  krunloop_timer *due = krunloop_timer_create(krunloop_now() + 0.2, 0, record, &r);
  ASSERT_EQ(krunloop_add_timer(due), 0);
  // The child's copy of the loop drops its copy of the timer: its loop then has nothing to arm.
  EXPECT_EQ(kvtest::run_in_child([due] {
              krunloop_timer_invalidate(due);
              return krunloop_dispatch();
            }),
            0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 2000), 1) << "the parent's timer still makes its descriptor readable";
  EXPECT_EQ(krunloop_dispatch(), 1);
  krunloop_timer_release(due);
}

TEST(KRunLoopPollTest, PollLoopFiresInOrderAndKeepsTheIntervals) {
  struct Row {
    const char *name;
    bool invalidate_in_callback;
  } rows[] = {
      {"the loop invalidates a timer from its callback", true},
      {"the caller invalidates after the loop", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<char> order;
    struct Tagged {
      std::vector<char> *order;
      char tag;
      int fires = 0;
      int stop_after;
      std::vector<double> at;
    };
    auto tagged = [](krunloop_timer *timer, void *context) {
      Tagged *t = static_cast<Tagged *>(context);
      t->order->push_back(t->tag);
      t->at.push_back(krunloop_now());
      if (++t->fires == t->stop_after && t->stop_after > 0) krunloop_timer_invalidate(timer);
    };
    const double start = krunloop_now();
    Tagged a{&order, 'a', 0, row.invalidate_in_callback ? 3 : 0, {}}, b{&order, 'b', 0, 1, {}};
    krunloop_timer *ta = krunloop_timer_create(start + 0.05, 0.05, tagged, &a);
    krunloop_timer *tb = krunloop_timer_create(start + 0.075, 0, tagged, &b);
    ASSERT_EQ(krunloop_add_timer(tb), 0);
    ASSERT_EQ(krunloop_add_timer(ta), 0);
    const int callbacks = poll_loop([&] { return a.fires >= 3 && b.fires >= 1; });
    EXPECT_EQ(callbacks, 4);
    EXPECT_EQ(std::string(order.begin(), order.end()), "abaa");
    for (size_t i = 0; i < a.at.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(a.at[i], start + 0.05 * static_cast<double>(i + 1));  // intervals are lower bounds
    }
    krunloop_timer_invalidate(ta);
    krunloop_timer_release(ta);
    krunloop_timer_release(tb);
    EXPECT_FALSE(readable_now(krunloop_fd()));
  }
}

TEST(KRunLoopPollTest, MixesWithRunsOnTheSameThread) {
  Recorder r;
  r.stop_after = 2;
  krunloop_timer *timer = krunloop_timer_create(krunloop_now(), 0.05, record, &r);
  ASSERT_EQ(krunloop_add_timer(timer), 0);
  EXPECT_EQ(krunloop_run_until(far_limit()), KRUNLOOP_STOPPED);  // two firings through a run
  EXPECT_EQ(r.fired.size(), 2u);
  EXPECT_FALSE(readable_now(krunloop_fd())) << "the run left the next firing ahead";
  EXPECT_EQ(poll_loop([&] { return r.fired.size() >= 4; }), 2);  // two more through the descriptor
  EXPECT_EQ(krunloop_run_until(krunloop_now() + 0.06), KRUNLOOP_TIMED_OUT);
  EXPECT_GE(r.fired.size(), 5u);
  krunloop_timer_invalidate(timer);
  krunloop_timer_release(timer);
}

int open_descriptors() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

TEST(KRunLoopPollTest, ThreadsThatEndCloseTheirDescriptors) {
  const int before = open_descriptors();
  for (int i = 0; i < 1000; ++i) {
    std::thread([] {
      EXPECT_GE(krunloop_fd(), 0);
      Recorder r;
      krunloop_timer *timer = krunloop_timer_create(krunloop_now(), 0, record, &r);
      krunloop_add_timer(timer);
      krunloop_timer_release(timer);
      krunloop_dispatch();
    }).join();
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(KRunLoopTest, RefusesBadArgumentsWithAReport) {
  kvtest::AssertCapture reports;
  EXPECT_EQ(krunloop_timer_create(0.0, 1.0, nullptr, nullptr), nullptr);
  EXPECT_EQ(krunloop_add_timer(nullptr), -1);
  EXPECT_EQ(reports.count(), 2u);
  krunloop_timer_invalidate(nullptr);  // quietly ignored
  krunloop_timer_release(nullptr);
  EXPECT_EQ(reports.count(), 2u);
}

}  // namespace
