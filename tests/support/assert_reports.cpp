// SPDX-License-Identifier: MIT
#include "support/assert_reports.h"

#include <mutex>

namespace kvtest {

namespace {
// The capture that receives reports, and the lock that guards it against reports from other
// threads.
AssertCapture *g_active = nullptr;
std::mutex g_mutex;
}  // namespace

// Keeps both the capture and the hook that were in place, so captures can be nested.
AssertCapture::AssertCapture() {
  std::lock_guard<std::mutex> hold(g_mutex);
  previous_capture_ = g_active;
  g_active = this;
  previous_hook_ = kvarutil_set_assert_hook(&AssertCapture::record);
}

// Puts back what the constructor saved, so nested captures have to be destroyed in reverse order
// of their creation.
AssertCapture::~AssertCapture() {
  std::lock_guard<std::mutex> hold(g_mutex);
  kvarutil_set_assert_hook(previous_hook_);
  g_active = previous_capture_;
}

// Static because the hook is a plain function pointer; g_active leads to the object. Null
// arguments become empty texts, as std::string cannot be built from null.
void AssertCapture::record(const char *function, const char *unit, const char *condition) {
  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_active == nullptr) return;
  g_active->reports_.push_back({function != nullptr ? function : "", unit != nullptr ? unit : "",
                                condition != nullptr ? condition : ""});
}

std::vector<std::string> AssertCapture::conditions() const {
  std::vector<std::string> out;
  for (const AssertReport &r : reports_) out.push_back(r.condition);
  return out;
}

// Takes no lock, so read the reports once the reporting threads are done.
std::string AssertCapture::text() const {
  std::string out;
  for (const AssertReport &r : reports_) {
    if (!out.empty()) out += '\n';
    out += r.function + "|" + r.unit + "|" + r.condition;
  }
  return out;
}

}  // namespace kvtest
