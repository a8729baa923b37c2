// SPDX-License-Identifier: MIT
#include "kvarutil/krunloop.h"

// The per-thread run loop: its timers, the descriptors it watches for the library's own services,
// and the poll set that lets another event loop drive it.
//
// Divisions, in order: the loop and its timers; the timer queues (the loop's timers in a heap and
// in a run kept in key order, the earliest at the front of one); the poll set (an epoll descriptor
// holding a timerfd armed for the earliest timer, and the watched descriptors); firing and
// running; the interface.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "kvarutil/internal/assert_internal.h"
#include "kvarutil/internal/krunloop_internal.h"
#include "kvarutil/internal/scope_exit_internal.h"

namespace {

struct Loop;

// One run of the loop; runs nest through `outer`.
struct Frame {
  bool stop = false;
  Frame *outer = nullptr;
};

struct Watch {
  int fd;
  krunloop_fd_callback callback;
  void *context;
};

// One timer of a queue with its key: the next firing (as an integer that sorts as the time does),
// then the order of adding, so that timers due at the same time fire in the order they were added.
struct Slot {
  uint64_t when;
  uint64_t order;
  krunloop_timer *timer;
};

struct Loop {
  // The timers of the loop, each in one of the two queues and holding one reference there. A
  // repeating timer is re-keyed to its next firing when it fires and stays queued; a one-shot one
  // leaves. A nested run that meets a firing timer first sets it aside (out of the queues, still
  // holding its reference) until its callback returns.
  std::vector<Slot> heap;
  std::vector<Slot> run;       // from run_head on, in key order; a timer taken out leaves a hole
  size_t run_head = 0;         // the run's first timer, never a hole
  size_t run_holes = 0;        // holes after run_head
  uint64_t added = 0;          // timers added so far: the next one's order
  std::vector<Watch> watches;  // descriptors watched for reading, in order of adding
  Frame *innermost = nullptr;
  int poll_fd = -1;     // epoll set: the timer descriptor and the watched ones; made on first need
  int timer_fd = -1;    // armed for the earliest timer that can fire; in the poll set
  double armed = -1.0;  // what timer_fd is armed for (negative: disarmed), so as to skip a rearm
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
  bool in_run;  // queued in the loop's run, not its heap
  Loop *loop;
  uint64_t order;  // its place among the loop's timers in the order of adding
  size_t slot;     // its index in its queue; kNotQueued out of a loop, or while set aside
};

namespace {

constexpr size_t kNotQueued = SIZE_MAX;

// The thread's loop lives until the thread ends. The key's destructor does not run for the main
// thread at exit(), so the main loop outlives the exit processing (exit hooks may still use
// timers).
pthread_key_t g_loop_key;
pthread_once_t g_loop_key_once = PTHREAD_ONCE_INIT;
thread_local Loop *t_loop = nullptr;

void unref(krunloop_timer *timer) {
  if (--timer->refs == 0) delete timer;
}

void destroy_loop(void *data) {
  Loop *loop = static_cast<Loop *>(data);
  for (const std::vector<Slot> *queue : {&loop->heap, &loop->run}) {
    for (const Slot &slot : *queue) {
      if (slot.timer == nullptr) continue;
      slot.timer->valid = false;
      slot.timer->loop = nullptr;
      slot.timer->slot = kNotQueued;
      unref(slot.timer);
    }
  }
  if (loop->timer_fd >= 0) close(loop->timer_fd);
  if (loop->poll_fd >= 0) close(loop->poll_fd);
  delete loop;
  t_loop = nullptr;
}

// A child made by fork() shares the descriptions of the parent's poll set and timer descriptor:
// arming the timer there would move the parent's. The child lets go of its copies and makes its
// own on first need; the watched descriptors go into the new set.
void forget_poll_set_in_child() {
  Loop *loop = t_loop;
  if (loop == nullptr || loop->poll_fd < 0) return;
  close(loop->timer_fd);
  close(loop->poll_fd);
  loop->poll_fd = loop->timer_fd = -1;
  loop->armed = -1.0;
}

void make_loop_key() {
  pthread_key_create(&g_loop_key, destroy_loop);
  pthread_atfork(nullptr, nullptr, forget_poll_set_in_child);
}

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

// ---- The timer queues ----
//
// A timer that comes after every timer of the run (the run empty, or its key after the run's last
// one) is put at the run's end; any other goes into the heap. Timers added in the order of their
// firings, as timeouts of one length are, and repeating ones that come back in that order, so cost
// O(1) to add and fire; the rest O(log n). The earliest timer is the first of the run or the root
// of the heap, whichever comes first; each timer knows its slot, so that invalidating one anywhere
// is O(1) amortised in the run (a hole, which the head steps over once) and O(log n) in the heap.
// A hole keeps its key, so the keys of the run stay in order and its last slot, hole or not, bounds
// what may follow. The slots before the head and the holes are reclaimed (the timers moved to the
// start of the vector) when they outnumber the run's timers, at the next timer put at its end, so
// the run never holds much more than twice as many slots as it ever held timers at once.
//
// The heap is 8-ary, in a vector: the children of slot i are 8i+1 to 8i+8. Eight children fill
// three cache lines and need two thirds of the levels of a 4-ary heap; with 2 or 4 children
// repeating timers cost measurably more per firing.

constexpr size_t kArity = 8;

// A time as an unsigned integer in the same order: the sign bit set for positive times, every bit
// flipped for negative ones. Both zeros are one time. Integers compare without the branches that
// doubles need for NaN (which never reaches a queue: a timer's firings are times).
uint64_t heap_key(double time) {
  if (time == 0) time = 0.0;
  uint64_t bits;
  std::memcpy(&bits, &time, sizeof bits);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// Without branches: which of a node's children comes first is unpredictable, and a mispredicted
// branch costs more than these comparisons.
bool before(const Slot &a, const Slot &b) {
  return (a.when < b.when) | ((a.when == b.when) & (a.order < b.order));
}

void place(Loop &loop, size_t at, const Slot &slot) {
  loop.heap[at] = slot;
  slot.timer->slot = at;
}

void sift_up(Loop &loop, size_t at) {
  const Slot moving = loop.heap[at];
  while (at > 0) {
    const size_t parent = (at - 1) / kArity;
    if (!before(moving, loop.heap[parent])) break;
    place(loop, at, loop.heap[parent]);
    at = parent;
  }
  place(loop, at, moving);
}

void sift_down(Loop &loop, size_t at) {
  const Slot moving = loop.heap[at];
  const size_t size = loop.heap.size();
  for (;;) {
    const size_t first = at * kArity + 1;
    if (first >= size) break;
    size_t least = first;
    for (size_t child = first + 1; child < std::min(first + kArity, size); ++child)
      least = before(loop.heap[child], loop.heap[least]) ? child : least;
    if (!before(loop.heap[least], moving)) break;
    place(loop, at, loop.heap[least]);
    at = least;
  }
  place(loop, at, moving);
}

// The entry of `timer` under its next firing and order.
Slot key_of(krunloop_timer *timer) {
  return Slot{heap_key(timer->next_fire), timer->order, timer};
}

// Whether `slot` goes at the end of the run: after every timer of it.
bool after_run(const Loop &loop, const Slot &slot) {
  return loop.run_head == loop.run.size() || !before(slot, loop.run.back());
}

// Takes the timer at slot `at` out of the heap; the last slot fills its place.
void heap_erase_at(Loop &loop, size_t at) {
  const Slot last = loop.heap.back();
  loop.heap.pop_back();
  if (at == loop.heap.size()) return;
  place(loop, at, last);
  if (at > 0 && before(last, loop.heap[(at - 1) / kArity]))
    sift_up(loop, at);
  else
    sift_down(loop, at);
}

// The run's entries from its head on, holes left out, moved to its start.
void compact_run(Loop &loop) {
  size_t kept = 0;
  for (size_t at = loop.run_head; at < loop.run.size(); ++at) {
    if (loop.run[at].timer == nullptr) continue;
    loop.run[kept] = loop.run[at];
    loop.run[kept].timer->slot = kept;
    ++kept;
  }
  loop.run.resize(kept);
  loop.run_head = loop.run_holes = 0;
}

// Queues `timer` under its next firing and order: at the end of the run when it comes after every
// timer of it, else in the heap. False when there is no memory.
bool enqueue(Loop &loop, krunloop_timer *timer) {
  const Slot slot = key_of(timer);
  const bool to_run = after_run(loop, slot);
  try {
    if (to_run) {
      // Slots gone from the run outnumber its timers: they make room first.
      if (2 * (loop.run_head + loop.run_holes) > loop.run.size()) compact_run(loop);
      loop.run.push_back(slot);
    } else {
      loop.heap.push_back(slot);
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  timer->in_run = to_run;
  if (to_run) {
    timer->slot = loop.run.size() - 1;
  } else {
    sift_up(loop, loop.heap.size() - 1);
  }
  return true;
}

// Takes `timer` out of its queue.
void dequeue(Loop &loop, krunloop_timer *timer) {
  const size_t at = timer->slot;
  timer->slot = kNotQueued;
  if (!timer->in_run) {
    heap_erase_at(loop, at);
    return;
  }
  loop.run[at].timer = nullptr;
  ++loop.run_holes;
  while (loop.run_head < loop.run.size() && loop.run[loop.run_head].timer == nullptr) {
    ++loop.run_head;
    --loop.run_holes;
  }
}

// Gives `timer`, the first of its queue, the key of its next firing: sifted down in place in the
// heap, unless it now goes at the end of the run, where it moves (as a timer of the run always
// does). Out of the queues when there is no memory; fire() then settles it as a timer set aside.
void rekey(Loop &loop, krunloop_timer *timer) {
  const Slot slot = key_of(timer);
  if (!timer->in_run && !after_run(loop, slot)) {
    loop.heap[timer->slot].when = slot.when;
    sift_down(loop, timer->slot);
    return;
  }
  dequeue(loop, timer);
  enqueue(loop, timer);
}

// How far ahead of its head the run's timers are fetched into the cache. Timers fire from the run
// in the order they are stored in it, but each is a record of its own elsewhere in memory: once
// they outgrow the caches, reading each one as it comes to fire costs a miss that dwarfs the rest
// of its firing (1,000,000 timers took about 1.5x as long per timer without this).
constexpr size_t kRunPrefetch = 4;

// The earliest timer that can fire in this run, or null. A firing timer met first is set aside
// until its callback returns (fire() puts it back), so this is O(1) but in a nested run.
krunloop_timer *earliest(Loop &loop) {
  for (;;) {
    const Slot *first = loop.heap.empty() ? nullptr : &loop.heap.front();
    if (loop.run_head < loop.run.size() &&
        (first == nullptr || before(loop.run[loop.run_head], *first))) {
      first = &loop.run[loop.run_head];
      if (loop.run_head + kRunPrefetch < loop.run.size())
        __builtin_prefetch(loop.run[loop.run_head + kRunPrefetch].timer);
    }
    if (first == nullptr) return nullptr;
    if (!first->timer->firing) return first->timer;
    dequeue(loop, first->timer);
  }
}

// ---- The poll set ----

timespec to_timespec(double when) {
  // A time beyond any the clock reaches (or no time at all, NaN) would not fit a time_t: it is
  // taken for one far ahead.
  constexpr double kFarAhead = 1e12;
  if (!(when < kFarAhead)) when = kFarAhead;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(std::floor(when));
  ts.tv_nsec = static_cast<long>((when - std::floor(when)) * 1e9);
  if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
  if (ts.tv_nsec < 0) ts.tv_nsec = 0;
  // All zeros would disarm a timerfd: a time at the clock's origin is simply due.
  if (ts.tv_sec <= 0 && ts.tv_nsec == 0) ts.tv_nsec = 1;
  return ts;
}

// Arms the timer descriptor for `when` (absolute, krunloop_now() scale), or disarms it for a
// negative `when`. Without a poll set there is nothing to arm; armed already for `when`, nothing
// changes.
void arm(Loop &loop, double when) {
  if (loop.timer_fd < 0) return;
  if (when < 0) when = -1.0;
  if (when == loop.armed) return;
  itimerspec setting{};
  if (when >= 0) setting.it_value = to_timespec(when);
  timerfd_settime(loop.timer_fd, TFD_TIMER_ABSTIME, &setting, nullptr);
  loop.armed = when;
}

// Arms the timer descriptor for the earliest timer that can fire, so that the poll set is readable
// exactly while one is due. A first firing before the clock's origin is due now: arm() would take
// its negative time for "disarm". Without a poll set there is nothing to arm (ensure_poll_set()
// arms it when it is made).
void rearm(Loop &loop) {
  if (loop.timer_fd < 0) return;
  const krunloop_timer *next = earliest(loop);
  arm(loop, next != nullptr ? std::max(next->next_fire, 0.0) : -1.0);
}

bool add_to_poll_set(const Loop &loop, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  return epoll_ctl(loop.poll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

// Makes the loop's poll set and timer descriptor when they do not exist yet. False when the system
// refuses either (nothing is left half made).
bool ensure_poll_set(Loop &loop) {
  if (loop.poll_fd >= 0) return true;
  const int poll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (poll_fd < 0) return false;
  const int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  loop.poll_fd = poll_fd;
  loop.timer_fd = timer_fd;
  loop.armed = -1.0;
  bool made = timer_fd >= 0 && add_to_poll_set(loop, timer_fd);
  for (const Watch &watch : loop.watches) made = made && add_to_poll_set(loop, watch.fd);
  if (!made) {
    if (timer_fd >= 0) close(timer_fd);
    close(poll_fd);
    loop.poll_fd = loop.timer_fd = -1;
    return false;
  }
  rearm(loop);
  return true;
}

// Empties the timer descriptor's count of expirations, so that it reads as not ready until rearmed
// (also for the time it was armed for).
void drain_timer(Loop &loop) {
  uint64_t expirations;
  if (loop.timer_fd < 0) return;
  (void)!read(loop.timer_fd, &expirations, sizeof expirations);
  loop.armed = -2.0;  // no time: the next arm() sets the descriptor again
}

// Waits (up to `timeout_ms`, -1 without limit, 0 not at all) for watched descriptors to become
// readable and calls their callbacks; returns how many it called. Stops calling once the run is
// stopped. The watches may change in a callback: each ready descriptor is looked up again.
int serve_watches(Loop &loop, const Frame &frame, int timeout_ms) {
  epoll_event events[16];
  const int ready = epoll_wait(loop.poll_fd, events, 16, timeout_ms);
  int called = 0;
  for (int i = 0; i < ready && !frame.stop; ++i) {
    const int fd = events[i].data.fd;
    if (fd == loop.timer_fd) continue;
    auto it = std::find_if(loop.watches.begin(), loop.watches.end(),
                           [fd](const Watch &w) { return w.fd == fd; });
    if (it == loop.watches.end()) continue;
    const Watch watch = *it;
    watch.callback(watch.fd, watch.context);
    ++called;
  }
  return called;
}

// ---- Firing and running ----

// The next firing of a due timer: the first time of its grid of intervals after `now`, which lies
// at most one interval ahead. Where the grid gives none there (a first firing infinitely early, a
// count of intervals too large for a double, an interval too small to step past `now` at the
// clock's resolution), the grid starts again at `now`; never a time at or before `now`, which
// would fire the timer again in the same turn, for ever.
double next_after(const krunloop_timer *timer, double now) {
  const double interval = timer->interval;
  double next = timer->next_fire + interval;
  if (next <= now) next += std::floor((now - next) / interval + 1.0) * interval;
  if (next <= now) next += interval;  // rounding
  if (next > now && next <= now + interval) return next;
  next = now + interval;
  return next > now ? next : std::nextafter(now, HUGE_VAL);
}

// Fires `timer`, the earliest of `loop`: a repeating one is re-keyed to its next firing before its
// callback, a one-shot one leaves the heap. Either way a nested run does not fire it again while
// its callback runs (earliest() sets it aside). A callback that throws has still fired: the timer
// is settled as after a normal return (a repeating one waits for its next firing, a one-shot one is
// invalidated) before the exception goes on.
void fire(Loop &loop, krunloop_timer *timer, double now) {
  ++timer->refs;  // the callback may release the caller's reference or invalidate the timer
  timer->firing = true;
  const bool repeats = timer->interval > 0;
  if (repeats) {
    timer->next_fire = next_after(timer, now);
    rekey(loop, timer);
  } else {
    dequeue(loop, timer);
  }
  const kvarutil_internal::ScopeExit settle([timer, repeats] {
    timer->firing = false;
    // Set aside by a nested run (and not invalidated since), it goes back under its next firing.
    const bool aside = repeats && timer->loop != nullptr && timer->slot == kNotQueued;
    if (aside && !enqueue(*timer->loop, timer))
      krunloop_timer_invalidate(timer);  // no memory to keep it: as if it were a one-shot
    if (!repeats) krunloop_timer_invalidate(timer);
    unref(timer);
  });
  timer->callback(timer, timer->context);
}

// Fires every timer due at `now`, earliest first, until none is left or the run is stopped, and
// returns how many fired. Callbacks may add and invalidate timers: the earliest is looked at again
// after each.
int fire_due(Loop &loop, const Frame &frame, double now) {
  int fired = 0;
  while (!frame.stop) {
    krunloop_timer *timer = earliest(loop);
    if (timer == nullptr || timer->next_fire > now) break;
    fire(loop, timer, now);
    ++fired;
  }
  return fired;
}

// Far-off times (an unlimited wait) are capped; the loop simply wakes and waits again.
double capped(double when) {
  constexpr double kMaxSleepSeconds = 1e9;
  return std::min(when, krunloop_now() + kMaxSleepSeconds);
}

// Waits until `when` (absolute; negative: until a watched descriptor is ready), serving the watched
// descriptors that become ready meanwhile. An interrupted wait returns early; the caller looks at
// its timers and waits again.
void wait_until(Loop &loop, const Frame &frame, double when) {
  if (loop.watches.empty() || !ensure_poll_set(loop)) {
    // Without a poll set for its watches (the system refused one) the loop looks again each second.
    const timespec ts = to_timespec(capped(when >= 0 ? when : krunloop_now() + 1.0));
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    return;
  }
  arm(loop, when >= 0 ? capped(when) : -1.0);
  serve_watches(loop, frame, -1);
  drain_timer(loop);
}

// Runs `body` as the innermost run of the calling thread's loop; the loop is left as before
// whichever way `body` ends, and the poll set is rearmed for what is left.
template <class Body>
int in_frame(Loop &loop, Body body) {
  Frame frame;
  frame.outer = loop.innermost;
  loop.innermost = &frame;
  const kvarutil_internal::ScopeExit leave([&loop, &frame] {
    loop.innermost = frame.outer;
    rearm(loop);
  });
  return body(frame);
}

int run(bool limited, double limit) {
  Loop *loop = current_loop();
  if (loop == nullptr) return KRUNLOOP_FINISHED;
  return in_frame(*loop, [loop, limited, limit](Frame &frame) {
    for (;;) {
      fire_due(*loop, frame, krunloop_now());
      if (frame.stop) return KRUNLOOP_STOPPED;
      const krunloop_timer *next = earliest(*loop);
      if (next == nullptr && loop->watches.empty()) return KRUNLOOP_FINISHED;
      if (limited && krunloop_now() >= limit) return KRUNLOOP_TIMED_OUT;
      double wake = next != nullptr ? next->next_fire : -1.0;
      if (limited) wake = wake < 0 ? limit : std::min(limit, wake);
      wait_until(*loop, frame, wake);
      if (frame.stop) return KRUNLOOP_STOPPED;
    }
  });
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
  timer->next_fire = std::isnan(first_fire) ? -HUGE_VAL : first_fire;  // no time: long past
  timer->interval = interval > 0 ? interval : 0;
  timer->callback = callback;
  timer->context = context;
  timer->refs = 1;
  timer->valid = true;
  timer->firing = false;
  timer->in_run = false;
  timer->loop = nullptr;
  timer->order = 0;
  timer->slot = kNotQueued;
  return timer;
}

extern "C" int krunloop_add_timer(krunloop_timer *timer) {
  if (!KVARUTIL_CHECK(timer != nullptr)) return -1;
  if (!timer->valid) return -1;
  Loop *loop = current_loop();
  if (loop == nullptr) return -1;
  if (timer->loop == loop) return 0;
  if (timer->loop != nullptr) return -1;
  timer->order = loop->added;
  if (!enqueue(*loop, timer)) return -1;
  ++loop->added;
  timer->loop = loop;
  ++timer->refs;
  rearm(*loop);
  return 0;
}

extern "C" void krunloop_timer_invalidate(krunloop_timer *timer) {
  if (timer == nullptr || !timer->valid) return;
  timer->valid = false;
  Loop *loop = timer->loop;
  if (loop == nullptr) return;
  if (timer->slot != kNotQueued) dequeue(*loop, timer);  // else set aside, or a one-shot firing
  timer->loop = nullptr;
  unref(timer);  // the loop's reference; the last one only when the caller already released
  rearm(*loop);
}

extern "C" void krunloop_timer_release(krunloop_timer *timer) {
  if (timer != nullptr) unref(timer);
}

extern "C" int krunloop_run(void) { return run(false, 0.0); }

extern "C" int krunloop_run_until(double limit) { return run(true, limit); }

extern "C" void krunloop_stop(void) {
  if (t_loop != nullptr && t_loop->innermost != nullptr) t_loop->innermost->stop = true;
}

extern "C" int krunloop_fd(void) {
  Loop *loop = current_loop();
  if (loop == nullptr || !ensure_poll_set(*loop)) return -1;
  return loop->poll_fd;
}

extern "C" int krunloop_dispatch(void) {
  Loop *loop = current_loop();
  if (loop == nullptr) return 0;
  return in_frame(*loop, [loop](Frame &frame) {
    drain_timer(*loop);
    int called = loop->poll_fd >= 0 && !loop->watches.empty() ? serve_watches(*loop, frame, 0) : 0;
    return called + fire_due(*loop, frame, krunloop_now());
  });
}

int krunloop_watch_fd(int fd, krunloop_fd_callback callback, void *context) {
  if (!KVARUTIL_CHECK(fd >= 0 && callback != nullptr)) return -1;
  Loop *loop = current_loop();
  if (loop == nullptr || !ensure_poll_set(*loop)) return -1;
  const bool known = std::any_of(loop->watches.begin(), loop->watches.end(),
                                 [fd](const Watch &w) { return w.fd == fd; });
  if (known) return -1;
  try {
    loop->watches.push_back(Watch{fd, callback, context});
  } catch (const std::bad_alloc &) {
    return -1;
  }
  if (!add_to_poll_set(*loop, fd)) {
    loop->watches.pop_back();
    return -1;
  }
  return 0;
}

void krunloop_unwatch_fd(int fd) {
  Loop *loop = t_loop;
  if (loop == nullptr) return;
  auto it = std::find_if(loop->watches.begin(), loop->watches.end(),
                         [fd](const Watch &w) { return w.fd == fd; });
  if (it == loop->watches.end()) return;
  loop->watches.erase(it);
  epoll_ctl(loop->poll_fd, EPOLL_CTL_DEL, fd, nullptr);
}
