// platform/win/string_resource.cpp - per-module string tables

#include "platform/win/string_resource.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace platform::win {
namespace {

// Guarded by mutex; filled at start-up, read afterwards.
struct StringTables {
  std::mutex mutex;
  std::map<std::pair<HINSTANCE, UINT>, std::string> texts;
};

StringTables& tables() {
  static StringTables* instance = new StringTables;
  return *instance;
}

} // namespace

void registerStrings(HINSTANCE module, const std::vector<std::pair<UINT, std::string>>& entries) {
  StringTables& t = tables();
  std::lock_guard lock(t.mutex);
  for (const auto& [id, text] : entries)
    t.texts[{module, id}] = text;
}

bool findString(HINSTANCE module, UINT id, std::string& text) {
  StringTables& t = tables();
  std::lock_guard lock(t.mutex);
  auto it = t.texts.find({module, id});
  if (it == t.texts.end())
    return false;
  text = it->second;
  return true;
}

} // namespace platform::win

int LoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string text;
  if (!platform::win::findString(module, id, text)) {
    buffer[0] = '\0';
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

HINSTANCE AfxGetResourceHandle() { return nullptr; }
