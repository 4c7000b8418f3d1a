// policy/PolicyPropertyTable.cpp - rows, groups, comparison words and message types
//
// The contents are constant data; building the table only makes them visible, so the
// process-wide state is one atomic flag.

#include "policy/PolicyPropertyTable.h"

#include <array>
#include <atomic>

namespace {

// Sets the six fields that the callers below vary and leaves the rest at the struct's defaults:
// empty texts, null set pointers and zero flags. The other helpers build on such a row and change
// only what sets their kind apart.
constexpr PolicyProperty row(const char* name, unsigned property, int valueType, int level,
                             unsigned unit, int displayKey) {
  PolicyProperty p;
  p.name = name;
  p.property = property;
  p.valueType = valueType;
  p.level = level;
  p.unit = unit;
  p.displayKey = displayKey;
  return p;
}

// Takes the row by value and returns the changed copy, so the wrappers can be nested around `row`
// or `named` inside the constant initializer of `kRows`.
constexpr PolicyProperty timed(PolicyProperty p) {
  p.timeFlag = 1;
  return p;
}

// The flag only affects the chooser list, through `isListed`; the row stays readable by number in
// `PolicyPropertyTable`.
constexpr PolicyProperty testOnly(PolicyProperty p) {
  p.testOnly = 1;
  return p;
}

// Leaves `valueType` alone, so the caller has to pass `Y` to the inner helper as well.
constexpr PolicyProperty yesNo(PolicyProperty p, const char* trueText, const char* falseText) {
  p.yesNo = 1;
  p.trueText = trueText;
  p.falseText = falseText;
  return p;
}

// Here `property` holds a small id within the set `formatId` points to (2 for "Document title"),
// not a MAPI tag, so the two fields must be read together.
constexpr PolicyProperty document(const char* name, unsigned summaryId, int displayKey) {
  PolicyProperty p = testOnly(row(name, summaryId, kPolicyValueText, kPolicyLevelAttachment, 0,
                                  displayKey));
  p.formatId = &kPolicySummaryInformationSet;
  return p;
}

// Named rows all carry the same marker in `property`; what tells them apart is the set and
// `propertyNumber`. The address of `set` is kept, so it must refer to an object with static
// storage, never a temporary.
constexpr PolicyProperty named(const char* name, const GUID& set, unsigned number, int valueType,
                               unsigned unit, int displayKey) {
  PolicyProperty p = row(name, kPolicyPropNamed, valueType, kPolicyLevelMessage, unit, displayKey);
  p.propertySet = &set;
  p.propertyNumber = number;
  return p;
}

// The four mailbox size rows share one tag, which "Total size in K" also uses at message level.
// `mailboxSizeKind` separates them: 0 is the plain size with a unit of 1048576, and 1 to 3 are the
// percentages of the warn, send and receive limits with a unit of 1.
constexpr PolicyProperty mailboxSize(const char* name, unsigned unit, int displayKey, int kind) {
  PolicyProperty p = row(name, 0x0E080003u, kPolicyValueNumber, kPolicyLevelMailbox, unit,
                         displayKey);
  p.mailboxSizeKind = kind;
  return p;
}

// Covers two properties in one row: the body tag in `property` and the subject tag in
// `secondProperty`. Display key 3 lists it right after "Subject" and "Body text", although its row
// number is 28.
constexpr PolicyProperty subjectOrBody() {
  PolicyProperty p =
      row("Subject or Body", 0x1000001Eu, kPolicyValueLongText, kPolicyLevelMessage, 0, 3);
  p.secondProperty = 0x0037001Eu;
  return p;
}

constexpr int T = kPolicyValueText, N = kPolicyValueNumber, D = kPolicyValueDate,
              L = kPolicyValueLongText, Y = kPolicyValueYesNo, C = kPolicyValueChoice,
              G = kPolicyValueCategories, R = kPolicyValueRecipients;
constexpr int MSG = kPolicyLevelMessage, ATT = kPolicyLevelAttachment, FLD = kPolicyLevelFolder,
              MBX = kPolicyLevelMailbox;

// Row order is the policy files' format: append only.
constexpr std::array<PolicyProperty, kPolicyPropertyRowsFilled> kRows = {{
    row("Subject", 0x0037001Eu, T, MSG, 0, 1),
    row("Body text", 0x1000001Eu, L, MSG, 0, 2),
    row("From", 0, R, MSG, 0, 5),
    row("To", 1, R, MSG, 0, 6),
    row("CC", 2, R, MSG, 0, 7),
    timed(row("Created", 0x30070040u, D, MSG, 0, 8)),
    timed(row("Delivered", 0x0E060040u, D, MSG, 0, 9)),
    timed(row("Last modified", 0x30080040u, D, MSG, 0, 10)),
    row("Total size in K", 0x0E080003u, N, MSG, 1024, 11),
    row("Attachment filename", 0x3707001Eu, T, ATT, 0, 31),
    row("Attachment size in K", 0x0E200003u, N, ATT, 1024, 32),
    timed(row("Attachment file date", 0x30070040u, D, ATT, 0, 33)),
    timed(row("Attachment last modified", 0x30080040u, D, ATT, 0, 34)),
    row("Conversation", 0x0070001Eu, T, MSG, 0, 101),
    row("Importance (0,1,2)", 0x00170003u, N, MSG, 1, 102),
    row("Priority (-1,0,1)", 0x00260003u, N, MSG, 1, 103),
    row("Sensitivity (0,1,2,3)", 0x00360003u, N, MSG, 1, 104),
    row("Message class", 0x001A001Eu, T, MSG, 0, 105),
    yesNo(row("Message has been read", 0x0E070003u, Y, MSG, 0, 106), "Message has been read",
          "Message has not been read"),
    row("Type", 0x001A001Eu, C, MSG, 0, 4),
    row("Folder name", 0x3001001Eu, T, FLD, 0, 41),
    row("Folder type", 0x3613001Eu, C, FLD, 0, 42),
    testOnly(row("Attachment data", 0x37010102u, L, ATT, 0, 111)),
    document("Document title", 2, 112),
    document("Document subject", 3, 113),
    document("Document author", 4, 114),
    document("Document keywords", 5, 115),
    row("Num of Attachments", kPolicyPropAttachmentCount, N, MSG, 1, 36),
    subjectOrBody(),
    row("Folder path", 0x6707001Eu, T, FLD, 0, 43),
    row("BCC", 3, R, MSG, 0, 13),
    row("Mailbox name", 0x3001001Eu, T, MBX, 0, 51),
    mailboxSize("Mailbox size in MB", 1048576, 52, 0),
    mailboxSize("MB size (% of warn limit)", 1, 53, 1),
    mailboxSize("MB size (% of send limit)", 1, 54, 2),
    mailboxSize("MB size (% receive limit)", 1, 55, 3),
    row("Total number of items", 0x36020003u, N, MBX, 1, 56),
    row("Categories", kPolicyPropCategories, G, MSG, 1, 14),
    named("Appt busy status (0-3)", kPolicyAppointmentSet, 0x8205, N, 1, 71),
    named("Appt duration in mins", kPolicyAppointmentSet, 0x8213, N, 1, 72),
    timed(named("Appt start date", kPolicyAppointmentSet, 0x820D, D, 1, 73)),
    timed(named("Appt end date", kPolicyAppointmentSet, 0x820E, D, 1, 74)),
    yesNo(named("Appt is recurring", kPolicyAppointmentSet, 0x8223, Y, 0, 75),
          "Appointment is recurring", "Appointment is not recurring"),
    yesNo(named("Task completed", kPolicyTaskSet, 0x811C, Y, 0, 81), "Task completed",
          "Task not completed"),
    timed(named("Task date completed", kPolicyTaskSet, 0x810F, D, 1, 82)),
    named("Task status", kPolicyTaskSet, 0x8101, N, 1, 83),
    named("Task start date", kPolicyTaskSet, 0x8104, D, 1, 84),
    named("Task due date", kPolicyTaskSet, 0x8105, D, 1, 85),
    row("Sent", 0x00390040u, D, MSG, 0, 15),
}};

// `firstKey` must be a display key that no row uses, because the chooser looks for a heading only
// at keys without a row. Attachment criteria, for example, has 30 and its rows start at 31.
// Display order follows these keys, not the order here.
constexpr std::array<PolicyCriteriaGroup, kPolicyCriteriaGroups> kGroups = {{
    {"Message criteria", 0, 0},
    {"Attachment criteria", 0, 30},
    {"Folder criteria", 0, 40},
    {"Other message criteria", 0, 100},
    {"Test criteria", 1, 110},
    {"Mailbox criteria", 0, 50},
    {"Appointment criteria", 0, 70},
    {"Task criteria", 0, 80},
}};

using WordPlaces = std::array<const char*, kPolicyComparisonPlaces>;
constexpr WordPlaces kTextWords = {"contains",          "does not contain", "starts with",
                                   "ends with",         "contains (word)",  "is exactly",
                                   "does not start with", "does not end with", "is blank",
                                   ""};
// Indexed by value type, then by comparison number, so words must keep their places. Type 2 with
// comparison 3 gives "in last N days", while type 1 with 3 gives "". Unused places are written out
// as "" because omitted ones would become null pointers.
constexpr std::array<WordPlaces, kPolicyValueTypes> kComparisonWords = {{
    kTextWords,
    {"greater than", "less than", "exactly", "", "", "", "", "", "", ""},
    {"before", "after", "on", "in last N days", "more than N days ago", "", "", "", "", ""},
    {"contains", "does not contain", "starts with", "ends with", "contains (word)", "", "", "", "",
     ""},
    {"is true", "is false", "", "", "", "", "", "", "", ""},
    {"is", "is not", "", "", "", "", "", "", "", ""},
    {"includes", "does not include", "", "", "", "", "", "", "", ""},
    kTextWords,
}};

// The two columns are not interchangeable: "Note" is the class word of entry 0 but the display
// name of entry 6.
constexpr std::array<PolicyMessageType, kPolicyMessageTypes> kMessageTypes = {{
    {"Normal message", "Note"},
    {"Appointment", "Appointment"},
    {"Posting", "Post"},
    {"Contact", "Contact"},
    {"Task", "Task"},
    {"Journal entry", "Journal"},
    {"Note", "StickyNote"},
}};

// The empty entries have static storage, so lookups can return references to them, and their texts
// are "" rather than null, so callers may dereference them unchecked.
constexpr PolicyProperty kEmptyRow{};
constexpr PolicyCriteriaGroup kEmptyGroup{};
constexpr PolicyMessageType kEmptyMessageType{};

// Set once by BuildPolicyPropertyTable; the rows and groups read as empty before.
constinit std::atomic<bool> tableBuilt{false};

bool isBuilt() { return tableBuilt.load(std::memory_order_acquire); }

// Only the exact value 1 shows test entries; 2 or -1 acts like 0.
bool isListed(int testOnlyFlag, int testCriteria) { return !testOnlyFlag || testCriteria == 1; }

} // namespace

const PolicyProperty& PolicyPropertyTableView::operator[](int row) const {
  // Rows 49 to 98 have no storage and also end up here. The range test has to precede the cast,
  // which would turn a negative number into a huge index. An empty row has value type and level 0,
  // just like a real text row at message level, so its empty name is what identifies it.
  if (!isBuilt() || row < 0 || row >= kPolicyPropertyRowsFilled)
    return kEmptyRow;
  return kRows[static_cast<size_t>(row)];
}

void BuildPolicyPropertyTable() { tableBuilt.store(true, std::memory_order_release); }

const PolicyCriteriaGroup& GetPolicyCriteriaGroup(int group) {
  if (!isBuilt() || group < 0 || group >= kPolicyCriteriaGroups)
    return kEmptyGroup;
  return kGroups[static_cast<size_t>(group)];
}

// Unlike rows and groups, comparison words and message types do not depend on the built flag.
const char* GetPolicyComparisonWord(int valueType, int comparison) {
  if (valueType < 0 || valueType >= kPolicyValueTypes || comparison < 0 ||
      comparison >= kPolicyComparisonPlaces)
    return "";
  return kComparisonWords[static_cast<size_t>(valueType)][static_cast<size_t>(comparison)];
}

const PolicyMessageType& GetPolicyMessageType(int entry) {
  if (entry < 0 || entry >= kPolicyMessageTypes)
    return kEmptyMessageType;
  return kMessageTypes[static_cast<size_t>(entry)];
}

// Walks the display keys upwards and emits the rows at each key, or a heading where no row has it.
// Key 30 gives a blank line and "Attachment criteria", then key 31 gives "  Attachment filename"
// with row 9. Before the table is built the list is empty.
std::vector<PolicyCriteriaChoice> ListPolicyCriteriaChoices(int testCriteria) {
  std::vector<PolicyCriteriaChoice> choices;
  for (int key = 0; key < kPolicyChooserKeys; ++key) {
    bool rowHasKey = false;
    for (int r = 0; r < kPolicyPropertyRows; ++r) {
      const PolicyProperty& p = PolicyPropertyTable[r];
      // Unfilled rows have display key 0, so without the name test they would claim that key and
      // suppress the "Message criteria" heading.
      if (*p.name == '\0' || p.displayKey != key) // unfilled rows hold no place
        continue;
      // Set before the test-only check, so a hidden row still occupies its key.
      rowHasKey = true;
      if (isListed(p.testOnly, testCriteria))
        choices.push_back({std::string("  ") + p.name, r});
    }
    if (rowHasKey)
      continue;
    for (int g = 0; g < kPolicyCriteriaGroups; ++g) {
      const PolicyCriteriaGroup& group = GetPolicyCriteriaGroup(g);
      if (*group.name == '\0' || group.firstKey != key || !isListed(group.testOnly, testCriteria))
        continue;
      // The heading at key 0 opens the list and needs no separator above it.
      if (key != 0)
        choices.push_back({"", -1});
      choices.push_back({group.name, -1});
    }
  }
  return choices;
}
