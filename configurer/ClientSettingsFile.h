// configurer/ClientSettingsFile.h - reading, validating and writing the central settings file
//
// The configurer's side of CompDB.qarv: one pass over the option table reads each
// listed row's key from [Settings] (present, possibly empty, or absent), validation
// checks the present number rows before any write or export, and the write pass puts
// every present row's value and deletes the key of every absent row, over all rows or
// only the rows written on every save. Keys the table does not know stay as they are.
// Departing from the original, which read a missing, a locked and an unreadable file
// alike as "all rows absent" and then saved that over the real file: only a missing
// file reads as empty; a file that exists but cannot be read is refused. Values are
// read whole (the original cut them at 199 characters and wrote them back cut).
// Failures: ReadConfigFile returns the Win32 error that kept an existing file from
//   being read (the options are then untouched); WriteConfigFile shows 404 (access
//   denied) or 405 (any other error, with its code), stops at the failing key and
//   returns false; ValidateOptions shows 416/417 and returns false, or 418 and goes on.
#pragma once

#include "configurer/OptionTable.h"

#include "platform/base/types.h"

#include <string>

// A value no real setting takes: what a key that is absent reads as.
inline constexpr char kAbsentSentinel[] = "qxzvjkwqpzmxlqvbnkqzjxwvplmqzkx";
static_assert(sizeof kAbsentSentinel == 32, "31 lower-case letters");

// Reads every listed row of the file at `path` into `options`. A missing file gives
// every row absent. ERROR_SUCCESS, or the error of an existing file that cannot be read.
DWORD ReadConfigFile(const std::string &path, ConfigurationOptions &options);

// Writes the rows (all, or only those written on every save) into `path`.
bool WriteConfigFile(const std::string &path, const ConfigurationOptions &options, bool allRows);

// Checks the present number rows (non-empty, decimal digits only), then warns when
// both SmartAddressTypes and Smart1 are present. False when a row failed.
bool ValidateOptions(const ConfigurationOptions &options);

// Every row absent with an empty value.
void ClearOptions(ConfigurationOptions &options);
