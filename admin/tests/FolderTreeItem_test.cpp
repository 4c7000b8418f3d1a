// admin/tests/FolderTreeItem_test.cpp - where a folder is homed, and what its item shows
//
// The console administers ALPHA in the site "/o=Org/ou=Site1".

#include "admin/FolderTreeItem.h"

#include <gtest/gtest.h>

namespace {

// An unknown folder is settled first, whatever the other values. Scope 1 makes a folder homed
// elsewhere in the same site local instead of accessible. In another site a replica here makes it
// accessible, and without one it is only reached by affinity. Server and site names are compared
// without regard to case.
TEST(FolderTreeItem, TheKindFollowsTheHomeServerTheSiteTheReplicasAndTheScope) {
  struct Case {
    const char* what;
    bool found;
    const char* server;
    const char* site;
    bool replica;
    int scope;
    int kind;
  };
  const Case cases[] = {
      {"not found", false, "", "", false, 0, kFolderUnknown},
      {"this server, other case", true, "alpha", "/o=Org/ou=Site1", false, 0, kFolderLocal},
      {"same site, scope 0", true, "BETA", "/O=ORG/OU=SITE1", false, 0, kFolderAccessible},
      {"same site, scope 1", true, "BETA", "/o=Org/ou=Site1", false, 1, kFolderLocal},
      {"other site with a replica here", true, "GAMMA", "/o=Org/ou=Site2", true, 0, kFolderAccessible},
      {"other site, affinity only", true, "GAMMA", "/o=Org/ou=Site2", false, 1, kFolderAffinity},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FolderKindOf(c.found, c.server, c.site, "ALPHA", "/o=Org/ou=Site1", c.replica, c.scope), c.kind)
        << c.what;
}

TEST(FolderTreeItem, ImagesByKindAndShownCompression) {
  EXPECT_EQ(FolderImage(kFolderLocal, false), 0);
  EXPECT_EQ(FolderImage(kFolderUnknown, true), 1);
  EXPECT_EQ(FolderImage(kFolderAccessible, true), 17);
  EXPECT_EQ(FolderImage(kFolderAffinity, false), 32);
}

TEST(FolderTreeItem, AMailboxsOffFlagsTurnItsFoldersFlagsOffButNotThePolicyManager) {
  // Every flag starts on, so whatever is off afterwards was turned off by the mailbox.
  FolderFlags folder{true, true, true, true, true};
  // Word 4: only data collection; the fifth flag from EnableAll.
  FolderFlags combined = CombineWithMailbox(folder, 4, true);
  EXPECT_FALSE(combined.compression);
  EXPECT_FALSE(combined.onDemand);
  EXPECT_FALSE(combined.auditing);
  EXPECT_TRUE(combined.policy);
  EXPECT_TRUE(combined.fifth);
  // The reverse: 31 sets all five low bits, yet nothing comes on, so a mailbox can take a folder's
  // flags away but cannot add any.
  FolderFlags off{false, false, false, false, false};
  FolderFlags still = CombineWithMailbox(off, 31, false);
  EXPECT_FALSE(still.compression || still.onDemand || still.auditing || still.policy || still.fifth);
  // 16 | 1 is 17. Bit 1 gives compression and bit 16 gives the fifth flag, here without the help
  // of EnableAll.
  FolderFlags word = MailboxWordFlags(16 | 1, false);
  EXPECT_TRUE(word.compression && word.fifth);
  EXPECT_FALSE(word.policy || word.auditing || word.onDemand);
}

} // namespace
