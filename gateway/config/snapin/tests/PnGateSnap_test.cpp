// gateway/config/snapin/tests/PnGateSnap_test.cpp - the module: exports, factory, about, registration

#include "gateway/config/snapin/tests/snapin_test_support.h"

#include "gateway/config/snapin/CPnGateSnapApp.h"

#include "platform/ui/ui_console_snapin.h"
#include "platform/win/environment.h"
#include "platform/win/machine_root.h"


#include <filesystem>
#include <fstream>

namespace {

using platform::com::ComPtr;
using snapintest::SnapinTest;
namespace console = platform::hosts::console;

// The library as the console finds it: through its class's InprocServer32.
struct Module {
  // Reads the library's path from the default value of the class's InprocServer32 key, loads it
  // and looks up two exports. The checks are EXPECT because a fatal ASSERT cannot be used in a
  // constructor, so a test must check a function pointer before calling it.
  Module() {
    char path[4096] = {};
    LONG size = sizeof path;
    std::string key = "CLSID\\" + platform::com::guidToString(CLSID_CPropSheetExtension) +
                      "\\InprocServer32";
    EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, key.c_str(), path, &size), ERROR_SUCCESS);
    handle = platform::testing::loadModule(path, true);
    EXPECT_NE(handle, nullptr) << path;
    getClassObject = reinterpret_cast<decltype(getClassObject)>(platform::testing::moduleSymbol(handle, "DllGetClassObject"));
    canUnloadNow = reinterpret_cast<decltype(canUnloadNow)>(platform::testing::moduleSymbol(handle, "DllCanUnloadNow"));
  }
  // Unloading takes away the code behind any object still held. The tests declare their Module
  // before their ComPtrs, and since locals are destroyed in reverse order, the objects are
  // released first.
  ~Module() {
    if (handle)
      platform::testing::unloadModule(handle);
  }
  void *handle = nullptr;
  HRESULT (*getClassObject)(REFCLSID, REFIID, void **) = nullptr;
  HRESULT (*canUnloadNow)() = nullptr;
};

using ModuleTest = SnapinTest;

TEST_F(ModuleTest, ClassObjectsForEveryClassAndInterface) {
  Module module;
  ASSERT_TRUE(module.getClassObject);
  // A class id that is neither of the module's two, used to reach the refusal for an unknown
  // class.
  static constexpr GUID kOther = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const CLSID *clsid;
    const IID *iid;
    HRESULT want;
  } cases[] = {
      {&CLSID_CPropSheetExtension, &IID_IClassFactory, S_OK},
      {&CLSID_CSnapinAbout, &IID_IClassFactory, S_OK},
      {&CLSID_CSnapinAbout, &IID_IUnknown, S_OK},
      {&CLSID_CPropSheetExtension, &IID_ISnapinAbout, E_NOINTERFACE},
      {&kOther, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
  };
  for (const Case &c : cases) {
    // Starts as a non-null value that is no real pointer, so a failed call is seen to clear it and
    // not just to leave it alone.
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(module.getClassObject(*c.clsid, *c.iid, &out), c.want)
        << platform::com::guidToString(*c.clsid) << " " << platform::com::guidToString(*c.iid);
    // Every COM interface begins with the IUnknown methods, so one cast serves whichever interface
    // the case asked for.
    if (SUCCEEDED(c.want))
      static_cast<IUnknown *>(out)->Release();
    else
      EXPECT_EQ(out, nullptr);
  }
  // A null result pointer gives E_FAIL here, not the usual E_POINTER. QueryInterface and
  // CreateInstance are held to the same answer below.
  EXPECT_EQ(module.getClassObject(CLSID_CSnapinAbout, IID_IClassFactory, nullptr), E_FAIL);

  // The object follows the interface asked for, whichever class gave the factory.
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(module.getClassObject(CLSID_CSnapinAbout, IID_IClassFactory, factory.putVoid()), S_OK);
  struct Made {
    const IID *iid;
    HRESULT want;
  } made[] = {{&IID_IExtendPropertySheet2, S_OK},
              {&IID_IExtendPropertySheet, S_OK},
              {&IID_ISnapinAbout, S_OK},
              {&IID_IUnknown, E_NOINTERFACE},
              {&IID_IClassFactory, E_NOINTERFACE}};
  // The factory came from the about class, yet it makes the property sheet object too. IUnknown
  // fits either object and names neither, so creation refuses it, although the request for a class
  // object above accepts it.
  for (const Made &m : made) {
    ComPtr<IUnknown> object;
    EXPECT_EQ(factory->CreateInstance(nullptr, *m.iid, object.putVoid()), m.want)
        << platform::com::guidToString(*m.iid);
    EXPECT_EQ(object.get() != nullptr, SUCCEEDED(m.want));
  }
  ComPtr<IExtendPropertySheet2> extension;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IExtendPropertySheet2, extension.putVoid()), S_OK);
  ComPtr<ISnapinAbout> notAbout;
  // The two interfaces live on separate objects, so one cannot be reached from the other even
  // though the same factory makes both.
  EXPECT_EQ(extension->QueryInterface(IID_ISnapinAbout, notAbout.putVoid()), E_NOINTERFACE);
  EXPECT_EQ(extension->QueryInterface(IID_IExtendPropertySheet, nullptr), E_FAIL);
  EXPECT_EQ(extension->QueryPagesFor(nullptr), S_OK);
  // S_FALSE is a success code, so a caller that tests with SUCCEEDED goes on; comparing the exact
  // value keeps it apart from S_OK.
  EXPECT_EQ(extension->GetWatermarks(nullptr, nullptr, nullptr, nullptr, nullptr), S_FALSE);

  ComPtr<IUnknown> aggregated;
  // The extension serves here just as some non-null outer object; being asked to aggregate is what
  // gets the call refused.
  EXPECT_EQ(factory->CreateInstance(extension.get(), IID_IExtendPropertySheet,
                                    aggregated.putVoid()),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IExtendPropertySheet, nullptr), E_FAIL);
}

TEST_F(ModuleTest, UnloadsOnlyWithoutObjectsAndLocks) {
  Module module;
  ASSERT_TRUE(module.canUnloadNow);
  // Nothing has been created yet, so this is the state the module must return to at the end. In
  // between, the objects and the lock are let go one by one, so that each is seen to hold the
  // module by itself.
  EXPECT_EQ(module.canUnloadNow(), S_OK);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(module.getClassObject(CLSID_CPropSheetExtension, IID_IClassFactory, factory.putVoid()),
            S_OK);
  EXPECT_EQ(module.canUnloadNow(), S_FALSE) << "the factory is an object of the module";
  ComPtr<IExtendPropertySheet> extension;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IExtendPropertySheet, extension.putVoid()), S_OK);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  // Releasing the factory does not undo the lock taken through it.
  factory.reset();
  EXPECT_EQ(module.canUnloadNow(), S_FALSE) << "extension and lock";
  extension.reset();
  EXPECT_EQ(module.canUnloadNow(), S_FALSE) << "the lock";
  // The lock is counted for the module and not for the factory that took it, so a new factory can
  // release it. That factory is itself an object and must go before the module may unload.
  ComPtr<IClassFactory> again;
  ASSERT_EQ(module.getClassObject(CLSID_CPropSheetExtension, IID_IClassFactory, again.putVoid()),
            S_OK);
  ASSERT_EQ(again->LockServer(FALSE), S_OK);
  again.reset();
  EXPECT_EQ(module.canUnloadNow(), S_OK);
}

TEST_F(ModuleTest, AboutTextsComeFromTheModule) {
  // The console host finds the extension by its registration, so this also shows that the
  // fixture's registration is complete enough for the host to read.
  auto extensions = console::propertySheetExtensions();
  ASSERT_EQ(extensions.size(), 1u);
  EXPECT_EQ(extensions[0], CLSID_CPropSheetExtension);
  auto about = console::snapinAbout(extensions[0]);
  ASSERT_TRUE(about) << about.detail();
  EXPECT_EQ(about->name, "PlimCompression for SMTP Gateways");
  EXPECT_EQ(about->description, "Allows administration of Plim Compression Gateway");
  EXPECT_EQ(about->version, "4.2.0.0") << "ProductVersion \"4, 2, 0, 0\" with dots";
  EXPECT_EQ(about->provider, "Copyright (C) Qarv Systems") << "LegalCopyright";

  ComPtr<ISnapinAbout> object;
  ASSERT_EQ(CoCreateInstance(CLSID_CSnapinAbout, nullptr, CLSCTX_INPROC_SERVER, IID_ISnapinAbout,
                             object.putVoid()),
            S_OK);
  // A non-null start value shows that the failing call clears the icon.
  HICON icon = reinterpret_cast<HICON>(1);
  EXPECT_EQ(object->GetSnapinImage(&icon), E_FAIL);
  EXPECT_EQ(icon, nullptr);
  HBITMAP small = nullptr, open = nullptr, large = nullptr;
  COLORREF mask = 0;
  EXPECT_EQ(object->GetStaticFolderImage(&small, &open, &large, &mask), E_FAIL);
  // The mask colour is filled in even though the call reports failure and there are no images.
  EXPECT_EQ(mask, RGB(0, 128, 128));
  EXPECT_EQ(object->GetSnapinDescription(nullptr), E_FAIL);
}

TEST(SnapinVersion, AFileWithoutAVersionReadsUnknown) {
  auto file = std::filesystem::temp_directory_path() / "plim-snapin-no-version.txt";
  std::ofstream(file) << "no version block here\n";
  // The reader gives empty text when there is no version, and SnapinVersionText turns that into
  // "Unknown". A missing file ends the same way, so callers get a text to show in both cases.
  EXPECT_EQ(ReadVersionString(file.string(), "ProductVersion"), "");
  EXPECT_EQ(SnapinVersionText(file.string()), "Unknown");
  EXPECT_EQ(SnapinVersionText(file.string() + ".missing"), "Unknown");
  std::filesystem::remove(file);
  EXPECT_EQ(SnapinVersionText(PNGATESNAP_MODULE), "4.2.0.0");
}

// Every entry registration writes, as "key|value".
std::vector<std::string> registeredEntries() {
  // Opens the keys directly instead of asking the host, so the result does not depend on how the
  // host reads them. An entry that is absent is left out of the list, which makes an empty list
  // the sign of a clean removal.
  std::vector<std::string> found;
  std::string extension = platform::com::guidToString(CLSID_CPropSheetExtension);
  std::string about = platform::com::guidToString(CLSID_CSnapinAbout);
  for (const std::string &key : {"CLSID\\" + extension, "CLSID\\" + about}) {
    platform::win::UniqueKey opened;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, opened.put()) == ERROR_SUCCESS)
      found.push_back("HKCR\\" + key);
  }
  std::string snapin = std::string(kConsoleSnapInsKey) + "\\" + extension;
  platform::win::UniqueKey opened;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, snapin.c_str(), 0, KEY_READ, opened.put()) ==
      ERROR_SUCCESS)
    found.push_back("HKLM\\" + snapin);
  for (const char *nodeType : console::kSmtpServerNodeTypes) {
    std::string key =
        std::string(kConsoleNodeTypesKey) + "\\" + nodeType + kConsolePropertySheetExtensions;
    platform::win::UniqueKey node;
    DWORD type = 0;
    // For a node type the key alone is not enough, since other extensions can be listed under it.
    // The value named by the class id must be there as well; its data is not read.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, node.put()) == ERROR_SUCCESS &&
        RegQueryValueExA(node.get(), extension.c_str(), nullptr, &type, nullptr, nullptr) ==
            ERROR_SUCCESS)
      found.push_back("HKLM\\" + key + "|" + extension);
  }
  return found;
}

TEST_F(ModuleTest, UnregistrationLeavesNoEntry) {
  // Two class keys, one snap-in key and a value under each of the two SMTP server node types make
  // five.
  EXPECT_EQ(registeredEntries().size(), 5u);
  ASSERT_EQ(console::registerServerLibrary(PNGATESNAP_MODULE, true), S_OK);
  EXPECT_EQ(registeredEntries(), std::vector<std::string>{});
  ASSERT_EQ(console::registerServerLibrary(PNGATESNAP_MODULE, true), S_OK)
      << "unregistering again finds nothing to remove";
  ASSERT_EQ(console::registerServerLibrary(PNGATESNAP_MODULE, false), S_OK); // for TearDown
}

TEST_F(ModuleTest, RegistrationWithoutTheRightToWriteFailsAndLeavesNothing) {
  // Only root can start a child under another account, so without it the test is skipped and not
  // failed.
  if (!platform::testing::runningAsRoot())
    GTEST_SKIP() << "needs root to run a child as another account";
  // The fixture has already registered the library. Those entries must go first, or the check for
  // leftovers would find them.
  ASSERT_EQ(console::registerServerLibrary(PNGATESNAP_MODULE, true), S_OK);
  // Points the child process at this test's machine. It is taken away again before the next
  // ASSERT, which could otherwise return from the test with the variable still set.
  SetEnvironmentVariableA(platform::win::kMachineRootVariable, machine_.root().c_str());
  auto output = snapintest::runAsNobody({MANAGEMENT_CONSOLE, "register", PNGATESNAP_MODULE});
  SetEnvironmentVariableA(platform::win::kMachineRootVariable, nullptr);
  // The output is optional and is checked before it is read. The failure code has to show up in
  // what the child prints.
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, "DllRegisterServer: 0x80040201\n") << "SELFREG_E_CLASS, not S_OK";
  EXPECT_EQ(registeredEntries(), std::vector<std::string>{});
  ASSERT_EQ(console::registerServerLibrary(PNGATESNAP_MODULE, false), S_OK); // for TearDown
}

} // namespace
