// platform/smtp/tests/event_binding_test.cpp - event bindings made through the event objects
//
// The road a binding program takes (util, manager, source types, sources, binding
// manager, bindings, binding, bags, Save) and what the SMTP host then reads; removal;
// identifiers that are no GUIDs; Add of a stored binding; the host's order by priority;
// and the store's file, which outlives the process's view of it.

#include "platform/smtp/event_binding_seo.h"

#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/smtp/event_binding_store.h"
#include "platform/win/machine_root.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;
using platform::smtp::EventBinding;

// Plays both sides of sink registration: registerSink writes bindings through the COM event
// objects, and hostView reads them back from the store with enabledBindings. Both must arrive at
// the same source GUID and event category, or a saved binding would not be found. SetUp gives each
// test an empty machine root of its own before the store is touched, so counts and orders start
// from nothing. Changes made to a binding reach the host's view only through Save.
constexpr const char16_t* kSinkClass = u"Test.Sink";

class EventBindings : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the generated letters over the XXXXXX in place, so the path has to sit in a
    // writable string, which then holds the folder's real name.
    std::string pattern = (std::filesystem::temp_directory_path() / "plim-eb.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    saved_ = platform::win::machineRoot();
    platform::win::setMachineRoot(root_);
  }
  void TearDown() override {
    // The open store is dropped before the root changes and its folder is deleted, so that the
    // next test opens a store below its own root.
    platform::smtp::setEventBindingStoreOpener(nullptr);
    platform::win::setMachineRoot(saved_);
    std::error_code ignored;
    // The error_code overload reports a failed delete through its argument instead of throwing out
    // of TearDown.
    std::filesystem::remove_all(root_, ignored);
  }

  // The bindings of the pre-categorisation event of virtual server `instance`.
  ComPtr<IEventBindings> bindingsOf(LONG instance) {
    ComPtr<IEventUtil> util;
    // The steps are checked with EXPECT because gtest's ASSERT macros need a function that returns
    // void. A failed step is therefore reported but does not end the walk.
    EXPECT_EQ(platform::smtp::createEventUtil(IID_IEventUtil, util.putVoid()), S_OK);
    Bstr source;
    // Each virtual server has its own source GUID, derived from a shared one and the instance
    // number. For instance 3 it reads {1b3c0669-e470-11d1-aa67-00c04fa345f6}.
    EXPECT_EQ(util->GetIndexedGUID(Bstr::fromUtf8(platform::com::guidToString(GUID_SMTPSVC_SOURCE)),
                                   instance, source.put()),
              S_OK);
    ComPtr<IEventManager> manager;
    EXPECT_EQ(platform::smtp::createEventManager(IID_IEventManager, manager.putVoid()), S_OK);
    ComPtr<IEventSourceTypes> types;
    EXPECT_EQ(manager->get_SourceTypes(types.put()), S_OK);
    ComPtr<IEventSourceType> type;
    Variant typeId = Variant::fromUtf8("{fb65c4dc-e468-11d1-aa67-00c04fa345f6}");
    EXPECT_EQ(types->Item(&typeId, type.put()), S_OK);
    ComPtr<IEventSources> sources;
    EXPECT_EQ(type->get_Sources(sources.put()), S_OK);
    ComPtr<IEventSource> sourceObject;
    Variant sourceId(source.view());
    EXPECT_EQ(sources->Item(&sourceId, sourceObject.put()), S_OK);
    ComPtr<IUnknown> unknown;
    // The binding manager comes back as a plain IUnknown, so a QueryInterface has to follow before
    // get_Bindings can be called.
    EXPECT_EQ(sourceObject->GetBindingManager(unknown.put()), S_OK);
    ComPtr<IEventBindingManager> bindingManager;
    EXPECT_EQ(unknown->QueryInterface(IID_IEventBindingManager, bindingManager.putVoid()), S_OK);
    ComPtr<IEventBindings> bindings;
    // This text must name the same category as CATID_SMTP_TRANSPORT_PRECATEGORIZE in hostView, or
    // the tests would save under one category and read under another.
    EXPECT_EQ(bindingManager->get_Bindings(Bstr(u"{A3ACFB0D-83FF-11d2-9E14-00C04FA322BA}"),
                                           bindings.put()),
              S_OK);
    return bindings;
  }

  std::string registerSink(LONG instance, LONG priority = 24575) {
    ComPtr<IEventBindings> bindings = bindingsOf(instance);
    // Making the id here lets the tests compare it with what the host reads. It is written by
    // bindingGuidText because those comparisons are plain string comparisons.
    std::string id = platform::smtp::bindingGuidText(platform::com::newGuid());
    ComPtr<IEventBinding> binding;
    EXPECT_EQ(bindings->Add(Bstr::fromUtf8(id), binding.put()), S_OK);
    EXPECT_EQ(binding->put_SinkClass(Bstr(kSinkClass)), S_OK);
    EXPECT_EQ(binding->put_DisplayName(Bstr(u"SMTPTest")), S_OK);
    EXPECT_EQ(binding->put_Enabled(VARIANT_TRUE), S_OK);
    ComPtr<IEventPropertyBag> sourceBag, sinkBag;
    EXPECT_EQ(binding->get_SourceProperties(sourceBag.put()), S_OK);
    // The priority goes in as a LONG and is stored as VT_I4, while the instance number below goes
    // in as text and stays VT_BSTR. ARegisteredSinkIsWhatTheHostReads checks both types.
    Variant priorityValue(priority);
    EXPECT_EQ(sourceBag->Add(Bstr(u"Priority"), &priorityValue), S_OK);
    EXPECT_EQ(binding->get_SinkProperties(sinkBag.put()), S_OK);
    Variant number = Variant::fromUtf8(std::to_string(instance));
    EXPECT_EQ(sinkBag->Add(Bstr(u"SMTPServerInstanceNumber"), &number), S_OK);
    EXPECT_EQ(binding->Save(), S_OK);
    return id;
  }

  // Computes the source GUID with indexedGuid and not through IEventUtil, so a match also shows
  // that both ways of deriving it agree. A failed read is recorded as a test failure and gives an
  // empty list, so a test that expects no bindings cannot pass because of an error.
  std::vector<EventBinding> hostView(LONG instance) {
    auto source = platform::smtp::indexedGuid(GUID_SMTPSVC_SOURCE, instance);
    auto found = platform::smtp::enabledBindings(
        root_, platform::smtp::bindingGuidText(source),
        platform::smtp::bindingGuidText(CATID_SMTP_TRANSPORT_PRECATEGORIZE));
    EXPECT_TRUE(found.ok()) << found.detail();
    return found.ok() ? std::move(found).value() : std::vector<EventBinding>();
  }

  // root_ is the temporary machine root of the running test; saved_ is the root that was set
  // before it and is put back in TearDown.
  std::string root_, saved_;
};

TEST_F(EventBindings, ARegisteredSinkIsWhatTheHostReads) {
  std::string id = registerSink(3);
  std::vector<EventBinding> found = hostView(3);
  ASSERT_EQ(found.size(), 1u);
  const EventBinding& b = found[0];
  EXPECT_EQ(b.id, id);
  EXPECT_EQ(b.sinkClass, "Test.Sink");
  EXPECT_EQ(b.displayName, "SMTPTest");
  EXPECT_TRUE(b.enabled);
  ASSERT_EQ(b.sinkProperties.size(), 1u);
  EXPECT_EQ(b.sinkProperties[0].name, "SMTPServerInstanceNumber");
  EXPECT_EQ(b.sinkProperties[0].type, VT_BSTR);
  EXPECT_EQ(b.sinkProperties[0].data, "3");
  ASSERT_EQ(b.sourceProperties.size(), 1u);
  EXPECT_EQ(b.sourceProperties[0].type, VT_I4);
  EXPECT_EQ(b.sourceProperties[0].data, "24575");
  EXPECT_TRUE(hostView(1).empty()) << "another virtual server has none";
}

TEST_F(EventBindings, RemovalAndUnknownIdentifiers) {
  std::string id = registerSink(1);
  ComPtr<IEventBindings> bindings = bindingsOf(1);
  Variant unknown = Variant::fromUtf8(platform::smtp::bindingGuidText(platform::com::newGuid()));
  // A well-formed GUID that is not stored gives "not found", whereas text that is no GUID at all
  // is an invalid argument.
  EXPECT_EQ(bindings->Remove(&unknown), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  Variant notGuid = Variant::fromUtf8("qarv");
  EXPECT_EQ(bindings->Remove(&notGuid), E_INVALIDARG);
  // Identifiers match whatever the case of their hex digits.
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Braces, hyphens and decimal digits pass through unchanged.
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Variant known = Variant::fromUtf8(upper);
  EXPECT_EQ(bindings->Remove(&known), S_OK);
  EXPECT_TRUE(hostView(1).empty());
  EXPECT_EQ(bindings->Remove(&known), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST_F(EventBindings, AddOfAStoredBindingEditsIt) {
  std::string id = registerSink(2);
  ComPtr<IEventBindings> bindings = bindingsOf(2);
  ComPtr<IEventBinding> binding;
  // Add with a stored id loads that binding instead of starting a blank one, which is why the sink
  // class can be read below without having been put.
  ASSERT_EQ(bindings->Add(Bstr::fromUtf8(id), binding.put()), S_OK);
  Bstr sinkClass;
  ASSERT_EQ(binding->get_SinkClass(sinkClass.put()), S_OK);
  EXPECT_EQ(sinkClass.view(), kSinkClass);
  ASSERT_EQ(binding->put_Enabled(VARIANT_FALSE), S_OK);
  EXPECT_EQ(hostView(2).size(), 1u) << "nothing is stored before Save";
  ASSERT_EQ(binding->Save(), S_OK);
  EXPECT_TRUE(hostView(2).empty()) << "a disabled binding is not loaded";
  // get_Count includes disabled bindings, so it gives 1 here while hostView is empty.
  LONG count = 0;
  ASSERT_EQ(bindings->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1) << "saving again kept one binding";
  EXPECT_EQ(bindings->Add(Bstr(u"not a guid"), binding.put()), E_INVALIDARG);
}

TEST_F(EventBindings, TheHostReadsByPriorityThenSaveOrder) {
  // Saved first but with the highest number, this one must come last: the saved order 30000, 100,
  // 24575, 24575 is read as 100, 24575, 24575, 30000. The two equal priorities keep the order in
  // which they were saved.
  std::string late = registerSink(1, 30000);
  std::string first = registerSink(1, 100);
  std::string second = registerSink(1, 24575);
  std::string third = registerSink(1, 24575);
  std::vector<EventBinding> found = hostView(1);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].id, first);
  EXPECT_EQ(found[1].id, second);
  EXPECT_EQ(found[2].id, third);
  EXPECT_EQ(found[3].id, late);
}

TEST_F(EventBindings, PropertyBagsByNameAndNumber) {
  ComPtr<IEventBindings> bindings = bindingsOf(1);
  ComPtr<IEventBinding> binding;
  // A null BSTR counts as an empty string in COM, so this is the case of an Add without an id.
  ASSERT_EQ(bindings->Add(nullptr, binding.put()), S_OK);
  Bstr id;
  ASSERT_EQ(binding->get_ID(id.put()), S_OK);
  EXPECT_TRUE(platform::com::parseGuid(id.view()).ok()) << "an empty id makes a new GUID";
  ComPtr<IEventPropertyBag> bag;
  ASSERT_EQ(binding->get_SinkProperties(bag.put()), S_OK);
  Variant text = Variant::fromUtf8("x"), flag(true), real(2.5);
  ASSERT_EQ(bag->Add(Bstr(u"Text"), &text), S_OK);
  ASSERT_EQ(bag->Add(Bstr(u"Flag"), &flag), S_OK);
  // The replaced entry keeps its place: after three Adds the bag holds TEXT at 1 and Flag at 2,
  // which is why Name(2) below is still Flag and Name(3) is out of range.
  ASSERT_EQ(bag->Add(Bstr(u"TEXT"), &real), S_OK) << "replaces, whatever the case";
  LONG count = 0;
  ASSERT_EQ(bag->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
  Bstr name;
  ASSERT_EQ(bag->Name(2, name.put()), S_OK);
  EXPECT_EQ(name.view(), u"Flag");
  EXPECT_EQ(bag->Name(3, name.put()), E_INVALIDARG);
  Variant key = Variant::fromUtf8("text"), value;
  ASSERT_EQ(bag->Item(&key, &value), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 2) << "a real number is kept as VT_I4";
  Variant missing = Variant::fromUtf8("none");
  // S_FALSE is a success code, so SUCCEEDED alone does not tell a missing property from a found
  // one. The value is also reset, here from the 2 of the previous read to VT_EMPTY.
  EXPECT_EQ(bag->Item(&missing, &value), S_FALSE);
  EXPECT_EQ(value.vt, VT_EMPTY);
  // A numeric key is a 1-based position and a text key is a name, so this removes the first entry
  // and leaves Flag.
  Variant first(LONG(1));
  ASSERT_EQ(bag->Remove(&first), S_OK);
  ASSERT_EQ(bag->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);
  // The bag itself serves as a handy interface pointer, a kind of value the bag refuses to hold.
  Variant unkeepable(static_cast<IUnknown*>(bag.get()));
  EXPECT_EQ(bag->Add(Bstr(u"Object"), &unkeepable), DISP_E_TYPEMISMATCH);
}

TEST_F(EventBindings, TheStoreFileOutlivesItsConnection) {
  std::string id = registerSink(4);
  platform::smtp::setEventBindingStoreOpener(nullptr); // forget the open store
  std::vector<EventBinding> found = hostView(4);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, id);
  struct stat info {};
  ASSERT_EQ(::stat((root_ + "/event_bindings/event_bindings.db").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. Octal 0640 lets the owner read and write and
  // the group read, and gives others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(EventBindings, IndexedGuidsAddTheIndex) {
  GUID three = platform::smtp::indexedGuid(GUID_SMTPSVC_SOURCE, 3);
  EXPECT_EQ(platform::smtp::bindingGuidText(three), "{1b3c0669-e470-11d1-aa67-00c04fa345f6}");
  ComPtr<IEventUtil> util;
  ASSERT_EQ(platform::smtp::createEventUtil(IID_IEventUtil, util.putVoid()), S_OK);
  Bstr result;
  EXPECT_EQ(util->GetIndexedGUID(Bstr(u"not a guid"), 1, result.put()), E_INVALIDARG);
}

} // namespace
