// clientext/tests/ExtEntryHost_test.cpp - the built PlimClientExt in the mail-client host

#include "clientext/ClientExtApp.h"
#include "clientext/tests/stored_mail.h"

#include "platform/mapi/mapi_session.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Runs the built extension library inside the mail-client host, a separate process, and judges it
// by the host's printed output, the mail store and the files on disk. The fixture creates a
// temporary machine root and a mail server with alice and bob; the host gets the same root, so
// registry values, mail and files pass between the test and the host through it. A test writes the
// client's extension list and any user settings first, then runs a script with runHost, then looks
// at the output or opens a Mailbox on the store. Nothing is kept in memory between two host runs.
class ExtEntryHostTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    MAPIInitialize(nullptr);
    stored_mail::buildServerWithUsers({"alice", "bob"});
  }
  // Undoes SetUp in reverse: MAPI is closed while the machine root still exists, and the root goes
  // last.
  void TearDown() override {
    MAPIUninitialize();
    machine_.reset();
  }

  // Adds values to the client's list without clearing it. The order of the pairs matters, because
  // the extension looks at which entry comes first. A failed ASSERT here ends only this helper;
  // the test itself goes on.
  void setList(const std::vector<std::pair<std::string, std::string>>& values) {
    platform::win::UniqueKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClientExtensionsKey, 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
              0);
    // The stored size counts the terminating zero, hence size() + 1.
    for (const auto& [name, data] : values)
      ASSERT_EQ(RegSetValueExA(key.get(), name.c_str(), 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(data.c_str()),
                               static_cast<DWORD>(data.size() + 1)),
                0);
  }

  // Runs the host program on `script`; its output.
  std::string runHost(const std::string& script) {
    fs::path dir = machine_->root();
    std::ofstream(dir / "script.txt") << script;
    platform::win::ProcessStart start;
    // After "sh -c" and its command, the next argument becomes $0 and the rest "$@", so the shell
    // runs MAIL_CLIENT with "--root", the root and the script path. "exec" puts the host in the
    // shell's place, so the exit code seen below is the host's own.
    start.arguments = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > \"$OUT\" 2>&1", MAIL_CLIENT, "--root",
                       dir.string(), (dir / "script.txt").string()};
    // The output path travels in a variable, so nothing in it has to be quoted for the shell
    // command.
    start.environment = platform::win::environmentWith({"OUT=" + (dir / "out.txt").string()});
    auto outcome = platform::win::runProcess(start, 60000);
    EXPECT_TRUE(outcome.ok());
    std::ifstream in(dir / "out.txt");
    std::stringstream text;
    text << in.rdbuf();
    // 99 takes the place of an exit code when the process gave no outcome, so the check fails
    // without touching an empty result. The checks here are EXPECTs, so the output collected so
    // far still reaches the caller.
    EXPECT_EQ(outcome.ok() ? outcome->exitCode : 99u, 0u) << text.str();
    return text.str();
  }

  // The extension registered as the installer registers it.
  void registerExtension() {
    setList({{"Plim Compression",
              std::string("4.0;") + CLIENT_EXTENSION + ";1;11111111111111;1111111"}});
  }

  // A value of the user's own settings of the extension.
  void setUserValue(const std::string& key, DWORD value) {
    // Has to be called before runHost, since each host run is a new process that finds the value
    // in the registry.
    platform::win::UniqueKey settings;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER,
                              "Software\\Qarv Systems\\Plim Compression\\plimclientext\\Settings",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, settings.put(), nullptr),
              0);
    ASSERT_EQ(RegSetValueExA(settings.get(), key.c_str(), 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&value), sizeof value),
              0);
  }

  // Runs a program to its end; its exit code.
  DWORD run(std::vector<std::string> arguments) {
    platform::win::ProcessStart start;
    start.arguments = std::move(arguments);
    auto outcome = platform::win::runProcess(start, 60000);
    // 99 means the program gave no outcome; callers expect 0, so this counts as a failure.
    return outcome.ok() ? outcome->exitCode : 99u;
  }

  // A ZIP made by Python's zipfile: members named and filled as given.
  std::string zipOf(const std::vector<std::pair<std::string, std::string>>& members) {
    fs::path dir = fs::path(machine_->root()) / "zips";
    fs::create_directories(dir);
    // The Python code takes the archive path first, then pairs of member name and content file.
    // Two members arrive as argv[2] "one.txt", argv[3] ".../member0", argv[4] "two.txt", argv[5]
    // ".../member1". Mode 'w' starts a new archive, so made.zip can be reused by each call.
    std::vector<std::string> arguments = {
        "python3", "-c",
        "import pathlib, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
        "for i in range(2, len(sys.argv), 2):\n"
        "    z.writestr(sys.argv[i], pathlib.Path(sys.argv[i + 1]).read_bytes())\n"
        "z.close()\n",
        (dir / "made.zip").string()};
    int n = 0;
    for (const auto& [name, content] : members) {
      // On disk the contents are called member0, member1 and so on, so a name such as "../x.doc"
      // exists only inside the archive. Passing the contents by file also allows zero bytes, which
      // a program argument cannot hold.
      fs::path file = dir / ("member" + std::to_string(n++));
      std::ofstream(file, std::ios::binary) << content;
      arguments.push_back(name);
      arguments.push_back(file.string());
    }
    EXPECT_EQ(run(arguments), 0u);
    return slurp(dir / "made.zip");
  }

  // Reads in binary mode, so bytes compare exactly. A file that cannot be opened gives an empty
  // string, which then fails the comparison with a non-empty original.
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Every regular file below `dir`.
  static std::vector<std::string> filesBelow(const fs::path& dir) {
    // The paths are relative to `dir`: a file saved as out/inner/evil.doc is listed as
    // "inner/evil.doc" when `dir` is out.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file())
        found.push_back(entry.path().lexically_relative(dir).string());
    return found;
  }

  std::unique_ptr<platform::win::testing::TempMachine> machine_;
};

// A text of `size` bytes that compresses as documents do.
std::string reportText(size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line)
    text += "Line " + std::to_string(line) + " of the quarterly report: figures up " +
            std::to_string(line % 97) + "%\n";
  text.resize(size);
  return text;
}

TEST_F(ExtEntryHostTest, TheLibraryTakesPartInTheClientsContexts) {
  setList({{"Plim Compression",
            std::string("4.0;") + CLIENT_EXTENSION + ";1;11111111111111;1111111"}});
  fs::path file = fs::path(machine_->root()) / "report.doc";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the host opens it.
  std::ofstream(file) << "report";
  std::string out = runHost("logon bob\nlogon alice\ncompose Report\nto bob\ninsert \"" +
                            file.string() + "\"\nsend\nuse bob\ninbox\nread 1\n");
  // The colon after the number keeps context 1 from matching a longer number that begins with 1.
  for (int context : {1, 2, 6, 7})
    EXPECT_NE(out.find("install Plim Compression context " + std::to_string(context) + ": S_OK"),
              std::string::npos)
        << context << "\n" << out;
  EXPECT_NE(out.find("send: sent"), std::string::npos) << out;
  // The closing quote belongs to the check: this six-byte file must arrive under its plain name,
  // and "report.doc (Compressed)" would not match.
  EXPECT_NE(out.find("attachment 1 \"report.doc\""), std::string::npos) << out;
}

// As installed beside an encryption product: the first start copies the machine's
// install number for the new user, the second puts the entries in order, the third
// works in compatibility mode; until then every context is refused.
TEST_F(ExtEntryHostTest, AReorderedRegistrationWaitsForTheNextStart) {
  std::string entry = std::string("4.0;") + CLIENT_EXTENSION + ";1;11111111111111;1111111";
  setList({{"PGP Plugin", "4.0;/nonexistent/pgp.so;1"}, {"Plim Compression", entry}});
  {
    platform::win::UniqueKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMachineKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, key.put(), nullptr),
              0);
    // Only the machine gets an install number. The user has none yet, which is what makes the
    // first start the one that copies it.
    DWORD number = 5;
    RegSetValueExA(key.get(), kInstallSequenceValue, 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&number), sizeof number);
  }
  // Each pass is a new host process; what the first start changed reaches the second through the
  // registry alone.
  for (int start = 1; start <= 2; ++start) {
    std::string out = runHost("logon alice\n");
    EXPECT_NE(out.find("install Plim Compression context 1: S_FALSE"), std::string::npos)
        << start << "\n" << out;
    EXPECT_NE(out.find("please close and restart Outlook"), std::string::npos)
        << "the user is told\n" << out;
  }
  std::string out = runHost("logon alice\n");
  EXPECT_EQ(out.find("restart Outlook"), std::string::npos) << out;
  // The test never wrote a "(post encryption)" entry, so seeing it loaded shows that an earlier
  // start added it.
  EXPECT_NE(out.find("extension loaded: Plim Compression (post encryption)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("install Plim Compression context 1: S_OK"), std::string::npos) << out;
}

// The whole road: the sender's inserted file goes out as a ZIP with the marks, and the
// recipient sees, saves and opens the original.
// Registered under a name of its own beside an encryption product, the library leaves
// the client's list as it is: no entry is added, none is emptied.
TEST_F(ExtEntryHostTest, AnEntryOfAnotherNameLeavesTheListAsItIs) {
  std::string entry = std::string("4.0;") + CLIENT_EXTENSION + ";1;11111111111111;1111111";
  const std::vector<std::pair<std::string, std::string>> list = {
      {"PGP Plugin", "4.0;/nonexistent/pgp.so;1"}, {"Compression by Qarv", entry}};
  setList(list);
  std::string out = runHost("logon alice\n");
  platform::win::UniqueKey key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kClientExtensionsKey, 0, KEY_READ, key.put()), 0);
  std::vector<std::pair<std::string, std::string>> after;
  for (DWORD index = 0;; ++index) {
    char name[256], data[512];
    // RegEnumValueA overwrites both lengths with the sizes it found, so they are set back to the
    // full buffer sizes on each pass.
    DWORD nameLength = sizeof name, dataLength = sizeof data, type = 0;
    if (RegEnumValueA(key.get(), index, name, &nameLength, nullptr, &type,
                      reinterpret_cast<BYTE*>(data), &dataLength) != 0)
      break;
    // The name length leaves out the terminating zero but the data length counts it; strnlen drops
    // it so the data equals what setList was given.
    after.emplace_back(std::string(name, nameLength), std::string(data, strnlen(data, dataLength)));
  }
  // Comparing the vectors covers the number of entries, their names, data and order in one step.
  EXPECT_EQ(after, list) << out;
  EXPECT_EQ(out.find("restart Outlook"), std::string::npos) << "nothing changed to restart for\n"
                                                           << out;
}

TEST_F(ExtEntryHostTest, AnInsertedFileTravelsCompressedAndComesBackWhole) {
  registerExtension();
  fs::path dir = machine_->root();
  std::string original = reportText(100 * 1024);
  std::ofstream(dir / "report.doc", std::ios::binary) << original;
  // The saved file has the same name as the source, so it gets a folder of its own; saved beside
  // the source it would overwrite the file that is compared below.
  fs::create_directories(dir / "out");
  std::string out = runHost("logon bob\nlogon alice\ncompose Report\nto bob\ninsert \"" +
                            (dir / "report.doc").string() +
                            "\"\nsend\nuse bob\ninbox\nread 1\nsave 1 \"" +
                            (dir / "out" / "report.doc").string() + "\"\nopen 1\n");
  EXPECT_NE(out.find("insert report.doc: data left to Plim Compression"), std::string::npos)
      << out;
  EXPECT_NE(out.find("attachment 1 \"report.doc (Compressed)\""), std::string::npos) << out;
  EXPECT_NE(out.find("written by Plim Compression"), std::string::npos) << out;
  EXPECT_EQ(slurp(dir / "out" / "report.doc"), original) << "the saved file is the original";
  // The slash in the pattern demands an absolute path. "open 1: " is 8 characters long, so the
  // path starts at opened + 8 and runs to the end of that line.
  size_t opened = out.find("open 1: /");
  ASSERT_NE(opened, std::string::npos) << out;
  std::string openedPath = out.substr(opened + 8, out.find('\n', opened) - opened - 8);
  EXPECT_EQ(fs::path(openedPath).filename(), "report.doc");
  // The host has already ended here, so the opened copy must outlive it.
  EXPECT_EQ(slurp(openedPath), original) << "the opened copy is the original";
  EXPECT_EQ(slurp(dir / "report.doc"), original) << "the user's file is untouched";

  // In the store the recipient's message holds the archive with the marks.
  stored_mail::Mailbox bob("bob");
  // Reads the store directly, to see what was sent and not what the extension shows the recipient.
  auto messages = bob.messages();
  ASSERT_EQ(messages.size(), 1u);
  auto attachments = bob.attachments(messages[0].get());
  ASSERT_EQ(attachments.size(), 1u);
  const auto& stored = attachments[0];
  EXPECT_EQ(stored.fileName, "report.ZIP");
  EXPECT_EQ(stored.longFileName, "report.ZIP");
  EXPECT_EQ(stored.realName, "report.doc");
  EXPECT_EQ(stored.compressed, 1);
  EXPECT_EQ(stored.keySize, 16);
  // The original has 102400 bytes, so the archive must stay below 25600.
  EXPECT_LT(stored.data.size(), original.size() / 4) << "the data is compressed";
  std::ofstream(dir / "stored.zip", std::ios::binary) << stored.data;
  // testzip returns None when the members' checksums agree. A failed assert ends Python with a
  // non-zero code, which run passes back.
  EXPECT_EQ(run({"python3", "-c",
                 "import pathlib, sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1])\n"
                 "assert z.testzip() is None\n"
                 "assert z.namelist() == ['report.doc'], z.namelist()\n"
                 "assert z.read('report.doc') == pathlib.Path(sys.argv[2]).read_bytes()\n",
                 (dir / "stored.zip").string(), (dir / "report.doc").string()}),
            0u)
      << "Python's zipfile reads the original back under its own name";
}

TEST_F(ExtEntryHostTest, DeliveryDecompressesInTheStoreWhenSoSet) {
  registerExtension();
  setUserValue("DecompressOnDelivery", 1);
  fs::path dir = machine_->root();
  std::string original = reportText(50 * 1024);
  std::ofstream(dir / "report.doc", std::ios::binary) << original;
  // The script never reads or saves the message, so the plain file found in the store can only
  // come from delivery.
  std::string out = runHost("logon bob\nlogon alice\ncompose Report\nto bob\ninsert \"" +
                            (dir / "report.doc").string() + "\"\nsend\n");
  EXPECT_NE(out.find("delivery to bob"), std::string::npos) << out;
  stored_mail::Mailbox bob("bob");
  auto messages = bob.messages();
  ASSERT_EQ(messages.size(), 1u);
  auto attachments = bob.attachments(messages[0].get());
  ASSERT_EQ(attachments.size(), 1u);
  // Compared inside EXPECT_TRUE, so a mismatch does not print 50 KB of text twice.
  EXPECT_TRUE(attachments[0].data == original) << "the stored data is the plain file";
  EXPECT_EQ(attachments[0].longFileName, "report.doc");
  EXPECT_EQ(attachments[0].displayName, "report.doc");
  EXPECT_EQ(attachments[0].realName, "report.doc");
  EXPECT_EQ(attachments[0].compressed, 0);
  EXPECT_EQ(attachments[0].keySize, -1) << "no record key is left";
}

// Received mail the system did not make: hostile member names, two members, a bomb.
// Nothing is written outside the folder saved into, and the stored message stays.
TEST_F(ExtEntryHostTest, HostileReceivedArchivesWriteNothingOutsideAndStayWhole) {
  registerExtension();
  // The limit is 1 MB: the 3 MB of zeros in the "bomb" case exceed it, while the other members
  // hold only a few bytes.
  setUserValue("MaxDecompressedSizeMB", 1);
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> members;
    std::string formerName = {}; // a mark the sender claims
  };
  // The climbing names are built for a save into out/inner: "../x.doc" leads from there to
  // out/x.doc, and so does "inner/../../x.doc", which goes one folder down and two up.
  const std::vector<Case> cases = {
      {"climbing name", {{"../x.doc", "escape"}}},
      {"backslash name", {{"a\\b.doc", "escape"}}},
      {"name with CR/LF", {{"evil\r\nname.doc", "escape"}}},
      {"two members", {{"one.txt", "first"}, {"two.txt", "second"}}},
      {"bomb", {{"bomb.doc", std::string(3 * 1024 * 1024, '\0')}}},
      {"climbing former name", {{"x.doc", "escape"}}, "../x.doc"},
      {"former name with a folder", {{"x.doc", "escape"}}, "inner/../../x.doc"},
  };
  fs::path dir = machine_->root();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // The folder starts empty for each case, but the mailbox does not: bob's messages pile up, so
    // case i is message i + 1 in the script and messages[i] in the store.
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out" / "inner");
    std::string zip = zipOf(c.members);
    {
      // This Mailbox is destroyed at the end of the block, before the host works on the same
      // store; a new one is opened after the host has ended.
      stored_mail::Mailbox bob("bob");
      bob.receive(c.label, "evil.ZIP", zip, c.formerName);
    }
    // runHost also expects exit code 0, so the host must get through each of these archives
    // without failing.
    std::string out = runHost("logon bob\ninbox\nread " + std::to_string(i + 1) + "\nsave 1 \"" +
                              (dir / "out" / "inner" / "evil.doc").string() + "\"\n");
    // rfind from position 0 matches only at the start, so it tests for the prefix "inner/". A case
    // that saves nothing passes as well; only a file elsewhere below out fails.
    for (const std::string& file : filesBelow(dir / "out"))
      EXPECT_EQ(file.rfind("inner/", 0), 0u) << file << " was written outside\n" << out;
    EXPECT_FALSE(fs::exists(dir / "out" / "x.doc"));
    stored_mail::Mailbox bob("bob");
    auto messages = bob.messages();
    ASSERT_EQ(messages.size(), i + 1);
    auto attachments = bob.attachments(messages[i].get());
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].data, zip) << "the stored archive is untouched\n" << out;
    EXPECT_EQ(attachments[0].longFileName, "evil.ZIP");
  }
}

} // namespace
