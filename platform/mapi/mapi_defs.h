// platform/mapi/mapi_defs.h - MAPI's data types: property tags and values, rows, restrictions
//
// The records every MAPI call passes, with Windows' layout and names: property tags
// (type in the low 16 bits, identifier in the high 16), SPropValue with its value union,
// tag arrays, rows and row sets, problem arrays, address lists, entry ids and entry
// lists, named-property names, sort orders and the restriction tree, and the flag
// values the calls take. Variable-length records end in a one-element array as on
// Windows; the Sized* macros declare fixed-size forms and the Cb* macros give the bytes
// to allocate for n elements.
// Strings are the 8-bit (non-UNICODE) forms unless a call says otherwise: LPTSTR is
// LPSTR, PT_TSTRING is PT_STRING8; MAPI_UNICODE asks for the wide forms where offered.
#pragma once

#include "platform/base/time.h"
#include "platform/base/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

#include <cstddef>

using LPTSTR = LPSTR;
using LPCTSTR = LPCSTR;
using LPCIID = const IID *;

// ---------------------------------------------------------------------------------
// Property types and tags

#define PROP_TYPE_MASK 0x0000FFFFu
// The MV_FLAG and MV_INSTANCE bits lie inside the mask, so they stay in the result: a tag of type
// PT_MV_LONG gives 0x1003, which does not compare equal to PT_LONG.
#define PROP_TYPE(tag) (static_cast<ULONG>(tag) & PROP_TYPE_MASK)
// The cast comes before the shift so that the shift is unsigned and an identifier of 0x8000 or
// above comes out as a small positive number. 0x3001001E gives 0x3001.
#define PROP_ID(tag) (static_cast<ULONG>(tag) >> 16)
// The type is not masked, so a value wider than 16 bits would spill into the identifier. Type
// PT_LONG with identifier 0x0E07 gives 0x0E070003.
#define PROP_TAG(type, id) ((static_cast<ULONG>(id) << 16) | static_cast<ULONG>(type))
// The old type has to be cleared before the new one goes in. Without the mask, changing PT_STRING8
// (0x001E) to PT_LONG (0x0003) would give 0x001F, which is PT_UNICODE.
#define CHANGE_PROP_TYPE(tag, type) ((0xFFFF0000u & static_cast<ULONG>(tag)) | static_cast<ULONG>(type))
#define PROP_ID_NULL 0
#define PROP_ID_INVALID 0xFFFF
// Works out to 0x00000001, not zero, because PT_NULL is 1.
#define PR_NULL PROP_TAG(PT_NULL, PROP_ID_NULL)

#define PT_UNSPECIFIED 0x0000u
#define PT_NULL 0x0001u
#define PT_I2 0x0002u
#define PT_LONG 0x0003u
#define PT_R4 0x0004u
#define PT_DOUBLE 0x0005u
#define PT_CURRENCY 0x0006u
#define PT_APPTIME 0x0007u
#define PT_ERROR 0x000Au
#define PT_BOOLEAN 0x000Bu
#define PT_OBJECT 0x000Du
#define PT_I8 0x0014u
#define PT_STRING8 0x001Eu
#define PT_UNICODE 0x001Fu
#define PT_SYSTIME 0x0040u
#define PT_CLSID 0x0048u
#define PT_BINARY 0x0102u

// These are second names for the same numbers, so a switch with cases for both PT_I2 and PT_SHORT
// does not compile.
#define PT_SHORT PT_I2
#define PT_I4 PT_LONG
#define PT_FLOAT PT_R4
#define PT_R8 PT_DOUBLE
#define PT_LONGLONG PT_I8
#define PT_TSTRING PT_STRING8

// No single-valued type above uses bit 0x1000 or 0x2000, so either can be added with OR and masked
// off again to get the element type back: 0x1003 without MV_FLAG is PT_LONG.
#define MV_FLAG 0x1000u
#define MV_INSTANCE 0x2000u
#define MVI_FLAG (MV_FLAG | MV_INSTANCE)
// Sets both bits (0x3000) and leaves the identifier alone: 0x80010003 becomes 0x80013003. In MAPI
// tables this asks for one row per value of the property.
#define MVI_PROP(tag) (static_cast<ULONG>(tag) | MVI_FLAG)

#define PT_MV_I2 (MV_FLAG | PT_I2)
#define PT_MV_LONG (MV_FLAG | PT_LONG)
#define PT_MV_R4 (MV_FLAG | PT_R4)
#define PT_MV_DOUBLE (MV_FLAG | PT_DOUBLE)
#define PT_MV_CURRENCY (MV_FLAG | PT_CURRENCY)
#define PT_MV_APPTIME (MV_FLAG | PT_APPTIME)
#define PT_MV_SYSTIME (MV_FLAG | PT_SYSTIME)
#define PT_MV_STRING8 (MV_FLAG | PT_STRING8)
#define PT_MV_BINARY (MV_FLAG | PT_BINARY)
#define PT_MV_UNICODE (MV_FLAG | PT_UNICODE)
#define PT_MV_CLSID (MV_FLAG | PT_CLSID)
#define PT_MV_I8 (MV_FLAG | PT_I8)
#define PT_MV_TSTRING PT_MV_STRING8

// ---------------------------------------------------------------------------------
// Property values

struct SBinary {
  // A byte count with a bare pointer. Copying the struct copies only the pointer, so both copies
  // then refer to the same bytes and a deep copy has to duplicate them separately.
  ULONG cb;
  LPBYTE lpb;
};
using LPSBinary = SBinary *;

// This and the array structs that follow share one shape, a count and then a pointer to that many
// contiguous elements. None of them owns or frees its elements.
struct SShortArray {
  ULONG cValues;
  short *lpi;
};
struct SLongArray {
  ULONG cValues;
  LONG *lpl;
};
struct SRealArray {
  ULONG cValues;
  float *lpflt;
};
struct SDoubleArray {
  ULONG cValues;
  double *lpdbl;
};
struct SCurrencyArray {
  ULONG cValues;
  CURRENCY *lpcur;
};
struct SAppTimeArray {
  ULONG cValues;
  double *lpat;
};
struct SDateTimeArray {
  ULONG cValues;
  FILETIME *lpft;
};
// Two levels of pointers: lpbin leads to the SBinary records, and each record leads to its own
// bytes. A deep copy must follow both. As ENTRYLIST, each element is one entry id.
struct SBinaryArray {
  ULONG cValues;
  SBinary *lpbin;
};
using ENTRYLIST = SBinaryArray;
using LPENTRYLIST = ENTRYLIST *;
// The elements are pointers to strings, so the count gives the number of strings and says nothing
// of their lengths.
struct SLPSTRArray {
  ULONG cValues;
  LPSTR *lppszA;
};
struct SWStringArray {
  ULONG cValues;
  LPWSTR *lppszW;
};
struct SGuidArray {
  ULONG cValues;
  GUID *lpguid;
};
struct SLargeIntegerArray {
  ULONG cValues;
  LARGE_INTEGER *lpli;
};

// Nothing in the union records which member is live. The type half of the tag beside it in
// SPropValue decides, so a reader must switch on PROP_TYPE first; the wrong member reinterprets
// the bytes, possibly as a pointer.
union __UPV {
  short i;
  LONG l;
  ULONG ul;
  float flt;
  double dbl;
  unsigned short b;
  CURRENCY cur;
  double at;
  FILETIME ft;
  LPSTR lpszA;
  SBinary bin;
  LPWSTR lpszW;
  LPGUID lpguid;
  LARGE_INTEGER li;
  SShortArray MVi;
  SLongArray MVl;
  SRealArray MVflt;
  SDoubleArray MVdbl;
  SCurrencyArray MVcur;
  SAppTimeArray MVat;
  SDateTimeArray MVft;
  SBinaryArray MVbin;
  SLPSTRArray MVszA;
  SWStringArray MVszW;
  SGuidArray MVguid;
  SLargeIntegerArray MVli;
  // Live when the tag's type is PT_ERROR. MAPI reports a property it could not return this way, in
  // that property's own slot, so callers check the type of each value even after a successful
  // call.
  SCODE err;
  LONG x;
};

struct SPropValue {
  ULONG ulPropTag;
  // Places the union at offset 8, where its doubles and pointers need to be. With 8-byte pointers
  // the union takes 16 bytes and the whole record 24.
  ULONG dwAlignPad;
  union __UPV Value;
};
using LPSPropValue = SPropValue *;

// ---------------------------------------------------------------------------------
// Tag arrays, problems, rows

struct SPropTagArray {
  ULONG cValues;
  // The declared bound of 1 only marks where the tags begin. Entries past index 0 exist only if
  // the block was allocated for them, and sizeof counts just one.
  ULONG aulPropTag[1];
};
using LPSPropTagArray = SPropTagArray *;

// Measures from the start of the tail, so the declared element is not counted twice: three tags
// need 4 + 3 * 4 = 16 bytes, and none need 4.
#define CbNewSPropTagArray(n) (offsetof(SPropTagArray, aulPropTag) + (n) * sizeof(ULONG))
// Reads the count out of the array itself, so p must be non-null and cValues already set. It suits
// copying an existing array, not sizing a new one.
#define CbSPropTagArray(p) CbNewSPropTagArray((p)->cValues)
// Declares a struct type and a variable of it together. The name is pasted into the type's tag so
// that several can stand in one scope. n must be a compile-time constant, and the variable needs a
// cast to LPSPropTagArray before a call will take it.
#define SizedSPropTagArray(n, name)                                                                \
  struct _SPropTagArray_##name {                                                                   \
    ULONG cValues;                                                                                 \
    ULONG aulPropTag[n];                                                                           \
  } name

// One property that failed inside a call that otherwise succeeded. ulIndex is its position in the
// array the caller passed, which tells repeated tags apart.
struct SPropProblem {
  ULONG ulIndex;
  ULONG ulPropTag;
  SCODE scode;
};
struct SPropProblemArray {
  ULONG cProblem;
  SPropProblem aProblem[1];
};
using LPSPropProblemArray = SPropProblemArray *;
// Each problem is three 4-byte fields, so two of them need 4 + 2 * 12 = 28 bytes.
#define CbNewSPropProblemArray(n)                                                                  \
  (offsetof(SPropProblemArray, aProblem) + (n) * sizeof(SPropProblem))

// The leading pad gives this the same layout as ADRENTRY, with the count at offset 4 and the
// pointer at 8, which is what lets MAPI code treat address lists and row sets alike. Changing one
// means changing the other.
struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  LPSPropValue lpProps;
};
using LPSRow = SRow *;

struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};
using LPSRowSet = SRowSet *;
// With 8-byte pointers aRow starts at offset 8, not 4, and offsetof takes in that gap: ten rows
// need 8 + 10 * 16 = 168 bytes. The property values that lpProps points to are not included.
#define CbNewSRowSet(n) (offsetof(SRowSet, aRow) + (n) * sizeof(SRow))

// Must keep the field order and sizes of SRow.
struct ADRENTRY {
  ULONG ulReserved1;
  ULONG cValues;
  LPSPropValue rgPropVals;
};
using LPADRENTRY = ADRENTRY *;
struct ADRLIST {
  ULONG cEntries;
  ADRENTRY aEntries[1];
};
using LPADRLIST = ADRLIST *;
#define CbNewADRLIST(n) (offsetof(ADRLIST, aEntries) + (n) * sizeof(ADRENTRY))

// Rows given to IExchangeModifyTable::ModifyTable.
struct ROWENTRY {
  // Takes one of the ROW_ values below and fills the slot that is padding in SRow.
  ULONG ulRowFlags;
  ULONG cValues;
  LPSPropValue rgPropVals;
};
using LPROWENTRY = ROWENTRY *;
struct ROWLIST {
  ULONG cEntries;
  ROWENTRY aEntries[1];
};
using LPROWLIST = ROWLIST *;
#define CbNewROWLIST(n) (offsetof(ROWLIST, aEntries) + (n) * sizeof(ROWENTRY))
#define ROW_ADD 0x00000001u
#define ROW_MODIFY 0x00000002u
#define ROW_REMOVE 0x00000004u
// Equals 5, so a plain test for the ROW_ADD or ROW_REMOVE bit also succeeds on it. Compare for
// ROW_EMPTY first.
#define ROW_EMPTY (ROW_ADD | ROW_REMOVE)
// Has the same value as ROW_ADD but goes in the flags of the ModifyTable call, not in a row's
// ulRowFlags.
#define ROWLIST_REPLACE 0x00000001u

// ---------------------------------------------------------------------------------
// Entry ids, UIDs, named properties, errors

struct ENTRYID {
  BYTE abFlags[4];
  BYTE ab[1];
};
using LPENTRYID = ENTRYID *;
// The argument counts only the bytes after the four flag bytes: 16 bytes of provider data need 4 +
// 16 = 20. Passing a full entry id length would add the flags twice.
#define CbNewENTRYID(cb) (offsetof(ENTRYID, ab) + (cb))

struct MAPIUID {
  BYTE ab[16];
};
using LPMAPIUID = MAPIUID *;

#define MNID_ID 0u
#define MNID_STRING 1u
struct MAPINAMEID {
  LPGUID lpguid;
  // Selects the union member: lID for MNID_ID, lpwstrName for MNID_STRING. The name is wide text
  // even though LPTSTR is 8-bit here.
  ULONG ulKind;
  union {
    LONG lID;
    LPWSTR lpwstrName;
  } Kind;
};
using LPMAPINAMEID = MAPINAMEID *;

#define MAPI_ERROR_VERSION 0x00000000u
struct MAPIERROR {
  ULONG ulVersion;
  LPTSTR lpszError;
  LPTSTR lpszComponent;
  ULONG ulLowLevelError;
  ULONG ulContext;
};
using LPMAPIERROR = MAPIERROR *;

// ---------------------------------------------------------------------------------
// Sort orders

#define TABLE_SORT_ASCEND 0x00000000u
#define TABLE_SORT_DESCEND 0x00000001u
#define TABLE_SORT_COMBINE 0x00000002u

struct SSortOrder {
  ULONG ulPropTag;
  ULONG ulOrder;
};
// The sort keys come in order of significance. The first cCategories of them are grouping columns
// and the first cExpanded of those start expanded, so cExpanded <= cCategories <= cSorts must
// hold.
struct SSortOrderSet {
  ULONG cSorts;
  ULONG cCategories;
  ULONG cExpanded;
  SSortOrder aSort[1];
};
using LPSSortOrderSet = SSortOrderSet *;
// Three counts and then 8 bytes a key: two keys need 12 + 2 * 8 = 28 bytes.
#define CbNewSSortOrderSet(n) (offsetof(SSortOrderSet, aSort) + (n) * sizeof(SSortOrder))
#define SizedSSortOrderSet(n, name)                                                                \
  struct _SSortOrderSet_##name {                                                                   \
    ULONG cSorts;                                                                                  \
    ULONG cCategories;                                                                             \
    ULONG cExpanded;                                                                               \
    SSortOrder aSort[n];                                                                           \
  } name

// ---------------------------------------------------------------------------------
// Restrictions

#define RES_AND 0x00000000u
#define RES_OR 0x00000001u
#define RES_NOT 0x00000002u
#define RES_CONTENT 0x00000003u
#define RES_PROPERTY 0x00000004u
#define RES_COMPAREPROPS 0x00000005u
#define RES_BITMASK 0x00000006u
#define RES_SIZE 0x00000007u
#define RES_EXIST 0x00000008u
#define RES_SUBRESTRICTION 0x00000009u
#define RES_COMMENT 0x0000000Au

#define RELOP_LT 0u
#define RELOP_LE 1u
#define RELOP_GT 2u
#define RELOP_GE 3u
#define RELOP_EQ 4u
#define RELOP_NE 5u
#define RELOP_RE 6u

#define BMR_EQZ 0u
#define BMR_NEZ 1u

// The low 16 bits pick one way of matching and the high bits add options with OR, so a prefix
// match ignoring case is 0x00010002. Being zero, FL_FULLSTRING cannot be found with a bit test;
// mask the low half and compare.
#define FL_FULLSTRING 0x00000000u
#define FL_SUBSTRING 0x00000001u
#define FL_PREFIX 0x00000002u
#define FL_IGNORECASE 0x00010000u
#define FL_IGNORENONSPACE 0x00020000u
#define FL_LOOSE 0x00040000u

// Declared ahead because the node structs below point to SRestriction, while SRestriction holds
// those structs by value and so can only be completed after them.
struct SRestriction;
using LPSRestriction = SRestriction *;

// lpRes points to cRes restrictions laid out one after another, not to an array of pointers.
struct SAndRestriction {
  ULONG cRes;
  LPSRestriction lpRes;
};
struct SOrRestriction {
  ULONG cRes;
  LPSRestriction lpRes;
};
// Takes exactly one child, so the slot that holds the count in the AND and OR nodes is only
// reserved here.
struct SNotRestriction {
  ULONG ulReserved;
  LPSRestriction lpRes;
};
// ulPropTag names the property to search and lpProp carries the text to look for. ulFuzzyLevel is
// built from the FL_ values.
struct SContentRestriction {
  ULONG ulFuzzyLevel;
  ULONG ulPropTag;
  LPSPropValue lpProp;
};
// The property is ANDed with ulMask and the result tested against zero. On PR_MESSAGE_FLAGS, mask
// MSGFLAG_READ with BMR_EQZ selects the unread messages.
struct SBitMaskRestriction {
  ULONG relBMR;
  ULONG ulPropTag;
  ULONG ulMask;
};
// The stored property is the left operand and lpProp's value the right, so RELOP_GT means stored
// value > given value.
struct SPropertyRestriction {
  ULONG relop;
  ULONG ulPropTag;
  LPSPropValue lpProp;
};
struct SComparePropsRestriction {
  ULONG relop;
  ULONG ulPropTag1;
  ULONG ulPropTag2;
};
struct SSizeRestriction {
  ULONG relop;
  ULONG ulPropTag;
  ULONG cb;
};
struct SExistRestriction {
  ULONG ulReserved1;
  ULONG ulPropTag;
  ULONG ulReserved2;
};
struct SSubRestriction {
  ULONG ulSubObject;
  LPSRestriction lpRes;
};
struct SCommentRestriction {
  ULONG cValues;
  LPSRestriction lpRes;
  LPSPropValue lpProp;
};

// One node of the tree. rt holds a RES_ value and is the only sign of which union member is live,
// so code walking the tree must switch on it before following a child pointer.
struct SRestriction {
  ULONG rt;
  union {
    SComparePropsRestriction resCompareProps;
    SAndRestriction resAnd;
    SOrRestriction resOr;
    SNotRestriction resNot;
    SContentRestriction resContent;
    SPropertyRestriction resProperty;
    SBitMaskRestriction resBitMask;
    SSizeRestriction resSize;
    SExistRestriction resExist;
    SSubRestriction resSub;
    SCommentRestriction resComment;
  } res;
};

// ---------------------------------------------------------------------------------
// Object types, access, flags

#define MAPI_STORE 0x00000001u
#define MAPI_ADDRBOOK 0x00000002u
#define MAPI_FOLDER 0x00000003u
#define MAPI_ABCONT 0x00000004u
#define MAPI_MESSAGE 0x00000005u
#define MAPI_MAILUSER 0x00000006u
#define MAPI_ATTACH 0x00000007u
#define MAPI_DISTLIST 0x00000008u
#define MAPI_PROFSECT 0x00000009u
#define MAPI_STATUS 0x0000000Au
#define MAPI_SESSION 0x0000000Bu
#define MAPI_FORMINFO 0x0000000Cu

// Display types of address-book entries (PR_DISPLAY_TYPE).
#define DT_MAILUSER 0x00000000u
#define DT_DISTLIST 0x00000001u
#define DT_FORUM 0x00000002u
#define DT_AGENT 0x00000003u
#define DT_ORGANIZATION 0x00000004u
#define DT_PRIVATE_DISTLIST 0x00000005u
#define DT_REMOTE_MAILUSER 0x00000006u
#define DT_GLOBAL 0x00020000u
#define DT_NOT_SPECIFIC 0x00050000u

// Common call flags.
#define MAPI_MODIFY 0x00000001u
#define MAPI_ACCESS_MODIFY 0x00000001u
#define MAPI_ACCESS_READ 0x00000002u
#define MAPI_ACCESS_DELETE 0x00000004u
#define MAPI_ACCESS_CREATE_HIERARCHY 0x00000008u
#define MAPI_ACCESS_CREATE_CONTENTS 0x00000010u
#define MAPI_ACCESS_CREATE_ASSOCIATED 0x00000020u
#define MAPI_CREATE 0x00000002u
#define MAPI_BEST_ACCESS 0x00000010u
// Flag values are reused from call to call: 0x00000008 is also MAPI_DIALOG, DEL_MESSAGES and
// DEL_ASSOCIATED. A flag has meaning only for the call it was defined for.
#define MAPI_DEFERRED_ERRORS 0x00000008u
#define MAPI_UNICODE 0x80000000u
#define MAPI_ASSOCIATED 0x00000040u
#define MAPI_DIALOG 0x00000008u
#define MAPI_NO_STRINGS 0x00000001u
#define MAPI_NO_IDS 0x00000002u
#define MAPI_MOVE 0x00000001u
#define MAPI_NOREPLACE 0x00000002u
#define MAPI_DECLINE_OK 0x00000004u
#define SHOW_SOFT_DELETES 0x00000002u
#define MESSAGE_MOVE 0x00000001u
#define MESSAGE_DIALOG 0x00000002u
#define FOLDER_MOVE 0x00000001u
#define FOLDER_DIALOG 0x00000002u
#define COPY_SUBFOLDERS 0x00000010u
#define OPEN_IF_EXISTS 0x00000001u
#define DEL_MESSAGES 0x00000008u
#define DEL_FOLDERS 0x00000004u
#define DEL_ASSOCIATED 0x00000008u
#define DELETE_HARD_DELETE 0x00000010u
#define FORCE_DELETE 0x00000004u

// SaveChanges.
#define KEEP_OPEN_READONLY 0x00000001u
#define KEEP_OPEN_READWRITE 0x00000002u
#define FORCE_SAVE 0x00000004u
#define MAPI_DEFERRED_ERRORS_SAVE MAPI_DEFERRED_ERRORS

// Folder types (PR_FOLDER_TYPE, CreateFolder).
#define FOLDER_ROOT 0x00000000u
#define FOLDER_GENERIC 0x00000001u
#define FOLDER_SEARCH 0x00000002u

// Message flags (PR_MESSAGE_FLAGS).
#define MSGFLAG_READ 0x00000001u
#define MSGFLAG_UNMODIFIED 0x00000002u
#define MSGFLAG_SUBMIT 0x00000004u
#define MSGFLAG_UNSENT 0x00000008u
#define MSGFLAG_HASATTACH 0x00000010u
#define MSGFLAG_FROMME 0x00000020u
#define MSGFLAG_ASSOCIATED 0x00000040u
#define MSGFLAG_RESEND 0x00000080u
#define MSGFLAG_RN_PENDING 0x00000100u
#define MSGFLAG_NRN_PENDING 0x00000200u

// SetReadFlag / SetReadFlags.
#define MAPI_DEFERRED_ERRORS_READ MAPI_DEFERRED_ERRORS
#define SUPPRESS_RECEIPT 0x00000001u
#define CLEAR_READ_FLAG 0x00000004u
#define GENERATE_RECEIPT_ONLY 0x00000010u
#define CLEAR_RN_PENDING 0x00000020u
#define CLEAR_NRN_PENDING 0x00000040u

// Submission.
#define FORCE_SUBMIT 0x00000001u

// Recipients.
#define MAPI_ORIG 0u
// Recipient types are numbers, not bits: MAPI_BCC (3) contains the bits of both MAPI_TO and
// MAPI_CC. MAPI_P1 and MAPI_SUBMITTED are bits added on top, as in 0x80000001, so mask them off
// before comparing.
#define MAPI_TO 1u
#define MAPI_CC 2u
#define MAPI_BCC 3u
#define MAPI_P1 0x10000000u
#define MAPI_SUBMITTED 0x80000000u
#define MODRECIP_ADD 0x00000002u
#define MODRECIP_MODIFY 0x00000004u
#define MODRECIP_REMOVE 0x00000008u

// Attachment methods (PR_ATTACH_METHOD).
#define NO_ATTACHMENT 0x00000000u
#define ATTACH_BY_VALUE 0x00000001u
#define ATTACH_BY_REFERENCE 0x00000002u
#define ATTACH_BY_REF_RESOLVE 0x00000003u
#define ATTACH_BY_REF_ONLY 0x00000004u
#define ATTACH_EMBEDDED_MSG 0x00000005u
#define ATTACH_OLE 0x00000006u

// Store support mask (PR_STORE_SUPPORT_MASK).
#define STORE_ENTRYID_UNIQUE 0x00000001u
#define STORE_READONLY 0x00000002u
#define STORE_SEARCH_OK 0x00000004u
#define STORE_MODIFY_OK 0x00000008u
#define STORE_CREATE_OK 0x00000010u
#define STORE_ATTACH_OK 0x00000020u
#define STORE_OLE_OK 0x00000040u
#define STORE_SUBMIT_OK 0x00000080u
#define STORE_NOTIFY_OK 0x00000100u
#define STORE_MV_PROPS_OK 0x00000200u
#define STORE_CATEGORIZE_OK 0x00000400u
#define STORE_RTF_OK 0x00000800u
#define STORE_RESTRICTION_OK 0x00001000u
#define STORE_SORT_OK 0x00002000u
#define STORE_PUBLIC_FOLDERS 0x00004000u
#define STORE_UNCOMPRESSED_RTF 0x00008000u
#define STORE_HTML_OK 0x00010000u
#define STORE_ANSI_OK 0x00020000u
#define STORE_UNICODE_OK 0x00040000u

// Resource types and status (status table, message service table).
#define MAPI_STORE_PROVIDER 33u
#define MAPI_AB 34u
#define MAPI_AB_PROVIDER 35u
#define MAPI_TRANSPORT_PROVIDER 36u
#define MAPI_SPOOLER 37u
#define MAPI_PROFILE_PROVIDER 38u
#define MAPI_SUBSYSTEM 39u
#define MAPI_HOOK_PROVIDER 40u
#define STATUS_DEFAULT_OUTBOUND 0x00000001u
#define STATUS_DEFAULT_STORE 0x00000002u
#define STATUS_PRIMARY_IDENTITY 0x00000004u
#define STATUS_SIMPLE_STORE 0x00000008u
#define STATUS_XP_PREFER_LAST 0x00000010u
#define STATUS_NO_PRIMARY_IDENTITY 0x00000020u
#define STATUS_NO_DEFAULT_STORE 0x00000040u
#define STATUS_TEMP_SECTION 0x00000080u
#define STATUS_OWN_STORE 0x00000100u
#define STATUS_NEED_IPM_TREE 0x00000800u
#define STATUS_PRIMARY_STORE 0x00001000u
#define STATUS_SECONDARY_STORE 0x00002000u
// This and the next two are status codes and overlap the resource flags above: 0x00000001 is also
// STATUS_DEFAULT_OUTBOUND.
#define STATUS_AVAILABLE 0x00000001u
#define STATUS_OFFLINE 0x00000002u
#define STATUS_FAILURE 0x00000004u

// Tables.
using BOOKMARK = ULONG_PTR;
// The values 0 to 2 are taken by the predefined positions, so a bookmark a table creates must have
// some other value.
#define BOOKMARK_BEGINNING static_cast<BOOKMARK>(0)
#define BOOKMARK_CURRENT static_cast<BOOKMARK>(1)
#define BOOKMARK_END static_cast<BOOKMARK>(2)
#define TBL_ALL_COLUMNS 0x00000001u
#define TBL_LEAF_ROW 1u
#define TBL_EMPTY_CATEGORY 2u
#define TBL_EXPANDED_CATEGORY 3u
#define TBL_COLLAPSED_CATEGORY 4u
#define TBL_NOWAIT 0x00000001u
#define TBL_ASYNC 0x00000001u
#define TBL_BATCH 0x00000002u
#define DIR_BACKWARD 0x00000001u
#define TBL_NOADVANCE 0x00000001u
#define TBLSTAT_COMPLETE 0u
#define TBLTYPE_SNAPSHOT 0u
#define TBLTYPE_KEYSET 1u
#define TBLTYPE_DYNAMIC 2u
#define CONVENIENT_DEPTH 0x00000001u

// Receive folders and message classes.
#define MAPI_DEFAULT_CLASS ""

// Address-book calls.
#define MAPI_AMBIGUOUS 0x00000001u
#define MAPI_RESOLVED 0x00000002u
#define MAPI_UNRESOLVED 0x00000000u
#define MAPI_SEND_NO_RICH_INFO 0x00010000u
#define AB_NO_DIALOG 0x00000001u
#define EMS_AB_ADDRESS_LOOKUP 0x00000001u

// Notification events (Advise is not offered; the masks keep callers compiling).
#define fnevCriticalError 0x00000001u
// Each event is a separate bit, so masks combine with OR: new mail with object created is
// 0x00000006.
#define fnevNewMail 0x00000002u
#define fnevObjectCreated 0x00000004u
#define fnevObjectDeleted 0x00000008u
#define fnevObjectModified 0x00000010u
#define fnevObjectMoved 0x00000020u
#define fnevObjectCopied 0x00000040u
#define fnevSearchComplete 0x00000080u
#define fnevTableModified 0x00000100u
#define fnevStatusObjectModified 0x00000200u
