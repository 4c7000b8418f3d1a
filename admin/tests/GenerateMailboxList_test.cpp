// admin/tests/GenerateMailboxList_test.cpp - each mailbox found takes its stored word or the default
//
// The directory walk itself is the service's (and runs in the console's demo test); here
// the mailboxes it hands over meet the stored entries.

#include "admin/GenerateMailboxList.h"

#include <gtest/gtest.h>

namespace {

std::unique_ptr<ExtendedUserId> stored(const char* address, int options) {
  auto entry = std::make_unique<ExtendedUserId>("", ExchangeEntryId(), address, "", "store");
  entry->Options = options;
  return entry;
}

ExtendedUserId found(const char* name, const char* address) {
  return ExtendedUserId(name, ExchangeEntryId(), address, "EX", "home");
}

TEST(GenerateMailboxList, MailboxesTakeTheFirstStoredWordOfTheirAddressWhateverItsCase) {
  ExtendedUserIdArray list;
  list.push_back(stored("/o=Org/cn=ALICE", 4));
  list.push_back(stored("/o=Org/cn=alice", 13)); // a second entry of the same address
  list.push_back(stored("/o=Org/cn=gone", 0));   // no longer in scope
  list.push_back(stored("/o=Org/cn=bob", 9));
  ExtendedUserIdArray output;
  for (const char* name : {"alice", "bob", "carol"})
    GenerateMailboxListIterator::Merge(found(name, (std::string("/o=Org/cn=") + name).c_str()), list,
                                       output);
  ASSERT_EQ(output.size(), 3u);
  struct Want {
    const char* name;
    int options;
    const char* storeDN;
  };
  const Want want[] = {{"alice", 4, "store"}, {"bob", 9, "store"}, {"carol", 5, "home"}};
  for (size_t n = 0; n < 3; ++n) {
    EXPECT_EQ(output[n]->GetName(), want[n].name);
    EXPECT_EQ(output[n]->Options, want[n].options) << want[n].name;
    EXPECT_EQ(output[n]->StoreDN, want[n].storeDN) << want[n].name;
  }
  // Left over, and dropped with the stored list: the duplicate and the one out of scope.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Address, "/o=Org/cn=alice");
  EXPECT_EQ(list[1]->Address, "/o=Org/cn=gone");
}

} // namespace
