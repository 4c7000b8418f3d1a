// common/tests/StoreLookup_test.cpp - stores by provider, the public store, folders by path

#include "common/StoreLookup.h"

#include "common/ExchangeProperty.h"
#include "mapi_fixture.h"

namespace {

using platform::com::ComPtr;

// Checks the lookups that turn a path, a provider GUID or a session into a MAPI folder or store,
// and the text helpers that join and split backslash paths. Set-up adds folders to alice's
// mailbox, logs on with her profile and opens her private store; helpers then turn entry ids into
// display names so that tests compare readable text. The qarv_ lookups take a separator and ignore
// case, while OpenFolder takes backslash text and compares exactly. Several tests search the
// trace, and newTrace hands out each stretch of it once, so the order of those calls matters.
class StoreLookupTest : public MapiFixture {
protected:
  void SetUp() override {
    MapiFixture::SetUp();
    for (const char* path : {"Top of Information Store/Projects/2009",
                             "Top of Information Store/Projects/2010",
                             "Top of Information Store/Inbox/Sub/Deeper",
                             "@Odd/Inner"})
      ASSERT_TRUE(builder_->folder("alice", path).ok()) << path;
    session_ = logon("alice");
    store_ = privateStore(session_.get());
    ASSERT_TRUE(store_);
    // Uses up the lines written by set-up and logon, so the next newTrace call returns only what
    // the test body caused.
    newTrace();
  }
  void TearDown() override {
    // MAPI objects must be released before the base TearDown calls MAPIUninitialize, so the store
    // goes first, then its session.
    store_.reset();
    session_.reset();
    MapiFixture::TearDown();
  }

  // The id must belong to alice's store, and the caller still has to free it. A failed open
  // returns a marker text, which then shows up in the caller's failed comparison.
  std::string nameOf(ULONG cb, LPENTRYID id) {
    ComPtr<IMAPIFolder> folder;
    ULONG type = 0;
    if (FAILED(store_->OpenEntry(cb, id, nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(folder.put()))))
      return "<cannot open>";
    SString name;
    ExchangePropertyArray props;
    ExchangeStringProperty display(props, PR_DISPLAY_NAME, name);
    props.Get(folder.get());
    return name;
  }

  // The folder path lookup from the store: the name of what it finds, or its error.
  std::string find(const char* path, HRESULT* result = nullptr) {
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    HRESULT hr = qarv_HrMAPIFindFolderEx(store_.get(), '/', path, &cb, &id);
    if (result)
      *result = hr;
    if (FAILED(hr))
      return "error";
    std::string name = id ? nameOf(cb, id) : "<none>";
    MAPIFreeBuffer(id);
    return name;
  }

  // Returns an empty pointer if either the find or the open fails, so callers must test it before
  // use.
  ComPtr<IMAPIFolder> openInbox() {
    ULONG cb = 0;
    platform::mapi::MapiBuffer<ENTRYID> id;
    ComPtr<IMAPIFolder> inbox;
    ULONG type = 0;
    if (FAILED(HrMAPIFindInbox(store_.get(), &cb, id.put())) ||
        FAILED(store_->OpenEntry(cb, id.get(), nullptr, 0, &type,
                                 reinterpret_cast<LPUNKNOWN*>(inbox.put()))))
      inbox.reset();
    return inbox;
  }

  ComPtr<IMAPIFolder> ipmSubtree() {
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    EXPECT_EQ(qarv_HrLookupRootFolder(store_.get(), "@PR_IPM_SUBTREE_ENTRYID", &cb, &id), S_OK);
    ComPtr<IMAPIFolder> folder;
    ULONG type = 0;
    // With flags 0 a folder opens read-only; MAPI_BEST_ACCESS asks for the highest access the user
    // has.
    EXPECT_EQ(store_->OpenEntry(cb, id, nullptr, MAPI_BEST_ACCESS, &type,
                                reinterpret_cast<LPUNKNOWN*>(folder.put())),
              S_OK);
    MAPIFreeBuffer(id);
    return folder;
  }

  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
};

TEST_F(StoreLookupTest, FolderPathsFromRootFolderNamesAndTheStoreRoot) {
  // The second case shows three rules at once: leading and doubled separators are skipped, the
  // root name matches in lower case, and "projects" finds "Projects". With only separators after
  // the root name, the root folder itself is the result.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"@PR_IPM_SUBTREE_ENTRYID/Projects/2009", "2009"},
      {"//@pr_ipm_subtree_entryid//projects/2010", "2010"}, // qarv_ lookups ignore case
      {"@PR_IPM_SUBTREE_ENTRYID", "Top of Information Store"},
      {"@PR_IPM_SUBTREE_ENTRYID///", "Top of Information Store"},
      {"@PR_IPM_INBOX_ENTRYID/Sub/Deeper", "Deeper"},
      {"Top of Information Store/Projects", "Projects"},
      {"@Odd/Inner", "Inner"}, // an unknown root name is a folder name from the root
      {"", "<none>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find(c.path), c.want) << c.path;
  HRESULT hr = S_OK;
  // The two failures carry different codes: a subfolder missing below a valid root gives
  // QARV_E_NOT_FOUND, a root the store lacks gives MAPI_E_NOT_FOUND.
  EXPECT_EQ(find("@PR_IPM_SUBTREE_ENTRYID/Projects/2011", &hr), "error");
  EXPECT_EQ(hr, QARV_E_NOT_FOUND);
  EXPECT_EQ(find("@PR_IPM_PUBLIC_FOLDERS_ENTRYID/x", &hr), "error");
  EXPECT_EQ(hr, MAPI_E_NOT_FOUND) << "a root folder the private store has not";
  std::string trace = newTrace();
  // The root name is cut off first and the rest goes to the subfolder search with its leading
  // separator still on, hence '/Projects/2009'.
  EXPECT_NE(trace.find("qarv_HrMAPIFindSubfolderEx called sep '/' for '/Projects/2009'"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("qarv_HrLookupRootFolder returning 0x0"), std::string::npos);
}

TEST_F(StoreLookupTest, AMissingMiddleElementNeverOpensAnotherFolder) {
  ComPtr<IMAPIFolder> ipm = ipmSubtree();
  ComPtr<IMAPIFolder> folder;
  // "Missing" is not there; "2009" is a child of Projects, not of a "Missing" folder.
  EXPECT_EQ(qarv_HrMAPIOpenSubfolderEx(ipm.get(), '/', "Projects/Missing/2009", folder.put()),
            QARV_E_NOT_FOUND);
  EXPECT_FALSE(folder);
  ULONG cb = 0;
  LPENTRYID id = nullptr;
  // Projects is a real child of this root, so a search that skipped the missing first name would
  // wrongly succeed here.
  EXPECT_EQ(qarv_HrMAPIFindSubfolderEx2(ipm.get(), '/', "Missing/Projects", &cb, &id),
            QARV_E_NOT_FOUND);
  EXPECT_EQ(id, nullptr);
  ASSERT_EQ(qarv_HrMAPIOpenSubfolderEx(ipm.get(), '/', "projects//2009", folder.put()), S_OK);
  SString name;
  ExchangePropertyArray props;
  ExchangeStringProperty display(props, PR_DISPLAY_NAME, name);
  ASSERT_TRUE(props.Get(folder.get()));
  EXPECT_EQ(name, "2009");
  ComPtr<IMAPIFolder> itself;
  ASSERT_EQ(qarv_HrMAPIOpenSubfolderEx(ipm.get(), '/', "", itself.put()), S_OK);
  EXPECT_EQ(itself.get(), ipm.get()) << "an empty path names the root itself";
  // The hierarchy-table search finds names whatever their case; the plain one too.
  ASSERT_EQ(qarv_HrMAPIFindFolder(ipm.get(), "INBOX", &cb, &id), S_OK);
  EXPECT_EQ(nameOf(cb, id), "Inbox");
  MAPIFreeBuffer(id);
  EXPECT_EQ(qarv_HrMAPIFindFolder(ipm.get(), "Nowhere", &cb, &id), QARV_E_NOT_FOUND);
  EXPECT_EQ(qarv_HrMAPIFindFolder1(ipm.get(), "Nowhere", &cb, &id), QARV_E_NOT_FOUND);
  // The name exists, so the error can only come from the null size pointer.
  EXPECT_EQ(qarv_HrMAPIFindFolder(ipm.get(), "Inbox", nullptr, &id), E_INVALIDARG);
}

TEST_F(StoreLookupTest, OpenFolderComparesNamesExactly) {
  ULONG cb = 0;
  LPENTRYID id = nullptr;
  ASSERT_EQ(HrMAPIFindInbox(store_.get(), &cb, &id), S_OK);
  ComPtr<IMAPIFolder> inbox;
  ULONG type = 0;
  ASSERT_EQ(store_->OpenEntry(cb, id, nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(inbox.put())),
            S_OK);
  ExchangeEntryId inboxId(cb, reinterpret_cast<BYTE*>(id));
  MAPIFreeBuffer(id);
  ExchangeEntryId found;
  // The first name of the path stands for the folder passed in, and the walk starts with "Sub"
  // below it. "Inbox" alone therefore gives that folder's own id.
  ASSERT_EQ(OpenFolder(SString("Inbox\\Sub\\Deeper"), inbox.get(), found), S_OK);
  EXPECT_EQ(nameOf(found.GetSize(), found.GetEntryId()), "Deeper");
  ExchangeEntryId self;
  ASSERT_EQ(OpenFolder(SString("Inbox"), inbox.get(), self), S_OK);
  EXPECT_TRUE(self.IsEqual(inboxId));
  newTrace();
  ExchangeEntryId none;
  // Differs from the real "Sub" only in case. OpenFolder reports the miss as E_FAIL, not as
  // QARV_E_NOT_FOUND like the qarv_ lookups.
  EXPECT_EQ(OpenFolder(SString("Inbox\\sub"), inbox.get(), none), E_FAIL);
  EXPECT_NE(newTrace().find("EFP:OpenFolder folder 'sub' in path not found"), std::string::npos);
}

TEST_F(StoreLookupTest, FolderPathText) {
  SString path = AppendFolderPath(SString("Inbox"), "a\\b");
  // A backslash inside a name is doubled and a single one separates: Inbox and a\b give
  // Inbox\a\\b. GetLeafName undoes the doubling.
  EXPECT_EQ(path, "Inbox\\a\\\\b");
  EXPECT_EQ(path.GetLeafName(), "a\\b");
  EXPECT_EQ(path.GetParentPath(), "Inbox");
  EXPECT_EQ(AppendFolderPath(SString(""), "Top"), "Top");
  SString deep = AppendFolderPath(AppendFolderPath(SString("Top"), "Mid"), "Leaf");
  EXPECT_EQ(deep, "Top\\Mid\\Leaf");
  EXPECT_EQ(deep.GetParentName(), "Mid");
  EXPECT_EQ(deep.GetParentPath(), "Top\\Mid");
  // A text without a separator is its own parent, so a loop climbing by GetParentPath must not
  // wait for an empty string.
  EXPECT_EQ(SString("Single").GetParentPath(), "Single");
  EXPECT_EQ(SString("\\Root").GetParentPath(), "\\Root") << "a leading backslash is no separator";
}

TEST_F(StoreLookupTest, FolderPathTextOfNamesWithBackslashesAtTheirEdges) {
  // Each list of names is joined, then split again from the end: every name comes back,
  // the first one as written (a text without separator is given whole).
  const std::vector<std::vector<std::string>> cases = {
      {"A\\", "B"},    {"A", "\\B"},         {"\\", "B"},      {"A", "\\"},
      {"\\\\", "\\\\"}, {"A\\", "\\B", "C\\"}, {"x\\y", "z\\w"}, {"\\Top", "Mid", "Leaf"},
  };
  std::vector<SString> texts;
  for (const auto& names : cases) {
    SString path;
    for (const auto& name : names)
      path = AppendFolderPath(path, name.c_str());
    texts.push_back(path);
    SString rest = path;
    // Stops before the first name: with three names k is 2, then 1, and rest is left holding name
    // 0.
    for (size_t k = names.size(); k-- > 1;) {
      EXPECT_EQ(rest.GetLeafName(), names[k]) << "name " << k << " of '" << path << "'";
      if (k >= 2) {
        // GetParentName gives the name as written in the path, with its backslashes still escaped,
        // whereas GetLeafName gives the plain name. Hence the expected value is passed through
        // AppendFolderPath.
        EXPECT_EQ(rest.GetParentName(), AppendFolderPath("", names[k - 1].c_str())) << path;
      }
      rest = rest.GetParentPath();
    }
    EXPECT_EQ(rest, AppendFolderPath("", names[0].c_str())) << path;
  }
  // Compares each pair once. Doubling alone would not keep them apart: "A\" with "B" and "A" with
  // "\B" would both become A\\\B, and one text would name two folders.
  for (size_t i = 0; i < texts.size(); ++i)
    for (size_t j = i + 1; j < texts.size(); ++j)
      EXPECT_NE(texts[i], texts[j]) << "cases " << i << " and " << j << " share a text";

  // Texts of names without a backslash at an edge are those they always were.
  EXPECT_EQ(AppendFolderPath(AppendFolderPath("Top", "a\\b"), "c"), "Top\\a\\\\b\\c");
  // One separator and the doubled backslash of the name make three in a row.
  EXPECT_EQ(AppendFolderPath("A", "\\B"), "A\\\\\\B");

  // OpenFolder reads them the same way, in a real store.
  ASSERT_TRUE(builder_->folder("alice", "Top of Information Store/Inbox/A\\/B").ok());
  ASSERT_TRUE(builder_->folder("alice", "Top of Information Store/Inbox/A/\\B").ok());
  ComPtr<IMAPIFolder> inbox = openInbox();
  ASSERT_TRUE(inbox);
  for (auto [parent, leaf] : {std::pair{"A\\", "B"}, std::pair{"A", "\\B"}}) {
    SString path = AppendFolderPath(AppendFolderPath("Inbox", parent), leaf);
    ExchangeEntryId found;
    ASSERT_EQ(OpenFolder(path, inbox.get(), found), S_OK) << path;
    // The two leaves have different names, so opening the other branch by mistake would show here.
    EXPECT_EQ(nameOf(found.GetSize(), found.GetEntryId()), leaf) << path;
  }
}

TEST_F(StoreLookupTest, StoresByProviderAndThePublicStore) {
  ComPtr<IMsgStore> own;
  ASSERT_EQ(qarv_HrOpenStoreFromGuid(session_.get(),
                                     reinterpret_cast<const BYTE*>(pbExchangeProviderPrimaryUserGuid),
                                     own.put()),
            S_OK);
  BYTE unknown[16] = {1, 2, 3};
  ComPtr<IMsgStore> none;
  // The 13 bytes not listed are zero, and no store in the profile has this provider GUID. The
  // trace line checked next shows result 0x0 with 0 rows: the query worked but matched nothing.
  EXPECT_EQ(qarv_HrOpenStoreFromGuid(session_.get(), unknown, none.put()), QARV_E_NOT_FOUND);
  EXPECT_NE(newTrace().find("qarv_HrOpenStoreFromGuid HrQueryAllRows failed 0x0 rows 0"),
            std::string::npos);
  // Alice has no administrative privilege: the secure open falls back to the default.
  ComPtr<IMsgStore> pub;
  // Returns S_OK although the first open was refused with 0x80070005, access denied; only the
  // trace tells the fallback from a direct open.
  ASSERT_EQ(SecureOpenPublicStore(session_.get(), pub.put()), S_OK);
  LPSPropValue mask = nullptr;
  ASSERT_EQ(HrGetOneProp(pub.get(), PR_STORE_SUPPORT_MASK, &mask), S_OK);
  // This bit in the support mask marks the public folders store, so the fallback did not return
  // alice's own mailbox.
  EXPECT_NE(mask->Value.l & STORE_PUBLIC_FOLDERS, 0);
  MAPIFreeBuffer(mask);
  EXPECT_NE(newTrace().find("SecureOpenPublicStore:OpenMsgStore failed 0x80070005 - using "
                            "HrOpenExchangePublicStore instead"),
            std::string::npos);
  // The administrator gets the store through the directory name.
  ComPtr<IMAPISession> svc = logon("svc");
  ComPtr<IMsgStore> secure;
  ASSERT_EQ(SecureOpenPublicStore(svc.get(), secure.put()), S_OK);
  // The check above already used up alice's fallback line; left unread, it would be found here and
  // fail the test.
  EXPECT_EQ(newTrace().find("using HrOpenExchangePublicStore instead"), std::string::npos);
  LPSPropValue level = nullptr;
  ASSERT_EQ(HrGetOneProp(secure.get(), PR_ACCESS_LEVEL, &level), S_OK);
  // MAPI_MODIFY in the access level shows that the administrator's store was opened for writing,
  // not just for reading.
  EXPECT_EQ(level->Value.l, static_cast<LONG>(MAPI_MODIFY));
  MAPIFreeBuffer(level);
}

TEST_F(StoreLookupTest, AUserWithoutSlashInItsDirectoryNameGetsNoPublicStore) {
  platform::mapi::UserLayout odd;
  odd.alias = "odd";
  odd.displayName = "Odd One";
  // SecureOpenPublicStore searches this value for a slash, as the trace text checked at the end
  // shows.
  odd.props.push_back(platform::mapi::makeString(PR_EMS_AB_HOME_MTA, "noslashes"));
  ASSERT_EQ(builder_->addUser(odd), S_OK);
  ASSERT_EQ(builder_->addProfile("odd", "odd"), S_OK);
  ComPtr<IMAPISession> session = logon("odd");
  newTrace();
  ComPtr<IMsgStore> pub;
  // Here no store is returned at all, unlike alice's refused access, which still ended with one.
  EXPECT_EQ(SecureOpenPublicStore(session.get(), pub.put()), E_FAIL);
  EXPECT_FALSE(pub);
  EXPECT_NE(newTrace().find("SecureOpenPublicStore:Failed to find slash in dn 'noslashes'"),
            std::string::npos);
}

} // namespace
