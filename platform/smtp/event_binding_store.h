// platform/smtp/event_binding_store.h - the event bindings of a machine's SMTP service
//
// An event binding ties a sink class (a ProgID or "{CLSID}") to one event type of one
// event source (an SMTP virtual server), with two property bags: the source's (read by
// the service: "Priority") and the sink's (handed to the sink's IPersistPropertyBag::Load).
// The event-binding objects (event_binding_seo.h) write them; the SMTP host reads the
// enabled bindings of its virtual server. Identifiers are GUID texts, kept and compared
// in lower case with braces.
// Beneath: SQLite, "<machine root>/event_bindings/event_bindings.db" (0640, folder 0750),
//   WAL with a busy time-out; each save or removal is one transaction.
// Failures: HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for a binding no store row carries; the
//   store's failures as in metabaseErrorFromSqlite's table (busy, disk full, access), one
//   diagnostic "event bindings: <database>: <step>: <sqlite message>" each.
#pragma once

#include "platform/base/result.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The SMTP service's identities in the event system (Windows' values).
DEFINE_GUID(GUID_SMTP_SOURCE_TYPE, 0xFB65C4DC, 0xE468, 0x11D1, 0xAA, 0x67, 0x00, 0xC0, 0x4F, 0xA3,
            0x45, 0xF6);
// Indexed by the virtual server's number (GetIndexedGUID) it names that server's source.
DEFINE_GUID(GUID_SMTPSVC_SOURCE, 0x1B3C0666, 0xE470, 0x11D1, 0xAA, 0x67, 0x00, 0xC0, 0x4F, 0xA3,
            0x45, 0xF6);
// The transport's pre-categorisation event (and the IID of the sinks' interface).
DEFINE_GUID(CATID_SMTP_TRANSPORT_PRECATEGORIZE, 0xA3ACFB0D, 0x83FF, 0x11D2, 0x9E, 0x14, 0x00,
            0xC0, 0x4F, 0xA3, 0x22, 0xBA);

namespace platform::smtp {

// One property of a bag: VT_BSTR (UTF-8 text), VT_I4 (decimal) or VT_BOOL ("-1"/"0").
struct BindingProperty {
  std::string name;
  unsigned short type = VT_BSTR;
  std::string data;
};

// The stored form of a value: strings, booleans and what converts to VT_I4 (others:
// DISP_E_TYPEMISMATCH).
Result<BindingProperty> bindingPropertyOf(std::string name, const VARIANT& value);
platform::com::Variant valueOf(const BindingProperty& property);

struct EventBinding {
  std::string id;         // "{...}", lower case
  std::string sourceType; // the source type's GUID text
  std::string source;     // the event source's GUID text (unique across source types)
  std::string eventType; // the event type's GUID text
  std::string sinkClass;
  std::string displayName;
  bool enabled = false;
  std::vector<BindingProperty> sourceProperties;
  std::vector<BindingProperty> sinkProperties;
};

class EventBindingStore {
public:
  virtual ~EventBindingStore() = default;
  // The bindings of one source and event type, in the order they were first saved.
  virtual HRESULT list(std::string_view source, std::string_view eventType,
                       std::vector<EventBinding>* out) = 0;
  virtual HRESULT find(std::string_view source, std::string_view eventType, std::string_view id,
                       EventBinding* out) = 0;
  // Stores the binding whole (its bags replace the stored ones); a new one goes last.
  virtual HRESULT save(const EventBinding& binding) = 0;
  virtual HRESULT remove(std::string_view source, std::string_view eventType,
                         std::string_view id) = 0;
};

using EventBindingStoreOpener = HRESULT (*)(const std::string& machineRoot,
                                            std::shared_ptr<EventBindingStore>* out);
HRESULT openSqliteEventBindingStore(const std::string& machineRoot,
                                    std::shared_ptr<EventBindingStore>* out);
// The store of a machine root, opened once per process (through the opener in use).
Result<std::shared_ptr<EventBindingStore>> eventBindingStoreOf(const std::string& machineRoot);
// Replaces the opener (tests wrap the real store); null restores SQLite. Forgets the
// stores opened so far.
void setEventBindingStoreOpener(EventBindingStoreOpener opener);

// The enabled bindings of `source` for `eventType`, by their source property
// "Priority" (VT_I4; lower first; none counts as the default 24575), then save order.
Result<std::vector<EventBinding>> enabledBindings(const std::string& machineRoot,
                                                  std::string_view source,
                                                  std::string_view eventType);

// GUID text in the store's form: braces, lower case.
std::string bindingGuidText(REFGUID guid);
// The source of an indexed family (GetIndexedGUID): the base with `index` added to its
// first 32-bit field.
GUID indexedGuid(REFGUID base, LONG index);

inline constexpr LONG kDefaultBindingPriority = 24575;
// The folder below a machine root that holds the binding store's files.
inline constexpr const char* kEventBindingFolder = "event_bindings";
inline constexpr const char* kPriorityProperty = "Priority";

} // namespace platform::smtp
