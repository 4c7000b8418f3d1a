// platform/hosts/smtp_host/smtp_host_install.cpp - what installing the SMTP service puts on a machine
//
// See the header.
// Beneath: dlopen/dlsym for the libraries; ADSI over the metabase for the nodes; openat,
//   fchown and fchmod for the machine root's folders.

#include "platform/hosts/smtp_host/smtp_host_install.h"

#include "platform/base/entry_guard.h"
#include "platform/base/unique_fd.h"
#include "platform/base/win_error.h"
#include "platform/com/bstr.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/smtp/event_binding_store.h"
#include "platform/win/temp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::hosts::smtp {
namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

constexpr const char* kServiceNode = "SmtpSvc";
constexpr const char* kServiceClass = "IIsSmtpService";
constexpr const char* kServerClass = "IIsSmtpServer";

std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

// The child `name` of `container`, made with `className` when missing.
Result<void> ensureChild(IADsContainer* container, const char* className, const std::string& name) {
  ComPtr<IDispatch> child;
  HRESULT hr = container->GetObject(Bstr::fromUtf8(className), Bstr::fromUtf8(name), child.put());
  if (SUCCEEDED(hr))
    return {};
  if (hr != HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND))
    return fail(hr, "smtp_host: metabase node " + name + ": " + hex(hr));
  if (hr = container->Create(Bstr::fromUtf8(className), Bstr::fromUtf8(name), child.put());
      FAILED(hr))
    return fail(hr, "smtp_host: creating metabase node " + name + ": " + hex(hr));
  ComPtr<IADs> node;
  if (hr = child.as(node); FAILED(hr))
    return fail(hr, "smtp_host: metabase node " + name + " has no IADs");
  if (hr = node->SetInfo(); FAILED(hr))
    return fail(hr, "smtp_host: storing metabase node " + name + ": " + hex(hr));
  return {};
}

Failure failedCall(const std::string& path, const char* call) {
  int err = errno;
  return fail(err == EACCES || err == EPERM || err == ELOOP ? E_ACCESSDENIED : E_FAIL,
              "smtp_host: " + path + ": " + call + ": " + std::strerror(err));
}

Result<void> setOwnerAndMode(int fd, const std::string& path, uid_t uid, gid_t gid,
                             mode_t mode) {
  if (::fchown(fd, uid, gid) != 0)
    return failedCall(path, "fchown");
  if (::fchmod(fd, mode) != 0)
    return failedCall(path, "fchmod");
  return {};
}

// The folder `name` below `parent` (made with `mode` when missing), never through a link.
Result<int> openFolder(int parent, const std::string& parentPath, const char* name,
                       mode_t mode) {
  std::string path = parentPath + "/" + name;
  if (::mkdirat(parent, name, mode) != 0 && errno != EEXIST)
    return failedCall(path, "mkdir");
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return failedCall(path, "open");
  return fd;
}

// Gives a folder, and with a file mode every file in it, the owner and modes given;
// anything in it that is not a plain file (a link in particular) is refused.
Result<void> ownFolder(int parent, const std::string& parentPath, const char* name, uid_t uid,
                       gid_t gid, mode_t folderMode, std::optional<mode_t> fileMode) {
  std::string path = parentPath + "/" + name;
  auto opened = openFolder(parent, parentPath, name, folderMode);
  if (!opened)
    return opened.failure();
  platform::UniqueFd folder(*opened);
  if (auto set = setOwnerAndMode(folder.get(), path, uid, gid, folderMode); !set)
    return set;
  if (!fileMode)
    return {};
  int listFd = ::dup(folder.get());
  DIR* list = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (!list) {
    if (listFd >= 0)
      ::close(listFd);
    return failedCall(path, "opendir");
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(list, ::closedir);
  while (struct dirent* entry = ::readdir(list)) {
    std::string entryName = entry->d_name;
    if (entryName == "." || entryName == "..")
      continue;
    std::string entryPath = path + "/" + entryName;
    platform::UniqueFd file(::openat(folder.get(), entryName.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
      return failedCall(entryPath, "open");
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
      return failedCall(entryPath, "fstat");
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1)
      return fail(E_ACCESSDENIED, "smtp_host: " + entryPath + ": not a plain file, left alone");
    if (auto set = setOwnerAndMode(file.get(), entryPath, uid, gid, *fileMode); !set)
      return set;
  }
  return {};
}

} // namespace

Result<void> prepareMachineRoot(const std::string& root, const ServiceAccount& account) {
  platform::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0)
    return failedCall(root, "open");
  struct stat info {};
  if (::fstat(top.get(), &info) != 0)
    return failedCall(root, "fstat");
  if (info.st_uid != 0)
    return fail(E_ACCESSDENIED, "smtp_host: " + root + ": owned by uid " +
                                    std::to_string(info.st_uid) + ", not by root");
  if (::fchmod(top.get(), 0755) != 0)
    return failedCall(root, "fchmod");
  // The binding store must exist before its files can be handed over.
  if (auto store = platform::smtp::eventBindingStoreOf(root); !store)
    return store.failure();
  struct Grant {
    const char* folder;
    uid_t uid;
    mode_t folderMode, fileMode;
    bool withFiles; // temp files already there stay their makers' own
  };
  const Grant grants[] = {
      {platform::smtp::kEventBindingFolder, 0, 0750, 0640, true},
      {platform::directory::kMetabaseFolder, account.uid, 0750, 0640, true},
      {platform::win::kTempFolder, account.uid, 0700, 0600, false},
      {kLogFolder, account.uid, 0750, 0640, true},
  };
  for (const Grant& g : grants)
    if (auto owned = ownFolder(top.get(), root, g.folder, g.uid, account.gid, g.folderMode,
                               g.withFiles ? std::optional<mode_t>(g.fileMode) : std::nullopt);
        !owned)
      return owned;
  return {};
}

Result<void> registerServerLibrary(const std::string& path) {
  // Kept mapped: a library's own copy of the layer holds state that must not vanish
  // under later calls (COM keeps its server libraries the same way).
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library)
    return fail(E_FAIL, "smtp_host: " + path + ": " + ::dlerror());
  auto entry = reinterpret_cast<HRESULT (*)()>(::dlsym(library, "DllRegisterServer"));
  HRESULT hr = entry ? platform::guardEntry("DllRegisterServer", entry) : E_FAIL;
  ::dlclose(library);
  if (FAILED(hr))
    return fail(hr, "smtp_host: " + path + ": DllRegisterServer gave " + hex(hr));
  return {};
}

Result<void> ensureVirtualServer(LONG instance) {
  ComPtr<IADsContainer> machine;
  HRESULT hr = ADsGetObject(u"IIS://localhost", IID_IADsContainer, machine.putVoid());
  if (FAILED(hr))
    return fail(hr, "smtp_host: the metabase does not open: " + hex(hr));
  if (auto made = ensureChild(machine.get(), kServiceClass, kServiceNode); !made)
    return made;
  ComPtr<IADsContainer> service;
  hr = ADsGetObject(u"IIS://localhost/SmtpSvc", IID_IADsContainer, service.putVoid());
  if (FAILED(hr))
    return fail(hr, "smtp_host: the SMTP service's node does not open: " + hex(hr));
  return ensureChild(service.get(), kServerClass, std::to_string(instance));
}

} // namespace platform::hosts::smtp
