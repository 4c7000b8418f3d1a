// server/tests/profile_table_support.h - the MAPI profiles of the current machine
//
// The names in the profile table, read through the profile administration object, and
// whether one of them is a service's temporary profile ("Bx_" prefix).
#pragma once

#include "platform/com/unknown.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"

#include <algorithm>
#include <string>
#include <vector>

namespace server_test {

inline std::vector<std::string> ProfileNames() {
  std::vector<std::string> names;
  platform::com::ComPtr<IProfAdmin> admin;
  if (FAILED(MAPIAdminProfiles(0, admin.put())))
    return names;
  platform::com::ComPtr<IMAPITable> table;
  if (FAILED(admin->GetProfileTable(0, table.put())))
    return names;
  SizedSPropTagArray(1, columns) = {1, {PR_DISPLAY_NAME}};
  LPSRowSet rows = nullptr;
  if (FAILED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                            nullptr, 0, &rows)))
    return names;
  for (ULONG i = 0; i < rows->cRows; ++i)
    names.push_back(rows->aRow[i].lpProps[0].Value.lpszA);
  FreeProws(rows);
  return names;
}

inline bool HasTemporaryProfile() {
  auto names = ProfileNames();
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& name) { return name.rfind("Bx_", 0) == 0; });
}

inline bool HasProfile(const std::string& wanted) {
  auto names = ProfileNames();
  return std::find(names.begin(), names.end(), wanted) != names.end();
}

} // namespace server_test
