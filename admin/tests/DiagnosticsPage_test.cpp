// admin/tests/DiagnosticsPage_test.cpp - the trace switch and the composite of the traces
//
// The service machine is this one (Settings/VoskServer empty) or BETA: the box writes
// `Trace` under the service's parameters key there and the console's own trace value. The composite
// is built from BETA's logs folder and the console's trace folder and handed to a
// recording opener (the text editor's launcher when it fails); its index, sections, escaping, the ".old" names and the work
// folder left behind are checked on the file itself.

#include "admin/DiagnosticsPage.h"

#include "admin/tests/service_page_fixture.h"

#include "platform/ui/ui_shell.h"
#include "platform/ui/ui_shell_open.h"
#include "platform/base/win_error.h"
#include "platform/win/registry.h"

#include <filesystem>

namespace {

class DiagnosticsPageTest : public ServicePageTest {
protected:
  void SetUp() override {
    ServicePageTest::SetUp();
    logs_ = share_ + "logs/";
    traces_ = top_ + "/console.traces.d";
    std::filesystem::create_directories(traces_);
    app_->WriteProfileString("Settings", "TracePath", (traces_ + "/").c_str());
    platform::ui::setShellOpener(&opener_);
    platform::ui::setShellLauncher(&launcher_);
  }
  void TearDown() override {
    platform::ui::setShellLauncher(nullptr);
    platform::ui::setShellOpener(nullptr);
    ServicePageTest::TearDown();
  }
  std::vector<std::string> leftInTraceFolder() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(traces_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The service's Trace value in the registry of `machine` ("" this one); 98 when its
  // key is missing, 99 when the value is.
  static DWORD serviceTrace(const char* machine) {
    HKEY hive = nullptr, key = nullptr;
    DWORD value = 99, size = sizeof value, type = 0;
    if (RegConnectRegistryA(*machine ? machine : nullptr, HKEY_LOCAL_MACHINE, &hive) != ERROR_SUCCESS)
      return 97;
    if (RegOpenKeyExA(hive, kParameters, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      RegCloseKey(hive);
      return 98;
    }
    RegQueryValueExA(key, "Trace", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    RegCloseKey(hive);
    return value;
  }
  static bool makeParametersKey(const char* machine) {
    HKEY hive = nullptr, key = nullptr;
    if (RegConnectRegistryA(*machine ? machine : nullptr, HKEY_LOCAL_MACHINE, &hive) != ERROR_SUCCESS)
      return false;
    bool made = RegCreateKeyExA(hive, kParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                nullptr) == ERROR_SUCCESS;
    if (made)
      RegCloseKey(key);
    RegCloseKey(hive);
    return made;
  }
  static constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\PlimServer\\Parameters";

  std::string logs_, traces_;
  RecordingOpener opener_;
  RecordingLauncher launcher_;
};

// The service on this machine and on BETA, whose registry the page reaches remotely; the
// other machine's value is never touched.
TEST_F(DiagnosticsPageTest, TheBoxSwitchesTheServicesTraceWhereItRunsAndTheConsoles) {
  struct Case {
    const char* serviceMachine;
    const char* otherMachine;
  };
  for (const Case c : {Case{"", "BETA"}, Case{"BETA", ""}}) {
    SCOPED_TRACE(std::string("service on '") + c.serviceMachine + "'");
    writeFile(share_ + "BxSettings.qarv",
              std::string("[Settings]\r\nVoskServer=") + c.serviceMachine + "\r\n");
    ASSERT_TRUE(makeParametersKey(c.serviceMachine));
    auto& page = own<DiagnosticsPage>();
    HWND hwnd = show(page, DiagnosticsPage::Template());
    HWND box = GetDlgItem(hwnd, IDC_DIAG_SERVICE_TRACE);
    EXPECT_EQ(driver_->text(box), "Enable Plim &Tracing");
    EXPECT_FALSE(driver_->isChecked(box));
    ASSERT_TRUE(driver_->isEnabled(box));
    DWORD other = serviceTrace(c.otherMachine);
    driver_->click(box);
    EXPECT_EQ(serviceTrace(c.serviceMachine), 1u);
    EXPECT_EQ(app_->GetProfileIntA("Settings", "trace", 0), 1u);
    EXPECT_EQ(serviceTrace(c.otherMachine), other);
    driver_->click(box);
    EXPECT_EQ(serviceTrace(c.serviceMachine), 0u);
    EXPECT_EQ(app_->GetProfileIntA("Settings", "trace", 1), 0u);
    // Read-only settings: the box cannot be used.
    app_->m_access.settings = kReadOnly;
    page.OnSetActive();
    EXPECT_FALSE(driver_->isEnabled(box));
    app_->m_access.settings = kReadWrite;
  }
}

TEST_F(DiagnosticsPageTest, AServiceMachineThatCannotBeReachedLeavesTheBoxUntickedAndOff) {
  writeFile(share_ + "BxSettings.qarv", "[Settings]\r\nVoskServer=NOSUCHMACHINE\r\n");
  auto& page = own<DiagnosticsPage>();
  HWND hwnd = show(page, DiagnosticsPage::Template());
  HWND box = GetDlgItem(hwnd, IDC_DIAG_SERVICE_TRACE);
  EXPECT_FALSE(driver_->isChecked(box));
  EXPECT_FALSE(driver_->isEnabled(box));
}

TEST_F(DiagnosticsPageTest, TheCompositeHasItsIndexAndEscapedSectionsAndLeavesNoWorkFolder) {
  writeFile(logs_ + "PlimServiceStartupTrace.log", "starting\n");
  writeFile(logs_ + "PlimServiceTrace.log", "Subject <script>alert(\"x\")</script> & co\n");
  writeFile(logs_ + "PlimServiceTrace_1a.log", "thread one\n");
  writeFile(logs_ + "PlimServiceTrace_2b.log", "thread two\n");
  writeFile(logs_ + "PlimServiceTrace_1a.log.old", "old thread\n");
  writeFile(logs_ + "PlimServiceTrace.log.old", "old service\n");
  writeFile(traces_ + "/trace.log", "console <b>\n");
  auto& page = own<DiagnosticsPage>();
  show(page, DiagnosticsPage::Template());

  std::string composite = page.ViewHtmlTrace("");
  EXPECT_EQ(composite, traces_ + "/PlimServiceTraceCompositelog.htm") << "dots of the folder stay";
  std::string html = readFile(composite);
  // The two thread traces come in the order the folder search gives them.
  size_t one = html.find("thread one"), two = html.find("thread two");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  std::string first = one < two ? "thread one" : "thread two";
  std::string second = one < two ? "thread two" : "thread one";
  EXPECT_EQ(html,
            "<html>\n<a name=\"Top\"></a>\n"
            "<a href=\"#ServiceTrace\">Service Trace</a><br>\n"
            "<a href=\"#ThreadTrace1\">Thread Trace 1</a><br>\n"
            "<a href=\"#ThreadTrace2\">Thread Trace 2</a><br>\n"
            "<a href=\"#AdminTrace\">Admin Trace</a><br>\n"
            "<pre>starting\n</pre><br><a href=\"#Top\">Top</a><br>\n"
            "<a name=\"ServiceTrace\"></a><pre>Subject &lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; "
            "&amp; co\n</pre><br><a href=\"#Top\">Top</a><br>\n"
            "<a name=\"ThreadTrace1\"></a><pre>" + first + "\n</pre><br><a href=\"#Top\">Top</a><br>\n"
            "<a name=\"ThreadTrace2\"></a><pre>" + second + "\n</pre><br><a href=\"#Top\">Top</a><br>\n"
            "<a name=\"AdminTrace\"></a><pre>console &lt;b&gt;\n</pre><br><a href=\"#Top\">Top</a>\n"
            "</html>");
  std::string previous = page.ViewHtmlTrace(".old");
  EXPECT_EQ(previous, traces_ + "/PlimServiceTraceCompositelogold.htm");
  std::string old = readFile(previous);
  EXPECT_NE(old.find("<a name=\"ServiceTrace\"></a><pre>old service"), std::string::npos) << old;
  EXPECT_NE(old.find("<a name=\"ThreadTrace1\"></a><pre>old thread"), std::string::npos) << old;
  EXPECT_EQ(old.find("ThreadTrace2"), std::string::npos) << "only the .old thread traces";

  EXPECT_EQ(opener_.opened, (std::vector<std::string>{composite, previous}));
  EXPECT_TRUE(launcher_.runs.empty());
  // A browser that cannot be started: the text editor gets the page.
  opener_.succeed = false;
  page.ViewHtmlTrace("");
  ASSERT_EQ(launcher_.runs.size(), 1u);
  ASSERT_EQ(launcher_.runs[0].size(), 2u);
  EXPECT_EQ(launcher_.runs[0][1], composite);
  EXPECT_EQ(leftInTraceFolder(), (std::vector<std::string>{"PlimServiceTraceCompositelog.htm",
                                                            "PlimServiceTraceCompositelogold.htm",
                                                            "trace.log"}))
      << "no work folder is left";
}

TEST_F(DiagnosticsPageTest, ThreadTracesAloneMakeNoComposite) {
  writeFile(logs_ + "PlimServiceTrace_1a.log", "thread one\n");
  auto& page = own<DiagnosticsPage>();
  show(page, DiagnosticsPage::Template());
  EXPECT_EQ(page.ViewHtmlTrace(""), "");
  EXPECT_TRUE(opener_.opened.empty());
  EXPECT_TRUE(launcher_.runs.empty());
  EXPECT_TRUE(leftInTraceFolder().empty());
}

} // namespace
