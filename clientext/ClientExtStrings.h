// clientext/ClientExtStrings.h - the extension's built-in user texts and their lookup
//
// The built-in English string table of PlimClientExt (the texts of the entry objects
// and of start-up), registered as the library's own table at start-up, and
// `LoadClientExtString`, which reads a text from the resource module chosen at start-up
// (a language catalogue when one was loaded, else the built-in table).
// Failures: a missing text reads as empty.
#pragma once

#include "platform/base/types.h"

#include <string>
#include <utility>
#include <vector>

inline constexpr UINT IDS_BANNED_VIEWING = 299;
inline constexpr UINT IDS_DECOMPRESSION_PROBLEM = 305;
inline constexpr UINT IDS_SMART_RESET = 312;
inline constexpr UINT IDS_UNCOMPRESSED_LIMIT_M = 316;
inline constexpr UINT IDS_UNCOMPRESSED_LIMIT_K = 317;
inline constexpr UINT IDS_COMPRESSED_LIMIT_M = 318;
inline constexpr UINT IDS_COMPRESSED_LIMIT_K = 319;
inline constexpr UINT IDS_ALREADY_DECOMPRESSED = 360;
inline constexpr UINT IDS_COMPRESSED_SUFFIX = 362;
inline constexpr UINT IDS_MOVED_ATTACHMENT = 370;
inline constexpr UINT IDS_RESTART_CLIENT = 404;
inline constexpr UINT IDS_TWO_ENCRYPTION_PRODUCTS = 405;
inline constexpr UINT IDS_NO_HELP = 700;
inline constexpr UINT IDS_BATCH_OPTION_RESTART = 706;
inline constexpr UINT IDS_BATCH_MENU_ITEM = 719;
inline constexpr UINT IDS_BATCH_STATUS_TEXT = 720;
inline constexpr UINT IDS_BATCH_DISABLED = 721;
inline constexpr UINT IDS_REGISTRY_UPDATE_FAILED = 901;

// The built-in table (English).
const std::vector<std::pair<UINT, std::string>>& ClientExtBuiltInStrings();

// Makes the built-in table the library's own string table (nullptr's). Idempotent.
void RegisterClientExtStrings();

// The text of `id` from the current resource module (see ClientExtApp.h), else "".
std::string LoadClientExtString(UINT id);
