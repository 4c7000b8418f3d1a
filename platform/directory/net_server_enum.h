// platform/directory/net_server_enum.h - NetServerEnum over the directory's computers
//
// The network's server list as Windows' browser gives it, taken here from the machine's
// default directory server (ldap_settings.h): every entry of class "computer" or
// "msExchExchangeServer" below the directory's naming contexts, by its "cn", each name
// once (compared without case), sorted. Server types are not recorded in the directory:
// every name counts as a Windows NT workstation or server (SV_TYPE_NT), so a request
// for other types lists nothing. Only level 100 and this machine's domain are served.
// The buffer is one LocalAlloc block (SERVER_INFO_100 entries, then their UTF-16 names),
// freed with NetApiBufferFree; when `prefmaxlen` cannot hold every entry, as many as fit
// are given with ERROR_MORE_DATA.
// Beneath: the LDAP client (ldap_client.h), a serverless connection bound as the
//   current user.
// Failures: ERROR_INVALID_LEVEL, ERROR_INVALID_PARAMETER, ERROR_BAD_NETPATH (a server
//   other than this machine), ERROR_NO_BROWSER_SERVERS_FOUND (the directory cannot be
//   reached or searched; one platform diagnostic), ERROR_NOT_ENOUGH_MEMORY.
#pragma once

#include "platform/win/share.h"

#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234L
#endif
#define ERROR_NO_BROWSER_SERVERS_FOUND 6118L
#define MAX_PREFERRED_LENGTH (static_cast<DWORD>(-1))
#define SV_TYPE_WORKSTATION 0x00000001u
#define SV_TYPE_SERVER 0x00000002u
#define SV_TYPE_NT 0x00001000u
#define SV_TYPE_SERVER_NT 0x00008000u
#define SV_TYPE_ALL 0xFFFFFFFFu
#define PLATFORM_ID_NT 500u

struct SERVER_INFO_100 {
  DWORD sv100_platform_id;
  LMSTR sv100_name;
};
using PSERVER_INFO_100 = SERVER_INFO_100 *;

// servername: NULL or empty for this machine; domain: NULL for its domain.
NET_API_STATUS NetServerEnum(LPCWSTR servername, DWORD level, LPBYTE *bufptr, DWORD prefmaxlen,
                             LPDWORD entriesread, LPDWORD totalentries, DWORD servertype,
                             LPCWSTR domain, LPDWORD resume_handle);
