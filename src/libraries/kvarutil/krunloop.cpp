#include "kvarutil/krunloop.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>
#include <vector>

#include "kvarutil/assert_internal.h"
#include "kvarutil/scope_exit_internal.h"

namespace {

struct Loop;

// One run of the loop; runs nest through `outer`.
struct Frame {
  bool stop = false;
  Frame *outer = nullptr;
};

struct Loop {
  std::vector<krunloop_timer *> timers;  // in order of adding; each holds one reference
  Frame *innermost = nullptr;
};

}  // namespace

struct krunloop_timer {
  double next_fire;
  double interval;
  krunloop_timer_callback callback;
  void *context;
  int refs;
  bool valid;
  bool firing;
  Loop *loop;
};

namespace {

// The thread's loop lives until the thread ends. The key's destructor does not run for the main
// thread at exit(), so the main loop outlives the exit processing (exit hooks may still use timers).
pthread_key_t g_loop_key;
pthread_once_t g_loop_key_once = PTHREAD_ONCE_INIT;
thread_local Loop *t_loop = nullptr;

void unref(krunloop_timer *timer) {
  if (--timer->refs == 0) delete timer;
}

void destroy_loop(void *data) {
  Loop *loop = static_cast<Loop *>(data);
  for (krunloop_timer *timer : loop->timers) {
    timer->valid = false;
    timer->loop = nullptr;
    unref(timer);
  }
  delete loop;
  t_loop = nullptr;
}

void make_loop_key() { pthread_key_create(&g_loop_key, destroy_loop); }

// The calling thread's loop, made on first use; null when there is no memory.
Loop *current_loop() {
  if (t_loop != nullptr) return t_loop;
  pthread_once(&g_loop_key_once, make_loop_key);
  Loop *loop = new (std::nothrow) Loop;
  if (loop == nullptr) return nullptr;
  if (pthread_setspecific(g_loop_key, loop) != 0) {
    delete loop;
    return nullptr;
  }
  t_loop = loop;
  return loop;
}

// The next firing strictly after `now`, on the timer's grid of intervals.
double next_after(const krunloop_timer *timer, double now) {
  double next = timer->next_fire + timer->interval;
  if (next <= now) next += std::floor((now - next) / timer->interval + 1.0) * timer->interval;
  while (next <= now) next += timer->interval;  // rounding
  return next;
}

// A callback that throws has still fired: the timer is settled as after a normal return (a repeating
// one waits for its next firing, a one-shot one is invalidated) before the exception goes on.
void fire(krunloop_timer *timer, double now) {
  ++timer->refs;  // the callback may release the caller's reference or invalidate the timer
  timer->firing = true;
  const bool repeats = timer->interval > 0;
  if (repeats) timer->next_fire = next_after(timer, now);
  const kvarutil_internal::ScopeExit settle([timer, repeats] {
    timer->firing = false;
    if (!repeats) krunloop_timer_invalidate(timer);
    unref(timer);
  });
  timer->callback(timer, timer->context);
}

// The earliest timer that can fire in this run, or null.
krunloop_timer *earliest(const Loop &loop) {
  krunloop_timer *best = nullptr;
  for (krunloop_timer *timer : loop.timers)
    if (!timer->firing && (best == nullptr || timer->next_fire < best->next_fire)) best = timer;
  return best;
}

// Fires every timer due at `now`, earliest first, until none is left or the run is stopped. The
// list is searched again after each callback, which may add or invalidate timers.
void fire_due(Loop &loop, const Frame &frame, double now) {
  while (!frame.stop) {
    krunloop_timer *timer = earliest(loop);
    if (timer == nullptr || timer->next_fire > now) return;
    fire(timer, now);
  }
}

void sleep_until(double when) {
  // Far-off times (an unlimited wait) are capped; the loop simply wakes and waits again.
  constexpr double kMaxSleepSeconds = 1e9;
  const double now = krunloop_now();
  if (when > now + kMaxSleepSeconds) when = now + kMaxSleepSeconds;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(std::floor(when));
  ts.tv_nsec = static_cast<long>((when - std::floor(when)) * 1e9);
  if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
  if (ts.tv_nsec < 0) ts.tv_nsec = 0;
  // An interrupted sleep returns early; the caller looks at its timers and sleeps again.
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

int run(bool limited, double limit) {
  Loop *loop = current_loop();
  if (loop == nullptr) return KRUNLOOP_FINISHED;
  Frame frame;
  frame.outer = loop->innermost;
  loop->innermost = &frame;
  const kvarutil_internal::ScopeExit leave([loop, &frame] { loop->innermost = frame.outer; });
  int result;
  for (;;) {
    const double now = krunloop_now();
    fire_due(*loop, frame, now);
    if (frame.stop) {
      result = KRUNLOOP_STOPPED;
      break;
    }
    const krunloop_timer *next = earliest(*loop);
    if (next == nullptr) {
      result = KRUNLOOP_FINISHED;
      break;
    }
    if (limited && krunloop_now() >= limit) {
      result = KRUNLOOP_TIMED_OUT;
      break;
    }
    sleep_until(limited ? std::min(limit, next->next_fire) : next->next_fire);
  }
  return result;
}

}  // namespace

extern "C" double krunloop_now(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

extern "C" krunloop_timer *krunloop_timer_create(double first_fire, double interval,
                                                  krunloop_timer_callback callback, void *context) {
  if (!KVARUTIL_CHECK(callback != nullptr)) return nullptr;
  krunloop_timer *timer = new (std::nothrow) krunloop_timer;
  if (timer == nullptr) return nullptr;
  timer->next_fire = first_fire;
  timer->interval = interval > 0 ? interval : 0;
  timer->callback = callback;
  timer->context = context;
  timer->refs = 1;
  timer->valid = true;
  timer->firing = false;
  timer->loop = nullptr;
  return timer;
}

extern "C" int krunloop_add_timer(krunloop_timer *timer) {
  if (!KVARUTIL_CHECK(timer != nullptr)) return -1;
  if (!timer->valid) return -1;
  Loop *loop = current_loop();
  if (loop == nullptr) return -1;
  if (timer->loop == loop) return 0;
  if (timer->loop != nullptr) return -1;
  try {
    loop->timers.push_back(timer);
  } catch (const std::bad_alloc &) {
    return -1;
  }
  timer->loop = loop;
  ++timer->refs;
  return 0;
}

extern "C" void krunloop_timer_invalidate(krunloop_timer *timer) {
  if (timer == nullptr || !timer->valid) return;
  timer->valid = false;
  Loop *loop = timer->loop;
  if (loop == nullptr) return;
  loop->timers.erase(std::find(loop->timers.begin(), loop->timers.end(), timer));
  timer->loop = nullptr;
  unref(timer);  // the loop's reference; the last one only when the caller already released
}

extern "C" void krunloop_timer_release(krunloop_timer *timer) {
  if (timer != nullptr) unref(timer);
}

extern "C" int krunloop_run(void) { return run(false, 0.0); }

extern "C" int krunloop_run_until(double limit) { return run(true, limit); }

extern "C" void krunloop_stop(void) {
  if (t_loop != nullptr && t_loop->innermost != nullptr) t_loop->innermost->stop = true;
}
