// server/ReportFiles.h - the texts and column descriptions of the Audit report files
//
// The data collection writes comma-separated report files that a text database driver
// reads: text columns in double quotes with every quote inside doubled, dates as
// DD-MON-YY HH:MM:SS in local time with English month abbreviations, and beside the
// files a schema.ini with one section per file that tells the driver their format.
// Failures: WriteSchemaIni answers false when the profile writer could not write a key.
#pragma once

#include "platform/base/time.h"

#include <string>
#include <string_view>

inline constexpr const char* kSchemaIniFileName = "schema.ini";
inline constexpr const char* kDateTimeFormatKey = "DateTimeFormat";
inline constexpr const char* kDateTimeFormatValue = "\"dd-mmm-yy hh:nn:ss\"";
inline constexpr const char* kFormatKey = "Format";
inline constexpr const char* kFormatValue = "CSVDelimited";
inline constexpr const char* kDecimalSymbolKey = "DecimalSymbol";
inline constexpr const char* kDecimalSymbolValue = "\".\"";
// The time part of the report's date columns.
inline constexpr const char* kReportTimeSuffix = " %H:%M:%S";

// `text` with every double quote doubled.
std::string EscapeCsvText(std::string_view text);
// `text` escaped and enclosed in double quotes: one text column.
std::string CsvTextColumn(std::string_view text);

// "%d-" + the upper-case month abbreviation + "-%y" + `suffix` (strftime conversions),
// formatted with the local broken-down time `local`: "05-DEC-08" or, with
// kReportTimeSuffix, "05-DEC-08 14:03:07".
std::string FormatReportDate(const SYSTEMTIME& local, const char* suffix);

// Writes the three keys of the section named after the report file into schema.ini of
// the file's folder ('\' or '/' separates the folder). False when a key could not be
// written, or the path names no folder.
bool WriteSchemaIni(const std::string& reportPath);
