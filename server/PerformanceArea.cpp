// server/PerformanceArea.cpp - the shared performance area, readable by every local process

#include "server/PerformanceArea.h"

#include "server/StandardSD.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/win/handle.h"
#include "platform/win/security.h"
#include "platform/win/shared_memory.h"

#include <cstring>
#include <vector>

namespace {

// Creates a named shared memory section with an access list built from two SIDs, maps it for
// writing and zeroes it. The steps depend on each other in that order, and a failure ends the
// attempt with a trace. The object holds the section handle and the view until its destructor
// releases them.
constexpr const char* kDescriptorFailedTrace = "failed to initialise security descriptor";
constexpr const char* kMappingTrace = "hMapObect for 'VoskPerfCtrsfilemap' 0x%x";
constexpr const char* kCreateFailedTrace = "CreateFileMapping failed error %d";
constexpr const char* kMapFailedTrace = "MapViewOfFile failed %d";

} // namespace

PerformanceArea::~PerformanceArea() {
  if (view_)
    UnmapViewOfFile(view_);
  if (mapping_)
    CloseHandle(mapping_);
}

bool PerformanceArea::Create() {
  const StandardSidBytes world = CreateWorldSid();
  const StandardSidBytes own = GetOwnSid();
  // Room for the ACL header, 8 bytes of header and mask per entry, both SIDs and 4 spare bytes.
  std::vector<BYTE> list(sizeof(ACL) + 2 * 8 + world.size() + own.size() + 4);
  auto* acl = reinterpret_cast<PACL>(list.data());
  SECURITY_DESCRIPTOR descriptor;
  // The chain stops at the first failure, so an empty SID is never handed to AddAccessAllowedAce.
  if (world.empty() || own.empty() ||
      !InitializeAcl(acl, static_cast<DWORD>(list.size()), ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, const_cast<BYTE*>(world.data())) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, const_cast<BYTE*>(own.data())) ||
      !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
    Trace(1, kDescriptorFailedTrace);
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                kPerformanceAreaBytes, kPerformanceAreaName);
  Trace(4, kMappingTrace, static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(mapping_)));
  if (!mapping_) {
    Trace(1, kCreateFailedTrace, static_cast<int>(GetLastError()));
    return false;
  }
  // A length of zero maps the whole section.
  view_ = static_cast<BYTE*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 0));
  if (!view_) {
    Trace(1, kMapFailedTrace, static_cast<int>(GetLastError()));
    CloseHandle(mapping_);
    // Cleared so that the destructor does not close the handle again.
    mapping_ = nullptr;
    return false;
  }
  // Opening a section that already exists under this name keeps its old bytes, so they are cleared
  // here.
  std::memset(view_, 0, kPerformanceAreaBytes);
  return true;
}
