// common/tests/SmartMode_test.cpp - smart configuration parse and match tables, and the
// mode of messages worked out from their recipient tables over MAPI

#include "common/SmartMode.h"

#include "common/ExecutionTrace.h"
#include "common/tests/DlistIterator_fixture.h"
#include "platform/mapi/mapi_fault.h"
#include "platform/mapi/prop_value.h"
#include "platform/win/atom.h"
#include "platform/win/debug_output.h"
#include "platform/win/message_box_recorder.h"
#include "platform/win/string_resource.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Tests how smart settings are parsed into rules, how one address is matched against them, and how
// the recipients of a message combine into a single mode. The parser fills parallel lists of keys
// and modes, and DetermineModeFromAddress tries them in order, while the running mode and reason
// pass from one recipient to the next. A configuration error leaves an atom that makes later
// parses fail, so tests clear it between cases. The last group builds messages through MAPI and
// lets SmartModeEvaluation read their recipient tables, with fakes supplying settings, entries and
// the client callback.
class FakeSettings : public SmartSettingsSource {
public:
  explicit FakeSettings(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  SString ReadString(const char *key, const char *defaultValue) override {
    auto it = values_.find(key);
    return it == values_.end() ? SString(defaultValue) : SString(it->second);
  }
  int ReadInt(const char *key, int defaultValue) override {
    auto it = values_.find(key);
    // std::stoi throws when the text does not start with a number, so a case must give digits for
    // any key that is read as a number.
    return it == values_.end() ? defaultValue : std::stoi(it->second);
  }

private:
  std::map<std::string, std::string> values_;
};

// Answers each read with a preset result and keeps the tags it was asked for, so a test can check
// which property a rule requested. The output is left alone unless the result is Got.
class FakeEntry : public SmartEntryReader {
public:
  Read result = Read::Got;
  SString value;
  std::vector<ULONG> asked;
  Read ReadEntryString(ULONG tag, SString &out) override {
    asked.push_back(tag);
    if (result == Read::Got)
      out = value;
    return result;
  }
};

// Atoms are counted: each added reference needs its own DeleteAtom, so the name is deleted until
// it can no longer be found. The limit of 100 rounds keeps the loop from running forever if the
// atom does not go away.
void clearAtom() {
  for (int i = 0; i < 100; ++i) {
    ATOM atom = FindAtomA(kBadSmartModeAtom);
    if (!atom)
      return;
    DeleteAtom(atom);
  }
}

class SmartModeTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform::win::registerStrings(nullptr, SmartModeStrings());
    platform::win::setUserInterface(&boxes_);
    platform::win::setDebugOutputSink(&debug_);
    // Traces go to the debugger output, which the sink set above collects. The match test searches
    // them for the mode and reason of a call.
    SetTraceMode("debugger", 4, "");
    // An atom left by an earlier test would make every parse here invalid, whatever the settings.
    clearAtom();
  }
  // The trace is turned off and both recorders are withdrawn before the fixture is destroyed,
  // since the global pointers refer to its members.
  void TearDown() override {
    clearAtom();
    SetTraceMode("none", 3, "");
    platform::win::setDebugOutputSink(nullptr);
    platform::win::setUserInterface(nullptr);
  }

  SmartConfiguration parse(std::map<std::string, std::string> values) {
    FakeSettings settings(std::move(values));
    SmartConfiguration config;
    ParseSmartDetails(config, settings);
    return config;
  }

  platform::win::MessageBoxRecorder boxes_;
  platform::win::DebugOutputRecorder debug_;
};

// An id without a text gives a visible placeholder, so a wrong id fails a comparison instead of
// matching an empty string.
std::string message(UINT id) {
  for (const auto &[key, text] : SmartModeStrings())
    if (key == id)
      return text;
  return "(no text)";
}

// The table text is itself the printf format, so the arguments must fit its placeholders in number
// and type. Most messages take the position of the faulty piece, counted from 1, and then its
// text.
template <typename... Args> std::string formatted(UINT id, Args... args) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, message(id).c_str(), args...);
  return buffer;
}

// The mode letters z, e and n stand for 201, 202 and 203, in either case. In "EX:z,SMTP:n,z" the
// pairs become two rules and the last bare letter is the default, 201. Without their own settings,
// the mixed mode is 203 and lists are checked.
TEST_F(SmartModeTest, ValidConfigurations) {
  // In the third case, Smart5 is missing, which ends the numbered rules, so Smart6 is never used.
  // There "X400:x:zq" gives 201, because the first letter of its mode decides.
  struct Case {
    std::map<std::string, std::string> settings;
    std::vector<std::string> keys;
    std::vector<int> modes;
    int defaultMode, mixedMode, checkLists;
  } cases[] = {
      {{{"SmartAddressTypes", "EX:z,SMTP:n,z"}}, {"EX", "SMTP"}, {201, 203}, 201, 203, 1},
      {{{"SmartAddressTypes", "e"}, {"SmartMixedMode", "Zed"}, {"SmartCheckDlist", "0"}},
       {},
       {},
       202,
       201,
       0},
      {{{"Smart1", "SMTP:ab*yz:z"},
        {"Smart2", "EX:e"},
        {"Smart3", "!3A06:Smith*:e"},
        {"Smart4", "X400:x:zq"},
        {"Smart6", "ignored:z"}},
       {"SMTP:ab*yz", "EX", "!3A06:Smith*", "X400:x"},
       {201, 202, 202, 201},
       203,
       203,
       1},
      {{{"Smart1", "SMTP:*:n"}, {"SmartDefault", "E"}, {"SmartMixedMode", "z"}},
       {"SMTP:*"},
       {203},
       202,
       201,
       1},
  };
  for (const auto &c : cases) {
    clearAtom();
    SmartConfiguration config = parse(c.settings);
    // A map is sorted by key, so this label is the value of the lowest key, such as Smart1, and
    // not of the one written first.
    std::string first = c.settings.begin()->second;
    EXPECT_TRUE(config.valid) << first;
    EXPECT_EQ(std::vector<std::string>(config.ruleKeys.begin(), config.ruleKeys.end()), c.keys)
        << first;
    EXPECT_EQ(config.ruleModes, c.modes) << first;
    EXPECT_EQ(config.defaultMode, c.defaultMode) << first;
    EXPECT_EQ(config.mixedMode, c.mixedMode) << first;
    EXPECT_EQ(config.checkLists, c.checkLists) << first;
    EXPECT_TRUE(boxes_.boxes().empty()) << first;
    EXPECT_EQ(FindAtomA(kBadSmartModeAtom), 0) << first;
  }
}

// Pieces are counted from 1, so "EX:z,n,SMTP:z" reports piece 2. A trailing comma adds no piece:
// in "EX:z,SMTP:n," the last piece is SMTP:n, which is then refused as a default. An empty
// SmartMixedMode or SmartDefault is an error, while one left out takes its usual value.
TEST_F(SmartModeTest, EveryConfigurationErrorShowsItsMessageOnce) {
  struct Case {
    std::map<std::string, std::string> settings;
    std::string text;
  } cases[] = {
      {{{"SmartAddressTypes", "EX:z,n,SMTP:z"}}, formatted(320, 2, "n")},
      {{{"SmartAddressTypes", "EX:zz,z"}}, formatted(321, 1, "EX:zz")},
      {{{"SmartAddressTypes", "EX:q,z"}}, formatted(322, 1, "EX:q")},
      {{{"SmartAddressTypes", "EX:z,zz"}}, formatted(323, 2, "zz")},
      {{{"SmartAddressTypes", "EX:z,SMTP:n,"}}, formatted(323, 2, "SMTP:n")},
      {{{"SmartAddressTypes", "EX:z,q"}}, formatted(324, 2, "q")},
      {{{"SmartAddressTypes", "z"}, {"SmartMixedMode", "q"}}, formatted(325, "q")},
      {{{"SmartAddressTypes", "z"}, {"SmartMixedMode", ""}}, formatted(325, "")},
      {{{"SmartAddressTypes", "z"}, {"SmartCheckDlist", "2"}}, formatted(326, 2)},
      {{{"Smart1", "EX"}}, formatted(327, 1, "EX")},
      {{{"Smart1", "EX:z"}, {"Smart2", "bad"}}, formatted(327, 2, "bad")},
      {{{"Smart1", "EX:zz"}}, formatted(328, 1, "EX:zz")},
      {{{"Smart1", "EX:x:"}}, formatted(329, 1, "EX:x:")},
      {{{"Smart1", "EX:"}}, formatted(329, 1, "EX:")},
      {{{"Smart1", "EX:q"}}, formatted(329, 1, "EX:q")},
      {{{"Smart1", "EX:x:qz"}}, formatted(329, 1, "EX:x:qz")},
      {{{"Smart1", "EX:z"}, {"SmartDefault", "zz"}}, formatted(330, "zz")},
      {{{"Smart1", "EX:z"}, {"SmartDefault", ""}}, formatted(330, "")},
      {{{"Smart1", "EX:z"}, {"SmartDefault", "q"}}, formatted(331, "q")},
      {{{"Smart1", "SMTP:a*b*c:z"}}, formatted(335, 1, "SMTP:a*b*c:z")},
      {{{"Smart1", "*EX:x:z"}}, formatted(336, 1, "*EX:x:z")},
      {{{"Smart1", ":x:z"}}, formatted(336, 1, ":x:z")},
  };
  for (const auto &c : cases) {
    // The atom from the previous case would suppress both the parsing and the box, so each case
    // starts without it.
    clearAtom();
    boxes_.clear();
    SmartConfiguration config = parse(c.settings);
    std::string first = c.settings.begin()->second;
    EXPECT_FALSE(config.valid) << first;
    auto shown = boxes_.boxes();
    ASSERT_EQ(shown.size(), 1u) << first;
    EXPECT_EQ(shown[0].text, c.text);
    EXPECT_NE(FindAtomA(kBadSmartModeAtom), 0) << first;
  }
}

TEST_F(SmartModeTest, AnErrorLastsForTheProcess) {
  SmartConfiguration config = parse({{"SmartAddressTypes", "EX:z,n,SMTP:z"}});
  EXPECT_FALSE(config.valid);
  EXPECT_EQ(boxes_.boxes().size(), 1u);
  SmartConfiguration again = parse({{"SmartAddressTypes", "EX:z,n,SMTP:z"}});
  EXPECT_FALSE(again.valid);
  // These settings are valid by themselves and fail solely because the atom from the first parse
  // is still there.
  SmartConfiguration corrected = parse({{"SmartAddressTypes", "EX:z,z"}});
  EXPECT_FALSE(corrected.valid) << "corrected settings change nothing while the atom exists";
  EXPECT_EQ(boxes_.boxes().size(), 1u) << "nothing more is shown";

  clearAtom();
  // Having no rules is treated differently from a faulty rule: the configuration is invalid and
  // the atom is set, but no box appears, so the count stays at one.
  SmartConfiguration none = parse({});
  EXPECT_FALSE(none.valid) << "no rules at all";
  EXPECT_TRUE(boxes_.boxes().size() == 1u) << "is not shown";
  EXPECT_NE(FindAtomA(kBadSmartModeAtom), 0) << "but marks the process";
}

TEST_F(SmartModeTest, ASecondParseDoesNotPairOldKeysWithNewModes) {
  FakeSettings settings({{"Smart1", "EX:z"}, {"Smart2", "SMTP:n"}});
  SmartConfiguration config;
  ParseSmartDetails(config, settings);
  // The same object is filled again on purpose. Appending without clearing would give four
  // entries, and clearing only one list would pair keys with the wrong modes.
  ParseSmartDetails(config, settings);
  ASSERT_TRUE(config.valid);
  EXPECT_EQ(config.ruleKeys.size(), 2u);
  EXPECT_EQ(config.ruleModes.size(), 2u);
}

// A pattern must cover the whole text, ignoring case, and a star stands for any run of characters,
// even none. The parts before and after the star may share characters: "ab*bc" fits "abc" because
// it starts with ab and ends with bc, both using the same b.
TEST(SmartPattern, MatchTable) {
  struct Case {
    const char *pattern;
    const char *text;
    bool match;
  } cases[] = {
      {"ab*yz", "ABxxYZ", true},
      {"ab*yz", "ABYZ", true},
      {"ab*yz", "ABxxY", false},
      {"abc", "abc", true},
      {"abc", "ABC", true},
      {"abc", "abcd", false},
      {"ab*bc", "abc", true},
      {"a*", "", false},
      {"*", "", true},
      {"*z", "Z", true},
      {"smith*", "SMITHERS", true},
      {"*@example.org", "x@EXAMPLE.ORG", true},
      {"*@example.org", "x@example.org.evil", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(SmartPatternMatches(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST_F(SmartModeTest, RecipientsAreMatchedByTheFirstRuleThatFits) {
  // Order matters here: Smart1 and Smart2 both cover SMTP, and ABC reaches Smart2 because it does
  // not end in yz. No default is set, so addresses without a match get 203.
  SmartConfiguration numbered = parse({{"Smart1", "SMTP:ab*yz:z"},
                                       {"Smart2", "SMTP:abc:e"},
                                       {"Smart3", "!3A06:Smith*:e"},
                                       {"Smart4", "X400:n"}});
  ASSERT_TRUE(numbered.valid);
  SmartConfiguration old = parse({{"SmartAddressTypes", "EX:z,SMTP:n,z"}});
  ASSERT_TRUE(old.valid);
  // A property rule needs four hexadecimal digits. The parser accepts "!3A6" all the same, and the
  // mistake appears at matching time as the default mode with the reason Smart1ParseError.
  SmartConfiguration broken = parse({{"Smart1", "!3A6:x:e"}, {"SmartDefault", "z"}});
  ASSERT_TRUE(broken.valid);
  // Both rules are unusable, and the reason names the first of them.
  SmartConfiguration badHex = parse({{"Smart1", "!0000:x:e"}, {"Smart2", "!3G06:x:e"}});
  ASSERT_TRUE(badHex.valid);

  FakeEntry smith;
  smith.value = "SMITHERS";
  FakeEntry jones;
  jones.value = "Jones";
  FakeEntry unopened;
  // An entry that cannot be opened, or that lacks the property, does not make the call fail. The
  // rule simply does not fit, and the search ends at the default.
  unopened.result = SmartEntryReader::Read::OpenFailed;
  FakeEntry missing;
  missing.result = SmartEntryReader::Read::Missing;

  // A null entry means that there is no address-book entry to ask, so a property rule cannot fit.
  // A rule that names just a type, such as "X400:n", reports SmartOld even when it comes from a
  // numbered setting.
  struct Case {
    const SmartConfiguration *config;
    const char *type;
    const char *address;
    FakeEntry *entry;
    int wantMode;
    const char *wantReason;
  } cases[] = {
      {&numbered, "SMTP", "ABxxYZ", nullptr, 201, "Smart1"},
      {&numbered, "smtp", "ABYZ", nullptr, 201, "Smart1"},
      {&numbered, "SMTP", "ABxxY", nullptr, 203, "SmartDefault"},
      {&numbered, "SMTP", "ABC", nullptr, 202, "Smart2"},
      {&numbered, "EX", "/o=Org/cn=x", &smith, 202, "Smart3"},
      {&numbered, "EX", "/o=Org/cn=x", &jones, 203, "SmartDefault"},
      {&numbered, "EX", "/o=Org/cn=x", nullptr, 203, "SmartDefault"},
      {&numbered, "EX", "/o=Org/cn=x", &unopened, 203, "SmartDefault"},
      {&numbered, "EX", "/o=Org/cn=x", &missing, 203, "SmartDefault"},
      {&numbered, "X400", "c=US", nullptr, 203, "SmartOld"},
      {&old, "EX", "/o=Org/cn=x", nullptr, 201, "SmartOld"},
      {&old, "SMTP", "a@b", nullptr, 203, "SmartOld"},
      {&old, "X400", "c=US", nullptr, 201, "SmartDefault"},
      {&broken, "EX", "x", &smith, 201, "Smart1ParseError"},
      {&badHex, "EX", "x", &smith, 203, "Smart1ParseError"},
  };
  for (const auto &c : cases) {
    if (c.entry)
      c.entry->asked.clear();
    // Each case starts undecided, since a mode kept from the case before would be combined with
    // the new one.
    int mode = kModeUndecided;
    SString reason;
    EXPECT_TRUE(DetermineModeFromAddress(*c.config, c.type, c.address, mode, reason, c.entry));
    EXPECT_EQ(mode, c.wantMode) << c.type << ":" << c.address;
    EXPECT_EQ(reason, SString(c.wantReason)) << c.type << ":" << c.address;
  }
  smith.asked.clear();
  int mode = 0;
  SString reason;
  DetermineModeFromAddress(numbered, "EX", "x", mode, reason, &smith);
  // A property tag holds the id in its upper 16 bits and the type in its lower 16, so the rule's
  // 3A06 and the string type 001E form 0x3A06001E. One request is expected, because the SMTP rules
  // before it do not need the entry.
  EXPECT_EQ(smith.asked, std::vector<ULONG>{0x3A06001E}) << "the rule's property as a string";
  EXPECT_NE(debug_.joined().find(
                "DetermineModeFromAddress called for type EX, addr x -> mode 202, reason 'Smart3'"),
            std::string::npos);
}

TEST_F(SmartModeTest, RecipientsCombineIntoTheMessageMode) {
  SmartConfiguration old = parse({{"SmartAddressTypes", "EX:z,SMTP:n,z"}, {"SmartMixedMode", "e"}});
  ASSERT_TRUE(old.valid);
  // These two variables carry the result from recipient to recipient. EX gives 201, X400 matches
  // no rule and gets the default, also 201, so the mode stands. SMTP then gives 203, which
  // differs, and the mode becomes the mixed mode 202.
  int mode = kModeUndecided;
  SString reason;
  DetermineModeFromAddress(old, "EX", "/o=Org/cn=a", mode, reason, nullptr);
  DetermineModeFromAddress(old, "X400", "c=US", mode, reason, nullptr);
  EXPECT_EQ(mode, 201) << "EX and an unmatched recipient both give the default ZIP";
  DetermineModeFromAddress(old, "SMTP", "a@b", mode, reason, nullptr);
  EXPECT_EQ(mode, 202) << "then SMTP disagrees: the mixed mode";
  EXPECT_EQ(reason, "SmartMixedMode");

  // With default 201 and mixed mode 202, the mode 201 is kept, while undecided, 202 and 203 all
  // end as 202.
  struct Fallback {
    int mode;
    int want;
  } fallbacks[] = {{kModeUndecided, 202}, {201, 201}, {203, 202}, {202, 202}};
  for (const auto &f : fallbacks) {
    int m = f.mode;
    ApplySmartFallback(old, m);
    EXPECT_EQ(m, f.want) << "fallback from " << f.mode;
  }

  // A message whose recipient table is empty: no recipient decided.
  mode = kModeUndecided;
  reason = "SmartDefault";
  FinishSmartEvaluation(old, mode, reason);
  EXPECT_EQ(mode, 202);
  EXPECT_EQ(reason, "SmartUnresolved");
  // A mode that is already decided passes through with its reason unchanged.
  mode = 201;
  reason = "SmartOld";
  FinishSmartEvaluation(old, mode, reason);
  EXPECT_EQ(mode, 201);
  EXPECT_EQ(reason, "SmartOld");
}

// ---------------------------------------------------------------------------------
// The recipients of a message

using platform::mapi::PropValue;

// The client callback of the message being sent.
class FakeCallback : public SmartMessageCallback {
public:
  // Both outputs are cleared before anything can fail, so a failing call never leaves a stale
  // pointer with the caller. The parameters hide the members of the same name, hence `this->`.
  HRESULT GetSession(IMAPISession **session, IAddrBook **book) override {
    *session = nullptr;
    *book = nullptr;
    if (FAILED(sessionResult))
      return sessionResult;
    this->session.copyTo(session);
    this->book.copyTo(book);
    return S_OK;
  }
  HRESULT GetObject(IMsgStore **store, IMAPIProp **object) override {
    *store = nullptr;
    *object = nullptr;
    if (FAILED(objectResult))
      return objectResult;
    // QueryInterface returns the object with a reference of its own, which the caller must
    // release. Without a message the call succeeds and leaves the object null.
    return message ? message->QueryInterface(IID_IMAPIProp, reinterpret_cast<void **>(object))
                   : S_OK;
  }

  platform::com::ComPtr<IMAPISession> session;
  platform::com::ComPtr<IAddrBook> book;
  platform::com::ComPtr<IMessage> message;
  HRESULT sessionResult = S_OK;
  HRESULT objectResult = S_OK;
};

// How a recipient row is written: in full, or without some of its columns.
enum class Row { Full, NoAddress, NoAddressNoId, NoDisplayType };

// Describes one row of a recipient table. An @ in `who` marks an outside SMTP address, and
// anything else is an alias in the test directory.
struct Recipient {
  std::string who; // an alias, or an SMTP address
  Row form = Row::Full;
  // The marker is -1 because 0 is itself a display type, DT_MAILUSER.
  LONG displayType = -1; // the row's display type in place of the entry's own
};

// Adds three users to the directory of the base fixture and opens the inbox, where test messages
// are created. Its helpers turn short recipient descriptions into the property rows that MAPI
// expects.
class SmartRecipientsTest : public DlistFixture {
protected:
  void SetUp() override {
    DlistFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the code below would use a directory or session that was never set up.
    if (HasFatalFailure())
      return;
    platform::mapi::UserLayout smith;
    smith.alias = "smithy";
    smith.displayName = "Sam Smithy";
    // Gives this user a value for property 3A06 that fits the pattern Smith*, which the rule
    // "!3A06:Smith*" looks for.
    smith.props = {platform::mapi::makeString(0x3A06001E, "Smithson")};
    ASSERT_EQ(builder_->addUser(smith), S_OK);
    // Two remote users with unusable targets: rem2 has none, and the target of rem3 lacks an
    // address type in front.
    for (auto [alias, target] : {std::pair{"rem2", ""}, std::pair{"rem3", "rita@outside.test"}}) {
      platform::mapi::UserLayout remote;
      remote.alias = alias;
      remote.displayType = DT_REMOTE_MAILUSER;
      remote.targetAddress = target;
      ASSERT_EQ(builder_->addUser(remote), S_OK);
    }
    auto store = privateStore(session_.get());
    ASSERT_TRUE(store);
    ULONG size = 0;
    LPENTRYID id = nullptr;
    ASSERT_EQ(HrMAPIFindInbox(store.get(), &size, &id), S_OK);
    platform::com::ComPtr<IUnknown> opened;
    ULONG type = 0;
    HRESULT hr = store->OpenEntry(size, id, nullptr, MAPI_MODIFY, &type, opened.put());
    // The id is freed before the result is checked, since a failing ASSERT would return and leak
    // it.
    MAPIFreeBuffer(id);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(opened.as(inbox_), S_OK);
  }
  void TearDown() override {
    // The folder came from the session of the base fixture, so it is released before that session
    // is taken down.
    inbox_.reset();
    DlistFixture::TearDown();
  }

  // Relies on the naming of the test aliases: a capital L begins a list, and "rem" begins a remote
  // user. A new alias must follow this, or its row gets the wrong type.
  static ULONG displayTypeOf(const std::string &alias) {
    if (alias[0] == 'L')
      return DT_DISTLIST;
    return alias.rfind("rem", 0) == 0 ? DT_REMOTE_MAILUSER : DT_MAILUSER;
  }

  std::vector<PropValue> rowOf(const Recipient &r) {
    using platform::mapi::makeBinary;
    using platform::mapi::makeLong;
    using platform::mapi::makeString;
    bool outside = r.who.find('@') != std::string::npos;
    std::string entryId;
    if (outside) {
      ULONG size = 0;
      LPENTRYID id = nullptr;
      // An outside address has no directory entry, so a one-off entry id is made for it. The id is
      // copied into a string and its MAPI buffer freed at once.
      EXPECT_EQ(book_->CreateOneOff(const_cast<LPTSTR>(r.who.c_str()), const_cast<LPTSTR>("SMTP"),
                                    const_cast<LPTSTR>(r.who.c_str()), 0, &size, &id),
                S_OK);
      entryId.assign(reinterpret_cast<const char *>(id), size);
      MAPIFreeBuffer(id);
    } else {
      ExchangeEntryId id = idOf(r.who);
      entryId.assign(reinterpret_cast<const char *>(id.GetBytes()), id.GetSize());
    }
    std::vector<PropValue> row = {
        makeString(PR_DISPLAY_NAME, r.who),
        makeString(PR_ADDRTYPE, outside ? "SMTP" : "EX"),
        makeLong(PR_RECIPIENT_TYPE, MAPI_TO),
    };
    if (r.form != Row::NoAddress && r.form != Row::NoAddressNoId)
      row.push_back(makeString(PR_EMAIL_ADDRESS, outside ? r.who : builder_->userDn(r.who)));
    // The two reduced forms differ here. With NoAddress the entry id remains, so the address can
    // still be read from the entry, while NoAddressNoId leaves nothing to identify the recipient
    // by.
    if (r.form != Row::NoAddressNoId)
      row.push_back(makeBinary(PR_ENTRYID, entryId));
    LONG displayType = r.displayType >= 0
                           ? r.displayType
                           : static_cast<LONG>(outside ? DT_MAILUSER : displayTypeOf(r.who));
    if (r.form != Row::NoDisplayType)
      row.push_back(makeLong(PR_DISPLAY_TYPE, displayType));
    return row;
  }

  // A new message in alice's inbox with these recipients.
  platform::com::ComPtr<IMessage> messageTo(const std::vector<Recipient> &recipients) {
    platform::com::ComPtr<IMessage> message;
    EXPECT_EQ(inbox_->CreateMessage(nullptr, 0, message.put()), S_OK);
    // A message without recipients is a case of its own, so it is returned with its table
    // untouched.
    if (!message || recipients.empty())
      return message;
    void *block = nullptr;
    EXPECT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(recipients.size())), &block),
              S_OK);
    auto *list = static_cast<ADRLIST *>(block);
    // The count starts at zero and rises as rows are filled, so the list never claims a row that
    // has not been set.
    list->cEntries = 0;
    for (const Recipient &r : recipients) {
      std::vector<PropValue> row = rowOf(r);
      void *props = nullptr;
      // Each row needs its own MAPI allocation, because FreePadrlist frees the property array of
      // every row separately and then the list itself.
      EXPECT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * row.size()), &props),
                S_OK);
      auto *values = static_cast<SPropValue *>(props);
      for (size_t j = 0; j < row.size(); ++j)
        EXPECT_EQ(platform::mapi::copyToSPropValue(row[j], &values[j], props), S_OK);
      list->aEntries[list->cEntries++] = {0, static_cast<ULONG>(row.size()), values};
    }
    EXPECT_EQ(message->ModifyRecipients(0, list), S_OK);
    FreePadrlist(list);
    return message;
  }

  // Builds a configuration directly, without the parser or its atom. Keys and modes are added in
  // pairs, so the two lists keep equal length and matching positions.
  static SmartConfiguration config(std::vector<std::pair<const char *, int>> rules, int defaultMode,
                                   int mixedMode, int checkLists = 1) {
    SmartConfiguration c;
    c.valid = true;
    for (auto [key, mode] : rules) {
      c.ruleKeys.push_back(key);
      c.ruleModes.push_back(mode);
    }
    c.defaultMode = defaultMode;
    c.mixedMode = mixedMode;
    c.checkLists = checkLists;
    return c;
  }

  FakeCallback callbackFor(platform::com::ComPtr<IMessage> message) {
    FakeCallback callback;
    callback.session = session_;
    callback.book = book_;
    callback.message = std::move(message);
    return callback;
  }

  platform::com::ComPtr<IMAPIFolder> inbox_;
};

// Short names keep the case tables readable. In calls to config, the first mode after the rules is
// the default and the second the mixed mode.
constexpr int Z = kModeZip, E = kModeSelfExtracting, N = kModeNone;

TEST_F(SmartRecipientsTest, MessageModeFromItsRecipients) {
  // Where default and mixed mode differ from the rule's mode, the result alone shows which path
  // was taken. The reason is needed when two of them coincide.
  const SmartConfiguration oldForm = config({{"EX", Z}, {"SMTP", N}}, Z, N);
  const SmartConfiguration aliceZip = config({{"EX:*/cn=alice", Z}}, N, E);
  const SmartConfiguration m10 = config({{"EX:*/cn=m10", E}}, Z, N);
  const SmartConfiguration m9 = config({{"EX:*/cn=m9", E}}, Z, N);
  const SmartConfiguration outside = config({{"SMTP:*@outside.test", E}}, Z, N);
  const SmartConfiguration bobSfx = config({{"EX:*/cn=bob", E}}, Z, N);
  const SmartConfiguration given = config({{"!3A06:Smith*", E}}, Z, N);
  // The last argument turns list expansion off. A list then counts as a recipient that could not
  // be evaluated and leads to the mixed mode.
  const SmartConfiguration noLists = config({{"EX", Z}}, Z, E, 0);
  const SmartConfiguration undecided = config({{"EX", Z}}, N, E);
  SmartConfiguration invalid = config({}, Z, E);
  // An invalid configuration is not evaluated at all: the result is its mixed mode with the reason
  // "Error".
  invalid.valid = false;

  // For a list, the members are weighed against each other as if they were recipients. With
  // aliceZip, alice gives ZIP and another member of LA gets the default N, so the mixed mode E
  // results. The rules for m9 and m10 probe the depth limit: m9 is still found from L1 and makes
  // the message mixed, but m10 is never reached, which leaves the default.
  const struct {
    const char *name;
    const SmartConfiguration &config;
    std::vector<Recipient> recipients;
    int mode;
    const char *reason;
  } cases[] = {
      {"EX recipient", oldForm, {{"alice"}}, Z, "SmartOld"},
      {"SMTP recipient", oldForm, {{"x@outside.test"}}, N, "SmartOld"},
      {"EX and SMTP disagree", oldForm, {{"alice"}, {"x@outside.test"}}, N, "SmartMixedMode"},
      {"list members disagree", aliceZip, {{"LA"}}, E, "SmartMixedMode"},
      {"list containing itself", aliceZip, {{"LS"}}, N, "SmartDefault"},
      {"ninth level is read", m9, {{"L1"}}, N, "SmartMixedMode"},
      {"tenth level is not", m10, {{"L1"}}, Z, "SmartDefault"},
      {"custom recipient", outside, {{"rem"}}, E, "Smart1"},
      {"custom and mail user", outside, {{"rem"}, {"alice"}}, N, "SmartMixedMode"},
      {"custom without target", outside, {{"rem2"}, {"alice"}}, N, "SmartDefault"},
      {"custom target without type", outside, {{"rem3"}}, N, "SmartDefault"},
      {"address read from the entry", bobSfx, {{"bob", Row::NoAddress}}, E, "Smart1"},
      {"no display type is a mail user", bobSfx, {{"bob", Row::NoDisplayType}}, E, "Smart1"},
      {"public folder is a mail user", bobSfx, {{"bob", Row::Full, DT_FORUM}}, E, "Smart1"},
      {"unknown type falls back", bobSfx, {{"bob", Row::Full, DT_AGENT}}, N, "SmartDefault"},
      {"address-book property rule", given, {{"smithy"}}, E, "Smart1"},
      {"lists not expanded", noLists, {{"LA"}, {"alice"}}, E, "SmartDefault"},
      {"no recipients", undecided, {}, E, "SmartUnresolved"},
      {"configuration not valid", invalid, {{"alice"}}, E, "Error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeCallback callback = callbackFor(messageTo(c.recipients));
    SmartModeEvaluation evaluation(c.config);
    // Starts at a value that is no mode, so a call that returns true without setting the mode is
    // noticed.
    int mode = -1;
    EXPECT_TRUE(evaluation.GetCompressionTypeFromRecipients(callback, mode));
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(evaluation.GetReason(), SString(c.reason));
  }
}

TEST_F(SmartRecipientsTest, ListsThatContainEachOtherAreReadOnce) {
  // Rule and default agree on ZIP, so any member read gives the same mode and the trace is left to
  // show whether reading ran into the depth limit.
  const SmartConfiguration everyone = config({{"EX", Z}}, Z, N);
  for (const char *list : {"LA", "LS"}) {
    SCOPED_TRACE(list);
    FakeCallback callback = callbackFor(messageTo({{list}}));
    SmartModeEvaluation evaluation(everyone);
    // This call discards what was traced so far, so the later one returns the text of this
    // evaluation alone.
    newTrace();
    int mode = 0;
    EXPECT_TRUE(evaluation.GetCompressionTypeFromRecipients(callback, mode));
    EXPECT_EQ(mode, Z);
    std::string trace = newTrace();
    EXPECT_EQ(trace.find("exceeded dlist iteration depth"), std::string::npos) << trace;
  }
  // A chain deeper than the limit still ends there.
  FakeCallback callback = callbackFor(messageTo({{"L1"}}));
  SmartModeEvaluation evaluation(everyone);
  int mode = 0;
  newTrace();
  EXPECT_TRUE(evaluation.GetCompressionTypeFromRecipients(callback, mode));
  EXPECT_NE(newTrace().find("ReadDistributionList exceeded dlist iteration depth, so aborting"),
            std::string::npos);
}

TEST_F(SmartRecipientsTest, AFailedFirstRecipientMakesTheMessageMixedAndEndsTheTable) {
  const SmartConfiguration everyone = config({{"EX", Z}}, Z, N);
  const struct {
    const char *name;
    Recipient first;
    const char *trace;
  } cases[] = {
      {"no address and no entry id",
       {"alice", Row::NoAddressNoId},
       "ProcessTable:Failed to get both email adddress and entry id!"},
      {"list gone from the directory", {"LG"}, "ReadDistributionList:OpenEntry failed"},
      {"entry gone from the directory",
       {"ghost", Row::NoAddress},
       "ProcessTable:OpenEntry for e-mail addr failed"},
  };
  std::vector<platform::com::ComPtr<IMessage>> messages;
  // All messages are built before the entries are hidden, because building a row needs the entry
  // id of its recipient. The ids then point to entries that can no longer be opened.
  for (const auto &c : cases)
    messages.push_back(messageTo({c.first, {"bob"}}));
  hide("LG");
  hide("ghost");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.name);
    FakeCallback callback = callbackFor(messages[i]);
    SmartModeEvaluation evaluation(everyone);
    newTrace();
    int mode = 0;
    EXPECT_TRUE(evaluation.GetCompressionTypeFromRecipients(callback, mode));
    // The first recipient fails while the mode is undecided, so the fallback sets the mixed mode
    // N. Once the mode is mixed no later recipient can change it, and the table is left before
    // bob.
    EXPECT_EQ(mode, N);
    std::string trace = newTrace();
    EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
    EXPECT_NE(trace.find("ProcessTable:Hit mixed mode so aborting"), std::string::npos);
    EXPECT_EQ(trace.find("DetermineModeFromAddress called"), std::string::npos)
        << "bob is never evaluated";
  }
}

// MAPI_E_NO_SUPPORT means that the list has no sublists, so its members are still read and give
// ZIP. Any other failure leaves the list unread and falls back to the mixed mode E.
TEST_F(SmartRecipientsTest, ListWithoutHierarchyIsReadButAFailedOneFallsBack) {
  const SmartConfiguration everyone = config({{"EX", Z}}, N, E);
  const struct {
    HRESULT hierarchy;
    int mode;
    const char *trace;
  } cases[] = {
      {S_OK, Z, "ProcessTable:Done processing sublist"},
      {MAPI_E_NO_SUPPORT, Z,
       "ReadDistributionList2:GetHierarchyTable found dlist has no hierarchy"},
      {MAPI_E_CALL_FAILED, E, "ReadDistributionList2:GetHierarchyTable failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.trace);
    FakeCallback callback = callbackFor(messageTo({{"LA"}}));
    // The fault is set up after the message has been built, so that it strikes the evaluation and
    // not the preparation.
    platform::mapi::FaultScope fault;
    if (FAILED(c.hierarchy))
      platform::mapi::injectFault({"IDistList", "GetHierarchyTable", c.hierarchy});
    SmartModeEvaluation evaluation(everyone);
    newTrace();
    int mode = 0;
    EXPECT_TRUE(evaluation.GetCompressionTypeFromRecipients(callback, mode));
    EXPECT_EQ(mode, c.mode);
    EXPECT_NE(newTrace().find(c.trace), std::string::npos);
  }
}

// Unlike a single bad recipient, a message or table that cannot be read makes the call return
// false. The mode is set to the mixed mode even then, so the caller has a usable value.
TEST_F(SmartRecipientsTest, UnreadableMessageOrTableIsAFailure) {
  const SmartConfiguration everyone = config({{"EX", Z}}, Z, E);
  const struct {
    const char *name;
    HRESULT sessionResult;
    HRESULT objectResult;
    platform::mapi::FaultRule fault;
    int mode;
  } cases[] = {
      {"no session", MAPI_E_CALL_FAILED, S_OK, {}, E},
      {"no message", S_OK, MAPI_E_CALL_FAILED, {}, E},
      {"no recipient table", S_OK, S_OK, {"IMessage", "GetRecipientTable", MAPI_E_CALL_FAILED}, E},
      {"columns cannot be set", S_OK, S_OK, {"IMAPITable", "SetColumns", MAPI_E_CALL_FAILED}, E},
      {"rows cannot be read", S_OK, S_OK, {"IMAPITable", "QueryRows", MAPI_E_CALL_FAILED}, E},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeCallback callback = callbackFor(messageTo({{"alice"}}));
    callback.sessionResult = c.sessionResult;
    callback.objectResult = c.objectResult;
    platform::mapi::FaultScope fault;
    // An empty object name means that the case injects no fault and fails through the callback
    // results instead.
    if (!c.fault.object.empty())
      platform::mapi::injectFault(c.fault);
    SmartModeEvaluation evaluation(everyone);
    int mode = 0;
    EXPECT_FALSE(evaluation.GetCompressionTypeFromRecipients(callback, mode));
    EXPECT_EQ(mode, c.mode);
  }
}

} // namespace
