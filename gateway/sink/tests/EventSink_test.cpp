// gateway/sink/tests/EventSink_test.cpp - the sink object: identity, Load, trace switch,
// statistics at its end and at a date change, activation from the PlimGateway library

#include "gateway/sink/EventSink.h"

#include "gateway/sink/tests/gateway_test_support.h"

#include "common/ExecutionTrace.h"

#include "platform/base/clock.h"
#include "platform/com/activation.h"
#include "platform/com/registration.h"
#include "platform/com/stream.h"
#include "platform/win/sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using gwtest::GatewayMachine;
using gwtest::kInstance;
using platform::com::ComPtr;
using platform::com::Variant;

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EventSinkObject, IdentityAndInterfaces) {
  GatewayMachine machine;
  auto sink = gwtest::makeSink(nullptr);
  ASSERT_TRUE(sink);
  CLSID clsid{};
  EXPECT_EQ(sink->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_EventSink);
  EXPECT_EQ(sink->IsCacheable(), S_OK);
  // IStream below is the counter-check to these six: without it, a QueryInterface that said yes to
  // whatever it was asked would pass too.
  const IID *interfaces[] = {
      &IID_IEventSink,        &IID_IDispatch,           &IID_IMailTransportOnPreCategorize,
      &IID_IEventIsCacheable, &IID_IPersistPropertyBag, &IID_IPersist};
  for (const IID *iid : interfaces) {
    ComPtr<IUnknown> itf;
    EXPECT_EQ(sink->QueryInterface(*iid, itf.putVoid()), S_OK) << platform::com::guidToString(*iid);
  }
  ComPtr<IStream> stream;
  EXPECT_EQ(sink->QueryInterface(IID_IStream, stream.putVoid()), E_NOINTERFACE);
}

// Load answers S_OK in each case here, so a refused value shows only in an empty InstanceNumber.
// The text must be digits from end to end: "3\..\4" begins with a digit, yet gives an empty number
// and not "3", and the sign in "-1" is enough to refuse it.
TEST(EventSinkObject, LoadTakesOnlyDecimalStrings) {
  GatewayMachine machine;
  struct Case {
    Variant value;
    bool write;
    std::string want;
  };
  Case cases[] = {
      {Variant::fromUtf8("3"), true, "3"},
      {Variant::fromUtf8("12"), true, "12"},
      {Variant(), false, ""},                    // no property at all
      {Variant(static_cast<LONG>(3)), true, ""}, // not a string
      {Variant::fromUtf8("3\\..\\4"), true, ""},
      {Variant::fromUtf8(""), true, ""},
      {Variant::fromUtf8("-1"), true, ""},
  };
  for (Case &c : cases) {
    auto sink = gwtest::makeSink(nullptr);
    auto bag = platform::com::createPropertyBag();
    std::u16string name = platform::com::utf8ToWide(kInstanceNumberProperty);
    if (c.write)
      bag->Write(name.c_str(), &c.value);
    EXPECT_EQ(sink->Load(bag.get(), nullptr), S_OK);
    EXPECT_EQ(sink->InstanceNumber(), c.want) << "case wanting '" << c.want << "'";
  }
  auto sink = gwtest::makeSink(nullptr);
  EXPECT_EQ(sink->Load(nullptr, nullptr), S_OK);
}

TEST(EventSinkObject, WithoutInstanceTheSinkPassesMailAndWritesNothing) {
  GatewayMachine machine;
  machine.writeSettings({{kNodeDefaultModeOutbound, "c"}});
  {
    // The sink lives in a block of its own because its end is when statistics are written; the
    // nodes are looked at only after that. Three messages are sent since the first of a direction
    // passes untouched in any case.
    auto sink = gwtest::makeSink("not a number");
    std::string message = "Subject: x\r\n\r\nbody\r\n";
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(gwtest::runMessage(sink.get(), message), message);
  }
  for (const std::string &name : machine.children())
    EXPECT_NE(name.rfind(kStatisticsNodePrefix, 0), 0u) << "statistics node " << name;
}

TEST(EventSinkObject, TraceSwitchTakesEffectAndKeepsTheOldLog) {
  GatewayMachine machine;
  GatewayLibraryEnd(); // a fresh start, whatever ran before
  SetTraceBuild(TraceBuild::Newer);
  GatewayLibraryStart();
  EXPECT_EQ(GetTraceBuild(), TraceBuild::Older) << "the gateway is an older-build deliverable";
  ReadTraceSetting(); // no value: off
  const std::string log = machine.root() + "/logs/" + kGatewayTraceFile;
  Trace(1, "line while off");
  EXPECT_FALSE(fs::exists(log));

  // The setting is translated into a trace level: 1 gives level 3, 2 gives level 9, and 0 switches
  // the trace off. Each change is followed by ReadTraceSetting, which puts it in force.
  GatewayMachine::setGatewayValue(kTraceValue, 1);
  ReadTraceSetting();
  EXPECT_EQ(GetMainTrace()->GetLevel(), 3);
  EXPECT_EQ(GetMainTrace()->GetFileName(), log) << "in the machine's log folder";
  Trace(1, "first log line");
  EXPECT_NE(readFile(log).find("first log line"), std::string::npos);

  GatewayMachine::setGatewayValue(kTraceValue, 2);
  ReadTraceSetting();
  EXPECT_EQ(GetMainTrace()->GetLevel(), 9);
  // The second reading moved the first log aside, so its line is found in the .old file and no
  // longer in the log itself.
  EXPECT_NE(readFile(log + ".old").find("first log line"), std::string::npos)
      << "the previous log is kept under .old";
  EXPECT_EQ(readFile(log).find("first log line"), std::string::npos);

  GatewayMachine::setGatewayValue(kTraceValue, 0);
  ReadTraceSetting();
  EXPECT_EQ(GetMainTrace()->GetMode(), kTraceModeNone);
  SetTraceBuild(TraceBuild::Newer);
}

TEST(EventSinkStatistics, DestructionWritesTheDaysNode) {
  GatewayMachine machine;
  std::string today = StatisticsDate();
  std::string name = std::string(kStatisticsNodePrefix) + today;
  { auto idle = gwtest::makeSink(); }
  EXPECT_EQ(machine.node(name), "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0")
      << "a day without messages still gets its node";
  {
    auto sink = gwtest::makeSink();
    // The node holds 18 numbers: two directions, inbound first, with three actions each (compress,
    // decompress, no action), and per action the bytes before, the bytes after and the count.
    // Outbound compress thus starts after the nine inbound numbers, and this call appears there as
    // 9000,4000,1.
    sink->Statistics().Count(kDirectionOutbound, kActionCompress, 9000, 4000);
  }
  EXPECT_EQ(machine.node(name), "0,0,0,0,0,0,0,0,0,9000,4000,1,0,0,0,0,0,0");
}

TEST(EventSinkStatistics, TwoSinksOnOneInstanceAddUp) {
  GatewayMachine machine;
  std::string name = std::string(kStatisticsNodePrefix) + StatisticsDate();
  {
    // Both sinks end at the close of the block, and the end of one must not wipe out what the
    // other counted: 10+20+30 gives 60 bytes before, 5+7+9 gives 21 after, from 3 messages.
    auto first = gwtest::makeSink();
    auto second = gwtest::makeSink();
    first->Statistics().Count(kDirectionInbound, kActionCompress, 10, 5);
    second->Statistics().Count(kDirectionInbound, kActionCompress, 20, 7);
    second->Statistics().Count(kDirectionInbound, kActionCompress, 30, 9);
  }
  EXPECT_EQ(machine.node(name), "60,21,3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
}

TEST(EventSinkStatistics, DateChangeWritesThePreviousDay) {
  GatewayMachine machine;
  platform::ManualClock clock;
  clock.setUnixTime(1248782400); // 2009-07-28 12:00 UTC
  // The clock is replaced before the sink is made, so the sink's first day is the clock's day. The
  // short wake interval lets a date change be noticed within the wait below.
  platform::setClock(&clock);
  SetStatisticsWakeInterval(20);
  {
    auto sink = gwtest::makeSink();
    std::string day1 = StatisticsDate();
    sink->Statistics().Count(kDirectionInbound, kActionDecompress, 100, 400);
    // 86400 seconds are one day, so StatisticsDate gives another date from here on, though the
    // sink has not been called since. Both dates are asked from StatisticsDate, which keeps the
    // test free of the date's format and time zone.
    clock.setUnixTime(1248782400 + 86400);
    std::string day2 = StatisticsDate();
    std::string node1 = std::string(kStatisticsNodePrefix) + day1;
    std::string value;
    // The previous day is written in the background, so the node is polled, up to 500 times with
    // 10 ms between. The next Count comes after the node has appeared and so falls on the second
    // day.
    for (int i = 0; i < 500 && (value = machine.node(node1)) == "<missing>"; ++i)
      Sleep(10);
    EXPECT_EQ(value, "0,0,0,100,400,1,0,0,0,0,0,0,0,0,0,0,0,0");
    sink->Statistics().Count(kDirectionInbound, kActionNoAction, 5, 5);
    sink.reset();
    EXPECT_EQ(machine.node(std::string(kStatisticsNodePrefix) + day2),
              "0,0,0,0,0,0,5,5,1,0,0,0,0,0,0,0,0,0");
    EXPECT_EQ(machine.node(node1), "0,0,0,100,400,1,0,0,0,0,0,0,0,0,0,0,0,0")
        << "the first day keeps its own counts";
  }
  // Both settings outlive the test, and the clock is a local object: the pointer to it must be
  // taken back before it goes out of scope. The sink has ended by then, in the block above.
  SetStatisticsWakeInterval(60000);
  platform::setClock(nullptr);
}

// The library as the SMTP host loads it: registered by its script, made by class id
// and by ProgID, ended when it is unloaded and started again when it is loaded again.
// The library keeps a platform layer of its own, which finds this machine through the
// environment.
TEST(PlimGatewayLibrary, CreatedThroughItsRegistration) {
  GatewayMachine machine;
  SetEnvironmentVariableA(platform::win::kMachineRootVariable, machine.root().c_str());
  GatewayMachine::setGatewayValue(kTraceValue, 1);
  std::ifstream script(std::string(PLIM_SOURCE_DIR) + "/gateway/sink/PlimGateway.rgs");
  std::string text{std::istreambuf_iterator<char>(script), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(text.empty());
  // Fills the MODULE placeholder of the script with the library under test, the same text that
  // loadedServerLibraries reports once it is loaded.
  platform::com::RegistryReplacement module{"MODULE", PLIM_GATEWAY_MODULE};
  ASSERT_EQ(platform::com::applyRegistryScript(text, true, {&module, 1}), S_OK);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    auto clsid = platform::com::classIdOf(kEventSinkProgId);
    ASSERT_TRUE(clsid) << clsid.detail();
    EXPECT_EQ(*clsid, CLSID_EventSink);
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistPropertyBag,
                               persist.putVoid()),
              S_OK);
    CLSID reported{};
    EXPECT_EQ(persist->GetClassID(&reported), S_OK);
    EXPECT_EQ(reported, CLSID_EventSink);
    ComPtr<IMailTransportOnPreCategorize> sink;
    EXPECT_EQ(persist->QueryInterface(IID_IMailTransportOnPreCategorize, sink.putVoid()), S_OK);
    auto loaded = platform::com::loadedServerLibraries();
    EXPECT_NE(std::find(loaded.begin(), loaded.end(), std::string(PLIM_GATEWAY_MODULE)),
              loaded.end());
  }
  // The pointers above have been released at the end of their block; with a live object the
  // library's DllCanUnloadNow would refuse and it would stay loaded.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(platform::com::loadedServerLibraries().empty());
  const std::string log = machine.root() + "/logs/" + kGatewayTraceFile;
  std::string logText = readFile(log);
  size_t started = logText.find("PlimGateway started");
  size_t ended = logText.find("Got into ExitInstance");
  EXPECT_NE(started, std::string::npos) << logText;
  EXPECT_NE(ended, std::string::npos) << "the end step runs when the library is unloaded";
  EXPECT_GT(ended, started);

  // Loaded again, it starts again and makes objects.
  {
    ComPtr<IMailTransportOnPreCategorize> sink;
    EXPECT_EQ(CoCreateInstance(CLSID_EventSink, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IMailTransportOnPreCategorize, sink.putVoid()),
              S_OK);
  }
  CoFreeUnusedLibraries();
  logText = readFile(log);
  // The log goes on across the two loads, so both searches begin at the first end line. The second
  // begins one character later, as a search from ended itself would find the same line again.
  EXPECT_NE(logText.find("PlimGateway started", ended), std::string::npos) << logText;
  EXPECT_NE(logText.find("Got into ExitInstance", ended + 1), std::string::npos) << logText;
  CoUninitialize();
  SetEnvironmentVariableA(platform::win::kMachineRootVariable, nullptr);
}

} // namespace
