// platform/hosts/management_console/console_host.h - the console's work: nodes, extensions, sheets
//
// Stands in for the IIS management console toward snap-in extensions: the SMTP virtual
// servers of a machine's metabase are its nodes; a node's Properties finds the
// property-sheet extensions registered for the node's types (HKLM
// SOFTWARE\Microsoft\MMC\NodeTypes\{type}\Extensions\PropertySheet, each class once),
// creates each in process, hands it the node's data object and a sheet callback, and
// releases it as soon as it has added its pages (the pages keep what they need). The
// sheet shows the console's own General page first, then the extensions' pages, with
// OK, Cancel, Apply and Help; it is modeless and goes when its owner destroys it after
// OK or Cancel (PSM_GETCURRENTPAGEHWND answers NULL). An extension's About comes from
// its snap-in key's About class (ISnapinAbout).
// Registration loads a server library, when its file may be trusted, and calls its
// DllRegisterServer or DllUnregisterServer, as regsvr32 does.
// Failures: problems are given back as lines ("<class>: CoCreateInstance failed 0x...");
//   a sheet that cannot be made gives NULL.
#pragma once

#include "platform/base/result.h"
#include "platform/com/unknown.h"
#include "platform/ui/ui_types.h"

#include <string>
#include <vector>

namespace platform::hosts::console {

struct VirtualServer {
  std::string number;  // the node's name below SmtpSvc
  std::string comment; // its ServerComment
};

// The SMTP virtual server node's types (one per console version).
extern const char *const kSmtpServerNodeTypes[2];

// The IIsSmtpServer children of IIS://<machine>/SmtpSvc, in their order.
Result<std::vector<VirtualServer>> smtpVirtualServers(const std::string &machine);

// The classes registered as property-sheet extensions of the node types, each once.
std::vector<CLSID> propertySheetExtensions();

// Makes and shows the node's sheet; NULL when it could not. `problems` gets a line for
// each extension that could not be asked.
HWND openProperties(const std::string &machine, const VirtualServer &server, HWND owner,
                    std::vector<std::string> *problems);

struct AboutText {
  std::string name; // NameString of the snap-in key
  std::string description;
  std::string provider;
  std::string version;
};
// The about texts of the extension's snap-in.
Result<AboutText> snapinAbout(REFCLSID extension);

// Runs a server library's DllRegisterServer (or DllUnregisterServer) and gives its
// answer; E_ACCESSDENIED for a library that may not be trusted, CO_E_DLLNOTFOUND or
// CO_E_ERRORINDLL when it cannot be loaded or lacks the export.
HRESULT registerServerLibrary(const std::string &path, bool unregister);

} // namespace platform::hosts::console
