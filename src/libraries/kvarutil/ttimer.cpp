// SPDX-License-Identifier: MIT
#include "kvarutil/ttimer.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <unordered_map>

#include "kvarutil/internal/init_order_internal.h"
#include "kvarutil/internal/scope_exit_internal.h"
#include "kvarutil/internal/ttimer_internal.h"

namespace {

// Delay from setting up the system timer to its first pass, in seconds.
constexpr double kFirstPassDelay = 2.0;

int64_t (*g_time_source)(void) = nullptr;

int64_t wall_now() {
  return g_time_source != nullptr ? g_time_source() : static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

// Built right after TStr::null and destroyed right before it, so exit hooks can still use them.
std::vector<TTimer *> TTimer::mTimers __attribute__((init_priority(kvarutil_init::kTimerTables)));
// Unused (the noted removals are counted below); defined because the library exports the name.
std::vector<int32_t> TTimer::mTimersToBeDeleted
    __attribute__((init_priority(kvarutil_init::kTimerTables)));
// The ids that remove() noted during a pass, each with how often it was noted, so that the end of
// the pass removes them all in one walk of the registry, without allocating.
static std::unordered_map<int32_t, uint32_t> g_noted_removals
    __attribute__((init_priority(kvarutil_init::kTimerTables)));
int32_t TTimer::mNextId = 0;
bool TTimer::mbAllDisabled = false;
bool TTimer::mbManualClocking = false;
bool TTimer::mbInitialized = false;
bool TTimer::mbClockingNow = false;
krunloop_timer *TTimer::muTimerID = nullptr;
int32_t TTimer::mClockPeriod = 15;

TTimer::TTimer(int32_t id, int32_t period, Callback callback, void *userData, bool active)
    : mID(id),
      mbActive(active),
      mbFiring(false),
      mbRegistered(false),
      mPeriod(period),
      mCallback(callback),
      mUserData(userData),
      mLastTime(0) {
  InitializeTimers(false);
  mLastTime = wall_now();
}

TTimer::~TTimer() = default;

int32_t TTimer::getID() const { return mID; }
bool TTimer::isActive() const { return mbActive; }
void TTimer::setActive(bool active) { mbActive = active; }
int32_t TTimer::getPeriod() const { return mPeriod; }
void TTimer::setPeriod(int32_t period) { mPeriod = period; }

void TTimer::trigger() {
  if (mbFiring || !mbActive) return;
  const int64_t now = wall_now();
  if (now - mLastTime < static_cast<int64_t>(mPeriod)) return;
  // Outside a pass a callback may remove this very timer; remove() then leaves the deleting to us.
  const bool watch = !mbClockingNow && mbRegistered;
  mbFiring = true;
  // Also when the callback throws: the timer has fired.
  const kvarutil_internal::ScopeExit settle([this, watch, now] {
    if (watch && !mbRegistered) {
      delete this;
      return;
    }
    mbFiring = false;
    mLastTime = now;
  });
  if (mCallback != nullptr) mCallback(mUserData);
}

int32_t TTimer::add(int32_t period, Callback callback, void *userData, bool active) {
  if (mNextId == 0) mNextId = 1;
  const int32_t id = mNextId;
  std::unique_ptr<TTimer> timer(new TTimer(id, period, callback, userData, active));
  mTimers.push_back(timer.get());
  timer.release()->mbRegistered = true;
  mNextId = static_cast<int32_t>(static_cast<uint32_t>(mNextId) + 1u);  // wraps without overflow
  return id;
}

bool TTimer::remove(int32_t id) {
  if (mbClockingNow) {
    ++g_noted_removals[id];
    return true;
  }
  auto it =
      std::find_if(mTimers.begin(), mTimers.end(), [id](const TTimer *t) { return t->mID == id; });
  if (it == mTimers.end()) return false;
  TTimer *timer = *it;
  mTimers.erase(it);
  unregister(timer);
  if (mTimers.empty()) cancelSytemTimer();
  return true;
}

void TTimer::removeAll() {
  if (mbClockingNow) {
    for (TTimer *timer : mTimers) {
      remove(timer->mID);
      timer->mbActive = false;
    }
    return;
  }
  std::vector<TTimer *> doomed;
  doomed.swap(mTimers);
  for (TTimer *timer : doomed) unregister(timer);
  cancelSytemTimer();
}

TTimer *TTimer::getTimer(int32_t id) {
  for (TTimer *timer : mTimers)
    if (timer->mID == id) return timer;
  return nullptr;
}

int32_t TTimer::clock() {
  if (mbAllDisabled || mbClockingNow) return 0;
  mbClockingNow = true;
  // The pass ends the same way when a callback throws: the removals it noted are carried out.
  const kvarutil_internal::ScopeExit end_pass([] {
    mbClockingNow = false;
    removeNoted();
  });
  // By position, re-reading the size: callbacks may append timers, which this pass visits too.
  for (size_t i = 0; i < mTimers.size(); ++i) mTimers[i]->trigger();
  return 0;
}

// As remove() of each noted id in turn would, in one walk: an id noted k times removes the first k
// registered timers with that id (or as many as there are), the others keep their order, and the
// system timer is cancelled when nothing is left.
void TTimer::removeNoted() {
  if (g_noted_removals.empty()) return;
  size_t kept = 0;
  for (TTimer *timer : mTimers) {
    auto noted = g_noted_removals.find(timer->mID);
    if (noted == g_noted_removals.end() || noted->second == 0) {
      mTimers[kept++] = timer;
    } else {
      --noted->second;
      unregister(timer);
    }
  }
  g_noted_removals.clear();
  if (kept == mTimers.size()) return;
  mTimers.resize(kept);
  if (mTimers.empty()) cancelSytemTimer();
}

void TTimer::unregister(TTimer *timer) {
  timer->mbRegistered = false;
  if (!timer->mbFiring) delete timer;  // else the trigger() running its callback deletes it
}

void TTimer::MacTTimerClock(krunloop_timer *, void *) { clock(); }

void TTimer::InitializeTimers(bool force) {
  if (mbInitialized && !force) return;
  cancelSytemTimer();
  if (!mbManualClocking) {
    krunloop_timer *timer = krunloop_timer_create(krunloop_now() + kFirstPassDelay, mClockPeriod,
                                                  MacTTimerClock, nullptr);
    if (timer != nullptr && krunloop_add_timer(timer) != 0) {
      krunloop_timer_release(timer);
      timer = nullptr;
    }
    muTimerID = timer;
  }
  mbInitialized = true;
}

void TTimer::cancelSytemTimer() {
  if (muTimerID != nullptr) {
    krunloop_timer_invalidate(muTimerID);
    krunloop_timer_release(muTimerID);
    muTimerID = nullptr;
  }
  mbInitialized = false;
}

void TTimer::setManualClock(bool manual, int32_t period) {
  if (!manual) mClockPeriod = period;
  const bool changed = manual != mbManualClocking;
  mbManualClocking = manual;
  InitializeTimers(changed);
}

bool TTimer::getManualClock() { return mbManualClocking; }

void TTimer::setAllDisabled(bool disabled) { mbAllDisabled = disabled; }

extern "C" void private_ttimer_set_time_source(int64_t (*now)(void)) { g_time_source = now; }

// The class's one door for the hooks of ttimer_internal.h.
struct TTimerHooks {
  static void setNextId(int32_t id) { TTimer::mNextId = id; }
};

extern "C" void private_ttimer_set_next_id(int32_t id) { TTimerHooks::setNextId(id); }
