// platform/directory/metabase_adsi.h - ADSI over the IIS metabase: ADsGetObject, IADs, IADsContainer
//
// The metabase of machine M is reached by "IIS://M/Path/Below" paths; "\" and "/" are
// both separators ("IIS:\\M\SmtpSvc\1\Node" names the same node), and names match
// without regard to case. M is this computer (its name, "localhost" or ".") or a machine
// of the network map. Every node answers IADs and IADsContainer.
//   IADs::Get reads the property cache, filled from the store at the first Get (or by
//   GetInfo); Put changes the cache only; SetInfo writes the changed properties. A node
//   made by IADsContainer::Create exists only in its object until its SetInfo stores it
//   with its properties in one step.
//   IADsContainer::Create fails at once when the name is taken; Delete removes a node
//   with everything below it; GetObject binds a child; enumeration lists the children
//   in creation order. A class given to Delete or GetObject must match the node's.
// Properties are strings (VT_BSTR), numbers (VT_I4, and what converts to it) and
// booleans (VT_BOOL); other values fail with E_ADS_CANT_CONVERT_DATATYPE.
//
// A writer that saves several nodes at once opens a MetabaseTransaction: until it is
// committed, the calling thread's writes to that machine's metabase join it, and other
// threads and processes see none of them; then all at once.
// Beneath: the node store of metabase_store_impl.h (SQLite, one file per machine root).
// Failures: HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) 0x80070003 for a missing node (at
//   ADsGetObject, GetObject, Delete, GetInfo, and SetInfo of a node deleted meanwhile);
//   E_ADS_PROPERTY_NOT_FOUND 0x8000500D for a property the node does not have;
//   HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) 0x800700B7 for Create of a name that is taken
//   (and for SetInfo of a new node whose name was taken meanwhile); E_ADS_BAD_PATHNAME for
//   a path of another provider, an empty name in the middle of a path, or a name holding
//   a separator; HRESULT_FROM_WIN32(ERROR_BAD_NETPATH) for an unknown machine;
//   E_ADS_OBJECT_UNBOUND for GetInfo or Create on a node not yet stored; the store's
//   failures (busy, disk full, access) as mapped HRESULTs.
// Security: paths and names come from settings and from callers; they select rows
//   through parameterised statements only, and a name cannot hold a separator.
#pragma once

#include "platform/base/result.h"
#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"

#include <memory>
#include <string>
#include <string_view>

DEFINE_GUID(IID_IADs, 0xFD8256D0, 0xFD15, 0x11CE, 0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53);
DEFINE_GUID(IID_IADsContainer, 0x001677D0, 0xFD16, 0x11CE, 0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E,
            0x75, 0x53);
DEFINE_GUID(IID_IEnumVARIANT, 0x00020404, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);

#define E_ADS_BAD_PATHNAME (static_cast<HRESULT>(0x80005000L))
#define E_ADS_UNKNOWN_OBJECT (static_cast<HRESULT>(0x80005004L))
#define E_ADS_PROPERTY_NOT_SUPPORTED (static_cast<HRESULT>(0x80005006L))
#define E_ADS_BAD_PARAMETER (static_cast<HRESULT>(0x80005008L))
#define E_ADS_OBJECT_UNBOUND (static_cast<HRESULT>(0x80005009L))
#define E_ADS_CANT_CONVERT_DATATYPE (static_cast<HRESULT>(0x8000500CL))
#define E_ADS_PROPERTY_NOT_FOUND (static_cast<HRESULT>(0x8000500DL))

// The enumerator of a container's children (each a VT_DISPATCH of the child's IADs).
struct IEnumVARIANT : public IUnknown {
  PLIM_INTERFACE(IEnumVARIANT, IUnknown, IID_IEnumVARIANT)
  // S_FALSE when fewer than `count` were left.
  STDMETHOD(Next)(ULONG count, VARIANT* items, ULONG* fetched) = 0;
  STDMETHOD(Skip)(ULONG count) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumVARIANT** copy) = 0;
};

struct IADs : public IDispatch {
  PLIM_INTERFACE(IADs, IDispatch, IID_IADs)
  STDMETHOD(get_Name)(BSTR* name) = 0;
  STDMETHOD(get_Class)(BSTR* className) = 0;
  STDMETHOD(get_ADsPath)(BSTR* path) = 0;
  STDMETHOD(get_Parent)(BSTR* parentPath) = 0;
  STDMETHOD(GetInfo)() = 0;
  STDMETHOD(SetInfo)() = 0;
  STDMETHOD(Get)(BSTR name, VARIANT* value) = 0;
  STDMETHOD(Put)(BSTR name, VARIANT value) = 0;
};

struct IADsContainer : public IDispatch {
  PLIM_INTERFACE(IADsContainer, IDispatch, IID_IADsContainer)
  STDMETHOD(get_Count)(LONG* count) = 0;
  STDMETHOD(get__NewEnum)(IUnknown** enumerator) = 0;
  STDMETHOD(GetObject)(BSTR className, BSTR relativeName, IDispatch** object) = 0;
  STDMETHOD(Create)(BSTR className, BSTR relativeName, IDispatch** object) = 0;
  STDMETHOD(Delete)(BSTR className, BSTR relativeName) = 0;
};

HRESULT ADsGetObject(LPCWSTR path, REFIID riid, void** object);
HRESULT ADsBuildEnumerator(IADsContainer* container, IEnumVARIANT** enumerator);
// Up to `count` items; S_FALSE when the enumeration ended first.
HRESULT ADsEnumerateNext(IEnumVARIANT* enumerator, ULONG count, VARIANT* items, ULONG* fetched);
HRESULT ADsFreeEnumerator(IEnumVARIANT* enumerator);

namespace platform::directory {

// The folder below a machine root that holds the metabase's files.
inline constexpr const char* kMetabaseFolder = "metabase";

// The class names of the nodes that exist without being created: the machine itself.
inline constexpr const char* kMachineNodeClass = "IIsComputer";

// A number that moves whenever anything in the metabase of `machineName` ("" for this
// computer) changes, by this process or another, so that a reader can keep what it read
// until it moves. Inside a MetabaseTransaction of the calling thread it is that
// transaction's (its own writes move it). Costs one cheap query of the store, takes
// the store's lock. ERROR_BAD_NETPATH for an unknown machine; the store's failures.
HRESULT metabaseChangeCount(std::string_view machineName, ULONGLONG* count);

class MetabaseTransaction {
public:
  MetabaseTransaction() = default;
  MetabaseTransaction(MetabaseTransaction&& other) noexcept;
  MetabaseTransaction& operator=(MetabaseTransaction&& other) noexcept;
  MetabaseTransaction(const MetabaseTransaction&) = delete;
  MetabaseTransaction& operator=(const MetabaseTransaction&) = delete;
  // Rolls back unless committed.
  ~MetabaseTransaction();

  // Starts one on the metabase of `machine` (empty: this computer) for the calling
  // thread. Blocks while another writer holds the metabase (up to the store's busy
  // time-out). E_UNEXPECTED when the thread already has one on that machine.
  static Result<MetabaseTransaction> begin(std::string_view machine = {});
  // Makes every write of the transaction visible at once.
  Result<void> commit();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace platform::directory
