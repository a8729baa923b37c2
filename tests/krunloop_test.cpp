// SPDX-License-Identifier: MIT
#include "kvarutil/krunloop.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/internal/krunloop_internal.h"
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

// A safety net for runs that a callback is meant to stop, and for waits on the descriptor.
double far_limit() { return krunloop_now() + 30.0; }
constexpr int kSafetyNetMs = 30000;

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

// First firings and intervals whose grid gives no time after the firing: each fires once per turn
// of the loop and goes on firing, an interval apart where the clock can tell one.
TEST(KRunLoopTest, ARepeatingTimerFiresOncePerTurnWhateverItsGrid) {
  const double now = krunloop_now();
  // Far below half the clock's step at this time (and at any later one): a step that adds nothing.
  const double unresolved = (std::nextafter(now, HUGE_VAL) - now) / 4;
  struct Row {
    const char *what;
    double first_fire, interval;
  } rows[] = {
      {"first firing infinitely early", -HUGE_VAL, 0.05},
      {"first firing no time at all (NaN)", std::nan(""), 0.05},
      {"first firing NaN with the sign bit", -std::nan(""), 0.05},
      {"interval below the clock's resolution", now - 1.0, unresolved},
      {"the least interval there is", now - 1.0, std::numeric_limits<double>::denorm_min()},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Recorder r;
    r.stop_after = 2;  // a second firing in one turn stops the run
    krunloop_timer *timer = krunloop_timer_create(row.first_fire, row.interval, record, &r);
    ASSERT_EQ(krunloop_add_timer(timer), 0);
    EXPECT_EQ(krunloop_run_until(krunloop_now() - 1.0), KRUNLOOP_TIMED_OUT);  // one turn
    EXPECT_EQ(r.fired.size(), 1u);
    r.stop_after = 3;
    EXPECT_EQ(krunloop_run_until(far_limit()), KRUNLOOP_STOPPED) << "it goes on firing";
    ASSERT_EQ(r.fired.size(), 3u);
    for (size_t i = 1; i < r.fired.size(); ++i)
      EXPECT_GE(r.fired[i] - r.fired[i - 1], row.interval / 2) << "firing " << i;
    krunloop_timer_invalidate(timer);
    krunloop_timer_release(timer);
  }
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

// Timers due at the same time fire in the order they were added, also one added while they fire.
TEST(KRunLoopTest, EqualDeadlinesFireInTheOrderOfAdding) {
  struct Tagged {
    std::string *order;
    char tag;
    std::function<void()> action;
  };
  auto tagged = [](krunloop_timer *, void *context) {
    Tagged *t = static_cast<Tagged *>(context);
    *t->order += t->tag;
    if (t->action) t->action();
  };
  std::string order;
  const double due = krunloop_now() - 1.0;
  Tagged a{&order, 'a', nullptr}, b{&order, 'b', nullptr}, c{&order, 'c', nullptr},
      d{&order, 'd', nullptr}, e{&order, 'e', nullptr};
  std::vector<krunloop_timer *> timers;
  auto add = [&](double when, Tagged *t) {
    timers.push_back(krunloop_timer_create(when, 0, tagged, t));
    ASSERT_EQ(krunloop_add_timer(timers.back()), 0);
  };
  a.action = [&] { add(due, &e); };  // due with b and c, added after them
  add(due, &a);
  add(due, &b);
  add(due, &c);
  add(due - 1.0, &d);  // added last, due first
  EXPECT_EQ(krunloop_run(), KRUNLOOP_FINISHED);
  EXPECT_EQ(order, "dabce");
  for (krunloop_timer *timer : timers) krunloop_timer_release(timer);
}

// Many timers on few deadlines, some invalidated before the run: the rest fire as a stable sort
// of them by deadline says. Deadlines come in random order or rising (the order a queue of
// timeouts adds them in), and the invalidations come after all adds or between them.
TEST(KRunLoopTest, FiresInDeadlineOrderWhateverIsInvalidated) {
  enum class Deadlines { kRandom, kRising, kRisingWithDrops };
  struct Row {
    const char *what;
    int timers, deadlines, invalidate_one_in;
    Deadlines order;
    bool invalidate_while_adding;
  } rows[] = {
      {"all distinct deadlines", 300, 300, 0, Deadlines::kRandom, false},
      {"many ties", 300, 7, 0, Deadlines::kRandom, false},
      {"many ties, a third invalidated", 300, 7, 3, Deadlines::kRandom, false},
      {"distinct deadlines, half invalidated", 300, 300, 2, Deadlines::kRandom, false},
      {"rising, a third invalidated", 300, 300, 3, Deadlines::kRising, false},
      {"rising in ties, most invalidated while adding", 3000, 50, 1, Deadlines::kRising, true},
      {"rising with drops, half invalidated while adding", 3000, 300, 2,
       Deadlines::kRisingWithDrops, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::mt19937 random(1234);
    struct Entry {
      std::vector<int> *fired;
      int index;
    };
    std::vector<int> fired;
    std::vector<Entry> entries(static_cast<size_t>(row.timers));
    std::vector<double> deadline(entries.size());
    std::vector<krunloop_timer *> timers;
    std::vector<bool> live(entries.size(), true);
    auto invalidate = [&](size_t i) {
      krunloop_timer_invalidate(timers[i]);
      live[i] = false;
    };
    auto one_in = [&](int n) { return n > 0 && random() % static_cast<unsigned>(n) == 0; };
    const double base = krunloop_now() - 100.0;
    const size_t deadlines = static_cast<size_t>(row.deadlines);
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i] = Entry{&fired, static_cast<int>(i)};
      size_t step = i * deadlines / entries.size();
      if (row.order == Deadlines::kRandom) step = random() % deadlines;
      if (row.order == Deadlines::kRisingWithDrops && one_in(5)) step /= 2;
      deadline[i] = base + 0.01 * static_cast<double>(step);
      timers.push_back(krunloop_timer_create(
          deadline[i], 0,
          [](krunloop_timer *, void *context) {
            Entry *entry = static_cast<Entry *>(context);
            entry->fired->push_back(entry->index);
          },
          &entries[i]));
      ASSERT_EQ(krunloop_add_timer(timers.back()), 0);
      if (row.invalidate_while_adding && one_in(row.invalidate_one_in))
        invalidate(random() % (i + 1));
    }
    for (size_t i = 0; i < entries.size() && !row.invalidate_while_adding; ++i)
      if (one_in(row.invalidate_one_in)) invalidate(i);
    std::vector<int> want;
    for (size_t i = 0; i < entries.size(); ++i)
      if (live[i]) want.push_back(static_cast<int>(i));
    std::stable_sort(want.begin(), want.end(), [&](int x, int y) {
      return deadline[static_cast<size_t>(x)] < deadline[static_cast<size_t>(y)];
    });
    EXPECT_EQ(krunloop_run(), KRUNLOOP_FINISHED);
    EXPECT_EQ(fired, want);
    for (krunloop_timer *timer : timers) krunloop_timer_release(timer);
  }
}

// Scripts of adds and invalidations: the timers fire by deadline, equal deadlines in the order of
// adding, whether they were added in the order of their deadlines or not, added by a callback,
// moved on by repeating, or left a gap by an invalidation. A word "a2" adds a timer a due 2 s after
// a base in the past (from 50 s on: in the future, never reached during the run); "r0~3" one that
// is due again at every turn and invalidates itself at its third firing; "-a" invalidates a. The
// first firing of `actor` runs the words of `actions`; the run stops once `want` has fired.
TEST(KRunLoopTest, FiresInOrderThroughAnyMixOfAddsRepeatsAndInvalidations) {
  struct Row {
    const char *what, *script;
    char actor;
    const char *actions, *want;
  } rows[] = {
      {"equal deadlines, one of each pair added after a later one", "a0 b1 c0 d1", 0, "", "acbd"},
      {"equal deadlines, the first of each added before a later one left", "p2 a0 b1 -p c0 d1 e0",
       0, "", "acebd"},
      {"added while firing: before, among and after the others", "a0 b0 c1", 'a', "f0 g-1 h5",
       "agbfch"},
      {"a callback invalidates the next one due", "a0 b0 c0", 'a', "-b", "ac"},
      {"a callback invalidates one added after a later one", "a0 c1 b0", 'a', "-b", "ac"},
      {"a repeating timer comes due again before a later one", "r0~3 l110", 0, "", "rrr"},
      {"a repeating timer comes due again after the last one added", "x1 r0~3", 0, "", "rxrr"},
      {"a repeating timer invalidates itself, one due with it after it", "p5 b0 -p r0~1 c0", 0, "",
       "brc"},
      {"a repeating timer, alone but for a later one, invalidates itself", "p200 l110 -p r0~2", 0,
       "", "rr"},
  };
  struct Script;
  struct Timer {
    Script *script;
    char tag;
    int times, fired;
    krunloop_timer *timer;
  };
  struct Script {
    const Row *row;
    double base;
    std::string fired;
    std::vector<std::unique_ptr<Timer>> timers;

    void run(const char *words) {
      std::istringstream in(words);
      for (std::string word; in >> word;) {
        if (word[0] == '-') {
          for (const auto &t : timers)
            if (t->tag == word[1]) krunloop_timer_invalidate(t->timer);
          continue;
        }
        char *rest = nullptr;
        const double offset = std::strtod(word.c_str() + 1, &rest);
        const int times = *rest == '~' ? std::atoi(rest + 1) : 0;
        timers.push_back(std::make_unique<Timer>(Timer{this, word[0], times, 0, nullptr}));
        Timer *t = timers.back().get();
        t->timer = krunloop_timer_create(base + offset, times > 0 ? 1e-9 : 0, fire, t);
        ASSERT_EQ(krunloop_add_timer(t->timer), 0);
      }
    }

    static void fire(krunloop_timer *timer, void *context) {
      Timer *t = static_cast<Timer *>(context);
      Script *s = t->script;
      s->fired += t->tag;
      if (++t->fired == 1 && t->tag == s->row->actor) s->run(s->row->actions);
      if (t->fired == t->times) krunloop_timer_invalidate(timer);
      if (s->fired.size() >= std::strlen(s->row->want)) krunloop_stop();
    }
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Script script{&row, krunloop_now() - 10.0, "", {}};
    script.run(row.script);
    EXPECT_EQ(krunloop_run_until(far_limit()), KRUNLOOP_STOPPED);
    EXPECT_EQ(script.fired, row.want);
    for (const auto &t : script.timers) {
      krunloop_timer_invalidate(t->timer);
      krunloop_timer_release(t->timer);
    }
  }
}

// Timeouts of one length, each added and invalidated before it is due behind a timer that stays:
// the slots they leave are given back, however many come and go.
TEST(KRunLoopTest, TimersThatComeAndGoKeepNoMemory) {
  auto allocated = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;  // in use from the heap and mapped blocks
  };
  if (allocated() == 0) GTEST_SKIP() << "this allocator does not say what it holds";
  Recorder r;
  krunloop_timer *stays = krunloop_timer_create(krunloop_now() + 1000.0, 0, record, &r);
  ASSERT_EQ(krunloop_add_timer(stays), 0);
  const size_t before = allocated();
  const double base = krunloop_now() + 2000.0;
  for (int i = 0; i < 1000000; ++i) {
    krunloop_timer *timeout = krunloop_timer_create(base + 1e-6 * i, 0, record, &r);
    ASSERT_EQ(krunloop_add_timer(timeout), 0);
    krunloop_timer_invalidate(timeout);
    krunloop_timer_release(timeout);
  }
  EXPECT_LT(allocated(), before + 100000) << "a million timers came and went";
  krunloop_timer_invalidate(stays);
  krunloop_timer_release(stays);
  EXPECT_TRUE(r.fired.empty());
}

// A nested run leaves the repeating timer whose callback started it, however soon it is due: the
// timer fires again once that callback has returned.
TEST(KRunLoopTest, TheFiringTimerFiresAgainAfterANestedRun) {
  struct Outer {
    int calls = 0;
    int nested_result = 0;
  } outer;
  krunloop_timer *timer = krunloop_timer_create(
      krunloop_now(), 0.001,
      [](krunloop_timer *self, void *context) {
        Outer *o = static_cast<Outer *>(context);
        if (++o->calls == 1) {
          o->nested_result = krunloop_run_until(far_limit());
        } else {
          krunloop_timer_invalidate(self);
        }
      },
      &outer);
  ASSERT_EQ(krunloop_add_timer(timer), 0);
  EXPECT_EQ(krunloop_run_until(far_limit()), KRUNLOOP_FINISHED);
  EXPECT_EQ(outer.nested_result, KRUNLOOP_FINISHED) << "it held only the firing timer";
  EXPECT_EQ(outer.calls, 2);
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
  ASSERT_EQ(poll(&p, 1, kSafetyNetMs), 1) << "a due timer makes the descriptor readable";
  EXPECT_EQ(krunloop_dispatch(), 1);
  EXPECT_EQ(r.fired.size(), 1u);
  EXPECT_FALSE(readable_now(fd)) << "nothing left to do";
  EXPECT_EQ(krunloop_dispatch(), 0);
  krunloop_timer_release(due);
}

// The descriptor is armed for the earliest timer however the timers came and went: it becomes
// readable when that one is due (in 0.05 s; the others in 100 s or more), and not again after it.
TEST(KRunLoopPollTest, DescriptorFollowsTheEarliestHoweverTheTimersCame) {
  struct Row {
    const char *what;
    std::vector<double> in;  // seconds from now, in the order of adding
    int gone;                // the one invalidated after adding, or -1
  } rows[] = {
      {"the due one added first", {0.05, 100}, -1},
      {"the due one added after later ones", {100, 200, 0.05}, -1},
      {"the due one added once the one before it left", {200, 100, 0.05}, 0},
  };
  const int fd = krunloop_fd();
  ASSERT_GE(fd, 0);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<Recorder> recorders(row.in.size());
    std::vector<krunloop_timer *> timers;
    for (size_t i = 0; i < row.in.size(); ++i) {
      timers.push_back(krunloop_timer_create(krunloop_now() + row.in[i], 0, record, &recorders[i]));
      ASSERT_EQ(krunloop_add_timer(timers.back()), 0);
    }
    if (row.gone >= 0) krunloop_timer_invalidate(timers[static_cast<size_t>(row.gone)]);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kSafetyNetMs), 1);
    EXPECT_EQ(krunloop_dispatch(), 1);
    for (size_t i = 0; i < row.in.size(); ++i)
      EXPECT_EQ(recorders[i].fired.size(), row.in[i] < 1 ? 1u : 0u) << "only the one due in 0.05 s";
    EXPECT_FALSE(readable_now(fd)) << "armed for the next, 100 s on";
    for (krunloop_timer *timer : timers) {
      krunloop_timer_invalidate(timer);
      krunloop_timer_release(timer);
    }
  }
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
      {"infinitely long before it", -HUGE_VAL},
      {"no time at all (NaN)", std::nan("")},
      {"NaN with the sign bit", -std::nan("")},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Recorder r;
    krunloop_timer *timer = krunloop_timer_create(row.first_fire, 0, record, &r);
    ASSERT_EQ(krunloop_add_timer(timer), 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, kSafetyNetMs), 1);
    EXPECT_EQ(krunloop_dispatch(), 1);
    EXPECT_FALSE(readable_now(fd));
    krunloop_timer_release(timer);
  }
}

// First firings too far ahead for the system's time type are simply never due, also once they
// are the earliest: the descriptor does not stay armed for the timer before them.
TEST(KRunLoopPollTest, FirstFiringsBeyondTheClocksRangeAreNeverDue) {
  const int fd = krunloop_fd();
  ASSERT_GE(fd, 0);
  for (double first_fire : {1e300, HUGE_VAL}) {
    SCOPED_TRACE(first_fire);
    Recorder r;
    krunloop_timer *sooner = krunloop_timer_create(krunloop_now() + 0.05, 0, record, &r);
    krunloop_timer *far = krunloop_timer_create(first_fire, 1.0, record, &r);
    ASSERT_EQ(krunloop_add_timer(sooner), 0);
    ASSERT_EQ(krunloop_add_timer(far), 0);
    krunloop_timer_invalidate(sooner);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0);
    EXPECT_EQ(krunloop_run_until(krunloop_now() + 0.05), KRUNLOOP_TIMED_OUT);
    EXPECT_TRUE(r.fired.empty());
    krunloop_timer_invalidate(far);
    krunloop_timer_release(sooner);
    krunloop_timer_release(far);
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
  EXPECT_EQ(poll(&p, 1, kSafetyNetMs), 1)
      << "the parent's timer still makes its descriptor readable";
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
  r.stop_after = 5;                                              // and one more through a run again
  EXPECT_EQ(krunloop_run_until(far_limit()), KRUNLOOP_STOPPED);
  EXPECT_EQ(r.fired.size(), 5u);
  krunloop_timer_invalidate(timer);
  krunloop_timer_release(timer);
}

// A thread whose timers were added before it asked for the descriptor: the new poll set is armed
// for them at once.
TEST(KRunLoopPollTest, TimersAddedBeforeTheDescriptorArmIt) {
  int polled = -1, dispatched = -1;
  std::thread([&] {
    Recorder r;
    krunloop_timer *due = krunloop_timer_create(krunloop_now(), 0, record, &r);
    krunloop_add_timer(due);
    pollfd p{krunloop_fd(), POLLIN, 0};
    polled = poll(&p, 1, kSafetyNetMs);
    dispatched = krunloop_dispatch();
    krunloop_timer_release(due);
  }).join();
  EXPECT_EQ(polled, 1);
  EXPECT_EQ(dispatched, 1);
}

// Invalidating the earliest timer arms the descriptor for the next one, whoever invalidates it.
TEST(KRunLoopPollTest, InvalidatingTheEarliestArmsForTheNext) {
  struct Row {
    const char *what;
    bool by_its_callback;
  } rows[] = {
      {"the caller invalidates it before it is due", false},
      {"its own callback invalidates it while it repeats", true},
  };
  const int fd = krunloop_fd();
  ASSERT_GE(fd, 0);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Recorder r, never;
    r.stop_after = 1;
    r.invalidate_at_stop = true;
    krunloop_timer *earliest = krunloop_timer_create(
        krunloop_now() + (row.by_its_callback ? 0.0 : 0.05), 0.01, record, &r);
    krunloop_timer *later = krunloop_timer_create(krunloop_now() + 100.0, 0, record, &never);
    ASSERT_EQ(krunloop_add_timer(earliest), 0);
    ASSERT_EQ(krunloop_add_timer(later), 0);
    if (row.by_its_callback) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, kSafetyNetMs), 1);
      EXPECT_EQ(krunloop_dispatch(), 1);
    } else {
      krunloop_timer_invalidate(earliest);
    }
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "the descriptor follows the timer due in 100 s";
    EXPECT_EQ(krunloop_dispatch(), 0);
    EXPECT_TRUE(never.fired.empty());
    krunloop_timer_invalidate(later);
    krunloop_timer_release(earliest);
    krunloop_timer_release(later);
  }
}

// ---- Descriptors the library's services have the loop watch ----

// A pipe whose read end the loop may watch; each callback reads one byte and counts.
struct WatchedPipe {
  int fds[2] = {-1, -1};
  int calls = 0;
  bool stop = false;
  WatchedPipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~WatchedPipe() {
    krunloop_unwatch_fd(fds[0]);
    close(fds[0]);
    close(fds[1]);
  }
  void fill() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
  static void on_readable(int fd, void *context) {
    WatchedPipe *self = static_cast<WatchedPipe *>(context);
    char byte;
    (void)!read(fd, &byte, 1);
    ++self->calls;
    if (self->stop) krunloop_stop();
  }
};

TEST(KRunLoopWatchTest, AnUnwatchedDescriptorLeavesThePollSetAndTheRun) {
  WatchedPipe watched;
  ASSERT_EQ(krunloop_watch_fd(watched.fds[0], WatchedPipe::on_readable, &watched), 0);
  EXPECT_EQ(krunloop_watch_fd(watched.fds[0], WatchedPipe::on_readable, &watched), -1);
  watched.fill();
  EXPECT_TRUE(readable_now(krunloop_fd()));
  EXPECT_EQ(krunloop_dispatch(), 1);
  EXPECT_FALSE(readable_now(krunloop_fd()));
  krunloop_unwatch_fd(watched.fds[0]);
  watched.fill();
  EXPECT_FALSE(readable_now(krunloop_fd())) << "the pipe is out of the poll set";
  EXPECT_EQ(krunloop_run(), KRUNLOOP_FINISHED) << "nothing is watched any more";
  EXPECT_EQ(watched.calls, 1);
}

TEST(KRunLoopWatchTest, StopEndsTheWatchCallbacksOfTheTurn) {
  WatchedPipe first, second;
  first.stop = second.stop = true;
  for (WatchedPipe *watched : {&first, &second}) {
    ASSERT_EQ(krunloop_watch_fd(watched->fds[0], WatchedPipe::on_readable, watched), 0);
    watched->fill();
  }
  EXPECT_EQ(krunloop_run_until(far_limit()), KRUNLOOP_STOPPED);
  EXPECT_EQ(first.calls + second.calls, 1) << "no callback after krunloop_stop()";
  EXPECT_EQ(krunloop_run_until(far_limit()), KRUNLOOP_STOPPED);
  EXPECT_EQ(first.calls + second.calls, 2) << "the other one at the next run";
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
