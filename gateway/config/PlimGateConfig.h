// gateway/config/PlimGateConfig.h - the binding program: which virtual servers run the sink
//
// The program lists the SMTP virtual servers of the local metabase, knows which are
// bound (a readable qarvBindingGUID node), binds a server (event binding, the
// fourteen settings nodes with their defaults, then the binding node) and unbinds one
// (the event binding, and with the delete-settings flag the settings nodes, then the
// binding node). Started with a first argument that begins with "*" it unbinds every
// bound server, deleting their settings. Otherwise it runs the choice dialog
// (CPlimGateConfigDlg), whose OK step is ApplyRegistrationChoices.
// Failures: HRESULTs, each failing step traced; messages for the user are level-0
//   trace lines (a message box where someone can answer).
#pragma once

#include "platform/base/types.h"
#include "platform/win/app.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

inline constexpr const char kGateConfigTraceFile[] = "PlimGateConfigTrace.log";

struct InstanceGUIDAssociation {
  int registered = 0;
  std::string bindingGuid;
  std::string serverComment;
};

using InstanceMap = std::map<LONG, InstanceGUIDAssociation>;

// The virtual servers of this computer with their binding state.
HRESULT GetSMTPInstances(InstanceMap &instances);

// Binds the sink to virtual server `instance`. A failure rolls back what this bind
// made (its event binding and the nodes it created); nodes kept from an earlier
// binding stay with their values.
HRESULT SetMetabaseProperties(LONG instance);

// Unbinds it; with `deleteSettings` its settings nodes go too. A node already gone
// counts as removed, so an unbinding that stopped half-way finishes at the next run.
HRESULT RemoveMetabaseProperties(LONG instance, const std::string &bindingGuid,
                                 bool deleteSettings);

// The "*" run: every bound server unbound with its settings. Failures are shown per
// server and the walk goes on; the result is the first failure.
HRESULT UnregisterAllInstances();

// One item of the choice list: its server and its check state (BST_UNCHECKED 0,
// BST_CHECKED 1; any other state leaves the server as it is).
struct InstanceChoice {
  LONG instance = 0;
  int check = 0;
};

// The dialog's OK step on the state read when it opened, in list order: binds newly
// ticked servers, unbinds cleared ones keeping their settings. After each server bound
// or unbound `notice` is called (true after a binding). Returns how many there were.
int ApplyRegistrationChoices(const InstanceMap &instances,
                             const std::vector<InstanceChoice> &choices,
                             const std::function<void(bool afterBinding)> &notice = {});

// The application object: its start sets up the trace, then runs the "*" run or the
// dialog as the main window (which blocks until a person closes it). Returns the
// program's exit code: 0, or 1 when the run failed or the dialog could not run.
class CPlimGateConfigApp : public CWinApp {
public:
  CPlimGateConfigApp() : CWinApp("PlimGateConfig") {}
  int InitInstance(const std::vector<std::string> &arguments);
};
