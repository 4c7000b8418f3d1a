// platform/mapi/mapi_interfaces.h - the MAPI object interfaces and their IIDs
//
// IMAPIProp and the objects built on it (message stores, folders, messages,
// attachments, address-book containers and entries, profile sections), tables,
// sessions, profile and service administration, and the Exchange store-management and
// modify-table interfaces, as COM interfaces deriving from the platform's IUnknown,
// with Windows' method order and IIDs. Methods return HRESULTs exactly as the Windows
// providers do; buffers they hand out come from MAPIAllocateBuffer (mapi_alloc.h) and
// interface pointers carry one reference for the caller.
// Notifications are not offered: Advise answers MAPI_E_NO_SUPPORT.
#pragma once

#include "platform/com/stream.h"
#include "platform/com/unknown.h"
#include "platform/mapi/mapi_defs.h"
#include "platform/mapi/mapi_error.h"

// Declares the binary contract between MAPI clients and the objects that serve them: interface IDs
// first, then pure virtual interfaces. A session leads to stores and the address book; containers
// hand out tables whose rows carry the entry IDs to open next, and IMAPIProp gives stores,
// folders, messages and address entries one shared way to read and write properties. Virtual calls
// go by slot, so methods must keep their order within an interface, and adding one to a base
// shifts every interface derived from it.
DEFINE_GUID(IID_IMAPISession, 0x00020300, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IMAPITable, 0x00020301, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IMAPIAdviseSink, 0x00020302, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IMAPIProp, 0x00020303, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IProfSect, 0x00020304, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IMAPIStatus, 0x00020305, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IMsgStore, 0x00020306, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IMessage, 0x00020307, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
// This ID belongs to the interface declared below as IAttach; the two names differ, so a search
// for one misses the other.
DEFINE_GUID(IID_IAttachment, 0x00020308, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IAddrBook, 0x00020309, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IMailUser, 0x0002030A, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IMAPIContainer, 0x0002030B, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IMAPIFolder, 0x0002030C, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IABContainer, 0x0002030D, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IDistList, 0x0002030E, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
// The numbers stop being consecutive here, so an ID cannot be worked out from its neighbours.
DEFINE_GUID(IID_IProfAdmin, 0x0002031C, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IMsgServiceAdmin, 0x0002031D, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IMAPIProgress, 0x0002031F, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
DEFINE_GUID(IID_IProviderAdmin, 0x00020325, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
// The two Exchange interfaces have GUIDs of their own, outside the 000203xx family that the
// interfaces above share.
DEFINE_GUID(IID_IExchangeManageStore, 0x559D10B0, 0xA772, 0x11CD, 0x9B, 0xC8, 0x00, 0xAA, 0x00,
            0x2F, 0xC4, 0x5A);
DEFINE_GUID(IID_IExchangeModifyTable, 0x2D734CB0, 0x53FD, 0x101B, 0xB1, 0x9D, 0x08, 0x00, 0x2B,
            0x30, 0x56, 0xE3);

// The named-property set of PS_MAPI and the public-strings set.
DEFINE_GUID(PS_MAPI, 0x00020328, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
// Properties in this set are named by strings that applications share, so two programs using the
// same string reach the same property.
DEFINE_GUID(PS_PUBLIC_STRINGS, 0x00020329, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);

// Methods below take pointers to interfaces defined later, as IMAPIFolder::CreateMessage does with
// IMessage. An incomplete type is enough for that, and also for IProviderAdmin and NOTIFICATION,
// which appear here only behind pointers.
struct IMAPITable;
struct IMAPIFolder;
struct IMessage;
struct IAttach;
struct IMsgStore;
struct IAddrBook;
struct IProfSect;
struct IMsgServiceAdmin;
struct IProviderAdmin;
struct NOTIFICATION;
using LPNOTIFICATION = NOTIFICATION *;

// Calls run the other way here: the client implements the sink and the provider calls it.
// lpNotifications points to an array of cNotif entries, so one call can carry several events.
struct IMAPIAdviseSink : public IUnknown {
  PLIM_INTERFACE(IMAPIAdviseSink, IUnknown, IID_IMAPIAdviseSink)
  STDMETHOD_(ULONG, OnNotify)(ULONG cNotif, LPNOTIFICATION lpNotifications) = 0;
};
using LPMAPIADVISESINK = IMAPIAdviseSink *;

// Also implemented by the client, and passed into long operations such as CopyMessages or
// DeleteFolder, which call back as they advance. The limits let nested work share one bar: with a
// range of 0 to 1000 and four equal subfolders, the first reports within 0 to 250 and the second
// within 250 to 500.
struct IMAPIProgress : public IUnknown {
  PLIM_INTERFACE(IMAPIProgress, IUnknown, IID_IMAPIProgress)
  STDMETHOD(Progress)(ULONG ulValue, ULONG ulCount, ULONG ulTotal) = 0;
  // The flags tell the provider whether it is working at the top level, where item counts mean
  // something to the user, or inside a nested step, where only the value within the limits does.
  STDMETHOD(GetFlags)(ULONG *lpulFlags) = 0;
  STDMETHOD(GetMax)(ULONG *lpulMax) = 0;
  STDMETHOD(GetMin)(ULONG *lpulMin) = 0;
  // The limits and flags are inputs although they are passed by pointer.
  STDMETHOD(SetLimits)(ULONG *lpulMin, ULONG *lpulMax, ULONG *lpulFlags) = 0;
};
using LPMAPIPROGRESS = IMAPIProgress *;

// ---------------------------------------------------------------------------------
// Properties

struct IMAPIProp : public IUnknown {
  PLIM_INTERFACE(IMAPIProp, IUnknown, IID_IMAPIProp)
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR *lppMAPIError) = 0;
  // Property changes to messages and attachments are held back until this call. An attachment's
  // save only reaches its parent message, so the order is attachment first, then message;
  // releasing the message unsaved loses both. Unless a keep-open flag is given, the object should
  // only be released afterwards.
  STDMETHOD(SaveChanges)(ULONG ulFlags) = 0;
  // A null tag array asks for all properties. With an array, values come back in the same order
  // and number, and one that cannot be returned has its type changed to PT_ERROR. The call then
  // answers MAPI_W_ERRORS_RETURNED, a success code, so callers must check each value's tag before
  // reading it.
  STDMETHOD(GetProps)
  (LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG *lpcValues, LPSPropValue *lppPropArray) = 0;
  // Returns tags without values, so it also shows properties that are too large for GetProps to
  // return.
  STDMETHOD(GetPropList)(ULONG ulFlags, LPSPropTagArray *lppPropTagArray) = 0;
  // Used for large values, commonly as IStream, and for embedded objects. lpiid decides what
  // lppUnk really points to, so the caller must cast to exactly the interface it asked for.
  STDMETHOD(OpenProperty)
  (ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags, LPUNKNOWN *lppUnk) = 0;
  // The call can succeed while single properties fail; those are listed in the problem array. A
  // caller that passes null for lppProblems cannot learn of them.
  STDMETHOD(SetProps)
  (ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray *lppProblems) = 0;
  STDMETHOD(DeleteProps)(LPSPropTagArray lpPropTagArray, LPSPropProblemArray *lppProblems) = 0;
  // Copies everything except what is excluded. lpDestObj is untyped, so the compiler cannot check
  // it: it must point to the interface that lpInterface names.
  STDMETHOD(CopyTo)
  (ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps, ULONG_PTR ulUIParam,
   LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
   LPSPropProblemArray *lppProblems) = 0;
  // Selects the opposite way to CopyTo: only the listed properties are copied, so one that is left
  // off is silently absent from the destination.
  STDMETHOD(CopyProps)
  (LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
   LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray *lppProblems) = 0;
  // lppPropTags is read as well as written: pointing it at a null array asks for all named
  // properties. Names apply to IDs from 0x8000 up, and a tag without a name yields a null entry.
  STDMETHOD(GetNamesFromIDs)
  (LPSPropTagArray *lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags, ULONG *lpcPropNames,
   LPMAPINAMEID **lpppPropNames) = 0;
  // Tags come back in the order of the names, without a usable type, so the caller adds it:
  // 0x80010000 becomes 0x8001001F for a Unicode string. Without MAPI_CREATE an unknown name yields
  // a PT_ERROR tag and a warning. IDs belong to the object's own mapping and must not be carried
  // over to another store.
  STDMETHOD(GetIDsFromNames)
  (ULONG cPropNames, LPMAPINAMEID *lppPropNames, ULONG ulFlags, LPSPropTagArray *lppPropTags) = 0;
};
using LPMAPIPROP = IMAPIProp *;

// ---------------------------------------------------------------------------------
// Tables

struct IMAPITable : public IUnknown {
  // A table is a cursor over a view. Columns, restriction and sort order define the view and are
  // set first; seeking and QueryRows then move through it.
  PLIM_INTERFACE(IMAPITable, IUnknown, IID_IMAPITable)
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR *lppMAPIError) = 0;
  STDMETHOD(Advise)
  (ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink, ULONG *lpulConnection) = 0;
  STDMETHOD(Unadvise)(ULONG ulConnection) = 0;
  STDMETHOD(GetStatus)(ULONG *lpulTableStatus, ULONG *lpulTableType) = 0;
  // The tag order fixes the position of each value in every row. A missing value keeps its place
  // as PT_ERROR, so callers may index by column but must check the tag.
  STDMETHOD(SetColumns)(LPSPropTagArray lpPropTagArray, ULONG ulFlags) = 0;
  STDMETHOD(QueryColumns)(ULONG ulFlags, LPSPropTagArray *lpPropTagArray) = 0;
  // The count may be approximate and can change while rows are read, so a loop should end on an
  // empty batch, not on this number.
  STDMETHOD(GetRowCount)(ULONG ulFlags, ULONG *lpulCount) = 0;
  // The count is signed, negative moving backwards. lplRowsSought gives the distance really moved:
  // asking for 10 with 4 rows left reports 4.
  STDMETHOD(SeekRow)(BOOKMARK bkOrigin, LONG lRowCount, LONG *lplRowsSought) = 0;
  // Position is given as a fraction: 1 over 2 in a table of 200 rows lands near row 100.
  STDMETHOD(SeekRowApprox)(ULONG ulNumerator, ULONG ulDenominator) = 0;
  STDMETHOD(QueryPosition)(ULONG *lpulRow, ULONG *lpulNumerator, ULONG *lpulDenominator) = 0;
  // A match becomes the current position, so a following QueryRows starts with the found row. No
  // match is reported as MAPI_E_NOT_FOUND, which callers usually treat as an answer and not as a
  // failure.
  STDMETHOD(FindRow)(LPSRestriction lpRestriction, BOOKMARK bkOrigin, ULONG ulFlags) = 0;
  // A null restriction removes the filter. A new one discards bookmarks and returns the position
  // to the first row, so it must not be changed in the middle of a walk.
  STDMETHOD(Restrict)(LPSRestriction lpRestriction, ULONG ulFlags) = 0;
  STDMETHOD(CreateBookmark)(BOOKMARK *lpbkPosition) = 0;
  // Each bookmark made by CreateBookmark takes up provider resources until it is freed here or the
  // table goes away.
  STDMETHOD(FreeBookmark)(BOOKMARK bkPosition) = 0;
  // Like Restrict, this returns the position to the first row and discards bookmarks.
  STDMETHOD(SortTable)(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) = 0;
  STDMETHOD(QuerySortOrder)(LPSSortOrderSet *lppSortCriteria) = 0;
  // Moves the position past the rows returned; a negative count reads backwards. Fewer rows than
  // asked for does not mean the end, only zero rows does: with batches of 1000, a table of 2500
  // rows yields 1000, 1000, 500 and then 0. Each row's property array is a separate allocation, so
  // freeing only the row set leaks the rows.
  STDMETHOD(QueryRows)(LONG lRowCount, ULONG ulFlags, LPSRowSet *lppRows) = 0;
  STDMETHOD(Abort)() = 0;
  // Applies to categorized tables, where the key comes from the heading row's PR_INSTANCE_KEY.
  // ulRowCount caps the rows handed back, not the rows expanded; the rest are read with QueryRows.
  STDMETHOD(ExpandRow)
  (ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulRowCount, ULONG ulFlags, LPSRowSet *lppRows,
   ULONG *lpulMoreRows) = 0;
  STDMETHOD(CollapseRow)
  (ULONG cbInstanceKey, LPBYTE pbInstanceKey, ULONG ulFlags, ULONG *lpulRowCount) = 0;
  STDMETHOD(WaitForCompletion)(ULONG ulFlags, ULONG ulTimeout, ULONG *lpulTableStatus) = 0;
  // The state is an opaque block whose length must be kept with it. It is only meaningful to
  // SetCollapseState on a table with the same sorting and grouping.
  STDMETHOD(GetCollapseState)
  (ULONG ulFlags, ULONG cbInstanceKey, LPBYTE lpbInstanceKey, ULONG *lpcbCollapseState,
   LPBYTE *lppbCollapseState) = 0;
  STDMETHOD(SetCollapseState)
  (ULONG ulFlags, ULONG cbCollapseState, LPBYTE pbCollapseState, BOOKMARK *lpbkLocation) = 0;
};
using LPMAPITABLE = IMAPITable *;

// ---------------------------------------------------------------------------------
// Containers and folders

struct IMAPIContainer : public IMAPIProp {
  PLIM_INTERFACE(IMAPIContainer, IMAPIProp, IID_IMAPIContainer)
  STDMETHOD(GetContentsTable)(ULONG ulFlags, LPMAPITABLE *lppTable) = 0;
  // Lists child containers, whereas GetContentsTable lists the items held directly: messages in a
  // folder, entries in an address-book container.
  STDMETHOD(GetHierarchyTable)(ULONG ulFlags, LPMAPITABLE *lppTable) = 0;
  // A null interface asks for the default one of the object's type. lpulObjType reports that type
  // and must be checked before lppUnk is cast.
  STDMETHOD(OpenEntry)
  (ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG *lpulObjType,
   LPUNKNOWN *lppUnk) = 0;
  // Meant for search folders. Null for the restriction or the container list keeps the one set
  // before. The search runs on after the call returns, so its contents table may still be filling;
  // GetSearchCriteria reports the state.
  STDMETHOD(SetSearchCriteria)
  (LPSRestriction lpRestriction, LPENTRYLIST lpContainerList, ULONG ulSearchFlags) = 0;
  STDMETHOD(GetSearchCriteria)
  (ULONG ulFlags, LPSRestriction *lppRestriction, LPENTRYLIST *lppContainerList,
   ULONG *lpulSearchState) = 0;
};
using LPMAPICONTAINER = IMAPIContainer *;

// Works on messages and subfolders by entry ID, without opening them. As in CopyTo, an untyped
// lpDestFolder must match lpInterface.
struct IMAPIFolder : public IMAPIContainer {
  PLIM_INTERFACE(IMAPIFolder, IMAPIContainer, IID_IMAPIFolder)
  STDMETHOD(CreateMessage)(LPCIID lpInterface, ULONG ulFlags, IMessage **lppMessage) = 0;
  // A flag turns the copy into a move. If some messages fail, the result is
  // MAPI_W_PARTIAL_COMPLETION, which FAILED() does not catch, so callers that need all of them
  // must test for it.
  STDMETHOD(CopyMessages)
  (LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder, ULONG_PTR ulUIParam,
   LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  STDMETHOD(DeleteMessages)
  (LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  // The folder exists as soon as this succeeds, unlike a message from CreateMessage, which needs
  // SaveChanges. A name already in use gives MAPI_E_COLLISION unless OPEN_IF_EXISTS is set.
  STDMETHOD(CreateFolder)
  (ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment, LPCIID lpInterface,
   ULONG ulFlags, IMAPIFolder **lppFolder) = 0;
  // A null new name keeps the present one. Subfolders are copied only when a flag asks for it.
  STDMETHOD(CopyFolder)
  (ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, LPVOID lpDestFolder,
   LPTSTR lpszNewFolderName, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  // A folder that still holds messages or subfolders is refused unless the flags allow deleting
  // them too.
  STDMETHOD(DeleteFolder)
  (ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
   ULONG ulFlags) = 0;
  // A null list means every message in the folder.
  STDMETHOD(SetReadFlags)
  (LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  STDMETHOD(GetMessageStatus)
  (ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags, ULONG *lpulMessageStatus) = 0;
  // Only bits set in the mask change: old status 5, new status 2 and mask 3 give 4 | 2 = 6, and 5
  // is returned as the old status.
  STDMETHOD(SetMessageStatus)
  (ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulNewStatus, ULONG ulNewStatusMask,
   ULONG *lpulOldStatus) = 0;
  STDMETHOD(SaveContentsSort)(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) = 0;
  // Removes the contents but keeps the folder itself; associated messages stay unless a flag
  // includes them.
  STDMETHOD(EmptyFolder)(ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
};
using LPMAPIFOLDER = IMAPIFolder *;

// ---------------------------------------------------------------------------------
// Messages and attachments

struct IAttach : public IMAPIProp {
  // Adds no methods: the content and file name are properties, reached through IMAPIProp.
  PLIM_INTERFACE(IAttach, IMAPIProp, IID_IAttachment)
};
using LPATTACH = IAttach *;

struct IMessage : public IMAPIProp {
  PLIM_INTERFACE(IMessage, IMAPIProp, IID_IMessage)
  STDMETHOD(GetAttachmentTable)(ULONG ulFlags, LPMAPITABLE *lppTable) = 0;
  // The number is the PR_ATTACH_NUM value from the attachment table, not a row index; after a
  // deletion the two can differ.
  STDMETHOD(OpenAttach)
  (ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH *lppAttach) = 0;
  STDMETHOD(CreateAttach)
  (LPCIID lpInterface, ULONG ulFlags, ULONG *lpulAttachmentNum, LPATTACH *lppAttach) = 0;
  // The removal becomes permanent only when the message itself is saved.
  STDMETHOD(DeleteAttach)
  (ULONG ulAttachmentNum, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  STDMETHOD(GetRecipientTable)(ULONG ulFlags, LPMAPITABLE *lppTable) = 0;
  // The flags choose between adding, changing and removing rows; zero replaces the whole list.
  // Existing recipients are matched by PR_ROWID, and a changed row replaces all of its old
  // properties, so it must be passed complete.
  STDMETHOD(ModifyRecipients)(ULONG ulFlags, LPADRLIST lpMods) = 0;
  // Saves the message as part of submitting it. After success the pointer should only be released.
  STDMETHOD(SubmitMessage)(ULONG ulFlags) = 0;
  STDMETHOD(SetReadFlag)(ULONG ulFlags) = 0;
};
using LPMESSAGE = IMessage *;

// ---------------------------------------------------------------------------------
// Message stores

struct IMsgStore : public IMAPIProp {
  PLIM_INTERFACE(IMsgStore, IMAPIProp, IID_IMsgStore)
  STDMETHOD(Advise)
  (ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
   ULONG *lpulConnection) = 0;
  STDMETHOD(Unadvise)(ULONG ulConnection) = 0;
  // Two entry IDs with different bytes can name the same object, so this must be used in place of
  // comparing memory.
  STDMETHOD(CompareEntryIDs)
  (ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2, ULONG ulFlags,
   ULONG *lpulResult) = 0;
  // An entry ID of length zero opens the store's root folder, which is how a walk through the
  // hierarchy starts.
  STDMETHOD(OpenEntry)
  (ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG *lpulObjType,
   LPUNKNOWN *lppUnk) = 0;
  STDMETHOD(SetReceiveFolder)
  (LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
  // Finds the longest matching class prefix: IPM.Note.Custom falls back to IPM.Note, then IPM,
  // then the default. lppszExplicitClass reports which of them matched.
  STDMETHOD(GetReceiveFolder)
  (LPTSTR lpszMessageClass, ULONG ulFlags, ULONG *lpcbEntryID, LPENTRYID *lppEntryID,
   LPTSTR *lppszExplicitClass) = 0;
  STDMETHOD(GetReceiveFolderTable)(ULONG ulFlags, LPMAPITABLE *lppTable) = 0;
  // The flags go both ways: the caller states how to log off and reads back the outcome.
  STDMETHOD(StoreLogoff)(ULONG *lpulFlags) = 0;
  STDMETHOD(AbortSubmit)(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags) = 0;
  STDMETHOD(GetOutgoingQueue)(ULONG ulFlags, LPMAPITABLE *lppTable) = 0;
  STDMETHOD(SetLockState)(LPMESSAGE lpMessage, ULONG ulLockState) = 0;
  STDMETHOD(FinishedMsg)(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
  STDMETHOD(NotifyNewMail)(LPNOTIFICATION lpNotification) = 0;
};
using LPMDB = IMsgStore *;

// Flags of IMsgStore::StoreLogoff.
#define LOGOFF_NO_WAIT 0x00000001u
#define LOGOFF_ORDERLY 0x00000002u
#define LOGOFF_PURGE 0x00000004u
#define LOGOFF_ABORT 0x00000008u
#define LOGOFF_QUIET 0x00000010u

// Flags of CompareEntryIDs and receive folders.
#define MAPI_SAME_OBJECT 1u

// ---------------------------------------------------------------------------------
// Address book

struct IMailUser : public IMAPIProp {
  // Adds no methods; a user's details are plain properties.
  PLIM_INTERFACE(IMailUser, IMAPIProp, IID_IMailUser)
};
using LPMAILUSER = IMailUser *;

struct IABContainer : public IMAPIContainer {
  PLIM_INTERFACE(IABContainer, IMAPIContainer, IID_IABContainer)
  STDMETHOD(CreateEntry)
  (ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulCreateFlags, LPMAPIPROP *lppMAPIPropEntry) = 0;
  STDMETHOD(CopyEntries)
  (LPENTRYLIST lpEntries, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  STDMETHOD(DeleteEntries)(LPENTRYLIST lpEntries, ULONG ulFlags) = 0;
  // lpFlagList runs parallel to lpAdrList, entry i holding the state of recipient i, so both need
  // the same count. Entries already marked resolved are skipped, which lets one list be passed
  // through several containers in turn.
  STDMETHOD(ResolveNames)
  (LPSPropTagArray lpPropTagArray, ULONG ulFlags, LPADRLIST lpAdrList, LPSPropTagArray lpFlagList) = 0;
};
using LPABCONT = IABContainer *;

// Has the same methods as IABContainer but does not derive from it, so a pointer to one must not
// be cast to the other.
struct IDistList : public IMAPIContainer {
  PLIM_INTERFACE(IDistList, IMAPIContainer, IID_IDistList)
  STDMETHOD(CreateEntry)
  (ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulCreateFlags, LPMAPIPROP *lppMAPIPropEntry) = 0;
  STDMETHOD(CopyEntries)
  (LPENTRYLIST lpEntries, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) = 0;
  STDMETHOD(DeleteEntries)(LPENTRYLIST lpEntries, ULONG ulFlags) = 0;
  STDMETHOD(ResolveNames)
  (LPSPropTagArray lpPropTagArray, ULONG ulFlags, LPADRLIST lpAdrList, LPSPropTagArray lpFlagList) = 0;
};
using LPDISTLIST = IDistList *;

struct IAddrBook : public IMAPIProp {
  PLIM_INTERFACE(IAddrBook, IMAPIProp, IID_IAddrBook)
  STDMETHOD(OpenEntry)
  (ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG *lpulObjType,
   LPUNKNOWN *lppUnk) = 0;
  STDMETHOD(CompareEntryIDs)
  (ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2, ULONG ulFlags,
   ULONG *lpulResult) = 0;
  STDMETHOD(Advise)
  (ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
   ULONG *lpulConnection) = 0;
  STDMETHOD(Unadvise)(ULONG ulConnection) = 0;
  // The name, type and address are packed into the returned entry ID itself; nothing is stored in
  // the address book.
  STDMETHOD(CreateOneOff)
  (LPTSTR lpszName, LPTSTR lpszAdrType, LPTSTR lpszAddress, ULONG ulFlags, ULONG *lpcbEntryID,
   LPENTRYID *lppEntryID) = 0;
  STDMETHOD(NewEntry)
  (ULONG_PTR ulUIParam, ULONG ulFlags, ULONG cbEIDContainer, LPENTRYID lpEIDContainer,
   ULONG cbEIDNewEntryTpl, LPENTRYID lpEIDNewEntryTpl, ULONG *lpcbEIDNewEntry,
   LPENTRYID *lppEIDNewEntry) = 0;
  // Rows are filled in place and their property arrays may be replaced, so each array must be
  // allocated apart from the list.
  STDMETHOD(ResolveName)
  (ULONG_PTR ulUIParam, ULONG ulFlags, LPTSTR lpszNewEntryTitle, LPADRLIST lpAdrList) = 0;
  STDMETHOD(Address)(ULONG_PTR *lpulUIParam, LPVOID lpAdrParms, LPADRLIST *lppAdrList) = 0;
  STDMETHOD(Details)
  (ULONG_PTR *lpulUIParam, LPVOID lpfnDismiss, LPVOID lpvDismissContext, ULONG cbEntryID,
   LPENTRYID lpEntryID, LPVOID lpfButtonCallback, LPVOID lpvButtonContext, LPTSTR lpszButtonText,
   ULONG ulFlags) = 0;
  STDMETHOD(RecipOptions)(ULONG_PTR ulUIParam, ULONG ulFlags, LPADRENTRY lpRecip) = 0;
  STDMETHOD(QueryDefaultRecipOpt)
  (LPTSTR lpszAdrType, ULONG ulFlags, ULONG *lpcValues, LPSPropValue *lppOptions) = 0;
  STDMETHOD(GetPAB)(ULONG *lpcbEntryID, LPENTRYID *lppEntryID) = 0;
  STDMETHOD(SetPAB)(ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
  STDMETHOD(GetDefaultDir)(ULONG *lpcbEntryID, LPENTRYID *lppEntryID) = 0;
  STDMETHOD(SetDefaultDir)(ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
  STDMETHOD(GetSearchPath)(ULONG ulFlags, LPSRowSet *lppSearchPath) = 0;
  // The order of the rows matters: ResolveName tries containers in this order.
  STDMETHOD(SetSearchPath)(ULONG ulFlags, LPSRowSet lpSearchPath) = 0;
  // Turns short-term entry IDs into long-term ones and puts the requested properties first in each
  // row, in the order given.
  STDMETHOD(PrepareRecips)(ULONG ulFlags, LPSPropTagArray lpPropTagArray, LPADRLIST lpRecipList) = 0;
};
using LPADRBOOK = IAddrBook *;

// ---------------------------------------------------------------------------------
// Sessions, profiles, services

struct IProfSect : public IMAPIProp {
  PLIM_INTERFACE(IProfSect, IMAPIProp, IID_IProfSect)
};
using LPPROFSECT = IProfSect *;

struct IMsgServiceAdmin : public IUnknown {
  PLIM_INTERFACE(IMsgServiceAdmin, IUnknown, IID_IMsgServiceAdmin)
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR *lppMAPIError) = 0;
  STDMETHOD(GetMsgServiceTable)(ULONG ulFlags, LPMAPITABLE *lppTable) = 0;
  // The new service's UID is not returned. The caller finds its row in GetMsgServiceTable and
  // passes that UID to ConfigureMsgService.
  STDMETHOD(CreateMsgService)
  (LPTSTR lpszService, LPTSTR lpszDisplayName, ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  STDMETHOD(DeleteMsgService)(LPMAPIUID lpUID) = 0;
  STDMETHOD(CopyMsgService)
  (LPMAPIUID lpUID, LPTSTR lpszDisplayName, LPCIID lpInterfaceToCopy, LPCIID lpInterfaceDst,
   LPVOID lpObjectDst, ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  STDMETHOD(RenameMsgService)(LPMAPIUID lpUID, ULONG ulFlags, LPTSTR lpszDisplayName) = 0;
  STDMETHOD(ConfigureMsgService)
  (LPMAPIUID lpUID, ULONG_PTR ulUIParam, ULONG ulFlags, ULONG cValues, LPSPropValue lpProps) = 0;
  STDMETHOD(OpenProfileSection)
  (LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags, LPPROFSECT *lppProfSect) = 0;
  STDMETHOD(MsgServiceTransportOrder)(ULONG cUID, LPMAPIUID lpUIDList, ULONG ulFlags) = 0;
  STDMETHOD(AdminProviders)
  (LPMAPIUID lpUID, ULONG ulFlags, IProviderAdmin **lppProviderAdmin) = 0;
  STDMETHOD(SetPrimaryIdentity)(LPMAPIUID lpUID, ULONG ulFlags) = 0;
  STDMETHOD(GetProviderTable)(ULONG ulFlags, LPMAPITABLE *lppTable) = 0;
};
using LPSERVICEADMIN = IMsgServiceAdmin *;

struct IProfAdmin : public IUnknown {
  PLIM_INTERFACE(IProfAdmin, IUnknown, IID_IProfAdmin)
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR *lppMAPIError) = 0;
  STDMETHOD(GetProfileTable)(ULONG ulFlags, LPMAPITABLE *lppTable) = 0;
  STDMETHOD(CreateProfile)
  (LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  // A profile in use is only marked, and goes away when its last session ends, so success does not
  // prove that it is gone.
  STDMETHOD(DeleteProfile)(LPTSTR lpszProfileName, ULONG ulFlags) = 0;
  STDMETHOD(ChangeProfilePassword)
  (LPTSTR lpszProfileName, LPTSTR lpszOldPassword, LPTSTR lpszNewPassword, ULONG ulFlags) = 0;
  STDMETHOD(CopyProfile)
  (LPTSTR lpszOldProfileName, LPTSTR lpszOldPassword, LPTSTR lpszNewProfileName,
   ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  STDMETHOD(RenameProfile)
  (LPTSTR lpszOldProfileName, LPTSTR lpszOldPassword, LPTSTR lpszNewProfileName,
   ULONG_PTR ulUIParam, ULONG ulFlags) = 0;
  STDMETHOD(SetDefaultProfile)(LPTSTR lpszProfileName, ULONG ulFlags) = 0;
  STDMETHOD(AdminServices)
  (LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG_PTR ulUIParam, ULONG ulFlags,
   LPSERVICEADMIN *lppServiceAdmin) = 0;
};
using LPPROFADMIN = IProfAdmin *;

struct IMAPISession : public IUnknown {
  PLIM_INTERFACE(IMAPISession, IUnknown, IID_IMAPISession)
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR *lppMAPIError) = 0;
  STDMETHOD(GetMsgStoresTable)(ULONG ulFlags, LPMAPITABLE *lppTable) = 0;
  // The entry ID usually comes from a row of GetMsgStoresTable. Write access has to be asked for
  // in the flags.
  STDMETHOD(OpenMsgStore)
  (ULONG_PTR ulUIParam, ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
   LPMDB *lppMDB) = 0;
  STDMETHOD(OpenAddressBook)
  (ULONG_PTR ulUIParam, LPCIID lpInterface, ULONG ulFlags, LPADRBOOK *lppAdrBook) = 0;
  STDMETHOD(OpenProfileSection)
  (LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags, LPPROFSECT *lppProfSect) = 0;
  STDMETHOD(GetStatusTable)(ULONG ulFlags, LPMAPITABLE *lppTable) = 0;
  // The provider is picked from the identifier inside the entry ID, so one call serves store and
  // address-book objects alike.
  STDMETHOD(OpenEntry)
  (ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG *lpulObjType,
   LPUNKNOWN *lppUnk) = 0;
  STDMETHOD(CompareEntryIDs)
  (ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2, ULONG ulFlags,
   ULONG *lpulResult) = 0;
  STDMETHOD(Advise)
  (ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
   ULONG *lpulConnection) = 0;
  STDMETHOD(Unadvise)(ULONG ulConnection) = 0;
  STDMETHOD(MessageOptions)
  (ULONG_PTR ulUIParam, ULONG ulFlags, LPTSTR lpszAdrType, LPMESSAGE lpMessage) = 0;
  STDMETHOD(QueryDefaultMessageOpt)
  (LPTSTR lpszAdrType, ULONG ulFlags, ULONG *lpcValues, LPSPropValue *lppOptions) = 0;
  STDMETHOD(EnumAdrTypes)(ULONG ulFlags, ULONG *lpcAdrTypes, LPTSTR **lpppszAdrTypes) = 0;
  STDMETHOD(QueryIdentity)(ULONG *lpcbEntryID, LPENTRYID *lppEntryID) = 0;
  // Ends the session but does not release the pointer; the caller still owes its Release.
  // ulReserved must be zero.
  STDMETHOD(Logoff)(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG ulReserved) = 0;
  STDMETHOD(SetDefaultStore)(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) = 0;
  // Administers this session's own profile, so it takes no name or password, unlike
  // IProfAdmin::AdminServices.
  STDMETHOD(AdminServices)(ULONG ulFlags, LPSERVICEADMIN *lppServiceAdmin) = 0;
  STDMETHOD(ShowForm)
  (ULONG_PTR ulUIParam, LPMDB lpMsgStore, LPMAPIFOLDER lpParentFolder, LPCIID lpInterface,
   ULONG ulMessageToken, LPMESSAGE lpMessageSent, ULONG ulFlags, ULONG ulMessageStatus,
   ULONG ulMessageFlags, ULONG ulAccess, LPSTR lpszMessageClass) = 0;
  // Must run before ShowForm although it is declared after it: the token produced here is
  // ShowForm's ulMessageToken.
  STDMETHOD(PrepareForm)(LPCIID lpInterface, LPMESSAGE lpMessage, ULONG *lpulMessageToken) = 0;
};
using LPMAPISESSION = IMAPISession *;

// ---------------------------------------------------------------------------------
// Exchange store management and modify tables

struct IExchangeManageStore : public IUnknown {
  // Opening another mailbox takes two steps: CreateStoreEntryID builds an entry ID from the two
  // names, and IMAPISession::OpenMsgStore opens it.
  PLIM_INTERFACE(IExchangeManageStore, IUnknown, IID_IExchangeManageStore)
  STDMETHOD(CreateStoreEntryID)
  (LPSTR lpszMsgStoreDN, LPSTR lpszMailboxDN, ULONG ulFlags, ULONG *lpcbEntryID,
   LPENTRYID *lppEntryID) = 0;
  // With a message key size of zero, the result is the folder's entry ID.
  STDMETHOD(EntryIDFromSourceKey)
  (ULONG cFolderKeySize, BYTE *lpFolderSourceKey, ULONG cMessageKeySize, BYTE *lpMessageSourceKey,
   ULONG *lpcbEntryID, LPENTRYID *lppEntryID) = 0;
  STDMETHOD(GetRights)
  (ULONG cbUserEntryID, LPENTRYID lpUserEntryID, ULONG cbEntryID, LPENTRYID lpEntryID,
   ULONG *lpulRights) = 0;
  // The flags come last here, unlike the other table getters in these interfaces.
  STDMETHOD(GetMailboxTable)(LPSTR lpszServerName, LPMAPITABLE *lppTable, ULONG ulFlags) = 0;
  STDMETHOD(GetPublicFolderTable)(LPSTR lpszServerName, LPMAPITABLE *lppTable, ULONG ulFlags) = 0;
};
using LPEXCHANGEMANAGESTORE = IExchangeManageStore *;

// Flags of CreateStoreEntryID.
#define OPENSTORE_USE_ADMIN_PRIVILEGE 0x00000001u
#define OPENSTORE_PUBLIC 0x00000002u
#define OPENSTORE_HOME_LOGON 0x00000004u
// The values are single bits and can be combined; with OPENSTORE_USE_ADMIN_PRIVILEGE this gives
// 0x9.
#define OPENSTORE_TAKE_OWNERSHIP 0x00000008u
#define OPENSTORE_OVERRIDE_HOME_MDB 0x00000010u
#define OPENSTORE_TRANSPORT 0x00000020u
#define OPENSTORE_REMOTE_TRANSPORT 0x00000040u

// Flags of GetPublicFolderTable.
#define MDB_IPM 0x00000001u
// The value is 0x10 and not the next bit after MDB_IPM; asking for both gives 0x11.
#define MDB_NON_IPM 0x00000010u

// Usually obtained through OpenProperty on a folder, for its permissions or its rules. Reading
// goes through an ordinary table from GetTable, while changes go only through ModifyTable.
struct IExchangeModifyTable : public IUnknown {
  PLIM_INTERFACE(IExchangeModifyTable, IUnknown, IID_IExchangeModifyTable)
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR *lppMAPIError) = 0;
  STDMETHOD(GetTable)(ULONG ulFlags, LPMAPITABLE *lppTable) = 0;
  // Each row carries its own add, modify or remove flag. The call's flags can instead ask for the
  // whole table to be replaced, which drops rows missing from the list.
  STDMETHOD(ModifyTable)(ULONG ulFlags, LPROWLIST lpMods) = 0;
};
using LPEXCHANGEMODIFYTABLE = IExchangeModifyTable *;
