// platform/hosts/webmail_host/tests/webmail_host_deployment_test.cpp - the README's front-end steps, as written
//
// On a fresh prefix and two machine roots below /tmp: the back end's web-mail service
// steps (its account and the store group), then the host's steps on the front end, as
// written. Then who owns what: the account in the store group, its key and directory
// settings its own 0600 files, PnWC_Server registered in the front end's HKCR, the unit
// running the host as the account; the unit's command, run as the account, answers over
// the certificate the steps made; and the program refuses to stay root without --user.

#include "platform/hosts/webmail_host/tests/webmail_host_fixture.h"

#include "webmail/service/tests/webmail_deployment.h"

#include "platform/base/win_error.h"
#include "platform/win/registry.h"
#include "platform/win/tests/readme_block.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using owadeploy::unitLine;
using platform::win::testing::readmeBlock;
using platform::win::testing::shellHolds;

TEST(HostDeployment, TheReadmeStepsRunTheHostAsItsAccountOnTheFrontEnd) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the deployment steps need root";
  ASSERT_FALSE(readmeBlock("deployment: webmail-host").empty());
  auto dir = platform::win::TempDirectory::create("/tmp", "host-deploy");
  ASSERT_TRUE(dir.ok()) << dir.detail();
  const std::string top = dir.value().path();
  std::filesystem::permissions(top, std::filesystem::perms(0755));
  const std::string front = top + "/front";
  std::filesystem::create_directories(owadeploy::unitsOf(top));
  ASSERT_EQ(owadeploy::installService(top, top + "/back"), 0u) << "the back end's steps";
  const std::string settings = top + "/front-directory.ini";
  webtest::writeFileBytes(settings, "[Servers]\nDC1=ldap://127.0.0.1:1\n[Default]\nServer=DC1\n");
  ASSERT_EQ(owadeploy::installHost(top, front, top + "/back", settings), 0u);

  const std::string host = owadeploy::hostFolderOf(top);
  EXPECT_TRUE(shellHolds("id -nG plim-webmail | tr ' ' '\\n' | grep -qx plim-store"))
      << "the account is in the store group";
  EXPECT_TRUE(shellHolds("id -nG plim-owa | tr ' ' '\\n' | grep -qx plim-store"));
  for (const std::string& own : {host + "/tls/host.key", front + "/directory.ini"})
    EXPECT_TRUE(shellHolds("[ \"$(stat -c %U:%a \"$1\")\" = plim-webmail:600 ]", {own})) << own;
  EXPECT_TRUE(shellHolds("[ \"$(stat -c %U:%a \"$1\")\" = root:755 ]", {host + "/webmail_host"}));
  EXPECT_TRUE(shellHolds("[ \"$(stat -c %U:%a \"$1\")\" = plim-webmail:700 ]", {front + "/mapi"}));
  EXPECT_EQ(webtest::readFileBytes(front + "/directory.ini"), webtest::readFileBytes(settings));

  struct RootRestorer {
    std::string previous = platform::win::machineRoot();
    ~RootRestorer() { platform::win::setMachineRoot(previous); }
  } restorer;
  platform::win::setMachineRoot(front);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "PnWC_Server.Server\\CLSID", 0, KEY_READ, &key),
            ERROR_SUCCESS)
      << "PnWC_Server is registered on the front end";
  if (key)
    RegCloseKey(key);

  const std::string unit = owadeploy::hostUnitOf(top);
  EXPECT_EQ(unitLine(unit, "User"), "plim-webmail") << unit;
  EXPECT_EQ(unitLine(unit, "Environment"), "MACHINE_ROOT=" + front);
  // The whole file system is read-only to the unit but these: the host writes its own
  // root and, for its users' drafts and the stores' log, the back end's stores.
  EXPECT_EQ(unitLine(unit, "ProtectSystem"), "strict");
  EXPECT_EQ(unitLine(unit, "ReadWritePaths"), front + " " + top + "/back/mapi");
  ASSERT_EQ(unitLine(unit, "ExecStart").rfind(host + "/webmail_host ", 0), 0u) << unit;
  std::vector<std::string> environment;
  const std::vector<std::string> argv = owadeploy::hostUnitCommand(top, &environment);
  webtest::HostProcess running;
  ASSERT_TRUE(running.start(argv, environment)) << running.firstLine();
  std::smatch port;
  ASSERT_TRUE(std::regex_search(running.firstLine(), port, std::regex("https://127\\.0\\.0\\.1:([0-9]+)/")))
      << running.firstLine();
  webtest::HttpsClient https("https://127.0.0.1:" + port[1].str(), host + "/tls/host.pem", top);
  EXPECT_EQ(https.request("GET", "/login").status, 200) << "the certificate the steps made";
  EXPECT_TRUE(shellHolds("[ \"$(stat -c %U /proc/$1)\" = plim-webmail ]",
                         {std::to_string(running.pid())}));

  // As root without an account, the program does not start.
  auto asRoot = webtest::runTool({host + "/webmail_host", "--cert", host + "/tls/host.pem", "--key",
                                  host + "/tls/host.key", "--web-root", host + "/webmail"});
  EXPECT_EQ(asRoot.exitCode, 1);
  EXPECT_NE(asRoot.output.find("refusing to run as root"), std::string::npos) << asRoot.output;
}

} // namespace
