// platform/win/share.cpp - the share table in a machine's registry, and folder shares

#include "platform/win/share.h"

#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/registry.h"
#include "platform/win/security_impl.h"
#include "platform/win/system_info.h"

#include "platform/base/codepage.h"
#include "platform/base/hresult.h"
#include "platform/base/local_memory.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::win {
namespace {

// Answers the network share calls for one machine root from two places: folders that stand under
// its shares folder, and entries in its registry. A call turns the server name into a root, then
// finds or builds a ShareRecord, the form that the registry reader, the registry writer and the
// buffer builder have in common. Drive shares such as C$ are worked out from the name instead.
// NetShareAdd and NetShareSetInfo write a record back whole, while NetShareGetInfo lays it out as
// one block. sharedFolderOf resolves a share to an existing folder. No share is cached here, so a
// call reads registry and file system afresh.
constexpr std::size_t kMaxShareName = 80;
constexpr std::string_view kRefusedNameCharacters = "\"/\\[]:|<>+;,?*=";
constexpr const char* kPathField = "Path=";
constexpr const char* kRemarkField = "Remark=";
constexpr const char* kTypeField = "Type=";
constexpr const char* kPermissionsField = "Permissions=";
constexpr const char* kMaxUsesField = "MaxUses=";

// The defaults matter: a table entry that lacks a line keeps the value given here, so one without
// MaxUses= reads as unlimited.
struct ShareRecord {
  std::string name; // as first written
  std::string path; // the local path as given
  std::string remark;
  DWORD type = STYPE_DISKTREE;
  DWORD permissions = 0;
  DWORD maxUses = SHI_USES_UNLIMITED;
  // Empty means the share has no permission list. writeTableRecord then deletes any stored one,
  // and shareInfoBlock returns a null pointer for it.
  std::vector<BYTE> descriptor; // self-relative, or empty
  // Set by findShare alone. tableShareOf refuses such records, which keeps them from being written
  // to the registry.
  bool isFolderShare = false;
};

// Null becomes an empty string, so optional arguments such as the remark need no check. Where null
// must be told from empty, as for the name and path in NetShareAdd, the caller tests the pointer
// first.
std::string narrow(LPCWSTR text) {
  if (!text)
    return {};
  return utf16ToUtf8(std::u16string_view(text));
}

// Null, an empty name and a bare pair of backslashes mean the local machine. Any other name is
// passed on with its prefix, if it has one.
Result<std::string> rootOfServer(LMSTR server) {
  const std::string name = narrow(server);
  if (name.empty() || name == "\\\\")
    return machineRoot();
  return machineRootOf(name);
}

// The length is counted in UTF-8 bytes, not characters, so a name of 41 two-byte letters (82
// bytes) is refused although it has fewer than 80 characters.
bool isValidShareName(std::string_view name) {
  if (name.empty() || name.size() > kMaxShareName || name == "." || name == "..")
    return false;
  // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
  // and would be refused as control characters.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || kRefusedNameCharacters.find(c) != std::string::npos)
      return false;
  return true;
}

// "C$" .. "Z$": the drive folder of the machine.
std::optional<std::string> administrativeFolder(const std::string& root, std::string_view share) {
  // Only the form of the name is judged: "C$" gives the folder for "c" whether or not it exists.
  // Callers that need a real folder add isFolder.
  if (share.size() != 2 || share[1] != '$')
    return std::nullopt;
  const char letter = toLowerAscii(share[0]);
  if (letter < 'a' || letter > 'z')
    return std::nullopt;
  return root + "/" + kDrivesFolder + "/" + std::string(1, letter);
}

// <root>/shares/<name>, matched without regard to case; the name as it is spelt there.
std::optional<std::string> folderShareName(const std::string& root, std::string_view share) {
  std::error_code ec;
  // The requested name is compared with the entries and never joined to the path, so a name like
  // ".." cannot lead elsewhere. A folder that cannot be opened sets ec and gives an empty range.
  // If two entries differ only in case, the first one listed wins.
  for (const auto& entry : std::filesystem::directory_iterator(root + "/" + kSharesFolder, ec)) {
    const std::string name = entry.path().filename().string();
    if (iequals(name, share) && entry.is_directory(ec))
      return name;
  }
  return std::nullopt;
}

// The folder a share's local path names on the machine at `root`; nothing when the
// path is malformed, climbs with "..", or leaves the machine root.
std::optional<std::string> localFolder(const std::string& root, std::string_view localPath) {
  std::string p(localPath);
  // Both separators are accepted, so "C:\dir" and "C:/dir" give the same folder.
  for (char& c : p)
    if (c == '\\')
      c = '/';
  std::string base;
  std::string rest;
  // A drive path moves below the drives folder with its letter in lower case: for "C:\dir\.\sub"
  // the base ends in "/c" and the rest is "/dir/./sub", which the loop below turns into
  // ".../c/dir/sub". "C:dir" is read like "C:\dir", because the rest is joined with a slash either
  // way.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    base = root + "/" + kDrivesFolder + "/" + std::string(1, toLowerAscii(p[0]));
    rest = p.substr(2);
  } else if (!p.empty() && p[0] == '/') {
    // The slash at the end makes the comparison stop at a whole component: with root "/srv/m1",
    // the path "/srv/m10/x" does not match. The root itself has no such slash and is admitted
    // separately.
    const std::string top = root + "/";
    if (p.compare(0, top.size(), top) != 0 && p != root)
      return std::nullopt;
    base = root;
    rest = p.substr(std::min(p.size(), root.size()));
  } else {
    return std::nullopt;
  }
  // Rebuilds the path one component at a time. Empty parts and "." are dropped, so doubled or
  // trailing slashes vanish, and a ".." anywhere refuses the whole path, even where it would stay
  // below the base.
  std::string folder = base;
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t end = rest.find('/', pos);
    if (end == std::string::npos)
      end = rest.size();
    const std::string part = rest.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".")
      continue;
    if (part == "..")
      return std::nullopt;
    folder += "/" + part;
  }
  return folder;
}

// stat follows symbolic links, so a link to a folder counts as one. A path that cannot be examined
// counts as no folder.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The name of the table value `share` is kept under, as first written.
std::optional<std::string> tableName(HKEY shares, std::string_view share) {
  for (DWORD index = 0;; ++index) {
    char name[256];
    // Reset on each round, because RegEnumValueA replaces the buffer size with the length of the
    // name it found.
    DWORD size = sizeof name;
    if (RegEnumValueA(shares, index, name, &size, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      return std::nullopt;
    if (iequals(std::string_view(name, size), share))
      return std::string(name, size);
  }
}

// Gives nothing when the key, the entry or its expected type is absent. An unusable permission
// list does not lose the share: the record comes back with an empty descriptor.
std::optional<ShareRecord> readTableRecord(const std::string& root, std::string_view share) {
  HKEY key = nullptr;
  if (openMachineKey(root, kSharesKey, KEY_READ, false, &key) != ERROR_SUCCESS)
    return std::nullopt;
  UniqueKey shares(key);
  auto name = tableName(key, share);
  if (!name)
    return std::nullopt;
  DWORD type = 0, size = 0;
  // The first query gets only type and size; the second fills a buffer of that size.
  if (RegQueryValueExA(key, name->c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_MULTI_SZ)
    return std::nullopt;
  // The two extra zero bytes end the line loop below even when the stored value lacks its closing
  // terminators.
  std::vector<char> data(size + 2, '\0');
  if (RegQueryValueExA(key, name->c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                       &size) != ERROR_SUCCESS)
    return std::nullopt;
  ShareRecord record;
  record.name = *name;
  // Each step jumps past one line and its terminator, and the empty line ends the list. Lines with
  // an unknown prefix are skipped.
  for (const char* line = data.data(); *line; line += std::strlen(line) + 1) {
    std::string_view text(line);
    auto field = [&](const char* prefix, std::string* out) {
      const std::string_view p(prefix);
      if (text.substr(0, p.size()) != p)
        return false;
      *out = std::string(text.substr(p.size()));
      return true;
    };
    std::string value;
    if (field(kPathField, &record.path) || field(kRemarkField, &record.remark))
      continue;
    if (field(kTypeField, &value))
      record.type = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    else if (field(kPermissionsField, &value))
      record.permissions = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    else if (field(kMaxUsesField, &value))
      record.maxUses = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
  }
  HKEY securityKey = nullptr;
  if (RegOpenKeyExA(key, kShareSecuritySubkey, 0, KEY_READ, &securityKey) == ERROR_SUCCESS) {
    UniqueKey security(securityKey);
    DWORD sdSize = 0;
    // A value shorter than the fixed descriptor header is ignored before
    // GetSecurityDescriptorLength has to read that header. After loading, a descriptor that claims
    // more bytes than were stored is dropped.
    if (RegQueryValueExA(securityKey, name->c_str(), nullptr, &type, nullptr, &sdSize) ==
            ERROR_SUCCESS &&
        type == REG_BINARY && sdSize >= sizeof(SECURITY_DESCRIPTOR_RELATIVE)) {
      record.descriptor.resize(sdSize);
      if (RegQueryValueExA(securityKey, name->c_str(), nullptr, &type, record.descriptor.data(),
                           &sdSize) != ERROR_SUCCESS ||
          GetSecurityDescriptorLength(record.descriptor.data()) > sdSize)
        record.descriptor.clear(); // a damaged list reads as none
    }
  }
  return record;
}

// Folder shares come first, so a folder hides a table entry of the same name. The path is given
// with backslashes: root "/srv/m1" and folder "docs" give "\srv\m1", the shares folder and "docs",
// all joined by backslashes.
std::optional<ShareRecord> findShare(const std::string& root, std::string_view share) {
  if (auto folder = folderShareName(root, share)) {
    ShareRecord record;
    record.name = *folder;
    record.path = root + "/" + kSharesFolder + "/" + *folder;
    for (char& c : record.path)
      if (c == '/')
        c = '\\';
    record.isFolderShare = true;
    return record;
  }
  return readTableRecord(root, share);
}

// Stores the whole record under record.name, replacing what was there. The share's value is
// written before its permission list, which goes under the same name in the Security subkey.
NET_API_STATUS writeTableRecord(const std::string& root, const ShareRecord& record) {
  HKEY key = nullptr;
  if (LONG err = openMachineKey(root, kSharesKey, KEY_ALL_ACCESS, true, &key))
    return static_cast<NET_API_STATUS>(err);
  UniqueKey shares(key);
  std::string lines;
  // The prefix is written even for an empty value. An empty remark thus becomes "Remark=" and not
  // an empty line, which would end the list early for the reader.
  auto add = [&](const char* prefix, const std::string& value) {
    lines += prefix;
    lines += value;
    lines += '\0';
  };
  add(kPathField, record.path);
  add(kRemarkField, record.remark);
  add(kTypeField, std::to_string(record.type));
  add(kPermissionsField, std::to_string(record.permissions));
  add(kMaxUsesField, std::to_string(record.maxUses));
  // This second terminator closes the REG_MULTI_SZ list. The size passed on is lines.size(), which
  // counts the embedded zeros.
  lines += '\0';
  if (LONG err = RegSetValueExA(key, record.name.c_str(), 0, REG_MULTI_SZ,
                                reinterpret_cast<const BYTE*>(lines.data()),
                                static_cast<DWORD>(lines.size())))
    return static_cast<NET_API_STATUS>(err);
  HKEY securityKey = nullptr;
  if (LONG err = RegCreateKeyExA(key, kShareSecuritySubkey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &securityKey, nullptr))
    return static_cast<NET_API_STATUS>(err);
  UniqueKey security(securityKey);
  // Removing the old value keeps a list stored earlier under this name from applying to the new
  // record. Finding none to remove is success.
  if (record.descriptor.empty()) {
    LONG err = RegDeleteValueA(securityKey, record.name.c_str());
    return err == ERROR_FILE_NOT_FOUND ? NERR_Success : static_cast<NET_API_STATUS>(err);
  }
  return static_cast<NET_API_STATUS>(
      RegSetValueExA(securityKey, record.name.c_str(), 0, REG_BINARY, record.descriptor.data(),
                     static_cast<DWORD>(record.descriptor.size())));
}

// A caller's descriptor of either form as a self-relative block; false when invalid.
bool selfRelativeCopy(PSECURITY_DESCRIPTOR descriptor, std::vector<BYTE>* out) {
  // A null descriptor is valid and leaves the output empty, which means "no list"; only an invalid
  // one or a failed conversion returns false.
  out->clear();
  if (!descriptor)
    return true;
  if (!IsValidSecurityDescriptor(descriptor))
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  if (control & SE_SELF_RELATIVE) {
    const auto* bytes = static_cast<const BYTE*>(descriptor);
    out->assign(bytes, bytes + GetSecurityDescriptorLength(descriptor));
    return true;
  }
  // An absolute descriptor holds pointers that mean nothing once stored, so it is converted. The
  // first call, with no buffer, only reports the size needed.
  DWORD size = 0;
  MakeSelfRelativeSD(descriptor, nullptr, &size);
  out->resize(size);
  return MakeSelfRelativeSD(descriptor, out->data(), &size) != FALSE;
}

// The fields both levels share, read from a caller's buffer.
struct ShareFields {
  LMSTR netname, remark, path;
  DWORD type, permissions, maxUses;
  PSECURITY_DESCRIPTOR descriptor;
};

// Any level but 2 is read as SHARE_INFO_502, so callers must check the level before coming here.
// Level 2 has no descriptor field and yields null. The strings still belong to the caller's
// buffer.
ShareFields fieldsOf(DWORD level, LPBYTE buf) {
  if (level == 2) {
    const auto* info = reinterpret_cast<const SHARE_INFO_2*>(buf);
    return {info->shi2_netname, info->shi2_remark,      info->shi2_path,     info->shi2_type,
            info->shi2_permissions, info->shi2_max_uses, nullptr};
  }
  const auto* info = reinterpret_cast<const SHARE_INFO_502*>(buf);
  return {info->shi502_netname,     info->shi502_remark,   info->shi502_path,
          info->shi502_type,        info->shi502_permissions, info->shi502_max_uses,
          info->shi502_security_descriptor};
}

NET_API_STATUS badParameter(LPDWORD parmErr, DWORD which) {
  if (parmErr)
    *parmErr = which;
  return ERROR_INVALID_PARAMETER;
}

// Lays out a SHARE_INFO_2/502 with its strings and descriptor in one LocalAlloc block.
LPBYTE shareInfoBlock(DWORD level, const ShareRecord& record) {
  const std::u16string name = utf8ToUtf16(record.name);
  const std::u16string remark = utf8ToUtf16(record.remark);
  const std::u16string path = utf8ToUtf16(record.path);
  const std::size_t head = level == 2 ? sizeof(SHARE_INFO_2) : sizeof(SHARE_INFO_502);
  // The 3 counts the terminators of the three strings; each UTF-16 unit takes two bytes.
  const std::size_t strings = 2 * (name.size() + remark.size() + path.size() + 3);
  // Rounds up to a multiple of 8 to align the descriptor. With a 72-byte head, name "docs", no
  // remark and path "C:\dir", the strings take 2 * (4 + 0 + 6 + 3) = 26 bytes, and 98 rounds up to
  // 104.
  const std::size_t sdAt = (head + strings + 7) & ~std::size_t{7};
  const std::size_t total = sdAt + (level == 502 ? record.descriptor.size() : 0);
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, total));
  if (!block)
    return nullptr;
  std::size_t at = head;
  // Copies one string with its terminator and moves `at` past it. The three calls must place
  // exactly the strings counted above, or they would run into the descriptor.
  auto place = [&](const std::u16string& text) {
    auto* out = reinterpret_cast<WCHAR*>(block + at);
    std::memcpy(out, text.c_str(), 2 * (text.size() + 1));
    at += 2 * (text.size() + 1);
    return out;
  };
  LMSTR n = place(name);
  LMSTR r = place(remark);
  LMSTR p = place(path);
  if (level == 2) {
    *reinterpret_cast<SHARE_INFO_2*>(block) =
        SHARE_INFO_2{n, record.type, r, record.permissions, record.maxUses, 0, p, nullptr};
    return block;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!record.descriptor.empty()) {
    std::memcpy(block + sdAt, record.descriptor.data(), record.descriptor.size());
    sd = block + sdAt;
  }
  *reinterpret_cast<SHARE_INFO_502*>(block) = SHARE_INFO_502{
      n, record.type, r, record.permissions, record.maxUses, 0, p, nullptr, 0, sd};
  return block;
}

// The table share `netname` of the server, for a change: folder shares take none.
NET_API_STATUS tableShareOf(LMSTR servername, LMSTR netname, std::string* root,
                            ShareRecord* record) {
  // Both outputs are written only on success. Drive shares are not considered here, so "C$" gives
  // NERR_NetNameNotFound unless a folder or table entry has that name.
  auto machine = rootOfServer(servername);
  if (!machine)
    return win32CodeOf(machine.code());
  auto found = findShare(*machine, narrow(netname));
  if (!found)
    return NERR_NetNameNotFound;
  if (found->isFolderShare)
    return ERROR_NOT_SUPPORTED;
  *root = *machine;
  *record = std::move(*found);
  return NERR_Success;
}

} // namespace

Result<std::string> sharedFolderOf(const std::string& root, std::string_view share) {
  // The folder is checked at every lookup, since it may have gone after the share was added. A
  // table path also goes through localFolder again, so a registry entry written by other means
  // meets the same limits.
  if (auto drive = administrativeFolder(root, share); drive && isFolder(*drive))
    return *drive;
  if (auto record = readTableRecord(root, share))
    if (auto folder = localFolder(root, record->path); folder && isFolder(*folder))
      return *folder;
  return fail(HRESULT_FROM_WIN32(ERROR_BAD_NET_NAME), std::string(share) + ": no such share");
}

} // namespace platform::win

using namespace platform;
using namespace platform::win;

NET_API_STATUS NetShareAdd(LMSTR servername, DWORD level, LPBYTE buf, LPDWORD parm_err) {
  // The level decides which structure buf is read as, so it is checked before any field is
  // touched.
  if (level != 2 && level != 502)
    return ERROR_INVALID_LEVEL;
  if (!buf)
    return ERROR_INVALID_PARAMETER;
  auto root = rootOfServer(servername);
  if (!root)
    return win32CodeOf(root.code());
  const ShareFields fields = fieldsOf(level, buf);
  if (!fields.netname)
    return badParameter(parm_err, SHARE_NETNAME_PARMNUM);
  ShareRecord record;
  record.name = narrow(fields.netname);
  if (!isValidShareName(record.name))
    return ERROR_INVALID_NAME;
  // STYPE_SPECIAL is only a flag and is masked out first: 0x80000000 passes as a disk share, while
  // STYPE_PRINTQ (1) is refused.
  if ((fields.type & ~STYPE_SPECIAL) != STYPE_DISKTREE)
    return badParameter(parm_err, SHARE_TYPE_PARMNUM);
  if (!fields.path)
    return badParameter(parm_err, SHARE_PATH_PARMNUM);
  record.path = narrow(fields.path);
  record.remark = narrow(fields.remark);
  record.type = fields.type;
  record.permissions = fields.permissions;
  record.maxUses = fields.maxUses;
  if (!selfRelativeCopy(fields.descriptor, &record.descriptor))
    return badParameter(parm_err, SHARE_FILE_SD_PARMNUM);
  const auto folder = localFolder(*root, record.path);
  if (!folder)
    return badParameter(parm_err, SHARE_PATH_PARMNUM);
  // Names of the drive form are taken even when the machine has no such drive. This test precedes
  // the folder check, so a duplicate name is reported even if the new path does not exist.
  if (administrativeFolder(*root, record.name) || findShare(*root, record.name))
    return NERR_DuplicateShare;
  if (!isFolder(*folder))
    return NERR_UnknownDevDir;
  return writeTableRecord(*root, record);
}

NET_API_STATUS NetShareGetInfo(LMSTR servername, LMSTR netname, DWORD level, LPBYTE* bufptr) {
  if (!bufptr)
    return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  if (level != 2 && level != 502)
    return ERROR_INVALID_LEVEL;
  auto root = rootOfServer(servername);
  if (!root)
    return win32CodeOf(root.code());
  const std::string name = narrow(netname);
  std::optional<ShareRecord> record;
  // A drive share has no stored record, so one is made up: "c$" keeps its spelling as the name and
  // gets the path "C:\". If the drive folder is missing, the name is looked up like any other.
  if (auto drive = administrativeFolder(*root, name); drive && isFolder(*drive)) {
    record = ShareRecord{};
    record->name = name;
    record->path = std::string(1, static_cast<char>(std::toupper(name[0]))) + ":\\";
    record->type = STYPE_DISKTREE | STYPE_SPECIAL;
  } else {
    record = findShare(*root, name);
  }
  if (!record)
    return NERR_NetNameNotFound;
  *bufptr = shareInfoBlock(level, *record);
  return *bufptr ? NERR_Success : static_cast<NET_API_STATUS>(ERROR_NOT_ENOUGH_MEMORY);
}

NET_API_STATUS NetShareSetInfo(LMSTR servername, LMSTR netname, DWORD level, LPBYTE buf,
                               LPDWORD parm_err) {
  if (level != 2 && level != 502)
    return ERROR_INVALID_LEVEL;
  if (!buf)
    return ERROR_INVALID_PARAMETER;
  std::string root;
  ShareRecord found;
  if (NET_API_STATUS err = tableShareOf(servername, netname, &root, &found))
    return err;
  auto* record = &found;
  // Starts from the stored record, so name, path and type survive the rewrite. At level 2 the
  // stored descriptor stays too; at level 502 a null descriptor removes it.
  const ShareFields fields = fieldsOf(level, buf);
  record->remark = narrow(fields.remark);
  record->permissions = fields.permissions;
  record->maxUses = fields.maxUses;
  if (level == 502 && !selfRelativeCopy(fields.descriptor, &record->descriptor))
    return badParameter(parm_err, SHARE_FILE_SD_PARMNUM);
  return writeTableRecord(root, *record);
}

NET_API_STATUS NetShareDel(LMSTR servername, LMSTR netname, DWORD) {
  std::string root;
  ShareRecord found;
  if (NET_API_STATUS err = tableShareOf(servername, netname, &root, &found))
    return err;
  const ShareRecord* record = &found;
  HKEY key = nullptr;
  if (LONG err = openMachineKey(root, kSharesKey, KEY_ALL_ACCESS, false, &key))
    return static_cast<NET_API_STATUS>(err);
  UniqueKey shares(key);
  // The spelling found in the table is used, not the caller's. Only this deletion decides the
  // result: the permission list is removed afterwards, and a Security subkey that cannot be opened
  // still gives success.
  if (LONG err = RegDeleteValueA(key, record->name.c_str()))
    return static_cast<NET_API_STATUS>(err);
  HKEY securityKey = nullptr;
  if (RegOpenKeyExA(key, kShareSecuritySubkey, 0, KEY_ALL_ACCESS, &securityKey) == ERROR_SUCCESS) {
    UniqueKey security(securityKey);
    RegDeleteValueA(securityKey, record->name.c_str()); // a share without a list has none
  }
  return NERR_Success;
}

// Counterpart of the LocalAlloc calls in shareInfoBlock and NetGetDCName. Strings and descriptor
// lie inside the one block, so they must not be freed separately.
NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
  LocalFree(buffer);
  return NERR_Success;
}

NET_API_STATUS NetGetDCName(LPCWSTR servername, LPCWSTR domainname, LPBYTE* bufptr) {
  if (!bufptr)
    return ERROR_INVALID_PARAMETER;
  *bufptr = nullptr;
  auto machine = machineAccounts(narrow(servername));
  if (!machine)
    return win32CodeOf(machine.code());
  const std::string domain = narrow(domainname);
  if (!domain.empty() && !iequals(domain, machine->name))
    return NERR_DCNotFound;
  const std::u16string name = utf8ToUtf16("\\\\" + machine->name);
  // Room for the name and its terminator: for a machine called BOX1, "\\BOX1" is 6 units, so 14
  // bytes.
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, 2 * (name.size() + 1)));
  if (!block)
    return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(block, name.c_str(), 2 * (name.size() + 1));
  *bufptr = block;
  return NERR_Success;
}
