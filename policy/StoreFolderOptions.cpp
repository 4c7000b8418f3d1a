// policy/StoreFolderOptions.cpp - CompressFolder over the attached store's MAPI objects

#include "policy/StoreFolderOptions.h"

#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"

HRESULT StoreContextFolderStore::GetLongProperty(IMAPIProp *object, ULONG tag, LONG *value) {
  ExchangePropertyArray props;
  // Declaring `prop` ties the tag and the caller's variable to `props`, so Get fills *value
  // itself. A failure of whatever kind comes back as MAPI_E_NOT_FOUND.
  ExchangeLongProperty prop(props, tag, *value);
  return props.Get(object) ? S_OK : MAPI_E_NOT_FOUND;
}

HRESULT StoreContextFolderStore::SetLongProperty(IMAPIProp *object, ULONG tag, LONG value) {
  ExchangePropertyArray props;
  ExchangeLongProperty prop(props, tag, value);
  return props.Set(object) ? S_OK : E_FAIL;
}

HRESULT StoreContextFolderStore::GetStringProperty(IMAPIProp *object, ULONG tag,
                                                   std::string *value) {
  // The text is read into a local and copied after success, so *value keeps its content when the
  // property cannot be read.
  SString text;
  ExchangePropertyArray props;
  ExchangeStringProperty prop(props, tag, text);
  if (!props.Get(object))
    return MAPI_E_NOT_FOUND;
  *value = text;
  return S_OK;
}

bool StoreContextFolderStore::HasMessageStore() { return context_.store != nullptr; }

bool StoreContextFolderStore::CanReadStoreProperty(ULONG tag) {
  if (!context_.store)
    return false;
  // The value is read as an entry id and dropped: the answer is just whether the read worked.
  ExchangeEntryId value;
  ExchangePropertyArray props;
  ExchangeEntryIdProperty prop(props, tag, value);
  return props.Get(context_.store);
}

int Vosk_GetFolderOptions(StoreContext *context, LPMAPIFOLDER folder,
                          CompressFolderOptions *options) {
  if (!context) {
    Trace(1, "Vosk_GetFolderOptions called when context NULL");
    return 0;
  }
  // The test is on the session, not on `store`: a context with a session but no store gets past
  // it, and HasMessageStore then answers false for it.
  if (!context->session) {
    Trace(1, "Vosk_GetFolderOptions called when no store attached");
    return 0;
  }
  // `compress` works through `store`, so `store` is declared first and destroyed last.
  StoreContextFolderStore store(*context);
  CompressFolder compress(store);
  // No folder has no options: a default read for it would pass as the folder's word.
  if (!options || !folder || compress.SetFolder(folder) != 1) {
    Trace(1, "Vosk_GetFolderOptions:Attach failed");
    return 0;
  }
  *options = compress.ReadOptions();
  return 1;
}

int Vosk_SetFolderOptions(StoreContext *context, LPMAPIFOLDER folder,
                          const CompressFolderOptions &options) {
  if (!context) {
    Trace(1, "Vosk_SetFolderOptions called when context NULL");
    return 0;
  }
  if (!context->session) {
    Trace(1, "Vosk_SetFolderOptions called when no store attached");
    return 0;
  }
  StoreContextFolderStore store(*context);
  CompressFolder compress(store);
  // The result is not looked at: WriteOptions gives 0 when no folder is kept, so its result alone
  // tells the caller.
  compress.SetFolder(folder);
  const BOOL *o = options.Options;
  return compress.WriteOptions(o[0], o[1], o[2], o[3], o[4]);
}
