// The main job's demo organisation in a machine root of its own, with the compression
// service and the store stand-in running: made once per test suite, as root.
#pragma once

#include "server/ServerShare.h"
#include "server/demo/BatchDemoOrganisation.h"
#include "server/demo/BatchDemoServices.h"

#include "platform/mapi/mapi_session.h"
#include "platform/win/system_info.h"
#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace admintest {

// Starting services needs root.
inline bool isRoot() {
  char name[256] = {};
  DWORD size = sizeof name;
  return GetUserNameA(name, &size) && std::string(name) == "root";
}

// A suite's fixture: each suite (Suite) has an organisation of its own.
template <typename Suite> class DemoOrganisationTest : public ::testing::Test {
protected:
  static void StartOrganisation(const char *tempPrefix) {
    if (!isRoot())
      return;
    auto top = platform::win::TempDirectory::create(
        std::filesystem::temp_directory_path().string(), tempPrefix);
    ASSERT_TRUE(top) << top.detail();
    top_ = new platform::win::TempDirectory(std::move(top.value()));
    ASSERT_TRUE(BatchDemoOrganisation::EnterMachine(top_->path(), &root_));
    share_ = root_ + "/shares/Add-ins/" + kServerFolderName;
    ASSERT_TRUE(platform::zipkit::zipProcessInit(nullptr) &&
                platform::zipkit::unzipProcessInit(nullptr));
    MAPIInitialize(nullptr);
    auto organisation = BatchDemoOrganisation::Build(share_);
    MAPIUninitialize();
    ASSERT_TRUE(organisation) << organisation.detail();
    organisation_ = organisation.value().release();
    auto services = BatchDemoServices::Start(PLIMSERVER_PROGRAM, STORE_STANDIN_PROGRAM, share_,
                                             root_ + "/" + kLogsFolderName);
    ASSERT_TRUE(services) << services.detail();
    services_ = services.value().release();
  }

  static void StopOrganisation() {
    if (services_) {
      EXPECT_TRUE(services_->Stop());
    }
    delete services_;
    services_ = nullptr;
    delete organisation_;
    organisation_ = nullptr;
    delete top_;
    top_ = nullptr;
    platform::zipkit::unzipProcessEnd();
    platform::zipkit::zipProcessEnd();
  }

  static inline platform::win::TempDirectory *top_ = nullptr;
  static inline BatchDemoOrganisation *organisation_ = nullptr;
  static inline BatchDemoServices *services_ = nullptr;
  static inline std::string root_;
  static inline std::string share_;
};

} // namespace admintest
