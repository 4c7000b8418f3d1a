// clientext/tests/ClientUiBatchCompression_test.cpp - the batch-compression command on real widgets
//
// The dialog runs over a real store (alice's mailbox, the public folders) through the
// host's callback; the outside compressor is the real VoskCompress beside the test
// program, started at idle priority. The monitor is shown over a log the test changes.

// First: policy's folder-option tag, before common's macro of the same name.
#include "policy/StoreFolderOptions.h"

#include "clientext/BatchCompressionStrings.h"
#include "clientext/CompFromMenuDlg.h"
#include "clientext/CompressorProcess.h"
#include "clientext/MonitorBatchComp.h"
#include "clientext/tests/client_ui_test.h"
#include "clientext/tests/stored_mail.h"

#include "common/BatchCompressorContract.h"
#include "common/ExchangeEntryId.h"
#include "common/ExecutionTrace.h"

#include "platform/hosts/mail_client/mail_client_callback.h"
#include "platform/hosts/mail_client/mail_client_windows.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/ui/ui_help.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_menu_driver.h"
#include "platform/win/file.h"
#include "platform/win/environment.h"
#include "platform/win/file_hold.h"
#include "platform/win/machine_root.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/sync.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform::hosts::mail_client;
using platform::com::ComPtr;
using platform::ui::MenuDriver;

// The key through which the dialog hands a started compressor its parameters, and where the
// process id is recorded. The key below holds the dialog's own remembered choices, so a test can
// check the two separately.
std::string settingsPath() { return std::string(kBatchCompressorKey) + "\\" + kBatchSettingsSubkey; }
std::string dialogPath() { return std::string(kBatchCompressorKey) + "\\" + kBatchDialogSubkey; }

// Returns nothing when the key or the value is missing, when the value is not a DWORD, or when it
// is too long for the four-byte buffer. Tests compare with nullopt to prove that a value was never
// written.
std::optional<DWORD> dwordAt(const std::string &path, const char *name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD value = 0, size = sizeof value, type = 0;
  LONG read = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
  // The key is closed before the result is judged, so the early return below cannot leak the
  // handle.
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || type != REG_DWORD)
    return std::nullopt;
  return value;
}

// Gives the bytes in the same hex form as entryIdHex, so a stored id can be compared directly with
// that of a live object. The two bracketed texts cannot be mistaken for hex and tell a missing key
// from a missing value.
std::string binaryAt(const std::string &path, const char *name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return "<no key>";
  BYTE data[512];
  DWORD size = sizeof data, type = 0;
  LONG read = RegQueryValueExA(key, name, nullptr, &type, data, &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS)
    return "<none>";
  return ExchangeEntryId(size, data).ToHexString().c_str();
}

// Creates the key if it is missing and opens it otherwise, so a test can plant a value before the
// dialog has ever run. A failed assertion leaves only this helper, not the calling test.
void setDwordAt(const std::string &path, const char *name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
  RegCloseKey(key);
}

// Stores the bytes without a terminator; a reader sees exactly bytes.size() of them.
void setBinaryAt(const std::string &path, const char *name, const std::string &bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE *>(bytes.data()),
                 static_cast<DWORD>(bytes.size()));
  RegCloseKey(key);
}

std::string entryIdHex(IMAPIProp *object) {
  LPSPropValue value = nullptr;
  if (FAILED(HrGetOneProp(object, PR_ENTRYID, &value)))
    return "<unread>";
  // The hex text is copied into a std::string before the property's memory is freed on the next
  // line.
  std::string hex = ExchangeEntryId(value->Value.bin.cb, value->Value.bin.lpb).ToHexString().c_str();
  MAPIFreeBuffer(value);
  return hex;
}

// CREATE_ALWAYS empties an existing file, so each call replaces the whole log instead of adding to
// it. The handle is closed before returning because the file is opened without sharing and the
// monitor could not read it meanwhile.
void writeText(const std::string &path, const std::string &text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// What a dialog test does while the dialog shows (the dialog's handle).
using DialogSteps = std::function<void(HWND)>;

// Gives each test a logged-on session for alice, her private store and her Inbox, plus the lock
// and log paths of the compressor. Tests drive the dialog through runDialog and then look at the
// registry, the message boxes or the log. A compressor that may outlive its test belongs in
// started_.
class BatchCommandTest : public ClientUiTest {
protected:
  // The order matters: MAPI is initialised before the stores are built, the default profile is set
  // before any compressor can be started, and the session must exist before the store and the
  // Inbox are opened through it.
  void SetUp() override {
    ClientUiTest::SetUp();
    // The compressor the tests start works on the same machine (registry, temp folder).
    SetEnvironmentVariableA(platform::win::kMachineRootVariable, machine_->root().c_str());
    MAPIInitialize(nullptr);
    stored_mail::buildServerWithUsers({"alice"});
    auto builder = platform::mapi::StoreBuilder::open();
    ASSERT_TRUE(builder.ok());
    // Gives the tests a public store beside alice's private one, for the cases where the dialog is
    // opened over public folders.
    ASSERT_EQ(builder->addPublicStore("SRV1"), S_OK);
    // The compressor works through the user's default profile.
    ComPtr<IProfAdmin> admin;
    ASSERT_EQ(MAPIAdminProfiles(0, admin.put()), S_OK);
    ASSERT_EQ(admin->SetDefaultProfile(const_cast<LPSTR>("alice"), 0), S_OK);
    ASSERT_EQ(MAPILogonEx(0, const_cast<LPSTR>("alice"), nullptr, MAPI_EXTENDED | MAPI_NEW_SESSION,
                          session_.put()),
              S_OK);
    ASSERT_EQ(HrOpenExchangePrivateStore(session_.get(), store_.put()), S_OK);
    ULONG size = 0;
    LPENTRYID id = nullptr;
    // Asks the store for the folder that receives ordinary mail, so the Inbox is found without
    // relying on its display name.
    ASSERT_EQ(store_->GetReceiveFolder(const_cast<LPSTR>("IPM.Note"), 0, &size, &id, nullptr),
              S_OK);
    ULONG type = 0;
    ASSERT_EQ(store_->OpenEntry(size, id, &IID_IMAPIFolder, MAPI_MODIFY, &type,
                                reinterpret_cast<LPUNKNOWN *>(inbox_.put())),
              S_OK);
    MAPIFreeBuffer(id);
    // With EXE output allowed the dialog shows its Type choice; a test that needs it hidden sets 0
    // itself.
    setUser("AllowUseExe", 1);
    lockPath_ = CompressorLockPath();
    logPath_ = CompressorLogPath();
  }
  // Compressors are ended first because they work on the same stores and registry. The folder and
  // the store are released before the session logs off, and everything is released before MAPI is
  // shut down.
  void TearDown() override {
    for (HANDLE process : started_) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, 5000);
      CloseHandle(process);
    }
    inbox_.reset();
    store_.reset();
    // The session is empty when SetUp failed before the logon, and TearDown still runs in that
    // case.
    if (session_)
      session_->Logoff(0, 0, 0);
    session_.reset();
    MAPIUninitialize();
    // A null value removes the variable, so processes started by later tests do not inherit the
    // root of this test's machine.
    SetEnvironmentVariableA(platform::win::kMachineRootVariable, nullptr);
    ClientUiTest::TearDown();
  }

  // The dialog over `store` and `folder` as the client window's, run modally with `steps`.
  void runDialog(IMsgStore *store, IMAPIProp *folder, const DialogSteps &steps) {
    // The callback stands in for the client window and supplies the session, store and folder the
    // command works on. Either of the last two may be null, which the enabling test uses.
    CallbackSetup setup;
    setup.session = ComPtr<IMAPISession>(session_.get());
    setup.store = ComPtr<IMsgStore>(store);
    setup.object = ComPtr<IMAPIProp>(folder);
    auto callback = platform::com::makeObject<MailClientCallback>(std::move(setup));
    bool ran = false;
    // The steps are registered before DoModal because that call does not return until the dialog
    // closes.
    driver().whenDialogShows([&](HWND dialog) {
      ran = true;
      steps(dialog);
      // Steps may have closed the dialog themselves; otherwise it is ended with Done, so that
      // DoModal returns IDOK as expected below.
      if (IsWindow(dialog))
        driver().click(dialog, IDOK);
    });
    CompFromMenuDlg dialog(callback.get());
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // Without this check a dialog that never showed would let all expectations inside the steps
    // pass unnoticed.
    EXPECT_TRUE(ran);
  }

  std::vector<std::string> boxTexts() const {
    std::vector<std::string> texts;
    for (const auto &box : boxes_.boxes())
      texts.push_back(box.text);
    return texts;
  }

  // Waits for the compressor whose id StartCompressionApp stored to end.
  bool waitForCompressorEnd() {
    // Returns false if a compressor is still running when the time limit is reached, so callers
    // must check the result.
    return driver().waitFor([] { return !IsCompressorRunning(); }, 30000);
  }

  // Writes the folder's batch-compression option directly through the store, without the dialog,
  // so a test can fix the starting state and then check what the dialog makes of it.
  void setInclude(IMAPIFolder *folder, BOOL include) {
    StoreContext *context = nullptr;
    Vosk_CreateContext("test", "", &context);
    Vosk_AttachStore(context, session_.get(), store_.get());
    CompressFolderOptions options;
    // The options are read first and only entry 0 is changed, so the folder's other options are
    // written back as they were.
    ASSERT_TRUE(Vosk_GetFolderOptions(context, folder, &options));
    options.Options[0] = include;
    ASSERT_TRUE(Vosk_SetFolderOptions(context, folder, options));
    Vosk_DestroyContext(&context);
  }

  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
  ComPtr<IMAPIFolder> inbox_;
  // Handles of compressors a test leaves running. TearDown terminates the processes and closes the
  // handles, so a test must not close one after adding it.
  std::vector<HANDLE> started_;
  std::string lockPath_;
  std::string logPath_;
};

// ---------------------------------------------------------------------------------
// Enabling

TEST_F(BatchCommandTest, ControlsAreEnabledByTheFolderTheStoreAndTheSettings) {
  // The public store is found by its provider's identifier, since the fixture opens only the
  // private one.
  ComPtr<IMsgStore> publicStore;
  ASSERT_EQ(HrOpenExchangeStoreByProvider(session_.get(),
                                          reinterpret_cast<const BYTE *>(pbExchangeProviderPublicGuid),
                                          publicStore.put()),
            S_OK);
  ComPtr<IMAPIFolder> publicRoot;
  ASSERT_EQ(HrOpenExchangePublicFolders(publicStore.get(), publicRoot.put()), S_OK);

  enum Store { Private, Public, None };
  // The booleans are the expected state of each control. Type depends only on AllowUseExe.
  // Starting on this folder and the include box need a folder that may be changed, starting on the
  // tree needs a private store, and starting on all folders stays possible in every row.
  struct Case {
    const char *name;
    int allowUseExe;
    Store store;
    bool folder; // the Inbox (private) or the public root; false: none
    bool typeShown, startFolder, include, startTree, startAll;
    const char *message;
  } cases[] = {
      {"own inbox", 1, Private, true, true, true, true, true, true, ""},
      {"own inbox, no EXE allowed", 0, Private, true, false, true, true, true, true, ""},
      {"no folder to read", 1, Private, false, true, false, false, true, true,
       "You are not allowed to read this folder"},
      // The root of the public folders is not alice's to change.
      {"public folders", 1, Public, true, true, false, false, false, true,
       "You cannot compress public folders"},
      {"a store whose mask cannot be read counts as public", 1, None, false, true, false, false,
       false, true, "You cannot compress public folders"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setUser("AllowUseExe", c.allowUseExe);
    // Store None passes a null pointer, which leaves the dialog no support mask to read.
    IMsgStore *store = c.store == Private ? store_.get()
                       : c.store == Public ? publicStore.get()
                                           : nullptr;
    IMAPIProp *folder = !c.folder ? nullptr
                        : c.store == Public ? static_cast<IMAPIProp *>(publicRoot.get())
                                            : static_cast<IMAPIProp *>(inbox_.get());
    runDialog(store, folder, [&](HWND dialog) {
      for (int id : {IDC_BATCH_TYPE_GROUP, IDC_BATCH_ZIP, IDC_BATCH_EXE})
        EXPECT_EQ(driver().isVisible(GetDlgItem(dialog, id)), c.typeShown) << id;
      EXPECT_EQ(driver().isEnabled(GetDlgItem(dialog, IDC_BATCH_START_FOLDER)), c.startFolder);
      EXPECT_EQ(driver().isEnabled(GetDlgItem(dialog, IDC_BATCH_INCLUDE)), c.include);
      EXPECT_EQ(driver().isEnabled(GetDlgItem(dialog, IDC_BATCH_START_TREE)), c.startTree);
      EXPECT_EQ(driver().isEnabled(GetDlgItem(dialog, IDC_BATCH_START_ALL)), c.startAll);
      EXPECT_EQ(driver().text(GetDlgItem(dialog, IDC_BATCH_MESSAGE)), c.message);
      // The status has not been looked up yet when the dialog opens; it changes from "Unknown" at
      // the first tick of the status timer.
      EXPECT_EQ(driver().text(GetDlgItem(dialog, IDC_BATCH_STATUS)), "Unknown");
    });
  }
}

// Help opens the batch-compression topic; with tracing at level 4 the dialog's reading of
// the store's and the folder's properties is written out, each by its published name.
TEST_F(BatchCommandTest, HelpOpensTheBatchTopicAndThePropertyReadsAreTraced) {
  RecordingHelp help;
  // The launcher points at a local object, so it is set back to null below before that object goes
  // out of scope.
  platform::ui::setHelpLauncher(&help);
  std::string traced = machine_->root() + "/batch.log";
  // Tracing starts before the dialog is created because the store and folder properties are read
  // while it opens.
  SetTraceMode("flushed", 4, traced.c_str());
  runDialog(store_.get(), inbox_.get(),
            [&](HWND dialog) { EXPECT_TRUE(driver().click(dialog, IDC_BATCH_HELP)); });
  // Tracing is switched off before the file is read, so nothing more is added to it and later
  // tests do not trace into this machine's folder.
  SetTraceMode("none", 3, "");
  platform::ui::setHelpLauncher(nullptr);
  ASSERT_EQ(help.opened.size(), 1u);
  EXPECT_EQ(help.opened[0], platform::ui::helpTopicPath(GetClientExtApp().m_helpFile,
                                                        "a6batchcompression.htm"));
  std::ifstream in(traced);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Only fixed parts of the lines are searched for, since the property values and the path of the
  // help file differ between runs.
  for (const char *line : {", GETTING 1 properties", "MAPI:Get was successful",
                           "MAPI:Prop 0 tag ' PR_STORE_SUPPORT_MASK ' type LONG value ",
                           "MAPI:Prop 0 tag ' PR_ACCESS ' type LONG value ",
                           "Request help cmd=1 id=10002 from '"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// The test process takes the compressor's lock itself, so both states can be shown without
// starting a program. The timer is fired by hand to avoid waiting for real ticks.
TEST_F(BatchCommandTest, TheStatusLineFollowsTheCompressorsLock) {
  runDialog(store_.get(), inbox_.get(), [&](HWND dialog) {
    HWND status = GetDlgItem(dialog, IDC_BATCH_STATUS);
    ASSERT_TRUE(driver().fireTimer(dialog, kBatchStatusTimer));
    EXPECT_EQ(driver().text(status), "Not running");
    {
      auto hold = platform::win::ExclusiveFileHold::take(lockPath_, true);
      ASSERT_TRUE(hold);
      ASSERT_TRUE(driver().fireTimer(dialog, kBatchStatusTimer));
      EXPECT_EQ(driver().text(status), "Running");
      // Every start is refused while one runs.
      for (int id : {IDC_BATCH_START_FOLDER, IDC_BATCH_START_TREE, IDC_BATCH_START_ALL})
        driver().click(dialog, id);
    }
    // The lock file stays behind, held by nobody: not running.
    ASSERT_TRUE(driver().fireTimer(dialog, kBatchStatusTimer));
    EXPECT_EQ(driver().text(status), "Not running");
  });
  const std::string running = "There is already a compression task running - you must wait for "
                              "it to finish before starting another";
  // One box for each of the three start buttons, and none from the timer ticks.
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{running, running, running}));
  EXPECT_EQ(binaryAt(settingsPath(), kBatchAllValue), "<no key>"); // nothing was started
}

// ---------------------------------------------------------------------------------
// Starts and the registry contract

TEST_F(BatchCommandTest, StartsHandTheCompressorItsParametersThroughTheRegistry) {
  // The ids are read from the live objects, so the registry and the log are checked against the
  // real folder and store and not against fixed bytes.
  const std::string inboxId = entryIdHex(inbox_.get());
  const std::string storeId = entryIdHex(store_.get());
  // exe and alert are the choices made in the dialog; all, hierarchy, useExe and silent are the
  // numbers expected in the registry. idsWritten is false where the store and folder ids must be
  // left as they were.
  struct Case {
    const char *name;
    int button;
    int allowUseExe;
    bool exe, alert;
    DWORD all, hierarchy, useExe, silent;
    bool idsWritten;
  } cases[] = {
      {"this folder", IDC_BATCH_START_FOLDER, 1, false, false, 0, 0, 0, 1, true},
      {"with subfolders, EXE", IDC_BATCH_START_TREE, 1, true, false, 0, 1, 1, 1, true},
      {"all folders keep the ids there", IDC_BATCH_START_ALL, 1, true, false, 1, 0, 1, 1, false},
      {"EXE not allowed gives ZIP whatever Type says", IDC_BATCH_START_TREE, 0, true, false, 0, 1,
       0, 1, true},
  };
  // A folder whose option is off refuses a start with a message, so the option is turned on for
  // all cases here.
  setInclude(inbox_.get(), TRUE);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setUser("AllowUseExe", c.allowUseExe);
    // Type is planted in the registry before the dialog opens and read from there, which also
    // works in the last case, where the Type buttons are hidden.
    setDwordAt(dialogPath(), kBatchTypeValue, c.exe ? 1 : 0);
    // Recognisable bytes are put in place of the ids. After a start on all folders they must still
    // be there; after the other starts they must have been replaced.
    setBinaryAt(settingsPath(), kBatchStoreValue, "earlier");
    setBinaryAt(settingsPath(), kBatchFolderValue, "earlier");
    // The log of the previous case already contains the finished line, and the wait below would
    // match it at once if the file were kept.
    DeleteFileA(logPath_.c_str());
    runDialog(store_.get(), inbox_.get(), [&](HWND dialog) {
      // A click toggles the box, so it is clicked only when its state differs from the wanted one.
      // Without the alert the compressor runs silently and ends by itself, which the wait at the
      // end of each case needs.
      if (driver().isChecked(GetDlgItem(dialog, IDC_BATCH_ALERT)) != c.alert)
        driver().click(dialog, IDC_BATCH_ALERT);
      ASSERT_TRUE(driver().click(dialog, c.button));
      EXPECT_TRUE(IsWindow(dialog)); // the dialog stays open after a start
    });
    // In the tree case the values are All 0, Hierarchy 1, UseExe 1 and Silent 1. In the last case
    // Type still says EXE, but AllowUseExe 0 turns UseExe into 0.
    EXPECT_EQ(dwordAt(settingsPath(), kBatchAllValue), c.all);
    EXPECT_EQ(dwordAt(settingsPath(), kBatchHierarchyValue), c.hierarchy);
    EXPECT_EQ(dwordAt(settingsPath(), kBatchUseExeValue), c.useExe);
    EXPECT_EQ(dwordAt(settingsPath(), kBatchSilentValue), c.silent);
    // "earlier" has 7 bytes; going through the same hex conversion makes it comparable with what
    // binaryAt returns.
    std::string earlier = ExchangeEntryId(7, reinterpret_cast<const BYTE *>("earlier"))
                              .ToHexString()
                              .c_str();
    EXPECT_EQ(binaryAt(settingsPath(), kBatchStoreValue), c.idsWritten ? storeId : earlier);
    EXPECT_EQ(binaryAt(settingsPath(), kBatchFolderValue), c.idsWritten ? inboxId : earlier);
    auto pid = dwordAt(settingsPath(), kBatchProcessIdValue);
    ASSERT_TRUE(pid);
    // The thread id value carries the same number as the process id value.
    EXPECT_EQ(dwordAt(settingsPath(), kBatchThreadIdValue), pid);
    // Done kept the choices for the next time.
    EXPECT_EQ(dwordAt(dialogPath(), kBatchSilentValue), c.alert ? 0u : 1u);
    // The compressor read what it was given and ran to its end.
    ASSERT_TRUE(driver().waitFor(
        [&] {
          std::string log = MonitorBatchComp::LogText(logPath_);
          return log.find("Batch compression finished") != std::string::npos;
        },
        30000))
        << MonitorBatchComp::LogText(logPath_);
    // The monitor's pieces joined again (a long line is cut every 99 characters).
    std::string log = MonitorBatchComp::LogText(logPath_);
    // An entry id can be longer than one piece of the monitor's text, so the line breaks are
    // removed before searching or the id could be split in two.
    for (size_t at; (at = log.find("\r\n")) != std::string::npos;)
      log.erase(at, 2);
    EXPECT_NE(log.find(c.all ? "Target: every private folder"
                             : "Target: folder " + inboxId + " of store " + storeId),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("and its subfolders") != std::string::npos, c.hierarchy == 1) << log;
    EXPECT_NE(log.find(c.useExe ? "Output: self-extracting" : "Output: ZIP"), std::string::npos);
    // The next case would be refused while this compressor still holds its lock, and the finished
    // line is written before the process ends.
    ASSERT_TRUE(waitForCompressorEnd());
  }
  // The text after << is evaluated only when the expectation fails, that is when there is at least
  // one box, so front() is not called on an empty list.
  EXPECT_TRUE(boxTexts().empty()) << boxTexts().front();
}

// The start is tried while the box is still clear and must be refused with a message. The box is
// ticked afterwards, and the new option must be in the store once the dialog has closed.
TEST_F(BatchCommandTest, AFolderLeftOutOfBatchCompressionIsNotStartedOn) {
  setInclude(inbox_.get(), FALSE);
  runDialog(store_.get(), inbox_.get(), [&](HWND dialog) {
    EXPECT_FALSE(driver().isChecked(GetDlgItem(dialog, IDC_BATCH_INCLUDE)));
    driver().click(dialog, IDC_BATCH_START_FOLDER);
    // The box writes the folder's option at once, and the start then goes ahead.
    driver().click(dialog, IDC_BATCH_INCLUDE);
  });
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{"The current folder has batch compression "
                                                  "disabled, so you can't compress it"}));
  // A refused start writes no parameters, so the value is still missing.
  EXPECT_EQ(dwordAt(settingsPath(), kBatchAllValue), std::nullopt);
  // The option is read back through a context of its own, which shows that the click reached the
  // store and not just the widget.
  StoreContext *context = nullptr;
  Vosk_CreateContext("test", "", &context);
  Vosk_AttachStore(context, session_.get(), store_.get());
  CompressFolderOptions options;
  ASSERT_TRUE(Vosk_GetFolderOptions(context, inbox_.get(), &options));
  EXPECT_TRUE(options.Options[0]);
  Vosk_DestroyContext(&context);
}

TEST_F(BatchCommandTest, AProgramThatCannotStartIsReportedWithItsError) {
  // The application object is shared by all tests, so its install folder is kept and put back
  // before anything is checked. Left changed, it would make every later start fail.
  std::string kept = GetClientExtApp().m_installFolder;
  GetClientExtApp().m_installFolder = machine_->root() + "/nowhere";
  runDialog(store_.get(), inbox_.get(),
            [&](HWND dialog) { driver().click(dialog, IDC_BATCH_START_ALL); });
  GetClientExtApp().m_installFolder = kept;
  // Error 2 is the Windows code for a file that was not found, here the program in a folder that
  // does not exist.
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{"Failed to start compressor - error 2"}));
  // The parameters written before the failure stay; no process id was recorded.
  EXPECT_EQ(dwordAt(settingsPath(), kBatchAllValue), 1u);
  EXPECT_EQ(dwordAt(settingsPath(), kBatchProcessIdValue), std::nullopt);
}

// The first dialog ends with Done and must write both choices. The second must open with them, and
// leaving it with Escape must not store the change made there.
TEST_F(BatchCommandTest, DoneKeepsTheChoicesAndCancelWritesNothing) {
  runDialog(store_.get(), inbox_.get(), [&](HWND dialog) {
    EXPECT_TRUE(driver().isChecked(GetDlgItem(dialog, IDC_BATCH_ZIP))); // Type 0 by default
    EXPECT_FALSE(driver().isChecked(GetDlgItem(dialog, IDC_BATCH_ALERT))); // Silent 1
    driver().click(dialog, IDC_BATCH_EXE);
    driver().click(dialog, IDC_BATCH_ALERT);
  });
  EXPECT_EQ(dwordAt(dialogPath(), kBatchTypeValue), 1u);
  EXPECT_EQ(dwordAt(dialogPath(), kBatchSilentValue), 0u);

  // The callback is built here because runDialog expects the dialog to end with IDOK, while this
  // one is cancelled.
  CallbackSetup setup;
  setup.session = ComPtr<IMAPISession>(session_.get());
  setup.store = ComPtr<IMsgStore>(store_.get());
  setup.object = ComPtr<IMAPIProp>(inbox_.get());
  auto callback = platform::com::makeObject<MailClientCallback>(std::move(setup));
  driver().whenDialogShows([&](HWND dialog) {
    EXPECT_TRUE(driver().isChecked(GetDlgItem(dialog, IDC_BATCH_EXE)));
    EXPECT_TRUE(driver().isChecked(GetDlgItem(dialog, IDC_BATCH_ALERT)));
    driver().click(dialog, IDC_BATCH_ZIP);
    driver().pressKey(dialog, platform::ui::TestKey::Escape);
  });
  CompFromMenuDlg dialog(callback.get());
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  // ZIP was chosen before Escape, which would have stored 0; the 1 from the first dialog is still
  // there.
  EXPECT_EQ(dwordAt(dialogPath(), kBatchTypeValue), 1u);
}

// ---------------------------------------------------------------------------------
// The compressor's lock and priority

TEST_F(BatchCommandTest, TheCompressorHoldsItsLockAtIdlePriorityAndASecondOneStepsBack) {
  // Not silent: the first one waits at its alert, holding the lock.
  ASSERT_EQ(StartCompressionApp(nullptr, nullptr, TRUE, FALSE, FALSE, FALSE), 1);
  // The process id in the registry is the only link to the started program, since
  // StartCompressionApp returns just its success.
  auto pid = dwordAt(settingsPath(), kBatchProcessIdValue);
  ASSERT_TRUE(pid);
  HANDLE first = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, *pid);
  ASSERT_NE(first, nullptr);
  // Handed to the fixture at once, so the compressor is ended even if a later assertion leaves the
  // test early.
  started_.push_back(first);
  EXPECT_EQ(GetPriorityClass(first), static_cast<DWORD>(IDLE_PRIORITY_CLASS));
  // Waits until the first compressor has written its last line, so the log no longer changes and
  // can be compared after the second one has run.
  ASSERT_TRUE(driver().waitFor(
      [&] {
        return MonitorBatchComp::LogText(logPath_).find("Batch compression finished") !=
               std::string::npos;
      },
      30000));
  std::string firstLog = MonitorBatchComp::LogText(logPath_);

  // A second compressor finds the lock held, steps back and leaves the log alone.
  platform::win::ProcessStart second;
  // The second compressor is started directly and not through StartCompressionApp, so it is the
  // program's own check of the lock that is tested here.
  second.arguments = {CompressorProgramPath()};
  auto outcome = platform::win::runProcess(second, 30000);
  ASSERT_TRUE(outcome);
  // Exit code 2 is how a compressor reports that another one holds the lock.
  EXPECT_EQ(outcome->exitCode, 2u);
  EXPECT_EQ(MonitorBatchComp::LogText(logPath_), firstLog);
  EXPECT_TRUE(IsCompressorRunning());
  // The first process must have survived the second: a process that has not ended reports
  // STILL_ACTIVE as its exit code.
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(first, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

  // However it ends, its lock goes with it; the file stays behind and counts for nothing.
  TerminateProcess(first, 1);
  // TerminateProcess only asks for the end, so the test waits for the process to be gone before it
  // looks at the lock.
  ASSERT_EQ(WaitForSingleObject(first, 5000), WAIT_OBJECT_0);
  EXPECT_FALSE(IsCompressorRunning());
  // The file is still there while IsCompressorRunning says no, so a running compressor must be
  // recognised by the hold on the file and not by its existence.
  EXPECT_NE(GetFileAttributesA(lockPath_.c_str()), INVALID_FILE_ATTRIBUTES);
}

// ---------------------------------------------------------------------------------
// The monitor

TEST_F(BatchCommandTest, TheMonitorShowsEachChangeOfTheLogTwiceThenWaits) {
  // With no log file yet the monitor's text is a fixed sentence and not an empty string.
  EXPECT_EQ(MonitorBatchComp::LogText(logPath_), "No compression has been started");
  // Pieces of at most 99 characters.
  writeText(logPath_, std::string(250, 'a') + "\r\nshort\r\n");
  // The line of 250 letters is cut into 99, 99 and 52, each ended by a line break. A line under
  // the limit such as "short" passes through unchanged.
  EXPECT_EQ(MonitorBatchComp::LogText(logPath_), std::string(99, 'a') + "\r\n" +
                                                     std::string(99, 'a') + "\r\n" +
                                                     std::string(52, 'a') + "\r\nshort\r\n");

  writeText(logPath_, "Batch compression started\r\n");
  bool shown = false;
  driver().whenDialogShows([&](HWND monitor) {
    shown = true;
    HWND text = GetDlgItem(monitor, IDC_MONITOR_LOG);
    EXPECT_EQ(driver().text(text), "Batch compression started\r\n"); // shown at once
    // The same time again: shown once more, then not until it changes.
    SetWindowTextA(text, "marker");
    // The control was overwritten with "marker", so finding the log text again proves that this
    // tick wrote it and that the text was not simply left over.
    driver().fireTimer(monitor, kMonitorTimer);
    EXPECT_EQ(driver().text(text), "Batch compression started\r\n");
    SetWindowTextA(text, "marker");
    // The log has now been shown twice with the same file time, so this tick must leave the marker
    // alone.
    driver().fireTimer(monitor, kMonitorTimer);
    EXPECT_EQ(driver().text(text), "marker");
    // The log grows while the monitor shows it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The pause before this write gives the file a later time, which is what makes the monitor
    // read it again.
    writeText(logPath_, "Batch compression started\r\nFolder Inbox\r\n");
    driver().fireTimer(monitor, kMonitorTimer);
    EXPECT_EQ(driver().text(text), "Batch compression started\r\nFolder Inbox\r\n");
    // Too short a text leaves the control as it was.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The text is just four characters with its line break. The file time is new, but the text on
    // show must stay.
    writeText(logPath_, "ab\r\n");
    driver().fireTimer(monitor, kMonitorTimer);
    EXPECT_EQ(driver().text(text), "Batch compression started\r\nFolder Inbox\r\n");
    // Closes the monitor, so that the modal call below returns.
    driver().click(monitor, IDOK);
  });
  MonitorBatchComp monitor;
  EXPECT_EQ(monitor.DoModal(nullptr), IDOK);
  // The expectations above run inside the callback, so this shows that they ran at all.
  EXPECT_TRUE(shown);
}

// ---------------------------------------------------------------------------------
// The command in the client's Tools menu

TEST_F(BatchCommandTest, TheToolsMenuCommandOpensTheDialogAndShowsItsStatusText) {
  // Collects what the host reports, to be printed when opening the windows or the dialog fails.
  std::ostringstream report;
  {
    MailClientHost host(HostOptions{}, report);
    // The extension is linked into the test program, so the host is given its entry point directly
    // and does not load a library.
    LoadedExtension linked;
    linked.entry.valueName = "Plim Compression";
    linked.create = &ExchEntryPoint;
    host.addLinkedExtension(linked);
    MailClientWindows windows(host, "alice", machine_->root());
    ASSERT_EQ(windows.open(), S_OK) << report.str();
    HWND main = windows.mainWindow();
    platform::ui::MenuDriver menus;
    MenuDriver::Item item = {};
    HMENU bar = GetMenu(main);
    ASSERT_NE(bar, nullptr);
    // Menu positions count from 0, so 1 is the second menu of the bar, and the command at position
    // 2 is the third entry of Tools.
    HMENU tools = GetSubMenu(bar, 1);
    ASSERT_EQ(GetMenuItemCount(tools), 3); // the client's command, a separator, ours
    UINT command = GetMenuItemID(tools, 2);
    item = menus.item(main, command);
    EXPECT_EQ(item.text, "Batch Compression");
    EXPECT_TRUE(item.enabled);

    // Hovering highlights the command without choosing it, which is when the client shows its help
    // text in the status bar.
    ASSERT_TRUE(menus.hover(main, {"Tools", "Batch Compression"}));
    EXPECT_EQ(driver().text(GetDlgItem(main, kMailStatus)), "Start or monitor Batch Compression");
    // The menu opened by hovering is closed first, so the click below starts from a closed menu
    // bar.
    menus.closeAll();

    bool opened = false;
    // Registered before the click because the command runs the dialog modally: the click returns
    // only after this step has closed it with Done.
    driver().whenDialogShows([&](HWND dialog) {
      opened = true;
      EXPECT_EQ(driver().text(dialog), "Batch Compression");
      driver().click(dialog, IDOK);
    });
    ASSERT_TRUE(menus.click(main, {"Tools", "Batch Compression"}));
    EXPECT_TRUE(opened) << report.str();
  }
}

} // namespace
