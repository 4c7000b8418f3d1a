// platform/directory/net_api.h - NetApi32's users, groups and workstation calls over the directory
//
// The domain's accounts are the entries of the machine's default directory server
// (ldap_settings.h): a user is an entry of class "user", named by its "uid", with its
// full name in "displayName" (else "cn") and its comment in "description"; a group is
// an entry of class "group" named by its "cn", whose members are the DNs of its
// "member" values. Names compare without regard to case, as the directory compares them.
// The calls, with Windows' rules:
// - NetGroupGetUsers (level 0) lists the users among a group's members (a member that
//   is no user, or that the caller may not read, is left out); NetUserEnum (levels 0 and
//   10, FILTER_NORMAL_ACCOUNT or 0) lists every user. Both sort by name, give as many
//   entries as `prefmaxlen` holds with ERROR_MORE_DATA and a resume handle where the
//   next call goes on, and one block freed with NetApiBufferFree.
// - NetGroupAddUser and NetGroupDelUser change the group's "member" values with one
//   LDAP modify, as the caller's directory identity: the directory's access rules
//   decide (ERROR_ACCESS_DENIED where they refuse). NERR_UserInGroup when the user is
//   a member already, NERR_UserNotInGroup when it is not one.
// - NetWkstaUserGetInfo (levels 0 and 1) tells the calling account: its name, and as
//   its logon domain and logon server this machine (the machine is its own domain,
//   share.h's NetGetDCName); NetWkstaGetInfo (level 100) this machine's name, domain and
//   platform (NT, version 5.0); NetGetAnyDCName answers as NetGetDCName.
// A server name may be NULL or empty, or name this machine ("NAME" or "\\NAME"): the
// machine's domain controller is its default directory server. Other servers are not
// reached (ERROR_BAD_NETPATH).
// The library is loaded at run time as on Windows: LoadLibraryA("NetApi32.dll") (any
// path, any case, with or without ".dll") gives its module and GetProcAddress its calls
// by name; FreeLibrary of it succeeds and it stays loaded.
// Beneath: the LDAP client (ldap_client.h), a serverless connection bound as the
//   current user (SASL EXTERNAL over ldapi, else the machine's directory credentials).
// Failures: ERROR_INVALID_LEVEL, ERROR_INVALID_PARAMETER, ERROR_BAD_NETPATH,
//   NERR_GroupNotFound, NERR_UserNotFound, ERROR_ACCESS_DENIED (the directory's
//   rules), RPC_S_SERVER_UNAVAILABLE (the directory cannot be reached or bound to; one
//   platform diagnostic), NERR_InternalError (any other directory failure; one
//   diagnostic), ERROR_NOT_ENOUGH_MEMORY. LoadLibraryA NULL with ERROR_MOD_NOT_FOUND for
//   any other library; GetProcAddress NULL with ERROR_PROC_NOT_FOUND.
// Security: names become LDAP filter values only escaped (ldap_escape.h); the change
//   is the caller's own, checked by the directory, never made with other credentials.
#pragma once

#include "platform/base/win_error.h"
#include "platform/directory/net_server_enum.h" // MAX_PREFERRED_LENGTH, PLATFORM_ID_NT
#include "platform/win/share.h"                 // NET_API_STATUS, NetApiBufferFree

#define NERR_InternalError 2140u
#define NERR_GroupNotFound 2220u
#define NERR_UserNotFound 2221u
#define NERR_UserInGroup 2236u
#define NERR_UserNotInGroup 2237u
#ifndef RPC_S_SERVER_UNAVAILABLE
#define RPC_S_SERVER_UNAVAILABLE 1722L
#endif

#define FILTER_NORMAL_ACCOUNT 0x0002u

using PDWORD_PTR = DWORD_PTR *;

struct GROUP_USERS_INFO_0 {
  LMSTR grui0_name;
};
struct USER_INFO_0 {
  LMSTR usri0_name;
};
struct USER_INFO_10 {
  LMSTR usri10_name;
  LMSTR usri10_comment;
  LMSTR usri10_usr_comment;
  LMSTR usri10_full_name;
};
struct WKSTA_USER_INFO_0 {
  LMSTR wkui0_username;
};
struct WKSTA_USER_INFO_1 {
  LMSTR wkui1_username;
  LMSTR wkui1_logon_domain;
  LMSTR wkui1_oth_domains;
  LMSTR wkui1_logon_server;
};
struct WKSTA_INFO_100 {
  DWORD wki100_platform_id;
  LMSTR wki100_computername;
  LMSTR wki100_langroup;
  DWORD wki100_ver_major;
  DWORD wki100_ver_minor;
};

NET_API_STATUS NetGroupGetUsers(LPCWSTR servername, LPCWSTR groupname, DWORD level,
                                LPBYTE *bufptr, DWORD prefmaxlen, LPDWORD entriesread,
                                LPDWORD totalentries, PDWORD_PTR ResumeHandle);
NET_API_STATUS NetGroupAddUser(LPCWSTR servername, LPCWSTR GroupName, LPCWSTR username);
NET_API_STATUS NetGroupDelUser(LPCWSTR servername, LPCWSTR GroupName, LPCWSTR Username);
NET_API_STATUS NetUserEnum(LPCWSTR servername, DWORD level, DWORD filter, LPBYTE *bufptr,
                           DWORD prefmaxlen, LPDWORD entriesread, LPDWORD totalentries,
                           LPDWORD resume_handle);
// reserved must be NULL.
NET_API_STATUS NetWkstaUserGetInfo(LMSTR reserved, DWORD level, LPBYTE *bufptr);
NET_API_STATUS NetWkstaGetInfo(LMSTR servername, DWORD level, LPBYTE *bufptr);
NET_API_STATUS NetGetAnyDCName(LPCWSTR ServerName, LPCWSTR DomainName, LPBYTE *Buffer);

// Windows returns an INT_PTR (*)(); the callers cast it to the call's own type, which
// the compiler lets pass without a warning only from a function taking and giving nothing.
using FARPROC = void (*)();

// The system libraries this platform loads at run time: "NetApi32.dll".
HMODULE LoadLibraryA(LPCSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
