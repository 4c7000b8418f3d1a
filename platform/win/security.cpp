// platform/win/security.cpp - access lists and descriptors, and files' over POSIX ACLs
//
// Divisions: access lists; descriptors; the mapping onto POSIX access lists; files.

#include "platform/win/security.h"

#include "platform/win/file_impl.h"
#include "platform/win/path.h"
#include "platform/win/security_impl.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::win {
namespace {

// Builds, checks and edits Windows access lists and security descriptors in memory, and carries a
// file's owner, group and DACL to and from the POSIX owner, group and access lists. Both
// descriptor forms are first reduced to one set of checked pointers, from which the self-relative
// form is written. Setting a file's security turns each entry's SID into a user, group or
// everyone, collects permission bits per principal, and stores them as an access list and, for
// folders, a default list. Reading goes the opposite way. Failures are reported through the
// thread's last error.
constexpr DWORD kAceHeadSize = offsetof(ACCESS_ALLOWED_ACE, SidStart); // 8

// Returns FALSE so that a caller can set the error and leave in a single return statement.
BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

BYTE* aclBytes(PACL acl) { return reinterpret_cast<BYTE*>(acl); }

// The offset of the first free byte of a list, or 0 when its entries are malformed.
DWORD usedBytes(const ACL* acl) {
  // The walk starts behind the list header and adds each entry's own size. With an 8-byte header
  // and one 20-byte entry the result is 28; an empty list gives 8, so 0 is free to mean malformed.
  DWORD at = sizeof(ACL);
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    // The entry's header must lie inside the list before its size field may be read.
    if (at + sizeof(ACE_HEADER) > acl->AclSize)
      return 0;
    ACE_HEADER header;
    // Headers are copied out rather than read in place, so the walk does not depend on how the
    // block is aligned.
    std::memcpy(&header, base + at, sizeof header);
    // A size below the header's own would let the walk stall or step into the same entry again;
    // one past the list's end would lead outside the block.
    if (header.AceSize < sizeof(ACE_HEADER) || at + header.AceSize > acl->AclSize)
      return 0;
    at += header.AceSize;
  }
  return at;
}

// Checks the list's header and that its entries fit, but not their types or SIDs. An entry of an
// unknown type therefore still passes here, and maskEntry looks at the SID later.
bool validAcl(const ACL* acl) {
  if (!acl || acl->AclSize < sizeof(ACL) || acl->AclSize % 4 != 0 ||
      (acl->AclRevision != ACL_REVISION && acl->AclRevision != ACL_REVISION_DS))
    return false;
  return usedBytes(acl) != 0;
}

// Entry `index` as an allowed/denied entry whose SID lies inside it; null otherwise.
const ACCESS_ALLOWED_ACE* maskEntry(const ACL* acl, DWORD index) {
  // This walk has no bounds checks of its own, so the list must already have passed validAcl.
  // listsOfDacl meets that because its DACL comes out of readParts.
  DWORD at = sizeof(ACL);
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, base + at, sizeof header);
    if (i == index) {
      // 8 is the length of a SID without any subauthorities, the shortest there is. The size test
      // comes first, so the subtraction that follows cannot wrap below zero.
      if (header.AceSize < kAceHeadSize + 8 ||
          !isSidWithin(base + at + kAceHeadSize, header.AceSize - kAceHeadSize))
        return nullptr;
      return reinterpret_cast<const ACCESS_ALLOWED_ACE*>(base + at);
    }
    at += header.AceSize;
  }
  return nullptr;
}

// Shared by the allowed and denied variants. The entry goes behind the existing ones and is not
// sorted, so the order of the calls is the order of the list. All checks come before the first
// write, which leaves the list unchanged on failure.
BOOL addMaskEntry(PACL acl, BYTE type, DWORD revision, DWORD flags, DWORD mask, PSID sid) {
  if (!validAcl(acl))
    return fail(ERROR_INVALID_ACL);
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS)
    return fail(ERROR_REVISION_MISMATCH);
  if (!IsValidSid(sid))
    return fail(ERROR_INVALID_SID);
  if (flags & ~static_cast<DWORD>(VALID_INHERIT_FLAGS))
    return fail(ERROR_INVALID_FLAGS);
  // validAcl has already walked the entries, so the offset here cannot be 0. For a 12-byte SID the
  // new entry takes 8 + 12 = 20 bytes.
  const DWORD at = usedBytes(acl);
  const DWORD size = kAceHeadSize + GetLengthSid(sid);
  if (at + size > acl->AclSize)
    return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  ACE_HEADER header{type, static_cast<BYTE>(flags), static_cast<WORD>(size)};
  std::memcpy(aclBytes(acl) + at, &header, sizeof header);
  std::memcpy(aclBytes(acl) + at + sizeof header, &mask, sizeof mask);
  std::memcpy(aclBytes(acl) + at + kAceHeadSize, sid, GetLengthSid(sid));
  // The count is raised last, once the header, mask and SID are in place, because usedBytes finds
  // the end of the list by counting entries.
  ++acl->AceCount;
  return TRUE;
}

} // namespace
} // namespace platform::win

using namespace platform::win;

// ============================== Access lists ==============================

BOOL InitializeAcl(PACL acl, DWORD aclLength, DWORD aclRevision) {
  // 0xFFFC is the largest multiple of 4 that the 16-bit AclSize can hold. Other lengths are
  // rounded down to a multiple of 4, as validAcl demands, so 30 bytes become a list of 28. A null
  // list with an acceptable length reports an insufficient buffer.
  if (!acl || aclLength < sizeof(ACL) || aclLength > 0xFFFC)
    return fail(aclLength > 0xFFFC ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
  if (aclRevision != ACL_REVISION && aclRevision != ACL_REVISION_DS)
    return fail(ERROR_INVALID_PARAMETER);
  *acl = ACL{static_cast<BYTE>(aclRevision), 0, static_cast<WORD>(aclLength & ~3u), 0, 0};
  return TRUE;
}

BOOL IsValidAcl(PACL acl) { return validAcl(acl) ? TRUE : FALSE; }

BOOL GetAclInformation(PACL acl, LPVOID aclInformation, DWORD aclInformationLength,
                       ACL_INFORMATION_CLASS aclInformationClass) {
  if (!validAcl(acl))
    return fail(ERROR_INVALID_ACL);
  if (aclInformationClass == AclRevisionInformation) {
    if (!aclInformation || aclInformationLength < sizeof(ACL_REVISION_INFORMATION))
      return fail(ERROR_INSUFFICIENT_BUFFER);
    static_cast<ACL_REVISION_INFORMATION*>(aclInformation)->AclRevision = acl->AclRevision;
    return TRUE;
  }
  if (aclInformationClass != AclSizeInformation)
    return fail(ERROR_INVALID_PARAMETER);
  if (!aclInformation || aclInformationLength < sizeof(ACL_SIZE_INFORMATION))
    return fail(ERROR_INSUFFICIENT_BUFFER);
  // The used part includes the list header. A 64-byte list holding one 20-byte entry reports 28
  // bytes used and 36 free.
  const DWORD used = usedBytes(acl);
  *static_cast<ACL_SIZE_INFORMATION*>(aclInformation) =
      ACL_SIZE_INFORMATION{acl->AceCount, used, acl->AclSize - used};
  return TRUE;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD aceRevision, DWORD accessMask, PSID sid) {
  return addMaskEntry(acl, ACCESS_ALLOWED_ACE_TYPE, aceRevision, 0, accessMask, sid);
}

BOOL AddAccessAllowedAceEx(PACL acl, DWORD aceRevision, DWORD aceFlags, DWORD accessMask,
                           PSID sid) {
  return addMaskEntry(acl, ACCESS_ALLOWED_ACE_TYPE, aceRevision, aceFlags, accessMask, sid);
}

// The list itself accepts denied entries, but listsOfDacl refuses a DACL that holds one, so such a
// list cannot be put on a file.
BOOL AddAccessDeniedAce(PACL acl, DWORD aceRevision, DWORD accessMask, PSID sid) {
  return addMaskEntry(acl, ACCESS_DENIED_ACE_TYPE, aceRevision, 0, accessMask, sid);
}

// Inserts a block of ready-made entries. Only their sizes are checked, not their types or SIDs.
// Nothing in the list moves until the whole block has been checked and found to fit.
BOOL AddAce(PACL acl, DWORD aceRevision, DWORD startingAceIndex, LPVOID aceList,
            DWORD aceListLength) {
  if (!validAcl(acl))
    return fail(ERROR_INVALID_ACL);
  if (aceRevision != ACL_REVISION && aceRevision != ACL_REVISION_DS)
    return fail(ERROR_INVALID_PARAMETER);
  if (!aceList && aceListLength != 0)
    return fail(ERROR_INVALID_PARAMETER);
  // Count the entries of the block, each whole.
  const BYTE* list = static_cast<const BYTE*>(aceList);
  // The caller gives the block's length in bytes only, so the number to add to AceCount has to be
  // found by walking it.
  DWORD count = 0;
  for (DWORD at = 0; at < aceListLength;) {
    ACE_HEADER header;
    if (at + sizeof header > aceListLength)
      return fail(ERROR_INVALID_PARAMETER);
    std::memcpy(&header, list + at, sizeof header);
    if (header.AceSize < sizeof header || at + header.AceSize > aceListLength)
      return fail(ERROR_INVALID_PARAMETER);
    at += header.AceSize;
    ++count;
  }
  const DWORD used = usedBytes(acl);
  if (used + aceListLength > acl->AclSize)
    return fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  // Where entry `startingAceIndex` begins (the end when past the last).
  DWORD insertAt = sizeof(ACL);
  // The walk stops at whichever comes first, the index or the last entry, so an index past the
  // end, such as MAXDWORD, appends.
  for (DWORD i = 0; i < acl->AceCount && i < startingAceIndex; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, aclBytes(acl) + insertAt, sizeof header);
    insertAt += header.AceSize;
  }
  // The tail moves up before the block is written into the gap, and memmove is needed because the
  // two ranges may overlap. With two 20-byte entries and a 20-byte block at index 1, the 20 bytes
  // at offset 28 move to 48.
  std::memmove(aclBytes(acl) + insertAt + aceListLength, aclBytes(acl) + insertAt,
               used - insertAt);
  std::memcpy(aclBytes(acl) + insertAt, list, aceListLength);
  acl->AceCount = static_cast<WORD>(acl->AceCount + count);
  return TRUE;
}

// Hands out a pointer into the list itself, not a copy. Inserting or deleting entries afterwards
// can leave it pointing at a different entry.
BOOL GetAce(PACL acl, DWORD aceIndex, LPVOID* ace) {
  if (!validAcl(acl) || !ace)
    return fail(ace ? ERROR_INVALID_ACL : ERROR_INVALID_PARAMETER);
  if (aceIndex >= acl->AceCount)
    return fail(ERROR_INVALID_PARAMETER);
  DWORD at = sizeof(ACL);
  for (DWORD i = 0; i < aceIndex; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, aclBytes(acl) + at, sizeof header);
    at += header.AceSize;
  }
  *ace = aclBytes(acl) + at;
  return TRUE;
}

BOOL DeleteAce(PACL acl, DWORD aceIndex) {
  LPVOID ace = nullptr;
  if (!GetAce(acl, aceIndex, &ace))
    return FALSE;
  // The end of the list and the entry's size are both taken before the move, which overwrites the
  // entry's header, and before the count drops, since usedBytes depends on it.
  const DWORD used = usedBytes(acl);
  const DWORD size = static_cast<PACE_HEADER>(ace)->AceSize;
  BYTE* start = static_cast<BYTE*>(ace);
  // Closes the gap by moving the later entries down. Deleting index 1 of three 20-byte entries
  // moves the 20 bytes at offset 48 to 28. AclSize stays the same, so the space becomes free for
  // new entries.
  std::memmove(start, start + size, aclBytes(acl) + used - (start + size));
  --acl->AceCount;
  return TRUE;
}

// ============================== Descriptors ==============================

namespace platform::win {
namespace {

// A descriptor of either form, its parts found and checked.
struct DescriptorParts {
  // The control bits as stored, including SE_SELF_RELATIVE, which tells later code which form was
  // read.
  WORD control = 0;
  // The pointers are borrowed from the descriptor, or from a caller's buffers, and are never freed
  // through this struct. Null means that the part is absent.
  PSID owner = nullptr;
  PSID group = nullptr;
  // Null has two meanings that only the control bits separate: with SE_DACL_PRESENT set it is a
  // DACL that allows everyone everything, without the bit there is no DACL at all. Test the bit,
  // not the pointer.
  PACL dacl = nullptr;
  PACL sacl = nullptr;
};

// Accepts both forms, so the functions above it need not care which one they were given. On false
// the parts may be partly filled and must not be used.
bool readParts(PSECURITY_DESCRIPTOR descriptor, DescriptorParts* parts) {
  if (!descriptor)
    return false;
  const auto* head = static_cast<const BYTE*>(descriptor);
  if (head[0] != SECURITY_DESCRIPTOR_REVISION)
    return false;
  // The control word sits at offset 2 in both forms, so it can be read before the form is known;
  // it then decides how the rest is laid out.
  WORD control;
  std::memcpy(&control, head + 2, sizeof control);
  parts->control = control;
  if (control & SE_SELF_RELATIVE) {
    SECURITY_DESCRIPTOR_RELATIVE rel;
    std::memcpy(&rel, descriptor, sizeof rel);
    // Offsets count from the start of the descriptor, and 0 stands for an absent part, so it must
    // become null and not the descriptor's own address.
    auto at = [&](DWORD offset) -> BYTE* {
      return offset ? static_cast<BYTE*>(descriptor) + offset : nullptr;
    };
    parts->owner = at(rel.Owner);
    parts->group = at(rel.Group);
    // The present bit outranks the stored offset or pointer: without it the list is ignored even
    // if the field is filled. The absolute form follows the same rule.
    parts->dacl = (control & SE_DACL_PRESENT) ? reinterpret_cast<PACL>(at(rel.Dacl)) : nullptr;
    parts->sacl = (control & SE_SACL_PRESENT) ? reinterpret_cast<PACL>(at(rel.Sacl)) : nullptr;
  } else {
    const auto* abs = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
    parts->owner = abs->Owner;
    parts->group = abs->Group;
    parts->dacl = (control & SE_DACL_PRESENT) ? abs->Dacl : nullptr;
    parts->sacl = (control & SE_SACL_PRESENT) ? abs->Sacl : nullptr;
  }
  if ((parts->owner && !IsValidSid(parts->owner)) || (parts->group && !IsValidSid(parts->group)))
    return false;
  if ((parts->dacl && !validAcl(parts->dacl)) || (parts->sacl && !validAcl(parts->sacl)))
    return false;
  return true;
}

// The setters go through here because they store pointers, and the self-relative form only has
// room for 32-bit offsets. A null, a wrong revision or a self-relative descriptor gives null.
SECURITY_DESCRIPTOR* absoluteOf(PSECURITY_DESCRIPTOR descriptor) {
  auto* abs = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (!abs || abs->Revision != SECURITY_DESCRIPTOR_REVISION || (abs->Control & SE_SELF_RELATIVE))
    return nullptr;
  return abs;
}

// Rounds up to the next multiple of 4: 13 becomes 16, and 16 stays 16.
DWORD align4(DWORD n) { return (n + 3) & ~3u; }

// Writes a self-relative descriptor of the parts into `out` (resized to fit).
void selfRelative(const DescriptorParts& parts, std::vector<BYTE>* out) {
  // Parts are laid out behind the 20-byte head as owner, group, SACL, DACL. With an owner of 28
  // bytes, a group of 16, no SACL and a DACL of 28, the offsets are 20, 48, 0 and 64, and the
  // total is 92.
  DWORD size = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
  const DWORD ownerSize = parts.owner ? GetLengthSid(parts.owner) : 0;
  const DWORD groupSize = parts.group ? GetLengthSid(parts.group) : 0;
  const DWORD saclSize = parts.sacl ? parts.sacl->AclSize : 0;
  const DWORD daclSize = parts.dacl ? parts.dacl->AclSize : 0;
  SECURITY_DESCRIPTOR_RELATIVE rel{SECURITY_DESCRIPTOR_REVISION, 0,
                                   static_cast<WORD>(parts.control | SE_SELF_RELATIVE), 0, 0, 0,
                                   0};
  // An absent part keeps offset 0, which readParts turns back into null. The size advances by the
  // rounded amount so that the next part starts on a 4-byte boundary.
  auto place = [&](DWORD partSize, DWORD* offset) {
    if (partSize == 0)
      return;
    *offset = size;
    size += align4(partSize);
  };
  place(ownerSize, &rel.Owner);
  place(groupSize, &rel.Group);
  place(saclSize, &rel.Sacl);
  place(daclSize, &rel.Dacl);
  // The buffer is filled with zeros, so the padding between parts holds no stray bytes. A null
  // DACL with its present bit set survives the trip as that bit plus offset 0.
  out->assign(size, 0);
  std::memcpy(out->data(), &rel, sizeof rel);
  if (ownerSize)
    std::memcpy(out->data() + rel.Owner, parts.owner, ownerSize);
  if (groupSize)
    std::memcpy(out->data() + rel.Group, parts.group, groupSize);
  if (saclSize)
    std::memcpy(out->data() + rel.Sacl, parts.sacl, saclSize);
  if (daclSize)
    std::memcpy(out->data() + rel.Dacl, parts.dacl, daclSize);
}

} // namespace
} // namespace platform::win

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR securityDescriptor, DWORD revision) {
  if (!securityDescriptor || revision != SECURITY_DESCRIPTOR_REVISION)
    return fail(securityDescriptor ? ERROR_REVISION_MISMATCH : ERROR_INVALID_PARAMETER);
  *static_cast<SECURITY_DESCRIPTOR*>(securityDescriptor) =
      SECURITY_DESCRIPTOR{SECURITY_DESCRIPTOR_REVISION, 0, 0, nullptr, nullptr, nullptr, nullptr};
  return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR securityDescriptor) {
  DescriptorParts parts;
  return readParts(securityDescriptor, &parts) ? TRUE : FALSE;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR securityDescriptor) {
  DescriptorParts parts;
  if (!readParts(securityDescriptor, &parts))
    return 0;
  // The length is found by actually building the self-relative form, so it always agrees with what
  // MakeSelfRelativeSD would need. For a self-relative input it is the packed size, which can be
  // smaller than the block the caller holds.
  std::vector<BYTE> block;
  selfRelative(parts, &block);
  if (parts.control & SE_SELF_RELATIVE)
    return static_cast<DWORD>(block.size());
  // An absolute descriptor has the same parts but a larger head with pointers, so only the head's
  // size is exchanged.
  return static_cast<DWORD>(block.size() - sizeof(SECURITY_DESCRIPTOR_RELATIVE) +
                            sizeof(SECURITY_DESCRIPTOR));
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR securityDescriptor,
                                  PSECURITY_DESCRIPTOR_CONTROL control, LPDWORD revision) {
  DescriptorParts parts;
  if (!control || !revision)
    return fail(ERROR_INVALID_PARAMETER);
  if (!readParts(securityDescriptor, &parts))
    return fail(ERROR_INVALID_SECURITY_DESCR);
  *control = parts.control;
  *revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

// Stores the pointer without copying the list, so the caller must keep it alive as long as the
// descriptor. The list is not checked here; readParts does that when the descriptor is used.
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR securityDescriptor, BOOL daclPresent,
                               PACL dacl, BOOL daclDefaulted) {
  SECURITY_DESCRIPTOR* abs = absoluteOf(securityDescriptor);
  if (!abs)
    return fail(ERROR_INVALID_SECURITY_DESCR);
  // Both bits and the pointer are cleared first, so a call with daclPresent FALSE removes an
  // earlier DACL and ignores the other two arguments.
  abs->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  abs->Dacl = nullptr;
  if (!daclPresent)
    return TRUE;
  abs->Control |= SE_DACL_PRESENT;
  if (daclDefaulted)
    abs->Control |= SE_DACL_DEFAULTED;
  // A null list is stored together with the present bit, which means full access for everyone, not
  // an absent DACL.
  abs->Dacl = dacl;
  return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR securityDescriptor, PSID owner,
                                BOOL ownerDefaulted) {
  SECURITY_DESCRIPTOR* abs = absoluteOf(securityDescriptor);
  if (!abs)
    return fail(ERROR_INVALID_SECURITY_DESCR);
  // Only the pointer is kept, so the SID must outlive the descriptor. Null removes the owner. An
  // invalid SID is accepted here and makes readParts fail later.
  abs->Owner = owner;
  abs->Control = static_cast<WORD>((abs->Control & ~SE_OWNER_DEFAULTED) |
                                   (ownerDefaulted ? SE_OWNER_DEFAULTED : 0));
  return TRUE;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR securityDescriptor, PSID group,
                                BOOL groupDefaulted) {
  SECURITY_DESCRIPTOR* abs = absoluteOf(securityDescriptor);
  if (!abs)
    return fail(ERROR_INVALID_SECURITY_DESCR);
  // The same terms as for the owner: a borrowed pointer, null to remove it, and the SID checked
  // only on later use.
  abs->Group = group;
  abs->Control = static_cast<WORD>((abs->Control & ~SE_GROUP_DEFAULTED) |
                                   (groupDefaulted ? SE_GROUP_DEFAULTED : 0));
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR securityDescriptor, LPBOOL daclPresent,
                               PACL* dacl, LPBOOL daclDefaulted) {
  DescriptorParts parts;
  if (!daclPresent || !dacl || !daclDefaulted)
    return fail(ERROR_INVALID_PARAMETER);
  // On success all three outputs are written, even without a DACL, and the list pointer refers to
  // memory the descriptor uses. A null list with daclPresent TRUE means unrestricted access.
  if (!readParts(securityDescriptor, &parts))
    return fail(ERROR_INVALID_SECURITY_DESCR);
  *daclPresent = (parts.control & SE_DACL_PRESENT) ? TRUE : FALSE;
  *dacl = parts.dacl;
  *daclDefaulted = (parts.control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR securityDescriptor, PSID* owner,
                                LPBOOL ownerDefaulted) {
  DescriptorParts parts;
  if (!owner || !ownerDefaulted)
    return fail(ERROR_INVALID_PARAMETER);
  // A descriptor without an owner still succeeds and gives a null SID, so callers have to test the
  // pointer as well as the result.
  if (!readParts(securityDescriptor, &parts))
    return fail(ERROR_INVALID_SECURITY_DESCR);
  *owner = parts.owner;
  *ownerDefaulted = (parts.control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR securityDescriptor, PSID* group,
                                LPBOOL groupDefaulted) {
  DescriptorParts parts;
  if (!group || !groupDefaulted)
    return fail(ERROR_INVALID_PARAMETER);
  if (!readParts(securityDescriptor, &parts))
    return fail(ERROR_INVALID_SECURITY_DESCR);
  *group = parts.group;
  *groupDefaulted = (parts.control & SE_GROUP_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absoluteSecurityDescriptor,
                        PSECURITY_DESCRIPTOR selfRelativeSecurityDescriptor,
                        LPDWORD bufferLength) {
  DescriptorParts parts;
  if (!bufferLength)
    return fail(ERROR_INVALID_PARAMETER);
  // The form is checked before the contents, so a self-relative input is reported as a bad format
  // and not as an invalid descriptor.
  if (!absoluteOf(absoluteSecurityDescriptor))
    return fail(ERROR_BAD_DESCRIPTOR_FORMAT);
  if (!readParts(absoluteSecurityDescriptor, &parts))
    return fail(ERROR_INVALID_SECURITY_DESCR);
  std::vector<BYTE> block;
  selfRelative(parts, &block);
  // A call with a null buffer is the way to ask for the size: it fails with
  // ERROR_INSUFFICIENT_BUFFER and leaves the needed length in *bufferLength. On success
  // *bufferLength is not changed.
  if (!selfRelativeSecurityDescriptor || *bufferLength < block.size()) {
    *bufferLength = static_cast<DWORD>(block.size());
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(selfRelativeSecurityDescriptor, block.data(), block.size());
  return TRUE;
}

BOOL MakeAbsoluteSD(PSECURITY_DESCRIPTOR selfRelativeSecurityDescriptor,
                    PSECURITY_DESCRIPTOR absoluteSecurityDescriptor,
                    LPDWORD absoluteSecurityDescriptorSize, PACL dacl, LPDWORD daclSize,
                    PACL sacl, LPDWORD saclSize, PSID owner, LPDWORD ownerSize,
                    PSID primaryGroup, LPDWORD primaryGroupSize) {
  DescriptorParts parts;
  if (!absoluteSecurityDescriptorSize || !daclSize || !saclSize || !ownerSize ||
      !primaryGroupSize)
    return fail(ERROR_INVALID_PARAMETER);
  if (!readParts(selfRelativeSecurityDescriptor, &parts))
    return fail(ERROR_INVALID_SECURITY_DESCR);
  if (!(parts.control & SE_SELF_RELATIVE))
    return fail(ERROR_BAD_DESCRIPTOR_FORMAT);
  // The sizes, the caller's length variables and the buffers share one order in these three
  // arrays: descriptor, DACL, SACL, owner, group. The copies below use the same indexes, so a
  // change to one must be made in all.
  const DWORD need[5] = {static_cast<DWORD>(sizeof(SECURITY_DESCRIPTOR)),
                         parts.dacl ? parts.dacl->AclSize : 0u,
                         parts.sacl ? parts.sacl->AclSize : 0u,
                         parts.owner ? GetLengthSid(parts.owner) : 0u,
                         parts.group ? GetLengthSid(parts.group) : 0u};
  LPDWORD have[5] = {absoluteSecurityDescriptorSize, daclSize, saclSize, ownerSize,
                     primaryGroupSize};
  const void* buffers[5] = {absoluteSecurityDescriptor, dacl, sacl, owner, primaryGroup};
  // All five buffers are judged before anything is copied. An absent part needs 0 bytes, so its
  // buffer may be null. If one is too small, every length is updated, and a single failed call
  // tells the caller all the sizes.
  bool fits = true;
  for (int i = 0; i < 5; ++i)
    if (*have[i] < need[i] || (need[i] && !buffers[i]))
      fits = false;
  if (!fits) {
    for (int i = 0; i < 5; ++i)
      *have[i] = need[i];
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // The new descriptor will point into these caller buffers, so they must live as long as it does.
  if (parts.dacl)
    std::memcpy(dacl, parts.dacl, need[1]);
  if (parts.sacl)
    std::memcpy(sacl, parts.sacl, need[2]);
  if (parts.owner)
    std::memcpy(owner, parts.owner, need[3]);
  if (parts.group)
    std::memcpy(primaryGroup, parts.group, need[4]);
  *static_cast<SECURITY_DESCRIPTOR*>(absoluteSecurityDescriptor) = SECURITY_DESCRIPTOR{
      SECURITY_DESCRIPTOR_REVISION, 0, static_cast<WORD>(parts.control & ~SE_SELF_RELATIVE),
      parts.owner ? owner : nullptr,   parts.group ? primaryGroup : nullptr,
      parts.sacl ? sacl : nullptr,     parts.dacl ? dacl : nullptr};
  return TRUE;
}

// ================== The mapping onto POSIX access lists ==================

namespace platform::win {
namespace {

// POSIX has three bits where Windows has many rights, so one right out of a group is enough to set
// the whole bit. Rights in none of the groups, such as DELETE or WRITE_DAC, set nothing.
constexpr ACCESS_MASK kReadRights = GENERIC_READ | FILE_READ_DATA | FILE_READ_EA |
                                    FILE_READ_ATTRIBUTES;
constexpr ACCESS_MASK kWriteRights = GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                     FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD;
constexpr ACCESS_MASK kExecuteRights = GENERIC_EXECUTE | FILE_EXECUTE;
// The values of a digit in a file mode, so read, write and execute together make 7.
constexpr unsigned kR = 4, kW = 2, kX = 1;

// Reading a folder also yields execute, because POSIX needs that bit to reach the entries by name.
// FILE_READ_DATA alone gives 5 on a folder and 4 on a file.
unsigned bitsOfMask(ACCESS_MASK mask, bool isFolder) {
  if (mask & GENERIC_ALL)
    return kR | kW | kX;
  unsigned bits = 0;
  if (mask & kReadRights)
    bits |= isFolder ? (kR | kX) : kR;
  if (mask & kWriteRights)
    bits |= kW;
  if (mask & kExecuteRights)
    bits |= kX;
  return bits;
}

// All three bits become FILE_ALL_ACCESS and not the union of the generic masks, so full control
// that was set on a file reads back as full control.
ACCESS_MASK maskOfBits(unsigned bits) {
  if (bits == (kR | kW | kX))
    return FILE_ALL_ACCESS;
  ACCESS_MASK mask = 0;
  if (bits & kR)
    mask |= FILE_GENERIC_READ;
  if (bits & kW)
    mask |= FILE_GENERIC_WRITE;
  if (bits & kX)
    mask |= FILE_GENERIC_EXECUTE;
  return mask;
}

// One POSIX list as we build it: tag and id to permission bits.
struct PosixEntryKey {
  acl_tag_t tag;
  unsigned id;
  bool operator<(const PosixEntryKey& other) const {
    return tag != other.tag ? tag < other.tag : id < other.id;
  }
};
using PosixList = std::map<PosixEntryKey, unsigned>;

// Owns one libacl list and frees it on every way out. Copying is disabled because two holders
// would free the same list twice.
struct AclHolder {
  acl_t acl = nullptr;
  explicit AclHolder(acl_t a) : acl(a) {}
  AclHolder(const AclHolder&) = delete;
  AclHolder& operator=(const AclHolder&) = delete;
  ~AclHolder() {
    if (acl)
      acl_free(acl);
  }
};

// Builds a libacl list of the entries, with the mask POSIX needs when there are named ones.
acl_t toAcl(const PosixList& entries) {
  // One slot more than the entries leaves room for the mask that acl_calc_mask may add. The caller
  // owns the result and has to acl_free it; null means failure with errno set.
  acl_t acl = acl_init(static_cast<int>(entries.size()) + 1);
  if (!acl)
    return nullptr;
  bool named = false;
  for (const auto& [key, bits] : entries) {
    acl_entry_t entry;
    acl_permset_t perms;
    if (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, key.tag) != 0 ||
        acl_get_permset(entry, &perms) != 0) {
      acl_free(acl);
      return nullptr;
    }
    // Only named entries carry an id. The other tags refer to whoever owns the file.
    if (key.tag == ACL_USER || key.tag == ACL_GROUP) {
      named = true;
      uid_t id = key.id;
      acl_set_qualifier(entry, &id);
    }
    acl_clear_perms(perms);
    if (bits & kR)
      acl_add_perm(perms, ACL_READ);
    if (bits & kW)
      acl_add_perm(perms, ACL_WRITE);
    if (bits & kX)
      acl_add_perm(perms, ACL_EXECUTE);
    acl_set_permset(entry, perms);
  }
  // The calculated mask is the union of the owning group's and all named entries' bits, so it
  // takes nothing away from any of them.
  if (named && acl_calc_mask(&acl) != 0) {
    acl_free(acl);
    return nullptr;
  }
  return acl;
}

// What a DACL comes to for one file: `access` governs the object itself, `inherited` becomes a
// folder's default list for new children.
struct PosixLists {
  PosixList access;
  PosixList inherited;
  // Tells an inherited list with real entries from one holding just the three preset zero entries.
  // setPosixLists removes the folder's default list when this is false.
  bool anyInherited = false;
};

// The POSIX lists a DACL gives a file owned by uid/gid. 0 or the Win32 code.
DWORD listsOfDacl(const ACL* dacl, bool isFolder, unsigned uid, unsigned gid,
                  const MachineAccounts& machine, PosixLists* out) {
  // A POSIX list is invalid without these three entries, so they are created up front. They start
  // at 0, and a principal that no entry of the DACL names gets no access.
  for (acl_tag_t tag : {ACL_USER_OBJ, ACL_GROUP_OBJ, ACL_OTHER}) {
    out->access[{tag, 0}] = 0;
    out->inherited[{tag, 0}] = 0;
  }
  if (!dacl) { // no DACL: everyone may do everything
    for (auto& [key, bits] : out->access)
      bits = kR | kW | kX;
    // anyInherited stays false here, so setting such a DACL on a folder also removes its default
    // list.
    return 0;
  }
  // Example for a folder: GENERIC_ALL for its owner with both inherit flags gives the owner 7 in
  // both lists, while an inherit-only GENERIC_READ for everyone leaves other at 0 in the access
  // list and sets 5 in the inherited one.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    const ACCESS_ALLOWED_ACE* ace = maskEntry(dacl, i);
    if (!ace)
      return ERROR_INVALID_ACL;
    // POSIX entries can only grant. Dropping a denied entry would leave more access than the
    // caller asked for, so the whole DACL is refused.
    if (ace->Header.AceType == ACCESS_DENIED_ACE_TYPE)
      return ERROR_NOT_SUPPORTED;
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
      return ERROR_INVALID_ACL;
    // The SID is looked up among the given machine's accounts. One that matches none fails the
    // call, so no entry is lost silently.
    auto principal = principalOfSid(machine, &ace->SidStart);
    if (!principal)
      return ERROR_NONE_MAPPED;
    // A principal that is neither a user nor a group lands in the entry for others.
    PosixEntryKey key{ACL_OTHER, 0};
    // The file's own user and group must go into the owner entries: for the owner POSIX consults
    // that entry first and would pass over a named one with the same id.
    if (principal->kind == PrincipalKind::User)
      key = principal->id == uid ? PosixEntryKey{ACL_USER_OBJ, 0}
                                 : PosixEntryKey{ACL_USER, principal->id};
    else if (principal->kind == PrincipalKind::Group)
      key = principal->id == gid ? PosixEntryKey{ACL_GROUP_OBJ, 0}
                                 : PosixEntryKey{ACL_GROUP, principal->id};
    const BYTE flags = ace->Header.AceFlags;
    const unsigned bits = bitsOfMask(ace->Mask, isFolder);
    // An inherit-only entry gives no rights on the folder itself; on a plain file the flag is
    // disregarded. Bits are merged with |= because several entries may name the same principal.
    if (!(flags & INHERIT_ONLY_ACE) || !isFolder)
      out->access[key] |= bits;
    // POSIX has one default list for new files and folders alike, so either inherit flag puts the
    // entry there.
    if (isFolder && (flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))) {
      out->inherited[key] |= bits;
      out->anyInherited = true;
    }
  }
  return 0;
}

// Reads a POSIX list (the mask applied to the group class) into tag/id -> bits.
bool readList(acl_t acl, PosixList* out) {
  // Starts with everything allowed, so a list without a mask entry keeps its bits as they are.
  unsigned mask = kR | kW | kX;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0)
      return false;
    unsigned bits = (acl_get_perm(perms, ACL_READ) == 1 ? kR : 0) |
                    (acl_get_perm(perms, ACL_WRITE) == 1 ? kW : 0) |
                    (acl_get_perm(perms, ACL_EXECUTE) == 1 ? kX : 0);
    // The mask is not a principal. It is set aside here and applied after the loop, so its
    // position among the entries does not matter.
    if (tag == ACL_MASK) {
      mask = bits;
      continue;
    }
    unsigned id = 0;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      // libacl returns an allocated copy of the id, which has to be freed after reading.
      auto* q = static_cast<id_t*>(acl_get_qualifier(entry));
      if (!q)
        return false;
      id = *q;
      acl_free(q);
    }
    (*out)[{tag, id}] = bits;
  }
  // The result is what the entries really grant: a group with 6 under a mask of 4 ends with 4. The
  // owner and others are not subject to the mask.
  for (auto& [key, bits] : *out)
    if (key.tag == ACL_USER || key.tag == ACL_GROUP || key.tag == ACL_GROUP_OBJ)
      bits &= mask;
  return true;
}

// Turns a key back into a SID. The owner entries carry no id, so the file's uid and gid stand in
// for them; whatever is not a user or a group becomes everyone.
SidBytes sidOfEntry(const PosixEntryKey& key, unsigned uid, unsigned gid,
                    const MachineAccounts& machine) {
  switch (key.tag) {
  case ACL_USER_OBJ:
    return userSid(machine, uid);
  case ACL_USER:
    return userSid(machine, key.id);
  case ACL_GROUP_OBJ:
    return groupSid(machine, gid);
  case ACL_GROUP:
    return groupSid(machine, key.id);
  default:
    return everyoneSid();
  }
}

// These three entries exist in every POSIX list, so a zero in one of them says nothing worth an
// entry in the DACL. A named entry with zero bits was put there on purpose and is kept.
bool isRequiredEntry(acl_tag_t tag) {
  return tag == ACL_USER_OBJ || tag == ACL_GROUP_OBJ || tag == ACL_OTHER;
}

// The DACL of a file from its POSIX lists (see the header for the form).
std::vector<BYTE> daclOfLists(const PosixList& access, const PosixList& inherited,
                              unsigned uid, unsigned gid, const MachineAccounts& machine) {
  struct Entry {
    SidBytes sid;
    BYTE flags;
    ACCESS_MASK mask;
  };
  std::vector<Entry> entries;
  // Holds the inherited entries that have not yet been expressed; the loop over the access list
  // removes those it can cover.
  std::map<PosixEntryKey, unsigned> pending = inherited;
  for (const auto& [key, bits] : access) {
    auto both = pending.find(key);
    // When a principal has the same bits in both lists, one entry with the inherit flags says it
    // all. If the bits differ, say 7 on the folder and 5 for children, two entries result: one
    // without flags and one inherit-only.
    const bool sameInherited = both != pending.end() && both->second == bits;
    if (bits != 0 || !isRequiredEntry(key.tag))
      entries.push_back({sidOfEntry(key, uid, gid, machine),
                         static_cast<BYTE>(sameInherited && !inherited.empty()
                                               ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE
                                               : 0),
                         maskOfBits(bits)});
    // Erased only if an entry was really written above, under the same condition.
    if (sameInherited && (bits != 0 || !isRequiredEntry(key.tag)))
      pending.erase(both);
  }
  // What is left applies to new children alone, hence INHERIT_ONLY_ACE.
  for (const auto& [key, bits] : pending)
    if (bits != 0 || !isRequiredEntry(key.tag))
      entries.push_back({sidOfEntry(key, uid, gid, machine),
                         OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE,
                         maskOfBits(bits)});
  // The list is sized exactly: its header plus 8 bytes and the SID for each entry, so three
  // 12-byte SIDs need 8 + 3 * 20 = 68 bytes.
  DWORD size = sizeof(ACL);
  for (const Entry& e : entries)
    size += kAceHeadSize + static_cast<DWORD>(e.sid.size());
  std::vector<BYTE> block(size);
  auto* acl = reinterpret_cast<PACL>(block.data());
  InitializeAcl(acl, size, ACL_REVISION);
  for (Entry& e : entries)
    AddAccessAllowedAceEx(acl, ACL_REVISION, e.flags, e.mask, e.sid.data());
  return block;
}

// The translation stores its result as the thread's last error, and the code is read back from
// there. Callers that pass it on to fail() set the same value again.
DWORD errnoCode(int err, const char* call, const std::string& path) {
  detail::setLastErrorForPath(err, call, path);
  return GetLastError();
}

// Replaces the access list first and then, for folders, the default list. Returns 0 or the Win32
// code, which is then also the last error.
DWORD setPosixLists(const std::string& path, bool isFolder, const PosixLists& lists) {
  AclHolder access(toAcl(lists.access));
  if (!access.acl)
    return errnoCode(errno, "acl_init", path);
  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access.acl) != 0)
    return errnoCode(errno == ENOTSUP ? EOPNOTSUPP : errno, "acl_set_file", path);
  if (!isFolder)
    return 0;
  // Without inheritable entries the old default list has to go, or new children would keep getting
  // rights the new DACL no longer gives. A file system that does not support such lists has none
  // to remove, so ENOTSUP counts as success.
  if (!lists.anyInherited) {
    if (acl_delete_def_file(path.c_str()) != 0 && errno != ENOTSUP)
      return errnoCode(errno, "acl_delete_def_file", path);
    return 0;
  }
  AclHolder inherited(toAcl(lists.inherited));
  if (!inherited.acl)
    return errnoCode(errno, "acl_init", path);
  if (acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, inherited.acl) != 0)
    return errnoCode(errno, "acl_set_file", path);
  return 0;
}

// Turns the caller's Windows name into a local path. On false the last error is already set, so
// callers just return FALSE.
bool resolve(LPCSTR fileName, std::string* path) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto resolved = resolvePath(fileName);
  if (!resolved) {
    SetLastError(win32CodeOf(resolved.code()));
    return false;
  }
  *path = std::move(resolved.value());
  return true;
}

// The machine whose accounts name the principals of a file: the one whose root holds it.
MachineAccounts machineOfPath(LPCSTR fileName) {
  // The name must not be null, since the view is built from it directly. The callers have either
  // checked it or had resolve() reject a null.
  std::string_view name = fileName;
  if (name.size() > 2 && (name[0] == '\\' || name[0] == '/') && (name[1] == '\\' || name[1] == '/')) {
    std::string_view rest = name.substr(2);
    // The server is the part between the two leading slashes and the next one: "\\SRV\share\a.txt"
    // gives "SRV". If no root is known for it, the accounts of the empty root are used, as for a
    // name without a server.
    const std::string server(rest.substr(0, rest.find_first_of("\\/")));
    if (auto root = machineRootOf(server))
      return machineAccountsOfRoot(*root);
  }
  return machineAccountsOfRoot({});
}

} // namespace

DWORD applyDescriptorDacl(const std::string& posixPath, PSECURITY_DESCRIPTOR securityDescriptor,
                          LPCSTR windowsName) {
  DescriptorParts parts;
  if (!readParts(securityDescriptor, &parts)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return ERROR_INVALID_SECURITY_DESCR;
  }
  // A descriptor without a DACL asks for no change, so the file keeps the list it was created
  // with.
  if (!(parts.control & SE_DACL_PRESENT))
    return 0;
  struct stat info {};
  // The object must already exist: its type decides whether inherit flags count, and its owner and
  // group decide which entries become the owner entries.
  if (::stat(posixPath.c_str(), &info) != 0)
    return errnoCode(errno, "stat", posixPath);
  PosixLists lists;
  const bool isFolder = S_ISDIR(info.st_mode);
  // The accounts of the machine the caller named, as SetFileSecurityA takes them: a
  // folder made on another machine must not get this machine's groups (or fail on that
  // machine's own SIDs).
  const MachineAccounts machine =
      windowsName ? machineOfPath(windowsName) : machineAccountsOfRoot({});
  if (DWORD err = listsOfDacl(parts.dacl, isFolder, info.st_uid, info.st_gid, machine, &lists)) {
    SetLastError(err);
    return err;
  }
  return setPosixLists(posixPath, isFolder, lists);
}

// Picks the mode for creating a file or folder according to its parent. Every doubt, from a null
// name to an unresolved path or an unreadable list, ends in privateMode.
unsigned creationModeFor(LPCSTR pathName, unsigned privateMode, unsigned openMode) {
  if (!pathName)
    return privateMode;
  auto resolved = resolvePath(pathName);
  if (!resolved)
    return privateMode;
  const std::string& path = resolved.value();
  const std::size_t slash = path.find_last_of('/');
  // Cuts off the last component: "/a/b" gives "/a", "/b" gives "/", and a name without a slash
  // gives the current folder.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  AclHolder inherited(acl_get_file(folder.c_str(), ACL_TYPE_DEFAULT));
  // With a default list on the parent, the creation mode limits the inherited entries: 0600 would
  // leave the group class with an empty mask, so named users and groups would get nothing. Only
  // then is openMode returned, and the list does the restricting.
  if (!inherited.acl || acl_entries(inherited.acl) <= 0)
    return privateMode;
  return openMode;
}

} // namespace platform::win

// ============================== Files ==============================

BOOL GetFileSecurityA(LPCSTR fileName, SECURITY_INFORMATION requestedInformation,
                      PSECURITY_DESCRIPTOR securityDescriptor, DWORD length,
                      LPDWORD lengthNeeded) {
  std::string path;
  if (!resolve(fileName, &path))
    return FALSE;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return fail(errnoCode(errno, "stat", path));
  const MachineAccounts machine = machineOfPath(fileName);
  // These buffers back the pointers in `parts`, so they have to stay alive and unchanged until
  // selfRelative has copied them.
  SidBytes owner, group;
  std::vector<BYTE> dacl;
  DescriptorParts parts;
  if (requestedInformation & OWNER_SECURITY_INFORMATION) {
    owner = userSid(machine, info.st_uid);
    parts.owner = owner.data();
  }
  if (requestedInformation & GROUP_SECURITY_INFORMATION) {
    group = groupSid(machine, info.st_gid);
    parts.group = group.data();
  }
  if (requestedInformation & DACL_SECURITY_INFORMATION) {
    AclHolder access(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
    if (!access.acl)
      return fail(errnoCode(errno, "acl_get_file", path));
    PosixList accessList, inheritedList;
    if (!readList(access.acl, &accessList))
      return fail(errnoCode(errno, "acl_get_entry", path));
    // Only folders have a default list. If it cannot be read, the folder is described as having no
    // inheritable entries.
    if (S_ISDIR(info.st_mode)) {
      AclHolder inherited(acl_get_file(path.c_str(), ACL_TYPE_DEFAULT));
      if (inherited.acl && !readList(inherited.acl, &inheritedList))
        return fail(errnoCode(errno, "acl_get_entry", path));
    }
    dacl = daclOfLists(accessList, inheritedList, info.st_uid, info.st_gid, machine);
    parts.dacl = reinterpret_cast<PACL>(dacl.data());
    // Set only when the DACL was requested, so a descriptor without this bit tells the caller that
    // the list was not asked for.
    parts.control |= SE_DACL_PRESENT;
  }
  std::vector<BYTE> block;
  selfRelative(parts, &block);
  // The size is reported on success as well as on failure, so a first call with a null buffer can
  // be used to learn it.
  if (lengthNeeded)
    *lengthNeeded = static_cast<DWORD>(block.size());
  if (!securityDescriptor || length < block.size())
    return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(securityDescriptor, block.data(), block.size());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFileSecurityA(LPCSTR fileName, SECURITY_INFORMATION securityInformation,
                      PSECURITY_DESCRIPTOR securityDescriptor) {
  DescriptorParts parts;
  // The descriptor is checked before the file name is resolved, so an invalid one fails without
  // touching the file system.
  if (!readParts(securityDescriptor, &parts))
    return fail(securityDescriptor ? ERROR_INVALID_SECURITY_DESCR : ERROR_INVALID_PARAMETER);
  std::string path;
  if (!resolve(fileName, &path))
    return FALSE;
  const MachineAccounts machine = machineOfPath(fileName);
  // chown leaves an id unchanged when it is given -1, so a part that was not requested, or that
  // the descriptor lacks, stays as it is.
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  if ((securityInformation & OWNER_SECURITY_INFORMATION) && parts.owner) {
    auto principal = principalOfSid(machine, parts.owner);
    // A known SID of the wrong kind is reported differently from one that matches no account.
    // Owner and group are both resolved before chown, so a bad group SID does not leave the owner
    // already changed.
    if (!principal || principal->kind != PrincipalKind::User)
      return fail(principal ? ERROR_INVALID_OWNER : ERROR_NONE_MAPPED);
    owner = principal->id;
  }
  if ((securityInformation & GROUP_SECURITY_INFORMATION) && parts.group) {
    auto principal = principalOfSid(machine, parts.group);
    if (!principal || principal->kind != PrincipalKind::Group)
      return fail(principal ? ERROR_INVALID_PRIMARY_GROUP : ERROR_NONE_MAPPED);
    group = principal->id;
  }
  if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
      ::chown(path.c_str(), owner, group) != 0)
    return fail(errnoCode(errno, "chown", path));
  // Ends here if only the owner or group was to be set, or if the descriptor has no DACL; the
  // file's present lists are kept.
  if (!(securityInformation & DACL_SECURITY_INFORMATION) || !(parts.control & SE_DACL_PRESENT)) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  struct stat info {};
  // Read after chown on purpose: the DACL has to be mapped against the new owner and group,
  // otherwise the new owner's entry would become a named one instead of the owner entry.
  if (::stat(path.c_str(), &info) != 0)
    return fail(errnoCode(errno, "stat", path));
  PosixLists lists;
  const bool isFolder = S_ISDIR(info.st_mode);
  // The whole DACL is translated before the first list is written, so an unknown SID or a denied
  // entry leaves the file's lists as they were, although a change of owner made above remains.
  if (DWORD err = listsOfDacl(parts.dacl, isFolder, info.st_uid, info.st_gid, machine, &lists))
    return fail(err);
  if (DWORD err = setPosixLists(path, isFolder, lists))
    return fail(err);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
