// platform/smtp/mail_msg.h - the SMTP transport's event interfaces and message properties
//
// What a transport event sink implements (IMailTransportOnPreCategorize, and
// IEventIsCacheable to let the service keep one object per binding) and what it calls
// on the message it is given: IMailMsgProperties (properties by id, the content by
// offset) and IMailMsgRecipients (the recipients and their properties), with Windows'
// identifiers and the codes sinks test. Only the members the layer offers are declared:
// the recipient list is read, never edited.
//
// Buffer rules: GetStringA copies the string and its NUL when cch holds both, else fails
// with HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) and writes nothing; GetProperty
// fails the same way and gives the size needed in *pcbLength. A property the message
// does not have gives MAILMSG_E_PROPNOTFOUND (0x800300FD, STG_E_UNKNOWN's value).
// Content calls work at byte offsets: ReadContent gives what lies in the content from
// the offset (fewer bytes near the end); WriteContent overwrites and grows; an offset
// past the end fails with E_INVALIDARG.
#pragma once

#include "platform/com/unknown.h"

DEFINE_GUID(IID_IMailMsgProperties, 0xAB95FB40, 0xA34F, 0x11D1, 0xAA, 0x8A, 0x00, 0xAA, 0x00, 0x6B,
            0xC8, 0x0B);
DEFINE_GUID(IID_IMailMsgRecipientsBase, 0xD1A97920, 0xA891, 0x11D1, 0xAA, 0x91, 0x00, 0xAA, 0x00,
            0x6B, 0xC8, 0x0B);
DEFINE_GUID(IID_IMailMsgRecipients, 0x19507FE0, 0xA892, 0x11D1, 0xAA, 0x91, 0x00, 0xAA, 0x00, 0x6B,
            0xC8, 0x0B);
DEFINE_GUID(IID_IMailMsgNotify, 0x0F7C3C30, 0xA8AD, 0x11D1, 0xAA, 0x91, 0x00, 0xAA, 0x00, 0x6B,
            0xC8, 0x0B);
// The pre-categorisation event's interface has the event type's identity.
DEFINE_GUID(IID_IMailTransportOnPreCategorize, 0xA3ACFB0D, 0x83FF, 0x11D2, 0x9E, 0x14, 0x00, 0xC0,
            0x4F, 0xA3, 0x22, 0xBA);
DEFINE_GUID(IID_IEventIsCacheable, 0x22625594, 0xD822, 0x11D1, 0x9F, 0xF7, 0x00, 0xC0, 0x4F, 0xA3,
            0x73, 0x48);

#define MAILMSG_E_PROPNOTFOUND (static_cast<HRESULT>(0x800300FDL))

// Message properties.
#define IMMPID_MP_SENDER_ADDRESS_SMTP 0x1003u     // the envelope sender (MAIL FROM), string
#define IMMPID_MP_AUTHENTICATED_USER_NAME 0x1009u // the SMTP AUTH user, when authenticated
#define IMMPID_MP_CONNECTION_IP_ADDRESS 0x100Au   // the client's address, string
#define IMMPID_MP_HELO_DOMAIN 0x100Bu             // the client's HELO/EHLO name, string
#define IMMPID_MP_RFC822_MSG_ID 0x1020u           // the Message-ID header, string
#define IMMPID_MP_RFC822_MSG_SUBJECT 0x1021u      // the Subject header, string
// This layer's own property: DWORD 1 when the message came from a trusted origin (an
// authenticated submission or a client in the host's internal networks), else 0.
#define IMMPID_MP_TRUSTED_ORIGIN 0x1F00u

// Recipient properties.
#define IMMPID_RP_ADDRESS_SMTP 0x2009u // the recipient's SMTP address (RCPT TO), string

struct IMailMsgNotify : public IUnknown {
  PLIM_INTERFACE(IMailMsgNotify, IUnknown, IID_IMailMsgNotify)
  STDMETHOD(Notify)(HRESULT status) = 0;
};

struct IMailMsgProperties : public IUnknown {
  PLIM_INTERFACE(IMailMsgProperties, IUnknown, IID_IMailMsgProperties)
  STDMETHOD(PutProperty)(DWORD propertyId, DWORD length, BYTE* value) = 0;
  STDMETHOD(GetProperty)(DWORD propertyId, DWORD length, DWORD* needed, BYTE* value) = 0;
  // Makes the content and properties final; the host reads them after the sink returns.
  STDMETHOD(Commit)(IMailMsgNotify* notify) = 0;
  STDMETHOD(GetContentSize)(DWORD* size, IMailMsgNotify* notify) = 0;
  // Cuts the content or grows it with zero bytes.
  STDMETHOD(SetContentSize)(DWORD size, IMailMsgNotify* notify) = 0;
  STDMETHOD(ReadContent)(DWORD offset, DWORD length, DWORD* read, BYTE* block,
                         IMailMsgNotify* notify) = 0;
  STDMETHOD(WriteContent)(DWORD offset, DWORD length, DWORD* written, BYTE* block,
                          IMailMsgNotify* notify) = 0;
  STDMETHOD(PutStringA)(DWORD propertyId, LPCSTR value) = 0;
  STDMETHOD(GetStringA)(DWORD propertyId, DWORD cch, LPSTR value) = 0;
  STDMETHOD(PutDWORD)(DWORD propertyId, DWORD value) = 0;
  STDMETHOD(GetDWORD)(DWORD propertyId, DWORD* value) = 0;
};

struct IMailMsgRecipientsBase : public IUnknown {
  PLIM_INTERFACE(IMailMsgRecipientsBase, IUnknown, IID_IMailMsgRecipientsBase)
  STDMETHOD(Count)(DWORD* count) = 0;
  STDMETHOD(GetProperty)(DWORD index, DWORD propertyId, DWORD length, DWORD* needed,
                         BYTE* value) = 0;
  STDMETHOD(GetStringA)(DWORD index, DWORD propertyId, DWORD cch, LPSTR value) = 0;
  STDMETHOD(GetDWORD)(DWORD index, DWORD propertyId, DWORD* value) = 0;
};

struct IMailMsgRecipients : public IMailMsgRecipientsBase {
  PLIM_INTERFACE(IMailMsgRecipients, IMailMsgRecipientsBase, IID_IMailMsgRecipients)
};

struct IMailTransportOnPreCategorize : public IUnknown {
  PLIM_INTERFACE(IMailTransportOnPreCategorize, IUnknown, IID_IMailTransportOnPreCategorize)
  // Called once per message before categorisation; the call completes synchronously.
  STDMETHOD(OnSyncMessagePreCategorize)(IMailMsgProperties* message, IMailMsgNotify* notify,
                                        PVOID context) = 0;
};

struct IEventIsCacheable : public IUnknown {
  PLIM_INTERFACE(IEventIsCacheable, IUnknown, IID_IEventIsCacheable)
  // S_OK: one object may serve every call of its binding; S_FALSE: make one per call.
  STDMETHOD(IsCacheable)() = 0;
};
