// platform/com/machine_endpoint_link.cpp - the client of other machines' endpoints
//
// One connection per RegConnectRegistryA or OpenSCManagerA of another machine: the
// endpoint object activated on that machine over TCP, called late-bound. A transport
// failure becomes RPC_S_SERVER_UNAVAILABLE (or ERROR_ACCESS_DENIED when the endpoint
// refused the caller), the member's result its own Win32 code.

#include "platform/com/machine_endpoint.h"

#include "platform/base/win_error.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/variant.h"
#include "platform/win/remote_machine.h"

#include <cstring>

namespace platform::com {
namespace {

using platform::win::RemoteHive;

// Maps a failed HRESULT to the Win32 code that callers of the registry and service functions
// expect. The explicit tests come first because the general rule below would miss or change them:
// RPC_E_ACCESS_DENIED is not in the Win32 facility and would end as RPC_S_SERVER_UNAVAILABLE.
DWORD win32Of(HRESULT hr) {
  if (hr == E_ACCESSDENIED || hr == RPC_E_ACCESS_DENIED)
    return ERROR_ACCESS_DENIED;
  // E_OUTOFMEMORY is 0x8007000E, so the facility rule below would answer 14; this test makes it
  // ERROR_NOT_ENOUGH_MEMORY (8).
  if (hr == E_OUTOFMEMORY)
    return ERROR_NOT_ENOUGH_MEMORY;
  // Unwraps a wrapped Win32 code: 0x800706BA gives 1722. The test for zero keeps 0x80070000, a
  // failure, from coming out as ERROR_SUCCESS.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32 && HRESULT_CODE(hr) != 0)
    return static_cast<DWORD>(HRESULT_CODE(hr));
  return static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE);
}

// The call's own code, or the transport's failure.
LONG answer(HRESULT hr, LONG result) {
  // The HRESULT is looked at first: when the call did not get through, `result` still holds the
  // caller's initial 0, which would read as success.
  return FAILED(hr) ? static_cast<LONG>(win32Of(hr)) : result;
}

// A variant that holds no readable bytes becomes an empty vector, which statusFrom then refuses by
// its size.
std::vector<BYTE> bytesFrom(const VARIANT &value) {
  auto bytes = bytesOfVariant(value);
  return bytes.ok() ? *bytes : std::vector<BYTE>();
}

bool statusFrom(const VARIANT &value, SERVICE_STATUS *status) {
  std::vector<BYTE> bytes = bytesFrom(value);
  // Only an exact SERVICE_STATUS is taken, seven DWORDs or 28 bytes. On any other size *status is
  // left as it was.
  if (bytes.size() != sizeof *status)
    return false;
  std::memcpy(status, bytes.data(), sizeof *status);
  return true;
}

// Each member calls the object by dispatch number, so the numbers 1 to 10 here must match
// kMachineEndpointMembers, and the arguments must follow the order declared in IMachineEndpoint,
// with `result` last as the return value. No key or service handle is kept: path or service name
// goes along with every call.
class EndpointConnection final : public platform::win::RemoteMachine {
public:
  explicit EndpointConnection(ComPtr<IDispatch> endpoint) : endpoint_(std::move(endpoint)) {}

  // Success shows that the key could be opened or created with this access; the object closes it
  // again before it answers, so later calls name the path anew.
  LONG openKey(RemoteHive hive, const std::string &path, DWORD access, bool create,
               DWORD *disposition) override {
    // The converted text needs a named local, since the call below receives only a view of it.
    std::u16string where = utf8ToWide(path);
    LONG made = 0, result = 0;
    HRESULT hr = invokeTyped(endpoint_.get(), 1, DISPATCH_METHOD, static_cast<LONG>(hive),
                             std::u16string_view(where), static_cast<LONG>(access),
                             static_cast<LONG>(create ? 1 : 0), inOut(&made), retval(&result));
    // Written whatever the outcome: `made` stays 0 when the call fails or the key was merely
    // opened.
    if (disposition)
      *disposition = static_cast<DWORD>(made);
    return answer(hr, result);
  }

  LONG queryValue(RemoteHive hive, const std::string &path, const std::string &name, DWORD *type,
                  std::vector<BYTE> *data) override {
    std::u16string where = utf8ToWide(path), what = utf8ToWide(name);
    LONG kind = 0, result = 0;
    Variant bytes;
    HRESULT hr = invokeTyped(endpoint_.get(), 2, DISPATCH_METHOD, static_cast<LONG>(hive),
                             std::u16string_view(where), std::u16string_view(what),
                             inOut(&kind), inOut(static_cast<VARIANT *>(&bytes)),
                             retval(&result));
    LONG code = answer(hr, result);
    // The caller's type and data change only on success; after a refusal such as
    // ERROR_FILE_NOT_FOUND they keep their old contents.
    if (code == ERROR_SUCCESS) {
      *type = static_cast<DWORD>(kind);
      *data = bytesFrom(bytes);
    }
    return code;
  }

  LONG setValue(RemoteHive hive, const std::string &path, const std::string &name, DWORD type,
                const std::vector<BYTE> &data) override {
    std::u16string where = utf8ToWide(path), what = utf8ToWide(name);
    Variant bytes = Variant::fromBytes(data);
    LONG result = 0;
    HRESULT hr = invokeTyped(endpoint_.get(), 3, DISPATCH_METHOD, static_cast<LONG>(hive),
                             std::u16string_view(where), std::u16string_view(what),
                             static_cast<LONG>(type), static_cast<const VARIANT &>(bytes),
                             retval(&result));
    return answer(hr, result);
  }

  LONG deleteValue(RemoteHive hive, const std::string &path, const std::string &name) override {
    std::u16string where = utf8ToWide(path), what = utf8ToWide(name);
    LONG result = 0;
    HRESULT hr = invokeTyped(endpoint_.get(), 4, DISPATCH_METHOD, static_cast<LONG>(hive),
                             std::u16string_view(where), std::u16string_view(what),
                             retval(&result));
    return answer(hr, result);
  }

  LONG enumKey(RemoteHive hive, const std::string &path, DWORD index, std::string *name) override {
    std::u16string where = utf8ToWide(path);
    BSTR raw = nullptr;
    LONG result = 0;
    HRESULT hr = invokeTyped(endpoint_.get(), 5, DISPATCH_METHOD, static_cast<LONG>(hive),
                             std::u16string_view(where), static_cast<LONG>(index), inOut(&raw),
                             retval(&result));
    // The returned string belongs to this side. It is copied and freed before the outcome is
    // examined, so that no return path leaks it; SysFreeString accepts null, which `raw` still is
    // when nothing came back.
    std::string text = wideToUtf8(bstrView(raw));
    SysFreeString(raw);
    LONG code = answer(hr, result);
    if (code == ERROR_SUCCESS)
      *name = text;
    return code;
  }

  LONG enumValue(RemoteHive hive, const std::string &path, DWORD index, std::string *name,
                 DWORD *type, std::vector<BYTE> *data) override {
    std::u16string where = utf8ToWide(path);
    BSTR raw = nullptr;
    LONG kind = 0, result = 0;
    Variant bytes;
    HRESULT hr = invokeTyped(endpoint_.get(), 6, DISPATCH_METHOD, static_cast<LONG>(hive),
                             std::u16string_view(where), static_cast<LONG>(index), inOut(&raw),
                             inOut(&kind), inOut(static_cast<VARIANT *>(&bytes)),
                             retval(&result));
    std::string text = wideToUtf8(bstrView(raw));
    SysFreeString(raw);
    LONG code = answer(hr, result);
    // As in queryValue, the three outputs are assigned together and only on success, so the end of
    // an enumeration leaves them untouched.
    if (code == ERROR_SUCCESS) {
      *name = text;
      *type = static_cast<DWORD>(kind);
      *data = bytesFrom(bytes);
    }
    return code;
  }

  DWORD openService(const std::string &service, DWORD access) override {
    std::u16string name = utf8ToWide(service);
    LONG result = 0;
    // Access masks travel as LONG because the interface declares them so. The bits survive both
    // casts: 0x80000000 goes out as -2147483648 and the object casts it back to the same mask.
    HRESULT hr = invokeTyped(endpoint_.get(), 7, DISPATCH_METHOD, std::u16string_view(name),
                             static_cast<LONG>(access), retval(&result));
    return static_cast<DWORD>(answer(hr, result));
  }

  DWORD queryServiceStatus(const std::string &service, SERVICE_STATUS *status) override {
    std::u16string name = utf8ToWide(service);
    Variant bytes;
    LONG result = 0;
    HRESULT hr = invokeTyped(endpoint_.get(), 8, DISPATCH_METHOD, std::u16string_view(name),
                             inOut(static_cast<VARIANT *>(&bytes)), retval(&result));
    DWORD code = static_cast<DWORD>(answer(hr, result));
    // A success code without a well-formed status is reported as a transport failure, so that
    // NO_ERROR implies a filled *status.
    if (code == NO_ERROR && !statusFrom(bytes, status))
      return static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE);
    return code;
  }

  DWORD startService(const std::string &service,
                     const std::vector<std::string> &arguments) override {
    std::u16string name = utf8ToWide(service);
    std::vector<BYTE> packed;
    // Packs the arguments as the object's StartService splits them, each followed by a NUL: "a"
    // and "bc" become 61 00 62 63 00. An empty argument is kept as a lone 00, and no arguments
    // give an empty array.
    for (const std::string &argument : arguments) {
      packed.insert(packed.end(), argument.begin(), argument.end());
      packed.push_back(0);
    }
    Variant bytes = Variant::fromBytes(packed);
    LONG result = 0;
    HRESULT hr = invokeTyped(endpoint_.get(), 9, DISPATCH_METHOD, std::u16string_view(name),
                             static_cast<const VARIANT &>(bytes), retval(&result));
    return static_cast<DWORD>(answer(hr, result));
  }

  DWORD controlService(const std::string &service, DWORD control,
                       SERVICE_STATUS *status) override {
    std::u16string name = utf8ToWide(service);
    Variant bytes;
    LONG result = 0;
    HRESULT hr = invokeTyped(endpoint_.get(), 10, DISPATCH_METHOD, std::u16string_view(name),
                             static_cast<LONG>(control), inOut(static_cast<VARIANT *>(&bytes)),
                             retval(&result));
    DWORD code = static_cast<DWORD>(answer(hr, result));
    // Unlike queryServiceStatus, this copies the status whenever the transport worked, because the
    // object also sends one when the control itself was refused. If the service could not be
    // opened no status comes back, statusFrom declines, and *status keeps its contents.
    if (!FAILED(hr))
      statusFrom(bytes, status);
    return code;
  }

private:
  ComPtr<IDispatch> endpoint_;
};

// Sets *connection only when it returns ERROR_SUCCESS.
DWORD connectEndpoint(const std::string &machine,
                      std::shared_ptr<platform::win::RemoteMachine> *connection) {
  std::u16string name = utf8ToWide(machine);
  // `info` points into `name`, which therefore has to live until the activation returns.
  COSERVERINFO info{0, name.data(), nullptr, 0};
  // IDispatch is enough, as EndpointConnection makes its calls through invokeTyped and dispatch
  // numbers.
  MULTI_QI result{&IID_IDispatch, nullptr, S_OK};
  HRESULT hr =
      CoCreateInstanceEx(CLSID_MachineEndpoint, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &result);
  // The activation and the single interface asked for each have their own result; pItf may be used
  // only when both succeeded.
  if (SUCCEEDED(hr))
    hr = result.hr;
  if (FAILED(hr))
    return win32Of(hr);
  ComPtr<IDispatch> endpoint;
  // attach takes over the reference that the activation returned, without adding another, so it is
  // released on each path from here, including a failed allocation.
  endpoint.attach(static_cast<IDispatch *>(result.pItf));
  // Lack of memory is turned into a code here, since the caller expects a DWORD and not an
  // exception.
  try {
    *connection = std::make_shared<EndpointConnection>(std::move(endpoint));
  } catch (const std::bad_alloc &) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

} // namespace

// Only hands over the function; a machine is contacted when connectEndpoint is called with its
// name.
void installMachineEndpointConnector() { platform::win::setRemoteMachineConnector(&connectEndpoint); }

} // namespace platform::com
