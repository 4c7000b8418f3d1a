// platform/hosts/webmail_host/tests/webmail_host_update_status_test.cpp - the update-status check on the host's pages
//
// The host's own page folders (resources/webmail, as the host serves them) laid out as
// a web-mail installation of a scratch machine root, PnWC_Server registered there by
// its scripts and `PnWC_Server.UpdateStatus` made by its ProgID, as a page makes it:
// its UnpatchedVersions answer for the folders as shipped and changed.

#include "platform/hosts/webmail_host/webmail_host_app.h"

#include "platform/hosts/webmail_host/tests/webmail_host_fixture.h"

#include "webmail/serverobjects/ServerInterface.h"
#include "webmail/serverobjects/UpdateStatus.h"

#include "platform/base/win_error.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/win/machine_root.h"
#include "platform/win/registry.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each test changes state of the whole process, the machine root and COM, so SetUp remembers the
// old root and TearDown puts it back.
class HostPageFolders : public ::testing::Test {
protected:
  void SetUp() override {
    auto dir = platform::win::TempDirectory::create({}, "webstatus");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    root_ = dir_.path() + "/fe1";
    fs::create_directories(root_);
    previousRoot_ = platform::win::machineRoot();
    // The scratch root has to be in place before the server objects are registered, so that the
    // registration and the later lookups use the same root.
    platform::win::setMachineRoot(root_);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Set only once CoInitializeEx has succeeded: TearDown also runs when an assertion stops
    // SetUp, and CoUninitialize must pair with a successful call.
    comStarted_ = true;
    webtest::registerServerObjects(root_, PNWC_SERVER_MODULE);
  }

  void TearDown() override {
    if (comStarted_)
      CoUninitialize();
    platform::win::setMachineRoot(previousRoot_);
  }

  // The installation folder the Exchange setup key names, holding the host's web root.
  std::string installHostPages() {
    const std::string exchange = root_ + "/Exchsrvr";
    // The test calls this once for each case, so what the previous case changed is cleared before
    // the shipped pages are copied again.
    fs::remove_all(exchange);
    fs::create_directories(exchange);
    fs::copy(std::string(PLIM_SOURCE_DIR) + "/resources/webmail", exchange,
             fs::copy_options::recursive);
    HKEY key = nullptr;
    // Opens the key if an earlier call already created it, so repeated installs work.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kExchangeSetupKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value counts the terminating zero, hence the + 1.
    EXPECT_EQ(RegSetValueExA(key, kExchangeServicesValue, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(exchange.c_str()),
                             static_cast<DWORD>(exchange.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    return exchange;
  }

  // Makes a new object for each question and returns its answer as UTF-8. Every step that fails
  // has its own text in parentheses, which equals no wanted answer, so the failed comparison names
  // the step.
  std::string unpatchedVersions() {
    auto clsid = platform::com::classIdOf(kUpdateStatusProgId);
    if (!clsid)
      return "(not registered)";
    platform::com::ComPtr<IUpdateStatus> status;
    HRESULT hr = CoCreateInstance(clsid.value(), nullptr, CLSCTX_INPROC_SERVER, IID_IUpdateStatus,
                                  status.putVoid());
    if (FAILED(hr))
      return "(not made)";
    BSTR text = nullptr;
    hr = status->get_UnpatchedVersions(&text);
    std::string answer = FAILED(hr) || !text ? "(no answer)"
                                             : platform::com::wideToUtf8(platform::com::bstrView(text));
    // The caller owns the returned BSTR; answer already holds its own converted text, and freeing
    // null does nothing.
    SysFreeString(text);
    return answer;
  }

  platform::win::TempDirectory dir_;
  std::string root_;
  std::string previousRoot_;
  bool comStarted_ = false;
};

// The backup file inside a version folder is what marks it as patched. With every backup present
// the answer is "None", otherwise it names the folder lacking one, and without exchweb it is
// "Failed".
TEST_F(HostPageFolders, UnpatchedVersionsAnswersForTheHostsVersionFolders) {
  const std::string shipped = webmail_host::kDefaultVersion;
  const std::string backup = "/controls/ctrl_Message.js_pre_pnowa";
  struct Case {
    const char* what;
    std::function<void(const std::string& exchweb)> change;
    std::string want;
  } cases[] = {
      {"as shipped (with the script's backup)", [](const std::string&) {}, "None"},
      {"none patched", [&](const std::string& exchweb) { fs::remove(exchweb + "/" + shipped + backup); },
       shipped},
      {"one of two patched",
       [&](const std::string& exchweb) {
         // The copy brings the backup along, so it is removed from the copy alone: the shipped
         // folder stays patched and only 6.5.7226.0 is to be named.
         fs::copy(exchweb + "/" + shipped, exchweb + "/6.5.7226.0", fs::copy_options::recursive);
         fs::remove(exchweb + "/6.5.7226.0" + backup);
       },
       "6.5.7226.0"},
      {"no page folders", [](const std::string& exchweb) { fs::remove_all(exchweb); }, "Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string exchweb = installHostPages() + "/exchweb";
    // Checked before the change, because fs::remove does not complain about a missing file and a
    // case could then pass without having changed anything.
    ASSERT_TRUE(fs::exists(exchweb + "/" + shipped + "/controls/style30.css"));
    ASSERT_TRUE(fs::exists(exchweb + "/" + shipped + backup));
    c.change(exchweb);
    EXPECT_EQ(unpatchedVersions(), c.want);
  }
}

} // namespace
