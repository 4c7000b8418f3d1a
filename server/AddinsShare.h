// server/AddinsShare.h - the "Add-ins" share: its folder, permissions and secured folders
//
// All settings files, logs and reports live below one share of the Exchange server,
// "Add-ins". CheckAddinsDir makes sure it exists: a share that is there gets its
// permissions checked (EnsureAddinsDirPerms); otherwise its folder is made beside the
// folder of the Exchange "Address" share, with the standard access list (StandardSD.h),
// and shared with that list through NetShareAdd. A server without an "Address" share
// (a machine that only has folder shares) gets the folder share "Add-ins" of its
// machine root instead, made the same way. EnsureAddinsDirPerms adds the users group
// (and an anonymous account, read-only) to the share's list when missing, then gives
// the local administrators all rights on the share's folder unless they have them.
// CreateSecureDirectory makes a folder with the standard list.
// Failures: every step traces its failure and answers 0; nothing is raised. A folder
// whose list cannot be built is not made (CheckAddinsDir answers 0: nothing created);
// CreateSecureDirectory then makes it with default security, as before.
#pragma once

#include <string>

inline constexpr const char* kAddinsShareName = "Add-ins";
// The machine root's folder of folder shares.
inline constexpr const char* kSharesFolderName = "shares";
inline constexpr const char* kAddinsShareRemark = "Created by Plim Compression Server";
inline constexpr const char* kExchangeAddressShareName = "Address";

// The folder behind \\<server>\Add-ins as a path of this machine (the share table's
// entry, the folder share, or, when neither is there yet, where CheckAddinsDir will
// make it); empty when the server is unknown.
std::string AddinsLocalFolder(const std::string& server);

int CreateSecureDirectory(const std::string& folder, const std::string& groupName,
                          bool usersReadOnly, const std::string& anonymousName,
                          bool withEveryone, bool everyoneWithoutRights);
int CheckAddinsDir(const std::string& server, const std::string& remark,
                   const std::string& groupName, const std::string& anonymousName);
int EnsureAddinsDirPerms(const std::string& server, const std::string& groupName,
                         const std::string& anonymousName);
// Non-zero when the folder's list gives the local administrators all rights afterwards
// (already, or through the entry added now).
int AddLocalAdminsRightsToDir(const std::string& server);
