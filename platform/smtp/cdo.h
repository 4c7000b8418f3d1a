// platform/smtp/cdo.h - CDO's Message, BodyParts, BodyPart and IDataSource over GMime
//
// The CDO objects with Windows' names and identifiers, as mail code uses them: a
// Message opened from a stream (IDataSource::OpenObject with "IStream" or "_Stream")
// and saved back to it, its From and Subject, its Attachments (the layer's attachment
// list, see mime_message.h: numbered from 1 in document order), AddAttachment from a
// file, body parts with their FileName, media type, transfer encoding, charset,
// Fields (the part's mail headers by "urn:schemas:mailheader:<name>") and decoded
// content as an ADO Stream that Flush writes back, and SaveToFile. Only the members
// the layer offers are declared.
//
// Save writes the whole message again from the start of the stream it was opened on,
// cuts the stream to the new length (SetSize) and commits it, returning the first
// failing call's HRESULT. Parts nobody changed keep their bytes (mime_message.h).
// Fields of a body part: a fixed set is always there (content-type,
// content-disposition, content-transfer-encoding, content-id, content-description),
// then the part's other headers; any other "urn:schemas:mailheader:" name can be
// asked for as well. Values are set with put_Value and written by Fields::Update, the
// content-type and content-disposition values through GMime's parameter API
// (mime_field_value.h), so a pasted file name gives well-formed headers.
// Beneath: GMime 3 through mime_message.h; files through platform::win::resolvePath.
// Failures: CDO_E_NOT_OPENED (Save before OpenObject), CDO_E_UNSUPPORTED_DATASOURCE
//   (OpenObject with another interface name), E_INVALIDARG (an index outside the list,
//   an unusable header value), adErrItemNotFound (a field name outside the mail-header
//   namespace), the stream's own HRESULTs, file errors as HRESULT_FROM_WIN32 codes.
// Security: messages come from the network; see mime_message.h for what is checked.
#pragma once

#include "platform/smtp/ado.h"

#include "platform/com/dispatch.h"
#include "platform/com/object.h"

DEFINE_GUID(CLSID_Message, 0xCD000001, 0x8B95, 0x11D1, 0x82, 0xDB, 0x00, 0xC0, 0x4F, 0xB1, 0x62,
            0x5D);
DEFINE_GUID(IID_IMessage, 0xCD000020, 0x8B95, 0x11D1, 0x82, 0xDB, 0x00, 0xC0, 0x4F, 0xB1, 0x62,
            0x5D);
DEFINE_GUID(IID_IBodyPart, 0xCD000021, 0x8B95, 0x11D1, 0x82, 0xDB, 0x00, 0xC0, 0x4F, 0xB1, 0x62,
            0x5D);
DEFINE_GUID(IID_IBodyParts, 0xCD000023, 0x8B95, 0x11D1, 0x82, 0xDB, 0x00, 0xC0, 0x4F, 0xB1,
            0x62, 0x5D);
DEFINE_GUID(IID_IDataSource, 0xCD000029, 0x8B95, 0x11D1, 0x82, 0xDB, 0x00, 0xC0, 0x4F, 0xB1,
            0x62, 0x5D);

#define CDO_E_NOT_OPENED (static_cast<HRESULT>(0x80040202L))
#define CDO_E_UNSUPPORTED_DATASOURCE (static_cast<HRESULT>(0x80040203L))

// Field names of the mail-header namespace.
inline constexpr const char* cdoMailHeaderNamespace = "urn:schemas:mailheader:";
inline constexpr const char* cdoContentType = "urn:schemas:mailheader:content-type";
inline constexpr const char* cdoContentDisposition = "urn:schemas:mailheader:content-disposition";
inline constexpr const char* cdoContentTransferEncoding =
    "urn:schemas:mailheader:content-transfer-encoding";

struct IBodyPart;

struct IDataSource : public IDispatch {
  PLIM_INTERFACE(IDataSource, IDispatch, IID_IDataSource)
  // Reads the whole message from the start of `source` (an IStream for "IStream", an
  // ADO Stream for "_Stream") and keeps the source for Save.
  STDMETHOD(OpenObject)(IUnknown* source, BSTR interfaceName) = 0;
  STDMETHOD(Save)() = 0;
  STDMETHOD(get_IsDirty)(VARIANT_BOOL* dirty) = 0;
};

struct IBodyParts : public IDispatch {
  PLIM_INTERFACE(IBodyParts, IDispatch, IID_IBodyParts)
  STDMETHOD(get_Count)(LONG* count) = 0;
  STDMETHOD(get_Item)(LONG index, IBodyPart** part) = 0;
  // A number, or a body part of this message.
  STDMETHOD(Delete)(VARIANT part) = 0;
  STDMETHOD(DeleteAll)() = 0;
  // A new empty attachment that takes number `index` (-1: the end).
  STDMETHOD(Add)(LONG index, IBodyPart** part) = 0;
};

struct IBodyPart : public IDispatch {
  PLIM_INTERFACE(IBodyPart, IDispatch, IID_IBodyPart)
  STDMETHOD(get_ContentMediaType)(BSTR* mediaType) = 0;
  STDMETHOD(get_ContentTransferEncoding)(BSTR* encoding) = 0;
  STDMETHOD(get_Fields)(Fields** fields) = 0;
  STDMETHOD(get_Charset)(BSTR* charset) = 0;
  STDMETHOD(get_FileName)(BSTR* fileName) = 0;
  // Writes the decoded content to the file, replacing it.
  STDMETHOD(SaveToFile)(BSTR fileName) = 0;
  // A new stream over a copy of the decoded content (text type with the part's charset
  // for text parts, else binary); its Flush makes the stream's data the part's content.
  STDMETHOD(GetDecodedContentStream)(_Stream** stream) = 0;
};

struct IMessage : public IDispatch {
  PLIM_INTERFACE(IMessage, IDispatch, IID_IMessage)
  STDMETHOD(get_Subject)(BSTR* subject) = 0;
  // The From header as text (display name and address), RFC 2047 words decoded.
  STDMETHOD(get_From)(BSTR* from) = 0;
  STDMETHOD(get_Attachments)(IBodyParts** attachments) = 0;
  STDMETHOD(get_DataSource)(IDataSource** dataSource) = 0;
  // A file path (or file:// URL) attached at the end; user and password are unused.
  STDMETHOD(AddAttachment)(BSTR url, BSTR userName, BSTR password, IBodyPart** part) = 0;
};

namespace platform::smtp {

// A new empty Message (CoCreateInstance of CLSID_Message reaches the same class).
HRESULT createCdoMessage(REFIID riid, void** ppv);

} // namespace platform::smtp
