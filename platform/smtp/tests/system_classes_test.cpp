// platform/smtp/tests/system_classes_test.cpp - CDO and the event objects through CoCreateInstance
//
// The cdosys and seos libraries register their classes and serve them in process, so
// that code which only knows the class ids (a sink, a binding program) reaches them.
// A loaded server library keeps the machine root it first read, so the whole test runs
// on one machine made for it.

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/stream.h"
#include "platform/smtp/cdo.h"
#include "platform/smtp/event_binding_seo.h"
#include "platform/smtp/event_binding_store.h"
#include "platform/smtp/tests/fixture_messages.h"
#include "platform/win/machine_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <dlfcn.h>
#include <unistd.h>

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

// Registers the two server libraries in a throwaway machine root, then uses their classes purely
// through COM activation. A message is loaded from a stream and its attachments counted. An event
// binding is then reached by descending from the manager through source type, source and binding
// manager, saved, and read back through the store's own function. The order matters: the root must
// be in place before either library loads, and registration must precede the first
// CoCreateInstance.
HRESULT registerLibrary(const char* path) {
  // RTLD_NODELETE keeps the library's code and static data mapped after the dlclose below, so
  // anything registration left pointing into it stays valid.
  void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library)
    return E_FAIL;
  auto entry = reinterpret_cast<HRESULT (*)()>(::dlsym(library, "DllRegisterServer"));
  // A library without the entry point gives E_FAIL, just like one that did not load.
  HRESULT hr = entry ? entry() : E_FAIL;
  ::dlclose(library);
  return hr;
}

TEST(SystemClasses, CdoAndTheEventObjectsAreCreatedByClassId) {
  // mkdtemp replaces the X's in this buffer, so from the next line on the string is the real
  // directory path, used as root, store location and cleanup target.
  std::string pattern = (std::filesystem::temp_directory_path() / "plim-sys.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::string saved = platform::win::machineRoot();
  ::setenv("MACHINE_ROOT", pattern.c_str(), 1);
  platform::win::setMachineRoot(pattern);
  ASSERT_EQ(registerLibrary(CDOSYS_MODULE), S_OK);
  ASSERT_EQ(registerLibrary(SEOS_MODULE), S_OK);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    // The inner block releases these pointers before CoUninitialize runs.
    ComPtr<IMessage> message;
    ASSERT_EQ(CoCreateInstance(CLSID_Message, nullptr, CLSCTX_INPROC_SERVER, IID_IMessage,
                               message.putVoid()),
              S_OK);
    ComPtr<IDataSource> source;
    ASSERT_EQ(message->get_DataSource(source.put()), S_OK);
    ComPtr<IStream> stream =
        platform::com::createMemoryStream(platform::smtp::testing::readFixture("mixed_base64.eml"));
    // The message object is filled through its data source, so the attachments read next come from
    // the fixture.
    ASSERT_EQ(source->OpenObject(stream.get(), Bstr(u"IStream")), S_OK);
    ComPtr<IBodyParts> parts;
    ASSERT_EQ(message->get_Attachments(parts.put()), S_OK);
    LONG count = 0;
    ASSERT_EQ(parts->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
    auto byProgId = platform::com::classIdOf("CDO.Message");
    ASSERT_TRUE(byProgId.ok());
    EXPECT_EQ(*byProgId, CLSID_Message);

    // A binding written through the registered manager is what the store holds.
    ComPtr<IEventManager> manager;
    ASSERT_EQ(CoCreateInstance(CLSID_CEventManager, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IEventManager, manager.putVoid()),
              S_OK);
    ComPtr<IEventSourceTypes> types;
    ASSERT_EQ(manager->get_SourceTypes(types.put()), S_OK);
    Variant typeId = Variant::fromUtf8(platform::com::guidToString(GUID_SMTP_SOURCE_TYPE));
    ComPtr<IEventSourceType> type;
    ASSERT_EQ(types->Item(&typeId, type.put()), S_OK);
    ComPtr<IEventSources> sources;
    ASSERT_EQ(type->get_Sources(sources.put()), S_OK);
    std::string sourceText =
        platform::smtp::bindingGuidText(platform::smtp::indexedGuid(GUID_SMTPSVC_SOURCE, 1));
    Variant sourceId = Variant::fromUtf8(sourceText);
    ComPtr<IEventSource> sourceObject;
    ASSERT_EQ(sources->Item(&sourceId, sourceObject.put()), S_OK);
    ComPtr<IUnknown> unknown;
    // The binding manager arrives as a plain IUnknown and has to be queried for its real
    // interface.
    ASSERT_EQ(sourceObject->GetBindingManager(unknown.put()), S_OK);
    ComPtr<IEventBindingManager> bindingManager;
    ASSERT_EQ(unknown.as(bindingManager), S_OK);
    ComPtr<IEventBindings> bindings;
    std::string eventText = platform::smtp::bindingGuidText(CATID_SMTP_TRANSPORT_PRECATEGORIZE);
    ASSERT_EQ(bindingManager->get_Bindings(Bstr::fromUtf8(eventText), bindings.put()), S_OK);
    ComPtr<IEventBinding> binding;
    ASSERT_EQ(bindings->Add(nullptr, binding.put()), S_OK);
    ASSERT_EQ(binding->put_SinkClass(Bstr(u"Some.Sink")), S_OK);
    // The lookup below goes by directory path rather than through these objects, so it depends on
    // the binding having been saved.
    ASSERT_EQ(binding->Save(), S_OK);
    // The same source and event texts serve as keys here. Nothing above enables the binding
    // explicitly, so this also checks that a new one counts as enabled.
    auto stored = platform::smtp::enabledBindings(pattern, sourceText, eventText);
    ASSERT_TRUE(stored.ok()) << stored.detail();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].sinkClass, "Some.Sink");
  }
  CoUninitialize();
  platform::win::setMachineRoot(saved);
  ::unsetenv("MACHINE_ROOT");
  std::error_code ignored;
  // The error_code overload does not throw, so leftover files do not fail the test.
  std::filesystem::remove_all(pattern, ignored);
}

} // namespace
