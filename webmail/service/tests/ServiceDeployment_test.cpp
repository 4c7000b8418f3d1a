// webmail/service/tests/ServiceDeployment_test.cpp - the README's deployment steps, as written
//
// Runs the README's block for the web-mail service (as root, with bash, from the top of
// the source tree) on a fresh prefix, machine root and unit folder in a temporary
// folder, and checks what it left: the program, the unit under the service's own
// account, and the account's private attachment cache beside the program.

#include "platform/win/process.h"
#include "platform/win/temp.h"
#include "platform/win/tests/readme_block.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::win::testing::readmeBlock;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Whether a shell test (`[ ... ]` over "$1"...) holds; the file facts come from stat(1).
bool holds(const std::string& test, const std::vector<std::string>& arguments = {}) {
  platform::win::ProcessStart start;
  start.arguments = {"/bin/bash", "-c", test, "holds"};
  start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
  auto ran = platform::win::runProcess(start, 30000);
  return ran.ok() && ran.value().exitCode == 0;
}

TEST(ServiceDeployment, TheReadmeStepsInstallTheServiceUnderItsOwnAccount) {
  if (!holds("[ \"$(id -u)\" = 0 ]"))
    GTEST_SKIP() << "the deployment steps need root";
  const std::string block = readmeBlock("deployment: webmail");
  ASSERT_FALSE(block.empty()) << "the README's deployment steps are not found";
  auto dir = platform::win::TempDirectory::create({}, "owa-deploy");
  ASSERT_TRUE(dir.ok()) << dir.detail();
  const std::string top = dir.value().path();
  std::filesystem::permissions(top, std::filesystem::perms(0755));
  platform::win::ProcessStart start;
  start.arguments = {"/bin/bash", "-euo", "pipefail", "-c", block};
  start.currentDirectory = PLIM_SOURCE_DIR;
  start.environment = platform::win::environmentWith(
      {"PLIM_BUILD=" PLIM_BINARY_DIR, "PLIM_PREFIX=" + top + "/usr",
       "MACHINE_ROOT=" + top + "/machine", "PLIM_UNIT_DIR=" + top + "/units"});
  auto ran = platform::win::runProcess(start, 120000);
  ASSERT_TRUE(ran.ok()) << ran.detail();
  ASSERT_EQ(ran.value().exitCode, 0u);

  const std::string owa = top + "/usr/lib/plim/PnOWAService";
  EXPECT_TRUE(holds("[ -x \"$1\" ]", {owa + "/PnOWAService"}));
  const std::string unit = readFile(top + "/units/PnOWAService.service");
  for (const std::string& line : {std::string("User=plim-owa"), std::string("Type=notify"),
                                 "ExecStart=" + owa + "/PnOWAService",
                                 "Environment=MACHINE_ROOT=" + top + "/machine"})
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << unit;
  EXPECT_NE(readFile(top + "/units/PnOWAService.service.d/attachment-cache.conf")
                .find("ReadWritePaths=" + owa + "/AttachmentCache\n"),
            std::string::npos);

  const std::string cache = owa + "/AttachmentCache";
  EXPECT_TRUE(holds("[ -d \"$1\" ] && [ ! -L \"$1\" ]", {cache}));
  EXPECT_TRUE(holds("[ \"$(stat -c %a \"$1\")\" = 700 ]", {cache}))
      << "no one but the account reads the uploads";
  EXPECT_TRUE(holds("[ \"$(stat -c %u \"$1\")\" != 0 ]", {cache}))
      << "the service's account owns it, not root";
  const std::string program = owa + "/PnOWAService";
  EXPECT_TRUE(holds("[ \"$(stat -c %u \"$1\")\" = 0 ]", {program}));
  EXPECT_TRUE(holds("[ $(( 0$(stat -c %a \"$1\") & 022 )) = 0 ]", {program}))
      << "the account cannot change its program";
}

} // namespace
