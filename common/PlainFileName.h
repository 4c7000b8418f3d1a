// common/PlainFileName.h - names from web pages that may name a file, and archive names
//
// The web pieces take file names from pages and uploads. IsPlainFileName tells a name
// that can only name a file inside the folder it is joined to; ZipNameFor gives the
// name an attachment or upload takes once it is zipped.
// Security: separators, ".", "..", ":", NUL and control characters are refused, and so
//   is a name over kMaxPlainNameLength bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t kMaxPlainNameLength = 255;

// True for a name that can only name a file in the folder it is joined to.
bool IsPlainFileName(std::string_view name);

// name with everything after its last "." replaced by "ZIP", or ".ZIP" appended.
std::string ZipNameFor(const std::string& name);
