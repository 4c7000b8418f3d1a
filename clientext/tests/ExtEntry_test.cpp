// clientext/tests/ExtEntry_test.cpp - the extension object: lifetimes, interface lookup, Install

#include "clientext/ExtEntry.h"

#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtServices.h"

#include "platform/hosts/mail_client/mail_client_callback.h"
#include "platform/win/message_box_recorder.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>

namespace {

using platform::com::ComPtr;

// Settings in memory; counts the calls that belong to the settings library.
class RecordingServices : public ClientExtServices, private SmartSettingsSource {
public:
  // The lookup goes through find rather than operator[], so reading an unset key leaves no zero
  // entry behind and later reads still get their caller's default.
  int ReadInt(const char* key, int defaultValue) override {
    auto found = ints.find(key);
    return found == ints.end() ? defaultValue : found->second;
  }
  // Writes land in the map that ReadInt consults, so a value stored by the extension shows up both
  // in its own later reads and in a test's expectations.
  void WriteUserInt(const char* key, int value) override { ints[key] = value; }
  // The settings source is a private base, so callers outside the class can reach it through this
  // function but cannot convert to it themselves.
  SmartSettingsSource& SmartSettings() override { return *this; }
  void RunStartupDetermination(IExchExtCallback*) override { ++determinations; }
  void TidyAttachmentInfo() override { ++tidies; }

  // Public on purpose: tests seed settings here before Install and look here afterwards for what
  // was written back.
  std::map<std::string, int> ints;
  int determinations = 0;
  int tidies = 0;

private:
  // String settings always look unset, because the caller's default comes straight back.
  SString ReadString(const char*, const char* defaultValue) override { return defaultValue; }
};

class ExtEntryTest : public ::testing::Test {
protected:
  // The services pointer and the start-up decision live outside the fixture and outlast a test.
  // The decision is put back to NotTaken here, or a Disabled left by one test would turn away the
  // installs of the next.
  void SetUp() override {
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    SetClientExtServices(&services_);
    SetStartupDecision(StartupDecision::NotTaken);
    platform::win::setUserInterface(&boxes_);
    platform::win::setThreadHasUser(true);
    GetClientExtApp();
  }
  // Services and boxes are unhooked before the fixture's members are destroyed, since the outside
  // pointers refer to services_ and boxes_. The machine made first in SetUp goes last.
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    platform::win::setUserInterface(nullptr);
    SetClientExtServices(nullptr);
    SetStartupDecision(StartupDecision::NotTaken);
    machine_.reset();
  }

  // The build number and the version string are set independently, because the tests vary them
  // separately: the build decides whether Install accepts the client, the string decides the
  // version flags.
  ComPtr<IExchExtCallback> callback(ULONG build = EECBGV_BUILDVERSION_MAJOR | 8217,
                                    const char* version = "11.0.0.8217") {
    platform::hosts::mail_client::CallbackSetup setup;
    setup.buildVersion = build;
    setup.clientVersion = version;
    return platform::com::makeObject<platform::hosts::mail_client::MailClientCallback,
                                     IExchExtCallback>(std::move(setup));
  }

  std::unique_ptr<platform::win::testing::TempMachine> machine_;
  RecordingServices services_;
  platform::win::MessageBoxRecorder boxes_;
};

// Each sub-object interface the extension hands out.
const IID* const kSubObjects[] = {&IID_IExchExtAttachedFileEvents, &IID_IExchExtMessageEvents,
                                  &IID_IExchExtSessionEvents, &IID_IExchExtPropertySheets,
                                  &IID_IExchExtCommands};

// The parent and a reference on every sub-object, released in every order (the parent
// among them); under ASan a leak or a use after free fails the run.
TEST_F(ExtEntryTest, EveryReleaseOrderFreesEverythingOnce) {
  // Index 0 stands for the parent, 1 to 5 for the sub-objects in the order of kSubObjects.
  std::vector<int> order(6);
  // next_permutation reports the end once it has passed the highest arrangement, so the order must
  // start ascending or some arrangements would be skipped.
  std::iota(order.begin(), order.end(), 0);
  int orders = 0;
  do {
    LPEXCHEXT extension = ExchEntryPoint();
    ASSERT_NE(extension, nullptr);
    // The entry point's own reference is the first one held, and each lookup below adds one more,
    // which makes six references to match the six releases.
    std::vector<IUnknown*> held{extension};
    for (const IID* iid : kSubObjects) {
      void* sub = nullptr;
      ASSERT_EQ(extension->QueryInterface(*iid, &sub), S_OK);
      // The void pointer holds the requested interface, which begins with the IUnknown methods, so
      // Release can be called without knowing the exact type.
      held.push_back(static_cast<IUnknown*>(sub));
    }
    // With the order 2, 0, 1, 3, 4, 5, for example, the second sub-object goes first, then the
    // parent, while four sub-objects are still in use.
    for (int i : order)
      held[static_cast<size_t>(i)]->Release();
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  // Six references can be released in 6! = 720 orders, so this shows that the loop visited them
  // all.
  EXPECT_EQ(orders, 720);
}

TEST_F(ExtEntryTest, ASubObjectKeepsItsParentAndAnswersForIt) {
  LPEXCHEXT extension = ExchEntryPoint1();
  ASSERT_NE(extension, nullptr);
  IExchExtMessageEvents* first = nullptr;
  IExchExtMessageEvents* second = nullptr;
  ASSERT_EQ(extension->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&first)), S_OK);
  ASSERT_EQ(extension->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&second)), S_OK);
  EXPECT_EQ(first, second) << "one sub-object per interface";
  // Two lookups made the count 2 and this call makes it 3; the release that follows takes it back
  // to the two references held in first and second.
  EXPECT_EQ(first->AddRef(), 3u) << "its own count rose with each lookup";
  first->Release();
  IUnknown* parent = nullptr;
  // The lookup through the sub-object takes a reference on the parent, which has to be given back
  // below before the parent's count is checked.
  ASSERT_EQ(first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&parent)), S_OK);
  EXPECT_EQ(parent, static_cast<IUnknown*>(extension)) << "IUnknown is the extension object";
  parent->Release();
  // Starting from a non-null value shows that a failed lookup clears the output pointer instead of
  // leaving it alone.
  void* other = reinterpret_cast<void*>(1);
  // The extension does hand out session events, but a sub-object does not pass on requests for its
  // siblings.
  EXPECT_EQ(first->QueryInterface(IID_IExchExtSessionEvents, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(extension->QueryInterface(IID_IExchExtUserEvents, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // The client lets the extension go first; the events still work on it.
  EXPECT_EQ(extension->Release(), 1u) << "the sub-object in use holds it";
  // The two references on the sub-object count as a single one on the parent, hence the 1 above.
  // From here the test owns no reference through extension and works through first and second.
  auto cb = callback();
  EXPECT_EQ(first->OnWrite(cb.get()), S_FALSE);
  first->Release();
  EXPECT_EQ(second->Release(), 0u); // the last one frees the extension and the sub-object
}

TEST_F(ExtEntryTest, InstallTakesPartOnlyInItsContexts) {
  struct Case {
    ULONG context;
    HRESULT want;
  } cases[] = {{0, S_FALSE}, {1, S_OK},   {2, S_OK},     {3, S_FALSE}, {4, S_FALSE},
               {5, S_FALSE}, {6, S_OK},   {7, S_OK},     {8, S_OK},    {9, S_OK},
               {10, S_OK},   {11, S_OK},  {12, S_OK},    {13, S_FALSE}, {14, S_FALSE}};
  auto cb = callback();
  for (const auto& c : cases) {
    // Each context gets a new object, so the single determination counted at the end shows that
    // the decision is kept per process and not per object.
    LPEXCHEXT extension = ExchEntryPoint();
    EXPECT_EQ(extension->Install(cb.get(), c.context, 0), c.want) << c.context;
    extension->Release();
  }
  EXPECT_EQ(services_.determinations, 1) << "the start-up determination runs once per process";
  EXPECT_EQ(services_.ints["got_ost_or_not"], 0);
  // Nine of the fifteen contexts are accepted, yet the count stays at one.
  EXPECT_EQ(services_.tidies, 1) << "only the session's object tidies the records";
}

TEST_F(ExtEntryTest, AClientOfAnotherFamilyIsRefusedEverywhere) {
  // The low part is the same 8217 as in the default build; the part above it differs, and that
  // alone causes the refusal.
  auto cb = callback(0x000C0000 | 8217);
  // These four contexts are all accepted from the default client, so a refusal here cannot come
  // from the context.
  for (ULONG context : {1u, 2u, 6u, 12u}) {
    LPEXCHEXT extension = ExchEntryPoint();
    EXPECT_EQ(extension->Install(cb.get(), context, 0), S_FALSE) << context;
    extension->Release();
  }
  // The refusal comes before the start-up determination, so such a client leaves no decision
  // behind for the process.
  EXPECT_EQ(services_.determinations, 0);
}

TEST_F(ExtEntryTest, InhibitAllProcessingKeepsEveryLaterInstallOut) {
  // This must be set before the first Install, because the decision taken there holds for the
  // later ones.
  services_.ints["InhibitAllProcessing"] = 1;
  auto cb = callback();
  for (ULONG context : {1u, 2u, 7u}) {
    LPEXCHEXT extension = ExchEntryPoint();
    EXPECT_EQ(extension->Install(cb.get(), context, 0), S_FALSE) << context;
    extension->Release();
  }
  // The first Install runs the determination and the other two are turned away by the stored
  // decision without running it again.
  EXPECT_EQ(services_.determinations, 1);
  EXPECT_EQ(GetStartupDecision(), StartupDecision::Disabled);
}

TEST_F(ExtEntryTest, SmartModeWithoutAConfigurationFallsBackToNone) {
  services_.ints["CompressionMode"] = 204;
  LPEXCHEXT extension = ExchEntryPoint();
  auto cb = callback();
  // The missing configuration does not make Install fail; the mode is written back as 203 in place
  // of 204, and the user is told.
  EXPECT_EQ(extension->Install(cb.get(), EECONTEXT_SESSION, 0), S_OK);
  EXPECT_EQ(services_.ints["CompressionMode"], 203);
  auto shown = boxes_.boxes();
  // The search looks for a part of the text in any recorded box, so other boxes or surrounding
  // words do not matter.
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const auto& box) {
    return box.text.find("you don't have a valid Smart Mode configuration") != std::string::npos;
  }));
  extension->Release();
}

// The flags build on one another: version 12 also counts as XP and 2003. The flag for a missing
// service pack is the exception, set for 10.0.0.2627 but no longer for 10.0.0.3504 or for later
// major versions.
TEST_F(ExtEntryTest, TheClientVersionSetsTheVersionFlags) {
  struct Case {
    const char* version;
    bool xp, xpWithoutSp, v2003, v2007;
  } cases[] = {{"9.0.0.2711", false, false, false, false},
               {"10.0.0.2627", true, true, false, false},
               {"10.0.0.3504", true, false, false, false},
               {"11.0.0.8217", true, false, true, false},
               {"12.0.0.4518", true, false, true, true}};
  for (const auto& c : cases) {
    LPEXCHEXT extension = ExchEntryPoint();
    // The build number stays in the accepted family for every row, so Install succeeds even where
    // the version string is older or newer.
    auto cb = callback(EECBGV_BUILDVERSION_MAJOR | 8217, c.version);
    ASSERT_EQ(extension->Install(cb.get(), EECONTEXT_VIEWER, 0), S_OK);
    // The flags are members of the concrete class and not part of the interface, so the pointer
    // from the entry point has to be cast down.
    auto* object = static_cast<CmdExtension*>(extension);
    EXPECT_EQ(object->m_isOutlookXp, c.xp) << c.version;
    EXPECT_EQ(object->m_isOutlookXpWithoutSp, c.xpWithoutSp) << c.version;
    EXPECT_EQ(object->m_isOutlook2003, c.v2003) << c.version;
    EXPECT_EQ(object->m_isOutlook2007, c.v2007) << c.version;
    extension->Release();
  }
}

TEST_F(ExtEntryTest, TheToolsCommandAnswersOnlyForItsIdentifier) {
  LPEXCHEXT extension = ExchEntryPoint();
  auto cb = callback();
  ASSERT_EQ(extension->Install(cb.get(), EECONTEXT_VIEWER, 0), S_OK);
  IExchExtCommands* commands = nullptr;
  ASSERT_EQ(extension->QueryInterface(IID_IExchExtCommands, reinterpret_cast<void**>(&commands)), S_OK);
  char text[8];
  EXPECT_EQ(commands->QueryHelpText(0, EECQHT_STATUS, text, sizeof text), S_FALSE)
      << "no command was installed (the client offers no menu)";
  // S_FALSE tells the client that the command is not the extension's, so the client goes on
  // handling it.
  EXPECT_EQ(commands->DoCommand(cb.get(), 0), S_FALSE);
  EXPECT_EQ(commands->ResetToolbar(EETBID_STANDARD, 0), S_OK);
  // The commands interface and the extension were obtained separately, so both references must be
  // released.
  commands->Release();
  extension->Release();
}

} // namespace
