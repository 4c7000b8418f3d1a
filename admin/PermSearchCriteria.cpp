// admin/PermSearchCriteria.cpp - the permission criteria, roles and their descriptions

#include "admin/PermSearchCriteria.h"

#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_window.h"

#include <cstdio>

// Turns a permission search and its planned action into rights values, a match test, one-line
// texts and stored settings. Role indices are positions in this table, so its order is tied to
// kDefaultRole, kCustomRole and the indices kept in the profile. ComputeRights turns those indices
// into the three rights members, and RoleTestPasses compares a found entry with RequiredRights.
// PermSettings moves the scalar members between criteria and profile through a table of member
// pointers, while the user lists travel separately, guarded by their changed flags.
const PermRole RoleTable[kRoleCount] = {
    {"Owner", 0x7FB},
    {"Publishing Editor", 0x4FB},
    {"Editor", 0x47B},
    {"Publishing Author", 0x49B},
    {"Author", 0x41B},
    {"Nonediting Author", 0x413},
    {"Reviewer", 0x401},
    {"Contributor", 0x402},
    {"None", 0x400},
    {"None (invisible)", 0x0},
    {"Custom", 0},
};

// Leaves the user lists and their changed flags alone, so a reset does not empty them. The closing
// ComputeRights brings the derived rights in line with the new roles: role 4 gives 0x41B for all
// three, although the custom rights are 0.
void PermSearchCriteria::SetReset() {
  SearchAssignee = kAssignAny;
  SearchPermission = kCompareAny;
  SearchRole = kDefaultRole;
  SearchCustomPerms = 0;
  SearchAnon = 1;
  SearchDefault = 1;
  SearchCheckGroups = 0;
  WhatMBoxes = 0;
  WhatFolders = 2;
  WhatFolderRoot.clear();
  WhatFolderRootID = ExchangeEntryId();
  DoAction = kActionList;
  DoAssignRole = kDefaultRole;
  DoAddnewRole = kDefaultRole;
  DoCustomPerms = 0;
  byname = 0;
  folder_name.clear();
  bytype = 0;
  type_msg = type_cont = type_appt = type_task = type_journal = type_note = 0;
  mboxtype_top = freebusy = 0;
  mboxtype = mboxtype_deleted = mboxtype_oubox = mboxtype_sent = 0;
  ComputeRights();
}

void PermSearchCriteria::SetFirstStart() {
  SetReset();
  // Must follow SetReset, which has just set both custom masks to 0.
  SearchCustomPerms = kFirstStartCustomRights;
  DoCustomPerms = kFirstStartCustomRights;
  ComputeRights();
}

// Call this after any change to a role index or a custom mask, because RoleTestPasses reads
// RequiredRights and never the index. DoCustomPerms serves both the assign and the add role.
void PermSearchCriteria::ComputeRights() {
  RequiredRights = RightsOfRole(SearchRole, SearchCustomPerms);
  AssignRights = RightsOfRole(DoAssignRole, DoCustomPerms);
  AddRights = RightsOfRole(DoAddnewRole, DoCustomPerms);
}

// Adds the implied bits so that masks differing only in them compare equal: 0x420 becomes 0x428.
int NormaliseRights(int rights) {
  if (rights & kRightEditAll)
    rights |= kRightEditOwn;
  if (rights & kRightDeleteAll)
    rights |= kRightDeleteOwn;
  return rights;
}

// The custom index is answered before the table is consulted, so the 0 in the Custom row is never
// taken for its rights. An index outside the table gives 0 instead of reading past its end.
int RightsOfRole(int index, int customRights) {
  if (index == kCustomRole)
    return customRights;
  if (index < 0 || index > kCustomRole)
    return 0;
  return RoleTable[index].rights;
}

// Compares rights as sets of bits, not as numbers, so two masks can be unordered. Found 0x402
// (Contributor) against required 0x401 (Reviewer) is neither at least nor less than, since each
// has a bit the other lacks.
bool RoleTestPasses(const PermSearchCriteria& criteria, int foundRights) {
  if (criteria.SearchPermission == kCompareAny)
    return true;
  int required = NormaliseRights(criteria.RequiredRights);
  int found = NormaliseRights(foundRights);
  switch (criteria.SearchPermission) {
  case kCompareAtLeast: return (required & found) == required;
  // A strict subset: found may hold no bit outside required and must lack at least one. Against
  // Author 0x41B, Reviewer 0x401 passes and Editor 0x47B does not.
  case kCompareLessThan: return (found & required) == found && found != required;
  case kCompareExactly: return found == required;
  default: return false;
  }
}

// Gives the role name on an exact match, otherwise a bracketed list of abbreviations. For example
// 0x5FB, Owner without the contact bit, becomes "[RdCreEaDaSubOwn]".
std::string DescribeRights(int rights, bool contactOnly) {
  if (contactOnly)
    return "Contact";
  int normal = NormaliseRights(rights);
  // The table masks already contain their implied bits, so comparing them with the normalised
  // value is enough. The Custom row is left out; a mask of 0 is found one row earlier as "None
  // (invisible)".
  for (int i = 0; i < kCustomRole; ++i)
    if (RoleTable[i].rights == normal)
      return RoleTable[i].name;
  std::string text = "[";
  if (normal & kRightReadAny)
    text += "Rd";
  if (normal & kRightCreate)
    text += "Cre";
  if (normal & kRightEditAll)
    text += "Ea";
  else if (normal & kRightEditOwn)
    text += "Eo";
  if (normal & kRightDeleteAll)
    text += "Da";
  else if (normal & kRightDeleteOwn)
    text += "Do";
  if (normal & kRightCreateSubfolder)
    text += "Sub";
  if (normal & kRightOwner)
    text += "Own";
  if (normal & kRightContact)
    text += "Con";
  if (!(normal & kRightVisible))
    text += "Invis";
  // Bits above the known range are shown by appending the whole mask, not just the extra bits:
  // 0xC01 gives "[Rd+0xc01]". A negative value also lands here because of the unsigned cast, and
  // its eight hex digits still fit the buffer.
  if (static_cast<unsigned>(normal) > 0x7FF) {
    char code[16];
    std::snprintf(code, sizeof code, "+0x%x", static_cast<unsigned>(normal));
    text += code;
  }
  return text + "]";
}

// Custom rights go through DescribeRights, so a custom mask of 0x41B reads "Author" rather than
// "Custom". An index outside the table gives an empty text.
std::string DescribeRole(int index, int customRights) {
  if (index == kCustomRole)
    return DescribeRights(customRights, false);
  if (index < 0 || index > kCustomRole)
    return {};
  return RoleTable[index].name;
}

// Adds the names in table order so that a list position equals a role index. This relies on the
// combo being empty beforehand and not sorting its items.
void FillRoleCombo(HWND combo, int index) {
  for (const PermRole& role : RoleTable)
    SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(role.name));
  SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// Trims trailing white space from the joined names so that callers can put a closing quote
// directly after the last one.
std::string DescribeUsers(const ExtendedUserIdArray& list) {
  std::string text = VoskAdminApp::JoinUserNames(list);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.pop_back();
  return text;
}

// Builds the sentence from assignee, special entries and role comparison. With the Reset values it
// reads "Search for all permissions including Default and Anonymous".
std::string DescribeWhat(const PermSearchCriteria& c) {
  std::string text = "Search for ";
  switch (c.SearchAssignee) {
  case kAssignAny: text += "all permissions"; break;
  case kAssignListed:
    text += "permissions assigned to users '" + DescribeUsers(c.SearchUsers) + "'";
    break;
  case kAssignInvalid: text += "permissions assigned to invalid users"; break;
  // Returns at once, since the special entries and the role comparison add nothing to a search for
  // no one.
  case kAssignNone: return text + "nothing";
  default: break;
  }
  if (c.SearchDefault)
    text += c.SearchAnon ? " including Default and Anonymous" : " including Default";
  else if (c.SearchAnon)
    text += " including Anonymous";
  const char* comparison = nullptr;
  switch (c.SearchPermission) {
  case kCompareAtLeast: comparison = " with a role of at least '"; break;
  case kCompareLessThan: comparison = " with a role of less than '"; break;
  case kCompareExactly: comparison = " with a role of '"; break;
  default: break;
  }
  if (comparison)
    text += comparison + DescribeRole(c.SearchRole, c.SearchCustomPerms) + "'";
  return text;
}

// Joins the active conditions with "and", each one testing whether an earlier condition has
// already written a phrase. A new condition must therefore be added to the first test and to the
// tests of those after it.
std::string DescribeFolderFilter(const PermSearchCriteria& c) {
  std::string text = "Search for ";
  if (!c.byname && !c.bytype && !c.mboxtype_top && !c.freebusy)
    return text + "all folders ";
  if (c.byname)
    text += "folders called '" + c.folder_name + "' ";
  if (c.bytype) {
    if (c.byname)
      text += "and ";
    text += "folders containing ";
    const std::pair<int, const char*> kinds[] = {
        {c.type_msg, "messages, "}, {c.type_cont, "contacts, "},         {c.type_appt, "appointments, "},
        {c.type_task, "tasks, "},   {c.type_journal, "journal items, "}, {c.type_note, "notes, "}};
    for (const auto& [on, phrase] : kinds)
      if (on)
        text += phrase;
    // The last ", " becomes one space.
    text.resize(text.size() - 2);
    text += ' ';
  }
  if (c.mboxtype_top) {
    if (c.byname || c.bytype)
      text += "and ";
    text += "top level mailbox folders ";
  }
  if (c.freebusy) {
    if (c.byname || c.bytype || c.mboxtype_top)
      text += "and ";
    text += "free/busy folders";
  }
  return text;
}

// For mailboxes 1 means the listed ones and 2 all; for public folders 1 means the chosen root and
// 2 all; 0 leaves that side out. With 2 and 2 the text is "Search in all mailboxes and all public
// folders".
std::string DescribeWhere(const PermSearchCriteria& c) {
  if (c.WhatMBoxes == 0 && c.WhatFolders == 0)
    return "Search nowhere";
  std::string text = "Search in ";
  if (c.WhatMBoxes == 1)
    text += c.PolicyMailboxes.empty()
                ? std::string("no mailboxes ")
                : "mailboxes '" + VoskAdminApp::JoinUserNames(c.PolicyMailboxes) + "' ";
  else if (c.WhatMBoxes == 2)
    text += "all mailboxes ";
  if (c.WhatMBoxes && c.WhatFolders)
    text += "and ";
  if (c.WhatFolders == 1)
    text += "public folder '" + c.WhatFolderRoot + "'";
  else if (c.WhatFolders == 2)
    text += "all public folders";
  return text;
}

// The empty text for kActionList and unknown actions is a signal that DescribeDo relies on. A
// reassignment names only the first user of its list, or an empty name when the list is empty.
std::string DescribeAction(const PermSearchCriteria& c) {
  switch (c.DoAction) {
  case kActionDelete: return "Delete the permission assignment";
  case kActionReassign:
    return "Reassign the permissions to user '" +
           (c.ReassignUsers.empty() ? std::string() : c.ReassignUsers.front()->GetName()) + "'";
  case kActionAssignRole:
    return "Assign role '" + DescribeRole(c.DoAssignRole, c.DoCustomPerms) + "' to the user";
  case kActionAdd:
    return "Add new permission for users '" + DescribeUsers(c.AddNewUsers) + "' of role '" +
           DescribeRole(c.DoAddnewRole, c.DoCustomPerms) + "'";
  default: return {};
  }
}

std::string DescribeDo(const PermSearchCriteria& c) {
  std::string text = DescribeAction(c);
  return text.empty() ? "No action, just list the results" : text;
}

// ---- Persistence

namespace {

// Key, first-start value and the member it holds.
struct IntKey {
  const char* key;
  int firstStart;
  int PermSearchCriteria::*member;
};

// Drives the constructor, CopyTo and CopyFrom, so a new scalar needs only a row here to be
// created, loaded and saved. Keys may differ from member names, as WhereMailbox does for
// WhatMBoxes, and renaming one loses touch with the value already stored. Keep the first-start
// values equal to those of SetFirstStart.
const IntKey kIntKeys[] = {
    {"SearchAssignee", 0, &PermSearchCriteria::SearchAssignee},
    {"SearchPermission", 0, &PermSearchCriteria::SearchPermission},
    {"SearchRole", kDefaultRole, &PermSearchCriteria::SearchRole},
    {"SearchCustomPerms", kFirstStartCustomRights, &PermSearchCriteria::SearchCustomPerms},
    {"SearchAnon", 1, &PermSearchCriteria::SearchAnon},
    {"SearchDefault", 1, &PermSearchCriteria::SearchDefault},
    {"SearchCheckGroups", 0, &PermSearchCriteria::SearchCheckGroups},
    {"WhereMailbox", 0, &PermSearchCriteria::WhatMBoxes},
    {"WhereFolder", 2, &PermSearchCriteria::WhatFolders},
    {"DoAction", 0, &PermSearchCriteria::DoAction},
    {"DoAssignRole", kDefaultRole, &PermSearchCriteria::DoAssignRole},
    {"DoAddnewRole", kDefaultRole, &PermSearchCriteria::DoAddnewRole},
    {"DoCustomPerms", kFirstStartCustomRights, &PermSearchCriteria::DoCustomPerms},
    {"byname", 0, &PermSearchCriteria::byname},
    {"bytype", 0, &PermSearchCriteria::bytype},
    {"type_msg", 0, &PermSearchCriteria::type_msg},
    {"type_cont", 0, &PermSearchCriteria::type_cont},
    {"type_appt", 0, &PermSearchCriteria::type_appt},
    {"type_task", 0, &PermSearchCriteria::type_task},
    {"type_journal", 0, &PermSearchCriteria::type_journal},
    {"type_note", 0, &PermSearchCriteria::type_note},
    {"mboxtype_top", 0, &PermSearchCriteria::mboxtype_top},
    {"freebusy", 0, &PermSearchCriteria::freebusy},
    {"mboxtype", 0, &PermSearchCriteria::mboxtype},
    {"mboxtype_deleted", 0, &PermSearchCriteria::mboxtype_deleted},
    {"mboxtype_oubox", 0, &PermSearchCriteria::mboxtype_oubox},
    {"mboxtype_sent", 0, &PermSearchCriteria::mboxtype_sent},
};

// The index comes from the profile and may hold any number, so it is checked before use as a table
// position; `what` only names the setting in the trace.
int clampRole(int index, const char* what) {
  if (index >= 0 && index <= kCustomRole)
    return index;
  Trace(1, "PermManager::OnInitDialog found %s out of range %d", what, index);
  return kDefaultRole;
}

struct UserList {
  const char* section;
  ExtendedUserIdArray PermSearchCriteria::*list;
  bool PermSearchCriteria::*changed;
};

// Ties each section to its list and to the flag that says the list needs writing, so reading and
// writing share one loop body.
const UserList kUserLists[] = {
    {kSearchUsersSection, &PermSearchCriteria::SearchUsers, &PermSearchCriteria::SearchUsersChanged},
    {kWhereMailboxesSection, &PermSearchCriteria::PolicyMailboxes,
     &PermSearchCriteria::WhereMailboxesChanged},
    {kReassignSection, &PermSearchCriteria::ReassignUsers, &PermSearchCriteria::ReassignUsersChanged},
    {kAddNewSection, &PermSearchCriteria::AddNewUsers, &PermSearchCriteria::AddNewUsersChanged},
};

} // namespace

PermSettings::PermSettings() {
  for (const IntKey& k : kIntKeys)
    ints_.push_back({k.key, std::make_unique<IntSetting>(kPermSection, k.key, k.firstStart)});
  folderName_ = std::make_unique<StringSetting>(kPermSection, "WhereFolderName", "");
  folderId_ = std::make_unique<StringSetting>(kPermSection, "WhereFolderId", "");
  nameFilter_ = std::make_unique<StringSetting>(kPermSection, "folder_name", "");
  serverForValues_ = std::make_unique<StringSetting>(kPermSection, "ServerForValues", "");
}

// Searches by key text, not by pointer. The last return hands out the SearchAssignee setting, so a
// key missing from the table would silently read or write that value.
IntSetting& PermSettings::at(const char* key) const {
  for (const Int& i : ints_)
    if (std::string_view(i.key) == key)
      return *i.setting;
  return *ints_.front().setting; // every key is in the table
}

// Fills the scalar members only; the user lists come from ReadPermUserLists, and ServerForValues
// is reached through its own accessor.
void PermSettings::CopyTo(PermSearchCriteria& criteria) const {
  for (const IntKey& k : kIntKeys)
    criteria.*k.member = at(k.key).Get();
  criteria.WhatFolderRoot = folderName_->Get();
  criteria.WhatFolderRootID = ExchangeEntryId(folderId_->Get());
  criteria.folder_name = nameFilter_->Get();
  // The clamping must come before ComputeRights. An index such as 12 would otherwise give rights
  // of 0, and an "at least" comparison with 0 passes for every entry.
  criteria.SearchRole = clampRole(criteria.SearchRole, "search_role_asindex");
  criteria.DoAssignRole = clampRole(criteria.DoAssignRole, "do_assign_role_asindex");
  criteria.DoAddnewRole = clampRole(criteria.DoAddnewRole, "do_addnew_role_asindex");
  criteria.ComputeRights();
}

// The three derived rights are not stored, as CopyTo computes them again from the roles and custom
// masks. The folder id is kept as hex text, the form CopyTo reads back.
void PermSettings::CopyFrom(const PermSearchCriteria& criteria) {
  for (const IntKey& k : kIntKeys)
    at(k.key).Set(criteria.*k.member);
  folderName_->Set(criteria.WhatFolderRoot);
  folderId_->Set(criteria.WhatFolderRootID.ToHexString());
  nameFilter_->Set(criteria.folder_name);
}

// Clears every changed flag, even without an application object, in which case the lists keep
// their contents.
void ReadPermUserLists(PermSearchCriteria& criteria) {
  VoskAdminApp* app = AdminApp();
  for (const UserList& l : kUserLists) {
    if (app)
      app->ReadMailboxList(l.section, criteria.*l.list, TRUE, 0);
    criteria.*l.changed = false;
  }
}

// Without an application object nothing is written and the flags stay set, so a later call can
// still save the lists.
void WriteChangedPermUserLists(PermSearchCriteria& criteria) {
  VoskAdminApp* app = AdminApp();
  for (const UserList& l : kUserLists) {
    if (!(criteria.*l.changed) || !app)
      continue;
    // The flag is cleared only after a successful write. A failed list stays marked for the next
    // call, and the loop goes on to the remaining lists.
    if (app->WriteMailboxList(l.section, criteria.*l.list, TRUE, FALSE, 0))
      criteria.*l.changed = false;
    else
      Trace(1, "PermManager failed to write the list %s", l.section);
  }
}
