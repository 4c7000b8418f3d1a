// gateway/config/SinkBinding.cpp - RegisterSink and UnregisterSink over the event system's objects

#include "gateway/config/SinkBinding.h"

#include "gateway/sink/EventSink.h"

#include "common/ExecutionTrace.h"

#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/smtp/event_binding_seo.h"
#include "platform/smtp/event_binding_store.h"

#include <atomic>

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

namespace {

// Adds and removes the sink's event binding for one virtual server. RegisterSink and
// UnregisterSink both begin with bindingsOf, which walks from the event utility and manager
// through source type, source and binding manager to the collection of bindings; each passes its
// own set of trace texts. RegisterSink then adds an entry, fills it in and saves it, and hands
// back the GUID that UnregisterSink later needs to remove it. The two creator pointers are shared
// by all calls and replace the event system's own objects when set.
constexpr char kTraceRegister[] = "Got into RegisterSink for instance number %d";
constexpr char kTraceRegistered[] = "Instance %d :pBinding->get_ID(OutBindingGUID) returned hr = "
                                    "%x and OutBindingGUID = %s; UniqueId = %s";
constexpr char kTraceBindingManager[] = "Unregister:: GetBindingManager returned hr = %x";
constexpr char kTraceRemoveFailed[] = "UnregisterSink::pBindings->Remove() for instance %d "
                                      "returned hr = %x, BindingGuid = %s";

// The trace texts of the steps the two operations share, by operation.
struct StepTexts {
  // Each text takes the instance number first and the result second, because failed() passes them
  // in that order.
  const char *createUtil;
  const char *indexedGuid;
  const char *createManager;
  const char *sourceTypes;
  const char *sourceTypeItem;
  const char *sources;
  const char *sourceItem;
  const char *bindingManager;
  const char *bindings;
};

// Filled by position: the order must match the fields of StepTexts, or a failure would be traced
// under the wrong step.
constexpr StepTexts kRegisterTexts{
    "RegisterSink::CoCreateInstance(CEventUtil) for instance %d returned hr = %x",
    "RegisterSink::GetIndexedGUID() for instance %d returned hr = %x",
    "RegisterSink::CoCreateInstance(CEventManager) for instance %d returned hr = %x",
    "RegisterSink::get_SourceTypes() for instance %d returned hr = %x",
    "RegisterSink::pSrcTypes->Item() for instance %d returned hr = %x",
    "RegisterSink::get_Sources() for instance %d returned hr = %x",
    "RegisterSink::pSrcs->Item() for instance %d returned hr = %x",
    "RegisterSink::GetBindingManager() for instance %d returned hr = %x",
    "RegisterSink::get_Bindings() for instance %d returned hr = %x",
};

constexpr StepTexts kUnregisterTexts{
    "UnregisterSink::CoCreateInstance(CEventUtil) for instance %d returned hr = %x",
    "UnregisterSink::GetIndexedGUID() for instance %d returned hr = %x",
    "UnregisterSink::CoCreateInstance(CEventManager) for instance %d returned hr = %x",
    "UnregisterSink::get_SourceTypes() for instance %d returned hr = %x",
    "UnregisterSink::pSrcTypes->Item() for instance %d returned hr = %x",
    "UnregisterSink::get_Sources() for instance %d returned hr = %x",
    "UnregisterSink::pSrcs->Item() for instance %d returned hr = %x",
    "UnregisterSink::GetBindingManager() for instance %d returned hr = %x",
    "UnregisterSink::get_Bindings() for instance %d returned hr = %x",
};

std::atomic<EventObjectCreator> g_createUtil{nullptr};    // null: the event system's CEventUtil
std::atomic<EventObjectCreator> g_createManager{nullptr}; // null: its CEventManager

// Each failed step: traced with the instance number, its HRESULT returned.
HRESULT failed(const char *text, LONG instance, HRESULT hr) {
  // Returns the result it was given, so that a failing step can trace and leave in one statement.
  Trace(1, text, static_cast<int>(instance), static_cast<unsigned>(hr));
  return hr;
}

// Steps 2 to 5: the bindings of the pre-categorisation event of virtual server n.
// `managerResult` receives GetBindingManager's result once that step is reached.
HRESULT bindingsOf(LONG instance, const StepTexts &texts, ComPtr<IEventBindings> &bindings,
                   HRESULT *managerResult = nullptr, bool *managerReached = nullptr) {
  ComPtr<IEventUtil> util;
  // Loaded once into a local, so the null test and the call use the same pointer even if
  // SetEventObjectCreators runs in between.
  EventObjectCreator createUtil = g_createUtil.load();
  HRESULT hr =
      (createUtil ? createUtil : &platform::smtp::createEventUtil)(IID_IEventUtil, util.putVoid());
  if (FAILED(hr))
    return failed(texts.createUtil, instance, hr);
  Bstr sourceId;
  // Each virtual server has an event source of its own; its ID is derived from the SMTP service's
  // GUID and the instance number, so the same instance leads both operations to the same source.
  hr = util->GetIndexedGUID(Bstr::fromUtf8(platform::com::guidToString(GUID_SMTPSVC_SOURCE)),
                            instance, sourceId.put());
  util.reset();
  if (FAILED(hr))
    return failed(texts.indexedGuid, instance, hr);

  ComPtr<IEventManager> manager;
  EventObjectCreator createManager = g_createManager.load();
  hr = (createManager ? createManager : &platform::smtp::createEventManager)(IID_IEventManager,
                                                                             manager.putVoid());
  if (FAILED(hr))
    return failed(texts.createManager, instance, hr);
  ComPtr<IEventSourceTypes> sourceTypes;
  hr = manager->get_SourceTypes(sourceTypes.put());
  if (FAILED(hr))
    return failed(texts.sourceTypes, instance, hr);
  // The collection is looked up by the GUID in text form, passed as a string variant rather than
  // as a position.
  Variant typeId = Variant::fromUtf8(platform::smtp::bindingGuidText(GUID_SMTP_SOURCE_TYPE));
  ComPtr<IEventSourceType> sourceType;
  hr = sourceTypes->Item(&typeId, sourceType.put());
  if (FAILED(hr))
    return failed(texts.sourceTypeItem, instance, hr);
  ComPtr<IEventSources> sources;
  hr = sourceType->get_Sources(sources.put());
  if (FAILED(hr))
    return failed(texts.sources, instance, hr);
  // The ID derived above now selects this server's source among those of the SMTP type.
  Variant sourceIndex(sourceId.view());
  ComPtr<IEventSource> source;
  hr = sources->Item(&sourceIndex, source.put());
  if (FAILED(hr))
    return failed(texts.sourceItem, instance, hr);
  ComPtr<IUnknown> managerUnknown;
  hr = source->GetBindingManager(managerUnknown.put());
  ComPtr<IEventBindingManager> bindingManager;
  // The query for the typed interface counts as part of this step, so `hr` may hold the failure of
  // either call.
  if (SUCCEEDED(hr))
    hr = managerUnknown.as(bindingManager);
  // Both outputs are set before the failure test, so the caller can trace this step's result
  // whether it worked or not. If an earlier step failed, they keep the values the caller gave
  // them.
  if (managerResult)
    *managerResult = hr;
  if (managerReached)
    *managerReached = true;
  if (FAILED(hr))
    return failed(texts.bindingManager, instance, hr);
  // Asks for the bindings of one event category; entries for other events are not in this
  // collection.
  hr = bindingManager->get_Bindings(
      Bstr::fromUtf8(platform::smtp::bindingGuidText(CATID_SMTP_TRANSPORT_PRECATEGORIZE)),
      bindings.put());
  if (FAILED(hr))
    return failed(texts.bindings, instance, hr);
  return S_OK;
}

} // namespace

// Null brings back the event system's own creator. The two are stored one after the other, so a
// call running at the same time may see one new and one old.
void SetEventObjectCreators(EventObjectCreator util, EventObjectCreator manager) {
  g_createUtil.store(util);
  g_createManager.store(manager);
}

// Writes `bindingGuid` only on success. Each call makes a new GUID and adds another entry without
// looking for an existing one, so callers check first whether the server is already bound.
HRESULT RegisterSink(LONG instance, std::string &bindingGuid) {
  Trace(1, kTraceRegister, static_cast<int>(instance));
  ComPtr<IEventBindings> bindings;
  HRESULT hr = bindingsOf(instance, kRegisterTexts, bindings);
  if (FAILED(hr))
    return hr;
  std::string id = platform::smtp::bindingGuidText(platform::com::newGuid());
  ComPtr<IEventBinding> binding;
  hr = bindings->Add(Bstr::fromUtf8(id), binding.put());
  if (FAILED(hr))
    return failed("RegisterSink::pBindings->Add() for instance %d returned hr = %x", instance, hr);
  // The sink is named by its ProgID, which COM resolves to a class; that name must therefore be
  // the one the sink is registered under.
  hr = binding->put_SinkClass(Bstr::fromUtf8(kEventSinkProgId));
  if (FAILED(hr))
    return failed("RegisterSink::pBindings->put_SinkClass() for instance %d returned hr = %x",
                  instance, hr);
  hr = binding->put_DisplayName(Bstr::fromUtf8(kBindingDisplayName));
  if (FAILED(hr))
    return failed("RegisterSink::pBindings->put_DisplayName() for instance %d returned hr = %x",
                  instance, hr);
  hr = binding->put_Enabled(VARIANT_TRUE);
  if (FAILED(hr))
    return failed("RegisterSink::pBindings->put_Enabled() for instance %d returned hr = %x",
                  instance, hr);
  ComPtr<IEventPropertyBag> sourceProperties;
  hr = binding->get_SourceProperties(sourceProperties.put());
  if (FAILED(hr))
    return failed(
        "RegisterSink::pBindings->get_SourceProperties() for instance %d returned hr = %x",
        instance, hr);
  // The priority belongs to the source properties, while the instance number below belongs to the
  // sink properties; they are two separate bags of the same binding.
  Variant priority(kBindingPriority);
  hr = sourceProperties->Add(Bstr::fromUtf8(platform::smtp::kPriorityProperty), &priority);
  if (FAILED(hr))
    return failed("RegisterSink::pSourceProps->Add() for instance %d returned hr = %x", instance,
                  hr);
  ComPtr<IEventPropertyBag> sinkProperties;
  hr = binding->get_SinkProperties(sinkProperties.put());
  if (FAILED(hr))
    return failed("RegisterSink::pBinding->get_SinkProperties() for instance %d returned hr = %x",
                  instance, hr);
  // Stored as text, so instance 3 becomes "3"; it ties the binding's sink properties to this
  // virtual server.
  Variant number = Variant::fromUtf8(std::to_string(instance));
  hr = sinkProperties->Add(Bstr::fromUtf8(kInstanceNumberProperty), &number);
  if (FAILED(hr))
    return failed("RegisterSink::pSinkProps->Add() for instance %d returned hr = %x", instance, hr);
  // Comes after all properties are set, so that the binding is saved complete.
  hr = binding->Save();
  if (FAILED(hr))
    return failed("RegisterSink::pBinding->Save() for instance %d returned hr = %x", instance, hr);
  Bstr stored;
  // The binding is already saved, so failing to read its ID back does not fail the call: the GUID
  // made above is returned instead, and the trace shows both.
  HRESULT idResult = binding->get_ID(stored.put());
  bindingGuid = SUCCEEDED(idResult) ? stored.toUtf8() : id;
  Trace(1, kTraceRegistered, static_cast<int>(instance), static_cast<unsigned>(idResult),
        bindingGuid.c_str(), id.c_str());
  return S_OK;
}

// The GUID must be the one RegisterSink returned for this same instance, because the search covers
// that server's bindings alone.
HRESULT UnregisterSink(LONG instance, const std::string &bindingGuid) {
  ComPtr<IEventBindings> bindings;
  HRESULT managerResult = S_OK;
  bool managerReached = false;
  HRESULT hr = bindingsOf(instance, kUnregisterTexts, bindings, &managerResult, &managerReached);
  // Traced on success as well, but not when an earlier step failed, since `managerResult` would
  // then still be its initial S_OK.
  if (managerReached)
    Trace(1, kTraceBindingManager, static_cast<unsigned>(managerResult));
  if (FAILED(hr))
    return hr;
  Variant id = Variant::fromUtf8(bindingGuid);
  // The GUID text is the key, so other bindings of the same event stay as they are.
  hr = bindings->Remove(&id);
  if (FAILED(hr))
    Trace(1, kTraceRemoveFailed, static_cast<int>(instance), static_cast<unsigned>(hr),
          bindingGuid.c_str());
  return hr;
}
