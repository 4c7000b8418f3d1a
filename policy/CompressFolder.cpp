// policy/CompressFolder.cpp - folder option word: read with its defaults, write

#include "policy/CompressFolder.h"

#include "common/ExecutionTrace.h"

namespace {

// Converts a folder's option word to five booleans and back, and moves it to and from the folder's
// property. ReadOptions takes the stored word or picks a default, then splits it; WriteOptions
// builds a word and stores it. SetFolder must come before WriteOptions and before reads that name
// no object.
constexpr DWORD kBitOption1 = 0x1;
constexpr DWORD kBitOption2 = 0x2;
// Options 4 and 5 are stored inverted, so a zero word means both are on. Option 3 sits in the bit
// above option 4's.
constexpr DWORD kBitOption4Off = 0x4;
constexpr DWORD kBitOption3 = 0x8;
constexpr DWORD kBitOption5Off = 0x20;

} // namespace

// All five options on give 0xB; all five off give 0x24, the two inverted bits.
DWORD MakeFolderOptionWord(BOOL option1, BOOL option2, BOOL option3, BOOL option4,
                           BOOL option5) {
  return (option1 ? kBitOption1 : 0) | (option2 ? kBitOption2 : 0) | (option3 ? kBitOption3 : 0) |
         (option4 ? 0 : kBitOption4Off) | (option5 ? 0 : kBitOption5Off);
}

// The default 0xB splits into all five on, 0x1 into options 1, 4 and 5, and 0 into 4 and 5 only.
CompressFolderOptions SplitFolderOptionWord(DWORD word) {
  CompressFolderOptions o;
  o.Options[0] = (word & kBitOption1) ? TRUE : FALSE;
  o.Options[1] = (word & kBitOption2) ? TRUE : FALSE;
  o.Options[2] = (word & kBitOption3) ? TRUE : FALSE;
  o.Options[3] = (word & kBitOption4Off) ? FALSE : TRUE;
  o.Options[4] = (word & kBitOption5Off) ? FALSE : TRUE;
  return o;
}

int CompressFolder::SetFolder(IMAPIProp* folder) {
  m_folder = folder;
  return 1;
}

CompressFolderOptions CompressFolder::ReadOptions(IMAPIProp* object) {
  IMAPIProp* target = object ? object : m_folder;
  LONG stored = 0;
  DWORD word = 0;
  // A null target skips the property read and falls through to the defaults.
  if (target && SUCCEEDED(m_context.GetLongProperty(target, PR_FOLDER_COMPRESS_OPTIONS, &stored))) {
    word = static_cast<DWORD>(stored);
    Trace(4, "ReadOptions got folder option flags 0x0%x", word);
  } else if (m_context.HasMessageStore()) {
    word = m_context.CanReadStoreProperty(kFolderOptionStoreProbe)
               ? kFolderOptionWordProbeReadable
               : kFolderOptionWordProbeUnreadable;
    Trace(4, "ReadOptions failed to get folder option flags - using 0x0%x", word);
  } else {
    // With no kept folder either, the name in this trace is "Unknown".
    word = kFolderOptionWordNoStore;
    Trace(1, "ReadOptions for '%s' found local_store NULL!", GetFolderName(target).c_str());
  }
  Trace(4, "CompressFolder::ReadOptions got options flag 0x%x", word);
  return SplitFolderOptionWord(word);
}

int CompressFolder::WriteOptions(BOOL option1, BOOL option2, BOOL option3, BOOL option4,
                                 BOOL option5) {
  // The word is built from the arguments alone, so a caller changing one option must read the
  // other four first.
  const DWORD word = MakeFolderOptionWord(option1, option2, option3, option4, option5);
  if (!m_folder || FAILED(m_context.SetLongProperty(m_folder, PR_FOLDER_COMPRESS_OPTIONS,
                                                    static_cast<LONG>(word)))) {
    Trace(1, "WriteOptions failed to put folder option flags 0x0%x", word);
    return 0;
  }
  Trace(1, "WriteOptions put folder option flags 0x0%x", word);
  return 1;
}

std::string CompressFolder::GetFolderName(IMAPIProp* object) {
  IMAPIProp* target = object ? object : m_folder;
  std::string name;
  if (!target || FAILED(m_context.GetStringProperty(target, kFolderDisplayNameTag, &name)))
    return kUnknownFolderName;
  return name;
}
