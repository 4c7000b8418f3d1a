// server/ReportFiles.cpp - CSV text columns, report dates and schema.ini

#include "server/ReportFiles.h"

#include "platform/win/profile.h"

#include <ctime>

namespace {

// Builds the pieces of a CSV report: quoted text columns, dates, and the schema.ini section
// describing the file. The text helpers are pure functions; only the schema writer touches the
// disk. Month names come from this fixed table, so they do not follow the C locale as strftime's
// own would.
constexpr const char* kMonthAbbreviations[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                               "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

} // namespace

std::string EscapeCsvText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    escaped += c;
    if (c == '"')
      escaped += '"';
  }
  return escaped;
}

std::string CsvTextColumn(std::string_view text) { return '"' + EscapeCsvText(text) + '"'; }

std::string FormatReportDate(const SYSTEMTIME& local, const char* suffix) {
  // A month outside 1 to 12 yields no abbreviation instead of reading past the table.
  const char* month =
      local.wMonth >= 1 && local.wMonth <= 12 ? kMonthAbbreviations[local.wMonth - 1] : "";
  std::string pattern = std::string("%d-") + month + "-%y" + suffix;
  std::tm broken{};
  // std::tm counts years from 1900 and months from 0: December 2008 becomes 108 and 11.
  broken.tm_year = local.wYear - 1900;
  broken.tm_mon = local.wMonth - 1;
  broken.tm_mday = local.wDay;
  broken.tm_hour = local.wHour;
  broken.tm_min = local.wMinute;
  broken.tm_sec = local.wSecond;
  broken.tm_wday = local.wDayOfWeek;
  char text[128];
  // Text that does not fit gives length 0, hence an empty string.
  size_t length = std::strftime(text, sizeof text, pattern.c_str(), &broken);
  return std::string(text, length);
}

bool WriteSchemaIni(const std::string& reportPath) {
  size_t slash = reportPath.find_last_of("\\/");
  if (slash == std::string::npos)
    return false;
  const std::string schema = reportPath.substr(0, slash) + "\\" + kSchemaIniFileName;
  const std::string section = reportPath.substr(slash + 1);
  bool written = true;
  // The write stands before `&& written`, so one failed key does not keep the later ones from
  // being tried.
  for (auto [key, value] : {std::pair{kDateTimeFormatKey, kDateTimeFormatValue},
                            {kFormatKey, kFormatValue},
                            {kDecimalSymbolKey, kDecimalSymbolValue}})
    written = WritePrivateProfileStringA(section.c_str(), key, value, schema.c_str()) && written;
  return written;
}
