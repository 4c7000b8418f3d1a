// common/tests/ExchangeProfile_test.cpp - the temporary Exchange profile and its clean-up
//
// A profile whose making fails at any step after it was created is deleted again; one
// that could not be created (its name taken, say by another console's profile) is never
// deleted by that name.

#include "common/ExchangeProfile.h"

#include "common/tests/mapi_fixture.h"

#include "platform/com/unknown.h"
#include "platform/mapi/mapi_fault.h"

#include <algorithm>
#include <vector>

namespace {

class ExchangeProfileTest : public MapiFixture {
protected:
  std::vector<std::string> profiles() {
    std::vector<std::string> names;
    platform::com::ComPtr<IProfAdmin> admin;
    EXPECT_EQ(MAPIAdminProfiles(0, admin.put()), S_OK);
    platform::com::ComPtr<IMAPITable> table;
    if (!admin || FAILED(admin->GetProfileTable(0, table.put())))
      return names;
    SizedSPropTagArray(1, columns) = {1, {PR_DISPLAY_NAME}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                             nullptr, 0, &rows),
              S_OK);
    for (ULONG n = 0; rows && n < rows->cRows; ++n)
      names.emplace_back(rows->aRow[n].lpProps[0].Value.lpszA);
    if (rows)
      FreeProws(rows);
    return names;
  }
  bool hasProfile(const std::string& name) {
    auto names = profiles();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  HRESULT make(const std::string& name) {
    return VoskCommon::CreateExchangeProfile(name, "SRV1", "/o=Org/ou=Site", "/cn=svc",
                                             "Service Account");
  }
};

TEST_F(ExchangeProfileTest, AFailedStepDeletesOnlyTheProfileItMade) {
  struct Case {
    const char* object;
    const char* call;
  };
  const Case steps[] = {{"IProfAdmin", "AdminServices"},
                        {"IMsgServiceAdmin", "CreateMsgService"},
                        {"IMsgServiceAdmin", "GetMsgServiceTable"},
                        {"IMsgServiceAdmin", "ConfigureMsgService"}};
  for (const Case& step : steps) {
    platform::mapi::FaultScope fault({step.object, step.call, MAPI_E_CALL_FAILED, 0, -1});
    EXPECT_EQ(make("VoskAdminHalf"), MAPI_E_CALL_FAILED) << step.call;
    EXPECT_FALSE(hasProfile("VoskAdminHalf")) << step.call << ": the half-made profile stays";
    EXPECT_TRUE(hasProfile("alice")) << step.call;
  }
  ASSERT_EQ(make("VoskAdminWhole"), S_OK);
  EXPECT_TRUE(hasProfile("VoskAdminWhole"));

  // The name is taken: the profile of that name is another's, and stays.
  EXPECT_TRUE(FAILED(make("VoskAdminWhole")));
  EXPECT_TRUE(hasProfile("VoskAdminWhole"));
  EXPECT_EQ(Vosk_RemoveProfile("VoskAdminWhole"), S_OK);
  EXPECT_FALSE(hasProfile("VoskAdminWhole"));
}

} // namespace
