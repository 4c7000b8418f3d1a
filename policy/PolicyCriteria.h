// policy/PolicyCriteria.h - policies: criteria, where to look, action, schedule, files
//
// A policy is an administrator's search-and-act rule: which messages, attachments,
// folders or mailboxes it matches (its criteria, rows of PolicyPropertyTable), where it
// looks, what it does with what it finds, when it runs and who is told.
// `CPolicyCriteria` holds one policy, `WhereCriteria` its where-and-action part and
// `PolicyCriterion` one criterion, with the texts that describe them.
//
// Policies are stored on the Exchange server's share \\<server>\Add-ins\PlimServer\,
// one INI file per policy in a folder of its own (<safe name>\<safe name>.qarv), listed
// by BxPolicy.qarv, each with a 16-bit keyed checksum over its fields so that a file
// edited by hand or copied from another server is refused. Policies travel between
// servers through an export file that holds several of them without checksums.
// The checksum's key is the setting PolicyChecksumKey (REG_SZ under
// HKLM\SOFTWARE\Qarv Systems\Plim Compression of the machine that saves or loads);
// without it the built-in key is used, so that every deliverable computes the same sum.
//
// Divisions: records and texts (PolicyCriteria.cpp); files, checksum and exchange file
// (PolicyFile.cpp).
// Failures: SaveCriteria returns 0 and traces, leaving the old file as it was;
// LoadCriteria returns its result code (0 to 4) and traces every failure; no operation
// throws.
// Security: policy files are outside input: counts and row numbers are bounded, every
// table lookup is checked, and a policy name becomes a folder name only through its safe
// form, which holds letters, digits and "_" alone.
#pragma once

#include "policy/Schedule.h"

#include "common/ExchangeEntryId.h"
#include "common/ExtendedUserId.h"

#include "platform/com/unknown.h"

#include <memory>
#include <string>
#include <vector>

using UserIdList = std::vector<std::unique_ptr<ExtendedUserId>>;

// ---- Names and paths -------------------------------------------------------------------

inline constexpr const char* kPolicyShareFolder = "Add-ins\\PlimServer";
inline constexpr const char* kPolicyListFile = "BxPolicy.qarv";
inline constexpr const char* kPolicyFileExtension = ".qarv";
inline constexpr const char* kPermsRefDirCopy = "BxPolicyCopyPermsRefDir";
inline constexpr const char* kPermsRefDirMove = "BxPolicyMovePermsRefDir";
inline constexpr const char* kPermsRefDirDelete = "BxPolicyDeletePermsRefDir";
inline constexpr const char* kPermsRefDirNone = "BxPolicyNonePermsRefDir";
inline constexpr const char* kPermsRefFile = "PermissionsReferenceFile.txt";

// Every character that is not an ASCII letter or digit becomes "_"; a result equal to
// the name of one of the share folder's own folders ("Audit", "PolicyData", "RunOnce",
// "logs" and the four reference folders, ignoring case) gets a further "_".
std::string MakeSafePolicyName(const std::string& name);
// Whether a safe name can name the policy's folder: not empty, not "." or "..", no path
// separator.
bool IsUsableSafePolicyName(const std::string& safeName);
// "\\<server>\Add-ins\PlimServer\" (with the trailing backslash).
std::string PolicySharePath(const std::string& server);

// Appends the names of section `PolicyActionTags` of the server's list file.
void ReadPolicyActionTags(const std::string& server, std::vector<std::string>& tags);

// ---- Action codes and defaults ---------------------------------------------------------

inline constexpr int kPolicyActionList = 0;
inline constexpr int kPolicyActionCopy = 1;
inline constexpr int kPolicyActionMove = 2;
inline constexpr int kPolicyActionDeleteMessages = 3;
inline constexpr int kPolicyActionMoveToDeletedItems = 4;
inline constexpr int kPolicyActionDeleteAttachments = 5;
inline constexpr int kPolicyActionNone = 6;
inline constexpr int kPolicyActionUnarchive = 7;
inline constexpr int kPolicyActionMailAdministrator = 8;
inline constexpr int kPolicyActionMailUser = 9;

inline constexpr int kActionLocationFolder = 1;
inline constexpr int kActionLocationPst = 0;

inline constexpr const char* kNoActionFolder = "<None selected>";
inline constexpr const char* kDefaultPolicyMailText = "Policy run results/warning";
inline constexpr int kPolicyPropVersion = 2;

// Criteria levels set by loading.
inline constexpr int kCriteriaLevelMessages = 0;
inline constexpr int kCriteriaLevelFolders = 2;
inline constexpr int kCriteriaLevelMailboxes = 3;

// Load results.
inline constexpr int kPolicyLoaded = 0;
inline constexpr int kPolicyNotWritable = 1;
inline constexpr int kPolicyBadChecksum = 2;
inline constexpr int kPolicyNoChecksum = 3;
inline constexpr int kPolicyUnknownCriterion = 4;

// A policy file with more criteria than this is taken as damaged.
inline constexpr int kMaxPolicyCriteria = 1000;
// Policy-file strings are read up to this many characters, marks included.
inline constexpr DWORD kMaxPolicyString = 299;
// The mark that brackets strings in the policy file (so blanks and quotes survive).
inline constexpr char kPolicyStringMark = '\xAC';

// ---- The checksum key setting ----------------------------------------------------------

inline constexpr const char* kPolicyChecksumKeyPath = "SOFTWARE\\Qarv Systems\\Plim Compression";
inline constexpr const char* kPolicyChecksumKeyValue = "PolicyChecksumKey";
// The built-in key (177 characters): the setting's default.
extern const char kDefaultPolicyChecksumKey[178];
// The key in force: the setting when it is set and not empty, else the built-in key.
std::string PolicyChecksumKey();

// ---- Records ---------------------------------------------------------------------------

class PolicyCriterion {
public:
  explicit PolicyCriterion(int index = 0) : Index(index) {}
  virtual ~PolicyCriterion() = default;

  // The criterion's one-line text: row name, comparison word and value.
  std::string GetText() const;

  int Index = 0;      // row of PolicyPropertyTable
  int Comparison = 0; // position among the comparison words of the row's value type
  std::string Text;   // the value as entered; alternatives separated by ";"
  std::vector<std::string> Values; // Text split at ";", empty pieces dropped, lower-cased
};

// The alternatives of a criterion's text: split at ";", empty pieces dropped (a piece
// of blanks is kept), each lower-cased (ASCII).
std::vector<std::string> SplitCriterionValues(const std::string& text);

class WhereCriteria {
public:
  WhereCriteria() = default;
  WhereCriteria(const WhereCriteria&) = delete;
  WhereCriteria& operator=(const WhereCriteria&) = delete;
  virtual ~WhereCriteria() = default;

  int WhatMBoxes = 0; // 0 none, 1 the mailbox list, 2 all mailboxes
  UserIdList PolicyMailboxes;
  int WhatFolders = 0; // 0 none, 1 root and subfolders, 2 all public folders, 3 root only
  std::string WhatFolderRoot;
  ExchangeEntryId WhatFolderRootID;
  int WhatScope = 0;
  int WhatFolderDelete = 0; // 0 normal items, 1 normal and deleted, 2 deleted only
  int Action = kPolicyActionList;
  std::string ActionFolderName = kNoActionFolder;
  ExchangeEntryId ActionFolderId;
  BOOL CreateSubfolders = FALSE;
  BOOL OnlyModified = FALSE;
  BOOL TagMessages = TRUE;
  std::string OnlyModifiedTagName;
  BOOL OnlyModifiedTagNameFixed = FALSE;
  BOOL RemoveGhosts = FALSE;
  BOOL RemoveOriginals = FALSE;
  BOOL CreateGhosts = FALSE;
  std::string MailSubject = kDefaultPolicyMailText;
  std::string MailBodyText = kDefaultPolicyMailText;
  UserIdList PolicyAdmins;
  std::string ActionPSTName;
  int ActionLocation = kActionLocationFolder;
  BOOL CheckOfflineLinks = FALSE;
};

// What the policy screens need of the console that holds them: its admin's store
// session (opened when it is not), the session's address book, and the console's
// message for a session that cannot be opened.
class PolicyConsole {
public:
  virtual ~PolicyConsole() = default;
  virtual bool OpenStoreSession() = 0;
  virtual IAddrBook* AddressBook() = 0;
  virtual void ShowStoreLogonError() = 0;
};

class CPolicyCriteria {
public:
  explicit CPolicyCriteria(std::string server) : Server(std::move(server)) {}
  CPolicyCriteria(const CPolicyCriteria&) = delete;
  CPolicyCriteria& operator=(const CPolicyCriteria&) = delete;
  virtual ~CPolicyCriteria() = default;

  // Unless the tag name is fixed, a name other than the present one also becomes the
  // tag name.
  void SetName(const std::string& name);
  const std::string& GetName() const { return m_Name; }
  // Refuses (0, no change) to enable a policy whose schedule kind is Never; else 1.
  int SetEnabled(BOOL enabled);
  BOOL GetEnabled() const { return m_Enabled; }
  GUID GetPolicyGuid() const { return m_PolicyGuid; }
  // The four 32-bit words, in that order, make the 16 bytes.
  void SetPolicyGuid(DWORD word1, DWORD word2, DWORD word3, DWORD word4);
  void SetPolicyGuid(const GUID& guid) { m_PolicyGuid = guid; }
  CSchedule& GetSchedule() { return m_Schedule; }
  const CSchedule& GetSchedule() const { return m_Schedule; }

  // Appends `criterion` (owned from then on) and returns its index.
  int AddCriterion(std::unique_ptr<PolicyCriterion> criterion);
  // Takes `count` entries from `index` out of the list and hands them back.
  std::vector<std::unique_ptr<PolicyCriterion>> RemoveCriterion(int index, int count = 1);
  std::vector<std::unique_ptr<PolicyCriterion>> RemoveAllCriteria();
  int GetCriteriaCount() const { return static_cast<int>(m_Criteria.size()); }
  // Null for an index outside the list.
  PolicyCriterion* GetCriterion(int index) const;

  std::string GetSafeName() const { return MakeSafePolicyName(m_Name); }
  // The share path with the reference folder of the policy's action, backslash-ended.
  std::string GetPermsRefDir() const;
  std::string GetPermsRefFile() const { return GetPermsRefDir() + kPermsRefFile; }

  // The names and addresses of the where part's mailbox list read again from the
  // console's address book; the console's logon message when its session cannot be had.
  void RefreshMailboxList(PolicyConsole& console);

  // Texts.
  std::string GetCriteriaText() const;
  std::string GetWhereText() const;
  std::string GetActionText() const;
  std::string GetAttachmentRuleText() const;
  std::string GetDescription() const;

  // Files (PolicyFile.cpp).
  // Writes the policy file with its checksum: 1 when written, 0 when not (no name, a
  // name without a usable safe form, a folder that another policy's name already
  // holds, a folder or file that cannot be secured, a value that cannot be stored, a
  // failed write). The file is prepared aside and put in place in one step, so a failed
  // save leaves the old file.
  int SaveCriteria();
  // Loads the named policy: kPolicyLoaded (0) or the failure result (1 to 4).
  int LoadCriteria(const std::string& name, BOOL trace);
  // Loads the policy named by "Name%d" of section `Policy` of the list file.
  int LoadCriteriaByIndex(int index, BOOL trace);
  // A policy-file string without its marks (from the file path held).
  std::string ReadINIString(const char* section, const char* key, const char* defaultValue) const;
  // The 16-bit checksum over the record's fields, never 0.
  int CalculateChecksum() const;
  // Writes sections "Policy-<n>" and "EmailSettings-<n>" of the export file; 1.
  int ExportPolicy(const std::string& file, int n) const;
  // Fills the record from those sections under `name`, disabled; 1.
  int ImportPolicy(const std::string& file, const std::string& name, int n);

  // Members the policy screens read and write directly.
  BOOL AttsMatchAll = FALSE;
  BOOL MatchIfAnyCriteriaMatch = FALSE;
  int PropVersion = 0;
  BOOL OneOffEnabled = FALSE;
  std::string FilePath;
  std::string Server;
  WhereCriteria Where;
  BOOL HasAttachmentCriteria = FALSE;
  int FolderPermissions = 0;
  int CriteriaLevel = 0;
  UserIdList FolderAdmins;

private:
  std::string m_Name;
  BOOL m_Enabled = FALSE;
  GUID m_PolicyGuid{};
  std::vector<std::unique_ptr<PolicyCriterion>> m_Criteria;
  CSchedule m_Schedule;
};
