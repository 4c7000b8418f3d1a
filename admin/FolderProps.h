// admin/FolderProps.h - the one-property reads and the folder opening the folder screens share
//
// Failures: an empty id, false or the failing HRESULT; nothing is traced here.
#pragma once

#include "common/ExchangeEntryId.h"

#include "platform/com/unknown.h"
#include "platform/mapi/mapi_interfaces.h"

#include <string>

// A PT_BINARY property of `object`; empty when it has none.
ExchangeEntryId ReadBinaryProp(IMAPIProp* object, ULONG tag);
// A PT_STRING8 property; false when it has none.
bool ReadStringProp(IMAPIProp* object, ULONG tag, std::string& text);
// A PT_LONG or PT_BOOLEAN property; false when it has none.
bool ReadLongProp(IMAPIProp* object, ULONG tag, LONG& number);
// The folder `id` of `store` with the open flags `flags`.
HRESULT OpenStoreFolder(LPMDB store, const ExchangeEntryId& id, ULONG flags,
                        platform::com::ComPtr<IMAPIFolder>& folder);
