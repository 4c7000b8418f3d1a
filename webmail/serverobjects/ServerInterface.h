// webmail/serverobjects/ServerInterface.h - IServer, IUpdateStatus, their twins and identifiers
//
// The scripting objects of the web-client server library PnWC_Server (IServer of the
// class Server, IUpdateStatus of UpdateStatus) and of the out-of-process forwarder
// PnWC_ServerApp (IServer2 of Server2, IUpdateStatus2 of UpdateStatus2). Each twin has
// exactly the members of its in-process interface, in the same slots; the members are
// written once (PNWC_ISERVER_MEMBERS) and so are the dispatch tables and the callers'
// proxy classes, as templates over the interface. DISPIDs are the slot numbers.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/rpc.h"

// The class id is what a caller creates, the interface id what it then asks the object for. Both
// are stored outside this code, in the registry and in compiled callers, so a value stays fixed
// once it has been registered.
DEFINE_GUID(CLSID_PnWC_Server, 0x807EDFC9, 0x4AEE, 0x46CD, 0xB6, 0xEF, 0x41, 0x9E, 0xE7, 0x40,
            0x31, 0x07);
// This id stands for one exact order and signature of the members in PNWC_ISERVER_MEMBERS. A
// caller built against it calls by vtable position, so reordering, inserting or retyping a member
// under the same id makes that caller run the wrong function or pass wrong arguments. A changed
// layout needs a new id, here and for IID_IServer2, as both interfaces expand the same macro.
DEFINE_GUID(IID_IServer, 0x83CAB8BA, 0xD5F4, 0x4D18, 0x85, 0xE4, 0xFD, 0x33, 0xA3, 0xA1, 0x1C,
            0x96);
DEFINE_GUID(CLSID_UpdateStatus, 0x22583198, 0x51E3, 0x4D78, 0x90, 0x44, 0xE1, 0x18, 0x48, 0x64,
            0xB9, 0x95);
DEFINE_GUID(IID_IUpdateStatus, 0x909A3550, 0x59F6, 0x4B92, 0xA9, 0x00, 0xC9, 0x9F, 0xF4, 0xD1,
            0x50, 0xCD);
DEFINE_GUID(LIBID_PnWC_Server, 0x2DC9D702, 0xB228, 0x4CE5, 0x93, 0x54, 0xDF, 0x47, 0xAC, 0x4B,
            0xD5, 0x14);

// An AppID is the key under which COM keeps launch and access settings for an out-of-process
// server, so those settings cover the server as a whole and not one class.
DEFINE_GUID(APPID_PnWC_ServerApp, 0x6C6171A3, 0x34F2, 0x428E, 0x97, 0x48, 0x67, 0x3F, 0xF3, 0xCF,
            0x2D, 0xDA);
// The forwarder's class has an id of its own, so its registration can stand beside that of
// CLSID_PnWC_Server on one machine and a caller chooses in process or out of process by the class
// it creates.
DEFINE_GUID(CLSID_Server2, 0x76357211, 0xEEB3, 0x4F02, 0x8B, 0x79, 0xD4, 0xF7, 0x10, 0x9B, 0x38,
            0xCD);
// Although the members match IServer's, the id must differ: a proxy is registered for one
// interface type, and a shared id would leave no way to tell the forwarded interface from the
// in-process one.
DEFINE_GUID(IID_IServer2, 0xEEB315E9, 0x1B80, 0x4311, 0x96, 0x4F, 0xD0, 0x1F, 0x72, 0x5E, 0xE3,
            0xAF);
DEFINE_GUID(CLSID_UpdateStatus2, 0x113D7705, 0xA276, 0x41C8, 0x82, 0x9B, 0xF3, 0x90, 0x93, 0x11,
            0xE5, 0xF5);
DEFINE_GUID(IID_IUpdateStatus2, 0xD40E4B63, 0x2A99, 0x4574, 0xB2, 0x0D, 0xC0, 0xE4, 0x8D, 0x4A,
            0xD4, 0x6B);
DEFINE_GUID(LIBID_PnWC_ServerAppLib, 0x06BA9930, 0x7C8A, 0x4B74, 0x8A, 0xF3, 0x6D, 0x72, 0x1B,
            0x06, 0x31, 0xC2);

// Scripts pass these ProgIDs as text when they create an object, so a changed spelling breaks a
// page only when it runs, not when this code is built.
inline constexpr const char kServerProgId[] = "PnWC_Server.Server";
inline constexpr const char kUpdateStatusProgId[] = "PnWC_Server.UpdateStatus";
inline constexpr const char kServerTypeLibraryHelp[] = "PnWC_Server 1.0 Type Library";
inline constexpr const char kServer2ProgId[] = "PnWC_ServerApp.Server2";
inline constexpr const char kUpdateStatus2ProgId[] = "PnWC_ServerApp.UpdateStatus2";
inline constexpr const char kServerAppTypeLibraryHelp[] = "PnWC_ServerApp 1.0 Type Library";

// The order here is the vtable order. IDispatch takes the first seven entries (three of them
// IUnknown's), so get_PnConfig, slot 1, is entry 7 counted from zero and AppendFormData, slot 20,
// is entry 26. A new member belongs at the end and must also be added to PNWC_ISERVER_OVERRIDES,
// kServerMembersOf and ServerProxyOf. Put no line comment inside the macro: the trailing backslash
// would carry it over the members that follow.
#define PNWC_ISERVER_MEMBERS                                                                       \
  STDMETHOD(get_PnConfig)(BSTR * config) = 0;                                                      \
  STDMETHOD(get_OriginalName)(BSTR filename, BSTR * original_name) = 0;                            \
  STDMETHOD(WriteBinaryToFile)(BSTR filename, VARIANT data, LONG start, LONG length) = 0;          \
  STDMETHOD(get_DetermineSmartMode)(VARIANT session_object, VARIANT msg_object, BSTR * mode) = 0;  \
  STDMETHOD(get_ApplyCompressionMode)                                                              \
  (BSTR filepath, BSTR original_name, LONG orig_size, BSTR current_mode, BSTR required_mode,       \
   BSTR * name) = 0;                                                                               \
  STDMETHOD(get_Debug)(LONG arg, BSTR * text) = 0;                                                 \
  STDMETHOD(get_Version)(BSTR * version) = 0;                                                      \
  STDMETHOD(get_TempDirectory)(BSTR * folder) = 0;                                                 \
  STDMETHOD(Initialise)(VARIANT_BOOL trace, VARIANT_BOOL using_service) = 0;                       \
  STDMETHOD(get_IsConfigValid)(LONG * valid) = 0;                                                  \
  STDMETHOD(get_GetSmartFromAddr)(BSTR compmode, BSTR addrtype, BSTR addr, BSTR * mode) = 0;       \
  STDMETHOD(get_GetDetails)(LONG arg, BSTR * text) = 0;                                            \
  STDMETHOD(get_GetPnOWAServer)(BSTR * server) = 0;                                                \
  STDMETHOD(get_GetConfigServer)(BSTR * server) = 0;                                               \
  STDMETHOD(get_GetStringWidth)(BSTR str, LONG * width) = 0;                                       \
  STDMETHOD(trace)(BSTR str) = 0;                                                                  \
  STDMETHOD(get_EncodeStringForDisplay)(BSTR str, BSTR * encoded) = 0;                             \
  STDMETHOD(get_EncodeStringForURL)(BSTR str, BSTR * encoded) = 0;                                 \
  STDMETHOD(get_InStrB)(LONG start, VARIANT data, VARIANT to_find, LONG * position) = 0;           \
  STDMETHOD(AppendFormData)(VARIANT data, VARIANT new_data) = 0;

// The members as an implementing class declares them.
#define PNWC_ISERVER_OVERRIDES                                                                     \
  STDMETHODIMP get_PnConfig(BSTR *config) override;                                                \
  STDMETHODIMP get_OriginalName(BSTR filename, BSTR *original_name) override;                      \
  STDMETHODIMP WriteBinaryToFile(BSTR filename, VARIANT data, LONG start, LONG length) override;   \
  STDMETHODIMP get_DetermineSmartMode(VARIANT session_object, VARIANT msg_object, BSTR *mode)      \
      override;                                                                                    \
  STDMETHODIMP get_ApplyCompressionMode(BSTR filepath, BSTR original_name, LONG orig_size,         \
                                        BSTR current_mode, BSTR required_mode, BSTR *name)         \
      override;                                                                                    \
  STDMETHODIMP get_Debug(LONG arg, BSTR *text) override;                                           \
  STDMETHODIMP get_Version(BSTR *version) override;                                                \
  STDMETHODIMP get_TempDirectory(BSTR *folder) override;                                           \
  STDMETHODIMP Initialise(VARIANT_BOOL trace, VARIANT_BOOL using_service) override;                \
  STDMETHODIMP get_IsConfigValid(LONG *valid) override;                                            \
  STDMETHODIMP get_GetSmartFromAddr(BSTR compmode, BSTR addrtype, BSTR addr, BSTR *mode) override; \
  STDMETHODIMP get_GetDetails(LONG arg, BSTR *text) override;                                      \
  STDMETHODIMP get_GetPnOWAServer(BSTR *server) override;                                          \
  STDMETHODIMP get_GetConfigServer(BSTR *server) override;                                         \
  STDMETHODIMP get_GetStringWidth(BSTR str, LONG *width) override;                                 \
  STDMETHODIMP trace(BSTR str) override;                                                           \
  STDMETHODIMP get_EncodeStringForDisplay(BSTR str, BSTR *encoded) override;                       \
  STDMETHODIMP get_EncodeStringForURL(BSTR str, BSTR *encoded) override;                           \
  STDMETHODIMP get_InStrB(LONG start, VARIANT data, VARIANT to_find, LONG *position) override;     \
  STDMETHODIMP AppendFormData(VARIANT data, VARIANT new_data) override;

// Deriving from IDispatch makes the interface dual: scripts reach a member by name through Invoke,
// while compiled callers use the vtable directly. Both ways must lead to the same member, which is
// why the table below takes its member pointers from this type.
struct IServer : public IDispatch {
  PLIM_INTERFACE(IServer, IDispatch, IID_IServer)
  PNWC_ISERVER_MEMBERS
};

// Expands the same macro instead of deriving from IServer. With inheritance,
// &IServer2::get_PnConfig would have the type of a pointer to a member of IServer, and the
// templates over Itf would no longer get members belonging to the interface they are instantiated
// with.
struct IServer2 : public IDispatch {
  PLIM_INTERFACE(IServer2, IDispatch, IID_IServer2)
  PNWC_ISERVER_MEMBERS
};

struct IUpdateStatus : public IDispatch {
  PLIM_INTERFACE(IUpdateStatus, IDispatch, IID_IUpdateStatus)
  STDMETHOD(get_UnpatchedVersions)(BSTR *versions) = 0;
};

// Declared by hand beside IUpdateStatus, without a shared macro, so a member added to one must be
// added to the other in the same position. kUpdateStatusMembersOf and UpdateStatusProxyOf accept
// either only while both have the same names and signatures.
struct IUpdateStatus2 : public IDispatch {
  PLIM_INTERFACE(IUpdateStatus2, IDispatch, IID_IUpdateStatus2)
  STDMETHOD(get_UnpatchedVersions)(BSTR *versions) = 0;
};

// Each entry ties a member pointer to its script name and its DISPID. The script name drops only
// the "get_" prefix, so get_GetDetails is "GetDetails" and get_GetSmartFromAddr is
// "GetSmartFromAddr". The numbers are typed again in ServerProxyOf, and nothing at compile time
// compares the two: call(12, ...) there means "GetDetails" only because entry 12 here says so.
// Whether an entry is a get or a method must likewise agree with the DISPATCH_ flag the proxy
// passes.
template <typename Itf>
inline constexpr typename platform::com::Dispatch<Itf>::Member kServerMembersOf[] = {
    platform::com::Dispatch<Itf>::template get<&Itf::get_PnConfig>("PnConfig", 1),
    platform::com::Dispatch<Itf>::template get<&Itf::get_OriginalName>("OriginalName", 2),
    platform::com::Dispatch<Itf>::template method<&Itf::WriteBinaryToFile>("WriteBinaryToFile", 3),
    platform::com::Dispatch<Itf>::template get<&Itf::get_DetermineSmartMode>("DetermineSmartMode",
                                                                             4),
    platform::com::Dispatch<Itf>::template get<&Itf::get_ApplyCompressionMode>(
        "ApplyCompressionMode", 5),
    platform::com::Dispatch<Itf>::template get<&Itf::get_Debug>("Debug", 6),
    platform::com::Dispatch<Itf>::template get<&Itf::get_Version>("Version", 7),
    platform::com::Dispatch<Itf>::template get<&Itf::get_TempDirectory>("TempDirectory", 8),
    platform::com::Dispatch<Itf>::template method<&Itf::Initialise>("Initialise", 9),
    platform::com::Dispatch<Itf>::template get<&Itf::get_IsConfigValid>("IsConfigValid", 10),
    platform::com::Dispatch<Itf>::template get<&Itf::get_GetSmartFromAddr>("GetSmartFromAddr", 11),
    platform::com::Dispatch<Itf>::template get<&Itf::get_GetDetails>("GetDetails", 12),
    platform::com::Dispatch<Itf>::template get<&Itf::get_GetPnOWAServer>("GetPnOWAServer", 13),
    platform::com::Dispatch<Itf>::template get<&Itf::get_GetConfigServer>("GetConfigServer", 14),
    platform::com::Dispatch<Itf>::template get<&Itf::get_GetStringWidth>("GetStringWidth", 15),
    platform::com::Dispatch<Itf>::template method<&Itf::trace>("trace", 16),
    platform::com::Dispatch<Itf>::template get<&Itf::get_EncodeStringForDisplay>(
        "EncodeStringForDisplay", 17),
    platform::com::Dispatch<Itf>::template get<&Itf::get_EncodeStringForURL>("EncodeStringForURL",
                                                                             18),
    platform::com::Dispatch<Itf>::template get<&Itf::get_InStrB>("InStrB", 19),
    platform::com::Dispatch<Itf>::template method<&Itf::AppendFormData>("AppendFormData", 20),
};

// Numbering starts at 1 again because a DISPID has meaning only within its own interface; this 1
// has nothing to do with "PnConfig".
template <typename Itf>
inline constexpr typename platform::com::Dispatch<Itf>::Member kUpdateStatusMembersOf[] = {
    platform::com::Dispatch<Itf>::template get<&Itf::get_UnpatchedVersions>("UnpatchedVersions",
                                                                            1),
};

// The callers' side of IServer or IServer2 in another process; register once with
// platform::com::registerInterfaceProxy<IServer2, ServerProxyOf<IServer2>>().
template <typename Itf> class ServerProxyOf final : public platform::com::DualProxy<Itf> {
public:
  using platform::com::DualProxy<Itf>::DualProxy;
  // The pattern for the whole class: pass the slot number, the kind of call and the inputs in
  // declared order, wrap the out pointer in retval as the last argument, and return the HRESULT of
  // call unchanged. No override keeps state or checks its arguments itself.
  STDMETHODIMP get_PnConfig(BSTR *config) override {
    return this->call(1, DISPATCH_PROPERTYGET, platform::com::retval(config));
  }
  STDMETHODIMP get_OriginalName(BSTR filename, BSTR *original_name) override {
    return this->call(2, DISPATCH_PROPERTYGET, filename, platform::com::retval(original_name));
  }
  // A method with no result: there is no retval, so the HRESULT is all the caller learns. The kind
  // is DISPATCH_METHOD, matching the method entry 3 of the table.
  STDMETHODIMP WriteBinaryToFile(BSTR filename, VARIANT data, LONG start, LONG length) override {
    return this->call(3, DISPATCH_METHOD, filename, data, start, length);
  }
  // The two objects travel as plain VARIANTs. The proxy does not look at their type, so judging
  // whether they are usable is left to the implementing side.
  STDMETHODIMP get_DetermineSmartMode(VARIANT session_object, VARIANT msg_object,
                                      BSTR *mode) override {
    return this->call(4, DISPATCH_PROPERTYGET, session_object, msg_object,
                      platform::com::retval(mode));
  }
  // Four of the five inputs are BSTRs, so the compiler cannot notice a swap. Exchanging
  // current_mode and required_mode, for example, would build and ask for the opposite conversion;
  // keep the order of PNWC_ISERVER_MEMBERS.
  STDMETHODIMP get_ApplyCompressionMode(BSTR filepath, BSTR original_name, LONG orig_size,
                                        BSTR current_mode, BSTR required_mode,
                                        BSTR *name) override {
    return this->call(5, DISPATCH_PROPERTYGET, filepath, original_name, orig_size, current_mode,
                      required_mode, platform::com::retval(name));
  }
  // Same signature as get_GetDetails, so the number alone separates them: 6 here, 12 there.
  STDMETHODIMP get_Debug(LONG arg, BSTR *text) override {
    return this->call(6, DISPATCH_PROPERTYGET, arg, platform::com::retval(text));
  }
  STDMETHODIMP get_Version(BSTR *version) override {
    return this->call(7, DISPATCH_PROPERTYGET, platform::com::retval(version));
  }
  STDMETHODIMP get_TempDirectory(BSTR *folder) override {
    return this->call(8, DISPATCH_PROPERTYGET, platform::com::retval(folder));
  }
  // The parameter named trace hides the member function trace inside this body.
  STDMETHODIMP Initialise(VARIANT_BOOL trace, VARIANT_BOOL using_service) override {
    // The casts spell out that the flags travel as 16-bit integers. The value is kept, so
    // VARIANT_TRUE arrives as -1 and VARIANT_FALSE as 0; turning them into bool first would send 1
    // instead of -1.
    return this->call(9, DISPATCH_METHOD, static_cast<SHORT>(trace),
                      static_cast<SHORT>(using_service));
  }
  // The result is a LONG and not a VARIANT_BOOL; the type of the pointer given to retval has to
  // stay the one declared in the interface.
  STDMETHODIMP get_IsConfigValid(LONG *valid) override {
    return this->call(10, DISPATCH_PROPERTYGET, platform::com::retval(valid));
  }
  STDMETHODIMP get_GetSmartFromAddr(BSTR compmode, BSTR addrtype, BSTR addr,
                                    BSTR *mode) override {
    return this->call(11, DISPATCH_PROPERTYGET, compmode, addrtype, addr,
                      platform::com::retval(mode));
  }
  STDMETHODIMP get_GetDetails(LONG arg, BSTR *text) override {
    return this->call(12, DISPATCH_PROPERTYGET, arg, platform::com::retval(text));
  }
  // Differs from get_GetConfigServer below only in its number, 13 against 14, so a mix-up would
  // return the other server's name without any error.
  STDMETHODIMP get_GetPnOWAServer(BSTR *server) override {
    return this->call(13, DISPATCH_PROPERTYGET, platform::com::retval(server));
  }
  STDMETHODIMP get_GetConfigServer(BSTR *server) override {
    return this->call(14, DISPATCH_PROPERTYGET, platform::com::retval(server));
  }
  STDMETHODIMP get_GetStringWidth(BSTR str, LONG *width) override {
    return this->call(15, DISPATCH_PROPERTYGET, str, platform::com::retval(width));
  }
  // Lower case is part of the contract with the table entry "trace", and the call is a method
  // since there is nothing to return.
  STDMETHODIMP trace(BSTR str) override { return this->call(16, DISPATCH_METHOD, str); }
  STDMETHODIMP get_EncodeStringForDisplay(BSTR str, BSTR *encoded) override {
    return this->call(17, DISPATCH_PROPERTYGET, str, platform::com::retval(encoded));
  }
  STDMETHODIMP get_EncodeStringForURL(BSTR str, BSTR *encoded) override {
    return this->call(18, DISPATCH_PROPERTYGET, str, platform::com::retval(encoded));
  }
  // A property get in spite of its three inputs: scripts see a property with arguments, written
  // like a function call. The start position comes first, as in the script function of the same
  // name.
  STDMETHODIMP get_InStrB(LONG start, VARIANT data, VARIANT to_find, LONG *position) override {
    return this->call(19, DISPATCH_PROPERTYGET, start, data, to_find,
                      platform::com::retval(position));
  }
  // The last slot, 20. Both arguments are passed by value and no retval is given, so this
  // signature has no out parameter through which a new array could come back.
  STDMETHODIMP AppendFormData(VARIANT data, VARIANT new_data) override {
    return this->call(20, DISPATCH_METHOD, data, new_data);
  }
};

// The counterpart of ServerProxyOf for IUpdateStatus or IUpdateStatus2, needing its own
// registration for the interface it serves. Its slot 1 is looked up in kUpdateStatusMembersOf.
template <typename Itf> class UpdateStatusProxyOf final : public platform::com::DualProxy<Itf> {
public:
  using platform::com::DualProxy<Itf>::DualProxy;
  STDMETHODIMP get_UnpatchedVersions(BSTR *versions) override {
    return this->call(1, DISPATCH_PROPERTYGET, platform::com::retval(versions));
  }
};
