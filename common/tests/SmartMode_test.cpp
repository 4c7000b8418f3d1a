// common/tests/SmartMode_test.cpp - smart configuration parse table and match table

#include "common/SmartMode.h"

#include "common/ExecutionTrace.h"
#include "platform/win/atom.h"
#include "platform/win/debug_output.h"
#include "platform/win/message_box_recorder.h"
#include "platform/win/string_resource.h"

#include <gtest/gtest.h>

#include <map>

namespace {

class FakeSettings : public SmartSettingsSource {
public:
  explicit FakeSettings(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  SString ReadString(const char *key, const char *defaultValue) override {
    auto it = values_.find(key);
    return it == values_.end() ? SString(defaultValue) : SString(it->second);
  }
  int ReadInt(const char *key, int defaultValue) override {
    auto it = values_.find(key);
    return it == values_.end() ? defaultValue : std::stoi(it->second);
  }

private:
  std::map<std::string, std::string> values_;
};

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
    SetTraceMode("debugger", 4, "");
    clearAtom();
  }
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

std::string message(UINT id) {
  for (const auto &[key, text] : SmartModeStrings())
    if (key == id)
      return text;
  return "(no text)";
}

template <typename... Args> std::string formatted(UINT id, Args... args) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, message(id).c_str(), args...);
  return buffer;
}

TEST_F(SmartModeTest, ValidConfigurations) {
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
  SmartConfiguration corrected = parse({{"SmartAddressTypes", "EX:z,z"}});
  EXPECT_FALSE(corrected.valid) << "corrected settings change nothing while the atom exists";
  EXPECT_EQ(boxes_.boxes().size(), 1u) << "nothing more is shown";

  clearAtom();
  SmartConfiguration none = parse({});
  EXPECT_FALSE(none.valid) << "no rules at all";
  EXPECT_TRUE(boxes_.boxes().size() == 1u) << "is not shown";
  EXPECT_NE(FindAtomA(kBadSmartModeAtom), 0) << "but marks the process";
}

TEST_F(SmartModeTest, ASecondParseDoesNotPairOldKeysWithNewModes) {
  FakeSettings settings({{"Smart1", "EX:z"}, {"Smart2", "SMTP:n"}});
  SmartConfiguration config;
  ParseSmartDetails(config, settings);
  ParseSmartDetails(config, settings);
  ASSERT_TRUE(config.valid);
  EXPECT_EQ(config.ruleKeys.size(), 2u);
  EXPECT_EQ(config.ruleModes.size(), 2u);
}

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
  SmartConfiguration numbered = parse({{"Smart1", "SMTP:ab*yz:z"},
                                       {"Smart2", "SMTP:abc:e"},
                                       {"Smart3", "!3A06:Smith*:e"},
                                       {"Smart4", "X400:n"}});
  ASSERT_TRUE(numbered.valid);
  SmartConfiguration old = parse({{"SmartAddressTypes", "EX:z,SMTP:n,z"}});
  ASSERT_TRUE(old.valid);
  SmartConfiguration broken = parse({{"Smart1", "!3A6:x:e"}, {"SmartDefault", "z"}});
  ASSERT_TRUE(broken.valid);
  SmartConfiguration badHex = parse({{"Smart1", "!0000:x:e"}, {"Smart2", "!3G06:x:e"}});
  ASSERT_TRUE(badHex.valid);

  FakeEntry smith;
  smith.value = "SMITHERS";
  FakeEntry jones;
  jones.value = "Jones";
  FakeEntry unopened;
  unopened.result = SmartEntryReader::Read::OpenFailed;
  FakeEntry missing;
  missing.result = SmartEntryReader::Read::Missing;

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
  EXPECT_EQ(smith.asked, std::vector<ULONG>{0x3A06001E}) << "the rule's property as a string";
  EXPECT_NE(debug_.joined().find(
                "DetermineModeFromAddress called for type EX, addr x -> mode 202, reason 'Smart3'"),
            std::string::npos);
}

TEST_F(SmartModeTest, RecipientsCombineIntoTheMessageMode) {
  SmartConfiguration old = parse({{"SmartAddressTypes", "EX:z,SMTP:n,z"}, {"SmartMixedMode", "e"}});
  ASSERT_TRUE(old.valid);
  int mode = kModeUndecided;
  SString reason;
  DetermineModeFromAddress(old, "EX", "/o=Org/cn=a", mode, reason, nullptr);
  DetermineModeFromAddress(old, "X400", "c=US", mode, reason, nullptr);
  EXPECT_EQ(mode, 201) << "EX and an unmatched recipient both give the default ZIP";
  DetermineModeFromAddress(old, "SMTP", "a@b", mode, reason, nullptr);
  EXPECT_EQ(mode, 202) << "then SMTP disagrees: the mixed mode";
  EXPECT_EQ(reason, "SmartMixedMode");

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
  mode = 201;
  reason = "SmartOld";
  FinishSmartEvaluation(old, mode, reason);
  EXPECT_EQ(mode, 201);
  EXPECT_EQ(reason, "SmartOld");
}

} // namespace
