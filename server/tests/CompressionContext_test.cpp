// server/tests/CompressionContext_test.cpp - the engine's context, its periods and stops
//
// The context's settings as the run gives them, the compression options from the
// central client file or the registry, the run log's moments, and the stop that a run
// asks for between two stores.

#include "server/CompressionContext.h"

#include "server/ServiceCompressFolder.h"
#include "server/tests/engine_fixture.h"

#include "common/RegistryKey.h"

namespace {

using namespace engine_test;

// Drives the engine's entry points on a context, from creation through options, store and folder
// walk to destruction. Statistics and log cover a period: a folder call on its own opens and
// closes one, while Vosk_StartPersistCompressionStats opens one that lasts until the context is
// destroyed. A recording sink placed in the context's runLog shows when each log form is asked for
// and with which counts. The stop request takes no context, so its flag belongs to the engine as a
// whole and can be left over from an earlier run.
class CompressionContextTest : public EngineFixture {};

// Records the run log's moments with the counters they saw.
class RecordingRunLog : public CompressionRunLogSink {
public:
  void WriteInitialLog(CompressionContext &) override { events.push_back("initial"); }
  void StartLog(CompressionContext &context, const SString &description) override {
    events.push_back("start " + description);
    context.statistics.header = description;
  }
  void WriteLog(CompressionContext &context, bool final) override {
    // The final form is kept with its counts, such as "final 2 of 3". Intermediate forms are only
    // counted, because their exact number depends on how many items and folders the walk meets.
    if (final)
      events.push_back("final " + std::to_string(context.statistics.attachmentsCompressed) +
                       " of " + std::to_string(context.statistics.attachmentsSeen));
    else
      ++intermediate;
  }
  std::vector<std::string> events;
  int intermediate = 0;
};

TEST_F(CompressionContextTest, SettingsAreKeptAsTheRunGivesThem) {
  CompressionContext *context = nullptr;
  ASSERT_EQ(Vosk_CreateContext(nullptr, nullptr, &context), 1);
  EXPECT_EQ(context->name, "");
  EXPECT_EQ(context->singleInstanceCount, 3);
  EXPECT_EQ(context->singleInstanceAge, 90);
  EXPECT_EQ(context->settingsDirectory, "PlimServer");
  // Codes 0 and 1 are kept unchanged, but a given 2 is stored as 3, so scopeCode must not be
  // compared with the caller's number.
  for (auto [given, kept] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{2, 3}}) {
    Vosk_ConfigureScope(context, given, "/o=Org/ou=Site");
    EXPECT_EQ(context->scopeCode, kept) << "scope " << given;
  }
  // Detaching with nothing attached still counts as success; only the trace tells of it.
  EXPECT_EQ(Vosk_DetachStore(context), 1);
  EXPECT_NE(newTrace().find("Vosk_DetachStore called when none attached"), std::string::npos);
  Vosk_ConfigureScope(nullptr, 1, "x");
  // Both refusals return 0 and differ only in the trace: the first has no context, the second has
  // a context but no store.
  EXPECT_EQ(Vosk_CompressFolder(nullptr, nullptr, 0, 1), 0);
  EXPECT_EQ(Vosk_CompressFolder(context, nullptr, 0, 1), 0);
  std::string trace = newTrace();
  EXPECT_NE(trace.find("Vosk_ConfigureScope called when context NULL"), std::string::npos);
  EXPECT_NE(trace.find("Vosk_CompressFolder called when context NULL"), std::string::npos);
  EXPECT_NE(trace.find("Vosk_CompressFolder called when no store attached"), std::string::npos);
  Vosk_DestroyContext(&context);
  EXPECT_EQ(context, nullptr);
}

TEST_F(CompressionContextTest, OptionsComeFromTheCentralFileOrTheRegistry) {
  CompressionContext *context = nullptr;
  // A server without a central file: the defaults.
  ASSERT_EQ(Vosk_CreateContext("SRV1", nullptr, &context), 1);
  ServiceCompressFolder(*context).GetCompressionOptions();
  EXPECT_EQ(context->statistics.bannedExtensions, "ZIP,YQK");
  EXPECT_EQ(context->statistics.minimumSizeKB, 0);
  std::filesystem::create_directories(dir_.path() + "/shares/Add-ins/Tessaly");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the options are read again.
  std::ofstream(dir_.path() + "/shares/Add-ins/Tessaly/CompDB.qarv")
      << "[Settings]\nShortFilenames=1\nBannedExtensions=MP3,JPG\nMinSizeToCompress=20\n";
  ServiceCompressFolder(*context).GetCompressionOptions();
  EXPECT_EQ(context->statistics.shortFilenames, 1);
  EXPECT_EQ(context->statistics.bannedExtensions, "MP3,JPG");
  EXPECT_EQ(context->statistics.minimumSizeKB, 20);
  Vosk_DestroyContext(&context);

  // No server: the client extension's keys, Settings before LicenceSettings.
  RegistryKey licence;
  ASSERT_TRUE(licence.CreateUserKey(kClientExtLicenceKey));
  ASSERT_TRUE(licence.SetDWORD(kMinSizeToCompressKey, 7));
  ASSERT_TRUE(licence.SetString(kBannedExtensionsKey, "AVI"));
  RegistryKey settings;
  ASSERT_TRUE(settings.CreateUserKey(kClientExtSettingsKey));
  ASSERT_TRUE(settings.SetString(kBannedExtensionsKey, "MOV"));
  ASSERT_EQ(Vosk_CreateContext(nullptr, nullptr, &context), 1);
  // The lookup falls back value by value, not key by key: MOV from Settings hides AVI, the size 7
  // is found only under the licence key, and shortFilenames, set in neither, becomes 0.
  ServiceCompressFolder(*context).GetCompressionOptions();
  EXPECT_EQ(context->statistics.bannedExtensions, "MOV");
  EXPECT_EQ(context->statistics.minimumSizeKB, 7);
  EXPECT_EQ(context->statistics.shortFilenames, 0);
  Vosk_DestroyContext(&context);
}

TEST_F(CompressionContextTest, AFolderCallIsItsOwnPeriodUnlessStatisticsPersist) {
  addMessage(messageWith("one", {attachment("Report.doc", compressibleText(20000))}));
  addMessage(messageWith("two", {attachment("Notes.txt", compressibleText(20000)),
                                 attachment("pic.yqk", compressibleText(20000))}));
  RecordingRunLog log;
  ASSERT_EQ(compressAlice(0, [&](CompressionContext &c) { c.runLog = &log; }), 1);
  // Exactly two events also shows that a lone folder call does not ask for the initial form. The
  // size is asserted first so that the indexing below stays in range.
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0], "start folder 'Top of Information Store' and subfolders");
  // Three attachments are seen, but pic.yqk has a type banned by default, which leaves two
  // compressed.
  EXPECT_EQ(log.events[1], "final 2 of 3");
  // A lower bound of one rewrite for each of the 3 attachments and 2 messages; folders may add
  // more.
  EXPECT_GE(log.intermediate, 3 + 2) << "the log is rewritten after every item";
  EXPECT_EQ(stats_.messagesSeen, 2);
  EXPECT_GE(stats_.foldersSeen, 2);
  EXPECT_EQ(stats_.storeName, "Alice Able");
}

TEST_F(CompressionContextTest, AStopBeforeAStoreOfARunIsHonouredInThatStore) {
  addMessage(messageWith("one", {attachment("Report.doc", compressibleText(20000))}));
  RecordingRunLog log;
  ComPtr<IMAPISession> session = logon("alice");
  ComPtr<IMsgStore> store = privateStore(session.get());
  ComPtr<IMAPIFolder> top = openTop(store.get());
  CompressionContext *context = nullptr;
  ASSERT_EQ(Vosk_CreateContext("SRV1", nullptr, &context), 1);
  context->runLog = &log;
  Vosk_ConfigureScope(context, 0, "SRV1");
  Vosk_StopCompression(); // left from an earlier run: dropped when this run starts
  ASSERT_EQ(Vosk_InitialiseCompressionLog(context), 1);
  ASSERT_EQ(Vosk_StartPersistCompressionStats(context, "configured mailboxes"), 1);
  // Once the two calls that open the run have returned, the old request is gone, so a flag seen
  // later belongs to this run.
  EXPECT_FALSE(IsEngineAbortRequested());
  Vosk_StopCompression(); // arrives between two stores of this run
  ASSERT_EQ(Vosk_AttachStore(context, session.get(), store.get()), 1);
  // The second request has to survive Vosk_AttachStore, which must not clear the flag, and makes
  // the folder call return 0 before it compresses anything.
  EXPECT_EQ(Vosk_CompressFolder(context, top.get(), 0, 1), 0);
  EXPECT_EQ(context->statistics.aborted, 1);
  EXPECT_EQ(context->statistics.attachmentsCompressed, 0);
  EXPECT_FALSE(IsEngineAbortRequested()) << "the walk clears the flag it stopped for";
  ASSERT_EQ(Vosk_DetachStore(context), 1);
  Vosk_DestroyContext(&context); // still persisting: the final log is written
  // There is no "start folder" entry, because the folder call joined the period already open
  // instead of starting its own.
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"initial", "start configured mailboxes", "final 0 of 0"}));
  EXPECT_FALSE(stored("one").flag.has_value());
  std::string trace = newTrace();
  EXPECT_NE(trace.find("Vosk_StopCompression called - abort previously=0"), std::string::npos);
  EXPECT_NE(trace.find("CompressionIterator::FoundFolder found abort flag TRUE!"),
            std::string::npos);
}

TEST_F(CompressionContextTest, TheServiceIsRegisteredWithTheMapiSubsystem) {
  Vosk_ConfigureAppForMAPI("PlimServer.exe");
  RegistryKey apps;
  ASSERT_TRUE(
      apps.CreateMachineKey("Software\\Microsoft\\Windows Messaging Subsystem\\MSMapiApps"));
  // An empty string instead of the fallback "missing" shows that the value was written, but empty,
  // while the ExchangeMAPI client key did not exist.
  EXPECT_EQ(apps.GetString("PlimServer.exe", "missing"), "");
  RegistryKey client;
  ASSERT_TRUE(client.CreateMachineKey("SOFTWARE\\Clients\\Mail\\ExchangeMAPI"));
  // A second call replaces the earlier empty value now that the client key exists, so registration
  // can be repeated.
  Vosk_ConfigureAppForMAPI("PlimServer.exe");
  EXPECT_EQ(apps.GetString("PlimServer.exe", "missing"), "ExchangeMAPI");
}

} // namespace
