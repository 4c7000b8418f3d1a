// platform/mapi/tests/store_builder_test.cpp - the description file, printing, the tool

#include "mapi_test_support.h"

#include "platform/mapi/store_db_impl.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/wait.h>

namespace platform::mapi::testing {
namespace {

// Reads in binary, so comparisons are byte for byte. A path that cannot be opened gives an empty
// string, not an error, and shows up as a mismatch in the comparing test.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string testData(const char* name) {
  return std::string(PLIM_SOURCE_DIR) + "/testdata/mapi/" + name;
}

// Runs the tool; its standard output, and its exit status in *status.
std::string runTool(const std::vector<std::string>& args, int* status) {
  std::string command = std::string(PLIM_BINARY_DIR) + "/platform/mapi/mapistore";
  std::vector<std::string> all{command};
  all.insert(all.end(), args.begin(), args.end());
  int pipeFds[2];
  if (::pipe(pipeFds) != 0)
    return {};
  // Only standard output is redirected in the child, so the tool's error messages still appear on
  // the test's own stderr. If the tool cannot be started, the child leaves with 127, which the
  // caller sees as the exit status.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    // execv takes a null-terminated array of mutable pointers. These point into the strings of
    // `all`, which must not change or go away before the call.
    std::vector<char*> argv;
    for (std::string& a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  // The pipe is drained before waitpid: a tool that prints more than the pipe holds would block on
  // its write, and waiting for it first would never end. The loop sees end of file only because
  // the parent has closed its own write end.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  // A tool ended by a signal is reported as -1, which no exit code (0 to 255) can equal.
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

class BuilderTest : public ::testing::Test {
protected:
  void SetUp() override { machine_ = std::make_unique<win::testing::TempMachine>(); }
  // Runs after the test body's locals are destroyed, so a builder is gone before the machine it
  // was opened under.
  void TearDown() override { machine_.reset(); }
  std::unique_ptr<win::testing::TempMachine> machine_;
};

TEST_F(BuilderTest, TheDescriptionFileBuildsTheOrganisationThatPrints) {
  {
    // The builder lives only in this block, so the MAPI session below starts after it has been
    // destroyed.
    auto builder = StoreBuilder::open();
    ASSERT_TRUE(builder.ok());
    std::string error;
    ASSERT_EQ(builder->buildFromText(readFile(testData("organisation.in")), &error), S_OK) << error;
    std::string out;
    ASSERT_EQ(printStores(builder->database(), "", true, true, &out), S_OK);
    EXPECT_EQ(out, readFile(testData("organisation.ref")));
  }
  // What was built is what MAPI shows: bob's permission, the list, the remote user.
  MAPIInitialize(nullptr);
  {
    ComPtr<IMAPISession> session;
    ASSERT_EQ(MAPILogonEx(0, const_cast<LPSTR>("alice-profile"), nullptr, MAPI_EXTENDED,
                          session.put()),
              S_OK);
    ComPtr<IAddrBook> book;
    ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()), S_OK);
    ULONG type = 0;
    ComPtr<IUnknown> gal;
    std::string galId = globalAddressListEntryId();
    // The entry id is binary data held in a string, so its length is passed explicitly.
    ASSERT_EQ(book->OpenEntry(static_cast<ULONG>(galId.size()),
                              reinterpret_cast<LPENTRYID>(galId.data()), nullptr, 0, &type,
                              gal.put()),
              S_OK);
    ComPtr<IABContainer> container;
    ASSERT_EQ(gal->QueryInterface(IID_IABContainer, container.putVoid()), S_OK);
    ComPtr<IMAPITable> entries;
    ASSERT_EQ(container->GetContentsTable(0, entries.put()), S_OK);
    auto rows = allRows(entries.get(), {PR_DISPLAY_NAME, PR_DISPLAY_TYPE});
    // Asserted because rows 3 and 4 are indexed below. Those positions follow the table's order,
    // so an entry added to organisation.in can shift them as well as the count.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(stringOf(rows[3][0]), "Dave Outside");
    EXPECT_EQ(rows[3][1].integer, DT_REMOTE_MAILUSER);
    EXPECT_EQ(rows[4][1].integer, DT_DISTLIST);
  }
  // The block above has released its interface pointers by now; they must not outlive the MAPI
  // session.
  MAPIUninitialize();
}

TEST_F(BuilderTest, StatementsThatCannotBeReadNameTheirLine) {
  auto builder = StoreBuilder::open();
  ASSERT_TRUE(builder.ok());
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"server SRV1\nuser a \"A\"\nfrobnicate\n", "line 3: unknown statement 'frobnicate'"},
      {"server SRV1\nuser b \"B\" prop 0x00370003=notanumber\n", "line 2: a property value"},
      {"  to someone\n", "line 1: to belongs to a message"},
      {"user c \"C\n", "line 1: unterminated quotes"},
      {"message nobody Inbox\n", "line 1: mapi: no store for nobody"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(builder->buildFromText(c.text, &error), MAPI_E_INVALID_PARAMETER) << c.text;
    // rfind from position 0 can match only at the start, so `want` is a prefix and the message may
    // go on after it.
    EXPECT_EQ(error.rfind(c.want, 0), 0u) << "got '" << error << "' want '" << c.want << "'";
  }
}

TEST_F(BuilderTest, TheToolBuildsAndPrints) {
  int status = -1;
  runTool({"--root", machine_->root(), "build", testData("organisation.in")}, &status);
  ASSERT_EQ(status, 0);
  std::string tree = runTool({"--root", machine_->root(), "attachments"}, &status);
  EXPECT_EQ(status, 0);
  // The same reference file is compared with printStores in the first test, so the command and the
  // library call must print identical text.
  EXPECT_EQ(tree, readFile(testData("organisation.ref")));
  std::string one = runTool({"--root", machine_->root(), "tree", "public"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(one.rfind("store \"Public Folders\" public server=SRV1\n", 0), 0u) << one;
  EXPECT_EQ(one.find("\"Posted\""), std::string::npos) << "no messages in a tree";
  // The exit status tells the failures apart: 1 for a store that is not found, 2 for a command the
  // tool does not know.
  runTool({"--root", machine_->root(), "tree", "nobody"}, &status);
  EXPECT_EQ(status, 1);
  runTool({"--root", machine_->root(), "frob"}, &status);
  EXPECT_EQ(status, 2);
}

} // namespace
} // namespace platform::mapi::testing
