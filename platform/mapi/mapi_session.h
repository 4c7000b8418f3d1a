// platform/mapi/mapi_session.h - MAPI start, logon and profile administration
//
// MAPIInitialize and MAPIUninitialize bracket a process's MAPI use (counted). A logon
// names a profile; its Exchange message service ("MSEMS") says which server and which
// mailbox (PR_PROFILE_UNRESOLVED_SERVER, PR_PROFILE_UNRESOLVED_NAME: a directory name
// after "=" for an exact match, else an alias, display name or SMTP address). The
// session is bound to the machine root current at logon: its stores, address book and
// profiles are that machine's. Profiles live in the machine's store database.
// Failures: MAPI_E_NOT_INITIALIZED (no MAPIInitialize), MAPI_E_LOGON_FAILED (no such
//   profile, an unconfigured service, a mailbox that cannot be resolved or has no
//   store), MAPI_E_NETWORK_ERROR (a server the organisation does not have),
//   MAPI_E_AMBIGUOUS_RECIP (a mailbox name that fits several users),
//   MAPI_E_NO_ACCESS (a profile that exists already), MAPI_E_NOT_FOUND.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

#include <string>

// MAPIInitialize.
#define MAPI_INIT_VERSION 0u
#define MAPI_MULTITHREAD_NOTIFICATIONS 0x00000001u
#define MAPI_NT_SERVICE 0x00010000u
#define MAPI_NO_COINIT 0x00000008u

struct MAPIINIT_0 {
  ULONG ulVersion;
  ULONG ulFlags;
};
using LPMAPIINIT_0 = MAPIINIT_0 *;

// MAPILogonEx.
#define MAPI_LOGON_UI 0x00000001u
#define MAPI_PASSWORD_UI 0x00020000u
#define MAPI_NEW_SESSION 0x00000002u
#define MAPI_FORCE_DOWNLOAD 0x00001000u
#define MAPI_EXTENDED 0x00000020u
#define MAPI_EXPLICIT_PROFILE 0x00000010u
#define MAPI_USE_DEFAULT 0x00000040u
#define MAPI_SERVICE_UI_ALWAYS 0x00002000u
#define MAPI_NO_MAIL 0x00008000u
#define MAPI_ALLOW_OTHERS 0x00000008u
#define MAPI_TIMEOUT_SHORT 0x00100000u

// OpenMsgStore.
#define MDB_NO_DIALOG 0x00000001u
#define MDB_WRITE 0x00000004u
#define MDB_TEMPORARY 0x00000020u
#define MDB_NO_MAIL 0x00000080u

// Logoff.
#define MAPI_LOGOFF_SHARED 0x00000001u
#define MAPI_LOGOFF_UI 0x00000002u

// Profile administration.
#define MAPI_DEFAULT_SERVICES 0x00000001u
#define SERVICE_UI_ALWAYS 0x00000002u
#define SERVICE_UI_ALLOWED 0x00000010u
#define MSG_SERVICE_UI_READ_ONLY 0x00000008u

// The global profile section ({C8B0DB13-05AA-1A10-9BB0-00AA002FC45A} as bytes).
#define pbGlobalProfileSectionGuid "\x13\xDB\xB0\xC8\xAA\x05\x10\x1A\x9B\xB0\x00\xAA\x00\x2F\xC4\x5A"

HRESULT MAPIInitialize(LPVOID lpMapiInit);
void MAPIUninitialize();

HRESULT MAPILogonEx(ULONG_PTR ulUIParam, LPTSTR lpszProfileName, LPTSTR lpszPassword,
                    ULONG ulFlags, LPMAPISESSION *lppSession);

// The profile administration object of the current machine (no MAPIInitialize needed).
HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN *lppProfAdmin);

namespace platform::mapi {

// Why this process's last attempt to open a machine's store database failed: the file,
// quoted, and the system's reason ("'/m/mapi/stores.db' (Permission denied)"); empty
// when the last open succeeded or none failed. Takes a lock; any thread.
std::string storeOpenFailure();

} // namespace platform::mapi
