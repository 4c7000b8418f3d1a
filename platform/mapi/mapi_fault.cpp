// platform/mapi/mapi_fault.cpp - the process's fault rules

#include "platform/mapi/mapi_fault.h"

#include "platform/base/string_util.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace platform::mapi {
namespace {

// Keeps the process's fault rules and a log of calls, and decides for each call whether a rule
// overrides its result. Tests add rules or start a recording; faultFor returns 0 without locking
// while the atomic flag is down, otherwise it logs the call and walks the rules in insertion
// order. Matching uses up a rule's counters, so the answer depends on earlier calls.
struct Rules {
  std::mutex mutex; // guards list
  std::vector<FaultRule> list;
  bool recording = false;
  std::vector<FaultPoint> recorded;
  std::atomic<bool> any{false}; // lets calls skip the lock when no rule or recording exists
};

Rules& rules() {
  static Rules* instance = new Rules; // lives to the end of the process
  return *instance;
}

// Only the first colon splits the pattern, so a display name may itself contain colons.
bool objectMatches(const std::string& pattern, std::string_view object,
                   std::string_view displayName) {
  size_t colon = pattern.find(':');
  if (colon == std::string::npos)
    return pattern == object;
  return std::string_view(pattern).substr(0, colon) == object &&
         iequals(std::string_view(pattern).substr(colon + 1), displayName);
}

} // namespace

void injectFault(const FaultRule& rule) {
  Rules& r = rules();
  std::lock_guard lock(r.mutex);
  r.list.push_back(rule);
  r.any = true;
}

// Recorded points survive this and stay readable until the next recording starts.
void clearFaults() {
  Rules& r = rules();
  std::lock_guard lock(r.mutex);
  r.list.clear();
  r.recording = false;
  r.any = false;
}

void recordFaultPoints(bool on) {
  Rules& r = rules();
  std::lock_guard lock(r.mutex);
  r.recording = on;
  if (on)
    r.recorded.clear();
  // Remaining rules must keep the flag up after a recording stops, or faultFor would never reach
  // them.
  r.any = on || !r.list.empty();
}

std::vector<FaultPoint> recordedFaultPoints() {
  Rules& r = rules();
  std::lock_guard lock(r.mutex);
  return r.recorded;
}

HRESULT faultFor(std::string_view object, std::string_view displayName, std::string_view call) {
  Rules& r = rules();
  if (!r.any.load(std::memory_order_acquire))
    return 0;
  std::lock_guard lock(r.mutex);
  if (r.recording)
    r.recorded.push_back({std::string(object), std::string(displayName), std::string(call)});
  for (FaultRule& rule : r.list) {
    if (rule.call != call || !objectMatches(rule.object, object, displayName))
      continue;
    // With skip 2 and times 1, two matches pass, the third returns the result, and later ones fall
    // through to the rules after it.
    if (rule.skip > 0) {
      --rule.skip;
      continue;
    }
    if (rule.times == 0)
      continue;
    if (rule.times > 0)
      --rule.times;
    return rule.result;
  }
  return 0;
}

} // namespace platform::mapi
