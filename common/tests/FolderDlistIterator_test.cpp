// common/tests/FolderDlistIterator_test.cpp - each mailbox of a selection handed to the
// folder walk, and the walk's abort ending the expansion

#include "common/FolderDlistIterator.h"

#include "common/FolderIterator.h"
#include "common/tests/DlistIterator_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records the mailboxes the expansion hands over and aborts after `abortAfter` of them.
class MailboxRecorder : public FolderIterator {
public:
  bool ShouldIteratorAbort() override {
    return abortAfter >= 0 && static_cast<int>(mailboxes.size()) >= abortAfter;
  }
  bool ProcessOneMailbox(LPMDB logonStore, const SString &storeDN, const SString &mailboxDN,
                         const SString *userObjectDN) override {
    stores.push_back(logonStore);
    mailboxes.push_back(mailboxDN + "|" + storeDN);
    userObjects.push_back(userObjectDN);
    return logonAnswer;
  }
  bool FoundStore(LPMDB, const SString &, bool) override { return true; }
  bool FoundFolder(LPMAPIFOLDER, const SString &, const SString &) override { return true; }

  std::vector<LPMDB> stores;
  std::vector<std::string> mailboxes;
  std::vector<const SString *> userObjects;
  int abortAfter = -1;
  bool logonAnswer = true;
};

class FolderDlistIteratorTest : public DlistFixture {
protected:
  std::vector<std::unique_ptr<ExtendedUserId>> selection(const std::vector<std::string> &aliases) {
    std::vector<std::unique_ptr<ExtendedUserId>> out;
    for (const std::string &alias : aliases)
      out.push_back(std::make_unique<ExtendedUserId>(alias, idOf(alias)));
    return out;
  }
  std::string mailbox(const std::string &alias) const {
    return builder_->userDn(alias) + "|" + homeStoreDn();
  }
  // Any pointer serves: the expansion only passes it on.
  LPMDB logonStore() { return reinterpret_cast<LPMDB>(&storeToken_); }

private:
  int storeToken_ = 0;
};

TEST_F(FolderDlistIteratorTest, EveryMailboxGoesToTheWalkWithItsStoreAndAddress) {
  for (bool logonAnswer : {true, false}) {
    SCOPED_TRACE(logonAnswer ? "logons succeed" : "logons fail");
    MailboxRecorder walk;
    walk.logonAnswer = logonAnswer;
    FolderDlistIterator dlist(book_.get(), logonStore(), &walk);
    // The remote user has no home store and is dropped; a failed logon does not stop
    // the expansion.
    EXPECT_TRUE(dlist.ConsiderList(selection({"LA", "rem", "carol"})));
    EXPECT_EQ(walk.mailboxes,
              (std::vector<std::string>{mailbox("alice"), mailbox("bob"), mailbox("carol")}));
    EXPECT_EQ(walk.stores, std::vector<LPMDB>(3, logonStore()));
    EXPECT_EQ(walk.userObjects, std::vector<const SString *>(3, nullptr));
    EXPECT_FALSE(dlist.WasStopped());
  }
}

TEST_F(FolderDlistIteratorTest, AnAbortOfTheWalkStopsTheExpansion) {
  MailboxRecorder walk;
  walk.abortAfter = 1;
  FolderDlistIterator dlist(book_.get(), logonStore(), &walk);
  newTrace();
  EXPECT_FALSE(dlist.ConsiderList(selection({"LA", "carol"})));
  EXPECT_TRUE(dlist.WasStopped());
  EXPECT_EQ(walk.mailboxes, std::vector<std::string>{mailbox("alice")});
  EXPECT_NE(newTrace().find(
                "FolderDlistIterator::FoundMailbox ShouldIteratorAbort returned TRUE, aborting"),
            std::string::npos);
}

} // namespace
