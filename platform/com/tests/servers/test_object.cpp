// platform/com/tests/servers/test_object.cpp - ITestServer for the test servers

#include "platform/com/tests/servers/test_object.h"

#include "platform/base/win_error.h"
#include "platform/com/safearray.h"
#include "platform/com/security.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace comtest {
namespace {
// Implements the test object, whose methods mostly echo or transform their arguments so that a
// test can compare both ends of a call. Most methods first add to one atomic counter shared by all
// objects in the process, which lets a test see through one object whether a call reached another.
// The methods about the caller ask COM for the identity or level of the call being served, so they
// depend on running on that call's thread.
std::atomic<LONG> gCalls{0};
void count() { gCalls.fetch_add(1); }
} // namespace

LONG callsServed() { return gCalls.load(); }

namespace {
HRESULT createFile(BSTR path) {
  std::string name = platform::com::Bstr(platform::com::bstrView(path)).toUtf8();
  // O_EXCL makes an existing file an error, so the owner a test finds is the identity that created
  // it in this call. EACCES becomes E_ACCESSDENIED (0x80070005); any other failure is reported as
  // ERROR_CANNOT_MAKE.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return HRESULT_FROM_WIN32(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANNOT_MAKE);
  ::close(fd);
  return S_OK;
}
} // namespace

STDMETHODIMP TestServerObject::EchoText(BSTR text, BSTR *result) {
  count();
  return platform::com::Bstr(platform::com::bstrView(text)).copyTo(result);
}

// Adds as unsigned, so overflow wraps instead of being undefined: 2147483647 + 1 gives
// -2147483648.
STDMETHODIMP TestServerObject::AddNumbers(LONG a, LONG b, LONG *sum) {
  count();
  *sum = static_cast<LONG>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
  return S_OK;
}

STDMETHODIMP TestServerObject::Negate(VARIANT_BOOL value, VARIANT_BOOL *result) {
  count();
  *result = value ? VARIANT_FALSE : VARIANT_TRUE;
  return S_OK;
}

STDMETHODIMP TestServerObject::EchoBytes(VARIANT data, VARIANT *result) {
  count();
  // Follows a by-reference argument to its value, so the result is a copy that does not point into
  // the caller's data.
  return VariantCopyInd(result, &data);
}

STDMETHODIMP TestServerObject::get_CallerName(BSTR *name) {
  count();
  RPC_AUTHZ_HANDLE privileges = nullptr;
  // The privileges handle is used as the caller's name, a wide string; it is copied because the
  // result must be a BSTR that the receiver can free.
  HRESULT hr =
      CoQueryClientBlanket(nullptr, nullptr, nullptr, nullptr, nullptr, &privileges, nullptr);
  if (FAILED(hr))
    return hr;
  *name = SysAllocString(static_cast<const OLECHAR *>(privileges));
  return *name ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP TestServerObject::get_ProcessId(LONG *pid) {
  count();
  *pid = static_cast<LONG>(::getpid());
  return S_OK;
}

STDMETHODIMP TestServerObject::Nothing() { return S_OK; }

STDMETHODIMP TestServerObject::AppendBytes(VARIANT data, VARIANT extra) {
  count();
  // data is a reference to the caller's byte array, as form data is passed.
  if (data.vt != (VT_BYREF | VT_VARIANT) || data.pvarVal->vt != (VT_ARRAY | VT_UI1))
    return E_FAIL;
  auto more = platform::com::bytesOfVariant(extra);
  if (!more)
    return E_FAIL;
  SAFEARRAY *array = data.pvarVal->parray;
  ULONG old = platform::com::safeArrayElementCount(array);
  // Grows the caller's own array in place and keeps its lower bound. With 3 bytes present and 2 to
  // add, the new size is 5 and the copy below starts at offset 3.
  SAFEARRAYBOUND bound{old + static_cast<ULONG>(more->size()), array->rgsabound[0].lLbound};
  HRESULT hr = SafeArrayRedim(array, &bound);
  if (FAILED(hr))
    return hr;
  platform::com::SafeArrayAccess access(array);
  if (FAILED(access.result()))
    return access.result();
  if (!more->empty())
    std::memcpy(static_cast<BYTE *>(access.data()) + old, more->data(), more->size());
  return S_OK;
}

// Does not count itself, so reading the counter before and after a call shows that call alone.
STDMETHODIMP TestServerObject::get_CallCount(LONG *calls) {
  *calls = callsServed();
  return S_OK;
}

STDMETHODIMP TestServerObject::get_Child(IDispatch **child) {
  count();
  auto made = platform::com::makeObject<TestServerObject, IDispatch>();
  if (!made)
    return E_OUTOFMEMORY;
  *child = made.detach();
  return S_OK;
}

STDMETHODIMP TestServerObject::get_Text(BSTR *text) {
  count();
  return text_.copyTo(text);
}

STDMETHODIMP TestServerObject::put_Text(BSTR text) {
  count();
  text_ = platform::com::Bstr(platform::com::bstrView(text));
  return S_OK;
}

STDMETHODIMP TestServerObject::Swap(BSTR *text, LONG *number) {
  count();
  std::u16string reversed(platform::com::bstrView(*text));
  std::reverse(reversed.begin(), reversed.end());
  // The old string is freed only after its reversed copy was taken; as an [in,out] argument it is
  // this method's to replace.
  SysFreeString(*text);
  *text = SysAllocStringLen(reversed.data(), static_cast<UINT>(reversed.size()));
  *number = -*number;
  return S_OK;
}

STDMETHODIMP TestServerObject::Wait(LONG milliseconds) {
  count();
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return S_OK;
}

STDMETHODIMP TestServerObject::get_AuthnLevel(LONG *level) {
  count();
  DWORD given = 0;
  HRESULT hr = CoQueryClientBlanket(nullptr, nullptr, nullptr, &given, nullptr, nullptr, nullptr);
  *level = static_cast<LONG>(given);
  return hr;
}

STDMETHODIMP TestServerObject::CreateFiles(BSTR asCaller, BSTR asSelf) {
  count();
  HRESULT hr = CoImpersonateClient();
  if (FAILED(hr))
    return hr;
  hr = createFile(asCaller);
  // Reverts before looking at the first file's result, so a failed creation does not leave the
  // thread acting as the caller.
  HRESULT reverted = CoRevertToSelf();
  if (FAILED(hr))
    return hr;
  if (FAILED(reverted))
    return reverted;
  return createFile(asSelf);
}

} // namespace comtest
