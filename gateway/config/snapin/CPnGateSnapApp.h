// gateway/config/snapin/CPnGateSnapApp.h - the snap-in module's application object and state
//
// The module's application object ("Plim Compression Gateway", profile key
// "Qarv Systems\PnGateSnap"), made and started by the first entry call that needs it
// (nothing runs when the console merely loads the library); the module's counters of
// live objects and server locks that DllCanUnloadNow reads; the module's own file, its
// version strings and the path of its help.
// Failures: ReadVersionString gives an empty text for a file without the value.
#pragma once

#include "platform/win/app.h"

#include <string>

class CPnGateSnapApp : public CWinApp {
public:
  CPnGateSnapApp();
  // Profile key, trace from the profile.
  BOOL InitInstance();
  // Section "Settings", value "ShowStatistics" (0 when absent).
  bool ShowStatistics();
};

// The module's application object, started on first use. Thread-safe.
CPnGateSnapApp &SnapinApp();

// The module's handle (its own image) and file.
HINSTANCE SnapinInstance();
std::string SnapinModuleFileName();

// Module counters (interlocked): objects alive, and LockServer locks.
void SnapinObjectCreated();
void SnapinObjectDestroyed();
void SnapinLock(bool lock);
bool SnapinCanUnload();

// The named string of the version resource of `file`: the first translation's
// "\StringFileInfo\%04x%04x\<name>"; empty on any failure.
std::string ReadVersionString(const std::string &file, const char *name);
// The module's ProductVersion with ", " read as "."; "Unknown" when there is none.
std::string SnapinVersionText(const std::string &file);

// The help file of a topic: the module's folder, "PlimGateway.chm", "::/", the topic.
std::string SnapinHelpPath(const char *topic);
