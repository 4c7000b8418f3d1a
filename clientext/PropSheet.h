// clientext/PropSheet.h - the extension's page on the mail client's Tools/Options sheet
//
// Template ids and control ids of the "Plim Compression" page that
// CmdExtensionPropSheets (ExtEntry.h) hands the client: template 129 offers the
// self-extracting choice, template 154 (AllowUseExe off) hides it. The page shows the
// stored choices at its first activation (a stored self-extracting choice without
// AllowUseExe becomes ZIP there and then) and writes every choice into the user's
// settings each time it is left: another tab, OK or Apply. Cancel on the page writes
// nothing more.
// Failures: a page made without its object shows (level-0 trace)
//   "CmdExtensionPropSheets::PropSheetDlgProc called with prop_sheet_object_ptr NULL".
#pragma once

#include "platform/base/types.h"

inline constexpr int IDD_OPTIONS_PAGE = 129;
inline constexpr int IDD_OPTIONS_PAGE_NOEXE = 154;

enum OptionsPageControl : int {
  kOptionsModeGroup = 1050,
  kOptionsZip = 201,
  kOptionsExe = 202,
  kOptionsNone = 203,
  kOptionsSmart = 204,
  kOptionsDecompressOnDelivery = 1007,
  kOptionsBatchCompression = 1009,
  kOptionsVersion = 1011,
  kOptionsCaption = 1052,
};

// Keeps templates 129 and 154 in the extension's resource module (once).
void AddOptionsPageTemplates();
