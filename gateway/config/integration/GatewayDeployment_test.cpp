// gateway/config/integration/GatewayDeployment_test.cpp - the README's deployment steps, as written
//
// Runs the README's two blocks of deployment commands (as root, with bash) on a fresh
// temporary folder: the programs installed under a prefix there, the service account
// plim-smtp made when missing, a new machine root prepared for it, and a private Postfix
// (postfix_instance.sh) configured by the same commands. The sink is bound and set up as
// the other Postfix tests do it, with the functions behind the binding dialog (a person's
// step) and the administration pages (no window in this build). Then the host is started with the README's command line, its front
// and worker are checked to run as plim-smtp, and an outbound attachment arrives zipped.
// The account stays on the machine afterwards, as it would after a deployment.

#include "gateway/config/GatewaySettings.h"
#include "gateway/config/PlimGateConfig.h"

#include "gateway/sink/EventSink.h"
#include "gateway/sink/GatewayNodes.h"
#include "gateway/sink/tests/gateway_messages.h"

#include "platform/hosts/smtp_host/postfix/postfix_fixture.h"
#include "platform/win/machine_root.h"
#include "platform/win/system_info.h"
#include "platform/win/tests/readme_block.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>


namespace {

using platform::win::testing::readmeBlock;

using postfix_fixture::readFile;
using postfix_fixture::runProgram;
using postfix_fixture::startProgram;

constexpr const char kAccount[] = "plim-smtp";
constexpr auto kStepTimeout = std::chrono::seconds(120);
constexpr auto kDeliveryTimeout = std::chrono::seconds(120);

// Everything the deployment made in its folder, and the processes it started.
class Deployment {
public:
  // A fresh system's folders are open to every account's reads.
  Deployment() : dir_(postfix_fixture::makeOpenFolder("plim-deploy")) {}
  Deployment(const Deployment &) = delete;
  Deployment &operator=(const Deployment &) = delete;
  ~Deployment() {
    stopHost();
    if (postfixStarted_)
      (void)runProgram({"/bin/bash", POSTFIX_INSTANCE_SCRIPT, "stop", postfixDir()},
                       kStepTimeout);
    std::error_code ignored;
    if (!dir_.empty() && !std::getenv("PLIM_KEEP_POSTFIX"))
      std::filesystem::remove_all(dir_, ignored);
  }

  const std::string &dir() const { return dir_; }
  std::string machineRoot() const { return dir_ + "/machine"; }
  std::string postfixDir() const { return dir_ + "/postfix"; }
  std::string inbox() const { return postfixDir() + "/mail/inbox/new"; }
  int smtpPort() const { return smtpPort_; }
  int milterPort() const { return milterPort_; }
  pid_t host() const { return host_; }

  platform::Result<void> startPostfix() {
    smtpPort_ = postfix_fixture::freePort();
    milterPort_ = postfix_fixture::freePort();
    postfixStarted_ = true;
    auto started = runProgram({"/bin/bash", POSTFIX_INSTANCE_SCRIPT, "start", postfixDir(),
                               std::to_string(smtpPort_), std::to_string(milterPort_),
                               "example.org", "example.com", "example.net"},
                              kStepTimeout);
    if (!started || *started != 0)
      return platform::fail(E_FAIL, "Postfix did not start; see " + postfixDir() + "/maillog");
    return {};
  }

  // The README's variables, pointing into the folder; the build tree is this one.
  void exportVariables() const {
    ::setenv("PLIM_BUILD", PLIM_BUILD_DIR, 1);
    ::setenv("PLIM_PREFIX", (dir_ + "/usr").c_str(), 1);
    ::setenv("MACHINE_ROOT", machineRoot().c_str(), 1);
    ::setenv("POSTFIX_CONFIG", (postfixDir() + "/etc").c_str(), 1);
    ::setenv("PLIM_MILTER_PORT", std::to_string(milterPort_).c_str(), 1);
  }

  // Runs a block of the README as a root shell would, stopping at the first failure.
  static platform::Result<int> runSteps(const std::string &block) {
    return runProgram({"/bin/bash", "-euo", "pipefail", "-c", block}, kStepTimeout);
  }

  // Starts the README's run command; the shell becomes the host (exec).
  bool startHost(const std::string &block) {
    host_ = startProgram({"/bin/bash", "-eu", "-c", "exec " + block});
    return host_ > 0;
  }

  bool hostRunning() const { return postfix_fixture::programRunning(host_); }

  void stopHost() {
    postfix_fixture::stopProgram(host_, std::chrono::seconds(30));
    host_ = -1;
  }

  std::vector<std::string> waitForDelivery(size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + kDeliveryTimeout;
    std::vector<std::string> files;
    for (;;) {
      files.clear();
      std::error_code ignored;
      for (const auto &entry : std::filesystem::directory_iterator(inbox(), ignored))
        files.push_back(entry.path().string());
      if (files.size() >= count || std::chrono::steady_clock::now() >= deadline)
        return files;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void clearInbox() const {
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(inbox(), ignored))
      std::filesystem::remove(entry.path(), ignored);
  }

private:
  std::string dir_;
  int smtpPort_ = 0, milterPort_ = 0;
  bool postfixStarted_ = false;
  pid_t host_ = -1;
};

// Sends each (sender, content) to bob@example.org; the delivered messages.
std::vector<std::string> deliver(const Deployment &deployment,
                                 const std::vector<std::pair<std::string, std::string>> &mail) {
  auto sender = postfix_fixture::SmtpSender::connect(deployment.smtpPort());
  EXPECT_TRUE(sender.ok()) << sender.detail();
  if (!sender)
    return {};
  for (const auto &[from, content] : mail) {
    auto sent = sender->send(from, {"bob@example.org"}, content);
    EXPECT_TRUE(sent.ok()) << sent.detail();
  }
  sender->quit();
  std::vector<std::string> messages;
  for (const std::string &file : deployment.waitForDelivery(mail.size()))
    messages.push_back(readFile(file));
  deployment.clearInbox();
  return messages;
}

TEST(GatewayDeployment, TheReadmeStepsGiveAGatewayThatCompressesAsItsOwnAccount) {
  if (!postfix_fixture::runsAsRoot())
    GTEST_SKIP() << "the deployment steps are root's";
  GatewayLibraryStart(); // the ZIP kit, for reading what arrived
  std::string install = readmeBlock("deployment: install");
  std::string run = readmeBlock("deployment: run");
  ASSERT_FALSE(install.empty()) << "the README's install steps are not found";
  ASSERT_FALSE(run.empty()) << "the README's run command is not found";

  Deployment deployment;
  ASSERT_FALSE(deployment.dir().empty());
  ASSERT_TRUE(deployment.startPostfix().ok()) << "see " << deployment.postfixDir();
  deployment.exportVariables();
  auto installed = Deployment::runSteps(install);
  ASSERT_TRUE(installed.ok()) << installed.detail();
  ASSERT_EQ(*installed, 0) << "an install step failed (its output is above)";
  long uid = postfix_fixture::accountUid(kAccount);
  ASSERT_GT(uid, 0) << "the steps made no unprivileged account " << kAccount;

  platform::win::setMachineRoot(deployment.machineRoot());
  ASSERT_EQ(SetMetabaseProperties(1), S_OK);
  ASSERT_EQ(SaveGatewaySettings(platform::win::computerName(), "1",
                                {{kNodeInternalDomains, "example.com"},
                                 {kNodeProcessingInbound, "1"},
                                 {kNodeProcessingOutbound, "1"},
                                 {kNodeDefaultModeInbound, "n"},
                                 {kNodeDefaultModeOutbound, "n"},
                                 {kNodeRulesInbound, ""},
                                 {kNodeRulesOutbound, "cexample.org"}}),
            S_OK);

  ASSERT_TRUE(deployment.startHost(run));
  std::vector<pid_t> workers;
  for (int i = 0; i < 1000 && workers.empty() && deployment.hostRunning(); ++i) {
    workers = postfix_fixture::childrenOf(deployment.host());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string log = deployment.machineRoot() + "/logs/smtp_host.log";
  ASSERT_TRUE(deployment.hostRunning()) << "the host ended; see " << log;
  ASSERT_EQ(workers.size(), 1u) << "no worker; see " << log;
  std::vector<unsigned> asAccount(4, static_cast<unsigned>(uid));
  EXPECT_EQ(postfix_fixture::uidsOf(deployment.host()), asAccount) << "the front";
  EXPECT_EQ(postfix_fixture::uidsOf(workers[0]), asAccount) << "the worker";

  // The sink's first message of each direction passes untouched.
  std::string first = gwtest::mimeMessage({{"first.txt", gwtest::randomText(20000, 1)}},
                                          "Alice <alice@example.com>", "first");
  ASSERT_EQ(deliver(deployment, {{"alice@example.com", first}, {"carol@example.net", first}})
                .size(),
            2u)
      << "see " << log;
  std::string text = gwtest::randomText(50 * 1024, 2);
  auto arrived = deliver(deployment, {{"alice@example.com",
                                       gwtest::mimeMessage({{"report.txt", text, "text/plain"}},
                                                           "Alice <alice@example.com>",
                                                           "compress me")}});
  ASSERT_EQ(arrived.size(), 1u) << "see " << log;
  auto attachments = gwtest::attachmentsOf(arrived[0]);
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].name, "report.zip") << "see " << log;
  std::string scratch = deployment.dir() + "/scratch";
  std::filesystem::create_directories(scratch);
  auto members = gwtest::zipMembers(attachments[0].data, scratch);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "report.txt");
  EXPECT_TRUE(members[0].data == text) << "the archive holds the original bytes";
}

} // namespace
