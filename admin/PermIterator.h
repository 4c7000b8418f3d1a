// admin/PermIterator.h - the permission search over the folders' access lists
//
// `PermIterator` walks the public folders and mailboxes of a `PermSearchCriteria`,
// reads the access list (PR_ACL_TABLE as IExchangeModifyTable) of every folder that
// passes the folder filter and appends a `PermResult` for each entry that passes the
// member and role tests. The results array belongs to the caller (the page).
// - A list that cannot be opened, or that shows no Default entry (the console's user
//   may see only the folder contacts), sets the incomplete flag; entries of such a list
//   are "contact only" and may not be changed (status 4).
// - Each result keeps the entry's member id, so that a change reaches that entry and
//   no other of the same kind.
// - The progress window's Cancel is seen between items (ShouldIteratorAbort).
// Failures: traced; only the item concerned is skipped.
#pragma once

#include "admin/PermSearchCriteria.h"

#include "common/ExchangeEntryId.h"
#include "common/FolderIterator.h"

#include <functional>
#include <memory>
#include <vector>

class ProgDlg;

// Statuses of a result.
inline constexpr int kPermToDo = 0, kPermDone = 1, kPermIgnore = 2, kPermFailed = 3,
                     kPermNotAllowed = 4;
// Member kinds.
inline constexpr int kMemberAnonymous = -1, kMemberDefault = 0, kMemberUser = 1;

class PermResult {
public:
  int kind = 0; // a folder permission entry
  ExchangeEntryId folderEntryId;
  ExchangeEntryId storeEntryId;
  ExchangeEntryId memberEntryId; // resolved through the address book
  std::string folderName;
  std::string path;
  std::string storeName;
  int rights = 0;
  std::string memberName;
  int memberKind = kMemberUser;
  LONGLONG memberId = 0; // the entry's PR_MEMBER_ID in its list
  bool entryIdError = false;
  int status = kPermToDo;
  bool contactOnly = false;
  bool isPublic = false;
  std::string homeStoreDN;
  std::string mailboxDN;
};

using PermResultArray = std::vector<std::unique_ptr<PermResult>>;

// Replaces `entryId` by the PR_ENTRYID the address book's entry reports; false (traced)
// when the entry cannot be opened or read.
bool GetRealEntryId(IAddrBook* addressBook, ExchangeEntryId& entryId);

class PermIterator : public FolderIterator {
public:
  PermIterator(HWND owner, const PermSearchCriteria& criteria, PermResultArray& results,
               const SString& server, const SString& siteDN, bool siteScope);
  ~PermIterator() override;

  // The walk with a progress window; true when it was not cancelled.
  bool Run(LPMAPISESSION session);
  bool IsIncomplete() const { return incomplete_; }
  int FoldersSeen() const { return foldersSeen_; }

  bool ShouldIteratorAbort() override;
  bool FoundStore(LPMDB store, const SString& name, bool isPublic) override;
  bool FoundStore(LPMDB store, const SString& name, bool isPublic,
                  const SString* userObjectDN) override;
  bool FoundFolder(LPMAPIFOLDER folder, const SString& name, const SString& parentPath) override;

  // The cancel test the walk polls (tests cancel through it without a window).
  void SetCancelTest(std::function<bool()> test) { cancelTest_ = std::move(test); }
  // Told every text given to the progress window (tests read them without it).
  void SetProgressObserver(std::function<void(const std::string&)> observer) {
    progressObserver_ = std::move(observer);
  }

private:
  void FoundFreeBusy(LPMDB store);
  void ProgressText();
  bool PassesFolderFilter(LPMAPIFOLDER folder, const SString& name,
                          const ExchangeEntryId& folderId);

  HWND owner_;
  const PermSearchCriteria& criteria_;
  PermResultArray& results_;
  ProgDlg* progress_ = nullptr;
  std::function<bool()> cancelTest_;
  std::function<void(const std::string&)> progressObserver_;
  int foldersSeen_ = 0;
  std::string storeName_;
  bool storeIsPublic_ = false;
  ExchangeEntryId topFolderId_;
  std::string homeStoreDN_;
  std::string mailboxDN_;
  bool inFreeBusy_ = false;
  bool incomplete_ = false;
};
