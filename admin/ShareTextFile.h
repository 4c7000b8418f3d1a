// admin/ShareTextFile.h - the service's text files on the share, as the console's pages read them
//
// The status pages show files the service keeps rewriting or growing on the share
// (compression.log, TaskHistory.log): their last-write time and size without reading
// them, the whole text or the part after a known offset. Paths are the console's own
// (UNC paths on the server's share). Text is shown with "\r\n" line ends, every
// character kept: a line the service has not ended yet is shown as it stands.
// Failures: false (nothing read) when the file is missing or cannot be opened or read;
//   the Win32 error stays the last error.
#pragma once

#include <cstdint>
#include <string>

struct ShareFileState {
  std::uint64_t lastWrite = 0; // FILETIME value
  std::uint64_t size = 0;
};

// The file's last-write time and size, without opening it for data.
bool StatShareFile(const std::string& path, ShareFileState* state);
// The bytes from `offset` to the end, and the offset of the end (bytes); an offset past
// the end reads nothing.
bool ReadShareFileFrom(const std::string& path, std::uint64_t offset, std::string* bytes,
                       std::uint64_t* end);
// "\n" and "\r\n" line ends as "\r\n"; nothing else changes.
std::string WithCrLf(const std::string& text);
