// admin/PolicyRights.h - may this administrator make or change policies of an action class
//
// The rights are the share's own: an administrator may create a policy of a class, or
// give a policy an action of that class, only while the class's reference file
// (\\<server>\Add-ins\PlimServer\<reference folder>\PermissionsReferenceFile.txt) opens
// for reading and writing. The reference folders are made by the install step
// (admin/deploy/install-policy-references.sh) with the groups allowed each class.
// Failures: a missing file refuses, as a denied one does.
#pragma once

#include <string>

inline constexpr const char* kPolicyWin9xFile = "BxPolicyWin9X.qarv";

// Opens `file` for reading and writing (sharing both, existing files only) and closes it
// at once: whether that succeeded.
bool PolicyRightsTest(const std::string& file);

// Systems that enforce file rights pass at once; others must be able to write
// BxPolicyWin9X.qarv of the server's share folder.
bool PolicyWin9xTest(bool runningOnNT, const std::string& server);
