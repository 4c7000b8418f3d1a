// policy/CompressFolder.h - the per-folder option word: five switches in one property
//
// Every folder of a message store may carry one 32-bit word, PR_FOLDER_COMPRESS_OPTIONS
// (0x64A90003, PT_LONG), that says whether the folder takes part in compression and
// holds four further switches. `CompressFolder` reads and writes that word for one
// folder of an attached store and turns it into five booleans and back:
//   option 1: bit 0 set    option 2: bit 1 set    option 3: bit 3 set
//   option 4: bit 2 clear  option 5: bit 5 clear
// Other bits are neither read nor kept. A folder without the word reads a default:
// 1 in a store that answers property 0x66310102, 11 in one that does not, 0 when no
// store is attached; nothing is written back.
// The properties are reached through `CompressFolderStore`, which the store context
// supplies (the MAPI build over the attached store's one-property reads and writes;
// tests use a fake).
// Failures: WriteOptions returns 0 and traces when the word cannot be set; a word that
// cannot be read gives the default (traced at level 4).
#pragma once

#include "platform/base/hresult.h"
#include "platform/base/types.h"

#include <string>

struct IMAPIProp;

inline constexpr ULONG PR_FOLDER_COMPRESS_OPTIONS = 0x64A90003u;
// A store property whose presence marks the store kind that defaults to option 1 only.
inline constexpr ULONG kFolderOptionStoreProbe = 0x66310102u;
inline constexpr ULONG kFolderDisplayNameTag = 0x3001001Eu; // PR_DISPLAY_NAME
inline constexpr const char* kUnknownFolderName = "Unknown";

inline constexpr DWORD kFolderOptionWordProbeReadable = 0x1;
inline constexpr DWORD kFolderOptionWordProbeUnreadable = 0xB;
inline constexpr DWORD kFolderOptionWordNoStore = 0x0;

// The five options in their order 1 to 5, as the store-attachment calls pass them.
struct CompressFolderOptions {
  BOOL Options[5] = {FALSE, FALSE, FALSE, FALSE, FALSE};
};

// The word for five options (any non-zero value counts as on).
DWORD MakeFolderOptionWord(BOOL option1, BOOL option2, BOOL option3, BOOL option4, BOOL option5);
// The five options of a stored word.
CompressFolderOptions SplitFolderOptionWord(DWORD word);

// What CompressFolder needs of the store context and the MAPI objects it names.
class CompressFolderStore {
public:
  virtual ~CompressFolderStore() = default;
  // One PT_LONG property of `object`; the failing HRESULT when it cannot be read.
  virtual HRESULT GetLongProperty(IMAPIProp* object, ULONG tag, LONG* value) = 0;
  // Sets one PT_LONG property of `object` (not saved).
  virtual HRESULT SetLongProperty(IMAPIProp* object, ULONG tag, LONG value) = 0;
  // One PT_STRING8 property of `object`.
  virtual HRESULT GetStringProperty(IMAPIProp* object, ULONG tag, std::string* value) = 0;
  // Whether a message store is attached to the context.
  virtual bool HasMessageStore() = 0;
  // Whether the attached store answers the PT_BINARY property `tag`.
  virtual bool CanReadStoreProperty(ULONG tag) = 0;
};

class CompressFolder {
public:
  explicit CompressFolder(CompressFolderStore& context) : m_context(context) {}
  CompressFolder(const CompressFolder&) = delete;
  CompressFolder& operator=(const CompressFolder&) = delete;
  virtual ~CompressFolder() = default;

  // Keeps `folder` (not owned) for the calls that name no object; returns 1.
  int SetFolder(IMAPIProp* folder);
  // The kept folder, or null.
  IMAPIProp* GetFolder() const { return m_folder; }
  // The options of `object`, or of the kept folder when it is null.
  CompressFolderOptions ReadOptions(IMAPIProp* object = nullptr);
  // Writes the word on the kept folder: 1 on success, 0 on failure (also when no folder
  // is kept). The folder's changes are not saved; the caller commits them.
  int WriteOptions(BOOL option1, BOOL option2, BOOL option3, BOOL option4, BOOL option5);
  // The display name of `object` or the kept folder; "Unknown" when it cannot be read.
  std::string GetFolderName(IMAPIProp* object = nullptr);

private:
  CompressFolderStore& m_context;
  IMAPIProp* m_folder = nullptr;
  DWORD m_reserved = 0;
};
