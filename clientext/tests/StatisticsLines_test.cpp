// clientext/tests/StatisticsLines_test.cpp - quoted statistics lines, the rogue rule
//
// Names holding commas, quotes and CR/LF stay one field of one line; the data-less
// attachment rule by setting and row, each deletion traced.

#include "clientext/StatisticsLines.h"

#include "clientext/RogueAttachments.h"

#include "common/tests/mapi_fixture.h"

#include <gtest/gtest.h>

namespace {

// Quotes inside a field are doubled, and CR and LF each become a space, so "evil\r\nA" turns into
// "evil", two spaces and "A". Were the line break kept, the rest of that name would start a line
// of its own and could pass for another "A" record.
TEST(StatisticsLinesTest, EveryFieldIsQuotedAndOneRecordIsOneLine) {
  AttachmentStatisticsLine a;
  a.time = "15-Dec-26 10:11:12";
  a.searchKey = "00ff";
  a.sizeBefore = 102400;
  a.sizeAfter = 2048;
  a.nameBefore = "Q3, \"final\".doc";
  a.nameAfter = "evil\r\nA,forged.ZIP";
  a.reason = "FromDialog-201";
  EXPECT_EQ(FormatStatisticsLine(a),
            "\"A\",\"15-Dec-26 10:11:12\",\"00ff\",\"102400\",\"2048\",\"0\",\"0\","
            "\"Q3, \"\"final\"\".doc\",\"evil  A,forged.ZIP\",\"FromDialog-201\"\n");
  MessageStatisticsLine m;
  m.time = a.time;
  m.searchKey = "00ff";
  m.sizeBefore = 110000;
  m.sizeAfter = 9000;
  m.attachments = 1;
  m.recipients = 3;
  m.smartText = "NotSmart";
  EXPECT_EQ(FormatStatisticsLine(m), "\"M\",\"15-Dec-26 10:11:12\",\"00ff\",\"110000\",\"9000\","
                                     "\"1\",\"3\",\"%\",\"%\",\"NotSmart\"\n");
}

class RogueAttachmentsTest : public MapiFixture {};

TEST_F(RogueAttachmentsTest, TheSettingAndTheRowDecideAndADeletionIsTraced) {
  struct Case {
    int setting;
    ULONG row;
    RogueAction want;
  };
  // With setting 0 the row decides: row 0 stays and row 2 goes. Setting 2 leaves the attachment on
  // both rows tried, while 1, 3 and -1 delete it, 1 and 3 even on row 0.
  const std::vector<Case> cases = {
      {0, 0, RogueAction::Leave},   {0, 2, RogueAction::Delete}, {1, 0, RogueAction::Delete},
      {2, 0, RogueAction::Leave},   {2, 5, RogueAction::Leave},  {3, 0, RogueAction::Delete},
      {-1, 1, RogueAction::Delete},
  };
  for (const Case &c : cases) {
    // Drops what was traced so far, so the second call returns this case's lines alone.
    newTrace();
    EXPECT_EQ(DecideRogueAttachment(c.setting, c.row), c.want) << c.setting << " row " << c.row;
    std::string traced = newTrace();
    bool deleted = traced.find("Deleting attachment without data in row " +
                               std::to_string(c.row)) != std::string::npos;
    // Checked in both directions: a deletion must be traced with its row, and an attachment left
    // alone must not be reported as deleted.
    EXPECT_EQ(deleted, c.want == RogueAction::Delete) << traced;
  }
}

} // namespace
