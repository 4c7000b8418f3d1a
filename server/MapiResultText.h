// server/MapiResultText.h - the text that names a MAPI result in the service's traces
//
// The service's mailbox logon reports each failed step with the result's symbolic name,
// a short description and, where the failing object can say more, that object's own
// error record (component and text) in place of the description.
// Failures: none; a code outside the table gives empty name and description.
#pragma once

#include "platform/mapi/mapi_interfaces.h"

#include <string>

// Sets `name` and `description` from the row of `code`; both empty when the table has
// no such row.
void LookupMapiResultName(HRESULT code, std::string& name, std::string& description);

// "returned MAPI 0x%x(%s) %s" (code, name, description), or, when `critical`,
// "returned the critical error MAPI 0x%x(%s) %s". With `object`, its IMAPIProp's
// GetLastError record, when it gives one, replaces the description with
// "<component>:<error text>". Does not block; allocates the result.
std::string FormatMapiResult(HRESULT code, bool critical, IUnknown* object);
