// platform/win/account.h - accounts: SIDs, names, well-known groups, access tokens
//
// The accounts of a machine are the system's users and groups. Each gets a SID in the
// machine's domain S-1-5-21-a-b-c: users RID 1000 + 2 x uid, groups RID 1001 + 2 x gid
// (uids and gids share numbers, so they take turns; RIDs below 1000 stay free for the
// well-known ones). a-b-c is the value `MachineSid` of the machine's registry key
// HKLM\SYSTEM\CurrentControlSet\Control\Lsa when set ("S-1-5-21-a-b-c"), else three
// numbers derived from /etc/machine-id and the machine root's folder: stable for a
// machine root, different between the machine roots a test lays out.
// Well-known SIDs, and what they stand for here:
//   S-1-1-0        Everyone                 every account ("other" in a permission list)
//   S-1-5-18       NT AUTHORITY\SYSTEM      root (root's own SID is its domain SID)
//   S-1-5-32-544   BUILTIN\Administrators   the group named by `AdministratorsGroup`
//   S-1-5-21-..-512 <machine>\Domain Admins the same group
//   S-1-5-32-545   BUILTIN\Users            the group named by `UsersGroup`
// Both values live in the Lsa key above; without them Administrators is the group
// "root" and Users the group "users". Which group administers comes from there, never
// from the identity of the process asking.
// Names: "name", "MACHINE\name", "BUILTIN\name", "NT AUTHORITY\name"; a user wins over
// a group of the same name (users' private groups), as names are one space on Windows.
// A system name (lpSystemName, "\\NAME" or "NAME") picks the machine from the network
// map: its domain SID and name; the accounts are the same system databases.
// Tokens: OpenProcessToken gives the effective user; OpenThreadToken gives the
// thread's file-system identity when it differs (impersonation), else ERROR_NO_TOKEN.
// Beneath: getpwnam_r, getpwuid_r, getgrnam_r, getgrgid_r, getgrouplist, setfsuid.
// Failures: FALSE with the last error: ERROR_NONE_MAPPED (no such account, or a SID no
//   account has), ERROR_INSUFFICIENT_BUFFER (with the sizes needed set), ERROR_INVALID_SID,
//   ERROR_INVALID_PARAMETER, ERROR_BAD_NETPATH (unknown system name), ERROR_NO_TOKEN.
#pragma once

#include "platform/base/types.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef ERROR_NO_TOKEN
#define ERROR_NO_TOKEN 1008L
#endif
#ifndef ERROR_INVALID_SID
#define ERROR_INVALID_SID 1337L
#endif
#ifndef ERROR_INVALID_OWNER
#define ERROR_INVALID_OWNER 1307L
#endif
#ifndef ERROR_INVALID_PRIMARY_GROUP
#define ERROR_INVALID_PRIMARY_GROUP 1308L
#endif

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

// The binary form every SID has: 8 bytes, then 4 per sub-authority.
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
using PSID = PVOID;
using PHANDLE = HANDLE*;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_MAX_SID_SIZE 68

#define SECURITY_NULL_SID_AUTHORITY {{0, 0, 0, 0, 0, 0}}
#define SECURITY_WORLD_SID_AUTHORITY {{0, 0, 0, 0, 0, 1}}
#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}

#define SECURITY_WORLD_RID 0x00000000u
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012u
#define SECURITY_NT_NON_UNIQUE 0x00000015u
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020u
#define DOMAIN_USER_RID_ADMIN 0x000001F4u
#define DOMAIN_GROUP_RID_ADMINS 0x00000200u
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220u
#define DOMAIN_ALIAS_RID_USERS 0x00000221u

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
  SidTypeLabel
};
using PSID_NAME_USE = SID_NAME_USE*;

// ---- SIDs ----

// Allocates a SID of `count` (1 to 8) sub-authorities; free it with FreeSid.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, PSID* sid);
// Returns NULL.
PVOID FreeSid(PSID sid);
BOOL IsValidSid(PSID sid);
// 8 + 4 x sub-authorities; 0 for an invalid SID.
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID first, PSID second);
// ERROR_INSUFFICIENT_BUFFER when `length` is short of GetLengthSid(source).
BOOL CopySid(DWORD length, PSID destination, PSID source);
PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid);
using PUCHAR = UCHAR*;
using PDWORD = DWORD*;
PUCHAR GetSidSubAuthorityCount(PSID sid);
PDWORD GetSidSubAuthority(PSID sid, DWORD index);

// The text form "S-1-<authority>-<sub>-..." (the authority in decimal, or as twelve hex
// digits after "0x" when either of its first two bytes is set), in a LocalAlloc block.
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* stringSid);
// The SID a text form names, in a LocalAlloc block; ERROR_INVALID_SID when malformed.
BOOL ConvertStringSidToSidA(LPCSTR stringSid, PSID* sid);

// ---- Names ----

// *cbSid and *cchReferencedDomainName are the buffer sizes; too small (or a NULL
// buffer): FALSE, ERROR_INSUFFICIENT_BUFFER, both set to the sizes needed (the domain's
// with its NUL). On success *cchReferencedDomainName is the domain's length without it.
BOOL LookupAccountNameA(LPCSTR systemName, LPCSTR accountName, PSID sid, LPDWORD cbSid,
                        LPSTR referencedDomainName, LPDWORD cchReferencedDomainName,
                        PSID_NAME_USE use);
// The same size rules for the name and the domain.
BOOL LookupAccountSidA(LPCSTR systemName, PSID sid, LPSTR name, LPDWORD cchName,
                       LPSTR referencedDomainName, LPDWORD cchReferencedDomainName,
                       PSID_NAME_USE use);

// ---- Tokens ----

#define TOKEN_ASSIGN_PRIMARY 0x0001u
#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u
#define TOKEN_QUERY_SOURCE 0x0010u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_ADJUST_GROUPS 0x0040u
#define TOKEN_ADJUST_DEFAULT 0x0080u
#define TOKEN_ALL_ACCESS 0x000F01FFu

#define SE_GROUP_MANDATORY 0x00000001u
#define SE_GROUP_ENABLED_BY_DEFAULT 0x00000002u
#define SE_GROUP_ENABLED 0x00000004u

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups,
  TokenPrivileges,
  TokenOwner,
  TokenPrimaryGroup
};

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
struct TOKEN_OWNER {
  PSID Owner;
};
struct TOKEN_PRIMARY_GROUP {
  PSID PrimaryGroup;
};
using PTOKEN_USER = TOKEN_USER*;
using PTOKEN_GROUPS = TOKEN_GROUPS*;

// `process` must be GetCurrentProcess(); close the token with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE tokenHandle);
// `thread` must be GetCurrentThread().
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE tokenHandle);
// TokenUser, TokenOwner, TokenPrimaryGroup and TokenGroups (the account's groups from
// getgrouplist, then Everyone, then BUILTIN\Administrators and BUILTIN\Users when it is
// in their groups); the SIDs lie inside the buffer. A short buffer: FALSE,
// ERROR_INSUFFICIENT_BUFFER, *returnLength the size needed; another class:
// ERROR_INVALID_PARAMETER.
BOOL GetTokenInformation(HANDLE tokenHandle, TOKEN_INFORMATION_CLASS tokenInformationClass,
                         LPVOID tokenInformation, DWORD tokenInformationLength,
                         PDWORD returnLength);

namespace platform::win {

inline constexpr const char* kLsaKey = "SYSTEM\\CurrentControlSet\\Control\\Lsa";
inline constexpr const char* kMachineSidValue = "MachineSid";
inline constexpr const char* kAdministratorsGroupValue = "AdministratorsGroup";
inline constexpr const char* kDefaultAdministratorsGroup = "root";
inline constexpr const char* kUsersGroupValue = "UsersGroup";
inline constexpr const char* kDefaultUsersGroup = "users";

// The one look-up of accounts by name and id in the system's databases (users only):
// the uid of user `name`, or the name of user `uid`; nothing when there is none.
// Thread-safe; reads NSS (which may block on a directory service).
std::optional<unsigned> uidOfUserName(const std::string& name);
std::optional<std::string> userNameOfUid(unsigned uid);

} // namespace platform::win
