// gateway/sink/tests/SmartRules_test.cpp - mode letters, rule strings, rule matching, sizes

#include "gateway/sink/SmartRules.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

// The whole text has to be one letter: c, d and n in either case give 0, 1 and 2, and the other
// texts here give 3, including an empty text, a doubled letter and a leading blank.
TEST(DecodeModeLetter, WholeTextWithoutCase) {
  struct Case {
    const char *text;
    int want;
  } cases[] = {{"c", 0}, {"C", 0},  {"d", 1}, {"D", 1},        {"n", 2}, {"N", 2},
               {"", 3},  {"cc", 3}, {"x", 3}, {"compress", 3}, {" c", 3}};
  for (const Case &c : cases)
    EXPECT_EQ(DecodeModeLetter(c.text), c.want) << "text '" << c.text << "'";
}

// Each rule between commas is one mode letter followed by its target, so "n*.net" becomes the
// target "*.net" with no action.
TEST(ParseSmartRules, RulesInStringOrder) {
  DirectionConfig config;
  ASSERT_TRUE(ParseSmartRules("cexample.com,dexample.org,n*.net", true, config));
  ASSERT_EQ(config.rules.size(), 3u);
  EXPECT_EQ(config.rules[0].text, "example.com");
  EXPECT_EQ(config.rules[0].action, kActionCompress);
  EXPECT_EQ(config.rules[1].text, "example.org");
  EXPECT_EQ(config.rules[1].action, kActionDecompress);
  EXPECT_EQ(config.rules[2].text, "*.net");
  EXPECT_EQ(config.rules[2].action, kActionNoAction);
}

TEST(ParseSmartRules, BadRulesStopTheListAndKeepEarlierRules) {
  // rules is the number left in the config even when parsing fails: in
  // "cexample.com,,dexample.org" the first rule is stored, the empty one stops the parse and the
  // third is not reached.
  struct Case {
    const char *text;
    bool ok;
    size_t rules;
  } cases[] = {
      {"", true, 0},
      {"cexample.com,", true, 1},               // a trailing comma ends the list
      {"c", false, 0},                          // one character: no target
      {"xexample.com", false, 0},               // no such letter
      {"cexample.com,,dexample.org", false, 1}, // an empty rule between commas
      {",cexample.com", false, 0},              // a leading comma
      {"cexample.com,d", false, 1},
      {"Dbob@Example.com", true, 1}, // letters without case, target as written
  };
  for (const Case &c : cases) {
    DirectionConfig config;
    EXPECT_EQ(ParseSmartRules(c.text, false, config), c.ok) << "rules '" << c.text << "'";
    EXPECT_EQ(config.rules.size(), c.rules) << "rules '" << c.text << "'";
  }
  DirectionConfig kept;
  ASSERT_TRUE(ParseSmartRules("Dbob@Example.com", true, kept));
  EXPECT_EQ(kept.rules[0].text, "bob@Example.com");
}

TEST(CheckTheSmartRule, Matching) {
  // The star may stand for nothing, but the suffix ".net" still has to fit, so the text "net"
  // fails. Without a star the whole text must match, so "example.com" does not cover
  // "mail.example.com".
  struct Case {
    const char *target;
    const char *text;
    bool want;
  } cases[] = {
      {"*.net", "mail.example.net", true},
      {"*.net", "x.NET", true},
      {"*.net", "net", false},
      {"*", "anything.example", true},
      {"*", "", true},
      {"*@example.com", "someone@EXAMPLE.com", true},
      {"*@example.com", "someone@example.com.evil", false},
      // Domains compare without case.
      {"Example.com", "example.com", true},
      {"example.com", "mail.example.com", false},
      {"*xample.com", "example.com", true},
      // The prefix and the suffix never share characters of the text.
      {"ab*ba", "aba", false},
      {"ab*ba", "abba", true},
      {"ab*ba", "ab-x-ba", true},
      // Only the first star is a wildcard.
      {"a*b*c", "axb*c", true},
      {"a*b*c", "axbyc", false},
      // Addresses: the domain without case, the local part exactly.
      {"bob@Example.COM", "bob@example.com", true},
      {"bob@example.com", "Bob@example.com", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(CheckTheSmartRule(c.target, kActionCompress, c.text), c.want)
        << "rule '" << c.target << "' against '" << c.text << "'";
}

TEST(DetermineActionForThisRecipient, FirstMatchWinsElseDefault) {
  DirectionConfig config;
  config.defaultMode = kActionNoAction;
  ASSERT_TRUE(ParseSmartRules("dcarol@partner.net,c*.net,dpartner.net", false, config));
  struct Case {
    const char *address;
    int want;
  } cases[] = {
      {"carol@partner.net", kActionDecompress}, // the address rule comes first
      {"dave@partner.net", kActionCompress},    // *.net before partner.net
      {"erin@elsewhere.org", kActionNoAction},  // no rule: the default
  };
  for (const Case &c : cases) {
    std::string address = c.address;
    std::string domain = address.substr(address.rfind('@') + 1);
    EXPECT_EQ(DetermineActionForThisRecipient(domain, address, config), c.want)
        << "recipient " << c.address;
  }
}

TEST(MinimumSize, SixtyFourBitsNeverNegative) {
  // Parsing skips a leading blank, stops at the first character after the number that is not a
  // digit, and gives 0 for negative or non-numeric text.
  struct Case {
    const char *text;
    LONGLONG want;
  } cases[] = {{"1", 1},
               {"", 0},
               {"abc", 0},
               {"12kb", 12},
               {"-5", 0},
               {" 7", 7},
               {"2147483648", 2147483648LL}};
  for (const Case &c : cases)
    EXPECT_EQ(ParseMinimumSize(c.text), c.want) << "value '" << c.text << "'";

  DirectionConfig config;
  // The size is in units of 1000 bytes, not 1024: 3000000 gives 3000000000, above the signed
  // 32-bit maximum of 2147483647.
  config.minimumSize = 1;
  EXPECT_EQ(config.minimumBytes(), 1000);
  config.minimumSize = 3000000; // 3 GB: beyond 32 bits
  EXPECT_EQ(config.minimumBytes(), 3000000000LL);
  // The number does not fit in 64 bits, and scaling even the largest LONGLONG by 1000 would
  // overflow, so the check accepts any positive result rather than one exact value.
  config.minimumSize = ParseMinimumSize("99999999999999999999999");
  EXPECT_GT(config.minimumBytes(), 0) << "a huge size must not wrap";
  // Set directly, past the parser that turns negatives into 0, so minimumBytes has to guard
  // against them itself.
  config.minimumSize = -1;
  EXPECT_EQ(config.minimumBytes(), 0);
}

} // namespace
