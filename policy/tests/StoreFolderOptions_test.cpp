// policy/tests/StoreFolderOptions_test.cpp - store contexts and folder options over MAPI
//
// Attaching and detaching stores (references taken and given back), the option word's
// store defaults over real fixture stores (probe readable, not readable, no store),
// writes through the context, and CopyToSubIterator down a three-folder tree, with one
// folder's write refused.

#include "policy/CopyToSubIterator.h"
#include "policy/StoreFolderOptions.h"

#include "common/StoreLookup.h"
#include "common/tests/mapi_fixture.h"

#include "platform/mapi/mapi_fault.h"

namespace {

using platform::com::ComPtr;
using platform::mapi::FaultRule;
using platform::mapi::FaultScope;
using platform::mapi::MapiBuffer;
using platform::mapi::ObjectId;

// Paths given to the fixture's builder start with this folder name, while paths given to
// openFolder start below it: "Top of Information Store/Inbox/Top" there is "Inbox/Top" here.
constexpr const char *kTop = "Top of Information Store";

// References held on `object` besides the caller's.
ULONG references(IUnknown *object) {
  // Release returns the count that is left, so the pair leaves the object as it was. The tests use
  // the number only relative to another reading of the same object.
  object->AddRef();
  return object->Release();
}

// Copies the five options into a vector, so that one EXPECT_EQ compares them all and prints both
// sides when they differ.
std::vector<BOOL> asVector(const CompressFolderOptions &o) {
  return {o.Options[0], o.Options[1], o.Options[2], o.Options[3], o.Options[4]};
}

class StoreFolderOptionsTest : public MapiFixture {
protected:
  // Reads the entry id stored under `tag` on the store, opens that folder and then walks `below`,
  // a path split at '/'. An empty `below` gives the folder of the tag itself. The checks are
  // EXPECT_EQ because the ASSERT macros cannot be used in a function that returns a value.
  ComPtr<IMAPIFolder> openFolder(IMsgStore *store, ULONG tag, const std::string &below = {}) {
    MapiBuffer<SPropValue> id;
    EXPECT_EQ(HrGetOneProp(store, tag, id.put()), S_OK);
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    // Without MAPI_BEST_ACCESS the entry would be opened read-only, and the tests change
    // properties on folders opened here.
    EXPECT_EQ(store->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb),
                               nullptr, MAPI_BEST_ACCESS, &type, unk.put()),
              S_OK);
    ComPtr<IMAPIFolder> folder;
    EXPECT_EQ(unk->QueryInterface(IID_IMAPIFolder, folder.putVoid()), S_OK);
    if (below.empty())
      return folder;
    ComPtr<IMAPIFolder> sub;
    EXPECT_EQ(qarv_HrMAPIOpenSubfolderEx(folder.get(), '/', below.c_str(), sub.put()), S_OK);
    return sub;
  }
  // Returns -1 when the property cannot be read, which the tests take as "no word stored". No test
  // stores -1 itself, so the two cannot be confused.
  LONG storedWord(IMAPIFolder *folder) {
    MapiBuffer<SPropValue> value;
    if (FAILED(HrGetOneProp(folder, PR_FOLDER_COMPRESS_OPTIONS, value.put())))
      return -1;
    return value->Value.l;
  }
  void setWord(ObjectId folder, LONG word) {
    ASSERT_EQ(builder_->setFolderProps(
                  folder, {platform::mapi::makeLong(PR_FOLDER_COMPRESS_OPTIONS, word)}),
              S_OK);
  }
};

TEST_F(StoreFolderOptionsTest, AttachingAgainReleasesTheFirstStoreAndDestroyDetaches) {
  auto session = logon("alice");
  auto first = privateStore(session.get());
  ComPtr<IMsgStore> second;
  ASSERT_EQ(HrOpenExchangePublicStore(session.get(), second.put()), S_OK);
  // Both counts are read before the context exists, so later differences are the references that
  // the context holds.
  const ULONG firstBefore = references(first.get());
  const ULONG sessionBefore = references(session.get());

  StoreContext *context = nullptr;
  ASSERT_EQ(Vosk_CreateContext(nullptr, "C:\\log.txt", &context), 1);
  EXPECT_EQ(context->logPath, "C:\\log.txt");
  ASSERT_EQ(Vosk_AttachStore(context, session.get(), first.get()), 1);
  EXPECT_EQ(references(first.get()), firstBefore + 1);
  ASSERT_EQ(Vosk_AttachStore(context, session.get(), second.get()), 1);
  EXPECT_EQ(references(first.get()), firstBefore) << "the first store was not given back";
  // The session was attached twice but is counted once: the second attach gave back the session
  // reference of the first as well as its store.
  EXPECT_EQ(references(session.get()), sessionBefore + 1) << "one reference on the session";
  EXPECT_EQ(context->store, second.get());

  ASSERT_EQ(Vosk_DestroyContext(&context), 1);
  // Destroy clears the caller's pointer through its address, so the repeated call below gets a
  // null context and still returns 1.
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(references(session.get()), sessionBefore);
  EXPECT_EQ(Vosk_DestroyContext(&context), 1) << "a second destroy finds none";

  // A store attached without a session is given back as well.
  ASSERT_EQ(Vosk_CreateContext(nullptr, nullptr, &context), 1);
  ASSERT_EQ(Vosk_AttachStore(context, nullptr, first.get()), 1);
  EXPECT_EQ(references(first.get()), firstBefore + 1);
  ASSERT_EQ(Vosk_DestroyContext(&context), 1);
  EXPECT_EQ(references(first.get()), firstBefore) << "the store was not given back";

  // The result is dropped on purpose, so that the trace read below holds only what the two
  // null-context calls wrote.
  newTrace();
  EXPECT_EQ(Vosk_AttachStore(nullptr, session.get(), first.get()), 0);
  EXPECT_EQ(Vosk_DetachStore(nullptr), 0);
  std::string trace = newTrace();
  EXPECT_NE(trace.find("Vosk_AttachStore called when context NULL"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Vosk_DetachStore called when context NULL"), std::string::npos) << trace;
}

TEST_F(StoreFolderOptionsTest, AttachingTheHeldStoreAgainKeepsItAndDetachTracesWhatIsLeft) {
  auto session = logon("alice");
  StoreContext *context = nullptr;
  ASSERT_EQ(Vosk_CreateContext(nullptr, nullptr, &context), 1);
  {
    // The smart pointer gives up its reference at the end of this block, and the context's own
    // reference keeps the store usable afterwards.
    auto store = privateStore(session.get());
    ASSERT_EQ(Vosk_AttachStore(context, session.get(), store.get()), 1);
  }
  // The context may hold the store's last reference: attaching it again must not free it.
  IMsgStore *held = context->store;
  const ULONG heldBefore = references(held);
  // If attach released the old store before securing the new one, this call could free the object
  // it is about to keep. The count must come out unchanged, neither one higher nor one lower.
  ASSERT_EQ(Vosk_AttachStore(context, session.get(), held), 1);
  EXPECT_EQ(references(held), heldBefore);
  EXPECT_EQ(context->store, held);

  newTrace();
  CompressFolderOptions options;
  EXPECT_EQ(Vosk_GetFolderOptions(context, nullptr, &options), 0) << "no folder has no options";
  EXPECT_NE(newTrace().find("Vosk_GetFolderOptions:Attach failed"), std::string::npos);

  // This reading includes the context's reference. Detach traces the count left after its release,
  // hence the "- 1" in both expected texts.
  const ULONG sessionBefore = references(session.get());
  ASSERT_EQ(Vosk_DetachStore(context), 1);
  std::string trace = newTrace();
  EXPECT_NE(trace.find("Vosk_DetachStore Releasing store " + std::to_string(heldBefore - 1)),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("Vosk_DetachStore Releasing session " + std::to_string(sessionBefore - 1)),
            std::string::npos)
      << trace;
  EXPECT_EQ(context->store, nullptr);
  EXPECT_EQ(context->session, nullptr);
  // Detaching an empty context counts as success and is only traced, unlike a null context, which
  // returns 0.
  EXPECT_EQ(Vosk_DetachStore(context), 1);
  EXPECT_NE(newTrace().find("Vosk_DetachStore called when none attached"), std::string::npos);
  Vosk_DestroyContext(&context);
}

// No option word is set on either folder, so the values read are the defaults, which depend on the
// attached store.
TEST_F(StoreFolderOptionsTest, DefaultsByTheStoreProbeOverRealStores) {
  auto session = logon("alice");
  auto mailbox = privateStore(session.get());
  ComPtr<IMsgStore> publicFolders;
  ASSERT_EQ(HrOpenExchangePublicStore(session.get(), publicFolders.put()), S_OK);
  auto publicTop = openFolder(publicFolders.get(), PR_IPM_PUBLIC_FOLDERS_ENTRYID);
  auto inbox = openFolder(mailbox.get(), PR_IPM_SUBTREE_ENTRYID, "Inbox");
  ASSERT_TRUE(publicTop && inbox);
  struct Case {
    const char *name;
    IMsgStore *store; // attached, or none with the session
    IMAPIFolder *folder;
    std::vector<BOOL> want;
  } cases[] = {
      {"public store: the probe answers", publicFolders.get(), publicTop.get(), {1, 0, 0, 1, 1}},
      {"mailbox: the probe does not answer", mailbox.get(), inbox.get(), {1, 1, 1, 1, 1}},
      {"no store attached", nullptr, inbox.get(), {0, 0, 0, 1, 1}},
  };
  for (const Case &c : cases) {
    StoreContext *context = nullptr;
    Vosk_CreateContext(nullptr, nullptr, &context);
    // With a null store the context still holds the session. That is enough for reading options to
    // succeed, whereas the context below, with nothing attached, returns 0.
    Vosk_AttachStore(context, session.get(), c.store);
    CompressFolderOptions options;
    ASSERT_EQ(Vosk_GetFolderOptions(context, c.folder, &options), 1) << c.name;
    EXPECT_EQ(asVector(options), c.want) << c.name;
    // The inbox serves two cases, so a default written back by the mailbox case would also spoil
    // the one with no store.
    EXPECT_EQ(storedWord(c.folder), -1) << c.name << ": reading writes nothing";
    Vosk_DestroyContext(&context);
  }

  // A detached context reads and writes nothing.
  StoreContext *context = nullptr;
  Vosk_CreateContext(nullptr, nullptr, &context);
  newTrace();
  CompressFolderOptions options;
  EXPECT_EQ(Vosk_GetFolderOptions(context, inbox.get(), &options), 0);
  EXPECT_EQ(Vosk_SetFolderOptions(context, inbox.get(), options), 0);
  EXPECT_NE(newTrace().find("Vosk_SetFolderOptions called when no store attached"),
            std::string::npos);
  EXPECT_EQ(storedWord(inbox.get()), -1);
  Vosk_DestroyContext(&context);
}

TEST_F(StoreFolderOptionsTest, CopyOneOptionDownATreeKeepsTheOthersAndFlagsAFailedWrite) {
  const std::string base = std::string(kTop) + "/Inbox/Top";
  auto top = builder_->folder("alice", base);
  auto mid = builder_->folder("alice", base + "/Mid");
  auto low = builder_->folder("alice", base + "/Mid/Low");
  ASSERT_TRUE(top.ok() && mid.ok() && low.ok());
  auto session = logon("alice");
  auto mailbox = privateStore(session.get());

  struct Case {
    const char *name;
    const char *refused; // folder whose writes fail
    bool errorFlag;
    // A refused folder keeps -1, as it had no word before, and Low below it must still change: a
    // failed write does not stop the descent.
    std::vector<LONG> want; // Top, Mid, Low after copying option 2 = on
  } cases[] = {
      // Top 1 -> 3; Mid (no word: mailbox default 11) -> 11; Low 100 (bit 6 ignored) -> 38.
      {"all written", nullptr, false, {3, 11, 38}},
      {"Mid refused", "IMAPIFolder:Mid", true, {3, -1, 38}},
  };
  // The cases share the three folders, so each pass first restores the starting words. Mid's must
  // be deleted, because the first case leaves 11 there.
  for (const Case &c : cases) {
    setWord(top.value(), 1);
    {
      auto midFolder = openFolder(mailbox.get(), PR_IPM_SUBTREE_ENTRYID, "Inbox/Top/Mid");
      SizedSPropTagArray(1, word) = {1, {PR_FOLDER_COMPRESS_OPTIONS}};
      ASSERT_EQ(midFolder->DeleteProps(reinterpret_cast<LPSPropTagArray>(&word), nullptr), S_OK);
    }
    setWord(low.value(), 100);
    auto start = openFolder(mailbox.get(), PR_IPM_SUBTREE_ENTRYID, "Inbox/Top");
    {
      // Declared before the iterator, the fault outlives it, and it ends with this block, before
      // the results are read. It stays empty when the case refuses nothing.
      std::unique_ptr<FaultScope> refused;
      if (c.refused)
        refused =
            std::make_unique<FaultScope>(FaultRule{c.refused, "SetProps", MAPI_E_NO_ACCESS, 0, -1});
      // Index 1 is option 2, whose bit has the value 2. Low's 100 is 64 + 32 + 4; without the
      // ignored 64 and with 2 added it becomes 38.
      CopyToSubIterator copy(nullptr, session.get(), mailbox.get(), 1, TRUE);
      copy.IterateFolders(start.get(), "", ExchangeEntryId(), false);
      EXPECT_EQ(copy.GetErrorFlag(), c.errorFlag) << c.name;
    }
    auto midFolder = openFolder(mailbox.get(), PR_IPM_SUBTREE_ENTRYID, "Inbox/Top/Mid");
    auto lowFolder = openFolder(mailbox.get(), PR_IPM_SUBTREE_ENTRYID, "Inbox/Top/Mid/Low");
    std::vector<LONG> got = {storedWord(start.get()), storedWord(midFolder.get()),
                             storedWord(lowFolder.get())};
    EXPECT_EQ(got, c.want) << c.name;
  }
}

} // namespace
