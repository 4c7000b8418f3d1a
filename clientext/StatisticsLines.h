// clientext/StatisticsLines.h - the lines of the send road's statistics file
//
// One "A" line per attachment handled and one "M" line per message, fields separated by
// commas. Every field is quoted ("..." with an inner quote doubled), so a name holding
// a comma or a quote cannot shift the columns, and control characters (CR, LF, tab ...)
// become blanks, so one record is always one line. The same lines, prefixed "STATS,",
// go to the trace.
// Failures: none (pure formatting).
// Security: attachment names come from mail and users; quoting keeps them one field.
#pragma once

#include "platform/base/types.h"

#include <string>
#include <string_view>

struct AttachmentStatisticsLine {
  std::string time;      // "%d-%b-%y %H:%M:%S" of the start of the message's processing
  std::string searchKey; // the message's PR_SEARCH_KEY as hex text
  LONGLONG sizeBefore = 0;
  LONGLONG sizeAfter = 0;
  std::string nameBefore;
  std::string nameAfter;
  std::string reason;
};

struct MessageStatisticsLine {
  std::string time;
  std::string searchKey;
  LONGLONG sizeBefore = 0;
  LONGLONG sizeAfter = 0;
  int attachments = 0;
  int recipients = 0;
  std::string smartText;
};

// One field as written: quoted, inner quotes doubled, control characters as blanks.
std::string QuoteStatisticsField(std::string_view text);
// The lines, each ending with a newline.
std::string FormatStatisticsLine(const AttachmentStatisticsLine &line);
std::string FormatStatisticsLine(const MessageStatisticsLine &line);
