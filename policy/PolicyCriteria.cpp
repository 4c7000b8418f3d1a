// policy/PolicyCriteria.cpp - policy records, criteria and the texts that describe them

#include "policy/PolicyCriteria.h"

#include "policy/PolicyPropertyTable.h"

#include "platform/base/string_util.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Keeps a policy's name, identity and criteria list, and puts the policy into English. Each
// criterion describes itself from its row in PolicyPropertyTable; GetCriteriaText groups those
// texts by level, and GetDescription joins them with the action, the search places and the
// attachment rule. The text methods change nothing and read the record afresh on each call.
// Criteria belong to the list until a remove call hands them back to the caller.
std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0)
      text += separator;
    text += parts[i];
  }
  return text;
}

std::string withoutTrailingSpace(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.pop_back();
  return text;
}

// Text read as a decimal number, as the C library's conversion reads it.
int decimalOf(const std::string& text) {
  // Text without leading digits gives 0 and "12abc" gives 12, so bad input is not reported as an
  // error.
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < -2147483647L - 1 || value > 2147483647L)
    return -1;
  return static_cast<int>(value);
}

// The row number is used as it stands, so Index must already be a valid row of the table.
int levelOf(const PolicyCriterion& c) { return PolicyPropertyTable[c.Index].level; }

} // namespace

// ---- Criteria ---------------------------------------------------------------------------

std::vector<std::string> SplitCriterionValues(const std::string& text) {
  std::vector<std::string> values;
  size_t start = 0;
  // For "A;;b" the pieces are "a", an empty one that is dropped, and "b"; start then becomes 5,
  // past the size of 4, and the loop ends. Empty text gives an empty list.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos)
      end = text.size();
    if (end > start)
      values.push_back(platform::toLowerAscii(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return values;
}

std::string PolicyCriterion::GetText() const {
  const PolicyProperty& row = PolicyPropertyTable[Index];
  const std::string name = row.name;
  const std::string word = GetPolicyComparisonWord(row.valueType, Comparison);
  // The row's own text is the whole sentence here; neither the name nor the comparison word is
  // used.
  if (row.valueType == kPolicyValueYesNo)
    return Comparison != 0 ? row.trueText : row.falseText;
  // This comparison takes no value, so the text ends after the comparison word.
  if (row.valueType == kPolicyValueText && Comparison == 8)
    return name + " " + word;
  // Text goes in as entered, without a number check: comparison 3 with "30" gives "in last 30
  // days" after the name.
  if (row.valueType == kPolicyValueDate && (Comparison == 3 || Comparison == 4)) {
    const char* format = Comparison == 3 ? "in last %s days" : "more than %s days ago";
    // The first call only measures: "in last 30 days" needs 15 characters. The second is given 16,
    // and its terminating null lands on the string's own.
    int size = std::snprintf(nullptr, 0, format, Text.c_str());
    std::string span(static_cast<size_t>(size), '\0');
    std::snprintf(span.data(), span.size() + 1, format, Text.c_str());
    return name + " " + span;
  }
  // A choice is held as a number in text form and shown by its display name.
  if (row.valueType == kPolicyValueChoice)
    return name + " " + word + " " + GetPolicyMessageType(decimalOf(Text)).displayName;
  std::vector<std::string> quoted;
  // The pieces come from Text, not from the Values member, so the description is right even when
  // Values has not been filled. "Foo;Bar" shows as "foo" or "bar", in lower case.
  for (const std::string& value : SplitCriterionValues(Text))
    quoted.push_back("\"" + value + "\"");
  return name + " " + word + " " + join(quoted, " or ");
}

// ---- Policy record ----------------------------------------------------------------------

void CPolicyCriteria::SetName(const std::string& name) {
  // The comparison has to come before m_Name is overwritten. Setting the same name again leaves a
  // tag name chosen separately as it was.
  if (!Where.OnlyModifiedTagNameFixed && name != m_Name)
    Where.OnlyModifiedTagName = name;
  m_Name = name;
}

void CPolicyCriteria::RefreshMailboxList(PolicyConsole& console) {
  // The session must be open before the address book is asked for; when it cannot be opened, the
  // mailbox list stays as it was.
  if (!console.OpenStoreSession()) {
    console.ShowStoreLogonError();
    return;
  }
  RefreshUserIds(console.AddressBook(), Where.PolicyMailboxes);
}

int CPolicyCriteria::SetEnabled(BOOL enabled) {
  // The schedule is checked only at this moment; changing it later through GetSchedule does not
  // disable the policy.
  if (enabled && m_Schedule.RegularWhat == kScheduleNever)
    return 0;
  m_Enabled = enabled;
  return 1;
}

void CPolicyCriteria::SetPolicyGuid(DWORD word1, DWORD word2, DWORD word3, DWORD word4) {
  m_PolicyGuid.Data1 = word1;
  // The low half goes to Data2 and the high half to Data3: 0xAAAABBBB gives 0xBBBB and 0xAAAA.
  m_PolicyGuid.Data2 = static_cast<WORD>(word2 & 0xFFFF);
  m_PolicyGuid.Data3 = static_cast<WORD>(word2 >> 16);
  for (int i = 0; i < 4; ++i) {
    // Bytes are taken lowest first, so word3 0x44332211 fills Data4[0] to Data4[3] with 11, 22,
    // 33, 44; word4 fills the last four in the same way.
    m_PolicyGuid.Data4[i] = static_cast<BYTE>(word3 >> (8 * i));
    m_PolicyGuid.Data4[4 + i] = static_cast<BYTE>(word4 >> (8 * i));
  }
}

int CPolicyCriteria::AddCriterion(std::unique_ptr<PolicyCriterion> criterion) {
  m_Criteria.push_back(std::move(criterion));
  // The index is a position, so it goes stale when an earlier criterion is removed.
  return static_cast<int>(m_Criteria.size()) - 1;
}

std::vector<std::unique_ptr<PolicyCriterion>> CPolicyCriteria::RemoveCriterion(int index,
                                                                                int count) {
  std::vector<std::unique_ptr<PolicyCriterion>> removed;
  if (index < 0 || count <= 0 || index >= GetCriteriaCount())
    return removed;
  auto first = m_Criteria.begin() + index;
  // The count is cut to what is left: with 5 criteria, index 3 and count 10, two are taken.
  auto last = first + std::min(count, GetCriteriaCount() - index);
  // Ownership moves out first; erasing alone would destroy the criteria.
  for (auto it = first; it != last; ++it)
    removed.push_back(std::move(*it));
  m_Criteria.erase(first, last);
  return removed;
}

std::vector<std::unique_ptr<PolicyCriterion>> CPolicyCriteria::RemoveAllCriteria() {
  std::vector<std::unique_ptr<PolicyCriterion>> removed = std::move(m_Criteria);
  m_Criteria.clear();
  return removed;
}

PolicyCriterion* CPolicyCriteria::GetCriterion(int index) const {
  if (index < 0 || index >= GetCriteriaCount())
    return nullptr;
  // The list still owns the criterion, so the pointer must not be deleted.
  return m_Criteria[static_cast<size_t>(index)].get();
}

std::string CPolicyCriteria::GetPermsRefDir() const {
  // Actions without a case below, such as listing or mailing, keep this folder.
  const char* folder = kPermsRefDirNone;
  switch (Where.Action) {
  case kPolicyActionCopy: folder = kPermsRefDirCopy; break;
  case kPolicyActionMove:
  case kPolicyActionUnarchive: folder = kPermsRefDirMove; break;
  case kPolicyActionDeleteMessages:
  case kPolicyActionMoveToDeletedItems:
  case kPolicyActionDeleteAttachments: folder = kPermsRefDirDelete; break;
  }
  return PolicySharePath(Server) + folder + "\\";
}

// ---- Texts ------------------------------------------------------------------------------

std::string CPolicyCriteria::GetCriteriaText() const {
  // Criteria that are present are ignored for this action.
  if (Where.Action == kPolicyActionUnarchive)
    return "No search criteria used when Unarchiving";
  if (m_Criteria.empty())
    return "No search criteria defined";
  const char* joiner = MatchIfAnyCriteriaMatch ? "or " : "and ";
  std::string text;
  int inGroup = 0;
  // One pass per level groups the text as messages and attachments, then folders, then mailboxes,
  // keeping list order inside each group.
  for (const auto& c : m_Criteria) {
    if (levelOf(*c) != kPolicyLevelMessage && levelOf(*c) != kPolicyLevelAttachment)
      continue;
    if (inGroup++ > 0)
      text += joiner;
    text += c->GetText() + " ";
  }
  inGroup = 0;
  for (const auto& c : m_Criteria) {
    if (levelOf(*c) != kPolicyLevelFolder)
      continue;
    // The opening words depend on whether the first pass wrote anything, so a policy with only
    // folder criteria starts with a capital.
    if (inGroup++ == 0)
      text += text.empty() ? "Folders where " : "in folders where ";
    else
      text += joiner;
    text += c->GetText() + " ";
  }
  inGroup = 0;
  for (const auto& c : m_Criteria) {
    if (levelOf(*c) != kPolicyLevelMailbox)
      continue;
    if (inGroup++ > 0)
      text += joiner;
    text += text.empty() ? "Mailboxes where " : "in mailboxes where ";
    text += c->GetText() + " ";
  }
  return text;
}

std::string CPolicyCriteria::GetWhereText() const {
  // This return also leaves out the deleted-items clause.
  if (Where.WhatMBoxes == 0 && Where.WhatFolders == 0)
    return "Search nowhere";
  std::string text = "Search in ";
  if (Where.WhatMBoxes == 1) {
    if (Where.PolicyMailboxes.empty()) {
      text += "no mailboxes ";
    } else {
      std::vector<std::string> names;
      for (const auto& m : Where.PolicyMailboxes)
        names.push_back(m->GetName());
      text += "mailboxes '" + join(names, "; ") + "' ";
    }
  } else if (Where.WhatMBoxes == 2) {
    text += "all mailboxes ";
  }
  if (Where.WhatMBoxes != 0 && Where.WhatFolders != 0)
    text += "and ";
  switch (Where.WhatFolders) {
  case 1: text += "public folder '" + Where.WhatFolderRoot + "' and all sub-folders"; break;
  case 2: text += "all public folders"; break;
  case 3: text += "public folder '" + Where.WhatFolderRoot + "' only"; break;
  }
  if (Where.WhatFolderDelete == 1)
    text += "; Search both normal and deleted items";
  else if (Where.WhatFolderDelete == 2)
    text += "; Only search deleted items";
  return text;
}

std::string CPolicyCriteria::GetActionText() const {
  // Every location other than the folder code is described as a pst.
  const bool toFolder = Where.ActionLocation == kActionLocationFolder;
  std::string text;
  switch (Where.Action) {
  case kPolicyActionCopy:
    text = toFolder ? "Copy matched messages to folder '" + Where.ActionFolderName + "'"
                    : "Copy matched messages to pst called '" + Where.ActionPSTName + "'";
    break;
  case kPolicyActionMove:
    // CreateGhosts is tested before the location, so the text names the folder even when the
    // location is a pst.
    if (Where.CreateGhosts)
      text = "Archive matched messages to folder '" + Where.ActionFolderName + "'";
    else
      text = toFolder ? "Move matched messages to folder '" + Where.ActionFolderName + "'"
                      : "Move matched messages to pst called '" + Where.ActionPSTName + "'";
    break;
  case kPolicyActionDeleteMessages: text = "Delete matched messages"; break;
  case kPolicyActionMoveToDeletedItems:
    text = "Move matched messages to 'Deleted Items' folder";
    break;
  case kPolicyActionDeleteAttachments: text = "Delete matched attachments"; break;
  case kPolicyActionUnarchive: text = "Unarchive matched messages"; break;
  case kPolicyActionMailAdministrator: text = "Mail results to an administrator"; break;
  case kPolicyActionMailUser: text = "Mail user if hits found in their mailbox"; break;
  // Listing has no case of its own and also reads "No action".
  default: text = "No action"; break;
  }
  const bool copyOrMove = Where.Action == kPolicyActionCopy || Where.Action == kPolicyActionMove;
  if (copyOrMove && Where.CreateSubfolders)
    text += "; Create subfolders";
  if ((Where.Action == kPolicyActionList || Where.Action == kPolicyActionCopy) && Where.OnlyModified)
    text += "; Only process updated messages";
  if (copyOrMove && !Where.TagMessages)
    text += "; Don't tag with serial number";
  return text;
}

std::string CPolicyCriteria::GetAttachmentRuleText() const {
  // The flag is a separate member that adding or removing criteria does not update, so whoever
  // changes the list must keep it in step.
  if (!HasAttachmentCriteria)
    return "";
  return AttsMatchAll ? "All attachments must meet search criteria"
                      : "At least one attachment must meet search criteria";
}

std::string CPolicyCriteria::GetDescription() const {
  // The criteria text ends each criterion with a space, which would otherwise stand before the
  // semicolon.
  std::string text = withoutTrailingSpace(GetCriteriaText()) + "; ";
  // A listing policy leaves out its action text, and with it the note about updated messages.
  if (Where.Action != kPolicyActionList)
    text += GetActionText() + "; ";
  text += GetWhereText();
  const std::string rule = GetAttachmentRuleText();
  if (!rule.empty())
    text += "; " + rule;
  return text;
}
