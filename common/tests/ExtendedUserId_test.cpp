// common/tests/ExtendedUserId_test.cpp - user entries in INI keys, list files and the
// registry, and lists refreshed from the address book

#include "common/ExtendedUserId.h"

#include "common/tests/DlistIterator_fixture.h"
#include "common/tests/settings_test_machine.h"
#include "platform/base/win_error.h"
#include "platform/mapi/mapi_fault.h"
#include "platform/win/profile.h"
#include "platform/win/registry.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Checks that an ExtendedUserId survives being stored and read back through numbered INI keys, a
// plain text list file and registry values, and that RefreshUserList rewrites entries from the
// address book while keeping the ones it cannot read. The INI and list file tests share one file
// path inside a temporary directory made afresh for each test, and the registry and refresh tests
// bring fixtures of their own. Several tests read into an object already filled with other values,
// so a field that was cleared, a field that was set and a field that was left alone give three
// different results.
class ExtendedUserIdTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto dir = platform::win::TempDirectory::create({}, "userid");
    // A failed assertion here ends the test before its body runs, so file_ is valid in each test.
    // The file itself is not created, and a test that reads before writing works on a missing
    // file.
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    file_ = dir_.path() + "/users.ini";
  }
  std::string value(const char* section, const char* key) const {
    // GetPrivateProfileStringA cuts a value that does not fit the buffer, so this helper suits
    // short values. The default text tells an absent key from one stored empty.
    char buffer[400];
    GetPrivateProfileStringA(section, key, "<missing>", buffer, sizeof buffer, file_.c_str());
    return buffer;
  }
  platform::win::TempDirectory dir_;
  std::string file_;
};

TEST_F(ExtendedUserIdTest, BothKeyFormsRoundTrip) {
  ExtendedUserId user("Ann Example", ExchangeEntryId("00a1ff"), "/o=Org/cn=ann", "EX",
                      "/o=Org/cn=Store");
  user.Options = 5;
  // Both forms go to the same section, index and file, and the prefix alone keeps them apart:
  // Name3 in the first pass, PolicyName3 in the second. The first pass's keys are still there when
  // the second one reads.
  for (BOOL policyForm : {FALSE, TRUE}) {
    const std::string prefix = policyForm ? "Policy" : "";
    ASSERT_TRUE(user.WriteToIni("S", 3, file_.c_str(), policyForm));
    EXPECT_EQ(value("S", (prefix + "Name3").c_str()), "Ann Example");
    EXPECT_EQ(value("S", (prefix + "ID3").c_str()), "00a1ff");
    EXPECT_EQ(value("S", (prefix + "Address3").c_str()), "/o=Org/cn=ann");
    EXPECT_EQ(value("S", (prefix + "Type3").c_str()), "EX");
    EXPECT_EQ(value("S", (prefix + "StoreDN3").c_str()), "/o=Org/cn=Store");
    EXPECT_EQ(value("S", (prefix + "Options3").c_str()), "5");

    ExtendedUserId back;
    // The default of 9 differs from the stored 5, so reading 5 back shows that the key was used
    // and not the default.
    ASSERT_TRUE(back.ReadFromIni("S", 3, file_.c_str(), policyForm, 9));
    EXPECT_EQ(back.GetName(), user.GetName());
    EXPECT_TRUE(back.GetEntryId().IsEqual(user.GetEntryId()));
    EXPECT_EQ(back.Address, user.Address);
    EXPECT_EQ(back.Type, user.Type);
    EXPECT_EQ(back.StoreDN, user.StoreDN);
    EXPECT_EQ(back.Options, 5);
  }
}

TEST_F(ExtendedUserIdTest, MissingKeysReadEmptyWithTheDefaultOptions) {
  ExtendedUserId back("old", ExchangeEntryId("01"), "a", "b", "c");
  // No file has been written, yet the read succeeds: missing keys are not an error, they clear the
  // old fields and give the passed default of 7.
  ASSERT_TRUE(back.ReadFromIni("S", 0, file_.c_str(), TRUE, 7));
  EXPECT_EQ(back.GetName(), "");
  EXPECT_EQ(back.GetEntryId().GetSize(), 0u);
  EXPECT_EQ(back.Address, "");
  EXPECT_EQ(back.Options, 7);
}

TEST_F(ExtendedUserIdTest, OnlyEntriesThatReadBackWholeAreWritten) {
  // The limit counts stored characters. An entry id is stored as two hex digits per byte, so its
  // limit in bytes is half of kUserIdMaxString, and one byte more adds two digits.
  const std::string longest(kUserIdMaxString, 'a');
  const struct {
    const char* name;
    std::string address;
    size_t idBytes;
    bool fits;
  } cases[] = {
      {"longest address", longest, 4, true},
      {"address one over", longest + "a", 4, false},
      {"longest id", "a", kUserIdMaxString / 2, true},
      {"id one byte over", "a", kUserIdMaxString / 2 + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh file. Name0 from an earlier case that fitted would otherwise still
    // be found when a refused case checks for "<missing>".
    std::remove(file_.c_str());
    ExtendedUserId user("Ann", ExchangeEntryId(std::string(c.idBytes * 2, 'f')), c.address, "EX",
                        "/o=Org/cn=Store");
    EXPECT_EQ(user.FitsIni(), c.fits);
    EXPECT_EQ(user.WriteToIni("S", 0, file_.c_str(), FALSE), c.fits ? TRUE : FALSE);
    ExtendedUserId back;
    back.ReadFromIni("S", 0, file_.c_str(), FALSE, 0);
    if (c.fits) {
      EXPECT_EQ(back.Address, c.address);
      EXPECT_EQ(back.GetEntryId().GetSize(), c.idBytes);
    } else {
      // The name "Ann" would fit by itself, so its absence shows that the whole entry is judged
      // before a key is left in the file.
      EXPECT_EQ(value("S", "Name0"), "<missing>") << "nothing of a refused entry is written";
    }
  }
}

TEST_F(ExtendedUserIdTest, AFailedWriteIsReported) {
  // An INI value takes up a single line, so a name holding a line break cannot be stored and the
  // caller has to be told.
  ExtendedUserId user("two\nlines", ExchangeEntryId());
  EXPECT_FALSE(user.WriteToIni("S", 0, file_.c_str(), FALSE));
}

// ---------------------------------------------------------------------------------
// The mailbox list file

class ListFileTest : public ExtendedUserIdTest {
protected:
  void writeText(const std::string& text) {
    // Binary mode keeps "\n" and "\r\n" exactly as given. Text mode on Windows would translate
    // them and hide which line ends the code handles.
    std::ofstream out(file_, std::ios::binary);
    out << text;
  }
  std::string readText() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Reads entries as the folder walk does: the section line, then entries until one
  // does not read.
  std::vector<ExtendedUserId> readList() {
    platform::win::FileStream in;
    EXPECT_TRUE(in.open(file_, platform::win::FileStream::Mode::Read));
    std::string section;
    // The section line has to be consumed first, because ReadFromFile expects the stream to stand
    // at the first line of an entry.
    EXPECT_TRUE(in.readLine(section, 1024));
    std::vector<ExtendedUserId> out;
    // The bound ends the loop even if ReadFromFile kept reporting success without moving forward.
    for (int guard = 0; guard < 100; ++guard) {
      ExtendedUserId entry;
      if (!entry.ReadFromFile(in))
        break;
      out.push_back(entry);
    }
    return out;
  }
};

TEST_F(ListFileTest, WrittenListReadsBack) {
  // The store DN runs past 3000 characters, so the line holding it is far longer than the others
  // in the list.
  const std::string longStore = "/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=" +
                                std::string(3000, 'S') + "/cn=Microsoft Private MDB";
  std::vector<ExtendedUserId> users = {
      {"Ann", ExchangeEntryId("01"), "/o=Org/ou=Site/cn=Recipients/cn=ann", "EX", "/o=Org/cn=S1"},
      {"Ben", ExchangeEntryId("02"), "/o=Org/ou=Site/cn=Recipients/cn=ben", "EX", longStore},
      {"Cy", ExchangeEntryId("03"), "cy@outside.test", "SMTP", ""},
  };
  users[0].Options = 5;
  // A negative value checks that the sign survives the text form.
  users[1].Options = -1;
  {
    platform::win::FileStream out;
    ASSERT_TRUE(out.open(file_, platform::win::FileStream::Mode::Truncate));
    ASSERT_TRUE(out.write("[Mailboxes]\n"));
    for (size_t i = 0; i < users.size(); ++i)
      ASSERT_TRUE(users[i].WriteToFile(static_cast<int>(i), out));
    // The test writes this line itself. ReadFromFile does not accept it as an entry, which is how
    // readList finds the end after three entries.
    ASSERT_TRUE(out.write("Count=3\n"));
    out.close();
  }
  // The lines written by WriteToFile end in "\r\n" while the test's own section and count lines
  // end in "\n". The very long second entry is left out of the literal text, so the file is
  // compared by its head and its tail.
  const std::string head = "[Mailboxes]\n"
                           "Address0=/o=Org/ou=Site/cn=Recipients/cn=ann\r\n"
                           "StoreDN0=/o=Org/cn=S1\r\n"
                           "Options0=5\r\n"
                           "Address1=";
  const std::string tail = "Address2=cy@outside.test\r\nStoreDN2=\r\nOptions2=0\r\nCount=3\n";
  const std::string text = readText();
  // Without this check a short file would make the subtraction below wrap around, and substr would
  // throw instead of giving a readable failure.
  ASSERT_GT(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  std::vector<ExtendedUserId> back = readList();
  ASSERT_EQ(back.size(), users.size()) << "the Count= line ends the list";
  for (size_t i = 0; i < users.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back[i].Address, users[i].Address);
    EXPECT_EQ(back[i].StoreDN, users[i].StoreDN);
    EXPECT_EQ(back[i].Options, users[i].Options);
    // Name, entry id and type are not kept in the file.
    EXPECT_EQ(back[i].GetName(), "");
    EXPECT_EQ(back[i].Type, "");
  }
}

TEST_F(ListFileTest, EntryForms) {
  // The last three columns are the state after the read, starting from "old", "old" and 9. Fields
  // are set as their lines are accepted, so a failed read can leave a partial change: with the
  // store line missing, the address is already "a" while the store is still "old". Key case and
  // the index digits do not matter, the last line needs no line end, and a number too large for an
  // int is clamped.
  const struct {
    const char* name;
    const char* text;
    bool result;
    const char* address;
    const char* storeDN;
    int options;
  } cases[] = {
      {"three lines", "Address0=a\nStoreDN0=s\nOptions0=3\n", true, "a", "s", 3},
      {"name and id first", "Name0=N\nID0=0a\nAddress0=a\nStoreDN0=s\nOptions0=3\n", true, "a",
       "s", 3},
      {"type line", "Address0=a\nType0=EX\nStoreDN0=s\nOptions0=3\n", true, "a", "s", 3},
      {"every line", "NAME7=N\nID7=0a\nADDRESS7=a\ntype7=EX\nstoredn7=s\nOPTIONS7=4", true, "a",
       "s", 4},
      {"windows line ends", "Address0=a=b\r\nStoreDN0=s\r\nOptions0=12\r\n", true, "a=b", "s",
       12},
      {"empty values", "Address0=\nStoreDN0=\nOptions0=\n", true, "", "", 0},
      {"number as atoi reads it", "Address0=a\nStoreDN0=s\nOptions0= -7xyz\n", true, "a", "s", -7},
      {"number past an int", "Address0=a\nStoreDN0=s\nOptions0=99999999999\n", true, "a", "s",
       2147483647},
      {"count line", "Count=3\n", false, "old", "old", 9},
      {"no equals sign", "Address0 a\nStoreDN0=s\nOptions0=3\n", false, "old", "old", 9},
      {"store line missing", "Address0=a\nOptions0=3\n", false, "a", "old", 9},
      {"ends after the store", "Address0=a\nStoreDN0=s\n", false, "a", "s", 9},
      {"ends after name", "Name0=N\n", false, "old", "old", 9},
      {"empty file", "", false, "old", "old", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(c.text);
    platform::win::FileStream in;
    ASSERT_TRUE(in.open(file_, platform::win::FileStream::Mode::Read));
    // Name, id and type start with values of their own because the file's Name, ID and Type lines
    // are passed over: "Name0=N" must leave "keep" in place.
    ExtendedUserId entry("keep", ExchangeEntryId("0a0b"), "old", "X", "old");
    entry.Options = 9;
    EXPECT_EQ(entry.ReadFromFile(in), c.result);
    EXPECT_EQ(entry.Address, c.address);
    EXPECT_EQ(entry.StoreDN, c.storeDN);
    EXPECT_EQ(entry.Options, c.options);
    EXPECT_EQ(entry.GetName(), "keep");
    EXPECT_EQ(entry.Type, "X");
  }
}

TEST_F(ListFileTest, LongLinesAreReadWholeOrNotAtAll) {
  const std::string fits(kUserIdMaxFileLine - 9, 'a');
  const std::string tooLong(kUserIdMaxFileLine, 'a');
  for (const auto& [address, result] : {std::pair{fits, true}, std::pair{tooLong, false}}) {
    writeText("Address0=" + address + "\nStoreDN0=s\nOptions0=1\n");
    platform::win::FileStream in;
    ASSERT_TRUE(in.open(file_, platform::win::FileStream::Mode::Read));
    ExtendedUserId entry;
    EXPECT_EQ(entry.ReadFromFile(in), result) << address.size();
    EXPECT_EQ(entry.Address, result ? address : "") << "never a cut address";
  }
}

TEST_F(ListFileTest, LineBreakInAValueIsRefused) {
  // Written as it stands, the first value would put a second key line into the file. The second
  // would lose its "\r" on reading, since that is taken as part of the line end.
  for (const char* broken : {"a\nStoreDN9=evil", "a\r"}) {
    ExtendedUserId entry("x", ExchangeEntryId(), broken, "EX", "s");
    platform::win::FileStream out;
    ASSERT_TRUE(out.open(file_, platform::win::FileStream::Mode::Truncate));
    EXPECT_FALSE(entry.WriteToFile(0, out));
    // With a good address the store DN alone must cause the refusal. The address line comes first
    // in an entry, so the empty file at the end shows that both values are checked before anything
    // is written.
    entry.Address = "a";
    entry.StoreDN = broken;
    EXPECT_FALSE(entry.WriteToFile(0, out));
    out.close();
    EXPECT_EQ(readText(), "");
  }
}

// ---------------------------------------------------------------------------------
// The registry

constexpr const char* kBase = "Software\\Test\\Lists";

class RegistryListTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(machine_.ready()); }
  SettingsTestMachine machine_;
};

TEST_F(RegistryListTest, EntriesRoundTripAtAnyLength) {
  // An entry id of 400 bytes is 800 hex digits: more than a fixed read buffer holds.
  std::string hex;
  for (int i = 0; i < 400; ++i)
    hex += "a5";
  // The second entry is empty throughout, to show that empty values and an Options of 0 are stored
  // and restored too. With the default of 3 passed on reading, an unstored 0 would come back as 3.
  std::vector<ExtendedUserId> users = {
      {"Ann", ExchangeEntryId(hex), "/o=Org/cn=ann", "EX", std::string(2000, 's')},
      {"", ExchangeEntryId(), "", "", ""},
  };
  users[0].Options = 6;
  // Both entries share one subkey and are told apart by the index at the end of the value name,
  // such as Options0 and Options1.
  for (size_t i = 0; i < users.size(); ++i)
    ASSERT_TRUE(users[i].WriteToRegistry("Mailboxes", static_cast<int>(i), kBase));
  for (size_t i = 0; i < users.size(); ++i) {
    SCOPED_TRACE(i);
    ExtendedUserId back("old", ExchangeEntryId("01"), "a", "b", "c");
    ASSERT_TRUE(back.ReadFromRegistry("Mailboxes", static_cast<int>(i), kBase, 3));
    EXPECT_EQ(back.GetName(), users[i].GetName());
    EXPECT_EQ(back.GetEntryId().ToHexString(), users[i].GetEntryId().ToHexString());
    EXPECT_EQ(back.Address, users[i].Address);
    EXPECT_EQ(back.Type, users[i].Type);
    EXPECT_EQ(back.StoreDN, users[i].StoreDN);
    EXPECT_EQ(back.Options, users[i].Options);
  }

  // The value is read here without ExtendedUserId, because a round trip alone would also pass if
  // the options were stored as text.
  platform::win::UniqueKey key;
  ASSERT_EQ(RegOpenKeyA(HKEY_CURRENT_USER, "Software\\Test\\Lists\\Mailboxes", key.put()),
            ERROR_SUCCESS);
  DWORD type = 0;
  DWORD options = 0;
  DWORD size = sizeof options;
  ASSERT_EQ(RegQueryValueExA(key.get(), "Options0", nullptr, &type,
                             reinterpret_cast<LPBYTE>(&options), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(options, 6u);
}

TEST_F(RegistryListTest, MissingOrMistypedValuesReadAsEmptyAndTheDefault) {
  platform::win::UniqueKey key;
  ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Software\\Test\\Lists\\Odd", key.put()),
            ERROR_SUCCESS);
  const DWORD number = 5;
  ASSERT_EQ(RegSetValueExA(key.get(), "Name0", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&number), sizeof number),
            ERROR_SUCCESS);
  // The size counts the terminator: two digits and a zero byte make 3.
  ASSERT_EQ(RegSetValueExA(key.get(), "Options0", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>("12"), 3),
            ERROR_SUCCESS);
  // "Odd" exists but holds values of the wrong type, and "Missing" has no key at all. Both must
  // read alike, with success, empty fields and the default.
  for (const char* subkey : {"Odd", "Missing"}) {
    SCOPED_TRACE(subkey);
    ExtendedUserId back("old", ExchangeEntryId("01"), "a", "b", "c");
    ASSERT_TRUE(back.ReadFromRegistry(subkey, 0, kBase, 7));
    EXPECT_EQ(back.GetName(), "");
    EXPECT_EQ(back.GetEntryId().GetSize(), 0u);
    EXPECT_EQ(back.Address, "");
    EXPECT_EQ(back.StoreDN, "");
    EXPECT_EQ(back.Options, 7);
  }
}

// ---------------------------------------------------------------------------------
// Refreshing from the address book

class RefreshUserListTest : public DlistFixture {};

TEST_F(RefreshUserListTest, RebuildsFromTheDirectoryAndKeepsWhatItCannotOpen) {
  ExtendedUserIdArray users;
  auto add = [&](const char* name, ExchangeEntryId id, int options) {
    users.push_back(std::make_unique<ExtendedUserId>(name, id, "old address", "OLD", "old store"));
    users.back()->Options = options;
  };
  // The options are separate bits, so an entry that took over another one's options would show up
  // at once.
  add("Alice", idOf("alice"), 1);
  add("Ghost", idOf("ghost"), 2);
  add("Rita", idOf("rem"), 4);
  add("No id", ExchangeEntryId(), 8);
  add("List A", idOf("LA"), 16);
  // Hiding comes after the id was taken, so the list holds an id that looks complete but can no
  // longer be opened.
  hide("ghost");

  newTrace();
  // The result counts the entries kept as they were, here "Ghost" and "No id". "Rita" and "List A"
  // have no home store but are still refreshed, and their old store DN is replaced by an empty
  // one.
  EXPECT_EQ(RefreshUserList(book_.get(), users), 2);
  const struct {
    const char* name;
    std::string address;
    const char* type;
    std::string storeDN;
    int options;
  } want[] = {
      {"Alice", builder_->userDn("alice"), "EX", homeStoreDn(), 1},
      {"Ghost", "old address", "OLD", "old store", 2},
      {"Rita", builder_->userDn("rem"), "EX", "", 4},
      {"No id", "old address", "OLD", "old store", 8},
      {"List A", builder_->userDn("LA"), "EX", "", 16},
  };
  ASSERT_EQ(users.size(), std::size(want));
  for (size_t i = 0; i < users.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(users[i]->GetName(), want[i].name);
    EXPECT_EQ(users[i]->Address, want[i].address);
    EXPECT_EQ(users[i]->Type, want[i].type);
    EXPECT_EQ(users[i]->StoreDN, want[i].storeDN);
    EXPECT_EQ(users[i]->Options, want[i].options);
  }
  // In MAPI two entry ids can differ in their bytes and still name the same object, so the
  // comparison goes through the address book.
  EXPECT_TRUE(users[0]->GetEntryId().Compare(book_.get(), idOf("alice")));
  std::string trace = newTrace();
  EXPECT_NE(trace.find("RefreshUserList: entry 'Ghost' kept as it was, OpenEntry failed"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("RefreshUserList: entry 'No id' kept as it was"), std::string::npos);
}

TEST_F(RefreshUserListTest, FailedReadKeepsTheEntry) {
  ExtendedUserIdArray users;
  users.push_back(std::make_unique<ExtendedUserId>("Bob", idOf("bob"), "old", "OLD", "old"));
  // The entry still has an id to open, but reading its properties fails while this object lives. A
  // half-refreshed entry would show a changed address or store.
  platform::mapi::FaultScope fault({"IMailUser", "GetProps", MAPI_E_CALL_FAILED});
  EXPECT_EQ(RefreshUserList(book_.get(), users), 1);
  EXPECT_EQ(users[0]->Address, "old");
  EXPECT_EQ(users[0]->StoreDN, "old");
}

} // namespace
