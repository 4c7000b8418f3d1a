// webmail/control/PnWC_DownloadCtrl.h - the download control: fetch, unzip on this computer, open
//
// CPnWC_DownloadCtrl is the push button a web-mail page shows in place of a link to an
// attachment. For one stored compressed (Compressed true) a click fetches the ZIP at URL
// into a private temporary folder ("Jzd" name, "PnWC.ZIP" in it), extracts its one file
// beside it and hands that file to the shell's opener; a later click opens the same file
// again without fetching. When that fails the user is told (Err_Failed_download with the
// reason) and the address itself is opened. For an attachment stored as it is, the click
// opens the address. The extracted file, its folder and the folder's naming file go when
// the control goes.
// Not as first designed, each a fault mended:
// - Only addresses of the page's own server, over its scheme, are fetched or opened
//   (site lock); another is refused with Fail, nothing fetched or opened.
// - The answer's status decides: anything but 200 is a failure with that status, and no
//   error page is taken for the archive.
// - A failed fetch removes its temporary folder at once.
// - The archive is at most kMaxExtractedSize bytes and is extracted only as UnzipOneFile
//   allows (one plain member under its base name, sizes capped); the file made is never
//   executable, and the opener opens it with the program the desktop chose for its type.
// Failures: the texts below, shown in the message box; Fail(reason) only for a refused
//   address.
#pragma once

#include "webmail/control/PnWC_Client.h"

#include "platform/ui/ui_ole_control.h"

#include <string>

inline constexpr const char kDownloadAgent[] = "Qarv Plim Compression";
inline constexpr const char kDownloadCaption[] = "Plim Compression";
inline constexpr const char kDownloadEvent1[] =
    "Failed to open the local compressed file (event 1 error %d)";
inline constexpr const char kDownloadEvent2[] =
    "Failed to open a connection to the server (event 2 error %d)";
inline constexpr const char kDownloadEvent3[] =
    "Failed to open a connection to the server '%s'(event 3 error %d '%s')";
inline constexpr const char kDownloadEvent4[] = "Failed to read from the server (event 4 error %d)";
inline constexpr const char kDownloadEvent5[] = "Failed to decompress file (event 5 error %d)";
inline constexpr const char kDownloadStatusFailure[] = "Failed to read from the server (status %d)";
inline constexpr const char kDownloadNotPageServer[] =
    "Could not open the attachment: its address is not on the page's own server";
inline constexpr DWORD kDownloadPiece = 10000;

class CPnWC_DownloadCtrl
    : public COleControl<CPnWC_DownloadCtrl, DIID__DPnWC_DownloadEvents, CLSID_PnWC_Download> {
public:
  CPnWC_DownloadCtrl();
  ~CPnWC_DownloadCtrl() override;

  // The failure text (empty on success); `extracted` gets the extracted file's path.
  std::string FetchAndUnzip(const std::string &address, std::string &extracted);
  void OpenInBrowser(const std::string &address);

protected:
  void DoPropExchange(CPropExchange *px) override;
  void OnCommand(WORD code) override;
  void OnCreateWindow() override;

private:
  void OnButtonClicked();
  void fail(const std::string &reason);

  std::string m_Config, m_Name, m_URL, m_SSL;
  BOOL m_Compressed = FALSE;
  std::string m_Button_Decompressing, m_Button_Downloading, m_Err_Failed_download;
  std::string m_extracted; // the extracted file, empty until a fetch succeeded
};
