// platform/com/tests/activation_test.cpp - apartments, the class table, in-process servers

#include "platform/com/activation.h"

#include "platform/com/module.h"
#include "platform/com/security.h"
#include "platform/com/tests/com_machines.h"
#include "platform/com/tests/servers/test_interfaces.h"
#include "platform/com/tests/servers/test_object.h"
#include "platform/win/registry.h"
#include "platform/win/sync.h"
#include "platform/win/tests/process_test_support.h"

#include <algorithm>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using platform::com::ComPtr;

// Each part runs on a thread of its own, because the apartment belongs to the thread: the test
// starts from a thread with none and leaves the test runner's thread untouched. Refusing a
// different model with RPC_E_CHANGED_MODE must not count as an initialisation, so two
// CoUninitialize calls balance the S_OK and the S_FALSE.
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
  // This new thread has not called CoInitializeEx, so creation must fail on that ground before the
  // class is even considered. The first thread's earlier initialisation must not help it.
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
    // A timeout of 0 returns at once, and the count of 0 shows that no call was queued.
    EXPECT_EQ(platform::com::processApartmentCalls(0), 0u);
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD index = 99;
    // The event is not set, so the 10 ms wait runs out and reports RPC_S_CALLPENDING, COM's code
    // for a timeout.
    EXPECT_EQ(CoWaitForMultipleHandles(0, 10, 1, &never, &index), RPC_S_CALLPENDING);
    HANDLE set = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE both[] = {never, set};
    // Only the second handle is signalled, so the wait ends early and gives its place in the
    // array, 1.
    EXPECT_EQ(CoWaitForMultipleHandles(0, 1000, 2, both, &index), S_OK);
    EXPECT_EQ(index, 1u);
    CloseHandle(never);
    CloseHandle(set);
    CoUninitialize();
  }).join();
}

// Gives each test a multithreaded apartment and the test library registered through its own
// DllRegisterServer. The fixture's handle from dlopen is separate from the libraries that
// activation loads, and libraryLoaded looks only at the latter.
class InprocServer : public comtest::ComMachines {
protected:
  void SetUp() override {
    ComMachines::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // RTLD_NODELETE keeps the code mapped after dlclose, so whether the library is mapped says
    // nothing about unloading. The tests therefore ask the activation layer's own list.
    library_ = ::dlopen(COM_TEST_INPROC_SERVER, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(library_, nullptr);
    auto registerServer = reinterpret_cast<HRESULT (*)()>(::dlsym(library_, "DllRegisterServer"));
    ASSERT_EQ(registerServer(), S_OK);
  }
  // Runs even when SetUp stopped at a failed assertion, hence the check of `library_`.
  // Unregistering comes before dlclose because it calls into the library, and unused libraries are
  // freed while the apartment still exists.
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

// Follows the usual client path from program name to class id to object. The failures at the end
// are kept apart: an unknown name gives CO_E_CLASSSTRING, while a class id that nobody registered
// gives REGDB_E_CLASSNOTREG.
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
  // Any live object can serve as the outer one, since the class must refuse before using it.
  // IUnknown is requested because COM allows no other interface when aggregating, so the refusal
  // can only concern aggregation itself.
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

// One creation asks for three interfaces, of which the object has two. The call must return
// CO_S_NOTALLINTERFACES, a success code, so callers have to read each entry's `hr` before using
// its pointer.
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
  // The two interface pointers may differ in address, so identity is compared through the helper.
  // Equality proves that one object was made and queried twice, not two objects.
  EXPECT_TRUE(platform::com::isSameObject(results[0].pItf, results[1].pItf));
  // The array holds plain pointers, each with a reference of its own to give back. The third is
  // null and has none.
  results[0].pItf->Release();
  results[1].pItf->Release();
}

TEST_F(InprocServer, LibraryUnloadsOnlyWhenUnused) {
  {
    // The inner scope ends the object's life before the second CoFreeUnusedLibraries, so the two
    // calls differ only in whether an object is alive.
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

// Registers a factory for a class that the fixture's library does not serve, so a successful
// creation has to come from this process's class table. After the revocation the same lookup finds
// nothing.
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
  // The same pointer comes back, which shows that the registered factory is handed out directly,
  // with no wrapper or proxy between.
  EXPECT_EQ(again.get(), factory.get());
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  // A cookie is good for one revocation; using it again is an error and not a silent success.
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  EXPECT_EQ(CoGetClassObject(CLSID_ComTestLocal, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             again.putVoid()),
            REGDB_E_CLASSNOTREG);
}

// A factory that makes its object by the interface asked for, as some servers' do.
class InterfaceChoosingFactory final
    : public platform::com::ComObject<InterfaceChoosingFactory, IClassFactory> {
public:
  STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override {
    // Recorded before the check, so refused requests show up in the list as well.
    asked.push_back(riid);
    if (riid != IID_ITestServer) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return platform::com::createWithoutAggregation<comtest::TestServerObject>(outer, riid, ppv);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
  std::vector<IID> asked;
};

// A factory like this one refuses IUnknown, so an activation that created by IUnknown and queried
// afterwards would fail with it. The single recorded request shows that the wanted interface went
// straight through.
TEST_F(InprocServer, TheFactoryIsAskedForTheInterfaceWanted) {
  auto factory = platform::com::makeObject<InterfaceChoosingFactory>();
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_ComTestLocal, factory.get(), CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  ComPtr<ITestServer> server;
  EXPECT_EQ(CoCreateInstance(CLSID_ComTestLocal, nullptr, CLSCTX_INPROC_SERVER, IID_ITestServer,
                             server.putVoid()),
            S_OK);
  ASSERT_EQ(factory->asked.size(), 1u);
  EXPECT_EQ(factory->asked[0], IID_ITestServer) << "not IUnknown first";
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// Stands for any account other than root: it owns the rejected library below, and the child
// process that makes its own hive runs under it.
constexpr uid_t kNobody = 65534;

// The library's path is the default value of this key, which is why the tests write it with
// RegSetValueA, a call that takes no value name.
std::string inprocServerKey(REFCLSID clsid) {
  return "CLSID\\" + platform::com::guidToString(clsid) + "\\InprocServer32";
}

// A library loaded with root's rights must be root's (or this account's) and closed to
// others' writes; a copy of the test server stands for each kind of file.
TEST_F(InprocServer, OnlyALibraryNoOneElseMayWriteIsLoaded) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to give a library to another account";
  struct Case {
    const char *what;
    mode_t mode;
    uid_t owner;
    HRESULT want;
  };
  // Each refused case differs from the accepted one in a single respect: 0775 adds the group's
  // write bit, 0757 adds the others' write bit, and the last changes only the owner.
  const Case cases[] = {
      {"root's, closed to others", 0755, 0, S_OK},
      {"group may write", 0775, 0, E_ACCESSDENIED},
      {"others may write", 0757, 0, E_ACCESSDENIED},
      {"another account's", 0755, kNobody, E_ACCESSDENIED},
  };
  int number = 0;
  for (const Case &c : cases) {
    // Every case gets a file name of its own. With a shared name, the library loaded by the first
    // case would still be listed and would hide whether a later one was refused.
    std::string copy = top + "/library-" + std::to_string(++number) + ".so";
    std::filesystem::copy_file(COM_TEST_INPROC_SERVER, copy,
                               std::filesystem::copy_options::overwrite_existing);
    // The mode is set explicitly because a copy takes its permissions from the source file, which
    // may differ between builds.
    ASSERT_EQ(::chmod(copy.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(copy.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, inprocServerKey(CLSID_ComTestInproc).c_str(), REG_SZ,
                           copy.c_str(), 0),
              ERROR_SUCCESS);
    ComPtr<ITestServer> server;
    EXPECT_EQ(CoCreateInstance(CLSID_ComTestInproc, nullptr, CLSCTX_INPROC_SERVER, IID_ITestServer,
                               server.putVoid()),
              c.want)
        << c.what;
    auto loaded = platform::com::loadedServerLibraries();
    // Checks both directions: an accepted library must be listed, and a refused one must be
    // absent, so an error code alone is not enough.
    EXPECT_EQ(std::find(loaded.begin(), loaded.end(), copy) != loaded.end(), c.want == S_OK)
        << c.what;
  }
}

// Child of AHiveOfAnotherAccountNamesNothingRootRuns: an account registers classes in a
// machine registry it made itself.
TEST(ActivationChild, DISABLED_RegisterInOwnHive) {
  // The DISABLED_ prefix keeps this out of ordinary runs; the parent test starts it by name under
  // another account. Both kinds of server are registered so that the parent can try each.
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, inprocServerKey(CLSID_ComTestInproc).c_str(), REG_SZ,
                         COM_TEST_INPROC_SERVER, 0),
            ERROR_SUCCESS);
  std::string local = "CLSID\\" + platform::com::guidToString(CLSID_ComTestLocal) +
                      "\\LocalServer32";
  ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, local.c_str(), REG_SZ, COM_TEST_LOCAL_SERVER, 0),
            ERROR_SUCCESS);
}

// A child running as another account creates the registry file, then root tries to activate the
// classes named in it. E_ACCESSDENIED, and not REGDB_E_CLASSNOTREG, is expected, because the
// entries exist but must not be acted on.
TEST(Activation, AHiveOfAnotherAccountNamesNothingRootRuns) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run a child as another account";
  platform::win::testing::TempMachine machine;
  ASSERT_EQ(::chmod(machine.root().c_str(), 0777), 0); // the account may make the hive
  platform::win::testing::ChildOptions options;
  options.runAsUser = options.runAsGroup = kNobody;
  ASSERT_EQ(
      platform::win::testing::runChildTest("ActivationChild.DISABLED_RegisterInOwnHive", options),
      0);
  // Confirms the setup before the real check. If the file belonged to root, the refusals below
  // would not be testing ownership of the hive.
  struct stat info {};
  ASSERT_EQ(::stat(machine.path("registry.db").c_str(), &info), 0);
  ASSERT_EQ(info.st_uid, kNobody) << "the account made the machine's hive";

  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The two entries cover both ways a registry value leads to running code: loading a library
    // into this process and starting a server program.
    const struct {
      const CLSID *clsid;
      DWORD context;
    } cases[] = {{&CLSID_ComTestInproc, CLSCTX_INPROC_SERVER},
                 {&CLSID_ComTestLocal, CLSCTX_LOCAL_SERVER}};
    for (const auto &c : cases) {
      ComPtr<IUnknown> object;
      EXPECT_EQ(CoCreateInstance(*c.clsid, nullptr, c.context, IID_IUnknown, object.putVoid()),
                E_ACCESSDENIED)
          << "context " << c.context;
    }
    CoUninitialize();
  }).join();
}

} // namespace
