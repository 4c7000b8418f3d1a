// clientext/ClientExtUiStrings.h - the built-in texts of the extension's windows
//
// The English texts of the compression-mode window, the Insert File watcher's titles
// and the batch-compression messages, added to the library's built-in string table
// beside the entry objects' texts (ClientExtStrings.h) and read the same way.
// Failures: none; a language catalogue that lacks a text leaves the built-in one.
#pragma once

#include "platform/base/types.h"

inline constexpr UINT IDS_COMPRESSION_OPTIONS = 200;
inline constexpr UINT IDS_MODE_ZIP = 201;
inline constexpr UINT IDS_MODE_EXE = 202;
inline constexpr UINT IDS_MODE_NONE = 203;
inline constexpr UINT IDS_MODE_SMART = 204;
inline constexpr UINT IDS_INSERT_FILE_TITLE = 300;
inline constexpr UINT IDS_INSERT_FILE_TITLE_FR = 304;
inline constexpr UINT IDS_INSERT_FILE_TITLE_DE = 306;
inline constexpr UINT IDS_WORD_TITLE_FIRST = 2213; // 2213-2215, 2217-2219
inline constexpr UINT IDS_WORD_TITLE_LAST = 2219;

// Adds the texts above to the built-in table (nullptr's). Idempotent; takes the table's lock.
void RegisterClientExtUiStrings();
