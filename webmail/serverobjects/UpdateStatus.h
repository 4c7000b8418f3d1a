// webmail/serverobjects/UpdateStatus.h - which web-mail client versions lack the changed script
//
// CUpdateStatus (ProgID PnWC_Server.UpdateStatus) tells an administrator's page which
// version folders of the web-mail client on this front end still lack the backup that
// the change of the client script for this system leaves behind
// ("controls\ctrl_Message.js_pre_pnowa"). It holds nothing: each call reads the
// registry and the folders afresh.
// Failures: none as a call; the answer "Failed" when the client's folder cannot be
//   found, "None" when nothing is unpatched (or for the older client generation).
#pragma once

#include "webmail/serverobjects/ServerInterface.h"

#include "platform/com/object.h"

inline constexpr const char kVirtualRootsKey[] =
    "System\\CurrentControlSet\\Services\\W3SVC\\Parameters\\Virtual Roots";
inline constexpr const char kExchWebRootValue[] = "/ExchWeb";
inline constexpr const char kExchangeSetupKey[] = "SOFTWARE\\Microsoft\\Exchange\\Setup";
inline constexpr const char kExchangeServicesValue[] = "Services";
inline constexpr const char kNewerClientMarker[] = "\\exchweb\\6.5.6944.0\\controls\\style30.css";
inline constexpr const char kVersionFolderPattern[] = "\\6.5.*";
inline constexpr const char kPatchBackupFile[] = "\\controls\\ctrl_Message.js_pre_pnowa";

class CUpdateStatus final
    : public platform::com::ComObject<
          CUpdateStatus,
          platform::com::DispatchImpl<IUpdateStatus, kUpdateStatusMembersOf<IUpdateStatus>>> {
public:
  CUpdateStatus();

  STDMETHODIMP get_UnpatchedVersions(BSTR *versions) override;
};
