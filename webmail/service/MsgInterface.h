// webmail/service/MsgInterface.h - IMsg, IMsg2, the class Msg and their identifiers
//
// The message object the web-mail pages create on the back-end server: a mailbox and a
// message are selected, then attachments are listed, named, added and deleted. The
// dispatch table and the callers' proxy class stand beside the interfaces, so that the
// service, the front ends and the tests share one definition. Every method but Ping
// and Version takes a first argument `ident` that the service does not use.
// IMsg3 adds WriteBinaryToFileAt, so that an upload larger than one call may carry
// arrives in pieces; IMsg and IMsg2 stay as they were.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/rpc.h"

#include <utility>

// Gives the web-mail message object one definition for both ends of a COM call. The interfaces
// form a chain, each adding methods after those of the one before, and the dispatch table ties a
// name and a number to each method. On the caller's side a proxy turns a typed call into that
// number, a method or property-get flag and an argument list. The numbers in the proxies are
// literals, so they must agree with the table row by row. Nothing here keeps message state.
DEFINE_GUID(IID_IMsg, 0x3FFC691D, 0x2014, 0x4F20, 0xAC, 0x96, 0x8C, 0x2E, 0xFA, 0x44, 0x99, 0x78);
DEFINE_GUID(IID_IMsg2, 0xE6607F18, 0x8F16, 0x471E, 0x8E, 0xAC, 0xC2, 0xC0, 0x45, 0xB8, 0x32,
            0xD6);
DEFINE_GUID(IID_IMsg3, 0xB0D2753F, 0x66F9, 0x4604, 0x91, 0x75, 0x42, 0xF2, 0xB0, 0x27, 0x36, 0x83);
DEFINE_GUID(CLSID_Msg, 0x8BF0D2FA, 0x61D4, 0x441D, 0x9D, 0x62, 0x24, 0x2D, 0x35, 0x32, 0x45, 0x5D);
DEFINE_GUID(LIBID_PnOWAServiceLib, 0xB18549CF, 0xEFF3, 0x45EE, 0x91, 0x2C, 0x10, 0xEB, 0x47, 0x2E,
            0x77, 0x67);
DEFINE_GUID(APPID_PnOWAService, 0x7FABAE98, 0xDDF6, 0x445C, 0x8F, 0xCB, 0x76, 0x13, 0x3A, 0x0D,
            0x7D, 0xEB);

inline constexpr const char* kMsgProgId = "PnOWAService.Msg.1";
inline constexpr const char* kMsgVersionIndependentProgId = "PnOWAService.Msg";

// A dual interface: callers may bind to the method slots directly or go by name through IDispatch.
// The slots follow the order of declaration, so inserting, moving or retyping a method would shift
// the slots of callers already built. That is why additions go into a derived interface with an
// identifier of its own.
struct IMsg : public IDispatch {
  PLIM_INTERFACE(IMsg, IDispatch, IID_IMsg)
  STDMETHOD(Mailbox)(LONG ident, BSTR name) = 0;
  STDMETHOD(Message)(LONG ident, BSTR tag) = 0;
  STDMETHOD(get_GetAttachmentCount)(LONG ident, LONG* count) = 0;
  STDMETHOD(get_GetAttachmentName)(LONG ident, LONG index, BSTR* name) = 0;
  STDMETHOD(get_GetAttachmentOriginalName)(LONG ident, LONG index, BSTR* name) = 0;
  STDMETHOD(DeleteFile)(LONG ident, BSTR path) = 0;
  STDMETHOD(AttachWithCompressionMode)(LONG ident, BSTR path, BSTR original_name, LONG size,
                                       BSTR current_mode, BSTR requested_mode) = 0;
  STDMETHOD(DeleteAttachment)(LONG ident, LONG index) = 0;
  STDMETHOD(WriteBinaryToFile)(LONG ident, BSTR filename, VARIANT data, LONG start,
                               LONG length) = 0;
  STDMETHOD(get_GetSmartFromMessage)(LONG ident, BSTR* mode) = 0;
  STDMETHOD(ServerForConfig)(LONG ident, BSTR server, VARIANT_BOOL trace) = 0;
  STDMETHOD(get_GetAttachmentSuffix)(LONG ident, LONG index, LONG is_compressed,
                                     BSTR* suffix) = 0;
  STDMETHOD(Ping)() = 0;
  STDMETHOD(get_Version)(BSTR* version) = 0;
  STDMETHOD(SetWord)(LONG ident, LONG num, BSTR word) = 0;
  STDMETHOD(ConvertBinaryToString)(LONG ident, VARIANT data, LONG start, LONG length,
                                   BSTR* text) = 0;
  STDMETHOD(AppendFormData)(LONG ident, VARIANT data, VARIANT new_data) = 0;
};

// Begins with every slot of IMsg, so a pointer to it also serves code that knows only IMsg. The
// name getter here picks the attachment by a text key where IMsg takes an index.
struct IMsg2 : public IMsg {
  PLIM_INTERFACE(IMsg2, IMsg, IID_IMsg2)
  STDMETHOD(get_GetAttachmentName2)(LONG ident, BSTR strRecordKey, BSTR* name) = 0;
  STDMETHOD(Message2)(LONG ident, BSTR tag) = 0;
};

struct IMsg3 : public IMsg2 {
  PLIM_INTERFACE(IMsg3, IMsg2, IID_IMsg3)
  // Writes `length` bytes of the array from byte position `start` (1-based) at byte
  // `offset` of the cache file `filename`: offset 0 makes (or empties) the file, as
  // WriteBinaryToFile does; a later piece must begin where the file ends.
  STDMETHOD(WriteBinaryToFileAt)(LONG ident, BSTR filename, VARIANT data, LONG start, LONG length,
                                 LONG offset) = 0;
};

using MsgDispatch = platform::com::Dispatch<IMsg3>;
// Each row gives the public name, without the "get_" of a getter, and the number the proxies send.
// The numbers are part of the contract and need not be dense: 1, 10 and 15 are absent. A row made
// with `get` pairs with DISPATCH_PROPERTYGET in the proxy and one made with `method` with
// DISPATCH_METHOD. A new member needs an unused number, a row here and a proxy method using the
// same number and kind.
inline constexpr MsgDispatch::Member kMsgMembers[] = {
    MsgDispatch::method<&IMsg::Mailbox>("Mailbox", 2),
    MsgDispatch::method<&IMsg::Message>("Message", 3),
    MsgDispatch::get<&IMsg::get_GetAttachmentCount>("GetAttachmentCount", 4),
    MsgDispatch::get<&IMsg::get_GetAttachmentName>("GetAttachmentName", 5),
    MsgDispatch::get<&IMsg::get_GetAttachmentOriginalName>("GetAttachmentOriginalName", 6),
    MsgDispatch::method<&IMsg::DeleteFile>("DeleteFile", 7),
    MsgDispatch::method<&IMsg::AttachWithCompressionMode>("AttachWithCompressionMode", 8),
    MsgDispatch::method<&IMsg::DeleteAttachment>("DeleteAttachment", 9),
    MsgDispatch::method<&IMsg::WriteBinaryToFile>("WriteBinaryToFile", 11),
    MsgDispatch::get<&IMsg::get_GetSmartFromMessage>("GetSmartFromMessage", 12),
    MsgDispatch::method<&IMsg::ServerForConfig>("ServerForConfig", 13),
    MsgDispatch::get<&IMsg::get_GetAttachmentSuffix>("GetAttachmentSuffix", 14),
    MsgDispatch::method<&IMsg::Ping>("Ping", 16),
    MsgDispatch::get<&IMsg::get_Version>("Version", 17),
    MsgDispatch::method<&IMsg::SetWord>("SetWord", 18),
    MsgDispatch::methodRetval<&IMsg::ConvertBinaryToString>("ConvertBinaryToString", 19),
    MsgDispatch::method<&IMsg::AppendFormData>("AppendFormData", 20),
    MsgDispatch::get<&IMsg2::get_GetAttachmentName2>("GetAttachmentName2", 21),
    MsgDispatch::method<&IMsg2::Message2>("Message2", 22),
    MsgDispatch::method<&IMsg3::WriteBinaryToFileAt>("WriteBinaryToFileAt", 23),
};

// The callers' side of IMsg2 (and so of IMsg); register once with
// platform::com::registerInterfaceProxy<IMsg2, MsgProxy>() and, for IMsg,
// registerInterfaceProxy<IMsg, MsgProxy>(); Msg3Proxy is IMsg3's
// (registerInterfaceProxy<IMsg3, Msg3Proxy>()).
template <typename Itf> class MsgProxyOf : public platform::com::DualProxy<Itf> {
public:
  using platform::com::DualProxy<Itf>::DualProxy;

protected:
  // The base class depends on the template parameter, so a plain `call(...)` in the methods below
  // would not be looked up there. This forwarder makes the name visible and passes the arguments
  // on with their value categories kept. It is protected so that a derived proxy can use it for
  // its added members.
  template <typename... Args> HRESULT call(DISPID member, WORD flags, Args&&... args) {
    return platform::com::DualProxy<Itf>::call(member, flags, std::forward<Args>(args)...);
  }

public:
  // The pattern of all the proxies: number, kind, then the arguments in the order of declaration.
  // Mailbox sends member 2 as a method with two arguments, `ident` and `name`.
  STDMETHODIMP Mailbox(LONG ident, BSTR name) override {
    return call(2, DISPATCH_METHOD, ident, name);
  }
  STDMETHODIMP Message(LONG ident, BSTR tag) override {
    return call(3, DISPATCH_METHOD, ident, tag);
  }
  // retval() sets the pointer apart as the place for the result, so that it is not sent as one
  // more argument: this call carries `ident` alone and the count comes back through `count`.
  STDMETHODIMP get_GetAttachmentCount(LONG ident, LONG* count) override {
    return call(4, DISPATCH_PROPERTYGET, ident, platform::com::retval(count));
  }
  STDMETHODIMP get_GetAttachmentName(LONG ident, LONG index, BSTR* name) override {
    return call(5, DISPATCH_PROPERTYGET, ident, index, platform::com::retval(name));
  }
  STDMETHODIMP get_GetAttachmentOriginalName(LONG ident, LONG index, BSTR* name) override {
    return call(6, DISPATCH_PROPERTYGET, ident, index, platform::com::retval(name));
  }
  STDMETHODIMP DeleteFile(LONG ident, BSTR path) override {
    return call(7, DISPATCH_METHOD, ident, path);
  }
  STDMETHODIMP AttachWithCompressionMode(LONG ident, BSTR path, BSTR original_name, LONG size,
                                         BSTR current_mode, BSTR requested_mode) override {
    return call(8, DISPATCH_METHOD, ident, path, original_name, size, current_mode,
                requested_mode);
  }
  STDMETHODIMP DeleteAttachment(LONG ident, LONG index) override {
    return call(9, DISPATCH_METHOD, ident, index);
  }
  // The number goes from 9 to 11, as in the table. Numbering the proxies by their position would
  // send this call and those after it to other members.
  STDMETHODIMP WriteBinaryToFile(LONG ident, BSTR filename, VARIANT data, LONG start,
                                 LONG length) override {
    return call(11, DISPATCH_METHOD, ident, filename, data, start, length);
  }
  STDMETHODIMP get_GetSmartFromMessage(LONG ident, BSTR* mode) override {
    return call(12, DISPATCH_PROPERTYGET, ident, platform::com::retval(mode));
  }
  // VARIANT_BOOL is a short integer type, so the comparison turns it into a C++ bool. Any value
  // but VARIANT_FALSE, be it 1 or -1, is then sent as true.
  STDMETHODIMP ServerForConfig(LONG ident, BSTR server, VARIANT_BOOL trace) override {
    return call(13, DISPATCH_METHOD, ident, server, trace != VARIANT_FALSE);
  }
  STDMETHODIMP get_GetAttachmentSuffix(LONG ident, LONG index, LONG is_compressed,
                                       BSTR* suffix) override {
    return call(14, DISPATCH_PROPERTYGET, ident, index, is_compressed,
                platform::com::retval(suffix));
  }
  // Has no `ident`, so the argument list is empty.
  STDMETHODIMP Ping() override { return call(16, DISPATCH_METHOD); }
  STDMETHODIMP get_Version(BSTR* version) override {
    return call(17, DISPATCH_PROPERTYGET, platform::com::retval(version));
  }
  STDMETHODIMP SetWord(LONG ident, LONG num, BSTR word) override {
    return call(18, DISPATCH_METHOD, ident, num, word);
  }
  // Gives a result yet is called as a method, not read as a property. Its table row is therefore
  // made with `methodRetval`, and the flag here must stay DISPATCH_METHOD to match.
  STDMETHODIMP ConvertBinaryToString(LONG ident, VARIANT data, LONG start, LONG length,
                                     BSTR* text) override {
    return call(19, DISPATCH_METHOD, ident, data, start, length, platform::com::retval(text));
  }
  STDMETHODIMP AppendFormData(LONG ident, VARIANT data, VARIANT new_data) override {
    return call(20, DISPATCH_METHOD, ident, data, new_data);
  }
  // This override and the next exist only from IMsg2 on, so the template can be instantiated for
  // IMsg2 or an interface derived from it, but not for IMsg itself.
  STDMETHODIMP get_GetAttachmentName2(LONG ident, BSTR strRecordKey, BSTR* name) override {
    return call(21, DISPATCH_PROPERTYGET, ident, strRecordKey, platform::com::retval(name));
  }
  STDMETHODIMP Message2(LONG ident, BSTR tag) override {
    return call(22, DISPATCH_METHOD, ident, tag);
  }
};

class MsgProxy final : public MsgProxyOf<IMsg2> {
public:
  using MsgProxyOf::MsgProxyOf;
};

// The shared template ends with the members of IMsg2. The one that IMsg3 adds must be overridden
// here, or the class would stay abstract and could not be created.
class Msg3Proxy final : public MsgProxyOf<IMsg3> {
public:
  using MsgProxyOf::MsgProxyOf;
  // `start` counts from 1 within the array and `offset` from 0 within the file. An array of 250
  // bytes sent in pieces of 100 goes as start 1, length 100, offset 0; then 101, 100, 100; then
  // 201, 50, 200. If each call brings an array of its own, `start` is 1 every time and only
  // `offset` grows.
  STDMETHODIMP WriteBinaryToFileAt(LONG ident, BSTR filename, VARIANT data, LONG start,
                                   LONG length, LONG offset) override {
    return call(23, DISPATCH_METHOD, ident, filename, data, start, length, offset);
  }
};
