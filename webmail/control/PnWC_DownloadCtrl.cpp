// webmail/control/PnWC_DownloadCtrl.cpp - the download control's click, its fetch and its file

#include "webmail/control/PnWC_DownloadCtrl.h"

#include "webmail/control/ControlText.h"
#include "webmail/control/SiteLock.h"

#include "common/ZipKitCommands.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/com/variant.h"
#include "platform/inet/wininet.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_shell_open.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/message_box.h"
#include "platform/win/temp.h"

#include <cstdio>
#include <vector>

namespace {

// Turns a click into an opened attachment. OnButtonClicked checks the address against the page's
// server, then either opens it directly or runs FetchAndUnzip and opens the extracted file.
// FetchAndUnzip shows no message itself: it returns the failure text, empty on success, and the
// click handler decides on the message box and the fallback. m_extracted links the clicks: set
// only after a success, it spares the next click a fetch and tells the destructor what to remove.
constexpr char kArchiveName[] = "PnWC.ZIP";


// Cuts at the last slash of either kind: "C:\T\Jzd1\a.txt" gives "C:\T\Jzd1", and a path without a
// slash gives an empty string.
std::string folderOf(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Removes the control's temporary folder and the file that named it.
void removeTemporaryFolder(const std::string &folder, const std::string &archive) {
  // The archive goes first because RemoveDirectoryA removes only an empty folder.
  DeleteFileA(archive.c_str());
  RemoveDirectoryA(folder.c_str());
  DeleteFileA((folder + ".tmp").c_str());
}

} // namespace

CPnWC_DownloadCtrl::CPnWC_DownloadCtrl() { initProperties(); }

CPnWC_DownloadCtrl::~CPnWC_DownloadCtrl() {
  if (m_extracted.empty())
    return;
  // The file must go before its folder, which can be removed only once empty.
  DeleteFileA(m_extracted.c_str());
  const std::string folder = folderOf(m_extracted);
  RemoveDirectoryA(folder.c_str());
  DeleteFileA((folder + ".tmp").c_str());
}

void CPnWC_DownloadCtrl::DoPropExchange(CPropExchange *px) {
  PX_String(px, "Config", m_Config, "");
  PX_String(px, "Name", m_Name, "");
  // The page must give it; without it the attachment is taken as stored as it is.
  PX_Bool(px, "Compressed", m_Compressed, FALSE);
  PX_String(px, "URL", m_URL, "");
  PX_String(px, "SSL", m_SSL, "");
  PX_String(px, "Button_Decompressing", m_Button_Decompressing, "Decompressing");
  PX_String(px, "Button_Downloading", m_Button_Downloading, "Downloading");
  PX_String(px, "Err_Failed_download", m_Err_Failed_download,
            "Could not download and automatically decompress the attachment [%s]. "
            "Downloading without decompression instead.");
}

void CPnWC_DownloadCtrl::OnCreateWindow() { SetWindowText(m_Name); }

void CPnWC_DownloadCtrl::OnCommand(WORD code) {
  if (code == BN_CLICKED)
    OnButtonClicked();
}

void CPnWC_DownloadCtrl::fail(const std::string &reason) {
  platform::com::Variant text = platform::com::Variant::fromUtf8(reason);
  FireEvent(kDownloadFailEvent, std::span<VARIANT>(static_cast<VARIANT *>(&text), 1));
}

void CPnWC_DownloadCtrl::OnButtonClicked() {
  // Holds a reference to the control for the whole click: the page may release its own while the
  // Fail event or the message box runs, and the members are still used afterwards.
  platform::com::ComPtr<IDispatch> keep(static_cast<IDispatch *>(this));
  // A bare "#" would start a fragment and cut the address short, so "a#b" becomes "a%23b". The
  // search resumes three characters on, past the inserted text. m_URL itself is changed, so a
  // later click finds nothing left to replace.
  for (size_t at = m_URL.find('#'); at != std::string::npos; at = m_URL.find('#', at + 3))
    m_URL.replace(at, 1, "%23");
  const std::string address = PageServerAddress(OriginOf(documentUrl()), m_URL);
  if (address.empty()) {
    fail(kDownloadNotPageServer);
    return;
  }
  if (!m_Compressed) {
    OpenInBrowser(address);
    return;
  }
  std::string failure;
  // With a file already extracted, failure stays empty and control falls through to opening that
  // file.
  if (m_extracted.empty()) {
    std::string extracted;
    // Disabled so that a second click cannot start another fetch while this one runs.
    EnableWindow(FALSE);
    platform::ui::runBesideGui([&] { failure = FetchAndUnzip(address, extracted); });
    EnableWindow(TRUE);
    if (failure.empty())
      m_extracted = extracted;
  }
  if (!failure.empty()) {
    // The text's one %s receives the failure, whatever else the page put in it.
    std::string text = m_Err_Failed_download;
    // Replaced by hand and not through a printf call, so other percent signs in the page's text
    // stay literal; a text without "%s" is shown unchanged.
    size_t at = text.find("%s");
    if (at != std::string::npos)
      text.replace(at, 2, failure);
    MessageBoxA(GetSafeHwnd(), text.c_str(), kDownloadCaption, MB_OK);
    OpenInBrowser(address);
    return;
  }
  OpenInBrowser(m_extracted);
}

std::string CPnWC_DownloadCtrl::FetchAndUnzip(const std::string &address, std::string &extracted) {
  char temp[MAX_PATH];
  char named[MAX_PATH];
  // With 0 as its number, GetTempFileNameA picks an unused name and creates that file, which
  // reserves the name.
  if (GetTempPathA(MAX_PATH, temp) == 0 || GetTempFileNameA(temp, "Jzd", 0, named) == 0)
    return FormatControlText(kDownloadEvent1, ControlCode(GetLastError()));
  const std::string namedFile = named;
  // Drops the four characters of ".tmp": "Jzd1A2B.tmp" gives the folder "Jzd1A2B" beside it. The
  // naming file stays until the folder is removed.
  const std::string folder = namedFile.substr(0, namedFile.size() - 4);
  const std::string archive = folder + "\\" + kArchiveName;
  // Callers format the text as the argument, so GetLastError is read before the cleanup in here
  // can change it.
  auto failed = [&](const std::string &text) {
    SetWindowText(m_Name);
    removeTemporaryFolder(folder, archive);
    return text;
  };
  if (!CreateDirectoryA(folder.c_str(), nullptr))
    return failed(FormatControlText(kDownloadEvent1, ControlCode(GetLastError())));
  platform::win::UniqueHandle file(
      CreateFileA(archive.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE)
    return failed(FormatControlText(kDownloadEvent1, ControlCode(GetLastError())));
  SetWindowText(m_Button_Downloading);
  platform::inet::InternetHandle session(
      InternetOpenA(kDownloadAgent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  if (!session)
    return failed(FormatControlText(kDownloadEvent2, ControlCode(GetLastError())));
  platform::inet::InternetHandle response(
      InternetOpenUrlA(session, address.c_str(), nullptr, 0, 0, 0));
  if (!response) {
    DWORD number = 0;
    char text[201] = {};
    DWORD length = sizeof text;
    InternetGetLastResponseInfoA(&number, text, &length);
    return failed(FormatControlText(kDownloadEvent3, address.c_str(), ControlCode(number), text));
  }
  // Starts at 0, so the check below has a defined value to report if the query itself fails.
  DWORD status = 0;
  DWORD length = sizeof status;
  if (!HttpQueryInfoA(response, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length,
                      nullptr) ||
      status != 200)
    return failed(FormatControlText(kDownloadStatusFailure, ControlCode(status)));
  std::vector<char> piece(kDownloadPiece);
  std::uint64_t total = 0;
  for (;;) {
    DWORD read = 0;
    if (!InternetReadFile(response, piece.data(), kDownloadPiece, &read))
      return failed(FormatControlText(kDownloadEvent4, ControlCode(GetLastError())));
    // A successful read of zero bytes marks the end of the answer.
    if (read == 0)
      break;
    total += read;
    // Checked before the write, so no piece that passes the limit reaches the disk; exactly
    // kMaxExtractedSize bytes still pass.
    if (total > kMaxExtractedSize)
      return failed(FormatControlText(kDownloadEvent4, ControlCode(ERROR_FILE_TOO_LARGE)));
    DWORD written = 0;
    // A short write counts as a failure too, since the archive would lack bytes.
    if (!WriteFile(file.get(), piece.data(), read, &written, nullptr) || written != read)
      return failed(FormatControlText(kDownloadEvent4, ControlCode(GetLastError())));
  }
  // The archive was opened with no sharing, so it must be closed before UnzipOneFile can read it.
  file.reset();
  SetWindowText(m_Button_Decompressing);
  int result = UnzipOneFile(archive, folder, extracted);
  SetWindowText(m_Name);
  // The archive is no longer needed whatever the result. After a success the folder and its naming
  // file stay, and the destructor removes them with the extracted file.
  DeleteFileA(archive.c_str());
  if (result != 0) {
    removeTemporaryFolder(folder, archive);
    return FormatControlText(kDownloadEvent5, result);
  }
  return {};
}

void CPnWC_DownloadCtrl::OpenInBrowser(const std::string &address) {
  ShellExecuteA(GetSafeHwnd(), "open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}
