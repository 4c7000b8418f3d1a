// platform/win/tests/service_runtime_test.cpp - the status record and the process check

#include "platform/win/service_impl.h"

#include "platform/base/win_error.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace service = platform::win::service;
using platform::win::testing::TempMachine;

// Checks the status record kept in a service's folder, the liveness test built on its pid and
// start time, and the rule for service names. The record tests create the folder first, since the
// writer refuses when it is absent, then go through writeStatusRecord and readStatusRecord. The
// two file helpers bypass those functions, so a test can put arbitrary bytes where the record
// belongs or see whether another file was touched. The liveness test uses this very process as its
// living example.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ServiceStatusRecord, RoundTripsAndRefusesWhatIsNoRecord) {
  TempMachine machine;
  std::string folder = service::serviceFolder("Recorded");
  ASSERT_EQ(folder, machine.path("services/recorded"));
  service::StatusRecord none;
  EXPECT_EQ(service::writeStatusRecord("Recorded", none), static_cast<DWORD>(ERROR_PATH_NOT_FOUND))
      << "no folder, no record";
  std::filesystem::create_directories(folder);
  service::StatusRecord record;
  // The seven numbers differ from one another (16, 3, 1, 2136, 7, 3, 4500, bar the two threes), so
  // most swapped or dropped fields would show in the comparison below.
  record.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, 2136, 7,
                   3, 4500};
  record.pid = 4242;
  // Larger than 4294967295, so a start time cut to 32 bits on its way through the file would not
  // compare equal.
  record.processStart = 123456789012ULL;
  ASSERT_EQ(service::writeStatusRecord("RECORDED", record), static_cast<DWORD>(NO_ERROR));
  struct stat info {};
  ASSERT_EQ(::stat((folder + "/status").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u) << "anyone may query";
  service::StatusRecord back;
  ASSERT_TRUE(service::readStatusRecord("recorded", &back));
  EXPECT_EQ(std::memcmp(&back.status, &record.status, sizeof record.status), 0);
  EXPECT_EQ(back.pid, 4242u);
  EXPECT_EQ(back.processStart, 123456789012ULL);

  // In order: nothing, too few numbers, state 9 (above SERVICE_PAUSED, 7), state 0 (below
  // SERVICE_STOPPED, 1), and a word where a number belongs.
  const char* garbage[] = {"", "1 2 3", "16 9 0 0 0 0 0 0 0\n", "16 0 0 0 0 0 0 0 0\n",
                           "sixteen 4 1 0 0 0 0 1 1\n"};
  for (const char* text : garbage) {
    writeAll(folder + "/status", text);
    EXPECT_FALSE(service::readStatusRecord("recorded", &back)) << "'" << text << "'";
  }
}

// The folder is the service account's; a link it leaves where the writer makes its temp
// file, or in the record's place, is never written through.
TEST(ServiceStatusRecord, LinksPlantedInTheFolderAreNotFollowed) {
  TempMachine machine;
  std::string folder = service::serviceFolder("Planted");
  std::filesystem::create_directories(folder);
  std::string target = machine.path("precious");
  writeAll(target, "keep");
  // The temp name ends in the writer's pid; the writer runs in this process, so the name can be
  // foretold.
  std::string temp = folder + "/status.tmp." + std::to_string(::getpid());
  ASSERT_EQ(::symlink(target.c_str(), temp.c_str()), 0);
  service::StatusRecord record;
  record.status.dwCurrentState = SERVICE_RUNNING;
  ASSERT_EQ(service::writeStatusRecord("Planted", record), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(readAll(target), "keep");

  // The write above left a real record here, and symlink() fails on a name that exists.
  std::filesystem::remove(folder + "/status");
  ASSERT_EQ(::symlink(target.c_str(), (folder + "/status").c_str()), 0);
  service::StatusRecord back;
  EXPECT_FALSE(service::readStatusRecord("Planted", &back)) << "a link is no record";
  ASSERT_EQ(service::writeStatusRecord("Planted", record), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(readAll(target), "keep") << "the link was replaced, not written through";
  EXPECT_TRUE(service::readStatusRecord("Planted", &back));
}

TEST(ServiceStatusRecord, TellsALiveProcessFromAnEndedOrReusedOne) {
  service::StatusRecord self;
  self.pid = static_cast<DWORD>(::getpid());
  self.processStart = service::processStartTime(::getpid());
  ASSERT_NE(self.processStart, 0u);
  EXPECT_TRUE(service::isRecordedProcessAlive(self));
  service::StatusRecord reused = self;
  reused.processStart += 1;
  EXPECT_FALSE(service::isRecordedProcessAlive(reused)) << "same pid, another start: another process";
  service::StatusRecord none;
  EXPECT_FALSE(service::isRecordedProcessAlive(none));
}

TEST(ServiceStatusRecord, NamesThatCannotBeServices) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {{"PlainName", true},        {"with blank", true},  {"", false},
               {"a/b", false},             {"a\\b", false},       {".", false},
               {"..", false},              {"tab\there", false},  {std::string(256, 'x'), true},
               {std::string(257, 'x'), false}};
  // The name becomes a folder name, hence no separators, "." or ".."; the length limit lies
  // between 256 and 257 characters.
  for (const Case& c : cases)
    EXPECT_EQ(service::isValidServiceName(c.name), c.valid) << "'" << c.name << "'";
}

} // namespace
