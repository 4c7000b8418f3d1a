// common/tests/DlistIterator_test.cpp - selections expanded to mailboxes, each once

#include "common/DlistIterator.h"

#include "common/tests/DlistIterator_fixture.h"

#include "platform/mapi/mapi_fault.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Walks selections of users and nested lists through DlistIterator and checks which mailboxes come
// out, in which order and how often. RecordingIterator overrides the two callbacks: it stores the
// mailboxes reported to it and can end the walk or accept a missing store. The tests take entry
// ids from the fixture's address book, may then hide an entry or inject a MAPI fault, and run
// ConsiderList() or a single-entry call. An iterator keeps its seen entries, failure count and
// stopped state between calls, so most checks start with a new one.
class RecordingIterator : public DlistIterator {
public:
  using DlistIterator::DlistIterator;
  bool FoundMailbox(const ExtendedUserId &mailbox) override {
    found.push_back(mailbox);
    // The mailbox is stored before the limit is tested, so the one that ends the walk is recorded
    // too: with stopAfter 2, the second call compares 2 < 2 and returns false.
    return found.size() < stopAfter;
  }
  bool AcceptMissingStoreDN() override { return acceptMissing; }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const ExtendedUserId &m : found)
      out.push_back(m.GetName());
    return out;
  }

  std::vector<ExtendedUserId> found;
  // Far above any count reached here, so by default the walk is never stopped.
  size_t stopAfter = SIZE_MAX;
  bool acceptMissing = false;
};

class DlistIteratorTest : public DlistFixture {
protected:
  // A selection of aliases; "" stands for an entry with no entry id.
  std::vector<std::unique_ptr<ExtendedUserId>> selection(const std::vector<std::string> &aliases) {
    std::vector<std::unique_ptr<ExtendedUserId>> out;
    for (const std::string &alias : aliases)
      out.push_back(
          std::make_unique<ExtendedUserId>(alias, alias.empty() ? ExchangeEntryId() : idOf(alias)));
    return out;
  }
};

// A list may be reached by several routes but is expanded once, which is what ends the loops. For
// {LB, LA}: LB gives bob, then its member LA gives alice and names LB again, which is skipped, as
// is the selected LA afterwards. One failed entry makes the result false without ending the walk.
TEST_F(DlistIteratorTest, EachMailboxOnceAndFailuresCounted) {
  std::vector<std::string> chain;
  for (int k = 1; k <= 10; ++k)
    chain.push_back("User m" + std::to_string(k));
  const struct {
    const char *name;
    std::vector<std::string> selected;
    std::vector<std::string> hidden;
    std::vector<std::string> want;
    bool result;
    int failed;
  } cases[] = {
      {"ten deep", {"L1"}, {}, chain, true, 0},
      {"two lists containing each other", {"LA"}, {}, {"Alice Able", "Bob Baker"}, true, 0},
      {"both of them selected", {"LB", "LA"}, {}, {"Bob Baker", "Alice Able"}, true, 0},
      {"selected and a member", {"alice", "LA", "bob"}, {}, {"Alice Able", "Bob Baker"}, true, 0},
      {"list containing itself", {"LS"}, {}, {"User carol"}, true, 0},
      {"stale selected entry", {"ghost", "alice"}, {"ghost"}, {"Alice Able"}, false, 1},
      {"stale list member", {"LG", "carol"}, {"ghost"}, {"Bob Baker", "User carol"}, false, 1},
      {"stale list", {"LA", "LS"}, {"LA"}, {"User carol"}, false, 1},
      {"entry without entry id", {"", "bob"}, {}, {"Bob Baker"}, false, 1},
      {"remote user without home store", {"rem", "bob"}, {}, {"Bob Baker"}, true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Entry ids are taken before anything is hidden, so they name entries that existed when they
    // were selected and are gone when the walk opens them.
    auto selected = selection(c.selected);
    for (const std::string &alias : c.hidden)
      hide(alias);
    RecordingIterator iterator(book_.get());
    EXPECT_EQ(iterator.ConsiderList(selected), c.result);
    EXPECT_EQ(iterator.names(), c.want);
    EXPECT_EQ(iterator.GetFailedEntryCount(), c.failed);
    EXPECT_FALSE(iterator.WasStopped());
    // Hidden entries stay hidden for the later cases; none of them uses those.
  }
}

TEST_F(DlistIteratorTest, TraceLinesNameWhatTheWalkMet) {
  const struct {
    std::vector<std::string> selected;
    const char *hidden;
    const char *line;
  } cases[] = {
      {{"L1"}, "", "ConsiderDistributionList Processing dlist 'List 10'"},
      {{"LA"}, "", "ConsiderDistributionList - but processed this dlist before, so skipping it"},
      {{"alice"}, "", "ConsiderMailbox found mbox 'Alice Able' has type 0"},
      {{"rem"}, "", "ConsiderMailbox: Get for StoreDN failed"},
      {{"ghost"}, "ghost", "ConsiderMailbox:OpenEntry failed 8004010f"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    auto selected = selection(c.selected);
    if (*c.hidden)
      hide(c.hidden);
    RecordingIterator iterator(book_.get());
    // The text returned here is dropped on purpose; the call after the walk then holds only that
    // walk's lines.
    newTrace();
    iterator.ConsiderList(selected);
    std::string trace = newTrace();
    EXPECT_NE(trace.find(c.line), std::string::npos) << trace;
  }
  // A list gone between its parent's table and its expansion.
  ExchangeUserId gone("List G", idOf("LG"));
  hide("LG");
  RecordingIterator iterator(book_.get());
  newTrace();
  EXPECT_FALSE(iterator.ConsiderDistributionList(gone));
  std::string trace = newTrace();
  EXPECT_NE(trace.find("ConsiderDistributionList:OpenEntry failed 8004010f"), std::string::npos)
      << trace;
}

TEST_F(DlistIteratorTest, MailboxCarriesItsDirectoryEntry) {
  RecordingIterator iterator(book_.get());
  ASSERT_TRUE(iterator.ConsiderList(selection({"LA"})));
  ASSERT_EQ(iterator.found.size(), 2u);
  const ExtendedUserId &alice = iterator.found[0];
  EXPECT_EQ(alice.Address, builder_->userDn("alice"));
  EXPECT_EQ(alice.Type, "EX");
  EXPECT_EQ(alice.StoreDN, homeStoreDn());
  EXPECT_EQ(alice.Options, 0);
  // Entry ids are compared through the address book, because two ids for one entry need not have
  // the same bytes.
  EXPECT_TRUE(alice.GetEntryId().Compare(book_.get(), idOf("alice")));
}

// The same remote user is left out silently when acceptMissing is false. Accepting it changes only
// the report: the store name is empty, while name and address are still filled in.
TEST_F(DlistIteratorTest, AcceptedMissingStoreGivesAnEmptyStoreDN) {
  RecordingIterator iterator(book_.get());
  iterator.acceptMissing = true;
  ASSERT_TRUE(iterator.ConsiderList(selection({"rem"})));
  ASSERT_EQ(iterator.found.size(), 1u);
  EXPECT_EQ(iterator.found[0].GetName(), "Remote Rita");
  EXPECT_EQ(iterator.found[0].StoreDN, "");
  EXPECT_EQ(iterator.found[0].Address, builder_->userDn("rem"));
}

TEST_F(DlistIteratorTest, FoundMailboxFalseStopsTheWholeWalk) {
  RecordingIterator iterator(book_.get());
  iterator.stopAfter = 2;
  // The limit is hit inside a nested list: L1 gives m1, then its member L2 gives m2. The stop has
  // to pass up through both lists, so neither L3 nor the selected alice is visited.
  EXPECT_FALSE(iterator.ConsiderList(selection({"L1", "alice"})));
  EXPECT_TRUE(iterator.WasStopped());
  EXPECT_EQ(iterator.names(), (std::vector<std::string>{"User m1", "User m2"}));
  // A stopped iterator reports nothing more.
  EXPECT_FALSE(iterator.ConsiderMailbox(ExchangeUserId("bob", idOf("bob"))));
  EXPECT_EQ(iterator.found.size(), 2u);
}

// The first selection already reported alice, so expanding LA and LB adds only bob. Skipping a
// known mailbox is no failure, and the result stays true.
TEST_F(DlistIteratorTest, IteratorRemembersAcrossSelections) {
  RecordingIterator iterator(book_.get());
  ASSERT_TRUE(iterator.ConsiderList(selection({"alice"})));
  ASSERT_TRUE(iterator.ConsiderList(selection({"LA", "LB"})));
  EXPECT_EQ(iterator.names(), (std::vector<std::string>{"Alice Able", "Bob Baker"}));
}

TEST_F(DlistIteratorTest, ListThatCannotBeReadIsAFailureAndTheWalkGoesOn) {
  const struct {
    const char *object;
    const char *call;
    const char *trace;
  } faults[] = {
      {"IDistList:List G", "GetContentsTable", "ConsiderDistributionList:GetContentsTable failed"},
      {"IMAPITable:List G", "SetColumns", "ConsiderDistributionList:SetColumns failed"},
      {"IMailUser:User carol", "GetProps", "ConsiderMailbox:Get failed"},
      // A failed row read must not pass for the end of the member list.
      {"IMAPITable:List G", "QueryRows", "ETA:LoadNextRows QueryRow error"},
  };
  for (const auto &f : faults) {
    SCOPED_TRACE(f.object);
    // The fault lasts for this loop pass only, so the next case starts without it.
    platform::mapi::FaultScope fault({f.object, f.call, MAPI_E_CALL_FAILED, 0, 1});
    newTrace();
    RecordingIterator iterator(book_.get());
    EXPECT_FALSE(iterator.ConsiderList(selection({"LG", "carol", "alice"})));
    EXPECT_EQ(iterator.GetFailedEntryCount(), 1);
    std::vector<std::string> names = iterator.names();
    // alice is selected last and no fault touches her, so finding her at the end proves that the
    // walk went on after the failure. The names before her differ by case, which is why only the
    // last is checked.
    EXPECT_EQ(names.back(), "Alice Able");
    EXPECT_NE(newTrace().find(f.trace), std::string::npos);
  }
}

TEST_F(DlistIteratorTest, ListWithoutHierarchyIsStillExpanded) {
  // A list without a hierarchy table can still give its members through its contents table, so
  // this error must not be counted as a failed entry.
  platform::mapi::FaultScope fault({"IDistList", "GetHierarchyTable", MAPI_E_NO_SUPPORT});
  RecordingIterator iterator(book_.get());
  EXPECT_TRUE(iterator.ConsiderList(selection({"LA"})));
  EXPECT_EQ(iterator.names(), (std::vector<std::string>{"Alice Able", "Bob Baker"}));
  EXPECT_EQ(iterator.GetFailedEntryCount(), 0);
}

TEST_F(DlistIteratorTest, MembersReadInSmallBatches) {
  platform::mapi::setQueryRowsLimit(1);
  RecordingIterator iterator(book_.get());
  EXPECT_TRUE(iterator.ConsiderList(selection({"LG"})));
  // The limit is global and outlives the iterator, so it is reset before the last check. The check
  // above is an EXPECT, which lets the test reach this line even when it fails.
  platform::mapi::setQueryRowsLimit(0);
  // ghost is not hidden here: both members come through one-row batches.
  EXPECT_EQ(iterator.names(), (std::vector<std::string>{"User ghost", "Bob Baker"}));
}

TEST_F(DlistIteratorTest, EntriesGivenByEntryIdAlone) {
  // A mailbox and a list, known by nothing but their entry ids.
  RecordingIterator iterator(book_.get());
  ExchangeEntryId bob = idOf("bob");
  EXPECT_TRUE(iterator.ConsiderMailbox(bob));
  // This id belongs to a list, although the call speaks of a mailbox: the type is found on opening
  // the entry, and the list is expanded. LA gives alice, and bob, reached through LB, was already
  // reported.
  EXPECT_TRUE(iterator.ConsiderMailbox(idOf("LA")));
  EXPECT_EQ(iterator.names(), (std::vector<std::string>{"Bob Baker", "Alice Able"}));
  const ExchangeEntryId &reported = iterator.found[0].GetEntryId();
  ASSERT_EQ(reported.GetSize(), bob.GetSize());
  // The strings are built with an explicit size because entry ids are binary and may contain zero
  // bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(reported.GetData()), reported.GetSize()),
            std::string(reinterpret_cast<const char *>(bob.GetData()), bob.GetSize()));
  EXPECT_EQ(bob.GetData(), bob.GetBytes());
  EXPECT_EQ(ExchangeEntryId().GetData(), nullptr);

  ExchangeEntryId ghost = idOf("ghost");
  hide("ghost");
  EXPECT_FALSE(iterator.ConsiderMailbox(ghost));
  EXPECT_EQ(iterator.GetFailedEntryCount(), 1);
}

// Name and address start out stale, so only the entry id can lead to the right entry. Address and
// StoreDN are rewritten in place from the directory, while Options, which the caller set to 6,
// must survive.
TEST_F(DlistIteratorTest, RefreshUserIdsRereadsAnEntryByItsEntryId) {
  ExtendedUserIdArray users;
  users.push_back(std::make_unique<ExtendedUserId>("Alice (old)", idOf("alice")));
  users.back()->Address = "/o=Stale/cn=alice";
  users.back()->Options = 6;
  EXPECT_EQ(RefreshUserIds(book_.get(), users), 0);
  EXPECT_EQ(users[0]->Address, builder_->userDn("alice"));
  EXPECT_EQ(users[0]->StoreDN, homeStoreDn());
  EXPECT_EQ(users[0]->Options, 6);
}

// With no address book nothing can be opened, so ConsiderList() must return false and report no
// mailbox. This needs no organisation, hence no fixture.
TEST(DlistIteratorNoBook, ListWithoutAddressBookFails) {
  RecordingIterator iterator(nullptr);
  std::vector<std::unique_ptr<ExtendedUserId>> one;
  one.push_back(std::make_unique<ExtendedUserId>("x", ExchangeEntryId("0102")));
  EXPECT_FALSE(iterator.ConsiderList(one));
  EXPECT_TRUE(iterator.found.empty());
}

} // namespace
