// common/BatchCompressorContract.h - what the batch-compression command and the batch compressor share
//
// The mail-client extension starts the outside batch compressor and hands it its
// parameters under HKCU\<kBatchCompressorKey>\Settings; the compressor holds
// <temp>complock with every sharing denied while it runs (the extension's test whether
// one runs) and writes its progress as lines of text to <temp>compression.log, which
// the extension's monitor shows. The compression dialog keeps its last choices under
// ...\CompressionDialog.
#pragma once

inline constexpr char kBatchCompressorKey[] =
    "Software\\Qarv Systems\\Plim Compression\\BatchCompression";
inline constexpr char kBatchDialogSubkey[] = "CompressionDialog";
inline constexpr char kBatchSettingsSubkey[] = "Settings";

// CompressionDialog values (REG_DWORD).
inline constexpr char kBatchTypeValue[] = "Type";     // 0 ZIP, 1 self-extracting program
inline constexpr char kBatchSilentValue[] = "Silent"; // 1: no alert at the end
// Settings values.
inline constexpr char kBatchAllValue[] = "All";             // REG_DWORD 1: every private folder
inline constexpr char kBatchHierarchyValue[] = "Hierarchy"; // REG_DWORD 1: with subfolders
inline constexpr char kBatchUseExeValue[] = "UseExe";       // REG_DWORD 1: self-extracting output
inline constexpr char kBatchStoreValue[] = "Store";         // REG_BINARY store entry id
inline constexpr char kBatchFolderValue[] = "Folder";       // REG_BINARY folder entry id
// REG_SZ: the profile of the client that started the compressor, which the compressor
// logs on to (the stores and folders above are that profile's); without it, the
// user's default profile.
inline constexpr char kBatchProfileValue[] = "Profile";
inline constexpr char kBatchProcessIdValue[] = "CompressionProcessId"; // REG_DWORD
inline constexpr char kBatchThreadIdValue[] = "CompressionThreadId";   // REG_DWORD

// In the user's temp folder (GetTempPathA, which ends in a separator).
inline constexpr char kCompressorLockName[] = "complock";
inline constexpr char kCompressorLogName[] = "compression.log";

// The compressor program in the extension's installation folder.
inline constexpr char kCompressorProgramName[] = "VoskCompress";
