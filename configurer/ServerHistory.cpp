// configurer/ServerHistory.cpp - the history of locations

#include "configurer/ServerHistory.h"

#include "platform/base/string_util.h"
#include "platform/win/app.h"

#include <algorithm>

namespace {

// Keeps a newest-first list as numbered profile values. ReadServerHistory collects them from 1 up
// to the first gap, so AddToServerHistory rewrites the whole list from 1 without gaps and then
// deletes what lies beyond it.
std::string valueName(int number) { return kServerHistoryValue + std::to_string(number); }

} // namespace

std::vector<std::string> ReadServerHistory(CWinApp &app) {
  std::vector<std::string> entries;
  for (int number = 1;; ++number) {
    std::string entry = app.GetProfileStringA(kServerHistorySection, valueName(number).c_str(), "");
    if (entry.empty())
      return entries;
    entries.push_back(std::move(entry));
  }
}

void AddToServerHistory(CWinApp &app, const std::string &entry) {
  std::vector<std::string> entries = ReadServerHistory(app);
  auto same = std::find_if(entries.begin(), entries.end(),
                           [&](const std::string &old) { return platform::iequals(old, entry); });
  // The old spelling is dropped, and the new one goes to the top.
  if (same != entries.end())
    entries.erase(same);
  entries.insert(entries.begin(), entry);
  if (entries.size() > kServerHistoryLimit)
    entries.resize(kServerHistoryLimit);
  int number = 1;
  for (const std::string &kept : entries)
    app.WriteProfileString(kServerHistorySection, valueName(number++).c_str(), kept.c_str());
  // number is now one past the last entry written, 11 for a full list. Writing null deletes a
  // value; leftovers here would be read back as part of the list.
  for (; number <= kServerHistoryDeleteLimit; ++number) {
    const std::string name = valueName(number);
    if (app.GetProfileStringA(kServerHistorySection, name.c_str(), "").empty())
      break;
    app.WriteProfileString(kServerHistorySection, name.c_str(), nullptr);
  }
}
