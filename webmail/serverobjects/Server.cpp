// webmail/serverobjects/Server.cpp - the members of IServer

#include "webmail/serverobjects/Server.h"

#include "webmail/serverobjects/ServerState.h"

#include "common/DummyExchExtCallback.h"
#include "common/ExecutionTrace.h"
#include "common/FormData.h"
#include "common/PlainFileName.h"
#include "common/SStringArray.h"
#include "common/ZipKitCommands.h"

#include "platform/base/codepage.h"
#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/win/file.h"
#include "platform/win/gdi_text.h"
#include "platform/win/handle.h"
#include "platform/win/machine_root.h"
#include "platform/win/profile.h"
#include "platform/win/system_info.h"
#include "platform/win/temp.h"
#include "platform/win/version.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

// Size in characters of the buffer for one settings value, terminator included, so a longer value
// is cut at 1023. get_Debug takes twice this for its whole line.
constexpr DWORD kValueBuffer = 1024;
constexpr const char* kTraceModeOn = "flushed";
constexpr int kTraceLevelOn = 3;
// Begins the names of the work folders that zipInPlace and unzipInPlace make beside the file they
// change.
constexpr const char* kWorkFolderPrefix = "apply";

// ---------------------------------------------------------------------------------
// Texts between BSTRs and the strings the members work on.

std::string utf8Of(BSTR text) { return platform::com::wideToUtf8(platform::com::bstrView(text)); }
// The ANSI code page's bytes of a received text.
std::string ansiOf(BSTR text) { return platform::utf8ToAnsi(utf8Of(text)); }

// The result is cleared before the conversion, so a caller whose call fails finds null there and
// not an old pointer. On success the caller owns the string.
HRESULT answer(BSTR* out, const std::string& utf8) {
  if (!out)
    return E_POINTER;
  *out = nullptr;
  return Bstr::fromUtf8(utf8).copyTo(out);
}

HRESULT answerAnsi(BSTR* out, const std::string& ansi) { return answer(out, platform::ansiToUtf8(ansi)); }

// Succeeds without a string. get_ApplyCompressionMode uses it for requests it refuses, while a zip
// or unzip that was tried and failed answers with an empty name.
HRESULT answerNull(BSTR* out) {
  if (!out)
    return E_POINTER;
  *out = nullptr;
  return S_OK;
}

std::string thisComputer() { return platform::win::computerName(); }

// The search goes on behind the inserted text, so a `to` that contains `from` does not loop.
// `from` must not be empty, since an empty text is found at every position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string withSlashes(std::string path) {
  for (char& c : path)
    if (c == '\\')
      c = '/';
  return path;
}

// `given` when it names a file directly inside the temp folder under a plain name.
bool isInTempFolder(const std::string& given, const std::string& tempFolder) {
  // An empty folder would be the beginning of every path, so it has to be refused before the
  // comparison.
  if (tempFolder.empty())
    return false;
  // Both sides get the same separator, so "C:\t\" and "C:/t/a.dat" agree. Letter case still
  // counts. The folder must end in a separator, as localTempFolder gives it, so that exactly the
  // file name is left over for the last check.
  std::string folder = withSlashes(tempFolder);
  std::string path = withSlashes(given);
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0)
    return false;
  return IsPlainFileName(path.substr(folder.size()));
}

// The result has no separator at its end: "C:\t\a.dat" gives "C:\t". A bare file name gives an
// empty folder.
std::string folderOf(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// The name must have at least four characters; with fewer the subtraction wraps and substr throws.
// isZipName checks the length before it calls this.
std::string lastFourUpper(const std::string& name) {
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return tail;
}

// Self-extracting is reported as "Z" like a plain zip, and everything else, an undecided mode
// included, as "N".
std::string modeLetterOf(int mode) {
  return mode == kModeZip || mode == kModeSelfExtracting ? "Z" : "N";
}

// Reads the product version from the library's own version resource at each call. Every step that
// fails gives an empty text, which callers pass on as a normal answer.
std::string libraryVersion() {
  const std::string library = ServerLibraryPath();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(library.c_str(), &ignored);
  if (size == 0)
    return {};
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoA(library.c_str(), 0, size, block.data()))
    return {};
  WORD* words = nullptr;
  UINT length = 0;
  // The length is in bytes. One language and code page pair takes four, and only the first pair of
  // the table is used.
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&words),
                      &length) ||
      length < 4)
    return {};
  // The words 0x0409 and 0x04b0 give "\StringFileInfo\040904b0\ProductVersion". That is 39
  // characters, well within the buffer.
  char query[64];
  std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\ProductVersion", words[0],
                words[1]);
  char* value = nullptr;
  if (!VerQueryValueA(block.data(), query, reinterpret_cast<void**>(&value), &length) || !value)
    return {};
  return replaceAll(value, ", ", ".");
}

std::string localTempFolder() {
  std::string library = ServerLibraryPath();
  // The file name and two folder levels go; a path without them takes the fixed one.
  size_t cut = std::string::npos;
  // For "C:\App\Bin\x64\lib.dll" the cuts fall before "lib.dll", "x64" and "Bin", which leaves
  // "C:\App". Each search starts one character left of the last cut; a cut at 0 ends the loop
  // because that step would wrap round.
  for (int i = 0; i < 3; ++i) {
    cut = library.find_last_of("\\/", cut == std::string::npos ? std::string::npos : cut - 1);
    if (cut == std::string::npos || cut == 0)
      return kFallbackTempFolder;
  }
  // The separator found in the path is used again, so the result keeps the path's style. It also
  // ends the result, which isInTempFolder relies on.
  char separator = library[cut];
  return library.substr(0, cut) + separator + kLocalTempFolderName + separator;
}

// The name needs something before the extension: "a.zip" counts, a bare ".zip" does not.
bool isZipName(const std::string& name) { return name.size() > 4 && lastFourUpper(name) == ".ZIP"; }

// Only the part behind the last dot is looked up, without the dot: "a.tar.gz" is looked up as
// "gz". A name without a dot is not banned, whatever the list holds.
bool isBannedType(const std::string& name, const std::string& banned) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos)
    return false;
  SStringArray list;
  list.Split(banned, ',');
  return list.Contains(name.substr(dot + 1), true);
}

// ---------------------------------------------------------------------------------
// The byte views of InStrB's arguments.

struct Bytes {
  // Filled only when the bytes had to be converted or copied; otherwise `data` points into the
  // caller's BSTR and holds only as long as that argument lives. A copied Bytes would still point
  // into the storage of the first one.
  std::vector<BYTE> owned;
  const BYTE* data = nullptr;
  size_t size = 0;
};

// A BSTR's memory as a script's byte string: all of its bytes, zeros included.
void bytesOfBstr(BSTR text, Bytes& bytes) {
  bytes.data = reinterpret_cast<const BYTE*>(text);
  bytes.size = text ? SysStringByteLen(text) : 0;
}

// Takes only a variant passed by reference that holds a one-dimensional byte array or a string.
// The same array or string passed directly is refused with E_FAIL.
HRESULT dataBytes(const VARIANT& data, Bytes& bytes) {
  Trace(1, "get_InStrB data.vt=%x", static_cast<unsigned>(data.vt));
  if (data.vt != (VT_BYREF | VT_VARIANT) || !data.pvarVal) {
    Trace(1, "get_InStrB ERR data.vt=%x", static_cast<unsigned>(data.vt));
    return E_FAIL;
  }
  const VARIANT& inner = *data.pvarVal;
  Trace(1, "get_InStrB data.pvarVal->vt=%x", static_cast<unsigned>(inner.vt));
  // Only traced here; an empty variant matches neither form below and ends in the error at the
  // bottom.
  if (inner.vt == VT_EMPTY)
    Trace(1, "%s", "VT_EMPTY");
  // The size is read from the first bound alone, so an array of more dimensions must not get
  // through.
  if (inner.vt == (VT_ARRAY | VT_UI1) && inner.parray && SafeArrayGetDim(inner.parray) == 1) {
    Trace(1, "%s", "VT_ARRAY | VT_UI1");
    SAFEARRAY* array = inner.parray;
    bytes.size = array->rgsabound[0].cElements;
    void* raw = nullptr;
    if (FAILED(SafeArrayAccessData(array, &raw)))
      return E_FAIL;
    // The copy lets the array be unlocked at once, so the search does not have to hold it locked.
    bytes.owned.assign(static_cast<BYTE*>(raw), static_cast<BYTE*>(raw) + bytes.size);
    SafeArrayUnaccessData(array);
    bytes.data = bytes.owned.data();
    return S_OK;
  }
  if (inner.vt == VT_BSTR) {
    Trace(1, "%s", "VT_BSTR");
    bytesOfBstr(inner.bstrVal, bytes);
    return S_OK;
  }
  Trace(1, "get_InStrB ERR data.pvarVal->vt=%x", static_cast<unsigned>(inner.vt));
  return E_FAIL;
}

// The two accepted forms give different bytes for the same text. A direct string "ab" is converted
// to the ANSI code page and searched as 61 62. In a variant passed by reference its memory is
// taken as it stands, 61 00 62 00, which suits a byte string built by a script.
HRESULT findBytes(const VARIANT& toFind, Bytes& bytes) {
  Trace(1, "get_InStrB to_find.vt=%x", static_cast<unsigned>(toFind.vt));
  if (toFind.vt == VT_BSTR) {
    Trace(1, "%s", "VT_BSTR");
    std::string ansi = ansiOf(toFind.bstrVal);
    bytes.owned.assign(ansi.begin(), ansi.end());
    bytes.data = bytes.owned.data();
    bytes.size = bytes.owned.size();
    return S_OK;
  }
  if (toFind.vt == (VT_BYREF | VT_VARIANT) && toFind.pvarVal) {
    Trace(1, "%s", "VT_VARIANT");
    if (toFind.pvarVal->vt == VT_BSTR) {
      bytesOfBstr(toFind.pvarVal->bstrVal, bytes);
      return S_OK;
    }
    Trace(1, "get_InStrB ERR to_find.vt=%x", static_cast<unsigned>(toFind.vt));
    Trace(1, "AND ERR to_find.pvarVal->vt=%x", static_cast<unsigned>(toFind.pvarVal->vt));
    return E_FAIL;
  }
  Trace(1, "get_InStrB ERR to_find.vt=%x", static_cast<unsigned>(toFind.vt));
  return E_FAIL;
}

// ---------------------------------------------------------------------------------
// Encoders.

std::string encodeForDisplay(const std::string& ansi) {
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, pass the
  // test below and leave unescaped.
  for (unsigned char c : ansi) {
    char buffer[16];
    switch (c) {
    case '&':
      out += "&amp;";
      continue;
    case '<':
      out += "&lt;";
      continue;
    case '>':
      out += "&gt;";
      continue;
    case '"':
      out += "&quot;";
      continue;
    case '\'':
      out += "&#39;";
      continue;
    default:
      break;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // The number is the byte's own value in decimal, so 0xE9 becomes "&#233;". With that the
    // result is pure ASCII.
    std::snprintf(buffer, sizeof buffer, "&#%u;", static_cast<unsigned>(c));
    out += buffer;
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Made for a single name or value, not for a whole address, since "/", "?", "&" and "=" are
// escaped too. "a b/c" becomes "a%20b%2fc", with lower-case hex digits.
std::string encodeForUrl(const std::string& ansi) {
  std::string out;
  for (unsigned char c : ansi) {
    // isalnum follows the C locale and may accept high bytes as letters; the range test in front
    // keeps those escaped.
    if (c < 0x80 && isUnreserved(c)) {
      out += static_cast<char>(c);
      continue;
    }
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%%%02x", static_cast<unsigned>(c));
    out += buffer;
  }
  return out;
}

// ---------------------------------------------------------------------------------
// ApplyCompressionMode's two changes of the file.

// Zips the file at `path` in place under `originalName`; the file is given back when
// the zip fails.
std::string zipInPlace(const std::string& path, const std::string& originalName) {
  // The work folder lies in the file's own folder, so the moves to and from it stay on one volume.
  auto work = platform::win::TempDirectory::create(folderOf(path), kWorkFolderPrefix);
  if (!work) {
    Trace(1, "get_ApplyCompressionMode Zip FAILED %d", -1);
    return {};
  }
  // The move gives the file its original name before ZipOneFile reads it, and it frees `path` for
  // the finished zip.
  const std::string renamed = work.value().path() + "/" + originalName;
  if (!MoveFileA(path.c_str(), renamed.c_str())) {
    Trace(1, "get_ApplyCompressionMode Zip FAILED %d", static_cast<int>(GetLastError()));
    return {};
  }
  int result = ZipOneFile(renamed, path);
  if (result != 0) {
    Trace(1, "get_ApplyCompressionMode Zip FAILED %d", result);
    // What the failed zip left at `path` must go first, because MoveFileA does not replace an
    // existing file and the original could not return.
    DeleteFileA(path.c_str());
    MoveFileA(renamed.c_str(), path.c_str());
    return {};
  }
  // Only the name to show changes; the zip itself lies at `path`, where the upload was.
  std::string name = ZipNameFor(originalName);
  Trace(1, "get_ApplyCompressionMode Zipped successfully to '%s'", name.c_str());
  return name;
}

std::string unzipInPlace(const std::string& path, const std::string& originalName) {
  auto work = platform::win::TempDirectory::create(folderOf(path), kWorkFolderPrefix);
  if (!work) {
    Trace(1, "get_ApplyCompressionMode Unzip FAILED %d", -1);
    return {};
  }
  std::string extracted;
  // The member is unpacked into the work folder and takes the zip's place only afterwards, so a
  // failed unpacking does not put a partial file at `path`.
  int result = UnzipOneFile(path, work.value().path(), extracted);
  if (result != 0) {
    Trace(1, "get_ApplyCompressionMode Unzip FAILED %d", result);
    return {};
  }
  if (!MoveFileExA(extracted.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    Trace(1, "get_ApplyCompressionMode Unzip FAILED %d", static_cast<int>(GetLastError()));
    return {};
  }
  Trace(1, "get_ApplyCompressionMode Unzipped successfully to '%s'", originalName.c_str());
  return originalName;
}

// "E" is accepted from a caller as a zip mode, though modeLetterOf does not answer with it.
bool isZipLetter(const std::string& mode) { return mode == "Z" || mode == "E"; }

} // namespace

// Builds a network path even for this same machine: on a computer named WEB1 it starts with
// "\\WEB1" and goes on with the share's folder.
std::string PnOwaFolderOfThisComputer() {
  return "\\\\" + thisComputer() + kPnOwaShareFolder;
}

// ---------------------------------------------------------------------------------
// Settings and configuration.

STDMETHODIMP CServer::get_PnConfig(BSTR* config) {
  return platform::guardEntry("CServer::get_PnConfig", [&] {
    return answer(config, ReloadAndSnapshot().settings.Build());
  });
}

// The answer is -1 or 0, the values of VARIANT_TRUE and VARIANT_FALSE, so a script's Not turns one
// into the other.
STDMETHODIMP CServer::get_IsConfigValid(LONG* valid) {
  return platform::guardEntry("CServer::get_IsConfigValid", [&]() -> HRESULT {
    if (!valid)
      return E_POINTER;
    *valid = ReloadAndSnapshot().settings.valid ? -1 : 0;
    return S_OK;
  });
}

STDMETHODIMP CServer::Initialise(VARIANT_BOOL trace, VARIANT_BOOL using_service) {
  return platform::guardEntry("CServer::Initialise", [&] {
    // For the service: its Uploads folder of the PnOwa folder, the settings beside PnOwa.
    std::string settingsFolder =
        using_service == VARIANT_TRUE ? PnOwaFolderOfThisComputer() : localTempFolder();
    // Without the service both folders are the same one; with it, uploads go one level below the
    // settings.
    std::string folder = using_service == VARIANT_TRUE ? settingsFolder + kPnOwaUploadsFolder
                                                       : settingsFolder;
    // Only the local folder is made here, open to its owner alone; the service's share has to
    // exist already. The result is not checked, since the folder is usually there from an earlier
    // run.
    if (using_service != VARIANT_TRUE)
      platform::win::createDirectoryWithMode(folder.c_str(), 0700);
    if (trace == VARIANT_TRUE) {
      // The machine's log folder: the temp folder may be a share others read.
      std::string logs = platform::win::machinePath(platform::win::kLogsFolder);
      CreateDirectoryA(logs.c_str(), nullptr);
      SetTraceMode(kTraceModeOn, kTraceLevelOn, (logs + "/" + kFrontendTraceFile).c_str());
    } else {
      // Any value other than VARIANT_TRUE, which is -1, ends up here, so a plain 1 turns tracing
      // off.
      SetTraceMode("none", 0, "");
    }
    ServerState& state = GetServerState();
    int countEver = 0;
    {
      // Both folders and the reset file time change under one lock, so another request that takes
      // it cannot see the new folder with the old one's settings. The counter is copied out so
      // that the trace line is written after the lock is released.
      std::lock_guard lock(state.mutex);
      state.countSinceInit = 0;
      state.tempFolder = folder;
      state.settingsFolder = settingsFolder;
      // The settings are read afresh from the folder now in force.
      state.settings.lastFileTime = 0;
      countEver = state.countEver;
    }
    Trace(1, "Initialise for version %s established temp_dir='%s', count_ever=%d",
          libraryVersion().c_str(), folder.c_str(), countEver);
    return S_OK;
  });
}

STDMETHODIMP CServer::get_TempDirectory(BSTR* folder) {
  return platform::guardEntry("CServer::get_TempDirectory", [&] {
    ServerState& state = GetServerState();
    std::string copy;
    {
      std::lock_guard lock(state.mutex);
      copy = state.tempFolder;
    }
    return answer(folder, copy);
  });
}

STDMETHODIMP CServer::get_Version(BSTR* version) {
  return platform::guardEntry("CServer::get_Version",
                              [&] { return answer(version, libraryVersion()); });
}

// `arg` picks the report: 0 the settings lookup, 3 the counters, 7 the reason behind the last
// smart mode. Other numbers give an empty text and still succeed.
STDMETHODIMP CServer::get_Debug(LONG arg, BSTR* text) {
  return platform::guardEntry("CServer::get_Debug", [&]() -> HRESULT {
    char buffer[kValueBuffer * 2];
    if (arg == 0) {
      std::string computer = thisComputer();
      std::string settings = PnOwaFolderOfThisComputer() + kFrontEndSettingsFile;
      char value[kValueBuffer] = {};
      GetPrivateProfileStringA(kFrontEndSettingsSection, kVoskServerKey, "", value, kValueBuffer,
                               settings.c_str());
      std::snprintf(buffer, sizeof buffer,
                    "GetComputerName '%s' SettingsIni '%s' GetPrivateProfileString '%s'",
                    computer.c_str(), settings.c_str(), value);
      return answer(text, buffer);
    }
    ServerState& state = GetServerState();
    if (arg == 3) {
      std::lock_guard lock(state.mutex);
      // Asking for the counters also raises them, so the first request after Initialise reports
      // count_sinceinit 1. The lock stays held until the line is formatted, so both numbers belong
      // to the same request.
      ++state.countEver;
      ++state.countSinceInit;
      std::snprintf(buffer, sizeof buffer, "count_ever %d count_sinceinit %d", state.countEver,
                    state.countSinceInit);
      return answer(text, buffer);
    }
    if (arg == 7) {
      std::string reason;
      {
        std::lock_guard lock(state.mutex);
        reason = state.lastSmartReason;
      }
      return answer(text, reason);
    }
    return answer(text, "");
  });
}

STDMETHODIMP CServer::get_GetDetails(LONG arg, BSTR* text) {
  return platform::guardEntry("CServer::get_GetDetails", [&] {
    if (arg == 1)
      return answer(text, thisComputer());
    if (arg == 7)
      return answer(text, "Unknown arg");
    return answer(text, "");
  });
}

STDMETHODIMP CServer::get_GetPnOWAServer(BSTR* server) {
  return platform::guardEntry("CServer::get_GetPnOWAServer", [&]() -> HRESULT {
    std::string settings = PnOwaFolderOfThisComputer() + kFrontEndSettingsFile;
    char value[kValueBuffer] = {};
    // A missing file, section or key leaves an empty value, since the default passed here is
    // empty.
    GetPrivateProfileStringA(kFrontEndSettingsSection, kVoskServerKey, "", value, kValueBuffer,
                             settings.c_str());
    // No "*" for a missing value: a page would take it for a server's name.
    std::string name = IsPlainFileName(value) ? value : "";
    Trace(1, "get_GetPnOWAServer returning %s", name.c_str());
    HRESULT hr = answer(server, name);
    if (FAILED(hr))
      return hr;
    // A page can tell a missing or refused name by S_FALSE; the string is then empty but has still
    // been answered.
    return name.empty() ? S_FALSE : S_OK;
  });
}

STDMETHODIMP CServer::get_GetConfigServer(BSTR* server) {
  return platform::guardEntry("CServer::get_GetConfigServer",
                              [&] { return answer(server, thisComputer()); });
}

STDMETHODIMP CServer::get_GetStringWidth(BSTR str, LONG* width) {
  return platform::guardEntry("CServer::get_GetStringWidth", [&]() -> HRESULT {
    if (!width)
      return E_POINTER;
    *width = 0;
    // The measuring function counts bytes of the ANSI code page, so both the text and its length
    // must be in that form.
    std::string ansi = ansiOf(str);
    // No font is selected, so the width is that of the context's default font, in the units of its
    // default mapping, which are pixels.
    HDC dc = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
    if (!dc)
      return HRESULT_FROM_WIN32(GetLastError());
    SIZE extent{};
    BOOL measured = GetTextExtentPoint32A(dc, ansi.c_str(), static_cast<int>(ansi.size()), &extent);
    // Read before DeleteDC, which could overwrite the error of the measuring call.
    DWORD error = GetLastError();
    DeleteDC(dc);
    if (!measured)
      return HRESULT_FROM_WIN32(error);
    *width = extent.cx;
    return S_OK;
  });
}

STDMETHODIMP CServer::trace(BSTR str) {
  return platform::guardEntry("CServer::trace", [&] {
    // The page's text is an argument and not the format, so a "%" in it is printed as it is.
    Trace(1, "OWA says: %s", utf8Of(str).c_str());
    return S_OK;
  });
}

STDMETHODIMP CServer::get_EncodeStringForDisplay(BSTR str, BSTR* encoded) {
  return platform::guardEntry("CServer::get_EncodeStringForDisplay", [&] {
    std::string given = ansiOf(str);
    std::string result = encodeForDisplay(given);
    Trace(1, "get_EncodeStringForDisplay:Given '%s' returning '%s'", platform::ansiToUtf8(given).c_str(),
          result.c_str());
    return answerAnsi(encoded, result);
  });
}

STDMETHODIMP CServer::get_EncodeStringForURL(BSTR str, BSTR* encoded) {
  return platform::guardEntry("CServer::get_EncodeStringForURL", [&] {
    std::string given = ansiOf(str);
    std::string result = encodeForUrl(given);
    Trace(1, "get_EncodeStringForURL:Given '%s' returning '%s'", platform::ansiToUtf8(given).c_str(),
          result.c_str());
    return answerAnsi(encoded, result);
  });
}

// ---------------------------------------------------------------------------------
// The multipart post's pieces.

STDMETHODIMP CServer::get_InStrB(LONG start, VARIANT data, VARIANT to_find, LONG* position) {
  // Positions count from 1, and 0 with S_OK means not found. Arguments of a wrong type fail with
  // E_FAIL, also with position 0.
  return platform::guardEntry("CServer::get_InStrB", [&]() -> HRESULT {
    if (!position)
      return E_POINTER;
    *position = 0;
    Bytes haystack;
    if (HRESULT hr = dataBytes(data, haystack); FAILED(hr))
      return hr;
    Bytes needle;
    if (HRESULT hr = findBytes(to_find, needle); FAILED(hr))
      return hr;
    Trace(1, "len %d", static_cast<int>(haystack.size));
    Trace(1, "len %d", static_cast<int>(needle.size));
    // The sizes are compared first, so the subtraction cannot wrap. With 10 bytes of data and 3 to
    // find, the last start let through is 8: 7 is not above 7, but for a start of 9 the 8 is.
    if (start < 1 || needle.size > haystack.size ||
        static_cast<size_t>(start) - 1 > haystack.size - needle.size) {
      Trace(1, "%s", "failed");
      return S_OK;
    }
    for (size_t p = static_cast<size_t>(start) - 1; p + needle.size <= haystack.size; ++p) {
      // An empty search text matches at once and gives back `start`. The test comes first, so
      // memcmp is not called with a pointer that may be null.
      if (needle.size == 0 || std::memcmp(haystack.data + p, needle.data, needle.size) == 0) {
        Trace(1, "i %d", static_cast<int>(p));
        *position = static_cast<LONG>(p + 1);
        return S_OK;
      }
    }
    Trace(1, "%s", "failed");
    return S_OK;
  });
}

STDMETHODIMP CServer::AppendFormData(VARIANT data, VARIANT new_data) {
  // The "::" picks the free function; without it the name would mean this member.
  return platform::guardEntry("CServer::AppendFormData",
                              [&] { return ::AppendFormData(data, new_data, 1); });
}

STDMETHODIMP CServer::WriteBinaryToFile(BSTR filename, VARIANT data, LONG start, LONG length) {
  return platform::guardEntry("CServer::WriteBinaryToFile", [&]() -> HRESULT {
    const std::string path = utf8Of(filename);
    Trace(1, "WriteBinaryToFile for '%s' writing %d bytes", path.c_str(), static_cast<int>(length));
    SAFEARRAY* array = ByteArrayOf(data);
    if (!array) {
      Trace(1, "WriteBinaryToFile ERR data.vt=%x", static_cast<unsigned>(data.vt));
      return E_FAIL;
    }
    // `start` counts from 1 and the offset from 0: start 5 with length 3 writes the bytes at
    // offsets 4 to 6. The range is checked before the file is touched.
    if (start < 1 || !ByteRangeFits(array, std::int64_t(start) - 1, length)) {
      Trace(1, "WriteBinaryToFile ERR bytes %d to %d lie outside the %u of the data",
            static_cast<int>(start), static_cast<int>(start + length - 1),
            static_cast<unsigned>(array->rgsabound[0].cElements));
      return E_INVALIDARG;
    }
    std::string folder;
    {
      ServerState& state = GetServerState();
      std::lock_guard lock(state.mutex);
      folder = state.tempFolder;
    }
    // Must come before the file is opened, because CREATE_ALWAYS empties a file that already
    // exists.
    if (!isInTempFolder(path, folder)) {
      Trace(1, "WriteBinaryToFile ERR '%s' is not a file of the temp folder", path.c_str());
      return E_INVALIDARG;
    }
    HANDLE file = platform::win::createFileWithMode(path.c_str(), GENERIC_WRITE, CREATE_ALWAYS,
                                                    FILE_ATTRIBUTE_NORMAL, 0600);
    if (file == INVALID_HANDLE_VALUE)
      return HRESULT_FROM_WIN32(GetLastError());
    platform::win::UniqueHandle held(file);
    BYTE* bytes = nullptr;
    HRESULT hr = SafeArrayAccessData(array, reinterpret_cast<void**>(&bytes));
    if (FAILED(hr))
      return hr;
    DWORD written = 0;
    // A length of 0 skips the write and counts as success, which leaves an empty file.
    BOOL ok = length == 0 ||
              ::WriteFile(file, bytes + (start - 1), static_cast<DWORD>(length), &written, nullptr);
    DWORD error = GetLastError();
    SafeArrayUnaccessData(array);
    if (!ok || written != static_cast<DWORD>(length)) {
      // The handle is closed first, because Windows does not delete a file held open without
      // delete sharing. A short write is a failure too; the call itself succeeded then and left no
      // useful error, so ERROR_WRITE_FAULT is given.
      held.reset();
      DeleteFileA(path.c_str());
      return HRESULT_FROM_WIN32(ok ? ERROR_WRITE_FAULT : error);
    }
    return S_OK;
  });
}

STDMETHODIMP CServer::get_OriginalName(BSTR filename, BSTR* original_name) {
  return platform::guardEntry("CServer::get_OriginalName", [&]() -> HRESULT {
    const std::string path = utf8Of(filename);
    std::string name;
    std::string folder;
    {
      ServerState& state = GetServerState();
      std::lock_guard lock(state.mutex);
      folder = state.tempFolder;
    }
    // A path outside the temp folder gets the code for an unsuitable zip without the file being
    // opened. Either way the caller sees an empty name and S_OK, and the reason is only in the
    // trace.
    int result = isInTempFolder(path, folder) ? ZUGetName(path, name) : kZipNotSingleMember;
    if (result != 0) {
      Trace(1, "get_OriginalName found ZUGetName returned %d", result);
      name.clear();
    }
    Trace(1, "get_OriginalName for '%s' returning '%s'", path.c_str(), name.c_str());
    return answer(original_name, name);
  });
}

// ---------------------------------------------------------------------------------
// Modes.

STDMETHODIMP CServer::get_ApplyCompressionMode(BSTR filepath, BSTR original_name, LONG orig_size,
                                               BSTR current_mode, BSTR required_mode, BSTR* name) {
  return platform::guardEntry("CServer::get_ApplyCompressionMode", [&]() -> HRESULT {
    if (!name)
      return E_POINTER;
    *name = nullptr;
    // Folder and settings come from one snapshot, so an Initialise on another thread cannot change
    // them halfway through the checks.
    ServerSnapshot snapshot = ReloadAndSnapshot();
    const std::string path = utf8Of(filepath);
    const std::string original = utf8Of(original_name);
    const std::string current = utf8Of(current_mode);
    std::string r = utf8Of(required_mode);
    Trace(1,
          "get_ApplyCompressionMode called for file '%s', original name '%s', size %d bytes, "
          "current mode '%s', required mode '%s'",
          path.c_str(), original.c_str(), static_cast<int>(orig_size), current.c_str(), r.c_str());
    // The original name is checked as well as the path, because zipInPlace appends it to a folder
    // to form a file path.
    if (!IsPlainFileName(original) || !isInTempFolder(path, snapshot.tempFolder)) {
      Trace(1, "get_ApplyCompressionMode: refused file '%s' with original name '%s'", path.c_str(),
            original.c_str());
      return answerNull(name);
    }
    if (r != "N" && isZipName(original)) {
      Trace(1, "get_ApplyCompressionMode: file '%s' is ZIP so not for compression",
            original.c_str());
      r = "N";
    }
    if (r != "N" && isBannedType(original, snapshot.settings.bannedExtensions)) {
      Trace(1, "get_ApplyCompressionMode: file %s type not for compression", original.c_str());
      r = "N";
    }
    if (r != "N") {
      // This is the size the caller states; the file is not measured.
      if (orig_size < 1024) {
        Trace(1, "get_ApplyCompressionMode: file %s smaller than 1K at %d bytes", original.c_str(),
              static_cast<int>(orig_size));
        // The minimum is in units of 1024 bytes: with 10, a file of 10000 bytes is below 10240 and
        // stays unzipped. The product is formed in 64 bits because a large setting would overflow
        // 32.
        r = "N";
      } else if (std::int64_t(orig_size) < std::int64_t(snapshot.settings.minimumSize) * 1024) {
        Trace(1, "get_ApplyCompressionMode: file %s smaller than user defined minimum size at %d "
                 "bytes",
              original.c_str(), static_cast<int>(orig_size));
        r = "N";
      }
    }
    if (current == "N") {
      // Both letters "N" leave the file alone and give the name back unchanged.
      if (r == "N")
        return answer(name, original);
      if (isZipLetter(r))
        return answer(name, zipInPlace(path, original));
      Trace(1, "%s", "get_ApplyCompressionMode Invalid required_mode");
      return answerNull(name);
    }
    if (isZipLetter(current)) {
      // Already zipped, so only the name is worked out again and the file is not touched.
      if (isZipLetter(r))
        return answer(name, ZipNameFor(original));
      // A required mode lowered to "N" above arrives here too. With current "Z", required "Z" and
      // a stated size of 500, the file is unzipped and the original name answered.
      if (r == "N")
        return answer(name, unzipInPlace(path, original));
      Trace(1, "%s", "get_ApplyCompressionMode Invalid required_mode");
      return answerNull(name);
    }
    Trace(1, "%s", "get_ApplyCompressionMode Invalid current_mode");
    return answerNull(name);
  });
}

STDMETHODIMP CServer::get_DetermineSmartMode(VARIANT session_object, VARIANT msg_object,
                                             BSTR* mode) {
  return platform::guardEntry("CServer::get_DetermineSmartMode", [&]() -> HRESULT {
    if (!mode)
      return E_POINTER;
    *mode = nullptr;
    ServerSnapshot snapshot = ReloadAndSnapshot();
    // Only a plain IUnknown variant is taken; an object passed as VT_DISPATCH is refused as well.
    // From here on, each failure gives an empty mode with S_FALSE, so the page gets an answer and
    // not a script error.
    if (session_object.vt != VT_UNKNOWN) {
      Trace(1, "get_DetermineSmartMode: QueryInterface for session got wrong type %d",
            static_cast<int>(session_object.vt));
      answer(mode, "");
      return S_FALSE;
    }
    ComPtr<IMAPISession> session;
    // A null object is turned into an error code, so it takes the same way out as an object
    // without the interface.
    HRESULT hr = session_object.punkVal
                     ? session_object.punkVal->QueryInterface(IID_IMAPISession, session.putVoid())
                     : E_POINTER;
    if (FAILED(hr)) {
      Trace(1, "get_DetermineSmartMode: QueryInterface for session returned %x",
            static_cast<unsigned>(hr));
      answer(mode, "");
      return S_FALSE;
    }
    if (msg_object.vt != VT_UNKNOWN) {
      Trace(1, "get_DetermineSmartMode: QueryInterface for message got wrong type %d",
            static_cast<int>(msg_object.vt));
      answer(mode, "");
      return S_FALSE;
    }
    ComPtr<IMessage> message;
    hr = msg_object.punkVal ? msg_object.punkVal->QueryInterface(IID_IMessage, message.putVoid())
                            : E_POINTER;
    if (FAILED(hr)) {
      Trace(1, "get_DetermineSmartMode: QueryInterface for message returned %x",
            static_cast<unsigned>(hr));
      answer(mode, "");
      return S_FALSE;
    }
    // The callback is given plain pointers, so `session` and `message` must live longer than it
    // does. They are declared earlier and are therefore destroyed later.
    DummyExchExtCallback callback(session.get(), message.get());
    if (!snapshot.smart.valid) {
      Trace(1, "%s", "get_DetermineSmartMode:ParseSmartDetails failed");
      answer(mode, "");
      return S_FALSE;
    }
    SmartModeEvaluation evaluation(snapshot.smart);
    int chosen = kModeUndecided;
    if (!evaluation.GetCompressionTypeFromRecipients(callback, chosen)) {
      Trace(1, "%s", "get_DetermineSmartMode:GetCompressionTypeFromRecipients failed");
      answer(mode, "");
      return S_FALSE;
    }
    std::string letter = modeLetterOf(chosen);
    {
      ServerState& state = GetServerState();
      std::lock_guard lock(state.mutex);
      // Kept for get_Debug with argument 7. There is one reason in the shared state, so a later
      // evaluation replaces it whoever asked; the failures above leave the previous one standing.
      state.lastSmartReason = evaluation.GetReason();
    }
    Trace(1, "get_DetermineSmartMode:Chosen mode '%s' for reason '%s'", letter.c_str(),
          evaluation.GetReason().c_str());
    return answer(mode, letter);
  });
}

STDMETHODIMP CServer::get_GetSmartFromAddr(BSTR compmode, BSTR addrtype, BSTR addr, BSTR* mode) {
  return platform::guardEntry("CServer::get_GetSmartFromAddr", [&]() -> HRESULT {
    if (!mode)
      return E_POINTER;
    *mode = nullptr;
    ServerSnapshot snapshot = ReloadAndSnapshot();
    // Unlike get_DetermineSmartMode, this gives S_FALSE with a null string and not an empty one.
    if (!snapshot.smart.valid) {
      Trace(1, "%s", "get_GetSmartFromAddr:ParseSmartDetails failed");
      return S_FALSE;
    }
    const std::string sofar = utf8Of(compmode);
    const std::string type = utf8Of(addrtype);
    const std::string address = utf8Of(addr);
    int chosen = kModeUndecided;
    SString reason;
    // With nothing known about mode or recipient, the configured default decides. If just one of
    // the three is given, the rules for addresses are used instead.
    if (sofar.empty() && type.empty() && address.empty()) {
      reason = "NoData";
      chosen = snapshot.smart.defaultMode;
    } else {
      // The mode found so far is the starting point for this address, so a page can pass one
      // answer into the next call. Letters other than "Z" and "N", including "E", start as
      // undecided.
      chosen = sofar == "Z" ? kModeZip : sofar == "N" ? kModeNone : kModeUndecided;
      DetermineModeFromAddress(snapshot.smart, SString(type), SString(address), chosen, reason,
                               nullptr);
    }
    {
      ServerState& state = GetServerState();
      std::lock_guard lock(state.mutex);
      state.lastSmartReason = reason;
    }
    // A mode still undecided after the address rules is answered as "N".
    std::string letter = modeLetterOf(chosen);
    Trace(1, "get_GetSmartFromAddr:Chosen mode '%s' for reason '%s'", letter.c_str(),
          reason.c_str());
    return answer(mode, letter);
  });
}
