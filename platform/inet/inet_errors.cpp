// platform/inet/inet_errors.cpp - libcurl's result codes as WinINet's error codes
//
// The one table where a libcurl failure becomes the code a WinINet caller formats into
// its messages.

#include "platform/inet/inet_impl.h"

#include "platform/inet/wininet.h"

namespace platform::inet {

DWORD internetErrorFromCurl(CURLcode code) {
  switch (code) {
  case CURLE_OK: return 0;
  case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
  case CURLE_URL_MALFORMAT: return ERROR_INTERNET_INVALID_URL;
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_RESOLVE_HOST: return ERROR_INTERNET_NAME_NOT_RESOLVED;
  case CURLE_COULDNT_CONNECT: return ERROR_INTERNET_CANNOT_CONNECT;
  case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
  case CURLE_ABORTED_BY_CALLBACK: return ERROR_INTERNET_OPERATION_CANCELLED;
  case CURLE_GOT_NOTHING:
  case CURLE_SEND_ERROR: return ERROR_INTERNET_CONNECTION_ABORTED;
  case CURLE_RECV_ERROR: return ERROR_INTERNET_CONNECTION_RESET;
  case CURLE_PEER_FAILED_VERIFICATION: return ERROR_INTERNET_INVALID_CA;
  case CURLE_SSL_CONNECT_ERROR: return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
  case CURLE_WEIRD_SERVER_REPLY:
  case CURLE_PARTIAL_FILE: return ERROR_HTTP_INVALID_SERVER_RESPONSE;
  default: return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

} // namespace platform::inet
