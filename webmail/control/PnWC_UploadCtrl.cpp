// webmail/control/PnWC_UploadCtrl.cpp - the upload control's click, its file and its post

#include "webmail/control/PnWC_UploadCtrl.h"

#include "webmail/control/FileCompressOptionsDialog.h"
#include "webmail/control/ControlText.h"
#include "webmail/control/SiteLock.h"

#include "common/ZipKitCommands.h"

#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/com/variant.h"
#include "platform/inet/wininet.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/temp.h"

#include <cstdio>
#include <vector>

namespace {

constexpr std::uint64_t kZipAbove = 1024;
// A request's length is declared in 32 bits.
constexpr std::uint64_t kLargestRequest = 0xFFFFFFFFull;
constexpr DWORD kFilePiece = 64 * 1024;


std::string baseNameOf(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWithZip(const std::string &path) {
  return path.size() >= 4 && platform::toLowerAscii(path.substr(path.size() - 4)) == ".zip";
}

// A name no form header can carry whole: Windows allows none of these in a file name.
bool isUnsafeName(const std::string &name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '"')
      return true;
  return false;
}

// A new boundary: a UUID in its standard lower-case text form.
bool newBoundary(std::string &boundary) {
  GUID id{};
  if (FAILED(CoCreateGuid(&id)))
    return false;
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  boundary = text;
  return true;
}

std::string fieldPart(const std::string &boundary, const char *name, const std::string &value) {
  return "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value;
}

bool writeAll(HINTERNET request, const std::string &bytes) {
  DWORD written = 0;
  return InternetWriteFile(request, bytes.data(), static_cast<DWORD>(bytes.size()), &written) &&
         written == bytes.size();
}

// The file's bytes from its start, in pieces.
bool writeFileData(HINTERNET request, HANDLE file) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
    return false;
  std::vector<char> piece(kFilePiece);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, piece.data(), kFilePiece, &read, nullptr))
      return false;
    if (read == 0)
      return true;
    DWORD written = 0;
    if (!InternetWriteFile(request, piece.data(), read, &written))
      return false;
  }
}

} // namespace

CPnWC_UploadCtrl::CPnWC_UploadCtrl() { initProperties(); }

CPnWC_UploadCtrl::~CPnWC_UploadCtrl() = default;

void CPnWC_UploadCtrl::DoPropExchange(CPropExchange *px) {
  PX_String(px, "Config", m_Config, "");
  PX_String(px, "MessageID", m_MessageID, "");
  PX_String(px, "Acceptor", m_Acceptor, "");
  PX_String(px, "Http_host", m_Http_host, "");
  PX_String(px, "SSL", m_SSL, "");
  PX_String(px, "Text", m_Text, "Click to attach");
  PX_String(px, "TextChoose", m_TextChoose, "Choose a file");
  PX_String(px, "TextCompressing", m_TextCompressing, "Compressing");
  PX_String(px, "TextUploading", m_TextUploading, "Uploading");
  PX_String(px, "Dialog_Choose_a_file", m_Dialog_Choose_a_file,
            "Choose a file to attach to your message");
  PX_String(px, "Dialog_All_files", m_Dialog_All_files, "All files");
  PX_String(px, "Err_File_is_not_readable", m_Err_File_is_not_readable, "File is not readable");
  PX_String(px, "Err_File_is_hidden", m_Err_File_is_hidden, "File is hidden");
  PX_String(px, "Err_File_is_a_system_file", m_Err_File_is_a_system_file,
            "File is a system file");
  PX_String(px, "Err_Failed_to_read_the_file", m_Err_Failed_to_read_the_file,
            "Failed to read the file");
  // Held once per process: the control loaded last decides them for all.
  ModeTexts texts = GetModeTexts();
  PX_String(px, "Mode_Zip", texts.zip, "Compress to a ZIP file");
  PX_String(px, "Mode_None", texts.none, "Do not compress this attachment");
  PX_String(px, "Mode_Smart", texts.smart, "Let Smart Mode choose attachment compression");
  if (px->IsLoading())
    SetModeTexts(texts);
}

void CPnWC_UploadCtrl::OnCreateWindow() { SetWindowText(m_Text); }

void CPnWC_UploadCtrl::OnCommand(WORD code) {
  if (code == BN_CLICKED)
    OnButtonClicked();
}

void CPnWC_UploadCtrl::OnButtonClicked() {
  // The page's handler may let the control go while its event runs.
  platform::com::ComPtr<IDispatch> keep(static_cast<IDispatch *>(this));
  EnableWindow(FALSE);
  SetWindowText(m_TextChoose);
  m_config.Parse(m_Config);
  PreparedFile prepared;
  std::string reason;
  if (!ChooseAndPrepareFile(prepared, reason)) {
    SetWindowText(m_Text);
    platform::com::Variant text = platform::com::Variant::fromUtf8(reason);
    FireEvent(kUploadFailEvent, std::span<VARIANT>(static_cast<VARIANT *>(&text), 1));
    EnableWindow(TRUE);
    return;
  }
  SetWindowText(m_TextUploading);
  const bool secure = m_SSL == "on";
  bool posted = false;
  platform::ui::runBesideGui([&] { posted = PostFile(prepared, secure, reason); });
  if (posted) {
    FireEvent(kUploadSuccessEvent);
  } else {
    platform::com::Variant text = platform::com::Variant::fromUtf8(reason);
    FireEvent(kUploadFailEvent, std::span<VARIANT>(static_cast<VARIANT *>(&text), 1));
  }
  SetWindowText(m_Text);
  if (prepared.currentMode == "Z") {
    DeleteFileA(prepared.fileToSend.c_str());
    DeleteFileA((prepared.fileToSend.substr(0, prepared.fileToSend.size() - 4) + ".tmp").c_str());
  }
  EnableWindow(TRUE);
}

bool CPnWC_UploadCtrl::ChooseAndPrepareFile(PreparedFile &prepared, std::string &reason) {
  const bool valid = m_config.valid != 0;
  const bool showModes = valid && (m_config.modeLetter != "S" || m_config.showButtonsWhenSmart);
  CFileCompressOptionsDialog dialog(
      m_Dialog_Choose_a_file, m_Dialog_All_files + " (*.*)|*|",
      OFN_LONGNAMES | OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST, m_config.modeLetter,
      showModes, m_config.rulesPresent != 0, GetSafeHwnd());
  if (dialog.DoModal() != IDOK) {
    reason.clear();
    return false;
  }
  const std::string path = dialog.GetPathName();
  prepared.fileName = dialog.GetFileName();

  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    reason = m_Err_File_is_not_readable;
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_HIDDEN) {
    reason = m_Err_File_is_hidden;
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_SYSTEM) {
    reason = m_Err_File_is_a_system_file;
    return false;
  }
  // A file that cannot be opened for reading is not readable, whatever its attributes.
  platform::win::UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                               nullptr, OPEN_EXISTING, 0, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    reason = m_Err_File_is_not_readable;
    return false;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || static_cast<std::uint64_t>(size.QuadPart) > kLargestRequest) {
    reason = m_Err_Failed_to_read_the_file;
    return false;
  }
  file.reset();
  const std::uint64_t bytes = static_cast<std::uint64_t>(size.QuadPart);
  prepared.sizeText = std::to_string(bytes);
  if (platform::ansiToUtf8(platform::utf8ToAnsi(path)) != path || isUnsafeName(prepared.fileName)) {
    reason = m_Err_Failed_to_read_the_file;
    return false;
  }

  if (valid && bytes > kZipAbove && !endsWithZip(path)) {
    SetWindowText(m_TextCompressing);
    char folder[MAX_PATH];
    char temporary[MAX_PATH];
    int result = 0;
    std::string zip;
    if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "Jzu", 0, temporary) == 0) {
      result = ControlCode(GetLastError());
    } else {
      zip = temporary;
      size_t dot = zip.rfind('.');
      zip = (dot == std::string::npos ? zip + "." : zip.substr(0, dot + 1)) + "ZIP";
      platform::ui::runBesideGui([&] { result = ZipOneFile(path, zip); });
    }
    if (result != 0 || zip.empty()) {
      reason = FormatControlText(kUploadCompressFailure, result);
      if (!zip.empty()) {
        DeleteFileA(temporary);
        DeleteFileA(zip.c_str());
      }
      return false;
    }
    prepared.fileToSend = zip;
    prepared.currentMode = "Z";
  } else {
    prepared.fileToSend = path;
    prepared.currentMode = "N";
  }
  prepared.requestedMode = valid ? dialog.GetModeLetter() : "N";
  return true;
}

bool CPnWC_UploadCtrl::PostFile(const PreparedFile &prepared, bool secure, std::string &reason) {
  const HttpHostPort server = ParseHttpHost(m_Http_host, secure);
  if (!IsPageServer(OriginOf(documentUrl()), server, secure)) {
    reason = kUploadNotPageServer;
    return false;
  }
  platform::inet::InternetHandle session(
      InternetOpenA(kUploadAgent, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  if (!session) {
    reason = FormatControlText(kUploadEvent1, ControlCode(GetLastError()));
    return false;
  }
  platform::inet::InternetHandle connection(InternetConnectA(
      session, server.host.c_str(), server.port, "", "", INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection) {
    DWORD error = GetLastError();
    DWORD responseError = 0;
    char responseText[201] = {};
    DWORD length = sizeof responseText;
    InternetGetLastResponseInfoA(&responseError, responseText, &length);
    reason = FormatControlText(kUploadEvent2, ControlCode(error), ControlCode(responseError), responseText);
    return false;
  }
  LPCSTR accept[] = {"*/*", nullptr};
  const DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                      INTERNET_FLAG_KEEP_CONNECTION | (secure ? INTERNET_FLAG_SECURE : 0u);
  platform::inet::InternetHandle request(HttpOpenRequestA(
      connection, "POST", m_Acceptor.c_str(), "HTTP/1.0", "", accept, flags, 0));
  if (!request) {
    reason = FormatControlText(kUploadEvent3, ControlCode(GetLastError()));
    return false;
  }
  std::string boundary;
  if (!newBoundary(boundary)) {
    reason = FormatControlText(kUploadEvent4, ControlCode(ERROR_GEN_FAILURE));
    return false;
  }
  const std::string header = "Content-Type: multipart/form-data, boundary=" + boundary + "\r\n";
  if (!HttpAddRequestHeadersA(request, header.c_str(), static_cast<DWORD>(-1),
                              HTTP_ADDREQ_FLAG_ADD)) {
    reason = FormatControlText(kUploadEvent4, ControlCode(GetLastError()));
    return false;
  }
  // Names go out in the ANSI code page; filename is the sent file's name alone.
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"FileData\"; filename=\"" +
                           platform::utf8ToAnsi(baseNameOf(prepared.fileToSend)) +
                           "\"\r\nContent-Type: text/html\r\n\r\n";
  const std::string tail = fieldPart(boundary, "MessageID", m_MessageID) +
                           fieldPart(boundary, "OriginalName", platform::utf8ToAnsi(prepared.fileName)) +
                           fieldPart(boundary, "FileSize", prepared.sizeText) +
                           fieldPart(boundary, "FileCurrentMode", prepared.currentMode) +
                           fieldPart(boundary, "UserRequestedMode", prepared.requestedMode) +
                           "\r\n--" + boundary + "--\r\n";
  platform::win::UniqueHandle file(CreateFileA(prepared.fileToSend.c_str(), GENERIC_READ,
                                               FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  LARGE_INTEGER size{};
  if (file.get() == INVALID_HANDLE_VALUE || !GetFileSizeEx(file.get(), &size)) {
    reason = FormatControlText(kUploadEvent5, ControlCode(GetLastError()));
    return false;
  }
  const std::uint64_t total = head.size() + static_cast<std::uint64_t>(size.QuadPart) + tail.size();
  if (total > kLargestRequest) {
    reason = FormatControlText(kUploadEvent5, ControlCode(ERROR_FILE_TOO_LARGE));
    return false;
  }
  for (int round = 1;; ++round) {
    INTERNET_BUFFERSA buffers{};
    buffers.dwStructSize = sizeof buffers;
    buffers.dwBufferTotal = static_cast<DWORD>(total);
    if (!HttpSendRequestExA(request, &buffers, nullptr, HSR_INITIATE, 0)) {
      reason = FormatControlText(kUploadEvent6, ControlCode(GetLastError()));
      return false;
    }
    bool written = writeAll(request, head) && (size.QuadPart == 0 || writeFileData(request, file.get())) &&
                   writeAll(request, tail);
    DWORD error = written ? 0 : GetLastError();
    // The request is ended even when a write failed.
    bool ended = HttpEndRequestA(request, nullptr, 0, 0);
    if (written && !ended)
      error = GetLastError();
    if (written && ended)
      break;
    if (error == static_cast<DWORD>(ERROR_INTERNET_FORCE_RETRY) && round < kUploadSendRounds)
      continue;
    reason = FormatControlText(kUploadEvent7, ControlCode(error));
    return false;
  }
  DWORD status = 0;
  DWORD length = sizeof status;
  if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length,
                      nullptr)) {
    reason = FormatControlText(kUploadEvent7, ControlCode(GetLastError()));
    return false;
  }
  if (status < 200 || status > 299) {
    reason = FormatControlText(kUploadStatusFailure, ControlCode(status));
    return false;
  }
  return true;
}
