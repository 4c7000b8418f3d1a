// gateway/config/SinkBinding.h - the event binding of the sink to one SMTP virtual server
//
// RegisterSink adds a binding of PlimGateway.EventSink to the pre-categorisation event
// of virtual server n through the event system's objects (source type of the SMTP
// service, the server's indexed source, its binding manager): a new identifier,
// display name "SMTPTest", enabled, source property Priority 24575 (VT_I4) and sink
// property SMTPServerInstanceNumber = n in decimal (VT_BSTR). UnregisterSink removes
// the binding with the given identifier. The identifier is the only way back to a
// binding; the binding program keeps it in the node qarvBindingGUID.
// Failures: the failing step's HRESULT, traced with the instance number; nothing an
//   earlier step did is undone.
#pragma once

#include "platform/com/unknown.h"

#include <string>

inline constexpr const char kBindingDisplayName[] = "SMTPTest";
inline constexpr LONG kBindingPriority = 24575;

HRESULT RegisterSink(LONG instance, std::string &bindingGuid);
HRESULT UnregisterSink(LONG instance, const std::string &bindingGuid);

// Makes the CEventUtil or CEventManager object the operations start from.
using EventObjectCreator = HRESULT (*)(REFIID riid, void **object);
// Replaces the two makers (tests wrap the objects to fail single steps); null restores
// the event system's own. Call while no binding operation runs.
void SetEventObjectCreators(EventObjectCreator util, EventObjectCreator manager);
