// platform/inet/wininet.h - the WinINet HTTP client calls, over libcurl
//
// A session (InternetOpenA) holds the agent name and the proxy rule; a connection
// (InternetConnectA) names a server and port; a request (HttpOpenRequestA) names the
// verb, object and version and takes added header lines. HttpSendRequestExA starts a
// request whose body follows by InternetWriteFile and is ended by HttpEndRequestA;
// InternetOpenUrlA sends a GET at once. The response's status is read by HttpQueryInfoA
// and its body by InternetReadFile. Windows rules kept:
// - Nothing connects before the request is sent; connection failures come from
//   HttpSendRequestExA / InternetOpenUrlA. A response of any status is a response: a 404
//   or a 500 is read like a 200 (the caller asks for the status).
// - The request's body length is declared when it starts (dwBufferTotal) and the
//   writes must give exactly that many bytes; HttpEndRequestA fails
//   (ERROR_INTERNET_INCORRECT_HANDLE_STATE) when they fell short.
// - HttpEndRequestA answers ERROR_INTERNET_FORCE_RETRY when the server dropped the
//   connection without answering (a stale kept connection): the caller sends the same
//   request again with HttpSendRequestExA.
// - InternetGetLastResponseInfoA gives the calling thread's last failure text from the
//   server side (curl's description) and 0 as its number.
// - Cookies: one store per process, shared by every session, as WinINet's store is
//   shared by the user's programs; InternetSetCookieA adds to it.
// Not as Windows: no cache, no automatic proxy: INTERNET_OPEN_TYPE_DIRECT and
// PRECONFIG use no proxy (nor the environment's), INTERNET_OPEN_TYPE_PROXY the one
// named. Redirects are not followed (the 3xx status is the response). Only http and
// https. TLS is always verified, against the system's store and the files given to
// platform::inet::addTrustedCertificates.
// Beneath: libcurl (easy handles and a share handle for cookies and TLS sessions); each
//   sent request runs on a transfer thread of its own that the calls feed and drain
//   through bounded buffers, so a body of any size streams through.
// Failures: FALSE / NULL with the last error: ERROR_INVALID_HANDLE,
//   ERROR_INVALID_PARAMETER, ERROR_INSUFFICIENT_BUFFER, and the ERROR_INTERNET_* codes
//   below that stand for libcurl's (inet_errors.cpp keeps the table).
// Security: every wait is bounded: connecting 30 s; a transfer that moves no byte for
//   60 s ends with ERROR_INTERNET_TIMEOUT.
#pragma once

#include "platform/base/types.h"

#include <string>

using HINTERNET = void *;
using INTERNET_PORT = WORD;

#define INTERNET_OPEN_TYPE_PRECONFIG 0u
#define INTERNET_OPEN_TYPE_DIRECT 1u
#define INTERNET_OPEN_TYPE_PROXY 3u

#define INTERNET_SERVICE_HTTP 3u
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443

#define INTERNET_FLAG_RELOAD 0x80000000u
#define INTERNET_FLAG_NO_CACHE_WRITE 0x04000000u
#define INTERNET_FLAG_SECURE 0x00800000u
#define INTERNET_FLAG_KEEP_CONNECTION 0x00400000u

#define HTTP_ADDREQ_FLAG_ADD 0x20000000u
#define HTTP_ADDREQ_FLAG_REPLACE 0x80000000u

#define HSR_INITIATE 0x00000008u

#define HTTP_QUERY_STATUS_CODE 19u
#define HTTP_QUERY_STATUS_TEXT 20u
#define HTTP_QUERY_FLAG_NUMBER 0x20000000u

#define ERROR_INTERNET_TIMEOUT 12002L
#define ERROR_INTERNET_INTERNAL_ERROR 12004L
#define ERROR_INTERNET_INVALID_URL 12005L
#define ERROR_INTERNET_UNRECOGNIZED_SCHEME 12006L
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007L
#define ERROR_INTERNET_OPERATION_CANCELLED 12017L
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018L
#define ERROR_INTERNET_INCORRECT_HANDLE_STATE 12019L
#define ERROR_INTERNET_CANNOT_CONNECT 12029L
#define ERROR_INTERNET_CONNECTION_ABORTED 12030L
#define ERROR_INTERNET_CONNECTION_RESET 12031L
#define ERROR_INTERNET_FORCE_RETRY 12032L
#define ERROR_INTERNET_INVALID_CA 12045L
#define ERROR_INTERNET_SECURITY_CHANNEL_ERROR 12157L
#define ERROR_HTTP_INVALID_SERVER_RESPONSE 12152L

struct INTERNET_BUFFERSA {
  DWORD dwStructSize;
  INTERNET_BUFFERSA *Next;
  LPCSTR lpcszHeader;
  DWORD dwHeadersLength;
  DWORD dwHeadersTotal;
  LPVOID lpvBuffer;
  DWORD dwBufferLength;
  DWORD dwBufferTotal; // the body's length
  DWORD dwOffsetLow;
  DWORD dwOffsetHigh;
};
using LPINTERNET_BUFFERSA = INTERNET_BUFFERSA *;

HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass,
                        DWORD flags);
// user and password are kept for nothing (no server of ours asks for them).
HINTERNET InternetConnectA(HINTERNET session, LPCSTR serverName, INTERNET_PORT port, LPCSTR user,
                           LPCSTR password, DWORD service, DWORD flags, DWORD_PTR context);
// version: "HTTP/1.0" or "HTTP/1.1" (null or empty: 1.1). referrer: sent when not empty.
// acceptTypes: a null-ended list, sent as one Accept line. INTERNET_FLAG_SECURE: https.
HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR objectName, LPCSTR version,
                           LPCSTR referrer, LPCSTR *acceptTypes, DWORD flags, DWORD_PTR context);
// Lines ended by "\r\n" (the last may lack it); length -1: up to the NUL. A line of a
// header the request has already replaces it (with HTTP_ADDREQ_FLAG_REPLACE) or is
// added beside it.
BOOL HttpAddRequestHeadersA(HINTERNET request, LPCSTR headers, DWORD headersLength,
                            DWORD modifiers);
// Starts the request with its body length (buffersIn->dwBufferTotal, 0 without buffers);
// returns once the server is connected. Called again after an end, sends the request
// anew.
BOOL HttpSendRequestExA(HINTERNET request, LPINTERNET_BUFFERSA buffersIn,
                        LPINTERNET_BUFFERSA buffersOut, DWORD flags, DWORD_PTR context);
// Writes body bytes of a started request; blocks while the transfer is behind.
BOOL InternetWriteFile(HINTERNET file, LPCVOID buffer, DWORD length, LPDWORD written);
// Ends the body and waits for the response's status line and headers.
BOOL HttpEndRequestA(HINTERNET request, LPINTERNET_BUFFERSA buffersOut, DWORD flags,
                     DWORD_PTR context);
// A GET of the absolute http or https URL; returns once the response's headers came.
// headers: extra lines as HttpAddRequestHeadersA takes them (may be null).
HINTERNET InternetOpenUrlA(HINTERNET session, LPCSTR url, LPCSTR headers, DWORD headersLength,
                           DWORD flags, DWORD_PTR context);
// Reads up to `length` body bytes; *read 0 with TRUE at the end of the body.
BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD length, LPDWORD read);
// HTTP_QUERY_STATUS_CODE (with HTTP_QUERY_FLAG_NUMBER: a DWORD, else its digits) or
// HTTP_QUERY_STATUS_TEXT of a response. *length: the buffer's size in, the bytes
// written (without the NUL) out; too small: ERROR_INSUFFICIENT_BUFFER, *length the
// size needed. No response yet: ERROR_INTERNET_INCORRECT_HANDLE_STATE.
BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD length,
                    LPDWORD index);
// The calling thread's last failure text (truncated to the buffer, NUL-ended).
BOOL InternetGetLastResponseInfoA(LPDWORD error, LPSTR buffer, LPDWORD length);
// Closes a session, connection or request (a request's transfer is stopped first).
// Handles made from a session stay usable after it is closed, as on Windows.
BOOL InternetCloseHandle(HINTERNET handle);
// Adds the cookie `name`=`data` (or `data` as "name=value", when name is null) for the
// URL's host and path; "secure" when the URL is https.
BOOL InternetSetCookieA(LPCSTR url, LPCSTR cookieName, LPCSTR cookieData);

namespace platform::inet {

// Owner of one HINTERNET: closes it when it goes.
class InternetHandle {
public:
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(const InternetHandle &) = delete;
  InternetHandle &operator=(const InternetHandle &) = delete;
  ~InternetHandle() {
    if (handle_)
      InternetCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }
  operator HINTERNET() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

private:
  HINTERNET handle_ = nullptr;
};

// Adds a file of PEM certificates that every TLS connection of the process trusts
// besides the system's store (a browser's own trust settings). Thread-safe.
void addTrustedCertificates(const std::string &pemFile);

} // namespace platform::inet
