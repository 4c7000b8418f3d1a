// platform/com/tests/servers/test_client.cpp - a client program the tests run as another user
//
// Reaches the running local test server and prints one line "hr 0x........" with the
// first failing HRESULT (or S_OK):
//   com_test_client call            activate and add two numbers
//   com_test_client files A B       activate and CreateFiles(A, B)
// The machine root comes from the environment, as for every program.

#include "platform/com/tests/servers/test_proxy.h"

#include "platform/com/activation.h"
#include "platform/com/bstr.h"

#include <cstdio>
#include <string>

namespace {

HRESULT run(int argc, char **argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command != "call" && !(command == "files" && argc == 4))
    return E_INVALIDARG;
  platform::com::registerInterfaceProxy<ITestServer, comtest::TestServerProxy>();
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
