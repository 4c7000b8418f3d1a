// policy/PolicyPropertyTable.h - the criteria property table that policy criteria point into
//
// `PolicyPropertyTable` has 99 rows; policy files store row numbers (`Index%d`), so the
// row order is part of the file format. Rows 0 to 48 say which MAPI property (or
// recipient list, named property or document property) a criterion tests, its value
// type, level, unit and texts; the rest stay empty. Beside it: the eight criteria groups
// of the criteria chooser, the comparison words of each value type and the message-type
// list of the choice rows. The rows read as empty until `BuildPolicyPropertyTable` has
// run in the process (the compression service never builds it, so its criteria all read
// as level 0 rows).
// Failures: none. Every lookup is bounds-checked: a row, group, comparison or list entry
// outside its table reads as the empty entry, since row and comparison numbers come
// from policy files.
#pragma once

#include "platform/com/unknown.h"

#include <string>
#include <vector>

// Value types of a row.
inline constexpr int kPolicyValueText = 0;
inline constexpr int kPolicyValueNumber = 1;
inline constexpr int kPolicyValueDate = 2;
inline constexpr int kPolicyValueLongText = 3;
inline constexpr int kPolicyValueYesNo = 4;
inline constexpr int kPolicyValueChoice = 5;
inline constexpr int kPolicyValueCategories = 6;
inline constexpr int kPolicyValueRecipients = 7;
inline constexpr int kPolicyValueTypes = 8;

// Levels a row applies at.
inline constexpr int kPolicyLevelMessage = 0;
inline constexpr int kPolicyLevelAttachment = 1;
inline constexpr int kPolicyLevelFolder = 2;
inline constexpr int kPolicyLevelMailbox = 3;

// Special property codes.
inline constexpr unsigned kPolicyPropAttachmentCount = 0xFFFE0003u;
inline constexpr unsigned kPolicyPropCategories = 0xFFFD0003u;
inline constexpr unsigned kPolicyPropNamed = 0xFFFC0003u;

inline constexpr int kPolicyPropertyRows = 99;       // rows 0 to 98 may be referred to
inline constexpr int kPolicyPropertyRowsFilled = 49; // rows 0 to 48 are filled
inline constexpr int kPolicyCriteriaGroups = 8;
inline constexpr int kPolicyComparisonPlaces = 10; // places per value type
inline constexpr int kPolicyMessageTypes = 7;
inline constexpr int kPolicyChooserKeys = 140; // display keys 0 to 139

// The property sets the rows refer to (FMTID_SummaryInformation, PSETID_Appointment and
// PSETID_Task), under names of their own so that they never clash with the MAPI layer's.
inline constexpr GUID kPolicySummaryInformationSet = {
    0xF29F85E0, 0x4FF9, 0x1068, {0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9}};
inline constexpr GUID kPolicyAppointmentSet = {
    0x00062002, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID kPolicyTaskSet = {
    0x00062003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// One row. Texts are never null; the GUID references are null where a row has none.
struct PolicyProperty {
  const char* name = "";
  unsigned property = 0; // tag, recipient code, document property id or special code
  int valueType = 0;
  int level = 0;
  unsigned unit = 0;
  const char* trueText = "";
  const char* falseText = "";
  const GUID* formatId = nullptr;
  int yesNo = 0;
  int testOnly = 0;
  int displayKey = 0;
  unsigned secondProperty = 0;
  int mailboxSizeKind = 0;
  const GUID* propertySet = nullptr;
  unsigned propertyNumber = 0;
  int timeFlag = 0;
};

struct PolicyCriteriaGroup {
  const char* name = "";
  int testOnly = 0;
  int firstKey = 0;
};

struct PolicyMessageType {
  const char* displayName = "";
  const char* classWord = "";
};

// Read access to the table by row number, as `PolicyPropertyTable[row]`.
struct PolicyPropertyTableView {
  const PolicyProperty& operator[](int row) const;
};
inline constexpr PolicyPropertyTableView PolicyPropertyTable{};

// Fills rows 0 to 48 and the group table. Building again gives the same contents.
// Thread-safe; takes no lock (the contents are fixed, only their visibility changes).
void BuildPolicyPropertyTable();

// Group `group` (0 to 7); empty until built.
const PolicyCriteriaGroup& GetPolicyCriteriaGroup(int group);
// The comparison word at `comparison` of `valueType`; "" for empty places and numbers
// outside the table.
const char* GetPolicyComparisonWord(int valueType, int comparison);
// Entry `entry` (0 to 6) of the message-type list of the choice rows.
const PolicyMessageType& GetPolicyMessageType(int entry);

// One line of the criteria chooser: a row (its name indented by two blanks, `row` its
// number), a group heading (`row` -1) or the blank separator before a heading (`row` -1,
// empty text).
struct PolicyCriteriaChoice {
  std::string text;
  int row = -1;
};

// The chooser's list in display-key order; test-only rows and headings appear only when
// `testCriteria` is 1 (the console setting `TestCriteria`).
std::vector<PolicyCriteriaChoice> ListPolicyCriteriaChoices(int testCriteria);
