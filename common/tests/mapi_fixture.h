// common/tests/mapi_fixture.h - a machine with an organisation, and the trace captured
//
// MapiFixture makes a private machine root with server SRV1, users alice and bob with
// mailboxes and profiles, the administrator svc, and the public folders store, and
// sends every trace line (level 5) to a file the test can read.
#pragma once

#include "common/ExecutionTrace.h"
#include "common/ExtendedUserId.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/machine_root.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

class MapiFixture : public ::testing::Test {
protected:
  void SetUp() override {
    auto dir = platform::win::TempDirectory::create({}, "mapi");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    previousRoot_ = platform::win::machineRoot();
    platform::win::setMachineRoot(dir_.path());
    traceFile_ = dir_.path() + "/trace.log";
    SetTraceMode("flushed", 5, traceFile_.c_str());
    MAPIInitialize(nullptr);
    auto opened = platform::mapi::StoreBuilder::open();
    ASSERT_TRUE(opened.ok()) << opened.detail();
    builder_ = std::make_unique<platform::mapi::StoreBuilder>(std::move(opened.value()));
    ASSERT_EQ(builder_->addServer("SRV1"), S_OK);
    for (auto [alias, name, admin] : {std::tuple{"alice", "Alice Able", false},
                                      std::tuple{"bob", "Bob Baker", false},
                                      std::tuple{"svc", "Service Account", true}}) {
      platform::mapi::UserLayout user;
      user.alias = alias;
      user.displayName = name;
      user.admin = admin;
      ASSERT_EQ(builder_->addUser(user), S_OK);
      ASSERT_EQ(builder_->addProfile(alias, alias), S_OK);
    }
    ASSERT_EQ(builder_->addPublicStore(), S_OK);
  }

  void TearDown() override {
    builder_.reset();
    MAPIUninitialize();
    SetTraceMode("none", 3, "");
    platform::win::setMachineRoot(previousRoot_);
  }

  platform::com::ComPtr<IMAPISession> logon(const char* profile) {
    platform::com::ComPtr<IMAPISession> session;
    EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>(profile), nullptr,
                          MAPI_EXTENDED | MAPI_NEW_SESSION, session.put()),
              S_OK);
    return session;
  }

  platform::com::ComPtr<IMsgStore> privateStore(IMAPISession* session) {
    platform::com::ComPtr<IMsgStore> store;
    EXPECT_EQ(HrOpenExchangePrivateStore(session, store.put()), S_OK);
    return store;
  }

  // A list entry for the directory user `alias`: its name and directory entry id.
  std::unique_ptr<ExtendedUserId> entryOf(IAddrBook* book, const std::string& alias) {
    auto user = std::make_unique<ExtendedUserId>();
    ULONG cb = 0;
    platform::mapi::MapiBuffer<ENTRYID> id;
    EXPECT_EQ(HrCreateDirEntryIdEx(book, const_cast<LPSTR>(builder_->userDn(alias).c_str()), &cb,
                                   id.put()),
              S_OK);
    user->GetEntryId().Assign(cb, reinterpret_cast<const BYTE*>(id.get()));
    user->SetName(alias);
    return user;
  }

  // The text written to the trace since the last call.
  std::string newTrace() {
    std::ifstream in(traceFile_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::string fresh = text.size() > seen_ ? text.substr(seen_) : std::string();
    seen_ = text.size();
    return fresh;
  }

  platform::win::TempDirectory dir_;
  std::string previousRoot_;
  std::string traceFile_;
  size_t seen_ = 0;
  std::unique_ptr<platform::mapi::StoreBuilder> builder_;
};
