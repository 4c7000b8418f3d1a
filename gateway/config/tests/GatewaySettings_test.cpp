// gateway/config/tests/GatewaySettings_test.cpp - the settings nodes as the tools write them

#include "gateway/config/GatewaySettings.h"

#include "gateway/sink/tests/gateway_test_support.h"

#include "platform/base/clock.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>

namespace {

using gwtest::GatewayMachine;
using gwtest::kInstance;
using gwtest::kMachine;

// The fourteen nodes in the binding program's order with their defaults, as the tools
// and the sink agree on them (typed here, not taken from the code's table).
TEST(GatewaySettingsTable, FourteenNodesWithTheirDefaults) {
  const std::pair<std::string, std::string> want[] = {
      {"qarvExtensionsNotToBeCompressedInbound", "zip"},
      {"qarvExtensionsNotToBeCompressedOutbound", "zip"},
      {"qarvMinSizeToBeCompressedInbound", "1"},
      {"qarvMinSizeToBeCompressedOutbound", "1"},
      {"qarvDefaultModeInbound", "n"},
      {"qarvDefaultModeOutbound", "n"},
      {"qarvMixedModeInbound", "n"},
      {"qarvMixedModeOutbound", "n"},
      {"qarvDestinationDomainsListInbound", ""},
      {"qarvDestinationDomainsListOutbound", ""},
      {"qarvUSN", ""},
      {"qarvMessageProcessingInbound", "0"},
      {"qarvMessageProcessingOutbound", "0"},
      {"qarvInternalDomainsList", ""},
  };
  // Stops the build when the table and this list differ in length, so the loop below cannot run
  // past either.
  static_assert(std::size(want) == kGatewaySettingCount);
  for (size_t i = 0; i < kGatewaySettingCount; ++i) {
    EXPECT_EQ(kGatewaySettingRows[i].node, want[i].first) << "row " << i + 1;
    EXPECT_EQ(kGatewaySettingRows[i].defaultValue, want[i].second) << want[i].first;
  }
  EXPECT_STREQ(kNodeBindingGUID, "qarvBindingGUID");
}

TEST(GatewaySettingsNodes, CreateKeepsAnExistingValue) {
  GatewayMachine machine;
  platform::com::ComPtr<IADsContainer> container;
  ASSERT_EQ(
      gwtest::bindPath(InstancePath(kMachine, kInstance), IID_IADsContainer, container.putVoid()),
      S_OK);
  ASSERT_EQ(CreateQarvProperty(container, kNodeMinSizeInbound, "1"), S_OK);
  ASSERT_EQ(WriteGatewayProperty(kMachine, kInstance, kNodeMinSizeInbound, "250"), S_OK);
  // The second Create succeeds and leaves 250 in place; it does not put the default 1 back.
  // Binding a server again rests on this to keep its settings.
  EXPECT_EQ(CreateQarvProperty(container, kNodeMinSizeInbound, "1"), S_OK);
  std::string value;
  ASSERT_EQ(ReadGatewayProperty(kMachine, kInstance, kNodeMinSizeInboundAsRead, value), S_OK);
  EXPECT_EQ(value, "250") << "read under the snap-in's spelling, kept across a new Create";

  EXPECT_EQ(WriteGatewayProperty(kMachine, kInstance, kNodeMixedModeInbound, "c"),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND))
      << "only the binding program makes nodes";
  // Filled beforehand to show that a failed read clears the output instead of leaving the old
  // text.
  value = "stale";
  EXPECT_NE(ReadGatewayProperty(kMachine, kInstance, kNodeMixedModeInbound, value), S_OK);
  EXPECT_EQ(value, "");
  EXPECT_EQ(DeleteObject(container, kNodeMinSizeInbound), S_OK);
  EXPECT_EQ(machine.node(kNodeMinSizeInbound), "<missing>");
}

TEST(GatewaySettingsStamp, EverySaveGetsANewerStamp) {
  platform::ManualClock clock;
  clock.setUnixTime(1700000000);
  // Stops time, so each result depends on the last stamp alone. The new stamp is the clock's time
  // or the last stamp plus one, whichever is greater: with the clock at 1700000000, last
  // 1699999999 gives 1700000000 and last 1700000005 gives 1700000006. A last stamp that is not a
  // number counts as none.
  platform::setClock(&clock);
  EXPECT_EQ(NextUSN(""), "1700000000");
  EXPECT_EQ(NextUSN("1699999999"), "1700000000");
  EXPECT_EQ(NextUSN("1700000000"), "1700000001") << "two saves within one second";
  EXPECT_EQ(NextUSN("1700000005"), "1700000006") << "never older than the last";
  EXPECT_EQ(NextUSN("InitialUSN"), "1700000000");
  clock.setUnixTime(0x80000005LL); // past 2038 the low 32 bits are negative
  // 0x80000005 is 2147483653; taken as a signed 32-bit number it is 2147483653 - 4294967296 =
  // -2147483643.
  EXPECT_EQ(NextUSN(""), "-2147483643");
  // The clock is a local object, so the pointer must be withdrawn before the test returns.
  platform::setClock(nullptr);
}

TEST(GatewaySettingsSave, ValuesThenStampInOneTransaction) {
  GatewayMachine machine;
  machine.writeSettings({}, "100");
  ASSERT_EQ(SaveGatewaySettings(kMachine, kInstance, {}), S_OK);
  EXPECT_EQ(machine.node(kNodeUSN), "100") << "a save without changes writes no stamp";

  ASSERT_EQ(SaveGatewaySettings(kMachine, kInstance,
                                {{kNodeRulesInbound, "cpartner.net"}, {kNodeMinSizeInbound, "5"}}),
            S_OK);
  EXPECT_EQ(machine.node(kNodeRulesInbound), "cpartner.net");
  EXPECT_EQ(machine.node(kNodeMinSizeInbound), "5");
  // This test sets no clock of its own, so it can only check that stamps differ, not their values.
  // The two saves may well fall in the same second; the second stamp then differs because it is
  // the last one plus one.
  std::string first = machine.node(kNodeUSN);
  EXPECT_NE(first, "100");
  ASSERT_EQ(SaveGatewaySettings(kMachine, kInstance, {{kNodeMinSizeInbound, "6"}}), S_OK);
  EXPECT_NE(machine.node(kNodeUSN), first) << "the next save's stamp differs";

  std::string before = machine.node(kNodeUSN);
  // The order of the values matters in the save below: the minimum size 7 comes first and can be
  // written, then the missing mixed-mode node fails. That 6 is still read afterwards shows that
  // the first write was undone, and the stamp is unchanged too.
  machine.deleteNode(kNodeMixedModeInbound);
  EXPECT_EQ(SaveGatewaySettings(kMachine, kInstance,
                                {{kNodeMinSizeInbound, "7"}, {kNodeMixedModeInbound, "c"}}),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(machine.node(kNodeMinSizeInbound), "6") << "a failed save is rolled back whole";
  EXPECT_EQ(machine.node(kNodeUSN), before);
}

} // namespace
