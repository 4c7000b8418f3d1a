// gateway/config/snapin/integration/SnapinPostfix_test.cpp - the pages steer the running gateway
//
// A private Postfix with the SMTP host as its milter and PlimGateway bound to virtual
// server 1 by the binding program's operations, as the gateway demo starts it. The
// management-console host opens the server's sheet with PnGateSnap loaded through its
// registration; what an administrator changes there decides how the next message goes.

#include "gateway/config/GatewaySettings.h"
#include "gateway/config/PlimGateConfig.h"
#include "gateway/config/snapin/PnGateSnapIds.h"

#include "gateway/sink/EventSink.h"
#include "gateway/sink/GatewayNodes.h"
#include "gateway/sink/tests/gateway_messages.h"

#include "platform/com/activation.h"
#include "platform/hosts/management_console/console_host.h"
#include "platform/hosts/smtp_host/postfix/postfix_fixture.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/machine_root.h"
#include "platform/win/system_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

namespace console = platform::hosts::console;
using gwtest::mimeMessage;
using postfix_fixture::Scene;
using postfix_fixture::SmtpSender;

// Sends mail through a Postfix scene and checks that what is set in the property sheet changes
// what arrives. SetUp creates the scene, stores the settings of server 1, registers the snap-in
// and starts the host last; TearDown closes the sheet and stops the host before COM, the driver
// and the scene go. The test sends messages, works the outbound page and its nested dialogs
// through the driver, then sends again and compares attachment names. The stamp tells whether a
// save wrote anything.
constexpr auto kDeliveryTimeout = std::chrono::seconds(120);
// In example.com, which SetUp stores as the internal domain, while the recipient's example.org is
// not listed there: the messages therefore go by the outbound settings.
const char *const kSender = "alice@example.com";

class SnapinPostfix : public ::testing::Test {
protected:
  void SetUp() override {
    GatewayLibraryStart(); // the ZIP kit, for reading what arrived
    postfix_fixture::Paths paths{
        POSTFIX_INSTANCE_SCRIPT, SMTP_HOST, {CDOSYS_MODULE, SEOS_MODULE, PLIM_GATEWAY_MODULE}};
    auto created = Scene::create(paths);
    ASSERT_TRUE(created) << created.detail();
    scene_ = std::move(created).value();
    // Comes before the binding and the settings, which are to land under the scene's root.
    platform::win::setMachineRoot(scene_->machineRoot());
    ASSERT_EQ(SetMetabaseProperties(1), S_OK);
    ASSERT_EQ(SaveGatewaySettings(platform::win::computerName(), "1",
                                  {{kNodeInternalDomains, "example.com"},
                                   {kNodeProcessingOutbound, "1"},
                                   {kNodeMinSizeOutbound, "1"}}),
              S_OK);
    driver_ = std::make_unique<platform::ui::TestDriver>();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ASSERT_EQ(console::registerServerLibrary(PNGATESNAP_MODULE, false), S_OK);
    // Started after the settings are stored, so the host finds them from its first message on.
    ASSERT_TRUE(scene_->startHost().ok());
  }
  void TearDown() override {
    if (sheet_)
      DestroyWindow(sheet_);
    // A failed ASSERT in SetUp still leads here, possibly before scene_ was set, so the pointer is
    // checked first.
    if (scene_ && scene_->hostRunning()) {
      EXPECT_TRUE(scene_->stopHost().ok());
    }
    CoUninitialize();
    driver_.reset();
    scene_.reset();
  }

  // The attachments' names of what arrived for one message to bob@example.org.
  std::vector<std::string> send(const std::string &subject) {
    // Two attachments, so that one message shows both outcomes: the .txt may be compressed while
    // the .jpg is left alone.
    std::string message =
        mimeMessage({{"report.txt", gwtest::randomText(40000, 7), "text/plain"},
                     {"photo.jpg", gwtest::randomText(40000, 8), "image/jpeg"}},
                    "Alice <alice@example.com>", subject);
    auto sender = SmtpSender::connect(scene_->smtpPort());
    EXPECT_TRUE(sender.ok()) << sender.detail();
    // Without a connection there is nothing to wait for; returning here saves the 120 seconds of
    // the delivery timeout.
    if (!sender)
      return {};
    EXPECT_TRUE(sender->send(kSender, {"bob@example.org"}, message).ok());
    sender->quit();
    auto files = scene_->waitForDelivery(1, kDeliveryTimeout);
    EXPECT_EQ(files.size(), 1u) << "see " << scene_->hostLog();
    std::vector<std::string> names;
    if (!files.empty())
      for (const auto &part : gwtest::attachmentsOf(postfix_fixture::readFile(files[0])))
        names.push_back(part.name);
    // Emptied because the next call waits for one file again and would otherwise find this one.
    scene_->clearInbox();
    std::sort(names.begin(), names.end()); // the sink may put a rewritten part last
    return names;
  }
  std::string stamp() {
    std::string value;
    (void)ReadGatewayProperty(platform::win::computerName(), "1", kNodeUSN, value);
    return value;
  }

  std::unique_ptr<Scene> scene_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
  HWND sheet_ = nullptr;
};

TEST_F(SnapinPostfix, RulesChangedInThePagesSteerTheNextMessage) {
  send("first"); // a new sink lets its first message of a direction go by
  EXPECT_EQ(send("before"), (std::vector<std::string>{"photo.jpg", "report.txt"}))
      << "no rule yet: the default is no action";

  std::vector<std::string> problems;
  sheet_ = console::openProperties(platform::win::computerName(), {"1", "Gateway"}, nullptr,
                                   &problems);
  ASSERT_NE(sheet_, nullptr);
  ASSERT_TRUE(problems.empty()) << (problems.empty() ? "" : problems.front());
  ASSERT_TRUE(driver_->selectPage(sheet_, 3)); // General, main, inbound, outbound
  // The sheet hands out the window of the page selected just before, so the order of these two
  // steps matters.
  HWND outbound = reinterpret_cast<HWND>(SendMessageA(sheet_, PSM_GETCURRENTPAGEHWND, 0, 0));
  // Both handlers are set before the click that opens their dialog, because such a click returns
  // only after the modal dialog has closed. The inner handler is set while the rules dialog is up,
  // ready for the rule dialog that IDC_SMART_NEW opens.
  driver_->whenDialogShows([&](HWND smart) {
    driver_->whenDialogShows([&](HWND rule) {
      driver_->type(GetDlgItem(rule, IDC_RULE_TEXT), "example.org");
      driver_->select(GetDlgItem(rule, IDC_RULE_ACTION), 0); // Compress
      driver_->click(rule, IDOK);
    });
    driver_->click(smart, IDC_SMART_NEW);
    driver_->click(smart, IDOK);
  });
  std::string beforeRules = stamp();
  ASSERT_TRUE(driver_->click(outbound, IDC_OUTBOUND_SMART));
  EXPECT_NE(stamp(), beforeRules) << "the dialog saved its rule with a stamp";
  // The comma parts jpg from an entry the field may already hold.
  driver_->type(GetDlgItem(outbound, IDC_OUTBOUND_EXTENSIONS), ",jpg");
  ASSERT_TRUE(driver_->click(GetDlgItem(sheet_, ID_APPLY_NOW)));
  // Taken after the Apply, as the value the second Apply must leave as it is.
  std::string applied = stamp();

  // The recipient's domain matches the new rule, so report.txt arrives as report.zip; photo.jpg is
  // spared by the extension just added.
  EXPECT_EQ(send("after"), (std::vector<std::string>{"photo.jpg", "report.zip"}))
      << "compressed for example.org, but never a .jpg";

  // Marks the page as changed though no field was touched. Apply is then open to a click, and the
  // page itself has to notice that nothing differs.
  SendMessageA(sheet_, PSM_CHANGED, reinterpret_cast<WPARAM>(outbound), 0);
  ASSERT_TRUE(driver_->click(GetDlgItem(sheet_, ID_APPLY_NOW)));
  EXPECT_EQ(stamp(), applied) << "a second Apply without a change writes no stamp";
}

} // namespace
