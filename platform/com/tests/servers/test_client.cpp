// platform/com/tests/servers/test_client.cpp - a client program the tests run as another user
//
// Reaches the running local test server and prints one line "hr 0x........" with the
// first failing HRESULT (or S_OK):
//   com_test_client call            activate and add two numbers
//   com_test_client files A B       activate and CreateFiles(A, B)
//   com_test_client remote MACHINE  activate on MACHINE (over TCP), print the calls it
//                                   had served ("calls N"), then echo a megabyte and
//                                   print the caller it sees ("caller M\U") and its pid
// The machine root comes from the environment, as for every program.

#include "platform/com/tests/servers/test_proxy.h"

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

HRESULT remote(const std::string &machine) {
  std::u16string name = platform::com::utf8ToWide(machine);
  COSERVERINFO info{0, name.data(), nullptr, 0};
  MULTI_QI result{&IID_ITestServer, nullptr, S_OK};
  HRESULT hr = CoCreateInstanceEx(CLSID_ComTestLocal, nullptr, CLSCTX_ALL, &info, 1, &result);
  if (FAILED(hr) || FAILED(result.hr))
    return FAILED(hr) ? hr : result.hr;
  platform::com::ComPtr<ITestServer> server;
  server.attach(static_cast<ITestServer *>(result.pItf));
  LONG calls = -1;
  if (FAILED(hr = server->get_CallCount(&calls)))
    return hr;
  std::printf("calls %ld\n", static_cast<long>(calls));
  std::vector<BYTE> bytes(1 << 20);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<BYTE>(i * 131 + (i >> 9));
  platform::com::Variant sent = platform::com::Variant::fromBytes(bytes);
  platform::com::Variant back;
  if (FAILED(hr = server->EchoBytes(sent, &back)))
    return hr;
  auto echoed = platform::com::bytesOfVariant(back);
  if (!echoed || *echoed != bytes)
    return E_UNEXPECTED;
  platform::com::Bstr caller;
  LONG pid = 0;
  if (FAILED(hr = server->get_CallerName(caller.put())) || FAILED(hr = server->get_ProcessId(&pid)))
    return hr;
  std::printf("caller %s\npid %ld\n", caller.toUtf8().c_str(), static_cast<long>(pid));
  return S_OK;
}

HRESULT run(int argc, char **argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command != "call" && !(command == "files" && argc == 4) &&
      !(command == "remote" && argc == 3))
    return E_INVALIDARG;
  platform::com::registerInterfaceProxy<ITestServer, comtest::TestServerProxy>();
  if (command == "remote")
    return remote(argv[2]);
  platform::com::ComPtr<ITestServer> server;
  HRESULT hr = CoCreateInstance(CLSID_ComTestLocal, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestServer,
                                server.putVoid());
  if (FAILED(hr))
    return hr;
  if (command == "call") {
    LONG sum = 0;
    hr = server->AddNumbers(2, 3, &sum);
    return SUCCEEDED(hr) && sum != 5 ? E_UNEXPECTED : hr;
  }
  platform::com::Bstr asCaller(platform::com::utf8ToWide(argv[2]));
  platform::com::Bstr asSelf(platform::com::utf8ToWide(argv[3]));
  return server->CreateFiles(asCaller, asSelf);
}

} // namespace

int main(int argc, char **argv) {
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK)
    return 2;
  HRESULT hr = run(argc, argv);
  std::printf("hr 0x%08x\n", static_cast<unsigned>(hr));
  std::fflush(stdout);
  CoUninitialize();
  return 0;
}
