// platform/smtp/event_binding_seo.h - the event system's objects that create and remove bindings
//
// CEventUtil (GetIndexedGUID) and CEventManager with the road down to one event type's
// bindings: source types -> a source type -> its sources -> a source -> its binding
// manager -> the bindings of an event type -> one binding (sink class, display name,
// enabled, source and sink property bags, Save). Source types and sources are named by
// GUID texts and exist for any GUID; a binding exists once Save has stored it
// (event_binding_store.h). Only the members the layer offers are declared.
//   IEventBindings::Add (id) gives the stored binding of that id, or a new one that Save
//   will store (an empty id makes a new GUID); Remove (id) deletes it at once.
//   A property bag's Item and Remove take a name (any case) or a number from 1; Add sets
//   or replaces a value (strings, booleans and what converts to VT_I4).
// Beneath: the binding store of the machine the object was created on.
// Failures: E_INVALIDARG (an identifier that is no GUID text, a number outside a bag),
//   HRESULT_FROM_WIN32(ERROR_NOT_FOUND) (Remove or Item of an unknown binding),
//   DISP_E_TYPEMISMATCH (a value the store does not keep), E_POINTER, E_OUTOFMEMORY,
//   and the store's failures.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"

DEFINE_GUID(CLSID_CEventUtil, 0xA1E041D0, 0xCD73, 0x11D0, 0xA9, 0xF8, 0x00, 0xAA, 0x00, 0x68, 0x5C,
            0x74);
DEFINE_GUID(IID_IEventUtil, 0xC61670E0, 0xCD6E, 0x11D0, 0xA9, 0xF8, 0x00, 0xAA, 0x00, 0x68, 0x5C,
            0x74);
DEFINE_GUID(CLSID_CEventManager, 0x35172920, 0xA700, 0x11D0, 0xA9, 0xEA, 0x00, 0xAA, 0x00, 0x68,
            0x5C, 0x74);
DEFINE_GUID(IID_IEventManager, 0x5F6012B0, 0xA651, 0x11D0, 0xA9, 0xEA, 0x00, 0xAA, 0x00, 0x68,
            0x5C, 0x74);
// The layer's own identities for the interfaces between the manager and a binding.
DEFINE_GUID(IID_IEventSourceTypes, 0xE9868BF9, 0x9B00, 0x47FC, 0xB0, 0xC6, 0xDB, 0x78, 0xA2, 0xEA,
            0x9B, 0x33);
DEFINE_GUID(IID_IEventSourceType, 0xD0DF0845, 0x0007, 0x493C, 0xA8, 0xAD, 0xDB, 0x5D, 0x93, 0x7A,
            0xF6, 0x5A);
DEFINE_GUID(IID_IEventSources, 0x7F07E914, 0x3ACD, 0x4A0A, 0x90, 0x81, 0x05, 0x59, 0x0D, 0x15, 0x00,
            0xBF);
DEFINE_GUID(IID_IEventSource, 0x10B3844A, 0xB5E4, 0x4ED5, 0x95, 0x27, 0xEF, 0x58, 0x95, 0xBE, 0xCD,
            0x16);
DEFINE_GUID(IID_IEventBindingManager, 0x845DCF8E, 0x049E, 0x4B93, 0xBC, 0x2F, 0x84, 0x0E, 0x8C,
            0x61, 0xFC, 0xD1);
DEFINE_GUID(IID_IEventBindings, 0xF8A479D9, 0x4975, 0x4223, 0x97, 0x59, 0x31, 0x67, 0xF9, 0xA3,
            0x6F, 0x17);
DEFINE_GUID(IID_IEventBinding, 0x8A799E39, 0xAEF9, 0x438F, 0x8D, 0x30, 0x1C, 0x65, 0xC9, 0x34,
            0x89, 0xCB);
DEFINE_GUID(IID_IEventPropertyBag, 0xC89FA12A, 0xC556, 0x4996, 0x8B, 0xB7, 0xC9, 0x91, 0x5F, 0xA5,
            0xDF, 0x3E);

struct IEventPropertyBag : public IDispatch {
  PLIM_INTERFACE(IEventPropertyBag, IDispatch, IID_IEventPropertyBag)
  // S_FALSE and VT_EMPTY for a name the bag does not hold.
  STDMETHOD(Item)(VARIANT* index, VARIANT* value) = 0;
  STDMETHOD(Name)(LONG index, BSTR* name) = 0;
  STDMETHOD(Add)(BSTR name, VARIANT* value) = 0;
  STDMETHOD(Remove)(VARIANT* index) = 0;
  STDMETHOD(get_Count)(LONG* count) = 0;
};

struct IEventBinding : public IDispatch {
  PLIM_INTERFACE(IEventBinding, IDispatch, IID_IEventBinding)
  STDMETHOD(get_ID)(BSTR* id) = 0;
  STDMETHOD(get_DisplayName)(BSTR* name) = 0;
  STDMETHOD(put_DisplayName)(BSTR name) = 0;
  STDMETHOD(get_SinkClass)(BSTR* sinkClass) = 0;
  STDMETHOD(put_SinkClass)(BSTR sinkClass) = 0;
  STDMETHOD(get_Enabled)(VARIANT_BOOL* enabled) = 0;
  STDMETHOD(put_Enabled)(VARIANT_BOOL enabled) = 0;
  STDMETHOD(get_SourceProperties)(IEventPropertyBag** bag) = 0;
  STDMETHOD(get_SinkProperties)(IEventPropertyBag** bag) = 0;
  STDMETHOD(Save)() = 0;
};

struct IEventBindings : public IDispatch {
  PLIM_INTERFACE(IEventBindings, IDispatch, IID_IEventBindings)
  // By identifier text, or by number from 1 in save order.
  STDMETHOD(Item)(VARIANT* index, IEventBinding** binding) = 0;
  STDMETHOD(get_Count)(LONG* count) = 0;
  STDMETHOD(Add)(BSTR id, IEventBinding** binding) = 0;
  STDMETHOD(Remove)(VARIANT* index) = 0;
};

struct IEventBindingManager : public IDispatch {
  PLIM_INTERFACE(IEventBindingManager, IDispatch, IID_IEventBindingManager)
  STDMETHOD(get_Bindings)(BSTR eventType, IEventBindings** bindings) = 0;
};

struct IEventSource : public IDispatch {
  PLIM_INTERFACE(IEventSource, IDispatch, IID_IEventSource)
  STDMETHOD(get_ID)(BSTR* id) = 0;
  // The source's IEventBindingManager, as an IUnknown.
  STDMETHOD(GetBindingManager)(IUnknown** manager) = 0;
};

struct IEventSources : public IDispatch {
  PLIM_INTERFACE(IEventSources, IDispatch, IID_IEventSources)
  STDMETHOD(Item)(VARIANT* index, IEventSource** source) = 0;
};

struct IEventSourceType : public IDispatch {
  PLIM_INTERFACE(IEventSourceType, IDispatch, IID_IEventSourceType)
  STDMETHOD(get_ID)(BSTR* id) = 0;
  STDMETHOD(get_Sources)(IEventSources** sources) = 0;
};

struct IEventSourceTypes : public IDispatch {
  PLIM_INTERFACE(IEventSourceTypes, IDispatch, IID_IEventSourceTypes)
  STDMETHOD(Item)(VARIANT* index, IEventSourceType** sourceType) = 0;
};

struct IEventManager : public IDispatch {
  PLIM_INTERFACE(IEventManager, IDispatch, IID_IEventManager)
  STDMETHOD(get_SourceTypes)(IEventSourceTypes** sourceTypes) = 0;
};

struct IEventUtil : public IDispatch {
  PLIM_INTERFACE(IEventUtil, IDispatch, IID_IEventUtil)
  // The GUID of member `index` of the family based on `guid` (indexedGuid's rule), as
  // braced text.
  STDMETHOD(GetIndexedGUID)(BSTR guid, LONG index, BSTR* result) = 0;
};

namespace platform::smtp {

// New objects on the current machine's binding store.
HRESULT createEventUtil(REFIID riid, void** ppv);
HRESULT createEventManager(REFIID riid, void** ppv);

} // namespace platform::smtp
