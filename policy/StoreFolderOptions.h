// policy/StoreFolderOptions.h - a folder's five options read and written over a store context
//
// Vosk_GetFolderOptions and Vosk_SetFolderOptions bind a CompressFolder to a store
// context and a folder for one call. `StoreContextFolderStore` is CompressFolder's view
// of the context over the real MAPI objects: one-property reads and writes through
// ExchangePropertyArray, and the store probe (property 0x66310102 of the attached store).
// Failures: 0 with "<function> called when context NULL" or "<function> called when no
//   store attached" (level 1); Vosk_GetFolderOptions gives 0 with "Vosk_GetFolderOptions:
//   Attach failed" for no folder (a default read for it would pass as the folder's word);
//   Vosk_SetFolderOptions gives 0 when the word cannot be set.
#pragma once

#include "common/StoreContext.h"
#include "policy/CompressFolder.h"

class StoreContextFolderStore : public CompressFolderStore {
public:
  explicit StoreContextFolderStore(StoreContext &context) : context_(context) {}

  HRESULT GetLongProperty(IMAPIProp *object, ULONG tag, LONG *value) override;
  HRESULT SetLongProperty(IMAPIProp *object, ULONG tag, LONG value) override;
  HRESULT GetStringProperty(IMAPIProp *object, ULONG tag, std::string *value) override;
  bool HasMessageStore() override;
  bool CanReadStoreProperty(ULONG tag) override;

private:
  StoreContext &context_;
};

// The five options of `folder` (its word, or the store's default) into `options`: 1, or 0
// without a context or an attached store.
int Vosk_GetFolderOptions(StoreContext *context, LPMAPIFOLDER folder,
                          CompressFolderOptions *options);
// Writes the five options as the folder's word (not saved: folder properties are kept as
// they are set): 1 when written, 0 otherwise.
int Vosk_SetFolderOptions(StoreContext *context, LPMAPIFOLDER folder,
                          const CompressFolderOptions &options);
