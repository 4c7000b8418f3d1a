// platform/com/tests/activation_test.cpp - apartments, the class table, in-process servers

#include "platform/com/activation.h"

#include "platform/com/module.h"
#include "platform/com/security.h"
#include "platform/com/tests/com_machines.h"
#include "platform/com/tests/servers/test_interfaces.h"
#include "platform/com/tests/servers/test_object.h"
#include "platform/win/sync.h"

#include <algorithm>
#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

using platform::com::ComPtr;

TEST(Apartment, InitialisationRules) {
  std::thread([] {
    EXPECT_EQ(platform::com::currentApartment(), platform::com::ApartmentKind::None);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(platform::com::currentApartment(), platform::com::ApartmentKind::SingleThreaded);
    CoUninitialize();
    EXPECT_EQ(platform::com::currentApartment(), platform::com::ApartmentKind::SingleThreaded)
        << "each successful initialisation needs its own CoUninitialize";
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "a fresh start may change";
    CoUninitialize();
  }).join();
  std::thread([] {
    IUnknown *object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ComTestInproc, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void **>(&object)),
              CO_E_NOTINITIALIZED);
  }).join();
}

// An STA serves posted calls only while it waits.
TEST(Apartment, SingleThreadedCallsRunWhileWaiting) {
  std::thread([] {
    EXPECT_EQ(platform::com::apartmentCallEvent(), nullptr) << "no apartment yet";
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_NE(platform::com::apartmentCallEvent(), nullptr);
    EXPECT_EQ(platform::com::processApartmentCalls(0), 0u);
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD index = 99;
    EXPECT_EQ(CoWaitForMultipleHandles(0, 10, 1, &never, &index), RPC_S_CALLPENDING);
    HANDLE set = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE both[] = {never, set};
    EXPECT_EQ(CoWaitForMultipleHandles(0, 1000, 2, both, &index), S_OK);
    EXPECT_EQ(index, 1u);
    CloseHandle(never);
    CloseHandle(set);
    CoUninitialize();
  }).join();
}

class InprocServer : public comtest::ComMachines {
protected:
  void SetUp() override {
    ComMachines::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    library_ = ::dlopen(COM_TEST_INPROC_SERVER, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(library_, nullptr);
    auto registerServer = reinterpret_cast<HRESULT (*)()>(::dlsym(library_, "DllRegisterServer"));
    ASSERT_EQ(registerServer(), S_OK);
  }
  void TearDown() override {
    if (library_) {
      reinterpret_cast<HRESULT (*)()>(::dlsym(library_, "DllUnregisterServer"))();
      ::dlclose(library_);
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
    ComMachines::TearDown();
  }
  static bool libraryLoaded() {
    auto loaded = platform::com::loadedServerLibraries();
    return std::find(loaded.begin(), loaded.end(), std::string(COM_TEST_INPROC_SERVER)) !=
           loaded.end();
  }
  void *library_ = nullptr;
};

TEST_F(InprocServer, CreatedByProgIdThroughCurVer) {
  auto clsid = platform::com::classIdOf("ComTest.Inproc");
  ASSERT_TRUE(clsid.ok());
  ComPtr<ITestServer> server;
  ASSERT_EQ(
      CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ITestServer, server.putVoid()),
      S_OK);
  LONG sum = 0;
  EXPECT_EQ(server->AddNumbers(40, 2, &sum), S_OK) << "a direct call into the library";
  EXPECT_EQ(sum, 42);
  platform::com::Bstr name;
  EXPECT_EQ(server->get_CallerName(name.put()), RPC_E_CALL_COMPLETE)
      << "an in-process call has no caller context";

  ComPtr<IUnknown> unknown;
  ASSERT_EQ(
      CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, unknown.putVoid()),
      S_OK);
  IUnknown *outer = unknown.get();
  ComPtr<IUnknown> aggregated;
  EXPECT_EQ(
      CoCreateInstance(*clsid, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, aggregated.putVoid()),
      CLASS_E_NOAGGREGATION);

  EXPECT_EQ(platform::com::classIdOf("ComTest.Missing").code(), CO_E_CLASSSTRING);
  ComPtr<IUnknown> none;
  const CLSID unregistered = {0x01020304, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(CoCreateInstance(unregistered, nullptr, CLSCTX_ALL, IID_IUnknown, none.putVoid()),
            REGDB_E_CLASSNOTREG);
}

TEST_F(InprocServer, MultipleInterfacesAndPartialResults) {
  IID wanted[] = {IID_ITestServer, IID_IDispatch, IID_IClassFactory};
  MULTI_QI results[3];
  for (int i = 0; i < 3; ++i)
    results[i] = MULTI_QI{&wanted[i], nullptr, S_OK};
  EXPECT_EQ(
      CoCreateInstanceEx(CLSID_ComTestInproc, nullptr, CLSCTX_INPROC_SERVER, nullptr, 3, results),
      CO_S_NOTALLINTERFACES);
  EXPECT_EQ(results[0].hr, S_OK);
  EXPECT_EQ(results[1].hr, S_OK);
  EXPECT_EQ(results[2].hr, E_NOINTERFACE);
  EXPECT_EQ(results[2].pItf, nullptr);
  EXPECT_TRUE(platform::com::isSameObject(results[0].pItf, results[1].pItf));
  results[0].pItf->Release();
  results[1].pItf->Release();
}

TEST_F(InprocServer, LibraryUnloadsOnlyWhenUnused) {
  {
    ComPtr<ITestServer> server;
    ASSERT_EQ(CoCreateInstance(CLSID_ComTestInproc, nullptr, CLSCTX_INPROC_SERVER, IID_ITestServer,
                               server.putVoid()),
              S_OK);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(libraryLoaded()) << "a live object keeps its library";
    LONG sum = 0;
    EXPECT_EQ(server->AddNumbers(1, 2, &sum), S_OK);
  }
  CoFreeUnusedLibraries();
  EXPECT_FALSE(libraryLoaded()) << "DllCanUnloadNow allowed it once the object was gone";
  ComPtr<ITestServer> again;
  EXPECT_EQ(CoCreateInstance(CLSID_ComTestInproc, nullptr, CLSCTX_INPROC_SERVER, IID_ITestServer,
                             again.putVoid()),
            S_OK)
      << "and it loads again when asked";
}

TEST_F(InprocServer, ClassesRegisteredInThisProcessComeFirst) {
  auto factory = platform::com::makeClassFactory(
      &platform::com::createWithoutAggregation<comtest::TestServerObject>);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_ComTestLocal, factory.get(), CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  ComPtr<ITestServer> server;
  ASSERT_EQ(
      CoCreateInstance(CLSID_ComTestLocal, nullptr, CLSCTX_ALL, IID_ITestServer, server.putVoid()),
      S_OK);
  ComPtr<IClassFactory> again;
  EXPECT_EQ(CoGetClassObject(CLSID_ComTestLocal, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             again.putVoid()),
            S_OK);
  EXPECT_EQ(again.get(), factory.get());
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  EXPECT_EQ(CoGetClassObject(CLSID_ComTestLocal, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             again.putVoid()),
            REGDB_E_CLASSNOTREG);
}

} // namespace
