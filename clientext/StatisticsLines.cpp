// clientext/StatisticsLines.cpp - quoted statistics lines

#include "clientext/StatisticsLines.h"

#include <initializer_list>

namespace {

// Builds statistics records as single lines of quoted, comma-separated fields. Both
// FormatStatisticsLine overloads list their fields in column order and pass them here, where
// QuoteStatisticsField treats each one.
std::string joined(std::initializer_list<std::string> fields) {
  std::string line;
  for (const std::string &field : fields) {
    // Works as a test for the first field because even an empty field is written as two quotes.
    if (!line.empty())
      line += ',';
    line += QuoteStatisticsField(field);
  }
  line += '\n';
  return line;
}

} // namespace

std::string QuoteStatisticsField(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up are not taken for control characters where char is
    // signed.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F)
      quoted += ' ';
    else if (c == '"')
      quoted += "\"\"";
    else
      quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string FormatStatisticsLine(const AttachmentStatisticsLine &line) {
  return joined({"A", line.time, line.searchKey, std::to_string(line.sizeBefore),
                 std::to_string(line.sizeAfter), "0", "0", line.nameBefore, line.nameAfter,
                 line.reason});
}

// Keeps the ten columns of the attachment line, with "%" in the two name columns.
std::string FormatStatisticsLine(const MessageStatisticsLine &line) {
  return joined({"M", line.time, line.searchKey, std::to_string(line.sizeBefore),
                 std::to_string(line.sizeAfter), std::to_string(line.attachments),
                 std::to_string(line.recipients), "%", "%", line.smartText});
}
