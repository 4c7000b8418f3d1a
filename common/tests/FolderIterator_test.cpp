// common/tests/FolderIterator_test.cpp - the walks over a fixture organisation's stores
//
// Folder trees, messages and attachments of a mailbox in table order, each once; the
// outbox passed over; an access-denied subfolder counted while its siblings are walked;
// the deleted-items modes; an abort deep in a walk; mailbox logons that fail; a selected
// list (given, or read from the mailbox list file) with a stale entry; the public store
// by processing scope, home server and replica list, with the server folder list.

#include "common/FolderIterator.h"
#include "common/StoreLookup.h"

#include "common/tests/mapi_fixture.h"

#include "platform/directory/ldap_backend.h"
#include "platform/directory/ldap_client.h"
#include "platform/mapi/mapi_fault.h"
#include "platform/win/message_box_recorder.h"
#include "platform/win/path.h"
#include "platform/win/profile.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace {

using platform::com::ComPtr;
using platform::mapi::FaultRule;
using platform::mapi::FaultScope;
using platform::mapi::MapiBuffer;
using platform::mapi::MessageLayout;
using platform::mapi::ObjectId;

// The folder that mailbox test paths start from. The walks do not show it in the paths they
// report, so a folder built as kTop + "/Inbox/Projects" is reported with the parent "\Inbox".
constexpr const char *kTop = "Top of Information Store";

// Gives "?" when the property cannot be read and an empty text when it is there with a null
// pointer, so the two stay distinguishable in the log. It reads the value as an 8-bit string, so
// the tag must be of a string type.
std::string propText(IMAPIProp *object, ULONG tag) {
  MapiBuffer<SPropValue> value;
  if (FAILED(HrGetOneProp(object, tag, value.put())))
    return "?";
  return value->Value.lpszA ? value->Value.lpszA : "";
}

// The counterpart of propText for a table row that is already in memory. Here a missing property
// and a null string both give "?".
std::string rowText(LPSPropValue values, ULONG count, ULONG tag) {
  LPSPropValue found = PpropFindProp(values, count, tag);
  return found && found->Value.lpszA ? found->Value.lpszA : "?";
}

// Records every callback as one line: "store:<name>", "folder:<parent path>|<name>",
// "message:<subject>" (with " (deleted)" in the soft-deleted pass), "attach:<file>".
class RecordingWalk : public FolderIterator {
public:
  using FolderIterator::FolderIterator;

  // Compares the number of recorded lines with abortAfter, so 5 stops the walk once five lines
  // exist, 0 stops it at the first poll and any negative value leaves it running. The "contents
  // failed" and "attachments failed" lines count too, which lets the abort tests notice an abort
  // that is mistaken for a failure.
  bool ShouldIteratorAbort() override {
    ++polls;
    return abortAfter >= 0 && static_cast<int>(events.size()) >= abortAfter;
  }
  // storeAnswer set to false plays a derived class that declines a store. The line is recorded
  // before the answer, so a declined store is still in the log.
  bool FoundStore(LPMDB, const SString &name, bool isPublic) override {
    events.push_back(std::string(isPublic ? "public:" : "store:") + name);
    return storeAnswer;
  }
  // Starts the walk over the folder's messages from inside the callback, which puts their lines
  // directly after the folder's own line and before its subfolders. A failure there is only
  // logged, and the answer stays true so that the tree walk goes on.
  bool FoundFolder(LPMAPIFOLDER folder, const SString &name, const SString &parent) override {
    events.push_back("folder:" + parent + "|" + name);
    if (walkContents && !IterateFolderContents(folder, openMessages))
      events.push_back("contents failed");
    return true;
  }
  // Receives messages as table rows, when openMessages is false. No message object is at hand, so
  // attachments are not walked on this path.
  bool FoundMessage(LPSPropValue values, ULONG count, LPMAPIFOLDER) override {
    events.push_back("message:" + rowText(values, count, PR_SUBJECT) +
                     (softDeletedPass ? " (deleted)" : ""));
    // Counts down before comparing: starting at 1 the first row gives 0 and so false, starting at
    // 3 the third row does. Starting at -1 the count moves away from zero and each row is
    // accepted.
    return --messagesBeforeRefusal != 0;
  }
  // Receives opened messages, when openMessages is true. It walks the attachments at once, so
  // their lines follow the message they belong to.
  bool FoundMessage(LPMESSAGE message, LPMAPIFOLDER) override {
    events.push_back("message:" + propText(message, PR_SUBJECT) +
                     (softDeletedPass ? " (deleted)" : ""));
    if (!IterateAttachments(message, true))
      events.push_back("attachments failed");
    return true;
  }
  bool FoundAttachment(LPATTACH attachment, LPMESSAGE) override {
    events.push_back("attach:" + propText(attachment, PR_ATTACH_FILENAME));
    return true;
  }

  // Sets the session in the base class directly, for tests that call ProcessOneMailbox without
  // going through IterateStores or IterateFromFolder, which are given one.
  void useSession(LPMAPISESSION s) { session = s; }
  // Runs the option check for one mailbox without any walk, by first setting the current mailbox
  // that the check works on.
  bool optionsOf(const std::string &mailbox) {
    currentMailbox = mailbox;
    return CheckStoreOptions();
  }

  // Only the lines starting with `prefix`.
  std::vector<std::string> only(const std::string &prefix) const {
    // A match has to start at position 0, so a prefix that occurs later in a line, for example
    // inside a folder name, does not select it. Order and duplicates are kept, which the tests
    // rely on to find wrong order and double reports.
    std::vector<std::string> out;
    for (const auto &e : events)
      if (e.rfind(prefix, 0) == 0)
        out.push_back(e);
    return out;
  }

  std::vector<std::string> events;
  int abortAfter = -1;
  int polls = 0;
  bool storeAnswer = true;
  bool walkContents = true;
  bool openMessages = true;
  int messagesBeforeRefusal = -1; // row callbacks until one answers false; -1 never
};

class FolderIteratorTest : public MapiFixture {
protected:
  void SetUp() override {
    // The base set-up has to come first because the files below are written under dir_.
    MapiFixture::SetUp();
    // \\SRV1 is this machine, and its directory names a closed port: no LDAP answers.
    mapFile_ = dir_.path() + "/network.map";
    std::ofstream(mapFile_) << "SRV1=" << dir_.path() << "\n";
    // The variable must point at the finished map file before the reload, or the reload would not
    // see SRV1.
    setenv(platform::win::kNetworkMapVariable, mapFile_.c_str(), 1);
    platform::win::reloadNetworkMap();
    std::ofstream(dir_.path() + "/directory.ini")
        << "[Servers]\nSRV1=ldap://127.0.0.1:1/\n[Directory]\nConnectTimeout=1\n";
    // The place below the SRV1 share where the tests put the mailbox list file. Its last part
    // equals the settings folder name "PlimServer" given to the walks, so both have to change
    // together.
    settingsFolder_ = dir_.path() + "/shares/Add-ins/PlimServer";
    std::filesystem::create_directories(settingsFolder_);
  }
  void TearDown() override {
    // Unset before the reload, so that the mapping of this test is dropped and the next test does
    // not start with a path into this test's directory.
    unsetenv(platform::win::kNetworkMapVariable);
    platform::win::reloadNetworkMap();
    MapiFixture::TearDown();
  }

  // Builds the folder along with parents that do not exist yet: asking for Inbox/Projects/A also
  // makes Projects. Siblings come out of the walk in the order they were made, so the order of
  // these calls is part of a test's expectation. A failure is reported and gives 0.
  ObjectId folder(const std::string &store, const std::string &path) {
    auto made = builder_->folder(store, path);
    EXPECT_TRUE(made.ok()) << made.detail();
    return made.ok() ? made.value() : 0;
  }
  // Adds one message with an attachment for each file name, in the given order. With deleted set
  // it goes to the soft-deleted items of the folder instead of the normal ones.
  void message(ObjectId where, const std::string &subject, std::vector<std::string> files = {},
               bool deleted = false) {
    MessageLayout described;
    described.subject = subject;
    described.softDeleted = deleted;
    for (auto &f : files) {
      platform::mapi::AttachmentLayout a;
      a.fileName = f;
      a.data = "data of " + f;
      described.attachments.push_back(a);
    }
    auto added = builder_->addMessage(where, described);
    EXPECT_TRUE(added.ok()) << added.detail();
  }

  // alice's IPM subtree under her own session.
  struct Opened {
    // Members are destroyed in reverse order, so the folder is released first, then the store,
    // then the session they came from.
    ComPtr<IMAPISession> session;
    ComPtr<IMsgStore> store;
    ComPtr<IMAPIFolder> root;
  };
  // Checks with EXPECT and not ASSERT, because an ASSERT can only be used in a function that
  // returns void.
  Opened openTop(const char *profile) {
    Opened o;
    o.session = logon(profile);
    o.store = privateStore(o.session.get());
    // The subtree is found by the entry id that the store itself holds, not by its name.
    MapiBuffer<SPropValue> id;
    EXPECT_EQ(HrGetOneProp(o.store.get(), PR_IPM_SUBTREE_ENTRYID, id.put()), S_OK);
    ULONG type = 0;
    ComPtr<IUnknown> unk;
    // OpenEntry gives back an untyped object, so the folder interface is asked for separately
    // below.
    EXPECT_EQ(o.store->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb),
                                 nullptr, MAPI_BEST_ACCESS, &type, unk.put()),
              S_OK);
    EXPECT_EQ(unk->QueryInterface(IID_IMAPIFolder, o.root.putVoid()), S_OK);
    return o;
  }

  // Projects with A (two messages, attachments), B (one) and C (one) under alice's inbox.
  void buildProjects() {
    // A, B and C are made in this order and have to be walked in it. Projects itself has no
    // messages, so a folder line without message lines is covered as well.
    ObjectId a = folder("alice", std::string(kTop) + "/Inbox/Projects/A");
    ObjectId b = folder("alice", std::string(kTop) + "/Inbox/Projects/B");
    ObjectId c = folder("alice", std::string(kTop) + "/Inbox/Projects/C");
    message(a, "a1", {"x.doc", "y.xls"});
    message(a, "a2");
    message(b, "b1", {"z.txt"});
    message(c, "c1");
    // The outbox gets a message so that a test can tell whether its contents were walked, in
    // addition to whether the folder was reported.
    ObjectId outbox = folder("alice", std::string(kTop) + "/Outbox");
    message(outbox, "waiting");
  }

  // The directory name of the private store on SRV1, in the form that both ProcessOneMailbox and
  // the StoreDN entries of the mailbox list file take.
  std::string storeDn() const { return builder_->serverDn("SRV1") + "/cn=Microsoft Private MDB"; }

  std::string mapFile_;
  std::string settingsFolder_;
};

TEST_F(FolderIteratorTest, MailboxTreeWalkedOnceInTableOrderWithPathsAndWithoutOutbox) {
  buildProjects();
  Opened top = openTop("alice");
  RecordingWalk walk;
  ASSERT_TRUE(walk.IterateFromFolder(top.session.get(), top.root.get(), "", top.store.get()));

  std::vector<std::string> projects;
  bool inProjects = false;
  // Cuts the Projects part out of the log. The flag goes on at Projects and off at the next folder
  // line without that name. Lines of A, B and C keep it on because their parent path contains
  // "Projects", and message and attachment lines do not change it. The fixture's other folders
  // therefore do not have to be listed in the expectation.
  for (const auto &e : walk.events) {
    if (e == "folder:\\Inbox|Projects")
      inProjects = true;
    else if (e.rfind("folder:", 0) == 0 && e.find("Projects") == std::string::npos)
      inProjects = false;
    if (inProjects)
      projects.push_back(e);
  }
  std::vector<std::string> want = {"folder:\\Inbox|Projects",
                                   "folder:\\Inbox\\Projects|A",
                                   "message:a1",
                                   "attach:x.doc",
                                   "attach:y.xls",
                                   "message:a2",
                                   "folder:\\Inbox\\Projects|B",
                                   "message:b1",
                                   "attach:z.txt",
                                   "folder:\\Inbox\\Projects|C",
                                   "message:c1"};
  EXPECT_EQ(projects, want);

  auto folders = walk.only("folder:");
  ASSERT_FALSE(folders.empty());
  // The root is reported with an empty parent and its children with "\", so the root's own name is
  // left out of the paths below it. Inbox thus gives "\|Inbox", and Projects gives
  // "\Inbox|Projects".
  EXPECT_EQ(folders.front(), std::string("folder:|") + kTop) << "the subtree has an empty path";
  EXPECT_NE(std::find(folders.begin(), folders.end(), "folder:\\|Inbox"), folders.end());
  // Looks at each reported line and counts its equals over the whole log, so a folder reached by
  // two routes is found wherever the second report stands.
  for (const auto &f : folders)
    EXPECT_EQ(std::count(folders.begin(), folders.end(), f), 1) << "reported twice: " << f;
  EXPECT_EQ(std::count(folders.begin(), folders.end(), "folder:\\|Outbox"), 0);
  // Separate from the folder check above: it would also catch a walk that hides the outbox but
  // still goes through its messages.
  EXPECT_EQ(walk.only("message:waiting").size(), 0u);
  EXPECT_EQ(walk.GetFolderFailures(), 0);
}

TEST_F(FolderIteratorTest, AccessDeniedSubfolderIsCountedAndItsSiblingsWalked) {
  buildProjects();
  Opened top = openTop("alice");
  RecordingWalk walk;
  // Contents are left out so that the log holds folder lines only and the refused OpenEntry
  // belongs to a subfolder.
  walk.walkContents = false;
  // Each call returns the trace written since the call before it. This one discards the output of
  // the set-up, so the search at the end sees only the walk.
  newTrace();
  {
    // The second child opened through Projects (B) is refused.
    FaultScope denied(FaultRule{"IMAPIFolder:Projects", "OpenEntry", MAPI_E_NO_ACCESS, 1, 1});
    // True although a folder was refused: a single folder that cannot be opened shows in the
    // failure count, not in the result.
    ASSERT_TRUE(walk.IterateFromFolder(top.session.get(), top.root.get(), "", top.store.get()));
  }
  auto folders = walk.only("folder:\\Inbox\\Projects|");
  EXPECT_EQ(folders,
            (std::vector<std::string>{"folder:\\Inbox\\Projects|A", "folder:\\Inbox\\Projects|C"}));
  EXPECT_EQ(walk.GetFolderFailures(), 1);
  EXPECT_NE(newTrace().find("IterateFolders:OpenEntry failed to open folder - skipping it"),
            std::string::npos);
}

TEST_F(FolderIteratorTest, DeletedItemsModes) {
  ObjectId f = folder("alice", std::string(kTop) + "/Inbox/Mixed");
  message(f, "live1");
  // Stands between the two live messages on purpose. In the combined mode it is still reported
  // first, which shows two separate passes and not one pass in order of creation.
  message(f, "gone", {}, true);
  message(f, "live2");
  // The combined mode is run twice, with opened messages and with table rows, because the two
  // arrive through different callbacks and both must give the same order and the same " (deleted)"
  // marks.
  struct Case {
    int mode;
    bool open;
    std::vector<std::string> want;
  } cases[] = {
      {kDeletedItemsNormalOnly, true, {"message:live1", "message:live2"}},
      {kDeletedItemsSoftThenNormal,
       true,
       {"message:gone (deleted)", "message:live1", "message:live2"}},
      {kDeletedItemsSoftOnly, true, {"message:gone (deleted)"}},
      {kDeletedItemsSoftThenNormal,
       false,
       {"message:gone (deleted)", "message:live1", "message:live2"}},
  };
  Opened top = openTop("alice");
  // A new walk for each case starts with an empty log. The opened root is shared, since the walks
  // only read from it.
  for (const Case &c : cases) {
    RecordingWalk walk;
    walk.openMessages = c.open;
    walk.SetDeletedItemsMode(c.mode);
    ASSERT_TRUE(walk.IterateFromFolder(top.session.get(), top.root.get(), "", top.store.get()));
    EXPECT_EQ(walk.only("message:"), c.want) << "mode " << c.mode << " open " << c.open;
  }
}

TEST_F(FolderIteratorTest, AMessageThatFailsEndsItsFolderWithFalseAndTheWalkGoesOn) {
  ObjectId f = folder("alice", std::string(kTop) + "/Inbox/Mixed");
  message(f, "m1");
  message(f, "m2");
  message(f, "m3");
  folder("alice", std::string(kTop) + "/Inbox/Next");
  Opened top = openTop("alice");
  // What both kinds of failure must leave: m1 was reported, m2 and m3 were not, the contents call
  // answered false, and the sibling made after Mixed was still reached.
  const std::vector<std::string> stopped = {"folder:\\Inbox|Mixed", "message:m1",
                                            "contents failed", "folder:\\Inbox|Next"};
  // Keeps only the lines that matter here. The mailbox has other folders, and their lines would
  // otherwise have to be part of the expectation.
  auto around = [](const RecordingWalk &walk) {
    std::vector<std::string> out;
    for (const auto &e : walk.events)
      if (e.find("Mixed") != std::string::npos || e.find("Next") != std::string::npos ||
          e.rfind("message:", 0) == 0 || e == "contents failed")
        out.push_back(e);
    return out;
  };
  {
    // The second message cannot be opened.
    RecordingWalk walk;
    // Mixed has no subfolders, so the OpenEntry calls on it are those for its messages: m1 passes,
    // m2 is refused and m3 is not tried.
    FaultScope refused(FaultRule{"IMAPIFolder:Mixed", "OpenEntry", MAPI_E_CALL_FAILED, 1, 1});
    ASSERT_TRUE(walk.IterateFromFolder(top.session.get(), top.root.get(), "", top.store.get()));
    EXPECT_EQ(around(walk), stopped);
  }
  {
    // The first row callback answers false.
    RecordingWalk walk;
    walk.openMessages = false;
    // m1 is logged before its callback answers false, so the log is the same as in the block above
    // although no call failed here.
    walk.messagesBeforeRefusal = 1;
    ASSERT_TRUE(walk.IterateFromFolder(top.session.get(), top.root.get(), "", top.store.get()));
    EXPECT_EQ(around(walk), stopped);
  }
}

TEST_F(FolderIteratorTest, AbortDeepInTheWalkStopsBeforeTheNextCallback) {
  std::string path = std::string(kTop) + "/Inbox";
  // Builds a chain D0 to D7, each folder inside the one before and each with one message and one
  // attachment. In the full log every level adds three lines: folder, message, attachment.
  for (int depth = 0; depth < 8; ++depth) {
    path += "/D" + std::to_string(depth);
    ObjectId f = folder("alice", path);
    message(f, "m" + std::to_string(depth), {"a" + std::to_string(depth) + ".bin"});
  }
  Opened top = openTop("alice");
  // The uninterrupted log is the reference: an aborted walk must produce exactly its beginning.
  RecordingWalk full;
  ASSERT_TRUE(full.IterateFromFolder(top.session.get(), top.root.get(), "", top.store.get()));
  auto deepest = std::find(full.events.begin(), full.events.end(), "message:m6");
  ASSERT_NE(deepest, full.events.end());
  // Abort at each point of the deep part: exactly that many callbacks are made.
  for (int stopAt : {static_cast<int>(deepest - full.events.begin()),
                     static_cast<int>(deepest - full.events.begin()) + 1,
                     static_cast<int>(full.events.size()) - 1}) {
    RecordingWalk walk;
    walk.abortAfter = stopAt;
    // An abort is not a failure, so the result is true. Were the contents or attachment call to
    // answer false on an abort, RecordingWalk would add a line and the size check below would be
    // off by one.
    EXPECT_TRUE(walk.IterateFromFolder(top.session.get(), top.root.get(), "", top.store.get()));
    EXPECT_EQ(walk.events.size(), static_cast<size_t>(stopAt)) << "stop at " << stopAt;
    EXPECT_EQ(std::vector<std::string>(full.events.begin(), full.events.begin() + stopAt),
              walk.events);
  }
}

TEST_F(FolderIteratorTest, OneMailboxByLogonAndTheFailuresCounted) {
  buildProjects();
  // The walk runs under the session of svc and not of the mailbox owner, so alice's store has to
  // be reached by a separate logon.
  auto session = logon("svc");
  auto logonStore = privateStore(session.get());
  // A declined store and a failed one both leave no folder lines; they differ in the count, 0 for
  // the first and 1 for the second. The rule with 0, -1 makes every GetProps call on a store fail,
  // so a repeated attempt would not help.
  struct Case {
    const char *name;
    std::string mailbox;
    bool storeAnswer;
    FaultRule fault;
    int mailboxFailures;
    bool foldersReported;
  } cases[] = {
      {"walked", builder_->userDn("alice"), true, {}, 0, true},
      {"store refused by FoundStore", builder_->userDn("alice"), false, {}, 0, false},
      {"no such mailbox", builder_->userDn("nobody"), true, {}, 1, false},
      {"mailbox properties unreadable", builder_->userDn("alice"), true,
       FaultRule{"IMsgStore", "GetProps", MAPI_E_CALL_FAILED, 0, -1}, 1, false},
  };
  for (const Case &c : cases) {
    RecordingWalk walk;
    walk.walkContents = false;
    walk.storeAnswer = c.storeAnswer;
    // ProcessOneMailbox is given the logon store but no session, so the session is set beforehand.
    walk.useSession(session.get());
    // Held by pointer because only some cases have a fault; an empty object name marks a case
    // without one. The reset after the call ends the fault before anything else runs.
    std::unique_ptr<FaultScope> fault;
    if (!c.fault.object.empty())
      fault = std::make_unique<FaultScope>(c.fault);
    // True in all four cases: a mailbox that cannot be walked is counted, so that a caller going
    // through many can carry on.
    EXPECT_TRUE(walk.ProcessOneMailbox(logonStore.get(), storeDn(), c.mailbox, nullptr)) << c.name;
    fault.reset();
    EXPECT_EQ(walk.GetMailboxFailures(), c.mailboxFailures) << c.name;
    EXPECT_EQ(!walk.only("folder:").empty(), c.foldersReported) << c.name;
    if (c.foldersReported) {
      EXPECT_EQ(walk.only("store:"), std::vector<std::string>{"store:Alice Able"});
      auto f = walk.only("folder:");
      EXPECT_EQ(std::count(f.begin(), f.end(), "folder:\\|Outbox"), 0) << "outbox of the store";
    }
  }
}

TEST_F(FolderIteratorTest, IntegrityLineOfAWalkWithoutServerDoesNotWaitForAnAnswer) {
  // No user interface is installed, as in a service: the level-0 line is a message box
  // nobody can answer, and the walk must not wait for one.
  newTrace();
  // Scope 0 with an empty server name and no directory discovery is what triggers the line.
  RecordingWalk walk(0, "", "", 1, 4, false, "PlimServer", "", 389);
  EXPECT_NE(newTrace().find("Integrity failure in FolderIterator::Initialise!!"),
            std::string::npos);
  RecordingWalk quiet; // the short form (scope 3) has no server by design
  // The search above already took the earlier trace, so this one sees only what the construction
  // of the short form wrote.
  EXPECT_EQ(newTrace().find("Integrity failure"), std::string::npos);
}

TEST_F(FolderIteratorTest, IntegrityBoxOnlyWhereSomebodyCanAnswerIt) {
  platform::win::MessageBoxRecorder boxes;
  platform::win::setUserInterface(&boxes);
  // The box and the trace line are checked apart. Only file mode without a server shows a box.
  // Directory discovery writes the line even with a server name and leaves the box out.
  struct Case {
    const char *name;
    const char *server;
    bool discovery;
    size_t boxes;
  } cases[] = {
      {"file mode without a server", "", false, 1},
      {"directory discovery", "SRV1", true, 0},
      {"directory discovery without a server", "", true, 0},
  };
  for (const Case &c : cases) {
    // Box list and trace are both emptied for each case, or the box of the first case would be
    // counted again in the next two.
    boxes.clear();
    newTrace();
    RecordingWalk walk(0, c.server, "", 1, 4, c.discovery, "PlimServer", "127.0.0.1", 389);
    EXPECT_EQ(boxes.boxes().size(), c.boxes) << c.name;
    bool traced = newTrace().find("Integrity failure in FolderIterator::Initialise!!") !=
                  std::string::npos;
    // Written as a formula instead of a column: a line is expected when the server name is empty
    // or discovery is on, which holds for all three cases.
    EXPECT_EQ(traced, c.server[0] == '\0' || c.discovery) << c.name;
  }
  // The recorder is a local object, so it must be uninstalled before the function ends. The checks
  // above are EXPECTs and do not return early, so this line is reached when one of them fails.
  platform::win::setUserInterface(nullptr);
}

// ---- selected mailboxes ----------------------------------------------------------

class SelectedMailboxesTest : public FolderIteratorTest {
protected:
  // Makes a walk for SRV1 with scope 0 and option mask 1. Each call replaces the walk held in
  // walk_ and destroys the previous one, so a pointer from an earlier call must not be used
  // afterwards.
  RecordingWalk *serverWalk() {
    walk_ = std::make_unique<RecordingWalk>(0, "SRV1", "/o=Org/ou=Site", 1, 4, false, "PlimServer",
                                            "", 389);
    walk_->walkContents = false;
    return walk_.get();
  }
  std::unique_ptr<RecordingWalk> walk_;
};

TEST_F(SelectedMailboxesTest, ListedMailboxesWalkedAndAStaleOrRefusedOneCounted) {
  folder("alice", std::string(kTop) + "/Inbox/OfAlice");
  folder("bob", std::string(kTop) + "/Inbox/OfBob");
  auto session = logon("svc");
  ComPtr<IAddrBook> book;
  ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()), S_OK);

  std::vector<std::unique_ptr<ExtendedUserId>> list;
  list.push_back(entryOf(book.get(), "alice"));
  // An entry id that belongs to no mailbox, put between two good ones so that both the report
  // before it and the walk after it are checked.
  auto stale = std::make_unique<ExtendedUserId>();
  stale->GetEntryId() = ExchangeEntryId("00000000deadbeef");
  list.push_back(std::move(stale));
  list.push_back(entryOf(book.get(), "bob"));

  RecordingWalk *walk = serverWalk();
  walk->SetProcessRange(false, false, ExchangeEntryId(), "", &list);
  EXPECT_TRUE(walk->IterateStores(session.get()));
  EXPECT_EQ(walk->only("store:"),
            (std::vector<std::string>{"store:Alice Able", "store:Bob Baker"}));
  EXPECT_EQ(walk->GetMailboxFailures(), 1);

  // The first logon refused: that mailbox counted, the next one walked.
  RecordingWalk *second = serverWalk();
  std::vector<std::unique_ptr<ExtendedUserId>> two;
  two.push_back(entryOf(book.get(), "alice"));
  two.push_back(entryOf(book.get(), "bob"));
  second->SetProcessRange(false, false, ExchangeEntryId(), "", &two);
  {
    FaultScope refused(
        FaultRule{"IExchangeManageStore", "CreateStoreEntryID", MAPI_E_NO_ACCESS, 0, 1});
    EXPECT_TRUE(second->IterateStores(session.get()));
  }
  EXPECT_EQ(second->only("store:"), std::vector<std::string>{"store:Bob Baker"});
  EXPECT_EQ(second->GetMailboxFailures(), 1);
}

TEST_F(SelectedMailboxesTest, WithoutAGivenListTheMailboxListFileIsWalked) {
  folder("bob", std::string(kTop) + "/Inbox/OfBob");
  // Entries are numbered from 0 and Count tells how many there are. The unnamed stream is closed
  // at the end of the statement, so the file is complete before a walk reads it. Its order is bob
  // before alice, so a walk that sorted the names would be noticed.
  std::ofstream(settingsFolder_ + "/BxMail.qarv")
      << "[Mailboxes]\n"
      << "Address0=" << builder_->userDn("nobody") << "\nStoreDN0=" << storeDn() << "\nOptions0=1\n"
      << "Address1=" << builder_->userDn("bob") << "\nStoreDN1=" << storeDn() << "\nOptions1=2\n"
      << "Address2=" << builder_->userDn("alice") << "\nStoreDN2=" << storeDn()
      << "\nOptions2=1\nCount=3\n";
  auto session = logon("svc");
  RecordingWalk *walk = serverWalk();
  // A null list sends the walk to the file. bob's options of 2 share no bit with the walk's mask
  // of 1, and he is walked all the same: for this walk being listed is enough.
  walk->SetProcessRange(false, false, ExchangeEntryId(), "", nullptr);
  EXPECT_TRUE(walk->IterateStores(session.get()));
  EXPECT_EQ(walk->only("store:"),
            (std::vector<std::string>{"store:Bob Baker", "store:Alice Able"}));
  EXPECT_EQ(walk->GetMailboxFailures(), 1) << "the mailbox that does not exist";

  // A list given empty is a choice of no mailboxes, not a call for the file's.
  std::vector<std::unique_ptr<ExtendedUserId>> none;
  RecordingWalk *chosen = serverWalk();
  chosen->SetProcessRange(false, false, ExchangeEntryId(), "", &none);
  // The file with its three entries is still there, so a result of false with no store lines shows
  // that it was not used in place of the empty list.
  EXPECT_FALSE(chosen->IterateStores(session.get()));
  EXPECT_TRUE(chosen->only("store:").empty());
}

TEST_F(SelectedMailboxesTest, StoreOptionsByTheListFileAndTheMask) {
  std::ofstream(settingsFolder_ + "/BxMail.qarv")
      << "[Mailboxes]\n"
      << "Address0=/o=Org/ou=Site/cn=Recipients/cn=alice\nStoreDN0=" << storeDn()
      << "\nOptions0=2\n"
      << "Address1=/o=Org/ou=Site/cn=Recipients/cn=bob\nStoreDN1=" << storeDn()
      << "\nOptions1=0\nCount=2\n";
  // A mailbox passes when its options and the mask have a bit in common. An unlisted one has 5,
  // that is 1 and 4, so masks 1 and 4 pass and 2 does not. alice has 2 and passes only with mask
  // 2; bob has 0 and passes with none.
  struct Case {
    int mask;
    const char *mailbox;
    bool want;
  } cases[] = {
      {0, "/o=Org/ou=Site/cn=Recipients/cn=nobody", false}, // a mask of 0 never passes
      {0, "/o=Org/ou=Site/cn=Recipients/cn=alice", false},
      {1, "/o=Org/ou=Site/cn=Recipients/cn=nobody", true}, // unlisted counts as options 5
      {4, "/o=Org/ou=Site/cn=Recipients/cn=nobody", true},
      {2, "/o=Org/ou=Site/cn=Recipients/cn=nobody", false},
      {1, "/o=Org/ou=Site/cn=Recipients/cn=alice", false},
      {2, "/O=ORG/OU=SITE/CN=RECIPIENTS/CN=ALICE", true}, // looked up without regard to case
      {1, "/o=Org/ou=Site/cn=Recipients/cn=bob", false},  // listed with 0 is not unlisted
  };
  for (const Case &c : cases) {
    RecordingWalk walk(0, "SRV1", "/o=Org/ou=Site", c.mask, 4, false, "PlimServer", "", 389);
    EXPECT_EQ(walk.optionsOf(c.mailbox), c.want) << "mask " << c.mask << " " << c.mailbox;
  }
}

// Only FoundFolder is overridden, and it answers what the base answers.
class BaseAnswersWalk : public FolderIterator {
public:
  using FolderIterator::FolderIterator;
  // Counts first and then asks the base class, so a base answer of false would end the walk early
  // and show as a count that is too low.
  bool FoundFolder(LPMAPIFOLDER folder, const SString &name, const SString &parent) override {
    ++folders;
    return FolderIterator::FoundFolder(folder, name, parent);
  }
  int folders = 0;
};

TEST_F(SelectedMailboxesTest, ParameterRecordAbortFlagAndTheBaseCallbacks) {
  folder("alice", std::string(kTop) + "/Inbox/OfAlice");
  auto session = logon("svc");
  ComPtr<IAddrBook> book;
  ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()), S_OK);
  std::vector<std::unique_ptr<ExtendedUserId>> list;
  list.push_back(entryOf(book.get(), "alice"));
  // Declared outside the blocks because the record and the walks are given its address, so it has
  // to outlive them.
  std::atomic<bool> abort{false};
  FolderIteratorParameters record;
  record.processingScope = 3;
  record.serverName = "SRV1";
  record.siteDN = "/o=Org/ou=Site";
  record.abortFlag = &abort;
  record.selectedMailboxes = &list;
  record.settingsFolder = "PlimServer";
  {
    // The record's list is walked without SetProcessRange; the base FoundStore and
    // FoundFolder answer true, so every folder of the mailbox is reached.
    BaseAnswersWalk walk(record);
    // No range was set, so the list can only have come from the record.
    EXPECT_TRUE(walk.IterateStores(session.get()));
    EXPECT_GT(walk.folders, 3);
    EXPECT_EQ(walk.GetMailboxFailures(), 0);
  }
  {
    // Raised before the walk exists: the flag has to be noticed before the first folder is
    // reported.
    abort = true;
    BaseAnswersWalk walk(record);
    EXPECT_TRUE(walk.IterateStores(session.get())) << "an aborted walk unwinds with true";
    EXPECT_EQ(walk.folders, 0);
  }
  {
    // The short form with a flag: raised during the walk, the next folder is not reached.
    abort = false;
    // Both inherited constructors' arguments are unchanged, so the walk is made with the flag's
    // address and gets the same address again in its own member, through which the callback raises
    // it.
    struct StopAtSecond : BaseAnswersWalk {
      using BaseAnswersWalk::BaseAnswersWalk;
      std::atomic<bool> *flag = nullptr;
      bool FoundFolder(LPMAPIFOLDER f, const SString &n, const SString &p) override {
        *flag = folders == 1;
        return BaseAnswersWalk::FoundFolder(f, n, p);
      }
    } walk(&abort);
    walk.flag = &abort;
    Opened top = openTop("alice");
    EXPECT_TRUE(walk.IterateFromFolder(top.session.get(), top.root.get(), "", top.store.get()));
    EXPECT_EQ(walk.folders, 2);
  }
}

// The store-level failure paths of the complete walk: a public tree (Pub, Pub/Sub) at
// processing scope 3, then alice as the one selected mailbox.
TEST_F(SelectedMailboxesTest, StoreFailuresOfTheWholeWalkCountedWithTheirResult) {
  folder("public", "IPM_SUBTREE/Pub/Sub");
  folder("alice", std::string(kTop) + "/Inbox/OfAlice");
  auto session = logon("svc");
  ComPtr<IAddrBook> book;
  ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()), S_OK);
  // A well-formed id that matches no folder, for the case in which the chosen start folder cannot
  // be opened.
  const ExchangeEntryId noSuchFolder("000000001111222233334444");
  const std::vector<std::string> publicTree = {"folder:|IPM_SUBTREE", "folder:\\IPM_SUBTREE|Pub",
                                               "folder:\\IPM_SUBTREE\\Pub|Sub"};
  // Only losing the default store makes the result false. A public store or public root that fails
  // counts as a store failure, a chosen folder that fails as a folder failure, and alice is still
  // walked in both cases. A hierarchy table that fails is in none of the counters: the root is
  // reported and its children are missing.
  struct Case {
    const char *name;
    FaultRule fault;
    bool allPublic;
    bool result;
    int storeFailures, folderFailures, mailboxFailures;
    std::vector<std::string> publicFolders;
    bool mailboxWalked;
  } cases[] = {
      {"everything opens", {}, true, true, 0, 0, 0, publicTree, true},
      {"default store not found",
       {"IMAPISession", "GetMsgStoresTable", MAPI_E_CALL_FAILED, 0, -1}, true, false, 1, 0, 0,
       {}, false},
      // The first store opened is the public one, the third the logon store.
      {"public store not opened", {"IMAPISession", "OpenMsgStore", MAPI_E_CALL_FAILED, 0, 1},
       true, true, 1, 0, 0, {}, true},
      {"default store not opened", {"IMAPISession", "OpenMsgStore", MAPI_E_CALL_FAILED, 2, 1},
       true, false, 1, 0, 0, publicTree, false},
      {"public root not opened", {"IMsgStore:Public Folders", "OpenEntry", MAPI_E_NO_ACCESS, 0, 1},
       true, true, 1, 0, 0, {}, true},
      {"public sub-root not opened", {}, false, true, 0, 1, 0, {}, true},
      {"hierarchy table of the root refused",
       {"IMAPIFolder:IPM_SUBTREE", "GetHierarchyTable", MAPI_E_CALL_FAILED, 0, 1}, true, true, 0,
       0, 0, {"folder:|IPM_SUBTREE"}, true},
      {"columns of the root's table refused",
       {"IMAPITable:IPM_SUBTREE", "SetColumns", MAPI_E_CALL_FAILED, 0, 1}, true, true, 0, 0, 0,
       {"folder:|IPM_SUBTREE"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for every case, together with the walk that uses it.
    std::vector<std::unique_ptr<ExtendedUserId>> list;
    list.push_back(entryOf(book.get(), "alice"));
    RecordingWalk walk(3, "SRV1", "/o=Org/ou=Site", 1, 4, false, "PlimServer", "", 389);
    walk.walkContents = false;
    // Either the whole public tree is asked for with an empty id, or a single start folder by its
    // id, which here does not exist.
    walk.SetProcessRange(c.allPublic, false, c.allPublic ? ExchangeEntryId() : noSuchFolder, "",
                         &list);
    std::unique_ptr<FaultScope> fault;
    if (!c.fault.object.empty())
      fault = std::make_unique<FaultScope>(c.fault);
    EXPECT_EQ(walk.IterateStores(session.get()), c.result);
    fault.reset();
    EXPECT_EQ(walk.GetStoreFailures(), c.storeFailures);
    EXPECT_EQ(walk.GetFolderFailures(), c.folderFailures);
    EXPECT_EQ(walk.GetMailboxFailures(), c.mailboxFailures);
    std::vector<std::string> publicFolders;
    bool inPublic = false;
    // Folder lines do not say which store they come from, so the last store line decides. Without
    // this split, alice's folders would be mixed into the public ones.
    for (const auto &e : walk.events) {
      if (e.rfind("public:", 0) == 0 || e.rfind("store:", 0) == 0)
        inPublic = e.rfind("public:", 0) == 0;
      else if (inPublic)
        publicFolders.push_back(e);
    }
    EXPECT_EQ(publicFolders, c.publicFolders);
    EXPECT_EQ(walk.only("store:") == std::vector<std::string>{"store:Alice Able"},
              c.mailboxWalked);
  }
}

// ---- the public store -------------------------------------------------------------

// A directory that answers every search with the private stores of the given servers.
class StoresDirectory : public platform::directory::LdapBackend {
public:
  // Replaces the network side of the directory. Its connections refer back to it for the store
  // names, so it has to outlive them.
  explicit StoresDirectory(std::vector<std::string> storeDns) : storeDns_(std::move(storeDns)) {}
  class Connection : public platform::directory::LdapConnection {
  public:
    explicit Connection(const StoresDirectory &owner) : owner_(owner) {}
    ULONG startTls() override { return LDAP_SUCCESS; }
    ULONG bindSimple(const std::string &, const std::string &) override { return LDAP_SUCCESS; }
    ULONG bindExternal() override { return LDAP_SUCCESS; }
    ULONG search(const platform::directory::LdapSearchRequest &,
                 platform::directory::LdapSearchAnswer &answer) override {
      // The request is ignored and each name is returned without attributes, so the walk gets its
      // list of stores whatever filter or base it asks with.
      answer.code = LDAP_SUCCESS;
      for (const auto &dn : owner_.storeDns_)
        answer.entries.push_back({dn, {}});
      return LDAP_SUCCESS;
    }
    bool isPrivate() const override { return true; }

  private:
    const StoresDirectory &owner_;
  };
  std::unique_ptr<platform::directory::LdapConnection>
  connect(const platform::directory::LdapEndpoint &, ULONG &code) override {
    code = LDAP_SUCCESS;
    return std::make_unique<Connection>(*this);
  }

private:
  std::vector<std::string> storeDns_;
};

class PublicStoreTest : public FolderIteratorTest {
protected:
  // Public folders, each with its directory entry (home MTA) and replica list:
  //   Here (SRV1)          There (SRV2, same site)     Far (SRV3, site Other)
  //     Far/Inner (SRV1)   Unlisted (SRV1, no replica on SRV1) / Listed (SRV1)
  void SetUp() override {
    // The base set-up provides the builder and the network map that the lines below need.
    FolderIteratorTest::SetUp();
    // Only SRV2 is added here. SRV3, SRV9 and the site Other occur merely as names inside
    // directory entries and replica lists.
    ASSERT_EQ(builder_->addServer("SRV2"), S_OK);
    auto session = logon("svc");
    // Must precede the add calls, which look up each new directory entry through book_.
    ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book_.put()), S_OK);
    add("Here", "SRV1", "Site", {"SRV1"});
    add("There", "SRV2", "Site", {"SRV2"});
    add("Far", "SRV3", "Other", {"SRV3@Other"});
    add("Far/Inner", "SRV1", "Site", {"SRV1"});
    add("Unlisted", "SRV1", "Site", {"SRV9@Other"});
    add("Unlisted/Listed", "SRV1", "Site", {"SRV1"});
  }

  std::string serverDnOf(const std::string &server, const std::string &site) {
    return "/o=Org/ou=" + site + "/cn=Configuration/cn=Servers/cn=" + server;
  }
  // A replica entry "NAME" (this site) or "NAME@SITE".
  std::string replicaDn(const std::string &replica) {
    // For "SRV3@Other" the sign is at position 4, which gives the server SRV3 and the site Other:
    // "/o=Org/ou=Other/cn=Configuration/cn=Servers/cn=SRV3". A name without the sign belongs to
    // Site.
    size_t at = replica.find('@');
    return at == std::string::npos ? serverDnOf(replica, "Site")
                                   : serverDnOf(replica.substr(0, at), replica.substr(at + 1));
  }

  // Makes a public folder in two parts, a directory entry that carries the home server and the
  // folder itself with its replica list, and ties them together by storing the entry's id on the
  // folder.
  void add(const std::string &path, const std::string &server, const std::string &site,
           const std::vector<std::string> &replicas) {
    std::string alias = "pf-" + path;
    // A slash separates the parts of a directory name, so the one in the path must not get into
    // the alias: "Far/Inner" becomes "pf-Far-Inner".
    std::replace(alias.begin(), alias.end(), '/', '-');
    platform::mapi::UserLayout entry;
    entry.alias = alias;
    entry.displayName = path;
    entry.displayType = DT_FORUM;
    entry.mailbox = false;
    // The home server is told only through the name of its transfer agent, which lies one level
    // below the server's own name.
    entry.props.push_back(platform::mapi::makeString(PR_EMS_AB_HOME_MTA, serverDnOf(server, site) +
                                                                             "/cn=Microsoft MTA"));
    ASSERT_EQ(builder_->addUser(entry), S_OK);
    ULONG cb = 0;
    MapiBuffer<ENTRYID> id;
    // Resolves the entry just added to the id that the folder has to carry. The API takes a
    // non-const string, hence the cast.
    ASSERT_EQ(HrCreateDirEntryIdEx(book_.get(), const_cast<LPSTR>(builder_->userDn(alias).c_str()),
                                   &cb, id.put()),
              S_OK);
    // The list is a run of names, each closed by a zero byte. The zero is added as a string of
    // length 1, because appending the literal "\0" would add nothing.
    std::string list;
    for (const auto &r : replicas)
      list += replicaDn(r) + std::string(1, '\0');
    // The local variable hides the method of the same name already in its own initialiser, so the
    // call needs this->.
    ObjectId folder = this->folder("public", "IPM_SUBTREE/" + path);
    ASSERT_EQ(builder_->setFolderProps(
                  folder, {platform::mapi::makeBinary(
                               PR_ADDRESS_BOOK_ENTRYID,
                               std::string(reinterpret_cast<const char *>(id.get()), cb)),
                           platform::mapi::makeBinary(PR_REPLICA_LIST, list)}),
              S_OK);
  }

  // Walks the whole public tree at the given scope and gives the folder names without their paths.
  // The mailbox list is empty, so no mailbox folders get in between.
  std::vector<std::string> walkPublic(int scope) {
    auto session = logon("svc");
    RecordingWalk walk(scope, "SRV1", "/o=Org/ou=Site", 1, 4, false, "PlimServer", "", 389);
    walk.walkContents = false;
    std::vector<std::unique_ptr<ExtendedUserId>> none;
    walk.SetProcessRange(true, false, ExchangeEntryId(), "", &none);
    walk.IterateStores(session.get());
    // Copied out because the walk is gone when the caller looks at it.
    listValid_ = walk.IsFolderListValid();
    std::vector<std::string> names;
    for (const auto &f : walk.only("folder:"))
      names.push_back(f.substr(f.find('|') + 1));
    return names;
  }

  ComPtr<IAddrBook> book_;
  bool listValid_ = false;
};

TEST_F(PublicStoreTest, ProcessingScopeByHomeServerSiteAndReplicas) {
  // Scope 0 asks for the home server SRV1. Scope 1 asks for a home in the site, which adds There.
  // Scope 2 asks for a replica in the site, which drops Unlisted, since its one replica is in
  // Other. Scope 3 takes everything, and only there is the root reported too. Inner appears in
  // every row although its parent Far is missing from the first three.
  struct Case {
    int scope;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"Here", "Inner", "Unlisted", "Listed"}},
      {1, {"Here", "There", "Inner", "Unlisted", "Listed"}},
      {2, {"Here", "There", "Inner", "Listed"}},
      {3, {"IPM_SUBTREE", "Here", "There", "Far", "Inner", "Unlisted", "Listed"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(walkPublic(c.scope), c.want) << "scope " << c.scope;
    EXPECT_FALSE(listValid_) << "no directory answers, so no folder list";
  }
}

TEST_F(PublicStoreTest, AWalkFromAChosenFolderTakesItsParentPathFromTheRootPath) {
  folder("public", "IPM_SUBTREE/Unlisted/Listed/Deep");
  folder("public", "IPM_SUBTREE/Here/Sub");
  auto session = logon("svc");
  ComPtr<IMsgStore> store;
  ASSERT_EQ(HrOpenExchangePublicStore(session.get(), store.put()), S_OK);
  ComPtr<IMAPIFolder> top;
  ASSERT_EQ(HrOpenExchangePublicFolders(store.get(), top.put()), S_OK);
  // The root path names the chosen folder itself, so its last part is cut off to get the parent:
  // "\Unlisted\Listed" gives "\Unlisted", and "\Here" gives "\". The children then continue from
  // the full path.
  struct Case {
    const char *below;
    const char *rootPath;
    std::vector<std::string> want;
  } cases[] = {
      {"Unlisted/Listed",
       "\\Unlisted\\Listed",
       {"folder:\\Unlisted|Listed", "folder:\\Unlisted\\Listed|Deep"}},
      {"Here", "\\Here", {"folder:\\|Here", "folder:\\Here|Sub"}},
  };
  for (const Case &c : cases) {
    ComPtr<IMAPIFolder> root;
    // Opened by name only to learn its entry id. The walk opens the folder again from that id.
    ASSERT_EQ(qarv_HrMAPIOpenSubfolderEx(top.get(), '/', c.below, root.put()), S_OK) << c.below;
    MapiBuffer<SPropValue> id;
    ASSERT_EQ(HrGetOneProp(root.get(), PR_ENTRYID, id.put()), S_OK);
    RecordingWalk walk(3, "SRV1", "/o=Org/ou=Site", 1, 4, false, "PlimServer", "", 389);
    walk.walkContents = false;
    std::vector<std::unique_ptr<ExtendedUserId>> none;
    walk.SetProcessRange(false, false, ExchangeEntryId(id->Value.bin.cb, id->Value.bin.lpb),
                         c.rootPath, &none);
    walk.IterateStores(session.get());
    // The store is still announced once, although the walk starts below its root.
    EXPECT_EQ(walk.only("public:"), std::vector<std::string>{"public:Public Folders"});
    EXPECT_EQ(walk.only("folder:"), c.want) << c.rootPath;
  }
}

TEST_F(PublicStoreTest, HomeServerFromTheReplicaListInTheNewerForm) {
  // The upper-case spelling that is looked for exactly. An entry that contains it is taken before
  // the replica server property is considered.
  const std::string marker = "/CN=CONFIGURATION/CN=SERVERS/CN=";
  // In the first case the property says srv9, yet the first entry wins: SRV2 is the text between
  // the marker and the next slash, and the site is all that precedes the marker. In the second the
  // list is in mixed case, so the property decides, and the server keeps the property's spelling,
  // srv1. A list without a match succeeds with empty results, while an empty list fails.
  struct Case {
    const char *name;
    std::string replicaServer;
    std::vector<std::string> replicas;
    bool ok;
    std::string server, site;
  } cases[] = {
      {"first entry in the exact form", "srv9",
       {"/O=ORG/OU=SITE" + marker + "SRV2/CN=X", "/O=ORG/OU=OTHER" + marker + "SRV9"}, true,
       "SRV2", "/O=ORG/OU=SITE"},
      {"the entry of the replica server, found without regard to case", "srv1",
       {"/o=Org/ou=Other/cn=Configuration/cn=Servers/cn=SRV3",
        "/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV1"},
       true, "srv1", "/o=Org/ou=Site"},
      {"no entry names the replica server", "SRV7",
       {"/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV1"}, true, "", ""},
      {"empty replica list", "SRV1", {}, false, "", ""},
  };
  int n = 0;
  for (const Case &c : cases) {
    // A folder of its own for each case, so that no properties are left over from the one before.
    std::string path = "IPM_SUBTREE/Replicated" + std::to_string(n++);
    ObjectId made = folder("public", path);
    std::string list;
    for (const auto &r : c.replicas)
      list += r + std::string(1, '\0');
    ASSERT_EQ(builder_->setFolderProps(
                  made, {platform::mapi::makeString(0x6644001Eu, c.replicaServer), // PR_REPLICA_SERVER
                         platform::mapi::makeBinary(PR_REPLICA_LIST, list)}),
              S_OK);
    auto session = logon("svc");
    ComPtr<IMsgStore> store;
    ASSERT_EQ(HrOpenExchangePublicStore(session.get(), store.put()), S_OK);
    ComPtr<IMAPIFolder> top, opened;
    ASSERT_EQ(HrOpenExchangePublicFolders(store.get(), top.put()), S_OK);
    // Opening starts at the subtree, so its name and the slash, 12 characters together, are cut
    // off: "IPM_SUBTREE/Replicated0" becomes "Replicated0".
    ASSERT_EQ(qarv_HrMAPIOpenSubfolderEx(top.get(), '/', path.substr(12).c_str(), opened.put()),
              S_OK);
    // Filled beforehand so that the two cases with empty results show that the outputs are cleared
    // and not just left alone, also when the call fails.
    SString server = "stale", site = "stale";
    EXPECT_EQ(Vosk_GetHomeServer(book_.get(), opened.get(), server, site, 1), c.ok) << c.name;
    EXPECT_EQ(server, c.server) << c.name;
    EXPECT_EQ(site, c.site) << c.name;
  }
}

TEST_F(PublicStoreTest, AFolderWhoseDirectoryEntryCannotBeReadIsCountedAndItsSiblingsWalked) {
  StoresDirectory directory({"cn=Microsoft Private MDB,cn=SRV1,cn=Servers,cn=Configuration,"
                             "ou=Site,o=Org"});
  platform::directory::setLdapBackend(&directory);
  // Overwrites the file from the set-up, which names a closed port. It has to be done before the
  // walk is made, or no folder list would come about.
  std::ofstream(dir_.path() + "/directory.ini")
      << "[Servers]\nSRV1=ldapi://%2Fnowhere\n[Directory]\nDefaultServer=SRV1\n";
  auto session = logon("svc");
  RecordingWalk walk(0, "SRV1", "/o=Org/ou=Site", 1, 4, false, "PlimServer", "", 389);
  walk.walkContents = false;
  std::vector<std::unique_ptr<ExtendedUserId>> none;
  walk.SetProcessRange(true, false, ExchangeEntryId(), "", &none);
  // Discards the trace of the set-up and the construction, so the message searched for at the end
  // comes from the walk.
  newTrace();
  {
    // There, the second child of the root, cannot tell its address.
    FaultScope unreadable(FaultRule{"IMailUser:There", "GetProps", MAPI_E_CALL_FAILED, 0, 1});
    walk.IterateStores(session.get());
  }
  // Uninstalled before the ASSERT below, which may leave the function while the backend is still a
  // local object.
  platform::directory::setLdapBackend(nullptr);
  ASSERT_TRUE(walk.IsFolderListValid());
  std::vector<std::string> names;
  for (const auto &f : walk.only("folder:"))
    names.push_back(f.substr(f.find('|') + 1));
  // There is missing in any case, since it is not on SRV1, so the names alone prove only that the
  // walk went on. The failure count and the trace line prove that the read failed.
  EXPECT_EQ(names, (std::vector<std::string>{"Here", "Inner", "Listed"}))
      << "Far and Unlisted come after There";
  EXPECT_EQ(walk.GetFolderFailures(), 1);
  EXPECT_NE(newTrace().find("IterateFolders:Get for email addr failed"), std::string::npos);
}

TEST_F(PublicStoreTest, ReplicaInSiteByTheReplicaList) {
  // The site name has to end where a part of the replica's name ends: "/o=Org/ou=Sit" is a prefix
  // of "/o=Org/ou=Site/cn=..." as text, but the next character is "e" and not a slash.
  struct Case {
    const char *path;
    const char *siteDn;
    bool want;
  } cases[] = {
      {"There", "/o=Org/ou=Site", true},         // a replica on SRV2 of the site
      {"There", "/O=ORG/OU=SITE", true},         // without regard to case
      {"Far", "/o=Org/ou=Site", false},          // replicas only in Other
      {"There", "/o=Org/ou=Sit", false},         // a prefix that ends inside a name
      {"Unlisted/Listed", "/o=Org/ou=Site", true},
  };
  auto session = logon("svc");
  ComPtr<IMsgStore> store;
  ASSERT_EQ(HrOpenExchangePublicStore(session.get(), store.put()), S_OK);
  ComPtr<IMAPIFolder> top;
  ASSERT_EQ(HrOpenExchangePublicFolders(store.get(), top.put()), S_OK);
  for (const Case &c : cases) {
    ComPtr<IMAPIFolder> opened;
    ASSERT_EQ(qarv_HrMAPIOpenSubfolderEx(top.get(), '/', c.path, opened.put()), S_OK) << c.path;
    EXPECT_EQ(FolderHasReplicaInSite(opened.get(), c.siteDn), c.want) << c.path << " " << c.siteDn;
  }
  // The set-up gives replica lists to the folders it adds and not to the subtree, so this covers a
  // property that is missing altogether.
  EXPECT_FALSE(FolderHasReplicaInSite(top.get(), "/o=Org/ou=Site")) << "no replica list";
}

TEST_F(PublicStoreTest, FolderOutsideTheServerListIsPassedOverButItsChildrenAreNot) {
  // The directory answers with the store of SRV1 only, so the folder list is built for that one
  // server.
  StoresDirectory directory({"cn=Microsoft Private MDB,cn=SRV1,cn=Servers,cn=Configuration,"
                             "ou=Site,o=Org"});
  platform::directory::setLdapBackend(&directory);
  std::ofstream(dir_.path() + "/directory.ini")
      << "[Servers]\nSRV1=ldapi://%2Fnowhere\n[Directory]\nDefaultServer=SRV1\n";
  // The same scope 0 without a folder list also reports Unlisted, whose home is SRV1. With the
  // list it is left out, while Listed below it is still reached, just as Inner is below Far.
  auto names = walkPublic(0);
  // Taken out before the checks. walkPublic has already destroyed its walk, so nothing made in it
  // uses the backend any more.
  platform::directory::setLdapBackend(nullptr);
  EXPECT_TRUE(listValid_);
  EXPECT_EQ(names, (std::vector<std::string>{"Here", "Inner", "Listed"}));
}

} // namespace
