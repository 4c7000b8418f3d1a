// platform/hosts/mail_client/tests/mail_client_test.cpp - loading extensions and the client's roads

#include "platform/hosts/mail_client/mail_client_script.h"

#include "platform/base/win_error.h"
#include "platform/com/activation.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace platform::hosts::mail_client;
namespace fs = std::filesystem;

// Reads the bytes unchanged, so results can be compared with binary originals. A file that can't
// be opened gives an empty string instead of an error, so a missing output shows up as a failed
// comparison.
std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each row is parsed as one registry value: fields split at semicolons, with the library second,
// the entry point third, then one digit map for contexts and one for interfaces. Rows without a
// library, without an entry point or without any text must be refused.
TEST(ExtensionEntry, FieldsAndDigitMaps) {
  struct Case {
    const char *data;
    bool ok;
    const char *library;
    const char *entry;
    // Context numbers count the map's digits from the left, starting at 1. In "01000000000000" the
    // single 1 stands second, so context 2 is taken while 1, 3, 6 and 12 are skipped. In the row
    // whose map is just "1", context 1 has its own digit and 2 and 7 fall back to the default.
    std::vector<ULONG> takes, skips;
    std::vector<ExtensionInterface> offered, withheld;
  } cases[] = {
      {"4.0;/x/a.so;1;01000000000000;1011100", true, "/x/a.so", "1", {2}, {1, 3, 6, 12}, {ExtensionInterface::Commands, ExtensionInterface::SessionEvents, ExtensionInterface::AttachedFileEvents}, {ExtensionInterface::UserEvents, ExtensionInterface::PropertySheets}},
      // Missing digits count as "1".
      {"4.0;/x/a.so;ExchEntryPoint", true, "/x/a.so", "ExchEntryPoint", {1, 2, 12, 14}, {}, {ExtensionInterface::AdvancedCriteria}, {}},
      {"4.0;/x/a.so;2;1", true, "/x/a.so", "2", {1, 2, 7}, {}, {}, {}},
      {"4.0;;1", false, "", "", {}, {}, {}, {}},
      {"4.0;/x/a.so", false, "", "", {}, {}, {}, {}},
      {"", false, "", "", {}, {}, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.data);
    auto entry = parseExtensionEntry("value", c.data);
    ASSERT_EQ(entry.ok(), c.ok);
    // A refused row has no entry to look into, so the loop must move on before the checks below
    // dereference it.
    if (!c.ok)
      continue;
    EXPECT_EQ(entry->library, c.library);
    EXPECT_EQ(entry->entryPoint, c.entry);
    for (ULONG context : c.takes)
      EXPECT_TRUE(entry->takesContext(context)) << context;
    for (ULONG context : c.skips)
      EXPECT_FALSE(entry->takesContext(context)) << context;
    for (auto which : c.offered)
      EXPECT_TRUE(entry->offers(which)) << static_cast<int>(which);
    for (auto which : c.withheld)
      EXPECT_FALSE(entry->offers(which)) << static_cast<int>(which);
  }
}

// A machine with alice and bob, and copies of the test extension to register.
class MailClientHostTest : public ::testing::Test {
protected:
  // A failed ASSERT here skips the test body, but TearDown still runs. MAPIInitialize therefore
  // stands before the first ASSERT, so that the MAPIUninitialize in TearDown has its partner even
  // when the stores could not be built.
  void SetUp() override {
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    MAPIInitialize(nullptr);
    auto builder = platform::mapi::StoreBuilder::open();
    ASSERT_TRUE(builder.ok()) << builder.detail();
    ASSERT_EQ(builder->addServer("SRV1"), S_OK);
    for (const char *alias : {"alice", "bob"}) {
      platform::mapi::UserLayout user;
      user.alias = alias;
      user.displayName = std::string(alias) + " user";
      ASSERT_EQ(builder->addUser(user), S_OK);
      ASSERT_EQ(builder->addProfile(alias, alias), S_OK);
    }
    libraries_ = fs::path(machine_->root()) / "libs";
    fs::create_directories(libraries_);
    // The path lies under this test's own machine root, so each test starts with a log of its own.
    // The extension learns it through the environment, which also reaches the separate program
    // that the scripted test starts.
    log_ = (fs::path(machine_->root()) / "calls.log").string();
    ::setenv("MAIL_CLIENT_TEST_LOG", log_.c_str(), 1);
    ::unsetenv("MAIL_CLIENT_TEST_MODE");
  }
  void TearDown() override {
    ::unsetenv("MAIL_CLIENT_TEST_LOG");
    ::unsetenv("MAIL_CLIENT_TEST_MODE");
    // MAPI is shut down while the machine directory still exists; machine_ is released after it.
    // The variables are cleared as well, because a mode left set would change how the extension
    // behaves in the next test of this process.
    MAPIUninitialize();
    machine_.reset();
  }

  // A copy of the test extension with the given mode bits.
  std::string library(const std::string &name, fs::perms mode = fs::perms(0755)) {
    fs::path path = libraries_ / name;
    fs::copy_file(TEST_EXTENSION, path, fs::copy_options::overwrite_existing);
    // The mode is set after the copy because copy_file brings the source's permissions along.
    // Setting it explicitly also bypasses the umask, which could otherwise strip the write bit for
    // others from a mode such as 0757.
    fs::permissions(path, mode);
    return path.string();
  }

  // Creating a key that exists simply opens it, so repeated calls add values to one key in the
  // order of the calls. An ASSERT that fails in this helper returns from the helper, not from the
  // test that called it.
  void registerExtension(const std::string &name, const std::string &data) {
    platform::win::UniqueKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kExtensionsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value counts the terminating null, hence the + 1 below.
    ASSERT_EQ(RegSetValueExA(key.get(), name.c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE *>(data.c_str()),
                             static_cast<DWORD>(data.size() + 1)),
              ERROR_SUCCESS);
  }

  // Parses the log afresh at each call, one line per recorded extension call in the order written,
  // so a test can look at it between steps. Before anything is logged the result is empty.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream in(slurp(log_));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  // Compares whole lines, so the caller must give the letter of the entry point and any logged
  // arguments too: "A OnSubmitComplete" alone would not match "A OnSubmitComplete 1".
  bool called(const std::string &line) {
    auto all = calls();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // Held by pointer so that TearDown can choose the moment of its destruction, after MAPI is shut
  // down.
  std::unique_ptr<platform::win::testing::TempMachine> machine_;
  fs::path libraries_;
  std::string log_;
};

// Returns the registry value names of the extensions that loaded, in load order; the reasons for
// refused ones go to `problems`. The loaded extensions themselves live until the loop ends, so the
// names are copied out.
std::vector<std::string> loadedNames(std::vector<std::string> *problems) {
  std::vector<std::string> names;
  for (const auto &extension : loadExtensions(problems))
    names.push_back(extension.entry.valueName);
  return names;
}

TEST_F(MailClientHostTest, LoadsInRegistryOrderAndRefusesLibrariesOthersControl) {
  std::string trusted = library("trusted.so");
  std::string writable = library("writable.so", fs::perms(0757));
  std::string foreign = library("foreign.so");
  // Giving a file to another user needs root, so this test has to run as root.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  registerExtension("Zeta", "4.0;" + trusted + ";2;11111111111111;1111111");
  registerExtension("Writable", "4.0;" + writable + ";1");
  registerExtension("Alpha", "4.0;" + trusted + ";1");
  registerExtension("Foreign", "4.0;" + foreign + ";1");
  // The same library loads for the other entries, so this refusal can come from nothing but the
  // missing entry point.
  registerExtension("NoSuchEntry", "4.0;" + trusted + ";7");
  registerExtension("ByName", "4.0;" + trusted + ";ExchEntryPoint1");
  std::vector<std::string> problems;
  EXPECT_EQ(loadedNames(&problems), (std::vector<std::string>{"Zeta", "Alpha", "ByName"}))
      << "the registry's order, not the names'";
  // An ASSERT, because the lines below index the vector. The three problems follow the order of
  // registration: Writable, Foreign, NoSuchEntry.
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_NE(problems[0].find("Writable"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find("Foreign"), std::string::npos) << problems[1];
  EXPECT_NE(problems[2].find("no entry point 7"), std::string::npos) << problems[2];

  // An unprivileged client trusts root's library and its own, never one others may write.
  fs::permissions(machine_->root(), fs::perms(0755));
  // The child runs as user 65534 and reaches the libraries by path, so others need search
  // permission on both directories.
  fs::permissions(libraries_, fs::perms(0755));
  // The same files are judged again from another user's side. foreign.so was given to 65534 above,
  // so it is refused in this process but counts as the child's own there.
  EXPECT_EQ(platform::win::testing::runChildTest(
                "MailClientHostTest.DISABLED_ChildJudgesLibrariesAsNobody",
                {{{"TRUSTED_LIBRARY", trusted}, {"OWN_LIBRARY", foreign}, {"WRITABLE_LIBRARY", writable}},
                 65534, 65534}),
            0);
}

// The DISABLED_ prefix keeps an ordinary run from executing this test; the test above starts it by
// name as user 65534 and passes the three paths in the environment. Without those variables getenv
// gives null.
TEST_F(MailClientHostTest, DISABLED_ChildJudgesLibrariesAsNobody) {
  // If the change of user had not happened, the answers below would be root's and would prove
  // nothing, so the test stops here.
  ASSERT_EQ(::geteuid(), 65534u);
  EXPECT_TRUE(platform::com::isTrustedLibrary(std::getenv("TRUSTED_LIBRARY"))) << "root's";
  EXPECT_TRUE(platform::com::isTrustedLibrary(std::getenv("OWN_LIBRARY"))) << "its own";
  EXPECT_FALSE(platform::com::isTrustedLibrary(std::getenv("WRITABLE_LIBRARY")));
}

TEST_F(MailClientHostTest, InstallPerContextWithTheClientVersion) {
  std::string path = library("ext.so");
  // The first is not asked in the viewer (its context digits); both refuse the compose
  // window (S_FALSE), so no event of the write reaches them.
  registerExtension("First", "4.0;" + path + ";1;1011111;1111111");
  registerExtension("Second", "4.0;" + path + ";2");
  ::setenv("MAIL_CLIENT_TEST_MODE", "refuse-6", 1);
  std::ostringstream report;
  HostOptions options;
  options.clientVersion = "12.0.0.4518";
  options.buildVersion = EECBGV_BUILDVERSION_MAJOR | 4518;
  {
    // The host lives in an inner scope, so its shutdown is over before the log is read and any
    // call made during it would be compared too.
    MailClientHost host(options, report);
    ASSERT_EQ(host.logon("alice"), S_OK);
    ASSERT_EQ(host.compose("Hello"), S_OK);
    ASSERT_EQ(host.write(), S_OK);
  }
  // The log shows the build number in hexadecimal: 4518 is 11a6, and the major constant supplies
  // the d in front.
  std::string build = "build d11a6 version 12.0.0.4518";
  // Comparing the complete list also proves what did not happen: no "A Install 2", since the
  // second digit of First's map is 0, and no write event after both refused context 6.
  EXPECT_EQ(calls(), (std::vector<std::string>{"A Install 1 " + build, "B Install 1 " + build,
                                               "B Install 2 " + build, "A Install 6 " + build,
                                               "B Install 6 " + build}))
      << report.str();
  EXPECT_NE(report.str().find("install Second context 6: S_FALSE"), std::string::npos);
}

// The road of a person trying the extension: through the program, from a script.
TEST_F(MailClientHostTest, ScriptedComposeSendReceiveSaveOnTheCommandLine) {
  registerExtension("Recorder", "4.0;" + library("ext.so") + ";1");
  fs::path dir = machine_->root();
  // The 102400 bytes are no multiple of the 12-byte pattern: 8533 repeats leave 4 bytes, so the
  // data ends in "repo". A cut or shifted copy will not compare equal.
  std::string original(100 * 1024, '\0');
  for (size_t i = 0; i < original.size(); ++i)
    original[i] = static_cast<char>("report line\n"[i % 12]);
  std::ofstream(dir / "report.doc", std::ios::binary) << original;
  // The stream is a temporary, destroyed at the end of the statement, so the script is flushed and
  // closed before the program starts.
  std::ofstream(dir / "road.txt")
      << "# bob's client runs while alice sends\n"
         "logon bob\n"
         "logon alice\n"
         "compose \"Quarterly report\"\n"
         "to bob\n"
         "body \"See the file.\"\n"
         "insert \"" << (dir / "report.doc").string() << "\"\n"
         "send\n"
         "use bob\n"
         "inbox\n"
         "read 1\n"
         "save 1 \"" << (dir / "saved.doc").string() << "\"\n"
         "save 1 \"" << (dir / "out").string() << "\"\n"
         "open 1\n"
         "close\n";
  // The folder must exist before the run, because the second save names it as its target and
  // should put the file inside it under the attachment's name.
  fs::create_directories(dir / "out");
  platform::win::ProcessStart start;
  // MAIL_CLIENT becomes $0 and the rest "$@", so paths with spaces stay whole. With exec the
  // program replaces the shell, and the exit code checked below is its own. Both output streams
  // land in $OUT.
  start.arguments = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > \"$OUT\" 2>&1", MAIL_CLIENT, "--root",
                     dir.string(), (dir / "road.txt").string()};
  start.environment = platform::win::environmentWith({"OUT=" + (dir / "out.txt").string()});
  auto outcome = platform::win::runProcess(start, 60000);
  ASSERT_TRUE(outcome.ok());
  std::string out = slurp(dir / "out.txt");
  // The program exits with 1 when the script's result is a failure, so 0 means that runScript
  // reported none; the captured output is printed otherwise.
  ASSERT_EQ(outcome->exitCode, 0u) << out;
  for (const char *line : {"extension loaded: Recorder\n", "insert report.doc: data read by the client\n",
                           "send: sent\n", "delivery to bob\n", "inbox of bob: 1 message(s)\n",
                           "  1 \"Quarterly report\" from alice user (attachments)\n",
                           "  attachment 1 \"report.doc\" ", "written by the client\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(slurp(dir / "saved.doc"), original) << "S_FALSE: the client wrote the data itself";
  EXPECT_EQ(slurp(dir / "out" / "report.doc"), original) << "a folder: under the attachment's name";
  auto all = calls();
  // Gives the position of a line's first occurrence, or all.size() when it is absent. The loop
  // below checks for absence first, since a missing line would otherwise pass as coming last.
  auto at = [&](const std::string &line) {
    return std::find(all.begin(), all.end(), line) - all.begin();
  };
  // The send's events come in the client's order, the delivery after the submit.
  std::vector<std::string> order = {"A OnCheckNames", "A OnCheckNamesComplete", "A OnSubmit",
                                    "A OnWrite", "A OnWriteComplete Quarterly report",
                                    "A OnSubmitComplete 0", "A OnDelivery Quarterly report",
                                    "A OnRead Quarterly report", "A OnReadComplete"};
  // Neighbours are compared by position, so other calls may lie between them without failing the
  // test.
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_LT(at(order[i]), static_cast<long>(all.size())) << order[i];
    if (i > 0) {
      EXPECT_LT(at(order[i - 1]), at(order[i])) << order[i];
    }
  }
  EXPECT_TRUE(called("A OnReadPattFromSzFile " + (dir / "report.doc").string()));
  EXPECT_TRUE(called("A OnWritePattToSzFile " + (dir / "saved.doc").string()));
  EXPECT_TRUE(called("A QueryDisallowOpenPatt"));
  EXPECT_TRUE(called("A OnOpenPatt"));
}

TEST_F(MailClientHostTest, WhatAnExtensionClaimsIsLeftToIt) {
  registerExtension("Recorder", "4.0;" + library("ext.so") + ";1");
  fs::path dir = machine_->root();
  std::ofstream(dir / "a.txt") << "plain file";
  ::setenv("MAIL_CLIENT_TEST_MODE", "claim-read claim-write stop-open", 1);
  std::ostringstream report;
  MailClientHost host({}, report);
  ASSERT_EQ(host.logon("bob"), S_OK);
  // The last logon becomes the current session, so the message is composed and sent by alice;
  // bob's turn comes with use().
  ASSERT_EQ(host.logon("alice"), S_OK);
  ASSERT_EQ(host.compose("Claimed"), S_OK);
  ASSERT_EQ(host.addRecipient("bob"), S_OK);
  // With claim-read set the extension supplies the attachment's data, so the "plain file" text on
  // disk should not end up in the message.
  ASSERT_EQ(host.insertFile((dir / "a.txt").string()), S_OK);
  ASSERT_EQ(host.send(), S_OK);
  ASSERT_EQ(host.use("bob"), S_OK);
  ASSERT_EQ(host.openInbox(), S_OK);
  ASSERT_EQ(host.read(1), S_OK);
  ::unsetenv("MAIL_CLIENT_TEST_MODE");
  // With no mode set the extension leaves the save to the client, which writes out the stored
  // data. That reveals what the insertion really put into the message.
  ASSERT_EQ(host.saveAttachment(1, (dir / "plain.txt").string()), S_OK);
  EXPECT_EQ(slurp(dir / "plain.txt"), "extension data") << "the extension's data, not the file's";
  ::setenv("MAIL_CLIENT_TEST_MODE", "claim-write stop-open", 1);
  ASSERT_EQ(host.saveAttachment(1, (dir / "claimed.txt").string()), S_OK);
  EXPECT_EQ(slurp(dir / "claimed.txt"), "extension wrote");
  // A stopped open still returns S_OK, so the report is the place to see that the extension
  // intervened.
  ASSERT_EQ(host.openAttachment(1), S_OK);
  EXPECT_NE(report.str().find("open 1: stopped by Recorder"), std::string::npos) << report.str();
}

TEST_F(MailClientHostTest, AnAbortedWriteSendsNothing) {
  registerExtension("Recorder", "4.0;" + library("ext.so") + ";1");
  ::setenv("MAIL_CLIENT_TEST_MODE", "abort-write", 1);
  std::ostringstream report;
  MailClientHost host({}, report);
  ASSERT_EQ(host.logon("bob"), S_OK);
  ASSERT_EQ(host.logon("alice"), S_OK);
  ASSERT_EQ(host.compose("Too big"), S_OK);
  ASSERT_EQ(host.addRecipient("bob"), S_OK);
  // The write fails in the middle of the send, and its E_ABORT must reach the caller.
  // OnSubmitComplete is still called, with 1 where the successful send of the scripted test logs
  // 0.
  EXPECT_EQ(host.send(), E_ABORT);
  EXPECT_TRUE(called("A OnSubmitComplete 1")) << "the client reports the failed send";
  ASSERT_EQ(host.use("bob"), S_OK);
  // Bob was logged on throughout, so an empty inbox together with the missing OnDelivery shows
  // that nothing reached his store or his extension.
  ASSERT_EQ(host.openInbox(), S_OK);
  EXPECT_NE(report.str().find("inbox of bob: 0 message(s)"), std::string::npos) << report.str();
  EXPECT_FALSE(called("A OnDelivery Too big"));
}

TEST(MailClientScript, SplitsWordsAndRefusesBadSteps) {
  std::vector<std::string> words;
  // Without the C++ escapes the path reads "C:\\My Files\\a \"b\".doc" within quotes. There a
  // backslash keeps the next character literally, and spaces do not split the word; the unquoted #
  // ends the line.
  ASSERT_TRUE(splitScriptLine("  insert \"C:\\\\My Files\\\\a \\\"b\\\".doc\"  # comment", &words));
  EXPECT_EQ(words, (std::vector<std::string>{"insert", "C:\\My Files\\a \"b\".doc"}));
  EXPECT_FALSE(splitScriptLine("compose \"open", &words));
  // A line with no step is valid and gives no words. The vector is reused from the calls above, so
  // this also checks that old words do not linger.
  ASSERT_TRUE(splitScriptLine("# only a comment", &words));
  EXPECT_TRUE(words.empty());
  platform::win::testing::TempMachine machine;
  // The scripts cover an unknown step, an argument that is no number, an unclosed quote, and a
  // send with nobody logged on and no message. Each must stop with E_INVALIDARG and name its line.
  for (const char *script : {"fly away\n", "read x\n", "compose \"open\n", "send\n"}) {
    std::ostringstream report;
    // A new host for each script keeps one failure from affecting the next.
    MailClientHost host({}, report);
    std::istringstream in(script);
    EXPECT_EQ(runScript(host, in, report), E_INVALIDARG) << script;
    EXPECT_NE(report.str().find("line 1"), std::string::npos) << report.str();
  }
}

} // namespace
