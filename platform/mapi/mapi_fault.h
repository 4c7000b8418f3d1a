// platform/mapi/mapi_fault.h - test seams: failing named calls, small table batches
//
// A test names an interface ("IMessage", "IAttach", "IMAPIFolder", "IMsgStore",
// "IMAPITable", "IMAPISession", "IAddrBook", "IMailUser", "IDistList", "IABContainer",
// "IProfAdmin", "IMsgServiceAdmin", "IProfSect", "IStream", "IExchangeManageStore",
// "IExchangeModifyTable"), optionally narrowed to objects of one display name
// ("IMAPIFolder:Inbox"), or "store" for the database beneath (its calls are named by
// their step: "saveMessage", "loadMessage", "write", ...), and a method; that call then
// returns the given result instead of doing its work. A rule can let the first `skip`
// calls pass and fail `times` calls (-1: all later ones).
// A test can also record the calls asked about (every point a rule could fail), to
// fail each of them in turn.
// The rules are process-wide, behind one lock; a FaultScope clears them (and stops a
// recording) at its end.
// Failures: none.
#pragma once

#include "platform/base/types.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform::mapi {

struct FaultRule {
  std::string object; // interface name, "Interface:Display name", or "store"
  std::string call;   // method or database step
  HRESULT result = 0;
  int skip = 0;   // calls that pass before the first failure
  int times = -1; // failures, -1 for every later call
};

void injectFault(const FaultRule &rule);
void clearFaults();

// A call faultFor was asked about, as a rule names it.
struct FaultPoint {
  std::string object;
  std::string displayName;
  std::string call;
};
// Starts (clearing what was kept) or stops keeping every call asked about, in order.
void recordFaultPoints(bool on);
std::vector<FaultPoint> recordedFaultPoints();

// The result a rule gives this call, or S_OK. Counts the call against the rules.
HRESULT faultFor(std::string_view object, std::string_view displayName, std::string_view call);

// The most rows one IMAPITable::QueryRows returns, process-wide, so callers' batch
// loops can be tried on a provider that answers in small batches. 0, the default: the
// provider's own batch of kQueryRowsBatch rows, so that a walk over a large folder holds
// one batch of rows at a time, never the whole table.
inline constexpr ULONG kQueryRowsBatch = 1000;
void setQueryRowsLimit(ULONG rows);
ULONG queryRowsLimit();

class FaultScope {
public:
  FaultScope() = default;
  explicit FaultScope(const FaultRule &rule) { injectFault(rule); }
  FaultScope(const FaultScope &) = delete;
  FaultScope &operator=(const FaultScope &) = delete;
  ~FaultScope() { clearFaults(); }
};

} // namespace platform::mapi
