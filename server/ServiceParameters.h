// server/ServiceParameters.h - the compression service's parameters in the registry
//
// The service keeps its parameters below HKLM\SYSTEM\CurrentControlSet\Services\PlimServer
// (sub-key "Parameters" for all it reads). An integer is read only from a REG_DWORD and
// a text only from a REG_SZ of at most 500 bytes; anything else gives the default.
// `Group Domain` and `profileflags` live there as well, under the service's own key.
// Failures: reads give the default. Writes return false when the value cannot be set
// (a key that cannot be opened is skipped and also answers false); a failed set is
// traced as the service traces it.
#pragma once

#include "common/FolderIteratorDirectory.h"

#include "platform/base/types.h"

#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kServiceName = "PlimServer";
inline constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\PlimServer";
inline constexpr const char* kParametersSubKey = "Parameters";
inline constexpr DWORD kMaxParameterTextBytes = 500;

// Value names, each beside its default where the service reads one.
inline constexpr const char* kVoskServerParameter = "VoskServer";
inline constexpr const char* kLdapServerParameter = "LDAPServer";
inline constexpr const char* kLdapPortParameter = "LDAPPort";
inline constexpr const char* kTraceParameter = "Trace";
inline constexpr const char* kTraceModeParameter = "TraceMode";
inline constexpr const char* kDefaultTraceMode = "none";
inline constexpr const char* kTraceLevelParameter = "TraceLevel";
inline constexpr const char* kTracePathParameter = "TracePath";
inline constexpr const char* kProfileParameter = "profile";
inline constexpr const char* kInhibitDeleteProfileParameter = "inhibitdeleteprofile";
inline constexpr const char* kProfileFlagsParameter = "profileflags";
inline constexpr const char* kAutomaticModeParameter = "Automatic Mode";
inline constexpr int kDefaultAutomaticMode = 1;
inline constexpr const char* kMailboxNameParameter = "Mailbox Name";
inline constexpr const char* kGroupNameParameter = "Group name";
inline constexpr const char* kGroupDomainParameter = "Group Domain";
inline constexpr const char* kSiteServerParameter = "Site/Server";

int ReadServiceParameterInt(const char* subKey, const char* name, int defaultValue);
std::string ReadServiceParameterString(const char* subKey, const char* name,
                                       std::string_view defaultValue);
// The REG_DWORD value when one exists (for parameters that have no default).
std::optional<DWORD> ReadServiceParameterDword(const char* subKey, const char* name);

// Create or open the sub-key and set the value as REG_SZ / REG_DWORD. A failed set is
// traced "Run: WriteProfileString EventLogged error '%s' for section '%s' key '%s' value
// '%s'" (or the WriteProfileInt form).
bool WriteServiceParameterString(const char* subKey, const char* name, std::string_view text);
bool WriteServiceParameterInt(const char* subKey, const char* name, DWORD value);
