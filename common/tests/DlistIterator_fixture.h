// common/tests/DlistIterator_fixture.h - an organisation with nested and looping lists
//
// DlistFixture adds to MapiFixture's organisation: mail users m1..m10, carol and ghost,
// the remote user rem (no home store), and the lists
//   L1 > L2 > ... > L10   (Lk holds mk and L(k+1): ten deep)
//   LA = {alice, LB}, LB = {bob, LA}   (two lists that contain each other)
//   LS = {LS, carol}                   (a list that contains itself)
//   LG = {ghost, bob}                  (a stale member once ghost is hidden)
// and installs a directory that forgets the entries the test hides, as if they had
// been deleted after a list or selection named them. Entry ids come from the address
// book of alice's session.
#pragma once

#include "common/ExchangeEntryId.h"
#include "common/tests/mapi_fixture.h"

#include "platform/mapi/mapi_directory.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

class HidingDirectory final : public platform::mapi::DirectorySource {
public:
  explicit HidingDirectory(std::shared_ptr<platform::mapi::DirectorySource> inner)
      : inner_(std::move(inner)) {}
  void hide(const std::string &dn) {
    std::lock_guard lock(mutex_);
    hidden_.insert(dn);
  }
  HRESULT findByDn(const std::string &dn, platform::mapi::DirectoryEntry *out) override {
    if (isHidden(dn))
      return MAPI_E_NOT_FOUND;
    return inner_->findByDn(dn, out);
  }
  HRESULT list(std::vector<platform::mapi::DirectoryEntry> *out) override {
    return inner_->list(out);
  }
  // Lists keep naming a hidden member: that is the stale entry.
  HRESULT members(const std::string &listDn,
                  std::vector<platform::mapi::DirectoryEntry> *out) override {
    return inner_->members(listDn, out);
  }

private:
  bool isHidden(const std::string &dn) {
    std::lock_guard lock(mutex_);
    return hidden_.count(dn) != 0;
  }
  std::shared_ptr<platform::mapi::DirectorySource> inner_;
  std::mutex mutex_; // guards hidden_
  std::set<std::string> hidden_;
};

class DlistFixture : public MapiFixture {
protected:
  void SetUp() override {
    MapiFixture::SetUp();
    if (HasFatalFailure())
      return;
    for (int k = 1; k <= 10; ++k)
      ASSERT_NO_FATAL_FAILURE(addUser("m" + std::to_string(k)));
    ASSERT_NO_FATAL_FAILURE(addUser("carol"));
    ASSERT_NO_FATAL_FAILURE(addUser("ghost"));
    platform::mapi::UserLayout remote;
    remote.alias = "rem";
    remote.displayName = "Remote Rita";
    remote.displayType = DT_REMOTE_MAILUSER;
    remote.targetAddress = "SMTP:rita@outside.test";
    ASSERT_EQ(builder_->addUser(remote), S_OK);

    ASSERT_EQ(builder_->addList("L10", "List 10", {"m10"}), S_OK);
    for (int k = 9; k >= 1; --k)
      ASSERT_EQ(builder_->addList("L" + std::to_string(k), "List " + std::to_string(k),
                                  {"m" + std::to_string(k), "L" + std::to_string(k + 1)}),
                S_OK);
    ASSERT_EQ(builder_->addList("LA", "List A", {"alice"}), S_OK);
    ASSERT_EQ(builder_->addList("LB", "List B", {"bob", "LA"}), S_OK);
    ASSERT_EQ(builder_->addList("LA", "List A", {"alice", "LB"}), S_OK);
    ASSERT_EQ(builder_->addList("LS", "List S", {}), S_OK);
    ASSERT_EQ(builder_->addList("LS", "List S", {"LS", "carol"}), S_OK);
    ASSERT_EQ(builder_->addList("LG", "List G", {"ghost", "bob"}), S_OK);

    directory_ = std::make_shared<HidingDirectory>(
        platform::mapi::directoryFor(platform::win::machineRoot()));
    platform::mapi::setDirectorySource(directory_);
    session_ = logon("alice");
    ASSERT_TRUE(session_);
    ASSERT_EQ(session_->OpenAddressBook(0, nullptr, 0, book_.put()), S_OK);
  }

  void TearDown() override {
    book_.reset();
    session_.reset();
    platform::mapi::setDirectorySource(nullptr);
    MapiFixture::TearDown();
  }

  void addUser(const std::string &alias) {
    platform::mapi::UserLayout user;
    user.alias = alias;
    user.displayName = "User " + alias;
    ASSERT_EQ(builder_->addUser(user), S_OK);
  }

  // The address book's entry id of an alias (a user or a list).
  ExchangeEntryId idOf(const std::string &alias) {
    std::string dn = builder_->userDn(alias);
    ULONG size = 0;
    LPENTRYID id = nullptr;
    EXPECT_EQ(HrCreateDirEntryIdEx(book_.get(), dn.data(), &size, &id), S_OK) << alias;
    ExchangeEntryId out(size, reinterpret_cast<const BYTE *>(id));
    MAPIFreeBuffer(id);
    return out;
  }

  // From now on the directory no longer knows `alias`.
  void hide(const std::string &alias) { directory_->hide(builder_->userDn(alias)); }

  std::string homeStoreDn() const {
    return builder_->serverDn("SRV1") + "/cn=Microsoft Private MDB";
  }

  std::shared_ptr<HidingDirectory> directory_;
  platform::com::ComPtr<IMAPISession> session_;
  platform::com::ComPtr<IAddrBook> book_;
};
