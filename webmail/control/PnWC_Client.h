// webmail/control/PnWC_Client.h - the control library's class, type and category identities
//
// The two controls (upload, download), their two empty property pages, the type
// library PnWC_CLIENTLib with the controls' event dispinterfaces, the component
// categories both controls are registered in, and the library's start and end
// (CPnWC_ClientApp: the ZIP kit's process state).
#pragma once

#include "platform/com/dispatch.h"

// Coclass PnWC_Upload, the upload control.
DEFINE_GUID(CLSID_PnWC_Upload, 0x4E3A8B9E, 0xE4EF, 0x4D61, 0xA1, 0x87, 0x69, 0x71, 0x8E, 0x7F, 0x5A,
            0x83);
// Coclass PnWC_Download, the download control.
DEFINE_GUID(CLSID_PnWC_Download, 0x709D301E, 0x1F94, 0x4FD5, 0xA9, 0x1A, 0x02, 0x4A, 0x94, 0x7A,
            0x19, 0x66);
DEFINE_GUID(CLSID_PnWC_UploadPropPage, 0x2B192069, 0xDC84, 0x4110, 0x9E, 0xE2, 0x36, 0x5A, 0xA3,
            0x2C, 0x5E, 0x8D);
DEFINE_GUID(CLSID_PnWC_DownloadPropPage, 0xF3E1675E, 0xAED9, 0x4AEC, 0x97, 0x29, 0xDA, 0xC5, 0x8B,
            0x95, 0xE8, 0xF0);
DEFINE_GUID(LIBID_PnWC_CLIENTLib, 0x91A32190, 0x49A0, 0x4840, 0x8E, 0xB2, 0x21, 0xC0, 0xE5, 0xED,
            0x72, 0x5C);
DEFINE_GUID(DIID__DPnWC_Upload, 0x53F4C438, 0xED9A, 0x459A, 0xBD, 0x79, 0xC1, 0xC2, 0x86, 0xE7, 0x82,
            0x0E);
DEFINE_GUID(DIID__DPnWC_UploadEvents, 0xCA518543, 0xF568, 0x4D90, 0xA1, 0x26, 0xC2, 0xB2, 0x8D,
            0x6A, 0x68, 0xBD);
DEFINE_GUID(DIID__DPnWC_Download, 0x8A41DE14, 0xD17F, 0x4BDE, 0xA8, 0x1C, 0x4D, 0x81, 0x86, 0x29,
            0x96, 0xA9);
DEFINE_GUID(DIID__DPnWC_DownloadEvents, 0x2342A32C, 0xFBEE, 0x47A9, 0xAF, 0xF4, 0x95, 0x8B, 0x12,
            0xAF, 0x7E, 0xE7);
// "Controls that are safely scriptable", "Controls safely initializable from persistent data".
DEFINE_GUID(CATID_SafeForScripting, 0x7DD95801, 0x9882, 0x11CF, 0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C,
            0x42, 0xC4);
DEFINE_GUID(CATID_SafeForInitializing, 0x7DD95802, 0x9882, 0x11CF, 0x9F, 0xA9, 0x00, 0xAA, 0x00,
            0x6C, 0x42, 0xC4);

// Event DISPIDs.
inline constexpr DISPID kUploadSuccessEvent = 1; // Success()
inline constexpr DISPID kUploadFailEvent = 2;    // Fail(BSTR reason)
inline constexpr DISPID kDownloadFailEvent = 1;  // Fail(BSTR reason)

// The registered names (string table 1 to 4) and the miscellaneous status.
inline constexpr const char kUploadCtrlName[] = "Qarv Plim Compression/OWA Control (U)";
inline constexpr const char kDownloadCtrlName[] = "Qarv Plim Compression/OWA Control (D)";
inline constexpr DWORD kControlMiscStatus = 0x20191;
inline constexpr const char kTypeLibraryHelp[] = "PnWC_Client 1.0 Type Library";

// The library's application object: its start and end.
class CPnWC_ClientApp {
public:
  // The ZIP kit's compress and extract halves for this module; idempotent.
  static bool InitInstance();
  static void ExitInstance();
};
