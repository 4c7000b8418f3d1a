// policy/SecurePolicyDirFile.h - a policy's folder and file with the rights of their class
//
// Who may create or change a policy of a given kind is decided by file permissions on
// the server share. Each class of policy action has a reference folder under
// \\<server>\Add-ins\PlimServer\ holding PermissionsReferenceFile.txt; a policy's
// folder and settings file receive the rights of the reference folder and file of its
// class, so that only those allowed to write the reference file can change the policy.
// The rights copied are the whole access list (GetFileSecurityA's DACL), named users
// and groups included; owner and group stay those of the administrator who made the
// folder, since an account other than root may not give its files away.
// Failures: 0, with one trace line naming the folder or file and the system error.
#pragma once

#include <string>

// Creates \\<server>\Add-ins\PlimServer\<safe name> (an existing folder is accepted). A
// folder that existed with `onlyIfNew` set is left alone (1). Otherwise copies the
// rights of `referenceDir` onto the folder, creates or opens <safe name>.qarv in it
// (content kept) and copies the rights of the reference folder's
// PermissionsReferenceFile.txt onto the file. 1 on success, 0 on failure; a folder made
// here that could not be given the reference rights is removed again (with the file
// made in it), so no policy folder is left with the share's inherited rights. A safe
// name that is no usable folder name (empty above all: the share folder itself) is
// refused before anything is touched.
int SecurePolicyDirFile(const std::string& server, const std::string& safeName,
                        const std::string& referenceDir, int onlyIfNew);

// Copies the rights of `source` onto `destination`: nonzero on success, 0 otherwise.
int CopyFilePerms(const std::string& source, const std::string& destination);
