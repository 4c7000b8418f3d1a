// configurer/ServerHistory.h - the recently used locations in the application profile
//
// Section `ServerHistory`, values "server1", "server2", ... (read up to the first
// missing or empty one), each a kind letter, a blank and the location text: "E <server>",
// "L <file>", "M <post office>". Newest first, no two equal without regard to case, at
// most ten.
// Failures: none reported; a write the profile refuses leaves the history as it was.
#pragma once

#include <string>
#include <vector>

class CWinApp;

inline constexpr char kServerHistorySection[] = "ServerHistory";
inline constexpr char kServerHistoryValue[] = "server";
inline constexpr std::size_t kServerHistoryLimit = 10;
// How far the values after the last kept one are deleted.
inline constexpr int kServerHistoryDeleteLimit = 500;

std::vector<std::string> ReadServerHistory(CWinApp &app);
// Puts `entry` first, removing an equal one (without case) and those past the limit.
void AddToServerHistory(CWinApp &app, const std::string &entry);
