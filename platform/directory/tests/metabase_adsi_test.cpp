// platform/directory/tests/metabase_adsi_test.cpp - ADSI over the metabase, on its real store
//
// The HRESULTs callers test (missing node, missing property, name taken), Create kept
// until SetInfo, both separators and names without case, enumeration in creation
// order, deletes of whole subtrees, machines of the network map, a writer's multi-node
// transaction seen whole or not at all by a reader process, store failures reaching the
// caller (a fault wrapper fails the Nth call), and the file's mode.

#include "platform/directory/metabase_adsi.h"

#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/directory/metabase_store_impl.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;
using platform::directory::MetabaseTransaction;

const HRESULT kPathNotFound = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
const HRESULT kAlreadyExists = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
constexpr const char* kNodeClass = "IIsTestNode";
constexpr const char* kValueProperty = "TestValue";
// Shared by the writer and the reader of the whole-save test: the reader accepts 0 or 15 children
// and nothing between.
constexpr int kNodesPerSave = 15;

// A machine root of its own (named TESTBOX) and a network map naming a second one.
class Metabase : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and pattern holds the
    // real directory name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "plim-mb.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    std::filesystem::create_directories(top_ + "/alpha");
    std::filesystem::create_directories(top_ + "/beta");
    std::ofstream(top_ + "/network.map") << "TESTBOX=" << top_ << "/alpha\nOTHERBOX=" << top_
                                         << "/beta\n";
    ::setenv("NETWORK_MAP", (top_ + "/network.map").c_str(), 1);
    ::setenv("COMPUTERNAME", "TESTBOX", 1);
    // Read before it is replaced, so that TearDown can put the former root back.
    saved_ = platform::win::machineRoot();
    platform::win::setMachineRoot(top_ + "/alpha");
    // Comes after the map file is written and NETWORK_MAP is set; loaded earlier, the map would
    // not know OTHERBOX.
    platform::win::reloadNetworkMap();
  }
  void TearDown() override {
    // Clears the opener that a test may have installed, so that it does not carry over into the
    // next one.
    platform::directory::setMetabaseStoreOpener(nullptr);
    platform::win::setMachineRoot(saved_);
    ::unsetenv("NETWORK_MAP");
    ::unsetenv("COMPUTERNAME");
    // Follows the unsetenv calls; before them the reload would still be pointed at the map in the
    // directory about to be removed.
    platform::win::reloadNetworkMap();
    std::error_code ignored;
    // With an error_code the removal does not throw, so a leftover file cannot fail the test.
    std::filesystem::remove_all(top_, ignored);
  }

  std::string top_;
  std::string saved_;
};

// The interface id and the type of out come from the same T. putVoid gives up type checking, so a
// separate id could put the wrong interface behind the pointer unnoticed.
template <typename T> HRESULT bind(const std::u16string& path, ComPtr<T>& out) {
  return ADsGetObject(path.c_str(), platform::com::iidOf<T>(), out.putVoid());
}

// Takes a node through Create, an optional Put and SetInfo, and returns the first failure of any
// step. A null value skips the Put and stores a node without TestValue, which the test of a
// missing property relies on.
HRESULT createNode(IADsContainer* container, const char* name, const char* value) {
  ComPtr<IDispatch> created;
  if (HRESULT hr = container->Create(Bstr::fromUtf8(kNodeClass), Bstr::fromUtf8(name),
                                     created.put());
      FAILED(hr))
    return hr;
  ComPtr<IADs> node;
  if (HRESULT hr = created.as(node); FAILED(hr))
    return hr;
  if (value)
    if (HRESULT hr = node->Put(Bstr::fromUtf8(kValueProperty), Variant::fromUtf8(value));
        FAILED(hr))
      return hr;
  return node->SetInfo();
}

// Binds anew on each call, so it shows what is stored and not what some other object has cached. A
// failure, or a value that is not a string, comes back as the code in angle brackets, so a failed
// comparison prints the HRESULT; success with a non-string value gives <0>.
std::string readValue(const std::u16string& path, HRESULT* result = nullptr) {
  ComPtr<IADs> node;
  HRESULT hr = bind(path, node);
  Variant value;
  if (SUCCEEDED(hr))
    hr = node->Get(Bstr::fromUtf8(kValueProperty), &value);
  if (result)
    *result = hr;
  if (FAILED(hr) || value.vt != VT_BSTR)
    return "<" + std::to_string(static_cast<unsigned>(hr)) + ">";
  return platform::com::wideToUtf8(platform::com::bstrView(value.bstrVal));
}

std::vector<std::string> childNames(IADsContainer* container) {
  std::vector<std::string> names;
  ComPtr<IEnumVARIANT> enumerator;
  EXPECT_EQ(ADsBuildEnumerator(container, enumerator.put()), S_OK);
  if (!enumerator)
    return names;
  // The bound keeps an enumerator that never reports its end from hanging the test.
  for (int guard = 0; guard < 10000; ++guard) {
    // Declared inside the loop so that each fetch starts with an empty VARIANT and the previous
    // item is already let go.
    Variant item;
    ULONG fetched = 0;
    if (ADsEnumerateNext(enumerator.get(), 1, &item, &fetched) != S_OK || fetched != 1)
      break;
    ComPtr<IADs> child;
    EXPECT_EQ(item.pdispVal->QueryInterface(IID_IADs, child.putVoid()), S_OK);
    Bstr name;
    EXPECT_EQ(child->get_Name(name.put()), S_OK);
    names.push_back(name.toUtf8());
  }
  return names;
}

// Makes IIS://TESTBOX/SmtpSvc/1 and gives its container.
ComPtr<IADsContainer> makeServer() {
  // Each level must be stored by SetInfo before the next can be bound, hence the order service,
  // SetInfo, bind, server, SetInfo, bind. The checks do not stop the function, so after a failure
  // the result may be empty, and some callers assert on it first.
  ComPtr<IADsContainer> machine;
  EXPECT_EQ(bind(u"IIS://TESTBOX", machine), S_OK);
  ComPtr<IDispatch> created;
  EXPECT_EQ(machine->Create(Bstr(u"IIsSmtpService"), Bstr(u"SmtpSvc"), created.put()), S_OK);
  ComPtr<IADs> service;
  EXPECT_EQ(created.as(service), S_OK);
  EXPECT_EQ(service->SetInfo(), S_OK);
  ComPtr<IADsContainer> serviceContainer;
  EXPECT_EQ(bind(u"IIS://TESTBOX/SmtpSvc", serviceContainer), S_OK);
  EXPECT_EQ(serviceContainer->Create(Bstr(u"IIsSmtpServer"), Bstr(u"1"), created.put()), S_OK);
  ComPtr<IADs> server;
  EXPECT_EQ(created.as(server), S_OK);
  EXPECT_EQ(server->SetInfo(), S_OK);
  ComPtr<IADsContainer> serverContainer;
  EXPECT_EQ(bind(u"IIS://TESTBOX/SmtpSvc/1", serverContainer), S_OK);
  return serverContainer;
}

TEST_F(Metabase, MissingNodesAndPropertiesGiveTheirCodes) {
  ComPtr<IADsContainer> server = makeServer();
  ASSERT_TRUE(server);
  ComPtr<IADs> node;
  EXPECT_EQ(bind(u"IIS://TESTBOX/SmtpSvc/1/NoSuchNode", node), kPathNotFound);
  // Here the parent, instance 7, is missing too; the code is the same as for a missing last part.
  EXPECT_EQ(bind(u"IIS://TESTBOX/SmtpSvc/7/NoSuchNode", node), kPathNotFound);
  ASSERT_EQ(createNode(server.get(), "Present", nullptr), S_OK);
  HRESULT hr = S_OK;
  readValue(u"IIS://TESTBOX/SmtpSvc/1/Present", &hr);
  EXPECT_EQ(hr, E_ADS_PROPERTY_NOT_FOUND);
  EXPECT_EQ(createNode(server.get(), "present", "again"), kAlreadyExists) << "names without case";
  ComPtr<IDispatch> found;
  EXPECT_EQ(server->GetObject(Bstr::fromUtf8(kNodeClass), Bstr(u"Gone"), found.put()),
            kPathNotFound);
  // The class has to match as well as the name: Present exists as an IIsTestNode, and asking for
  // it under another class is answered as if it were absent.
  EXPECT_EQ(server->GetObject(Bstr(u"OtherClass"), Bstr(u"Present"), found.put()), kPathNotFound);
  EXPECT_EQ(server->Delete(Bstr::fromUtf8(kNodeClass), Bstr(u"Gone")), kPathNotFound);
}

TEST_F(Metabase, PathsTakeBothSeparatorsAndAnyCase) {
  ComPtr<IADsContainer> server = makeServer();
  ASSERT_EQ(createNode(server.get(), "qarvSetting", "value"), S_OK);
  // A trailing separator is ignored, but an empty part in the middle makes the path bad. An
  // unknown machine gives ERROR_BAD_NETPATH and not the code of a missing node, so callers can
  // tell the two apart.
  struct Case {
    std::u16string path;
    HRESULT want;
  } cases[] = {
      {u"IIS://TESTBOX/SmtpSvc/1/qarvSetting", S_OK},
      {u"IIS:\\\\TESTBOX\\SmtpSvc\\1\\qarvSetting", S_OK},
      {u"iis://testbox/smtpsvc/1/QARVSETTING", S_OK},
      {u"IIS://localhost/SmtpSvc/1/qarvSetting", S_OK},
      {u"IIS://TESTBOX/SmtpSvc/1/qarvSetting/", S_OK},
      {u"IIS://TESTBOX/SmtpSvc//qarvSetting", E_ADS_BAD_PATHNAME}, // an empty instance part
      {u"LDAP://TESTBOX/SmtpSvc", E_ADS_BAD_PATHNAME},
      {u"IIS:TESTBOX/SmtpSvc", E_ADS_BAD_PATHNAME},
      {u"IIS://NOWHERE/SmtpSvc", HRESULT_FROM_WIN32(ERROR_BAD_NETPATH)},
  };
  for (const Case& c : cases) {
    HRESULT hr = S_OK;
    std::string value = readValue(c.path, &hr);
    EXPECT_EQ(hr, c.want) << platform::com::wideToUtf8(c.path);
    if (c.want == S_OK) {
      EXPECT_EQ(value, "value");
    }
  }
  ComPtr<IADs> node;
  ASSERT_EQ(bind(u"iis://testbox/smtpsvc/1/QARVSETTING", node), S_OK);
  Bstr name, cls, parent;
  ASSERT_EQ(node->get_Name(name.put()), S_OK);
  ASSERT_EQ(node->get_Class(cls.put()), S_OK);
  ASSERT_EQ(node->get_Parent(parent.put()), S_OK);
  EXPECT_EQ(name.toUtf8(), "qarvSetting") << "the name as created";
  EXPECT_EQ(cls.toUtf8(), kNodeClass);
  // The parent follows the spelling used to bind, with the scheme put in capitals, while the name
  // above comes back as stored.
  EXPECT_EQ(parent.toUtf8(), "IIS://testbox/smtpsvc/1");
}

TEST_F(Metabase, CreateIsStoredOnlyAtSetInfo) {
  ComPtr<IADsContainer> server = makeServer();
  ComPtr<IDispatch> created;
  ASSERT_EQ(server->Create(Bstr::fromUtf8(kNodeClass), Bstr(u"Pending"), created.put()), S_OK);
  ComPtr<IADs> pending;
  ASSERT_EQ(created.as(pending), S_OK);
  ASSERT_EQ(pending->Put(Bstr::fromUtf8(kValueProperty), Variant::fromUtf8("v1")), S_OK);
  Variant cached;
  ASSERT_EQ(pending->Get(Bstr::fromUtf8(kValueProperty), &cached), S_OK) << "the cache answers";
  // Nothing is stored yet that GetInfo could load, so the object counts as unbound.
  EXPECT_EQ(pending->GetInfo(), E_ADS_OBJECT_UNBOUND);
  HRESULT hr = S_OK;
  readValue(u"IIS://TESTBOX/SmtpSvc/1/Pending", &hr);
  EXPECT_EQ(hr, kPathNotFound) << "not stored before SetInfo";
  // Someone else takes the name meanwhile: SetInfo reports it.
  ASSERT_EQ(createNode(server.get(), "Pending", "theirs"), S_OK);
  EXPECT_EQ(pending->SetInfo(), kAlreadyExists);
  ASSERT_EQ(server->Delete(Bstr::fromUtf8(kNodeClass), Bstr(u"Pending")), S_OK);
  // The failed SetInfo left the object pending with its v1 still cached, so the same call succeeds
  // once the name is free again.
  ASSERT_EQ(pending->SetInfo(), S_OK);
  EXPECT_EQ(readValue(u"IIS://TESTBOX/SmtpSvc/1/Pending"), "v1");
}

TEST_F(Metabase, PutChangesOnlyTheCacheUntilSetInfo) {
  ComPtr<IADsContainer> server = makeServer();
  ASSERT_EQ(createNode(server.get(), "Node", "old"), S_OK);
  ComPtr<IADs> writer;
  ASSERT_EQ(bind(u"IIS://TESTBOX/SmtpSvc/1/Node", writer), S_OK);
  ASSERT_EQ(writer->Put(Bstr::fromUtf8(kValueProperty), Variant::fromUtf8("new")), S_OK);
  // This read goes through a second object, which cannot see the writer's cache.
  EXPECT_EQ(readValue(u"IIS://TESTBOX/SmtpSvc/1/Node"), "old");
  ASSERT_EQ(writer->SetInfo(), S_OK);
  EXPECT_EQ(readValue(u"IIS://TESTBOX/SmtpSvc/1/Node"), "new");

  // Numbers and booleans keep their types; other types are refused.
  ASSERT_EQ(writer->Put(Bstr(u"Count"), Variant(SHORT(42))), S_OK);
  ASSERT_EQ(writer->Put(Bstr(u"Flag"), Variant(true)), S_OK);
  // The refused Put does not spoil the cache: the SetInfo after it still stores Count and Flag.
  EXPECT_EQ(writer->Put(Bstr(u"Real"), Variant(2.5)), E_ADS_CANT_CONVERT_DATATYPE);
  ASSERT_EQ(writer->SetInfo(), S_OK);
  ComPtr<IADs> reader;
  ASSERT_EQ(bind(u"IIS://TESTBOX/SmtpSvc/1/Node", reader), S_OK);
  Variant count, flag;
  ASSERT_EQ(reader->Get(Bstr(u"count"), &count), S_OK);
  ASSERT_EQ(reader->Get(Bstr(u"FLAG"), &flag), S_OK);
  // The number went in as a SHORT and comes back as a 32-bit integer with the same value; what is
  // kept is that it is a number, not its width.
  EXPECT_EQ(count.vt, VT_I4);
  EXPECT_EQ(count.lVal, 42);
  EXPECT_EQ(flag.vt, VT_BOOL);
  EXPECT_EQ(flag.boolVal, VARIANT_TRUE);

  // A bound node deleted by another: the next read and write say so.
  ASSERT_EQ(server->Delete(Bstr::fromUtf8(kNodeClass), Bstr(u"Node")), S_OK);
  // Both objects were bound while the node existed; holding one does not keep the node alive.
  EXPECT_EQ(reader->GetInfo(), kPathNotFound);
  EXPECT_EQ(writer->SetInfo(), kPathNotFound);
}

TEST_F(Metabase, ChildrenEnumerateInCreationOrderAndDeleteWhole) {
  ComPtr<IADsContainer> server = makeServer();
  // b goes in before a, so an enumeration sorted by name would fail the comparison.
  for (const char* name : {"b", "a", "QarvStatistics090728", "c"})
    ASSERT_EQ(createNode(server.get(), name, name), S_OK);
  EXPECT_EQ(childNames(server.get()),
            (std::vector<std::string>{"b", "a", "QarvStatistics090728", "c"}));
  LONG count = 0;
  ASSERT_EQ(server->get_Count(&count), S_OK);
  EXPECT_EQ(count, 4);

  ComPtr<IADsContainer> service;
  ASSERT_EQ(bind(u"IIS://TESTBOX/SmtpSvc", service), S_OK);
  // Instance 1 still has four children at this point, and the delete is not refused because of
  // them.
  ASSERT_EQ(service->Delete(Bstr(u"IIsSmtpServer"), Bstr(u"1")), S_OK);
  HRESULT hr = S_OK;
  readValue(u"IIS://TESTBOX/SmtpSvc/1/a", &hr);
  EXPECT_EQ(hr, kPathNotFound) << "the subtree went with its root";
  // server is still a valid COM object, but the node it was bound to has gone, so it must report
  // that and not a count of 0.
  EXPECT_EQ(server->get_Count(&count), kPathNotFound);
}

TEST_F(Metabase, MachinesOfTheNetworkMapHaveTheirOwnMetabase) {
  ComPtr<IADsContainer> other;
  ASSERT_EQ(bind(u"IIS://OTHERBOX", other), S_OK);
  ASSERT_EQ(createNode(other.get(), "Remote", "there"), S_OK);
  EXPECT_EQ(readValue(u"IIS://otherbox/Remote"), "there");
  HRESULT hr = S_OK;
  readValue(u"IIS://TESTBOX/Remote", &hr);
  EXPECT_EQ(hr, kPathNotFound);
  // beta is the root that the map gives OTHERBOX, so the write has to land in the file there.
  EXPECT_TRUE(std::filesystem::exists(top_ + "/beta/metabase/metabase.db"));
}

TEST_F(Metabase, TheFileIsGroupReadableOnly) {
  ComPtr<IADsContainer> server = makeServer();
  ASSERT_TRUE(server);
  // The -wal file is SQLite's write-ahead log. It holds stored data too and so needs the same mode
  // as the database. SQLite normally removes it when the last connection closes, so this check
  // depends on one still being open.
  for (const char* suffix : {"", "-wal"}) {
    struct stat info {};
    std::string file = top_ + "/alpha/metabase/metabase.db" + suffix;
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    // The mask drops the file type bits of st_mode; 0640 then means the owner reads and writes,
    // the group reads, and others get nothing.
    EXPECT_EQ(info.st_mode & 0777, 0640u) << file;
  }
  struct stat folder {};
  ASSERT_EQ(::stat((top_ + "/alpha/metabase").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0750u);
}

TEST_F(Metabase, ATransactionIsSeenWholeOnCommit) {
  ComPtr<IADsContainer> server = makeServer();
  {
    auto transaction = MetabaseTransaction::begin();
    ASSERT_TRUE(transaction.ok()) << transaction.detail();
    // server was bound before the transaction began, yet its writes join it: a transaction covers
    // the work of its thread on that machine, not just objects bound within it.
    ASSERT_EQ(createNode(server.get(), "one", "1"), S_OK);
    ASSERT_EQ(createNode(server.get(), "two", "2"), S_OK);
    EXPECT_EQ(readValue(u"IIS://TESTBOX/SmtpSvc/1/one"), "1") << "the writer sees its own work";
    std::thread other([&] {
      HRESULT hr = S_OK;
      readValue(u"IIS://TESTBOX/SmtpSvc/1/one", &hr);
      EXPECT_EQ(hr, kPathNotFound) << "another thread sees nothing yet";
    });
    // Joined before the commit; otherwise the thread might read only after it and find the node.
    other.join();
    EXPECT_EQ(MetabaseTransaction::begin().code(), E_UNEXPECTED) << "one per thread and machine";
    ASSERT_TRUE(transaction->commit().ok());
    // A transaction can be committed once; a second call is an error and not a silent success.
    EXPECT_EQ(transaction->commit().code(), E_UNEXPECTED);
  }
  EXPECT_EQ(readValue(u"IIS://TESTBOX/SmtpSvc/1/two"), "2");
  {
    auto abandoned = MetabaseTransaction::begin("TESTBOX");
    ASSERT_TRUE(abandoned.ok());
    // No commit follows, so the end of the scope has to undo this node.
    ASSERT_EQ(createNode(server.get(), "three", "3"), S_OK);
  } // rolled back
  HRESULT hr = S_OK;
  readValue(u"IIS://TESTBOX/SmtpSvc/1/three", &hr);
  EXPECT_EQ(hr, kPathNotFound);
}

// Reads leave the change count alone; every change moves it, whether made through this
// connection or committed by another (a transaction has its own), and no read after a
// change gives what was read before it.
TEST_F(Metabase, ChangeCountMovesWithEveryChangeAndReadsFollowIt) {
  using platform::directory::metabaseChangeCount;
  ComPtr<IADsContainer> server = makeServer();
  ASSERT_EQ(createNode(server.get(), "Node", "first"), S_OK);
  ULONGLONG before = 0, after = 0;
  ASSERT_EQ(metabaseChangeCount("", &before), S_OK);
  EXPECT_EQ(readValue(u"IIS://TESTBOX/SmtpSvc/1/Node"), "first");
  EXPECT_EQ(readValue(u"IIS://TESTBOX/SmtpSvc/1/Node"), "first");
  // The empty name and TESTBOX mean the same machine here, so the two counts can be compared.
  ASSERT_EQ(metabaseChangeCount("TESTBOX", &after), S_OK);
  EXPECT_EQ(after, before) << "reads change nothing";

  ComPtr<IADs> node;
  ASSERT_EQ(bind(u"IIS://TESTBOX/SmtpSvc/1/Node", node), S_OK);
  ASSERT_EQ(node->Put(Bstr::fromUtf8(kValueProperty), Variant::fromUtf8("second")), S_OK);
  ASSERT_EQ(node->SetInfo(), S_OK);
  before = after;
  ASSERT_EQ(metabaseChangeCount("", &after), S_OK);
  // Compared only for being different: nothing here relies on the count going up, or on by how
  // much.
  EXPECT_NE(after, before) << "a write here";
  EXPECT_EQ(readValue(u"IIS://TESTBOX/SmtpSvc/1/Node"), "second");

  ComPtr<IADs> held;
  ASSERT_EQ(bind(u"IIS://TESTBOX/SmtpSvc/1/Node", held), S_OK);
  {
    auto transaction = MetabaseTransaction::begin();
    ASSERT_TRUE(transaction.ok()) << transaction.detail();
    // Counts taken inside the transaction are compared with each other and not with before, which
    // was read through another connection.
    ULONGLONG inside = 0, moved = 0;
    ASSERT_EQ(metabaseChangeCount("", &inside), S_OK);
    ASSERT_EQ(createNode(server.get(), "Other", "third"), S_OK);
    ASSERT_EQ(metabaseChangeCount("", &moved), S_OK);
    EXPECT_NE(moved, inside) << "the transaction's own write";
    // A null class deletes the node by name alone, whatever its class.
    ASSERT_EQ(server->Delete(nullptr, Bstr(u"Node")), S_OK);
    ASSERT_TRUE(transaction->commit().ok());
  }
  before = after;
  ASSERT_EQ(metabaseChangeCount("", &after), S_OK);
  EXPECT_NE(after, before) << "another connection's commit";
  EXPECT_EQ(readValue(u"IIS://TESTBOX/SmtpSvc/1/Other"), "third");
  Variant value;
  // This is the first Get on held, so its properties have not been loaded yet and the call has to
  // go to the store, where the node is missing.
  EXPECT_EQ(held->Get(Bstr::fromUtf8(kValueProperty), &value), kPathNotFound)
      << "a node deleted elsewhere is gone for an object bound before";

  EXPECT_EQ(metabaseChangeCount("NOSUCHBOX", &after), HRESULT_FROM_WIN32(ERROR_BAD_NETPATH));
  EXPECT_EQ(metabaseChangeCount("", nullptr), E_POINTER);
}

// The reader's half of the next test: enumerates the container until told to stop and
// fails when it ever sees a save in part.
TEST_F(Metabase, DISABLED_ReaderOfWholeSaves) {
  // Set by the parent process. The DISABLED_ prefix keeps this test out of an ordinary run, where
  // the variable would be missing and the next assertion would fail.
  const char* root = std::getenv("PLIM_TEST_MACHINE");
  ASSERT_NE(root, nullptr);
  // Replaces the root that this process's own fixture just made with the parent's; TearDown still
  // removes only the scratch directory of this process.
  platform::win::setMachineRoot(root);
  ComPtr<IADsContainer> server;
  std::string stopFile = std::string(root) + "/stop";
  // The stop file ends the loop; the round limit ends it as well if the parent dies before writing
  // that file.
  for (int round = 0; round < 200000 && !std::filesystem::exists(stopFile); ++round) {
    ASSERT_EQ(bind(u"IIS://TESTBOX/SmtpSvc/1", server), S_OK);
    size_t count = childNames(server.get()).size();
    // Zero is as valid as 15, because the writer also deletes all its nodes within a single
    // transaction.
    ASSERT_TRUE(count == 0 || count == static_cast<size_t>(kNodesPerSave))
        << "saw " << count << " nodes";
  }
}

TEST_F(Metabase, AReaderInAnotherProcessSeesASaveWholeOrNotAtAll) {
  ComPtr<IADsContainer> server = makeServer();
  ASSERT_TRUE(server);
  // The path of the running test binary, so that the child runs the same code as the parent.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string root = platform::win::machineRoot();
  ::setenv("PLIM_TEST_MACHINE", root.c_str(), 1);
  // The child calls exec at once, so the SQLite connections copied by the fork are never used in
  // it. If exec fails, _exit leaves with 127 without running the parent's test cleanup, and the
  // status check at the end reports it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=Metabase.DISABLED_ReaderOfWholeSaves", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Each round commits twice, from 0 to 15 nodes and back to 0, so the reader has 120 commits in
  // which to catch a partial state.
  for (int round = 0; round < 60; ++round) {
    {
      auto transaction = MetabaseTransaction::begin();
      ASSERT_TRUE(transaction.ok()) << transaction.detail();
      for (int i = 0; i < kNodesPerSave; ++i)
        ASSERT_EQ(createNode(server.get(), ("node" + std::to_string(i)).c_str(), "v"), S_OK);
      ASSERT_TRUE(transaction->commit().ok());
    }
    // The save's transaction has to be gone before this begin, as a thread may hold only one per
    // machine; the inner scope above sees to that.
    auto transaction = MetabaseTransaction::begin();
    ASSERT_TRUE(transaction.ok());
    for (int i = 0; i < kNodesPerSave; ++i)
      ASSERT_EQ(server->Delete(Bstr::fromUtf8(kNodeClass),
                               Bstr::fromUtf8("node" + std::to_string(i))),
                S_OK);
    ASSERT_TRUE(transaction->commit().ok());
  }
  // Written before the wait, or the reader would go on through all of its rounds before it exits.
  std::ofstream(root + "/stop") << "stop";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader saw a partial save";
}

// The other process's half of the next test: one change to Node, named by PLIM_TEST_STEP.
TEST_F(Metabase, DISABLED_WriterOfOneChange) {
  const char* root = std::getenv("PLIM_TEST_MACHINE");
  const char* step = std::getenv("PLIM_TEST_STEP");
  ASSERT_NE(root, nullptr);
  ASSERT_NE(step, nullptr);
  platform::win::setMachineRoot(root);
  ComPtr<IADsContainer> server;
  ASSERT_EQ(bind(u"IIS://TESTBOX/SmtpSvc/1", server), S_OK);
  // Only "change" edits the node in place. Any other step deletes and remakes it, so the same path
  // then leads to a different node.
  if (std::string(step) == "change") {
    ComPtr<IADs> node;
    ASSERT_EQ(bind(u"IIS://TESTBOX/SmtpSvc/1/Node", node), S_OK);
    ASSERT_EQ(node->Put(Bstr::fromUtf8(kValueProperty), Variant::fromUtf8("changed")), S_OK);
    ASSERT_EQ(node->SetInfo(), S_OK);
    return;
  }
  ASSERT_EQ(server->Delete(Bstr::fromUtf8(kNodeClass), Bstr::fromUtf8("Node")), S_OK);
  ASSERT_EQ(createNode(server.get(), "Node", "remade"), S_OK);
}

std::atomic<int> g_transactionOpens{0};

// Counts each store opened through the opener, inside a transaction or not, and hands the real
// store on unwrapped.
HRESULT countingOpen(const std::string& root,
                     std::shared_ptr<platform::directory::MetabaseStore>* out) {
  ++g_transactionOpens;
  return platform::directory::openSqliteMetabaseStore(root, out);
}

// A transaction's connection is kept for the next one: what it read must not outlive a
// change made by another process, nor a node deleted and made again there, nor its own
// rolled-back writes.
TEST_F(Metabase, AKeptTransactionConnectionSeesEveryChangeSinceItsLastUse) {
  // Installed before makeServer, so that even the first open for this root is counted.
  platform::directory::setMetabaseStoreOpener(countingOpen);
  ComPtr<IADsContainer> server = makeServer();
  ASSERT_TRUE(server);
  ASSERT_EQ(createNode(server.get(), "Node", "first"), S_OK);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string root = platform::win::machineRoot();
  ::setenv("PLIM_TEST_MACHINE", root.c_str(), 1);
  auto inTransaction = [&](bool commit, const char* write) {
    auto transaction = MetabaseTransaction::begin();
    EXPECT_TRUE(transaction.ok()) << transaction.detail();
    // Read before any write, so the lambda returns what the transaction found and not what it
    // wrote.
    std::string seen = readValue(u"IIS://TESTBOX/SmtpSvc/1/Node");
    if (write) {
      ComPtr<IADs> node;
      EXPECT_EQ(bind(u"IIS://TESTBOX/SmtpSvc/1/Node", node), S_OK);
      EXPECT_EQ(node->Put(Bstr::fromUtf8(kValueProperty), Variant::fromUtf8(write)), S_OK);
      EXPECT_EQ(node->SetInfo(), S_OK);
    }
    // Without the commit the transaction ends with the lambda and is rolled back, which is how the
    // case of a rolled-back write is made.
    if (commit && transaction.ok()) {
      EXPECT_TRUE(transaction->commit().ok());
    }
    return seen;
  };
  // Waits for the child to finish, so its change is committed when this returns. The variable is
  // set before the fork, because the child inherits the environment as it is at that moment.
  auto otherProcess = [&](const char* step) {
    ::setenv("PLIM_TEST_STEP", step, 1);
    pid_t child = ::fork();
    if (child == 0) {
      ::execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=Metabase.DISABLED_WriterOfOneChange", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed: " << step;
  };

  EXPECT_EQ(inTransaction(true, nullptr), "first");
  // Taken after a first transaction has run, so the opening of its connection is already in the
  // baseline.
  int opens = g_transactionOpens.load();
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* want;
  };
  // The cases build on each other and must keep their order: the value goes from first to changed,
  // then remade, stays remade after the rollback, and ends as committed.
  const Case cases[] = {
      {"a value changed by another process", [&] { otherProcess("change"); }, "changed"},
      {"the node deleted and made again by another process", [&] { otherProcess("remake"); },
       "remade"},
      {"a rolled-back write of its own", [&] { inTransaction(false, "rolled back"); }, "remade"},
      {"a committed write of its own", [&] { inTransaction(true, "committed"); }, "committed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_EQ(inTransaction(true, nullptr), c.want) << "inside a transaction";
    EXPECT_EQ(readValue(u"IIS://TESTBOX/SmtpSvc/1/Node"), c.want) << "outside one";
  }
  EXPECT_EQ(g_transactionOpens.load(), opens) << "each transaction used the kept connection";
}

// Fails the Nth store call (counted over every call), passing the others through.
class FaultyStore final : public platform::directory::MetabaseStore {
public:
  explicit FaultyStore(std::shared_ptr<MetabaseStore> real) : real_(std::move(real)) {}
  // This and the call counter are static, so one setting covers all wrapped stores, however many
  // the opener makes.
  static std::atomic<int>& failAt() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& calls() {
    static std::atomic<int> n{0};
    return n;
  }
  // A failure to open the real store is returned as it is; only a store that did open gets
  // wrapped.
  static HRESULT open(const std::string& root, std::shared_ptr<MetabaseStore>* out) {
    std::shared_ptr<MetabaseStore> real;
    if (HRESULT hr = platform::directory::openSqliteMetabaseStore(root, &real); FAILED(hr))
      return hr;
    *out = std::make_shared<FaultyStore>(std::move(real));
    return S_OK;
  }

  // The fault is decided before real_ is touched, so a failed call leaves the real store
  // unchanged. The other counted methods work in the same way.
  HRESULT findNode(const std::vector<std::string>& p, platform::directory::MetabaseNodeInfo* o) override {
    return fault() ? busy() : real_->findNode(p, o);
  }
  HRESULT children(platform::directory::MetabaseNodeId n,
                   std::vector<platform::directory::MetabaseNodeInfo>* o) override {
    return fault() ? busy() : real_->children(n, o);
  }
  HRESULT readNode(const std::vector<std::string>& p, platform::directory::MetabaseNodeInfo* n,
                   std::vector<platform::directory::MetabaseProperty>* o) override {
    return fault() ? busy() : real_->readNode(p, n, o);
  }
  HRESULT createNode(platform::directory::MetabaseNodeId p, std::string_view n, std::string_view c,
                     const std::vector<platform::directory::MetabaseProperty>& props,
                     platform::directory::MetabaseNodeId* o) override {
    return fault() ? busy() : real_->createNode(p, n, c, props, o);
  }
  HRESULT writeProperties(platform::directory::MetabaseNodeId n,
                          const std::vector<platform::directory::MetabaseProperty>& p) override {
    return fault() ? busy() : real_->writeProperties(n, p);
  }
  HRESULT deleteNode(platform::directory::MetabaseNodeId n) override {
    return fault() ? busy() : real_->deleteNode(n);
  }
  HRESULT changeCount(ULONGLONG* c) override { return fault() ? busy() : real_->changeCount(c); }
  // begin, commit and rollback are neither counted nor failed, so transaction calls do not shift
  // the number of the call that fails.
  HRESULT begin() override { return real_->begin(); }
  HRESULT commit() override { return real_->commit(); }
  HRESULT rollback() override { return real_->rollback(); }

private:
  // The count goes up before the comparison, so with failAt at 2 the first call passes, the second
  // fails and the third passes again. The first call compares as 1, so a failAt of 0 set after a
  // reset never matches.
  static bool fault() { return ++calls() == failAt(); }
  static HRESULT busy() { return HRESULT_FROM_WIN32(ERROR_BUSY); }
  std::shared_ptr<MetabaseStore> real_;
};

TEST_F(Metabase, StoreFailuresReachTheCaller) {
  platform::directory::setMetabaseStoreOpener(FaultyStore::open);
  ComPtr<IADsContainer> server = makeServer();
  ASSERT_EQ(createNode(server.get(), "Node", "v"), S_OK);
  // Each step of a read, then of a write, failing in turn.
  for (int n = 1; n <= 2; ++n) {
    // Starts the count afresh, so that n refers to the calls of this read and not to those that
    // built the nodes.
    FaultyStore::calls() = 0;
    FaultyStore::failAt() = n;
    HRESULT hr = S_OK;
    readValue(u"IIS://TESTBOX/SmtpSvc/1/Node", &hr); // find, then the node with its properties
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_BUSY)) << "read, failing call " << n;
  }
  ComPtr<IADs> node;
  // Disarmed first, because bind calls the store itself and is not what is tested here.
  FaultyStore::failAt() = 0;
  ASSERT_EQ(bind(u"IIS://TESTBOX/SmtpSvc/1/Node", node), S_OK);
  ASSERT_EQ(node->Put(Bstr::fromUtf8(kValueProperty), Variant::fromUtf8("w")), S_OK);
  for (int n = 1; n <= 2; ++n) { // find, write
    FaultyStore::calls() = 0;
    FaultyStore::failAt() = n;
    // The same object is used for both rounds: a SetInfo that failed at the find must leave it
    // able to try again and reach the write.
    EXPECT_EQ(node->SetInfo(), HRESULT_FROM_WIN32(ERROR_BUSY)) << "write, failing call " << n;
  }
  FaultyStore::failAt() = 0;
  EXPECT_EQ(readValue(u"IIS://TESTBOX/SmtpSvc/1/Node"), "v") << "a failed write changed nothing";
  ASSERT_EQ(node->SetInfo(), S_OK) << "the change was kept for the next SetInfo";
  EXPECT_EQ(readValue(u"IIS://TESTBOX/SmtpSvc/1/Node"), "w");
}

TEST(MetabaseErrors, SqliteCodesMapOnce) {
  // SQLite's extended codes keep the primary code in their low byte: 5 | (1 << 8) is 261, whose
  // low byte is 5, so it must map like a plain busy. Code 1 has no closer match and becomes
  // E_FAIL.
  struct Case {
    int sqlite;
    HRESULT want;
  } cases[] = {
      {0, S_OK},
      {5, HRESULT_FROM_WIN32(ERROR_BUSY)},    // SQLITE_BUSY
      {6, HRESULT_FROM_WIN32(ERROR_BUSY)},    // SQLITE_LOCKED
      {7, E_OUTOFMEMORY},                     // SQLITE_NOMEM
      {8, E_ACCESSDENIED},                    // SQLITE_READONLY
      {10, HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)}, // SQLITE_IOERR
      {11, HRESULT_FROM_WIN32(ERROR_BADDB)},  // SQLITE_CORRUPT
      {13, HRESULT_FROM_WIN32(ERROR_DISK_FULL)}, // SQLITE_FULL
      {14, HRESULT_FROM_WIN32(ERROR_CANTOPEN)},  // SQLITE_CANTOPEN
      {19, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)}, // SQLITE_CONSTRAINT
      {26, HRESULT_FROM_WIN32(ERROR_BADDB)},  // SQLITE_NOTADB
      {5 | (1 << 8), HRESULT_FROM_WIN32(ERROR_BUSY)}, // an extended busy code
      {1, E_FAIL},                            // SQLITE_ERROR
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::directory::metabaseErrorFromSqlite(c.sqlite), c.want) << c.sqlite;
}

} // namespace
