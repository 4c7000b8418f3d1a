// platform/com/machine_endpoint_object.cpp - the endpoint's object: this machine's registry and services
//
// Each member opens what it names afresh, makes the local call and closes it again, so
// that a caller's connection holds nothing here between calls.

#include "platform/com/machine_endpoint.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/win/registry.h"
#include "platform/win/remote_machine.h"
#include "platform/win/service_control.h"

#include <cstring>
#include <string>
#include <vector>

namespace platform::com {
namespace {

using platform::win::UniqueKey;

// Converts to the UTF-8 text that the A functions called below take.
std::string textOf(BSTR text) { return wideToUtf8(bstrView(text)); }

// The hive arrives as a RemoteHive number, not as an HKEY. Just the two hives listed here are
// accepted; any other number gives ERROR_INVALID_HANDLE and leaves *key alone.
LONG hiveOf(LONG hive, HKEY *key) {
  if (hive == static_cast<LONG>(platform::win::RemoteHive::LocalMachine)) {
    *key = HKEY_LOCAL_MACHINE;
    return ERROR_SUCCESS;
  }
  if (hive == static_cast<LONG>(platform::win::RemoteHive::Users)) {
    *key = HKEY_USERS;
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_HANDLE;
}

// Each caller passes just the right its own call needs. UniqueKey closes the key when the calling
// member returns.
LONG openNamed(LONG hive, BSTR path, REGSAM access, UniqueKey *key) {
  HKEY root = nullptr;
  if (LONG err = hiveOf(hive, &root))
    return err;
  return RegOpenKeyExA(root, textOf(path).c_str(), 0, access, key->put());
}

HRESULT putBytes(VARIANT *target, const std::vector<BYTE> &bytes) {
  if (!target)
    return E_POINTER;
  // An empty variant for a non-empty input means that the array could not be allocated. With empty
  // input VT_EMPTY is no error, hence the second half of the test.
  Variant value = Variant::fromBytes(bytes);
  if (value.vt == VT_EMPTY && !bytes.empty())
    return E_OUTOFMEMORY;
  // The target is an in-out argument and may arrive with contents, which are released before the
  // new value is handed over.
  VariantClear(target);
  return value.detach(target);
}

// Sends the structure's bytes as they lie in memory; statusFrom on the client side accepts them
// only at exactly this size.
HRESULT putStatus(VARIANT *target, const SERVICE_STATUS &status) {
  std::vector<BYTE> bytes(sizeof status);
  std::memcpy(bytes.data(), &status, sizeof status);
  return putBytes(target, bytes);
}

// A service handle of this machine's manager, or the manager's own when `service` is
// empty; the Win32 code of the open in *result.
class ServiceOpened {
public:
  ServiceOpened(BSTR service, DWORD access) {
    std::string name = textOf(service);
    // With an empty name the requested access applies to the manager itself. Otherwise the manager
    // is opened just to connect, and the access is asked of the service.
    manager_ = OpenSCManagerA(nullptr, nullptr,
                              name.empty() ? access : SC_MANAGER_CONNECT);
    if (!manager_) {
      // Read at once, before another call can replace the thread's last error.
      error_ = GetLastError();
      return;
    }
    // Here error() is NO_ERROR while service() is null, so members that need a service must test
    // both.
    if (name.empty())
      return;
    service_ = OpenServiceA(manager_, name.c_str(), access);
    if (!service_)
      error_ = GetLastError();
  }
  // A copy would close the same handles a second time.
  ServiceOpened(const ServiceOpened &) = delete;
  ServiceOpened &operator=(const ServiceOpened &) = delete;
  // The constructor may stop after either open, so each handle is tested. The service is closed
  // before the manager it came from.
  ~ServiceOpened() {
    if (service_)
      CloseServiceHandle(service_);
    if (manager_)
      CloseServiceHandle(manager_);
  }
  DWORD error() const { return error_; }
  SC_HANDLE service() const { return service_; }

private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  DWORD error_ = NO_ERROR;
};

} // namespace

// As in the other members, a refusal by the registry goes into *result while the HRESULT stays
// S_OK; a failed HRESULT would make the client ignore *result.
STDMETHODIMP MachineEndpointObject::OpenKey(LONG hive, BSTR path, LONG access, LONG create,
                                            LONG *disposition, LONG *result) {
  HKEY root = nullptr;
  *result = hiveOf(hive, &root);
  if (*result != ERROR_SUCCESS)
    return S_OK;
  UniqueKey key;
  // Stays 0 when the key is only opened, as RegOpenKeyExA reports no disposition.
  DWORD made = 0;
  std::string name = textOf(path);
  if (create)
    *result = RegCreateKeyExA(root, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              static_cast<REGSAM>(access), nullptr, key.put(), &made);
  else
    *result = RegOpenKeyExA(root, name.c_str(), 0, static_cast<REGSAM>(access), key.put());
  if (disposition)
    *disposition = static_cast<LONG>(made);
  return S_OK;
}

STDMETHODIMP MachineEndpointObject::QueryValue(LONG hive, BSTR path, BSTR name, LONG *type,
                                               VARIANT *data, LONG *result) {
  UniqueKey key;
  if ((*result = openNamed(hive, path, KEY_QUERY_VALUE, &key)) != ERROR_SUCCESS)
    return S_OK;
  std::string value = textOf(name);
  // The first query learns the size, the second fetches the data. If the value grows in between,
  // say from 8 to 12 bytes, the second answers ERROR_MORE_DATA, which goes to the caller as the
  // result.
  DWORD size = 0, kind = REG_NONE;
  if ((*result = RegQueryValueExA(key.get(), value.c_str(), nullptr, &kind, nullptr, &size)) !=
      ERROR_SUCCESS)
    return S_OK;
  std::vector<BYTE> bytes(size);
  if ((*result = RegQueryValueExA(key.get(), value.c_str(), nullptr, &kind, bytes.data(),
                                  &size)) != ERROR_SUCCESS)
    return S_OK;
  // The value may have shrunk between the two queries; this drops the unused tail, so 8 bytes
  // allocated and 5 read give 5.
  bytes.resize(size);
  *type = static_cast<LONG>(kind);
  return putBytes(data, bytes);
}

STDMETHODIMP MachineEndpointObject::SetValue(LONG hive, BSTR path, BSTR name, LONG type,
                                             VARIANT data, LONG *result) {
  // The data is decoded before the key is opened. An unreadable variant is a fault of the call,
  // not of the registry, so it returns as an HRESULT and *result is not set.
  auto bytes = bytesOfVariant(data);
  if (!bytes.ok())
    return bytes.code();
  UniqueKey key;
  if ((*result = openNamed(hive, path, KEY_SET_VALUE, &key)) != ERROR_SUCCESS)
    return S_OK;
  *result = RegSetValueExA(key.get(), textOf(name).c_str(), 0, static_cast<DWORD>(type),
                           bytes->data(), static_cast<DWORD>(bytes->size()));
  return S_OK;
}

STDMETHODIMP MachineEndpointObject::DeleteValue(LONG hive, BSTR path, BSTR name, LONG *result) {
  UniqueKey key;
  // Deleting a value needs the same right as setting one.
  if ((*result = openNamed(hive, path, KEY_SET_VALUE, &key)) != ERROR_SUCCESS)
    return S_OK;
  *result = RegDeleteValueA(key.get(), textOf(name).c_str());
  return S_OK;
}

// The position lives with the caller: each call reopens the key and asks for one index, so subkeys
// added or deleted between calls can shift what an index names. ERROR_NO_MORE_ITEMS reaches the
// caller through *result and ends its loop.
STDMETHODIMP MachineEndpointObject::EnumKey(LONG hive, BSTR path, LONG index, BSTR *name,
                                            LONG *result) {
  UniqueKey key;
  if ((*result = openNamed(hive, path, KEY_ENUMERATE_SUB_KEYS, &key)) != ERROR_SUCCESS)
    return S_OK;
  // Registry key names have at most 255 characters, which leaves room for the NUL.
  char buffer[256];
  // Goes in as the buffer size with the NUL and comes back as the length without it: 256 in, 3 out
  // for "abc". The view below relies on that length.
  DWORD count = sizeof buffer;
  if ((*result = RegEnumKeyExA(key.get(), static_cast<DWORD>(index), buffer, &count, nullptr,
                               nullptr, nullptr, nullptr)) != ERROR_SUCCESS)
    return S_OK;
  return Bstr::fromUtf8(std::string_view(buffer, count)).copyTo(name);
}

STDMETHODIMP MachineEndpointObject::EnumValue(LONG hive, BSTR path, LONG index, BSTR *name,
                                              LONG *type, VARIANT *data, LONG *result) {
  UniqueKey key;
  if ((*result = openNamed(hive, path, KEY_QUERY_VALUE, &key)) != ERROR_SUCCESS)
    return S_OK;
  // Value names may be far longer than key names, up to 16,383 characters and a NUL.
  char buffer[16384];
  DWORD count = sizeof buffer, size = 0, kind = REG_NONE;
  if ((*result = RegEnumValueA(key.get(), static_cast<DWORD>(index), buffer, &count, nullptr,
                               &kind, nullptr, &size)) != ERROR_SUCCESS)
    return S_OK;
  std::vector<BYTE> bytes(size);
  // The first call has replaced `count` with the name's length. For "abc" it would be 3, too small
  // for the name and its NUL, and the second call would fail with ERROR_MORE_DATA.
  count = sizeof buffer;
  if ((*result = RegEnumValueA(key.get(), static_cast<DWORD>(index), buffer, &count, nullptr,
                               &kind, bytes.data(), &size)) != ERROR_SUCCESS)
    return S_OK;
  bytes.resize(size);
  *type = static_cast<LONG>(kind);
  // If the name or the data cannot be returned, the failed HRESULT makes the client discard the
  // outputs already set; it frees the name in either case.
  if (HRESULT hr = Bstr::fromUtf8(std::string_view(buffer, count)).copyTo(name); FAILED(hr))
    return hr;
  return putBytes(data, bytes);
}

STDMETHODIMP MachineEndpointObject::OpenService(BSTR service, LONG access, LONG *result) {
  // The handles are closed when this returns, so the answer tells only whether the open was
  // allowed at that moment.
  ServiceOpened opened(service, static_cast<DWORD>(access));
  *result = static_cast<LONG>(opened.error());
  return S_OK;
}

STDMETHODIMP MachineEndpointObject::QueryServiceStatus(BSTR service, VARIANT *status,
                                                       LONG *result) {
  ServiceOpened opened(service, SERVICE_QUERY_STATUS);
  SERVICE_STATUS now{};
  if ((*result = static_cast<LONG>(opened.error())) != ERROR_SUCCESS)
    return S_OK;
  // An empty service name opened the manager without error, but there is no service whose status
  // could be asked.
  if (!opened.service()) {
    *result = ERROR_INVALID_HANDLE;
    return S_OK;
  }
  // The leading :: selects the Win32 function; without it the name would mean this member.
  if (!::QueryServiceStatus(opened.service(), &now)) {
    *result = static_cast<LONG>(GetLastError());
    return S_OK;
  }
  return putStatus(status, now);
}

STDMETHODIMP MachineEndpointObject::StartService(BSTR service, VARIANT arguments, LONG *result) {
  auto bytes = bytesOfVariant(arguments);
  if (!bytes.ok())
    return bytes.code();
  std::vector<std::string> words;
  std::string word;
  // Undoes the client's packing: 61 00 62 63 00 gives "a" and "bc". A word is added only at its
  // NUL, so two NULs in a row yield an empty argument.
  for (BYTE b : *bytes) {
    if (b == 0) {
      words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is emptied before the next word.
      word.clear();
    } else {
      word.push_back(static_cast<char>(b));
    }
  }
  // The pointers are taken only once `words` is complete, since a growing vector moves its strings
  // and would leave earlier pointers dangling. `words` must stay unchanged until StartServiceA
  // returns.
  std::vector<LPCSTR> argv;
  for (const std::string &w : words)
    argv.push_back(w.c_str());
  ServiceOpened opened(service, SERVICE_START);
  if ((*result = static_cast<LONG>(opened.error())) != ERROR_SUCCESS)
    return S_OK;
  if (!opened.service()) {
    *result = ERROR_INVALID_HANDLE;
    return S_OK;
  }
  *result = StartServiceA(opened.service(), static_cast<DWORD>(argv.size()),
                          argv.empty() ? nullptr : argv.data())
                ? ERROR_SUCCESS
                : static_cast<LONG>(GetLastError());
  return S_OK;
}

STDMETHODIMP MachineEndpointObject::ControlService(BSTR service, LONG control, VARIANT *status,
                                                   LONG *result) {
  // The rights for all these kinds of control are requested whatever `control` is, so the open
  // fails unless the endpoint's account holds every one of them.
  ServiceOpened opened(service, SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
                                    SERVICE_USER_DEFINED_CONTROL);
  if ((*result = static_cast<LONG>(opened.error())) != ERROR_SUCCESS)
    return S_OK;
  if (!opened.service()) {
    *result = ERROR_INVALID_HANDLE;
    return S_OK;
  }
  // Zeroed so that a defined status can be sent even if the call fails without filling it.
  SERVICE_STATUS now{};
  *result = ::ControlService(opened.service(), static_cast<DWORD>(control), &now)
                ? ERROR_SUCCESS
                : static_cast<LONG>(GetLastError());
  // The status goes back with a refusal too; the client's controlService copies it whenever the
  // transport succeeded.
  return putStatus(status, now);
}

} // namespace platform::com
