// platform/hosts/smtp_host/tests/smtp_host_changes_test.cpp - milter messages and their changes
//
// Joining and splitting keep headers (folded ones too) and bodies exactly; the change
// list turns one header list into another with the fewest milter calls, deleting from
// the last occurrence backwards.

#include "platform/hosts/smtp_host/smtp_host_changes.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::hosts::smtp;
using Kind = HeaderChange::Kind;

std::vector<BYTE> bytesOf(std::string_view t) { return std::vector<BYTE>(t.begin(), t.end()); }

TEST(SmtpHostChanges, JoinAndSplitAreInverse) {
  MilterMessage message;
  message.headers = {{"Subject", " folded\n\tsubject"}, {"X-Tight", "value"}, {"To", " b@x"}};
  message.body = bytesOf("line\r\n\r\nlast\r\n");
  std::vector<BYTE> content = joinMessage(message);
  EXPECT_EQ(std::string(content.begin(), content.end()),
            "Subject: folded\r\n\tsubject\r\nX-Tight:value\r\nTo: b@x\r\n\r\nline\r\n\r\nlast\r\n");
  MilterMessage back = splitMessage(content);
  ASSERT_EQ(back.headers.size(), 3u);
  EXPECT_EQ(back.headers[0].value, " folded\n\tsubject");
  EXPECT_EQ(back.headers[1].value, "value");
  EXPECT_EQ(back.body, message.body);
  EXPECT_TRUE(headerChanges(message.headers, back.headers).empty());

  MilterMessage noBody = splitMessage(bytesOf("A: 1\r\nB: 2\r\n"));
  EXPECT_EQ(noBody.headers.size(), 2u);
  EXPECT_TRUE(noBody.body.empty());
}

std::string describe(const std::vector<HeaderChange>& changes) {
  std::string out;
  for (const HeaderChange& c : changes) {
    const char* kind = c.kind == Kind::Change ? "change" : c.kind == Kind::Delete ? "delete" : "add";
    out += std::string(kind) + " " + c.name + "#" + std::to_string(c.index) + "=" + c.value + ";";
  }
  return out;
}

TEST(SmtpHostChanges, TheFewestCallsInASafeOrder) {
  struct Case {
    std::vector<MilterHeader> before, after;
    const char* want;
  } cases[] = {
      {{{"Subject", " a"}}, {{"Subject", " a"}}, ""},
      {{{"Content-Type", " text/plain"}, {"X", " 1"}},
       {{"Content-Type", " multipart/mixed;\n boundary=b"}, {"X", " 1"}},
       "change Content-Type#1= multipart/mixed;\n boundary=b;"},
      {{{"Received", " one"}, {"Received", " two"}, {"Received", " three"}},
       {{"Received", " one"}},
       "delete Received#3=;delete Received#2=;"},
      {{{"A", " 1"}}, {{"A", " 1"}, {"MIME-Version", " 1.0"}, {"a", " 2"}},
       "add MIME-Version#0= 1.0;add a#0= 2;"},
      {{{"content-type", " x/y"}}, {{"Content-Type", " x/y"}}, ""}, // names without case
      {{{"X", " 1"}, {"Y", " 2"}}, {{"Y", " 3"}}, "change Y#1= 3;delete X#1=;"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(headerChanges(c.before, c.after)), c.want);
}

} // namespace
