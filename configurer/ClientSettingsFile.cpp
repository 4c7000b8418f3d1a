// configurer/ClientSettingsFile.cpp - the read pass, the write pass and validation

#include "configurer/ClientSettingsFile.h"

#include "configurer/ConfigurerIds.h"
#include "configurer/ConfigurerText.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/profile.h"

#include <vector>

namespace {

constexpr char kTraceReadFailed[] = "ReadConfigFile cannot read '%s', error %d";
constexpr char kTraceWriteFailed[] = "WriteConfigFile failed writing %s to '%s', error %d";
// The first read's buffer; a value that fills it is read again in a larger one.
constexpr DWORD kFirstReadChars = 256;

bool isDigits(const std::string &text) {
  for (char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// The whole value of `key`: the profile call cuts a value to its buffer, so a value
// that fills the buffer is read again in one twice the size.
std::string readWhole(const char *key, const std::string &path) {
  std::vector<char> buffer(kFirstReadChars);
  for (;;) {
    DWORD copied = GetPrivateProfileStringA(kSettingsSection, key, kAbsentSentinel, buffer.data(),
                                            static_cast<DWORD>(buffer.size()), path.c_str());
    if (copied + 1 < buffer.size())
      return std::string(buffer.data(), copied);
    buffer.resize(buffer.size() * 2);
  }
}

} // namespace

void ClearOptions(ConfigurationOptions &options) {
  for (OptionState &state : options)
    state = OptionState{};
}

DWORD ReadConfigFile(const std::string &path, ConfigurationOptions &options) {
  // Only a file that is not there reads as empty; one that is there must be readable.
  platform::win::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      Trace(1, kTraceReadFailed, path.c_str(), static_cast<int>(err));
      return err;
    }
    ClearOptions(options);
    return ERROR_SUCCESS;
  }
  file.reset();
  ConfigurationOptions read;
  for (std::size_t row = 0; row < kOptionRowCount; ++row) {
    if (IsHiddenRow(row))
      continue;
    std::string value = readWhole(kOptionRows[row].key, path);
    if (value == kAbsentSentinel)
      continue;
    read[row].present = true;
    read[row].value = std::move(value);
  }
  options = std::move(read);
  return ERROR_SUCCESS;
}

bool WriteConfigFile(const std::string &path, const ConfigurationOptions &options, bool allRows) {
  for (std::size_t row = 0; row < kOptionRowCount; ++row) {
    if (IsHiddenRow(row) || (!allRows && !IsWrittenOnEverySave(row)))
      continue;
    const OptionState &state = options[row];
    // An absent row is written without a value: that deletes its key.
    if (WritePrivateProfileStringA(kSettingsSection, kOptionRows[row].key,
                                   state.present ? state.value.c_str() : nullptr, path.c_str()))
      continue;
    DWORD err = GetLastError();
    Trace(1, kTraceWriteFailed, kOptionRows[row].key, path.c_str(), static_cast<int>(err));
    if (err == ERROR_ACCESS_DENIED)
      ShowConfigurerMessage(ConfigurerTextWith(IDS_WRITE_READ_ONLY, path));
    else
      ShowConfigurerMessage(ConfigurerTextWith(IDS_WRITE_ERROR, path, static_cast<int>(err)));
    return false;
  }
  return true;
}

bool ValidateOptions(const ConfigurationOptions &options) {
  for (std::size_t row = 0; row < kOptionRowCount; ++row) {
    if (!IsNumberRow(row) || !options[row].present)
      continue;
    if (options[row].value.empty()) {
      ShowConfigurerMessage(ConfigurerTextWith(IDS_NUMBER_BLANK, kOptionRows[row].key));
      return false;
    }
    if (!isDigits(options[row].value)) {
      ShowConfigurerMessage(ConfigurerTextWith(IDS_NUMBER_NOT_NUMERIC, kOptionRows[row].key));
      return false;
    }
  }
  if (options[kSmartAddressTypesRow].present && options[kSmart1Row].present)
    ShowConfigurerMessage(ConfigurerText(IDS_SMART_BOTH));
  return true;
}
