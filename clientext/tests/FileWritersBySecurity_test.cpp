// clientext/tests/FileWritersBySecurity_test.cpp - who may write a central file, from its
// descriptor

#include "clientext/FileWritersBySecurity.h"

#include "platform/win/process.h"
#include "platform/win/security.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class FileWritersBySecurityTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    file_ = fs::path(machine_->root()) / "CompDB.qarv";
    std::ofstream(file_) << "[Settings]\nVirusScan=scan %s\n";
  }

  // Runs a program to its end and requires exit code 0. The ASSERT macros return from the function
  // they stand in, so helpers that use them must return void.
  void run(std::vector<std::string> arguments) {
    platform::win::ProcessStart start;
    start.arguments = std::move(arguments);
    auto outcome = platform::win::runProcess(start, 10000);
    ASSERT_TRUE(outcome.ok());
    ASSERT_EQ(outcome->exitCode, 0u);
  }

  // Adds an allowed entry granting write to the account `name`.
  void grantWrite(const char *name) {
    // The buffer has room for the largest possible SID, so one lookup is enough and no sizing call
    // is needed.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    char domain[256];
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use{};
    ASSERT_TRUE(LookupAccountNameA(nullptr, name, sid, &sidSize, domain, &domainSize, &use));
    DWORD needed = 0;
    // This call has no buffer and is expected to fail; its purpose is to fill in needed, the size
    // for the real call below.
    GetFileSecurityA(file_.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> block(needed);
    ASSERT_TRUE(
        GetFileSecurityA(file_.c_str(), DACL_SECURITY_INFORMATION, block.data(), needed, &needed));
    BOOL present = FALSE, defaulted = FALSE;
    PACL old = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(block.data(), &present, &old, &defaulted));
    // The spare 64 bytes hold the entry added at the end. An allowed entry takes 8 bytes ahead of
    // its SID, and a SID with five sub-authorities takes 28, which makes 36.
    std::vector<BYTE> list(old->AclSize + 64);
    auto *acl = reinterpret_cast<PACL>(list.data());
    ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(list.size()), ACL_REVISION));
    // MAXDWORD appends, so the existing entries keep their order. That matters because Windows
    // evaluates an access list from the front.
    for (DWORD i = 0; i < old->AceCount; ++i) {
      void *ace = nullptr;
      ASSERT_TRUE(GetAce(old, i, &ace));
      ASSERT_TRUE(AddAce(acl, ACL_REVISION, MAXDWORD, ace, static_cast<PACE_HEADER>(ace)->AceSize));
    }
    ASSERT_TRUE(
        AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ | FILE_GENERIC_WRITE, sid));
    // The descriptor stores a pointer to the list and not a copy, so the list's buffer must live
    // until SetFileSecurityA has returned.
    SECURITY_DESCRIPTOR descriptor{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
    // Naming the access list alone leaves the owner and group as chown set them.
    ASSERT_TRUE(SetFileSecurityA(file_.c_str(), DACL_SECURITY_INFORMATION, &descriptor));
  }

  std::unique_ptr<platform::win::testing::TempMachine> machine_;
  fs::path file_;
};

TEST_F(FileWritersBySecurityTest, OnlyRootAndItsGroupCountAsAdministrators) {
  using fs::perms;
  struct Case {
    const char *label;
    perms mode;
    const char *owner; // chown argument
    const char *namedWriter;
    bool administratorsAlone;
  };
  // The first row is the baseline. Rows two and four share mode 0664 and differ only in the group,
  // which shows that a writing group is accepted when it is root's and refused otherwise.
  const std::vector<Case> cases = {
      {"root's, read by others", perms(0644), "root:root", nullptr, true},
      {"group root may write", perms(0664), "root:root", nullptr, true},
      {"others may write", perms(0646), "root:root", nullptr, false},
      {"group nogroup may write", perms(0664), "root:nogroup", nullptr, false},
      {"owned by nobody", perms(0644), "nobody:root", nullptr, false},
      {"a named user may write", perms(0644), "root:root", "nobody", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // The previous pass removed the file, so each case after the first starts with a new one that
    // carries no entry from an earlier grantWrite.
    std::ofstream(file_) << "[Settings]\n";
    // Giving a file to another owner needs root on a POSIX system, so the test has to run as root.
    run({"chown", c.owner, file_.string()});
    // The mode comes before grantWrite, because that helper copies the access list the file has at
    // that moment and adds to it.
    fs::permissions(file_, c.mode);
    if (c.namedWriter)
      grantWrite(c.namedWriter);
    FileWriters writers = ProbeFileWritersBySecurity(file_.string());
    // Checked separately from the verdict, so a refusal below is known to come from the descriptor
    // and not from a failed probe.
    EXPECT_TRUE(writers.known);
    EXPECT_EQ(IsWritableByAdministratorsAlone(writers, ""), c.administratorsAlone)
        << "owner " << writers.owner << " group " << writers.group << " group write "
        << writers.groupMayWrite << " others write " << writers.othersMayWrite;
    fs::remove(file_);
  }
  FileWriters missing = ProbeFileWritersBySecurity((fs::path(machine_->root()) / "none").string());
  EXPECT_FALSE(missing.known) << "a file that cannot be read is not trusted";
}

} // namespace
