// platform/win/security.h - security descriptors and access lists, and those of files
//
// Windows' descriptors in their binary forms: SIDs (account.h), access lists of
// access-allowed and access-denied entries, descriptors in absolute form (pointers) and
// self-relative form (offsets, one block), built and read with the Win32 calls.
// A file's descriptor is its owner, its group and its POSIX access list:
//   GetFileSecurityA gives the owner's and group's SIDs and a DACL with one entry per
//   entry of the file's access list (the mask applied), and for a folder one per entry
//   of its default access list. An entry present in both with the same rights reads as
//   one entry inherited by objects and containers (flags 3); a default entry alone reads
//   with the inherit-only flag as well. Owner, group and "other" entries without rights
//   are left out. Order: owner, named users, group, named groups, others (POSIX's).
//   SetFileSecurityA sets the owner (chown), the group (chgrp) and the access list from
//   the DACL: every allowed entry of a SID that names an account gives that account the
//   rights below; one that also carries OBJECT_INHERIT_ACE or CONTAINER_INHERIT_ACE gives
//   them in the folder's default access list (which files and folders made in it take);
//   INHERIT_ONLY_ACE gives them there alone. Rights:
//     read     GENERIC_READ, FILE_READ_DATA, FILE_READ_EA ...        r (and x on a folder)
//     write    GENERIC_WRITE, FILE_WRITE_DATA, FILE_APPEND_DATA ...  w
//     execute  GENERIC_EXECUTE, FILE_EXECUTE                          x
//     all      GENERIC_ALL, FILE_ALL_ACCESS (and "change", which has all three)  rwx
//   and read back: r FILE_GENERIC_READ, w FILE_GENERIC_WRITE, x FILE_GENERIC_EXECUTE, all
//   three FILE_ALL_ACCESS. An entry for the file's owner (or group) becomes the owner's
//   (group's) entry, Everyone becomes "other", BUILTIN\Administrators and Users the
//   configured groups (account.h). A NULL DACL (SetSecurityDescriptorDacl with no list)
//   gives everyone everything, as on Windows; an empty one gives nobody anything.
//   POSIX lists cannot deny: an access-denied entry is refused, not dropped. Neither
//   can they keep "this folder only" apart from "objects only": both inherit flags give
//   the default list, and NO_PROPAGATE_INHERIT_ACE is not kept. Audit lists (SACLs) do
//   not exist here: asked for, nothing is read or set.
// Beneath: libacl (acl_get_file, acl_set_file, the default list of folders), stat,
//   chown; links are followed, as Windows follows reparse points.
// Failures: FALSE with the last error: ERROR_INSUFFICIENT_BUFFER (sizes needed given),
//   ERROR_INVALID_ACL, ERROR_INVALID_SECURITY_DESCR, ERROR_INVALID_SID,
//   ERROR_ALLOTTED_SPACE_EXCEEDED (no room in a list), ERROR_NONE_MAPPED (an entry's SID
//   names no account), ERROR_NOT_SUPPORTED (a denied entry, or a file system without
//   access lists), ERROR_INVALID_OWNER, ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND,
//   ERROR_ACCESS_DENIED (the caller may not change the file's owner or rights).
// Security: descriptors come from callers and from stored share tables: every entry's
//   size is checked against its list's size, and every SID's against its entry's, before
//   it is followed.
#pragma once

#include "platform/win/account.h"

#include "platform/base/types.h"
#include "platform/win/access_rights.h"

#include <string>

#ifndef ERROR_INVALID_ACL
#define ERROR_INVALID_ACL 1336L
#endif
#ifndef ERROR_INVALID_SECURITY_DESCR
#define ERROR_INVALID_SECURITY_DESCR 1338L
#endif
#ifndef ERROR_ALLOTTED_SPACE_EXCEEDED
#define ERROR_ALLOTTED_SPACE_EXCEEDED 1344L
#endif
#ifndef ERROR_REVISION_MISMATCH
#define ERROR_REVISION_MISMATCH 1306L
#endif
#ifndef ERROR_BAD_DESCRIPTOR_FORMAT
#define ERROR_BAD_DESCRIPTOR_FORMAT 1361L
#endif

using SECURITY_INFORMATION = DWORD;
using PSECURITY_INFORMATION = DWORD*;
using PSECURITY_DESCRIPTOR = PVOID;
using ACCESS_MASK = DWORD;
using SECURITY_DESCRIPTOR_CONTROL = WORD;
using PSECURITY_DESCRIPTOR_CONTROL = WORD*;

#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define SACL_SECURITY_INFORMATION 0x00000008u

#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_ADD_FILE 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_ADD_SUBDIRECTORY 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_TRAVERSE 0x0020u
#define FILE_DELETE_CHILD 0x0040u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_GENERIC_EXECUTE 0x001200A0u
#define FILE_ALL_ACCESS 0x001F01FFu

// Access lists and their entries.
#define ACL_REVISION 2
#define ACL_REVISION_DS 4
#define ACCESS_ALLOWED_ACE_TYPE 0x00
#define ACCESS_DENIED_ACE_TYPE 0x01
#define OBJECT_INHERIT_ACE 0x01
#define CONTAINER_INHERIT_ACE 0x02
#define NO_PROPAGATE_INHERIT_ACE 0x04
#define INHERIT_ONLY_ACE 0x08
#define INHERITED_ACE 0x10
#define VALID_INHERIT_FLAGS 0x1F
#define MAXDWORD 0xFFFFFFFFu

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
using PACE_HEADER = ACE_HEADER*;

struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart; // the SID begins here
};
using PACCESS_ALLOWED_ACE = ACCESS_ALLOWED_ACE*;
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;
using PACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE*;

enum ACL_INFORMATION_CLASS { AclRevisionInformation = 1, AclSizeInformation };
struct ACL_REVISION_INFORMATION {
  DWORD AclRevision;
};
struct ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
};

// Descriptors.
#define SECURITY_DESCRIPTOR_REVISION 1
#define SE_OWNER_DEFAULTED 0x0001u
#define SE_GROUP_DEFAULTED 0x0002u
#define SE_DACL_PRESENT 0x0004u
#define SE_DACL_DEFAULTED 0x0008u
#define SE_SACL_PRESENT 0x0010u
#define SE_SACL_DEFAULTED 0x0020u
#define SE_DACL_PROTECTED 0x1000u
#define SE_SELF_RELATIVE 0x8000u

// Absolute form: the parts are pointers to blocks the caller owns.
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
// Self-relative form: the parts follow in the same block, found by offset (0: none).
struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

// ---- Access lists ----

// Makes an empty list of `aclLength` bytes (at least 8, a multiple of 4).
BOOL InitializeAcl(PACL acl, DWORD aclLength, DWORD aclRevision);
BOOL IsValidAcl(PACL acl);
BOOL GetAclInformation(PACL acl, LPVOID aclInformation, DWORD aclInformationLength,
                       ACL_INFORMATION_CLASS aclInformationClass);
// Adds an entry at the end (flags 0, or the inherit flags with the Ex form).
// ERROR_ALLOTTED_SPACE_EXCEEDED when the list has no room for it.
BOOL AddAccessAllowedAce(PACL acl, DWORD aceRevision, DWORD accessMask, PSID sid);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD aceRevision, DWORD aceFlags, DWORD accessMask,
                           PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD aceRevision, DWORD accessMask, PSID sid);
// Copies the entries of a block of `aceListLength` bytes in at `startingAceIndex`
// (MAXDWORD: at the end).
BOOL AddAce(PACL acl, DWORD aceRevision, DWORD startingAceIndex, LPVOID aceList,
            DWORD aceListLength);
// Points *ace at entry `aceIndex` inside the list (no copy).
BOOL GetAce(PACL acl, DWORD aceIndex, LPVOID* ace);
BOOL DeleteAce(PACL acl, DWORD aceIndex);

// ---- Descriptors ----

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR securityDescriptor, DWORD revision);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR securityDescriptor);
// The size of a self-relative descriptor, or of the absolute struct with its parts.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR securityDescriptor);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR securityDescriptor,
                                  PSECURITY_DESCRIPTOR_CONTROL control, LPDWORD revision);
// Absolute descriptors only (ERROR_INVALID_SECURITY_DESCR for a self-relative one).
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR securityDescriptor, BOOL daclPresent,
                               PACL dacl, BOOL daclDefaulted);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR securityDescriptor, PSID owner,
                                BOOL ownerDefaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR securityDescriptor, PSID group,
                                BOOL groupDefaulted);
// Either form; the pointers point into the descriptor.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR securityDescriptor, LPBOOL daclPresent,
                               PACL* dacl, LPBOOL daclDefaulted);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR securityDescriptor, PSID* owner,
                                LPBOOL ownerDefaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR securityDescriptor, PSID* group,
                                LPBOOL groupDefaulted);
// Absolute to self-relative; a short buffer: ERROR_INSUFFICIENT_BUFFER, *bufferLength
// the size needed.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR absoluteSecurityDescriptor,
                        PSECURITY_DESCRIPTOR selfRelativeSecurityDescriptor,
                        LPDWORD bufferLength);
// Self-relative to absolute, each part into its own buffer; any buffer short: all sizes
// needed set, ERROR_INSUFFICIENT_BUFFER.
BOOL MakeAbsoluteSD(PSECURITY_DESCRIPTOR selfRelativeSecurityDescriptor,
                    PSECURITY_DESCRIPTOR absoluteSecurityDescriptor,
                    LPDWORD absoluteSecurityDescriptorSize, PACL dacl, LPDWORD daclSize,
                    PACL sacl, LPDWORD saclSize, PSID owner, LPDWORD ownerSize,
                    PSID primaryGroup, LPDWORD primaryGroupSize);

// ---- Files ----

// Fills `securityDescriptor` (of `length` bytes) with a self-relative descriptor of the
// parts asked for.
BOOL GetFileSecurityA(LPCSTR fileName, SECURITY_INFORMATION requestedInformation,
                      PSECURITY_DESCRIPTOR securityDescriptor, DWORD length,
                      LPDWORD lengthNeeded);
// Sets the parts named by `securityInformation` from a descriptor of either form; a
// part the descriptor does not hold is left as it is.
BOOL SetFileSecurityA(LPCSTR fileName, SECURITY_INFORMATION securityInformation,
                      PSECURITY_DESCRIPTOR securityDescriptor);

namespace platform::win {

// Applies the DACL of `securityDescriptor` (either form) to the file or folder at the
// POSIX path, as SetFileSecurityA does; 0 on success, else the Win32 code (the last
// error is set too). For the calls that create objects with security attributes
// (folders, shared memory). A descriptor without a DACL changes nothing. The SIDs name
// accounts of the machine that `windowsName` (the name the caller was given, a UNC
// path naming its server) lies on; null: the current machine.
DWORD applyDescriptorDacl(const std::string& posixPath, PSECURITY_DESCRIPTOR securityDescriptor,
                          LPCSTR windowsName = nullptr);

// The mode to create `pathName` with: `privateMode` unless its folder has a default
// access list, which then decides alone (`openMode`, 0666 or 0777, masks nothing), as
// inherited entries do on Windows.
unsigned creationModeFor(LPCSTR pathName, unsigned privateMode, unsigned openMode);

} // namespace platform::win
