// admin/PermSearchCriteria.h - what the Permissions Manager looks for, the folder roles, the descriptions
//
// `PermSearchCriteria` is the record the manager's dialogs edit: whose entries (any,
// listed users, invalid users, none), how their rights compare with a role, which
// folders (by name, by kind, the top folder, the free/busy folder), where (mailboxes
// and public folders, through `WhereCriteria`) and what to do with what was found.
// `RoleTable` holds the eleven folder roles; index 10 is the custom rights of the
// criteria. The Describe* functions make the one-line texts the page shows.
// `PermSettings` keeps the scalar members in the application profile, section
// "PermMan" (the first-start values are those of a new record), and the four user
// lists in sections of their own in the registry form of the console's list writer.
// Rights are the folder-rights bits of a permission entry (0x1 read ... 0x400 visible).
#pragma once

#include "common/ExtendedUserId.h"
#include "common/Setting.h"
#include "policy/PolicyCriteria.h"

#include "platform/base/types.h"

#include <memory>
#include <string>
#include <vector>

inline constexpr const char* kPermSection = "PermMan";
inline constexpr const char* kSearchUsersSection = "SearchForMailboxes";
inline constexpr const char* kWhereMailboxesSection = "WhereMailboxes";
inline constexpr const char* kReassignSection = "DoReassignMailbox";
inline constexpr const char* kAddNewSection = "DoAddnewMailbox";

inline constexpr int kCustomRole = 10;
inline constexpr int kRoleCount = 11;
inline constexpr int kDefaultRole = 4;            // Author
inline constexpr int kFirstStartCustomRights = 0x41B;

// The folder-rights bits.
inline constexpr int kRightReadAny = 0x1;
inline constexpr int kRightCreate = 0x2;
inline constexpr int kRightEditOwn = 0x8;
inline constexpr int kRightDeleteOwn = 0x10;
inline constexpr int kRightEditAll = 0x20;
inline constexpr int kRightDeleteAll = 0x40;
inline constexpr int kRightCreateSubfolder = 0x80;
inline constexpr int kRightOwner = 0x100;
inline constexpr int kRightContact = 0x200;
inline constexpr int kRightVisible = 0x400;

struct PermRole {
  char name[30];
  int rights;
};
extern const PermRole RoleTable[kRoleCount];

// Search members (SearchAssignee).
inline constexpr int kAssignAny = 0, kAssignListed = 1, kAssignInvalid = 2, kAssignNone = 3;
// Role comparisons (SearchPermission).
inline constexpr int kCompareAny = 0, kCompareAtLeast = 1, kCompareLessThan = 2,
                     kCompareExactly = 3;
// Actions (DoAction).
inline constexpr int kActionList = 0, kActionDelete = 1, kActionReassign = 2,
                     kActionAssignRole = 3, kActionAdd = 4;

class PermSearchCriteria : public WhereCriteria {
public:
  PermSearchCriteria() = default;

  // The first-start values, then the Reset values (they differ only in the custom rights).
  void SetFirstStart();
  void SetReset();
  // The three rights made from the roles.
  void ComputeRights();

  int SearchAssignee = kAssignAny;
  int SearchPermission = kCompareAny;
  int SearchRole = kDefaultRole;
  int SearchCustomPerms = kFirstStartCustomRights;
  int RequiredRights = 0x41B;
  int SearchAnon = 1;
  int SearchDefault = 1;
  int SearchCheckGroups = 0;
  int DoAction = kActionList;
  int DoAssignRole = kDefaultRole;
  int DoAddnewRole = kDefaultRole;
  int DoCustomPerms = kFirstStartCustomRights;
  int AssignRights = 0x41B;
  int AddRights = 0x41B;
  int byname = 0;
  std::string folder_name;
  int bytype = 0;
  int type_msg = 0, type_cont = 0, type_appt = 0, type_task = 0, type_journal = 0, type_note = 0;
  int mboxtype_top = 0;
  int freebusy = 0;
  int mboxtype = 0, mboxtype_deleted = 0, mboxtype_oubox = 0, mboxtype_sent = 0;

  // The user lists (the selected mailboxes are WhereCriteria's PolicyMailboxes).
  ExtendedUserIdArray SearchUsers;
  ExtendedUserIdArray ReassignUsers;
  ExtendedUserIdArray AddNewUsers;
  bool SearchUsersChanged = false;
  bool WhereMailboxesChanged = false;
  bool ReassignUsersChanged = false;
  bool AddNewUsersChanged = false;
};

// Edit all implies edit own, delete all implies delete own.
int NormaliseRights(int rights);
int RightsOfRole(int index, int customRights);
bool RoleTestPasses(const PermSearchCriteria& criteria, int foundRights);
std::string DescribeRights(int rights, bool contactOnly);
std::string DescribeRole(int index, int customRights);
// Fills a drop-down list with the eleven names and selects `index`.
void FillRoleCombo(HWND combo, int index);
std::string DescribeUsers(const ExtendedUserIdArray& list);
std::string DescribeWhat(const PermSearchCriteria& criteria);
std::string DescribeFolderFilter(const PermSearchCriteria& criteria);
std::string DescribeWhere(const PermSearchCriteria& criteria);
std::string DescribeAction(const PermSearchCriteria& criteria);
std::string DescribeDo(const PermSearchCriteria& criteria);

// The criteria's scalar members in the profile, one setting per key, plus
// ServerForValues. A setting writes its value when it has changed, at the latest when
// this object goes.
class PermSettings {
public:
  PermSettings();
  // Settings into the criteria (WhereFolderId from its hex text); clamps role indices
  // outside 0 to 10 to 4 with a trace line; computes the rights.
  void CopyTo(PermSearchCriteria& criteria) const;
  void CopyFrom(const PermSearchCriteria& criteria);
  StringSetting& ServerForValues() { return *serverForValues_; }

private:
  struct Int {
    const char* key;
    std::unique_ptr<IntSetting> setting;
  };
  IntSetting& at(const char* key) const;
  std::vector<Int> ints_;
  std::unique_ptr<StringSetting> folderName_, folderId_, nameFilter_, serverForValues_;
};

// The four user lists from and into their profile sections (registry form); a list is
// written, and its changed flag cleared, only when the flag is set.
void ReadPermUserLists(PermSearchCriteria& criteria);
void WriteChangedPermUserLists(PermSearchCriteria& criteria);
