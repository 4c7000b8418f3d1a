// admin/PermIterator.cpp - the permission search

#include "admin/PermIterator.h"

#include "admin/ProgDlg.h"
#include "admin/VoskAdminApp.h"

#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"

#include <cstdio>

using platform::com::ComPtr;
using platform::mapi::MapiBuffer;

namespace {

// FoundStore reads this value as 8-bit text from the mailbox owner's directory entry and derives
// homeStoreDN_ from it.
constexpr ULONG kHomeMtaTag = PROP_TAG(PT_STRING8, 0x8007);

unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// The values of `tags` on `object`; false when the call fails or warns (a value missing).
bool getProps(IMAPIProp* object, std::initializer_list<ULONG> tags, MapiBuffer<SPropValue>& out,
              ULONG* count) {
  // The tag array is a header followed by a variable number of tags, so its size is computed and a
  // byte vector holds it for the length of the call.
  std::vector<BYTE> buffer(CbNewSPropTagArray(tags.size()));
  auto* array = reinterpret_cast<SPropTagArray*>(buffer.data());
  array->cValues = static_cast<ULONG>(tags.size());
  std::copy(tags.begin(), tags.end(), array->aulPropTag);
  LPSPropValue values = nullptr;
  HRESULT hr = object->GetProps(array, 0, count, &values);
  // The buffer goes to `out` before the result is tested, so `out` also holds it after a warning.
  out.reset(values);
  // GetProps reports a missing value with a success code other than S_OK and puts a PT_ERROR entry
  // in its place. Testing for S_OK alone lets callers read each value by its expected type without
  // checking the tag.
  return hr == S_OK;
}

// The value must be PT_BINARY: the tag is not tested here, and with another type `bin` would read
// the wrong union member.
ExchangeEntryId entryIdOf(const SPropValue& value) {
  return ExchangeEntryId(value.Value.bin.cb, value.Value.bin.lpb);
}

// Ties a container class to the criteria flag that asks for it. The member pointer lets
// PassesFolderFilter read the flag from whatever criteria it holds.
struct FolderClass {
  const char* containerClass;
  int PermSearchCriteria::*kind;
};
// Classes are compared whole and case-sensitively, so "IPF.Note.Custom" matches no row. Mail
// folders go by type_msg, while type_note stands for sticky notes.
const FolderClass kFolderClasses[] = {
    {"IPF.Note", &PermSearchCriteria::type_msg},
    {"IPF.Contact", &PermSearchCriteria::type_cont},
    {"IPF.Appointment", &PermSearchCriteria::type_appt},
    {"IPF.Task", &PermSearchCriteria::type_task},
    {"IPF.Journal", &PermSearchCriteria::type_journal},
    {"IPF.StickyNote", &PermSearchCriteria::type_note},
};

// Invalid members: a directory name that no longer resolves, or a Windows account by SID.
bool namesInvalidUser(const std::string& name) {
  // "/O=Org/cn=Ann" passes the first test, which ignores case; a name containing ":S-1-5-21-"
  // passes the second at any position but the colon must be there. A name shorter than three
  // characters is compared as it is.
  return platform::iequals(std::string_view(name).substr(0, 3), "/o=") ||
         name.find(":S-1-5-21-") != std::string::npos;
}

} // namespace

// Replaces an entry id with the PR_ENTRYID that the opened directory entry reports for itself, so
// that ids from different sources can be compared with IsEqual. On failure `entryId` keeps its old
// value.
bool GetRealEntryId(IAddrBook* addressBook, ExchangeEntryId& entryId) {
  ComPtr<IUnknown> entry;
  ULONG type = 0;
  if (!addressBook || FAILED(addressBook->OpenEntry(entryId.GetSize(), entryId.GetEntryId(),
                                                    nullptr, 0, &type, entry.put()))) {
    Trace(1, "PermManager::GetRealEntryId failed to open mailuser");
    return false;
  }
  ComPtr<IMAPIProp> props;
  LPSPropValue value = nullptr;
  if (FAILED(entry->QueryInterface(IID_IMAPIProp, props.putVoid())) ||
      FAILED(HrGetOneProp(props.get(), PR_ENTRYID, &value))) {
    Trace(1, "PermManager::GetRealEntryId failed to get id for mailuser");
    return false;
  }
  // The id has to be taken before the buffer it points into is freed.
  entryId = entryIdOf(*value);
  MAPIFreeBuffer(value);
  return true;
}

PermIterator::PermIterator(HWND owner, const PermSearchCriteria& criteria,
                           PermResultArray& results, const SString& server, const SString& siteDN,
                           bool siteScope)
    : FolderIterator(3, server, siteDN, 0, siteScope ? 1 : 0, false, kServiceFolder, "",
                     kDefaultLdapPort),
      owner_(owner), criteria_(criteria), results_(results) {}

PermIterator::~PermIterator() = default;

// Walks the stores inside the progress dialog's Run and returns false only when the user or
// cancelTest_ cancelled. Folders whose permissions could not be read do not change the result;
// FoundFolder records them in incomplete_.
bool PermIterator::Run(LPMAPISESSION session) {
  ProgDlg progress(owner_, "Searching - Please wait", TRUE, 1);
  progress_ = &progress;
  progress.Run([&] { IterateStores(session); });
  bool cancelled = progress.IsCancelled() || (cancelTest_ && cancelTest_());
  // The dialog is a local of this method, so the pointer must not outlive it. ProgressText and
  // ShouldIteratorAbort both accept null.
  progress_ = nullptr;
  return !cancelled;
}

// Asks the dialog, when there is one, and then the optional cancelTest_; either is enough to
// cancel. Run repeats the same test after the walk, since it has to tell a cancelled walk from a
// finished one.
bool PermIterator::ShouldIteratorAbort() {
  bool cancelled = (progress_ && progress_->IsCancelled()) || (cancelTest_ && cancelTest_());
  if (cancelled)
    Trace(1, "PermIterator::FoundStore User canceled iteration");
  return cancelled;
}

bool PermIterator::FoundStore(LPMDB, const SString&, bool) {
  Trace(0, "3 param PermIterator::FoundStore called - this shouldn't happen!");
  return false;
}

// Sets up the per-store state that FoundFolder copies into each result. Everything is reset first,
// because otherwise a mailbox whose properties cannot be read would carry the top folder and names
// of the one before. Returns false for a search for nobody.
bool PermIterator::FoundStore(LPMDB store, const SString& name, bool isPublic, const SString*) {
  storeName_ = name;
  storeIsPublic_ = isPublic;
  inFreeBusy_ = false;
  topFolderId_ = ExchangeEntryId();
  homeStoreDN_.clear();
  mailboxDN_.clear();
  if (!isPublic) {
    MapiBuffer<SPropValue> values;
    ULONG count = 0;
    ExchangeEntryId owner;
    // Only the first two values are used, but all five must be present. If one is missing, both
    // ids stay empty, and without an owner id the directory lookup and the free/busy step are
    // skipped too.
    if (!getProps(store,
                  {PR_IPM_SUBTREE_ENTRYID, PR_MAILBOX_OWNER_ENTRYID, PR_IPM_OUTBOX_ENTRYID,
                   PR_IPM_SENTMAIL_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID},
                  values, &count)) {
      Trace(1, "PermIterator::FoundStore failed to get id props from store %s", name.c_str());
    } else {
      topFolderId_ = entryIdOf(values.get()[0]);
      owner = entryIdOf(values.get()[1]);
    }
    if (owner.GetSize()) {
      ComPtr<IUnknown> entry;
      ComPtr<IMAPIProp> props;
      ULONG type = 0;
      MapiBuffer<SPropValue> read;
      ULONG readCount = 0;
      if (addressBook &&
          SUCCEEDED(addressBook->OpenEntry(owner.GetSize(), owner.GetEntryId(), nullptr, 0, &type,
                                           entry.put())) &&
          SUCCEEDED(entry->QueryInterface(IID_IMAPIProp, props.putVoid())) &&
          getProps(props.get(), {kHomeMtaTag, PR_EMAIL_ADDRESS}, read, &readCount)) {
        // Keeps everything before the last '=' and puts the private store's name after it:
        // "/o=Org/cn=SRV/cn=Microsoft MTA" becomes "/o=Org/cn=SRV/cn=Microsoft Private MDB". Text
        // without '=' stays as read.
        homeStoreDN_ = read.get()[0].Value.lpszA;
        size_t equals = homeStoreDN_.rfind('=');
        if (equals != std::string::npos)
          homeStoreDN_ = homeStoreDN_.substr(0, equals) + "=Microsoft Private MDB";
        mailboxDN_ = read.get()[1].Value.lpszA;
      }
      // A search for nobody looks at no free/busy folder either.
      if (criteria_.freebusy && criteria_.SearchAssignee != kAssignNone)
        FoundFreeBusy(store);
    }
  }
  return criteria_.SearchAssignee != kAssignNone;
}

// Finds the "Freebusy Data" folder directly under the mailbox root and hands it to FoundFolder
// like any other folder. A failed step is traced and ends only this extra search; FoundStore
// carries on.
void PermIterator::FoundFreeBusy(LPMDB store) {
  ComPtr<IUnknown> opened;
  ComPtr<IMAPIFolder> root;
  ULONG type = 0;
  // An empty entry id asks the store for its root folder, which lies above the IPM subtree.
  HRESULT hr = store->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, opened.put());
  if (SUCCEEDED(hr))
    hr = opened->QueryInterface(IID_IMAPIFolder, root.putVoid());
  if (FAILED(hr)) {
    Trace(1, "PermIterator::FoundStoreFB failed to open mailbox root folder err 0x%x", hex(hr));
    return;
  }
  ComPtr<IMAPITable> table;
  if (hr = root->GetHierarchyTable(0, table.put()); FAILED(hr)) {
    Trace(1, "PermIterator::FoundStoreFB failed to open root contents err 0x%x", hex(hr));
    return;
  }
  // The order matters: the entry id is read below as column 0. The long-term id is requested
  // because it is used to open the folder after the table row is gone.
  SizedSPropTagArray(2, columns) = {2, {PR_LONGTERM_ENTRYID_FROM_TABLE, PR_DISPLAY_NAME}};
  if (hr = table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0); FAILED(hr)) {
    Trace(1, "PermIterator::FoundStoreFB failed to set contents columns err 0x%x", hex(hr));
    return;
  }
  SPropValue wanted{PR_DISPLAY_NAME, 0, {}};
  wanted.Value.lpszA = const_cast<LPSTR>("Freebusy Data");
  SRestriction restriction{};
  restriction.rt = RES_CONTENT;
  restriction.res.resContent.ulFuzzyLevel = FL_FULLSTRING;
  restriction.res.resContent.ulPropTag = PR_DISPLAY_NAME;
  restriction.res.resContent.lpProp = &wanted;
  // FindRow leaves the cursor on the matching row, so the QueryRows call that follows reads
  // exactly that one.
  if (hr = table->FindRow(&restriction, BOOKMARK_BEGINNING, 0); FAILED(hr)) {
    Trace(1, "PermIterator::FoundStoreFB failed to find row err 0x%x", hex(hr));
    return;
  }
  LPSRowSet rows = nullptr;
  hr = table->QueryRows(1, 0, &rows);
  // A column without a value comes back as PT_ERROR, so the type is checked before the id is read
  // as binary. When the call succeeded but gave no usable row, the trace shows MAPI_E_NOT_FOUND
  // instead of a success code.
  if (FAILED(hr) || !rows || rows->cRows != 1 ||
      PROP_TYPE(rows->aRow[0].lpProps[0].ulPropTag) != PT_BINARY) {
    Trace(1, "PermIterator::FoundStoreFB failed to query row err 0x%x",
          hex(FAILED(hr) ? hr : MAPI_E_NOT_FOUND));
    if (rows)
      FreeProws(rows);
    return;
  }
  ExchangeEntryId id = entryIdOf(rows->aRow[0].lpProps[0]);
  FreeProws(rows);
  ComPtr<IUnknown> fb;
  ComPtr<IMAPIFolder> folder;
  hr = store->OpenEntry(id.GetSize(), id.GetEntryId(), nullptr, MAPI_BEST_ACCESS, &type, fb.put());
  if (SUCCEEDED(hr))
    hr = fb->QueryInterface(IID_IMAPIFolder, folder.putVoid());
  if (FAILED(hr)) {
    Trace(1, "PermIterator::FoundStore failed to open free/busy folder err 0x%x", hex(hr));
    return;
  }
  // While this is set, PassesFolderFilter looks at the freebusy flag alone. It must be cleared
  // afterwards, or the mailbox's ordinary folders would pass without name or type tests.
  inFreeBusy_ = true;
  FoundFolder(folder.get(), "Free/busy", "");
  inFreeBusy_ = false;
}

// Picks the wording from the counters the base class keeps. With mailboxIndex 25 of 200,
// storeIndex 1 and storeTotal 3 it reports 12% of mailboxes from store 2 of 3. The totals are
// tested for zero before the division. Without a dialog, the observer is not called either.
void PermIterator::ProgressText() {
  if (!progress_)
    return;
  char text[160];
  if (inPublicPhase && publicStore)
    std::snprintf(text, sizeof text, "Searching - processed %d public folders", foldersSeen_);
  // The base counts the stores done so far; the one being walked is the next.
  else if (storeTotal > 0 && mailboxTotal > 0 && mailboxIndex < mailboxTotal)
    std::snprintf(text, sizeof text, "Searching - processed %d%% of mailboxes from store %d of %d",
                  mailboxIndex * 100 / mailboxTotal, storeIndex + 1, storeTotal);
  else if (storeTotal > 0 && mailboxTotal > 0)
    std::snprintf(text, sizeof text, "Searching - processed 100%% of mailboxes from store %d of %d",
                  storeIndex + 1, storeTotal);
  else
    std::snprintf(text, sizeof text, "Searching - processed %d mailboxes", mailboxIndex);
  if (progressObserver_)
    progressObserver_(text);
  progress_->SetText(text);
  progress_->Tick();
}

// Decides from the criteria whether a folder's permissions are read at all. Free/busy and the
// mailbox's top folder have their own rules and return early; other folders must pass both the
// name and the type test when both are on.
bool PermIterator::PassesFolderFilter(LPMAPIFOLDER folder, const SString& name,
                                      const ExchangeEntryId& folderId) {
  const PermSearchCriteria& c = criteria_;
  if (inFreeBusy_)
    return c.freebusy != 0;
  // The top folder passes when asked for, or when neither name nor type narrows the search.
  // Otherwise it is refused even if its name or class would match.
  if (!storeIsPublic_ && topFolderId_.GetSize() && folderId.IsEqual(topFolderId_))
    return c.mboxtype_top || (!c.byname && !c.bytype);
  if (c.byname && !platform::iequals(name, c.folder_name))
    return false;
  if (c.bytype) {
    // A folder whose class cannot be read counts as a mail folder, so type_msg decides about it.
    std::string containerClass = "IPF.Note";
    LPSPropValue value = nullptr;
    if (SUCCEEDED(HrGetOneProp(folder, PR_CONTAINER_CLASS, &value))) {
      containerClass = value->Value.lpszA;
      MAPIFreeBuffer(value);
    }
    for (const FolderClass& kind : kFolderClasses)
      if (containerClass == kind.containerClass)
        return c.*kind.kind != 0;
    Trace(1, "PermIterator::FoundFolder found unknown default message class '%s' in folder '%s' - skip",
          containerClass.c_str(), name.c_str());
    return false;
  }
  return true;
}

// Reads one folder's permission table and adds a PermResult for each entry that meets the
// criteria. It returns true on every path, so a folder that cannot be read does not end the
// search; cancelling goes through ShouldIteratorAbort.
bool PermIterator::FoundFolder(LPMAPIFOLDER folder, const SString& name, const SString& parentPath) {
  ++foldersSeen_;
  ProgressText();
  MapiBuffer<SPropValue> ids;
  ULONG count = 0;
  if (!getProps(folder, {PR_STORE_ENTRYID, PR_ENTRYID}, ids, &count)) {
    Trace(1, "PermIterator::FoundFolder failed to get props for '%s' - skip", name.c_str());
    return true;
  }
  ExchangeEntryId folderId = entryIdOf(ids.get()[1]);
  if (!PassesFolderFilter(folder, name, folderId))
    return true;

  ComPtr<IExchangeModifyTable> acl;
  // With deferred errors, a refusal may surface only at GetTable or later, so each of the three
  // steps checks for failure and marks the search incomplete.
  HRESULT hr = folder->OpenProperty(PR_ACL_TABLE, &IID_IExchangeModifyTable, 0,
                                    MAPI_DEFERRED_ERRORS, reinterpret_cast<LPUNKNOWN*>(acl.put()));
  if (FAILED(hr)) {
    Trace(1, "PermIterator::FoundFolder open ACL property for '%s' failed %x", name.c_str(), hex(hr));
    incomplete_ = true;
    return true;
  }
  ComPtr<IMAPITable> table;
  if (hr = acl->GetTable(0, table.put()); FAILED(hr)) {
    Trace(1, "PermIterator::FoundFolder open ACL table for '%s' failed %x", name.c_str(), hex(hr));
    incomplete_ = true;
    return true;
  }
  LPSRowSet rows = nullptr;
  if (hr = HrQueryAllRows(table.get(), nullptr, nullptr, nullptr, 0, &rows); FAILED(hr)) {
    Trace(1, "PermIterator::FoundFolder open ACL table for '%s' failed %x", name.c_str(), hex(hr));
    incomplete_ = true;
    return true;
  }
  const PermSearchCriteria& c = criteria_;
  // Lives across the rows, because an entry's status depends on whether the Default entry came
  // before it. It is set even when the search does not want the Default entry itself.
  bool sawDefault = false;
  for (ULONG r = 0; r < rows->cRows; ++r) {
    const SRow& row = rows->aRow[r];
    // `resolved` means that no directory lookup is needed any more: it has been done, or there is
    // no id to look up.
    bool accepted = true, resolved = false, entryIdError = false, haveRights = false;
    bool haveId = false, listed = false;
    int rights = 0, memberKind = kMemberUser;
    LONGLONG memberId = 0;
    std::string memberName;
    ExchangeEntryId member;
    // The loop must stop at the first refusal: later cases assign `accepted` anew, so a passing
    // role test would otherwise bring back an entry that was already refused.
    for (ULONG v = 0; v < row.cValues && accepted; ++v) {
      const SPropValue& value = row.lpProps[v];
      Trace(4, "row=%d, prop=0x%08x val=%d", static_cast<int>(r), value.ulPropTag, value.Value.l);
      switch (value.ulPropTag) {
      // The table could not supply the member's id. The entry stays in play without one, and
      // entryIdError lets it pass the completeness test below.
      case PROP_TAG(PT_ERROR, PROP_ID(PR_ENTRYID)):
        entryIdError = true;
        resolved = true;
        break;
      case PR_ENTRYID:
        if (value.Value.bin.cb == 0) {
          resolved = true;
          break;
        }
        member = entryIdOf(value);
        if (c.SearchAssignee == kAssignListed) {
          // Refused until proven listed. The id is first replaced by the directory's own, since
          // that form is compared with the chosen users; a failed lookup leaves the entry refused.
          accepted = false;
          if (GetRealEntryId(addressBook, member)) {
            resolved = true;
            for (const auto& user : c.SearchUsers)
              if (user->GetEntryId().IsEqual(member))
                accepted = listed = true;
          }
        }
        break;
      case PR_MEMBER_ID:
        memberId = value.Value.li.QuadPart;
        haveId = true;
        Trace(4, "id=%d", static_cast<int>(memberId));
        // Member id -1 is Anonymous and 0 is Default; each is taken only when its own criteria
        // flag is set. Any other id is an ordinary user.
        if (static_cast<int>(memberId) == -1) {
          memberKind = kMemberAnonymous;
          accepted = c.SearchAnon != 0;
        } else if (static_cast<int>(memberId) == 0) {
          memberKind = kMemberDefault;
          sawDefault = true;
          accepted = c.SearchDefault != 0;
        } else {
          memberKind = kMemberUser;
        }
        break;
      case PR_MEMBER_NAME:
        memberName = value.Value.lpszA;
        Trace(4, "name=%s", memberName.c_str());
        if (c.SearchAssignee == kAssignInvalid)
          accepted = namesInvalidUser(memberName);
        break;
      case PR_MEMBER_RIGHTS:
        rights = value.Value.l;
        haveRights = true;
        accepted = RoleTestPasses(c, rights);
        break;
      default: break;
      }
    }
    // A listed-users search takes a user's entry only when it names one of them: an
    // entry whose member the directory cannot tell names none.
    if (accepted && c.SearchAssignee == kAssignListed && memberKind == kMemberUser && !listed)
      accepted = false;
    if (!accepted)
      continue;
    // Seeing no Default entry before this one means the list shows only folder contacts.
    bool contactOnly = !sawDefault;
    // Default and Anonymous need no entry id. A user without one is dropped unless the table
    // reported an error for it.
    if (!haveRights || memberName.empty() || !haveId ||
        (memberKind == kMemberUser && !member.GetSize() && !entryIdError)) {
      Trace(1, "PermIterator::FoundFolder didn't get all required args");
      continue;
    }
    // A listed-users search has already done this lookup, and `resolved` prevents a second one.
    // For other searches it happens only now, so refused entries cost no directory call.
    if (!resolved && member.GetSize() && !GetRealEntryId(addressBook, member)) {
      Trace(1, "PermIterator::FoundFolder failed on GetRealEntryId");
      continue;
    }
    MapiBuffer<SPropValue> again;
    if (!getProps(folder, {PR_STORE_ENTRYID, PR_ENTRYID}, again, &count)) {
      Trace(1, "PermIterator::FoundFolder failed to get props for folder");
      continue;
    }
    auto result = std::make_unique<PermResult>();
    result->folderEntryId = entryIdOf(again.get()[1]);
    result->storeEntryId = entryIdOf(again.get()[0]);
    result->memberEntryId = member;
    result->folderName = name;
    result->path = parentPath;
    result->storeName = storeName_;
    result->rights = rights;
    result->memberName = memberName;
    result->memberKind = memberKind;
    result->memberId = memberId;
    result->entryIdError = entryIdError;
    result->contactOnly = contactOnly;
    result->isPublic = storeIsPublic_;
    result->homeStoreDN = homeStoreDN_;
    result->mailboxDN = mailboxDN_;
    // Entries seen before Default cannot be changed, whoever they name. Default and Anonymous also
    // cannot be deleted or reassigned: with kActionDelete a Default entry becomes kPermNotAllowed,
    // while a user listed after it becomes kPermToDo.
    if (memberKind == kMemberUser)
      result->status = contactOnly ? kPermNotAllowed : kPermToDo;
    else
      result->status = (c.DoAction == kActionDelete || c.DoAction == kActionReassign || contactOnly)
                           ? kPermNotAllowed
                           : kPermToDo;
    results_.push_back(std::move(result));
  }
  // A list that is empty or lacks a Default entry was not seen in full, so the search is marked
  // incomplete; results already added from it stay.
  if (rows->cRows == 0 || !sawDefault)
    incomplete_ = true;
  // The loop above leaves a row only by `continue`, so this single call frees the rows on every
  // path through it.
  FreeProws(rows);
  return true;
}
