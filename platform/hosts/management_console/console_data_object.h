// platform/hosts/management_console/console_data_object.h - the data object of a virtual server node
//
// What the IIS console hands its extensions for an SMTP virtual server: the machine's
// name in "ISM_SNAPIN_MACHINE_NAME" and the node's metabase path ("/LM/SmtpSvc/<n>")
// in "ISM_SNAPIN_META_PATH", each a wide string with its NUL, rendered into the
// caller's global memory by GetDataHere.
// Failures: DV_E_FORMATETC (another format), DV_E_TYMED (not global memory),
//   DV_E_DVASPECT, STG_E_MEDIUMFULL (the caller's block is too small for the text),
//   E_NOTIMPL for the rest of the interface.
#pragma once

#include "platform/com/data_object.h"

#include <string>

namespace platform::hosts::console {

inline constexpr const char kMachineNameFormat[] = "ISM_SNAPIN_MACHINE_NAME";
inline constexpr const char kMetaPathFormat[] = "ISM_SNAPIN_META_PATH";

// A new data object for the node (reference held by the caller).
IDataObject *makeNodeDataObject(const std::string &machine, const std::string &metaPath);

// "/LM/SmtpSvc/<number>".
std::string smtpServerMetaPath(const std::string &number);

} // namespace platform::hosts::console
