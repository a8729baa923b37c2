// SPDX-License-Identifier: MIT
#include "kvarutil/ttimer.h"

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvarutil/krunloop.h"
#include "kvarutil/internal/ttimer_internal.h"

namespace {

// The wall clock the firing rule reads, driven by the tests.
int64_t g_now = 0;
int64_t fake_now() { return g_now; }

// What fired, in order, by tag.
std::vector<std::string> g_fired;

// A timer's user data: a tag for the log and an optional action run inside the callback.
struct Probe {
  explicit Probe(const char *t = "") : tag(t) {}
  std::string tag;
  std::function<void()> action;
  int fires = 0;
};

int32_t on_fire(void *data) {
  Probe *probe = static_cast<Probe *>(data);
  ++probe->fires;
  g_fired.push_back(probe->tag);
  if (probe->action) probe->action();
  return 0;
}

std::string log_text() {
  std::string text;
  for (const std::string &tag : g_fired) text += tag;
  return text;
}

// Manual clocking on a wall clock that only the test moves.
class TTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TTimer::setManualClock(true, 15);
    g_now = 1000000;
    private_ttimer_set_time_source(fake_now);
    g_fired.clear();
  }
  void TearDown() override {
    TTimer::setAllDisabled(false);
    TTimer::removeAll();
    private_ttimer_set_time_source(nullptr);
  }
};

TEST_F(TTimerTest, FiringRuleComparesElapsedWallSecondsWithThePeriod) {
  struct Case {
    const char *what;
    int32_t period;
    int64_t elapsed;
    bool active;
    bool fires;
  } cases[] = {
      {"period 0 fires at once", 0, 0, true, true},
      {"negative period fires at once", -5, 0, true, true},
      {"one second short", 60, 59, true, false},
      {"exactly the period", 60, 60, true, true},
      {"wall clock set back", 60, -3600, true, false},
      {"negative period, clock set back", -5, -3, true, true},  // -3 >= -5
      {"inactive never fires", 0, 100, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_now = 1000000;
    Probe probe;
    TTimer timer(7, c.period, on_fire, &probe, c.active);
    g_now += c.elapsed;
    timer.trigger();
    EXPECT_EQ(probe.fires, c.fires ? 1 : 0);
  }
}

TEST_F(TTimerTest, FiringRestartsThePeriodFromTheTimeReadBeforeTheCallback) {
  Probe probe;
  probe.action = [&] {
    if (probe.fires == 1) g_now += 100;  // a slow first callback
  };
  TTimer timer(1, 100, on_fire, &probe, true);
  g_now += 100;
  timer.trigger();
  EXPECT_EQ(probe.fires, 1);
  timer.trigger();  // 100 s after the time read before the call
  EXPECT_EQ(probe.fires, 2);
  timer.trigger();  // but not again at once
  g_now += 99;
  timer.trigger();
  EXPECT_EQ(probe.fires, 2);
}

TEST_F(TTimerTest, TriggerDoesNotNestOnAFiringTimer) {
  Probe probe;
  TTimer timer(1, 0, on_fire, &probe, true);
  probe.action = [&] { timer.trigger(); };
  timer.trigger();
  EXPECT_EQ(probe.fires, 1);
}

TEST_F(TTimerTest, ClockFiresDueTimersInOrderOfAdd) {
  Probe a{"a"}, b{"b"}, c{"c"}, idle{"x"};
  TTimer::add(0, on_fire, &a, true);
  TTimer::add(10, on_fire, &b, true);
  TTimer::add(0, on_fire, &c, true);
  TTimer::add(0, on_fire, &idle, false);
  EXPECT_EQ(TTimer::clock(), 0);
  EXPECT_EQ(log_text(), "ac");
  g_now += 10;
  TTimer::clock();
  EXPECT_EQ(log_text(), "acabc");
}

TEST_F(TTimerTest, WallClockJumpsMoveTheTimers) {
  Probe probe{"t"};
  TTimer::add(60, on_fire, &probe, true);
  g_now -= 3600;  // set back an hour: due an hour late
  g_now += 3659;
  TTimer::clock();
  EXPECT_EQ(probe.fires, 0);
  g_now += 1;
  TTimer::clock();
  EXPECT_EQ(probe.fires, 1);
  g_now += 3600;  // set forward: due at the next pass
  TTimer::clock();
  EXPECT_EQ(probe.fires, 2);
}

TEST_F(TTimerTest, ClockFromACallbackDoesNothing) {
  Probe a{"a"}, b{"b"};
  a.action = [] { EXPECT_EQ(TTimer::clock(), 0); };
  TTimer::add(0, on_fire, &a, true);
  TTimer::add(0, on_fire, &b, true);
  TTimer::clock();
  EXPECT_EQ(log_text(), "ab");
}

TEST_F(TTimerTest, CallbackRemovingItsOwnTimer) {
  Probe a{"a"};
  int32_t id = TTimer::add(0, on_fire, &a, true);
  a.action = [&] {
    EXPECT_TRUE(TTimer::remove(id));
    EXPECT_NE(TTimer::getTimer(id), nullptr);  // still there until the pass ends
  };
  TTimer::clock();
  EXPECT_EQ(TTimer::getTimer(id), nullptr);
  TTimer::clock();
  EXPECT_EQ(a.fires, 1);
}

TEST_F(TTimerTest, CallbackRemovingALaterTimerLetsItFireInThisPass) {
  Probe a{"a"}, b{"b"}, c{"c"};
  TTimer::add(0, on_fire, &a, true);
  int32_t idb = TTimer::add(0, on_fire, &b, true);
  TTimer::add(0, on_fire, &c, true);
  a.action = [&] { EXPECT_TRUE(TTimer::remove(idb)); };
  TTimer::clock();
  EXPECT_EQ(log_text(), "abc");
  TTimer::clock();
  EXPECT_EQ(log_text(), "abcac");
}

TEST_F(TTimerTest, RemoveAllFromACallbackStopsThePass) {
  Probe a{"a"}, b{"b"}, c{"c"};
  int32_t ida = TTimer::add(0, on_fire, &a, true);
  TTimer::add(0, on_fire, &b, true);
  TTimer::add(0, on_fire, &c, true);
  b.action = [&] {
    TTimer::removeAll();
    EXPECT_NE(TTimer::getTimer(ida), nullptr);  // destroyed only at the end of the pass
  };
  TTimer::clock();
  EXPECT_EQ(log_text(), "ab");
  EXPECT_EQ(TTimer::getTimer(ida), nullptr);
  TTimer::clock();
  EXPECT_EQ(log_text(), "ab");
}

TEST_F(TTimerTest, TimerAddedByACallbackJoinsThePass) {
  Probe a{"a"}, now{"n"}, later{"l"};
  a.action = [&] {
    if (a.fires == 1) {
      TTimer::add(0, on_fire, &now, true);
      TTimer::add(5, on_fire, &later, true);
    }
  };
  TTimer::add(0, on_fire, &a, true);
  TTimer::clock();
  EXPECT_EQ(log_text(), "an");
}

// The removals noted during a pass are done at its end as remove() of each noted id in turn would
// do them: an id noted k times takes the first k registered timers with that id, and the others
// keep their order.
TEST_F(TTimerTest, NotedRemovalsTakeTheFirstTimersOfEachId) {
  struct Row {
    const char *what;
    std::vector<int32_t> noted;
    const char *left;
  } rows[] = {
      {"an id noted once: its first timer", {5}, "2345"},
      {"noted twice: its first two", {5, 5}, "345"},
      {"noted more often than it has timers", {5, 5, 5, 5}, "35"},
      {"ids noted out of their order", {9, 7}, "124"},
      {"an unknown id", {12345}, "12345"},
      {"interleaved", {7, 5, 7}, "245"},
      {"every timer", {5, 9, 5, 7, 5}, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<Probe> probes = {Probe{"1"}, Probe{"2"}, Probe{"3"}, Probe{"4"}, Probe{"5"}};
    const int32_t ids[] = {5, 5, 7, 5, 9};
    for (size_t i = 0; i < probes.size(); ++i) {
      private_ttimer_set_next_id(ids[i]);
      TTimer::add(0, on_fire, &probes[i], true);
    }
    probes[0].action = [&] {
      if (probes[0].fires > 1) return;
      for (int32_t id : row.noted) EXPECT_TRUE(TTimer::remove(id));
    };
    TTimer::clock();
    g_fired.clear();
    TTimer::clock();
    EXPECT_EQ(log_text(), row.left);
    g_fired.clear();
    TTimer::removeAll();
  }
}

TEST_F(TTimerTest, ATimerAddedAfterRemoveAllInAPassStays) {
  Probe a{"a"}, b{"b"}, added{"n"};
  TTimer::add(0, on_fire, &a, true);
  b.action = [&] {
    if (b.fires > 1) return;
    TTimer::removeAll();
    TTimer::add(0, on_fire, &added, true);
  };
  TTimer::add(0, on_fire, &b, true);
  TTimer::clock();
  EXPECT_EQ(log_text(), "abn");
  TTimer::clock();
  EXPECT_EQ(log_text(), "abnn");
}

TEST_F(TTimerTest, RemoveOfAnUnknownId) {
  EXPECT_FALSE(TTimer::remove(12345));
  EXPECT_EQ(TTimer::getTimer(12345), nullptr);
  Probe a{"a"};
  a.action = [] { EXPECT_TRUE(TTimer::remove(12345)); };  // during a pass: noted, reported true
  TTimer::add(0, on_fire, &a, true);
  TTimer::clock();
  EXPECT_EQ(a.fires, 1);
}

TEST_F(TTimerTest, IdsCountUpAndSkipZeroWhenTheyWrap) {
  Probe p;
  private_ttimer_set_next_id(0);
  EXPECT_EQ(TTimer::add(0, on_fire, &p, true), 1);
  EXPECT_EQ(TTimer::add(0, on_fire, &p, true), 2);
  EXPECT_EQ(TTimer::add(0, on_fire, &p, true), 3);
  private_ttimer_set_next_id(INT32_MAX);
  EXPECT_EQ(TTimer::add(0, on_fire, &p, true), INT32_MAX);
  EXPECT_EQ(TTimer::add(0, on_fire, &p, true), INT32_MIN);
  private_ttimer_set_next_id(-1);
  EXPECT_EQ(TTimer::add(0, on_fire, &p, true), -1);
  EXPECT_EQ(TTimer::add(0, on_fire, &p, true), 1);  // the counter passed 0
}

TEST_F(TTimerTest, DuplicateIdsAreFoundAndRemovedFirstFirst) {
  Probe first{"1"}, second{"2"};
  private_ttimer_set_next_id(5);
  TTimer::add(0, on_fire, &first, true);
  private_ttimer_set_next_id(5);
  TTimer::add(0, on_fire, &second, true);
  TTimer::getTimer(5)->trigger();
  EXPECT_EQ(log_text(), "1");
  EXPECT_TRUE(TTimer::remove(5));
  TTimer::getTimer(5)->trigger();
  EXPECT_EQ(log_text(), "12");
}

TEST_F(TTimerTest, SetAllDisabledStopsClockButNotTrigger) {
  Probe a{"a"};
  int32_t id = TTimer::add(0, on_fire, &a, true);
  TTimer::setAllDisabled(true);
  TTimer::clock();
  EXPECT_EQ(a.fires, 0);
  TTimer::getTimer(id)->trigger();
  EXPECT_EQ(a.fires, 1);
  TTimer::setAllDisabled(false);
  TTimer::clock();
  EXPECT_EQ(a.fires, 2);
}

TEST_F(TTimerTest, AccessorsReadAndWriteTheFields) {
  Probe a{"a"};
  int32_t id = TTimer::add(30, on_fire, &a, false);
  TTimer *timer = TTimer::getTimer(id);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->getID(), id);
  EXPECT_FALSE(timer->isActive());
  EXPECT_EQ(timer->getPeriod(), 30);
  timer->setActive(true);
  timer->setPeriod(0);
  TTimer::clock();
  EXPECT_EQ(a.fires, 1);
  EXPECT_TRUE(TTimer::getManualClock());
}

// trigger() called directly, outside a pass, on a registered timer whose callback removes it: the
// timer must outlive its own callback (checked by the sanitizer build).
TEST_F(TTimerTest, RemovalDuringADirectTriggerWaitsForTheCallback) {
  struct Row {
    const char *what;
    bool all;
  } rows[] = {{"remove", false}, {"removeAll", true}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Probe a{"a"};
    int32_t id = TTimer::add(0, on_fire, &a, true);
    a.action = [&] {
      if (row.all) {
        TTimer::removeAll();
      } else {
        EXPECT_TRUE(TTimer::remove(id));
      }
      EXPECT_EQ(TTimer::getTimer(id), nullptr);
    };
    TTimer::getTimer(id)->trigger();
    EXPECT_EQ(a.fires, 1);
    EXPECT_EQ(TTimer::getTimer(id), nullptr);
  }
}

// A callback that throws has fired: the pass ends, its noted removals are done, and the next pass
// fires the others (and the thrower again once its period has passed).
TEST_F(TTimerTest, ThrowingCallbackEndsThePassAndLeavesTheRegistryClocking) {
  Probe a{"a"}, b{"b"}, c{"c"};
  int32_t id_c = TTimer::add(5, on_fire, &c, true);
  TTimer::add(5, on_fire, &a, true);
  TTimer::add(5, on_fire, &b, true);
  bool thrown = false;
  c.action = [&] {
    if (thrown) return;
    thrown = true;
    TTimer::remove(id_c);  // noted during the pass: done when the pass ends by the exception
    throw std::runtime_error("callback failed");
  };
  g_now += 5;
  EXPECT_THROW(TTimer::clock(), std::runtime_error);
  EXPECT_EQ(log_text(), "c");
  EXPECT_EQ(TTimer::getTimer(id_c), nullptr);
  EXPECT_EQ(TTimer::clock(), 0);  // not taken for a call from a callback: a real pass
  EXPECT_EQ(log_text(), "cab");

  // A direct trigger() that throws: the timer has fired and may fire again later.
  Probe d{"d"};
  int32_t id_d = TTimer::add(5, on_fire, &d, true);
  d.action = [] { throw std::runtime_error("callback failed"); };
  g_now += 5;
  EXPECT_THROW(TTimer::getTimer(id_d)->trigger(), std::runtime_error);
  TTimer::getTimer(id_d)->trigger();  // fired just now: not due yet
  EXPECT_EQ(d.fires, 1);
  d.action = nullptr;
  g_now += 5;
  TTimer::getTimer(id_d)->trigger();
  EXPECT_EQ(d.fires, 2);
}

// ---- Automatic clocking on the calling thread's run loop, in real time ----

class TTimerAutomaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TTimer::removeAll();
    g_fired.clear();
  }
  void TearDown() override {
    TTimer::removeAll();
    TTimer::setManualClock(false, 15);
  }
};

TEST_F(TTimerAutomaticTest, SystemTimerLivesWhileTimersAreRegistered) {
  TTimer::setManualClock(false, 15);
  Probe a{"a"};
  int32_t id = TTimer::add(0, on_fire, &a, true);
  // The system timer is in the loop, and its first pass is still to come.
  EXPECT_EQ(krunloop_run_until(krunloop_now() + 0.5), KRUNLOOP_TIMED_OUT);
  EXPECT_EQ(a.fires, 0);
  EXPECT_TRUE(TTimer::remove(id));  // the last one: the system timer goes
  EXPECT_EQ(krunloop_run(), KRUNLOOP_FINISHED);

  TTimer::add(0, on_fire, &a, true);  // a new system timer
  TTimer::setManualClock(true, 1);    // switching to manual cancels it
  EXPECT_EQ(krunloop_run(), KRUNLOOP_FINISHED);
  TTimer::setManualClock(false, 15);  // and back: a new one
  EXPECT_EQ(krunloop_run_until(krunloop_now() + 0.2), KRUNLOOP_TIMED_OUT);
}

TEST_F(TTimerAutomaticTest, PassesComeTwoSecondsAfterSetUpThenEveryClockPeriod) {
  TTimer::setManualClock(true, 0);
  const double before = krunloop_now();
  TTimer::setManualClock(false, 1);  // to automatic: a system timer with a 1 s period, now
  std::vector<double> passes;
  Probe a{"a"};
  a.action = [&] {
    passes.push_back(krunloop_now());
    if (passes.size() == 3) TTimer::removeAll();  // cancels the system timer from its own pass
  };
  TTimer::add(0, on_fire, &a, true);
  EXPECT_EQ(krunloop_run_until(krunloop_now() + 30.0), KRUNLOOP_FINISHED);
  ASSERT_EQ(passes.size(), 3u);
  for (size_t i = 0; i < passes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(passes[i], before + 2.0 + static_cast<double>(i));
  }
}

// The system timer's pass throws through krunloop_run_until(); the next run goes on clocking.
TEST_F(TTimerAutomaticTest, ThrowingCallbackReachesTheRunAndTheNextRunClocksOn) {
  TTimer::setManualClock(true, 0);
  TTimer::setManualClock(false, 1);
  Probe a{"a"};
  a.action = [&] {
    if (a.fires == 1) throw std::runtime_error("callback failed");
    TTimer::removeAll();
  };
  TTimer::add(0, on_fire, &a, true);
  EXPECT_THROW(krunloop_run_until(krunloop_now() + 30.0), std::runtime_error);
  EXPECT_EQ(krunloop_run_until(krunloop_now() + 30.0), KRUNLOOP_FINISHED);
  EXPECT_EQ(a.fires, 2);
}

}  // namespace
