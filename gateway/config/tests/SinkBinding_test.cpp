// gateway/config/tests/SinkBinding_test.cpp - the sink's event binding: what a registration
// stores, and every step's failure, injected into the event system's objects

#include "gateway/config/SinkBinding.h"

#include "gateway/config/tests/binding_test_support.h"
#include "gateway/sink/tests/gateway_test_support.h"

#include "common/ExecutionTrace.h"

#include "platform/smtp/event_binding_seo.h"
#include "platform/win/debug_output.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

using bindingtest::bindingsOf;
using bindingtest::property;
using platform::com::ComPtr;

constexpr LONG kServer = 3;
// The top bit makes it a failure for FAILED(). The tests compare with this exact value, so a step
// that replaced it with a code of its own would be noticed.
constexpr HRESULT kInjected = static_cast<HRESULT>(0x80040777L);

// The one step that fails, by name; empty: none. Set by the test thread only.
std::string g_failingStep;

// While the name is empty no step matches, since each proxy passes a name that is not empty.
bool fails(const char *step) { return g_failingStep == step; }

template <typename Itf>
inline constexpr std::array<typename platform::com::Dispatch<Itf>::Member, 0> kNoMembers{};

template <typename Self, typename Itf>
using Proxy = platform::com::ComObject<Self, platform::com::DispatchImpl<Itf, kNoMembers<Itf>>>;

// Hands out `object` wrapped in proxy P, or the failure of the call that made it.
template <typename P, typename Itf> HRESULT wrap(HRESULT hr, ComPtr<Itf> object, Itf **out) {
  // A failure goes back before `out` is written, so callers must look at the result first, and no
  // proxy is built around the outcome of a failed call.
  if (FAILED(hr))
    return hr;
  return platform::com::makeObject<P, Itf>(std::move(object)).copyTo(out);
}

// A step of a proxy: fails when chosen, else calls the wrapped object and wraps what
// it hands out in proxy P.
template <typename P, typename Itf, typename Call>
HRESULT forward(const char *step, Call call, Itf **out) {
  // The chosen step fails without the real call being made, so nothing changes behind the proxy.
  if (fails(step))
    return kInjected;
  ComPtr<Itf> made;
  // The real object is received in a local pointer and not in `out`; the caller sees only its
  // proxy P. In this way the wrapping goes down level by level: the object handed out is again one
  // whose steps can be made to fail.
  HRESULT hr = call(made.put());
  return wrap<P>(hr, std::move(made), out);
}

// Stands before one of a binding's two property bags, and only its Add can be made to fail. The
// step name comes through the constructor because both bags share this class: BindingProxy passes
// "Priority" for the source properties and "instance" for the sink properties.
class BagProxy final : public Proxy<BagProxy, IEventPropertyBag> {
public:
  BagProxy(ComPtr<IEventPropertyBag> inner, const char *addStep)
      : inner_(std::move(inner)), addStep_(addStep) {}
  STDMETHODIMP Item(VARIANT *index, VARIANT *value) override { return inner_->Item(index, value); }
  STDMETHODIMP Name(LONG index, BSTR *name) override { return inner_->Name(index, name); }
  STDMETHODIMP Add(BSTR name, VARIANT *value) override {
    return fails(addStep_) ? kInjected : inner_->Add(name, value);
  }
  STDMETHODIMP Remove(VARIANT *index) override { return inner_->Remove(index); }
  STDMETHODIMP get_Count(LONG *count) override { return inner_->get_Count(count); }

private:
  ComPtr<IEventPropertyBag> inner_;
  const char *addStep_;
};

// Stands before one binding while it is filled in. The getters for ID, name, class and enabled
// state pass straight through; the setters, the two bags and Save can each be made to fail under
// their own name. Save is what stores the binding, so a failure at an earlier step leaves nothing
// behind.
class BindingProxy final : public Proxy<BindingProxy, IEventBinding> {
public:
  explicit BindingProxy(ComPtr<IEventBinding> inner) : inner_(std::move(inner)) {}
  STDMETHODIMP get_ID(BSTR *id) override { return inner_->get_ID(id); }
  STDMETHODIMP get_DisplayName(BSTR *name) override { return inner_->get_DisplayName(name); }
  STDMETHODIMP put_DisplayName(BSTR name) override {
    return fails("put_DisplayName") ? kInjected : inner_->put_DisplayName(name);
  }
  STDMETHODIMP get_SinkClass(BSTR *sinkClass) override { return inner_->get_SinkClass(sinkClass); }
  STDMETHODIMP put_SinkClass(BSTR sinkClass) override {
    return fails("put_SinkClass") ? kInjected : inner_->put_SinkClass(sinkClass);
  }
  STDMETHODIMP get_Enabled(VARIANT_BOOL *enabled) override { return inner_->get_Enabled(enabled); }
  STDMETHODIMP put_Enabled(VARIANT_BOOL enabled) override {
    return fails("put_Enabled") ? kInjected : inner_->put_Enabled(enabled);
  }
  STDMETHODIMP get_SourceProperties(IEventPropertyBag **bag) override {
    return bagOf(&IEventBinding::get_SourceProperties, "get_SourceProperties", "Priority", bag);
  }
  STDMETHODIMP get_SinkProperties(IEventPropertyBag **bag) override {
    return bagOf(&IEventBinding::get_SinkProperties, "get_SinkProperties", "instance", bag);
  }
  STDMETHODIMP Save() override { return fails("Save") ? kInjected : inner_->Save(); }

private:
  // Does the work of forward by hand, because BagProxy needs the name of its Add step as a second
  // constructor argument and wrap passes only the object.
  HRESULT bagOf(HRESULT (IEventBinding::*get)(IEventPropertyBag **), const char *step,
                const char *addStep, IEventPropertyBag **out) {
    if (fails(step))
      return kInjected;
    ComPtr<IEventPropertyBag> bag;
    HRESULT hr = (inner_.get()->*get)(bag.put());
    if (FAILED(hr))
      return hr;
    return platform::com::makeObject<BagProxy, IEventPropertyBag>(std::move(bag), addStep)
        .copyTo(out);
  }
  ComPtr<IEventBinding> inner_;
};

class BindingsProxy final : public Proxy<BindingsProxy, IEventBindings> {
public:
  explicit BindingsProxy(ComPtr<IEventBindings> inner) : inner_(std::move(inner)) {}
  STDMETHODIMP Item(VARIANT *index, IEventBinding **binding) override {
    // Bindings found by Item come back unwrapped, so their steps cannot be made to fail; only
    // those made by Add are wrapped.
    return inner_->Item(index, binding);
  }
  STDMETHODIMP get_Count(LONG *count) override { return inner_->get_Count(count); }
  STDMETHODIMP Add(BSTR id, IEventBinding **binding) override {
    return forward<BindingProxy>(
        "Add", [&](IEventBinding **made) { return inner_->Add(id, made); }, binding);
  }
  STDMETHODIMP Remove(VARIANT *index) override {
    return fails("Remove") ? kInjected : inner_->Remove(index);
  }

private:
  ComPtr<IEventBindings> inner_;
};

// Can fail get_Bindings, and otherwise hands out the wrapped collection, through which both Add
// and Remove are reached.
class BindingManagerProxy final : public Proxy<BindingManagerProxy, IEventBindingManager> {
public:
  explicit BindingManagerProxy(ComPtr<IEventBindingManager> inner) : inner_(std::move(inner)) {}
  STDMETHODIMP get_Bindings(BSTR eventType, IEventBindings **bindings) override {
    return forward<BindingsProxy>(
        "get_Bindings",
        [&](IEventBindings **found) { return inner_->get_Bindings(eventType, found); }, bindings);
  }

private:
  ComPtr<IEventBindingManager> inner_;
};

class SourceProxy final : public Proxy<SourceProxy, IEventSource> {
public:
  explicit SourceProxy(ComPtr<IEventSource> inner) : inner_(std::move(inner)) {}
  STDMETHODIMP get_ID(BSTR *id) override { return inner_->get_ID(id); }
  // The method returns a plain IUnknown, so forward does not fit: the real manager is asked for
  // IEventBindingManager, that is wrapped, and the proxy is handed back as IUnknown again. The
  // caller's own query for IEventBindingManager then finds the proxy, not the real manager.
  STDMETHODIMP GetBindingManager(IUnknown **manager) override {
    if (fails("GetBindingManager"))
      return kInjected;
    ComPtr<IUnknown> unknown;
    ComPtr<IEventBindingManager> found;
    HRESULT hr = inner_->GetBindingManager(unknown.put());
    if (SUCCEEDED(hr))
      hr = unknown.as(found);
    ComPtr<IEventBindingManager> wrapped;
    hr = wrap<BindingManagerProxy>(hr, std::move(found), wrapped.put());
    if (FAILED(hr))
      return hr;
    // QueryInterface adds the caller's reference, so the local pointer can release its own on
    // return.
    return wrapped->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(manager));
  }

private:
  ComPtr<IEventSource> inner_;
};

class SourcesProxy final : public Proxy<SourcesProxy, IEventSources> {
public:
  explicit SourcesProxy(ComPtr<IEventSources> inner) : inner_(std::move(inner)) {}
  STDMETHODIMP Item(VARIANT *index, IEventSource **source) override {
    return forward<SourceProxy>(
        "Sources.Item", [&](IEventSource **found) { return inner_->Item(index, found); }, source);
  }

private:
  ComPtr<IEventSources> inner_;
};

class SourceTypeProxy final : public Proxy<SourceTypeProxy, IEventSourceType> {
public:
  explicit SourceTypeProxy(ComPtr<IEventSourceType> inner) : inner_(std::move(inner)) {}
  STDMETHODIMP get_ID(BSTR *id) override { return inner_->get_ID(id); }
  STDMETHODIMP get_Sources(IEventSources **sources) override {
    return forward<SourcesProxy>(
        "get_Sources", [&](IEventSources **found) { return inner_->get_Sources(found); }, sources);
  }

private:
  ComPtr<IEventSourceType> inner_;
};

class SourceTypesProxy final : public Proxy<SourceTypesProxy, IEventSourceTypes> {
public:
  explicit SourceTypesProxy(ComPtr<IEventSourceTypes> inner) : inner_(std::move(inner)) {}
  STDMETHODIMP Item(VARIANT *index, IEventSourceType **sourceType) override {
    return forward<SourceTypeProxy>(
        "SourceTypes.Item", [&](IEventSourceType **found) { return inner_->Item(index, found); },
        sourceType);
  }

private:
  ComPtr<IEventSourceTypes> inner_;
};

// The top of the chain: manager, source types, source type, sources, source, binding manager,
// bindings, binding, property bag. Each level wraps the next one it hands out, so wrapping this
// one object is enough to reach every step except GetIndexedGUID and the two creations.
class ManagerProxy final : public Proxy<ManagerProxy, IEventManager> {
public:
  explicit ManagerProxy(ComPtr<IEventManager> inner) : inner_(std::move(inner)) {}
  STDMETHODIMP get_SourceTypes(IEventSourceTypes **sourceTypes) override {
    return forward<SourceTypesProxy>(
        "get_SourceTypes",
        [&](IEventSourceTypes **found) { return inner_->get_SourceTypes(found); }, sourceTypes);
  }

private:
  ComPtr<IEventManager> inner_;
};

class UtilProxy final : public Proxy<UtilProxy, IEventUtil> {
public:
  explicit UtilProxy(ComPtr<IEventUtil> inner) : inner_(std::move(inner)) {}
  STDMETHODIMP GetIndexedGUID(BSTR guid, LONG index, BSTR *result) override {
    return fails("GetIndexedGUID") ? kInjected : inner_->GetIndexedGUID(guid, index, result);
  }

private:
  ComPtr<IEventUtil> inner_;
};

// Takes the place of the event utility's creation for the code under test. The real object is made
// first and wrapped, so a registration runs against the real behaviour unless a step is chosen to
// fail.
HRESULT createUtil(REFIID riid, void **object) {
  if (fails("CEventUtil"))
    return kInjected;
  ComPtr<IEventUtil> util;
  HRESULT hr = platform::smtp::createEventUtil(IID_IEventUtil, util.putVoid());
  ComPtr<IEventUtil> wrapped;
  hr = wrap<UtilProxy>(hr, std::move(util), wrapped.put());
  // The wanted interface is asked of the proxy; asking the real object for it would bypass the
  // injected failure.
  return SUCCEEDED(hr) ? wrapped->QueryInterface(riid, object) : hr;
}

HRESULT createManager(REFIID riid, void **object) {
  if (fails("CEventManager"))
    return kInjected;
  ComPtr<IEventManager> manager;
  HRESULT hr = platform::smtp::createEventManager(IID_IEventManager, manager.putVoid());
  ComPtr<IEventManager> wrapped;
  hr = wrap<ManagerProxy>(hr, std::move(manager), wrapped.put());
  return SUCCEEDED(hr) ? wrapped->QueryInterface(riid, object) : hr;
}

// Puts the proxies in place of the event system's objects and collects the trace in memory. The
// failing step is empty when a test starts, so the calls work as usual until the test chooses one.
class SinkBindingTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform::win::setDebugOutputSink(&debug_);
    SetTraceMode("debugger", 1, "");
    SetEventObjectCreators(&createUtil, &createManager);
    g_failingStep.clear();
  }
  void TearDown() override {
    // The steps of SetUp are undone in reverse order. The step name is global and would otherwise
    // carry over into the next test. Tracing is turned off before its sink, a member of this
    // fixture, is withdrawn.
    g_failingStep.clear();
    SetEventObjectCreators(nullptr, nullptr);
    SetTraceMode("none", 3, "");
    platform::win::setDebugOutputSink(nullptr);
  }
  // The trace line `format` filled with the server number and the injected HRESULT.
  static std::string line(const char *format) {
    // Used with the formats of the case tables: each takes the server number as %d and then the
    // result as %x, so a filled line ends in "for instance 3 returned hr = 80040777". The casts
    // give the two arguments the types these formats need.
    char text[400];
    std::snprintf(text, sizeof text, format, static_cast<int>(kServer),
                  static_cast<unsigned>(kInjected));
    return text;
  }

  gwtest::GatewayMachine machine_;
  platform::win::DebugOutputRecorder debug_;
};

// Runs with no step chosen, to show that the proxies by themselves change nothing: a binding goes
// in through them and is removed again. The failure tests rest on this.
TEST_F(SinkBindingTest, RegistrationStoresTheBindingThroughTheWrappedObjects) {
  std::string id;
  ASSERT_EQ(RegisterSink(kServer, id), S_OK);
  auto bindings = bindingsOf(kServer);
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].id, id);
  unsigned short type = 0;
  EXPECT_EQ(property(bindings[0].sinkProperties, kInstanceNumberProperty, &type), "3");
  EXPECT_EQ(type, VT_BSTR);
  EXPECT_EQ(property(bindings[0].sourceProperties, "Priority", &type), "24575");
  EXPECT_EQ(type, VT_I4);
  ASSERT_EQ(UnregisterSink(kServer, id), S_OK);
  EXPECT_TRUE(bindingsOf(kServer).empty());
}

// Every step that fails ends the registration with its HRESULT and its trace line;
// nothing is stored, since only the last step saves.
TEST_F(SinkBindingTest, EachRegistrationStepFailsAlone) {
  struct Case {
    // Must be spelled as the proxy passes it to fails(): an unknown name makes no step fail, and
    // the registration would then succeed where the case expects a failure.
    const char *step;
    const char *trace;
  } cases[] = {
      {"CEventUtil", "RegisterSink::CoCreateInstance(CEventUtil) for instance %d returned hr = %x"},
      {"GetIndexedGUID", "RegisterSink::GetIndexedGUID() for instance %d returned hr = %x"},
      {"CEventManager",
       "RegisterSink::CoCreateInstance(CEventManager) for instance %d returned hr = %x"},
      {"get_SourceTypes", "RegisterSink::get_SourceTypes() for instance %d returned hr = %x"},
      {"SourceTypes.Item", "RegisterSink::pSrcTypes->Item() for instance %d returned hr = %x"},
      {"get_Sources", "RegisterSink::get_Sources() for instance %d returned hr = %x"},
      {"Sources.Item", "RegisterSink::pSrcs->Item() for instance %d returned hr = %x"},
      {"GetBindingManager", "RegisterSink::GetBindingManager() for instance %d returned hr = %x"},
      {"get_Bindings", "RegisterSink::get_Bindings() for instance %d returned hr = %x"},
      {"Add", "RegisterSink::pBindings->Add() for instance %d returned hr = %x"},
      {"put_SinkClass",
       "RegisterSink::pBindings->put_SinkClass() for instance %d returned hr = %x"},
      {"put_DisplayName",
       "RegisterSink::pBindings->put_DisplayName() for instance %d returned hr = %x"},
      {"put_Enabled", "RegisterSink::pBindings->put_Enabled() for instance %d returned hr = %x"},
      {"get_SourceProperties",
       "RegisterSink::pBindings->get_SourceProperties() for instance %d returned hr = %x"},
      {"Priority", "RegisterSink::pSourceProps->Add() for instance %d returned hr = %x"},
      {"get_SinkProperties",
       "RegisterSink::pBinding->get_SinkProperties() for instance %d returned hr = %x"},
      {"instance", "RegisterSink::pSinkProps->Add() for instance %d returned hr = %x"},
      {"Save", "RegisterSink::pBinding->Save() for instance %d returned hr = %x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.step);
    debug_.clear();
    g_failingStep = c.step;
    // Filled beforehand to show that a failed registration leaves the caller's identifier alone.
    std::string id = "untouched";
    EXPECT_EQ(RegisterSink(kServer, id), kInjected);
    EXPECT_EQ(id, "untouched");
    EXPECT_NE(debug_.joined().find(line(c.trace) + "\n"), std::string::npos) << debug_.joined();
    EXPECT_TRUE(bindingsOf(kServer).empty());
  }
}

// Every step that fails ends the unregistration with its HRESULT; the binding stays.
// The binding manager's result is traced whatever it was, once that step is reached.
TEST_F(SinkBindingTest, EachUnregistrationStepFailsAlone) {
  std::string id;
  // Made before the loop, while no step is chosen. This one binding serves every case, which works
  // only because each failed unregistration leaves it in place.
  ASSERT_EQ(RegisterSink(kServer, id), S_OK);
  struct Case {
    const char *step;
    const char *trace;
    // True when the failing step is the binding manager's or comes after it. The extra line is
    // traced there even on failure, so it is expected for GetBindingManager and get_Bindings and
    // must be missing for the earlier steps.
    bool managerReached;
  } cases[] = {
      {"CEventUtil",
       "UnregisterSink::CoCreateInstance(CEventUtil) for instance %d returned hr = %x", false},
      {"GetIndexedGUID", "UnregisterSink::GetIndexedGUID() for instance %d returned hr = %x",
       false},
      {"CEventManager",
       "UnregisterSink::CoCreateInstance(CEventManager) for instance %d returned hr = %x", false},
      {"get_SourceTypes", "UnregisterSink::get_SourceTypes() for instance %d returned hr = %x",
       false},
      {"SourceTypes.Item", "UnregisterSink::pSrcTypes->Item() for instance %d returned hr = %x",
       false},
      {"get_Sources", "UnregisterSink::get_Sources() for instance %d returned hr = %x", false},
      {"Sources.Item", "UnregisterSink::pSrcs->Item() for instance %d returned hr = %x", false},
      {"GetBindingManager", "UnregisterSink::GetBindingManager() for instance %d returned hr = %x",
       true},
      {"get_Bindings", "UnregisterSink::get_Bindings() for instance %d returned hr = %x", true},
  };
  const std::string managerLine = "Unregister:: GetBindingManager returned hr = ";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.step);
    debug_.clear();
    g_failingStep = c.step;
    EXPECT_EQ(UnregisterSink(kServer, id), kInjected);
    std::string traced = debug_.joined();
    EXPECT_NE(traced.find(line(c.trace) + "\n"), std::string::npos) << traced;
    EXPECT_EQ(traced.find(managerLine) != std::string::npos, c.managerReached) << traced;
    EXPECT_EQ(bindingsOf(kServer).size(), 1u);
  }

  // A failing Remove is traced with the identifier asked for and returned unchanged.
  debug_.clear();
  // Kept apart from the table because this trace line also carries the identifier, which line()
  // cannot fill in.
  g_failingStep = "Remove";
  EXPECT_EQ(UnregisterSink(kServer, id), kInjected);
  char removeLine[400];
  std::snprintf(removeLine, sizeof removeLine,
                "UnregisterSink::pBindings->Remove() for instance %d returned hr = %x, "
                "BindingGuid = %s\n",
                static_cast<int>(kServer), static_cast<unsigned>(kInjected), id.c_str());
  EXPECT_NE(debug_.joined().find(removeLine), std::string::npos) << debug_.joined();
  // The manager was obtained this time, so its result is S_OK, printed as 0; the line break keeps
  // the 0 from matching the start of a longer number.
  EXPECT_NE(debug_.joined().find(managerLine + "0\n"), std::string::npos);
  EXPECT_EQ(bindingsOf(kServer).size(), 1u);
}

} // namespace
