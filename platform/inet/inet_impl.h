// platform/inet/inet_impl.h - the inet area's own pieces: libcurl's codes as WinINet's
//
// Included only from platform/inet.
#pragma once

#include "platform/base/types.h"

#include <curl/curl.h>

namespace platform::inet {

// The WinINet code that stands for libcurl's `code` (ERROR_INTERNET_INTERNAL_ERROR
// when none fits).
DWORD internetErrorFromCurl(CURLcode code);

} // namespace platform::inet
