// SPDX-License-Identifier: MIT
#include "kvarutil/kvarutilObjectManager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kvarutil/ttimer.h"
#include "support/assert_reports.h"
#include "support/child.h"

namespace {

// Hooks append the one-character tag they get as parameter; where they write to depends on the
// test.
std::string g_log;
int g_log_fd = -1;  // in a child at exit: the pipe to the parent

void note(char c) {
  if (g_log_fd >= 0) {
    while (write(g_log_fd, &c, 1) < 0 && errno == EINTR) {
    }
  } else {
    g_log += c;
  }
}

void tag_hook(void *, void *param) { note(*static_cast<const char *>(param)); }

void marker_hook(void *marker) { note(marker == &kvar_exit_hook_marker ? 'M' : '?'); }

KvarUtilExitHook as_hook(void (*one_argument)(void *)) {
  return reinterpret_cast<KvarUtilExitHook>(reinterpret_cast<void (*)()>(one_argument));
}

// Registers three objects a, b, c with their tags.
char g_a = 'a', g_b = 'b', g_c = 'c';
void register_abc(CKvarUtilObjectManager &m) {
  ASSERT_EQ(m.at_exit_i(&g_a, tag_hook, &g_a), 0);
  ASSERT_EQ(m.at_exit_i(&g_b, tag_hook, &g_b), 0);
  ASSERT_EQ(m.at_exit_i(&g_c, tag_hook, &g_c), 0);
}

class ObjectManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { g_log.clear(); }
};

TEST_F(ObjectManagerTest, HooksRunOnceNewestFirst) {
  CKvarUtilObjectManager m;  // separate from the process-wide instance
  EXPECT_EQ(m.init(), 1);    // already in service
  register_abc(m);
  EXPECT_EQ(m.fini(), 0);
  EXPECT_EQ(g_log, "cba");
  EXPECT_EQ(m.fini(), 1);
  EXPECT_EQ(g_log, "cba");
}  // destroying it runs nothing more

TEST_F(ObjectManagerTest, DestroyingAManagerRunsItsHooks) {
  {
    CKvarUtilObjectManager m;
    register_abc(m);
  }
  EXPECT_EQ(g_log, "cba");
  CKvarUtilObjectManager empty;
  EXPECT_EQ(empty.fini(), 0);  // nothing registered: nothing called
  EXPECT_EQ(g_log, "cba");
}

TEST_F(ObjectManagerTest, RefusesASecondRegistrationOfTheSameObject) {
  CKvarUtilObjectManager m;
  char x = 'x', y = 'y';
  struct Case {
    const char *what;
    void *object;
    KvarUtilExitHook hook;
    void *param;
  } refused[] = {
      {"same object, same hook and parameter", &g_a, tag_hook, &g_a},
      {"same object, other parameter", &g_a, tag_hook, &x},
      {"same object, other hook", &g_a, as_hook(marker_hook), &g_a},
      {"second marker", &kvar_exit_hook_marker, tag_hook, &y},
  };
  ASSERT_EQ(m.at_exit_i(&g_a, tag_hook, &g_a), 0);
  ASSERT_EQ(m.at_exit_i(&kvar_exit_hook_marker, as_hook(marker_hook), nullptr), 0);
  for (const Case &c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(m.at_exit_i(c.object, c.hook, c.param), -1);
  }
  {
    kvtest::AssertCapture reports;
    EXPECT_EQ(m.at_exit_i(&g_b, nullptr, nullptr), -1);  // no hook
    // The destroyer hook would call cleanup() through a null object at shutdown.
    EXPECT_EQ(m.at_exit_i(nullptr, KVAR_CLEANUP_DESTROYER_NAME, &g_b), -1);
    EXPECT_EQ(reports.count(), 2u);
  }
  m.fini();
  EXPECT_EQ(g_log, "Ma");  // the marker hook gets the marker's address
}

// A hook that tries to register another one, and to finish its own manager, while hooks run.
CKvarUtilObjectManager *g_running = nullptr;
void meddling_hook(void *, void *) {
  note(g_running->at_exit_i(&g_c, tag_hook, &g_c) == -1 ? 'r' : '!');
  note(g_running->fini() == -1 ? 'f' : '!');
}

TEST_F(ObjectManagerTest, HooksCannotRegisterOrFinishWhileRunning) {
  CKvarUtilObjectManager m;
  g_running = &m;
  ASSERT_EQ(m.at_exit_i(&g_a, tag_hook, &g_a), 0);
  ASSERT_EQ(m.at_exit_i(&g_b, meddling_hook, nullptr), 0);
  EXPECT_EQ(m.fini(), 0);
  EXPECT_EQ(g_log, "rfa");                           // 'c' never runs
  EXPECT_EQ(m.at_exit_i(&g_c, tag_hook, &g_c), -1);  // finished: refused too
}

void throwing_hook(void *, void *) { throw std::runtime_error("hook failed"); }

TEST_F(ObjectManagerTest, HookExceptionReachesFiniAndLeavesTheRestUnrun) {
  CKvarUtilObjectManager *m = new CKvarUtilObjectManager;
  ASSERT_EQ(m->at_exit_i(&g_a, tag_hook, &g_a), 0);
  ASSERT_EQ(m->at_exit_i(&g_b, throwing_hook, nullptr), 0);
  EXPECT_THROW(m->fini(), std::runtime_error);
  EXPECT_EQ(m->fini(), -1);  // still shutting down
  delete m;                  // runs nothing
  EXPECT_EQ(g_log, "");
}

// A self-cleaning object that notes its parameter and its destruction.
class Tidy : public CKvarUtilCleanup {
 public:
  ~Tidy() override { note('~'); }
};
class Keeper : public CKvarUtilCleanup {
 public:
  void cleanup(void *param) override { note(*static_cast<const char *>(param)); }
};

TEST_F(ObjectManagerTest, InstanceFiniRunsHooksAndAFreshInstanceFollows) {
  CKvarUtilObjectManager *first = CKvarUtilObjectManager::instance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, CKvarUtilObjectManager::instance());
  Keeper keeper;
  char k = 'k';
  ASSERT_EQ(CKvarUtilObjectManager::at_exit(new Tidy, nullptr), 0);  // default cleanup deletes it
  ASSERT_EQ(CKvarUtilObjectManager::at_exit(&keeper, &k), 0);
  EXPECT_EQ(CKvarUtilObjectManager::at_exit(&keeper, &k), -1);
  ASSERT_EQ(CKvarUtilObjectManager::at_exit(&g_a, tag_hook, &g_a), 0);
  EXPECT_EQ(first->fini(), 0);  // frees the instance
  EXPECT_EQ(g_log, "ak~");

  // A fresh manager in service with an empty list: the same objects register again.
  CKvarUtilObjectManager *second = CKvarUtilObjectManager::instance();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->init(), 1);
  EXPECT_EQ(CKvarUtilObjectManager::at_exit(&keeper, &k), 0);
  EXPECT_EQ(second->fini(), 0);
  EXPECT_EQ(g_log, "ak~k");
}

TEST_F(ObjectManagerTest, DestroyerHookCallsCleanupWithTheParameter) {
  Keeper keeper;
  char p = 'p';
  KVAR_CLEANUP_DESTROYER_NAME(&keeper, &p);
  EXPECT_EQ(g_log, "p");
  kvtest::AssertCapture reports;
  KVAR_CLEANUP_DESTROYER_NAME(nullptr, &p);
  EXPECT_EQ(CKvarUtilObjectManager::at_exit(static_cast<CKvarUtilCleanup *>(nullptr), &p), -1);
  EXPECT_EQ(reports.count(), 2u);
}

TEST(CleanupInfoTest, EqualWhenAllThreeFieldsAre) {
  CKvarUtilCleanupInfo a, b;
  EXPECT_EQ(a.mpObject, nullptr);
  EXPECT_EQ(a.mpHook, nullptr);
  EXPECT_EQ(a.mpParam, nullptr);
  EXPECT_TRUE(a == b);
  b.mpParam = &g_a;
  EXPECT_TRUE(a != b);
  a.mpParam = &g_a;
  a.mpHook = tag_hook;
  EXPECT_FALSE(a == b);
}

TEST(CleanupInfoTest, LongListsAreFreedWithoutDeepRecursion) {
  CKvarUtilExitInfo list;
  for (int i = 0; i < 1000000; ++i) list.at_exit_i(&g_a, tag_hook, nullptr);
  EXPECT_EQ(list.find(&g_a), 1);
  EXPECT_EQ(list.find(nullptr), 0);  // the terminator is never matched
}

// ---- Exit processing of a real process ----

// Hook run at exit that still uses the timer tables, which outlive the object manager.
int32_t count_fire(void *data) {
  ++*static_cast<int *>(data);
  return 0;
}
void timer_hook(void *, void *) {
  int fires = 0;
  TTimer::setManualClock(true, 15);
  TTimer::add(0, count_fire, &fires, true);
  TTimer::clock();
  TTimer::removeAll();
  note(fires == 1 ? 'T' : '?');
}

// Runs `setup` in a child that then leaves through exit(0); returns what its hooks wrote.
std::string exit_hooks_of(void (*setup)()) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  std::fflush(nullptr);
  pid_t pid = kvtest::spawn([&] {
    close(fds[0]);
    g_log_fd = fds[1];
    setup();
    std::exit(0);
    return 0;
  });
  close(fds[1]);
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(kvtest::wait_exit(pid), 0);
  return out;
}

TEST(ExitHooksTest, RunNewestFirstAtNormalExit) {
  std::string out = exit_hooks_of([] {
    // Leaves the registry with storage but no timer, so that a hook touching a destroyed table
    // would write to freed memory.
    TTimer::setManualClock(true, 15);
    TTimer::remove(TTimer::add(0, count_fire, nullptr, true));
    CKvarUtilObjectManager::at_exit(&g_a, tag_hook, &g_a);
    CKvarUtilObjectManager::at_exit(&kvar_exit_hook_marker, as_hook(marker_hook), nullptr);
    CKvarUtilObjectManager::at_exit(new Tidy, nullptr);
    CKvarUtilObjectManager::at_exit(&g_b, timer_hook, nullptr);
    CKvarUtilObjectManager::at_exit(&g_c, tag_hook, &g_c);
  });
  EXPECT_EQ(out, "cT~Ma");
}

TEST(ExitHooksTest, FreshInstanceAfterFiniRunsItsHooksAtExit) {
  std::string out = exit_hooks_of([] {
    CKvarUtilObjectManager::at_exit(&g_a, tag_hook, &g_a);
    CKvarUtilObjectManager::instance()->fini();  // 'a' now
    CKvarUtilObjectManager::at_exit(&g_b, tag_hook, &g_b);
    CKvarUtilObjectManager::at_exit(&g_c, tag_hook, &g_c);
  });
  EXPECT_EQ(out, "acb");
}

TEST(ExitHooksTest, CallerManagerLeftAsInstanceIsFinishedNotFreedAtExit) {
  std::string out = exit_hooks_of([] {
    CKvarUtilObjectManager::instance()->fini();
    // Becomes the instance but lives in static storage that was never allocated: freeing it at
    // exit would abort the child.
    alignas(CKvarUtilObjectManager) static unsigned char storage[sizeof(CKvarUtilObjectManager)];
    new (storage) CKvarUtilObjectManager;
    CKvarUtilObjectManager::at_exit(&g_a, tag_hook, &g_a);
    CKvarUtilObjectManager::at_exit(&g_b, tag_hook, &g_b);
  });
  EXPECT_EQ(out, "ba");
}

}  // namespace
