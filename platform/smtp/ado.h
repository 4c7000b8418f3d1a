// platform/smtp/ado.h - ADO's Stream, Field and Fields as the CDO objects hand them out
//
// The ADO interfaces the mail code uses, with Windows' names, IIDs, enumeration values
// and error codes: the Stream of a body part's content (binary or text, read and
// written at a position, flushed back into its body part, saved to and loaded from
// files) and the Fields of a body part (its mail headers by URN name, with Update).
// Only the members the layer offers are declared. Enumerations are LONG-valued, as
// automation passes them.
//
// A Stream differs from ADO's in one point: Read at the end of the data returns an
// empty byte array rather than Null, so a reader that loops until a short read ends
// cleanly (ADO returns Null only at the very end, which such readers take for an error).
// Failures: the ADO codes below (adErrIllegalOperation for a call the stream's type or
//   position forbids, adErrObjectClosed, adErrInvalidArgument, adErrItemNotFound,
//   adErrOpeningFile, adErrWriteFile, adErrFeatureNotAvailable), E_POINTER, E_OUTOFMEMORY.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

DEFINE_GUID(IID__Stream, 0x00000565, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E,
            0xA4);
DEFINE_GUID(CLSID_Stream, 0x00000566, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E,
            0xA4);
DEFINE_GUID(IID_Field, 0x00000569, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E,
            0xA4);
DEFINE_GUID(IID_Fields, 0x00000564, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E,
            0xA4);

using StreamTypeEnum = LONG;
inline constexpr StreamTypeEnum adTypeBinary = 1;
inline constexpr StreamTypeEnum adTypeText = 2;

using StreamReadEnum = LONG;
inline constexpr StreamReadEnum adReadAll = -1;
inline constexpr StreamReadEnum adReadLine = -2;

using StreamWriteEnum = LONG;
inline constexpr StreamWriteEnum adWriteChar = 0;
inline constexpr StreamWriteEnum adWriteLine = 1;

using SaveOptionsEnum = LONG;
inline constexpr SaveOptionsEnum adSaveCreateNotExist = 1;
inline constexpr SaveOptionsEnum adSaveCreateOverWrite = 2;

using ObjectStateEnum = LONG;
inline constexpr ObjectStateEnum adStateClosed = 0;
inline constexpr ObjectStateEnum adStateOpen = 1;

using ConnectModeEnum = LONG;
inline constexpr ConnectModeEnum adModeUnknown = 0;
using StreamOpenOptionsEnum = LONG;
inline constexpr StreamOpenOptionsEnum adOpenStreamUnspecified = -1;

// ADO's errors (facility 0x0A, codes 3001 and up).
#define adErrInvalidArgument (static_cast<HRESULT>(0x800A0BB9L))
#define adErrOpeningFile (static_cast<HRESULT>(0x800A0BBAL))
#define adErrReadFile (static_cast<HRESULT>(0x800A0BBBL))
#define adErrWriteFile (static_cast<HRESULT>(0x800A0BBCL))
#define adErrIllegalOperation (static_cast<HRESULT>(0x800A0C93L))
#define adErrFeatureNotAvailable (static_cast<HRESULT>(0x800A0CB3L))
#define adErrItemNotFound (static_cast<HRESULT>(0x800A0CC1L))
#define adErrDataConversion (static_cast<HRESULT>(0x800A0D5DL))
#define adErrObjectClosed (static_cast<HRESULT>(0x800A0E78L))

struct _Stream : public IDispatch {
  PLIM_INTERFACE(_Stream, IDispatch, IID__Stream)
  STDMETHOD(get_Size)(LONG* size) = 0;
  STDMETHOD(get_EOS)(VARIANT_BOOL* atEnd) = 0;
  STDMETHOD(get_Position)(LONG* position) = 0;
  // Anywhere from 0 to Size; beyond: adErrInvalidArgument.
  STDMETHOD(put_Position)(LONG position) = 0;
  STDMETHOD(get_Type)(StreamTypeEnum* type) = 0;
  // Only at Position 0 (adErrIllegalOperation elsewhere), as in ADO.
  STDMETHOD(put_Type)(StreamTypeEnum type) = 0;
  STDMETHOD(get_State)(ObjectStateEnum* state) = 0;
  STDMETHOD(get_Charset)(BSTR* charset) = 0;
  // Only at Position 0. "Unicode" (UTF-16LE with a byte-order mark, ADO's default) or
  // any charset name iconv knows.
  STDMETHOD(put_Charset)(BSTR charset) = 0;
  // Binary streams: up to numBytes from Position (adReadAll: the rest) as a byte array.
  STDMETHOD(Read)(LONG numBytes, VARIANT* bytes) = 0;
  // Reopens a closed stream empty; a source (URL, record) is not offered.
  STDMETHOD(Open)(VARIANT source, ConnectModeEnum mode, StreamOpenOptionsEnum options,
                  BSTR userName, BSTR password) = 0;
  STDMETHOD(Close)() = 0;
  // Binary streams: writes the byte array at Position, overwriting and growing.
  STDMETHOD(Write)(VARIANT bytes) = 0;
  // Cuts the stream at Position.
  STDMETHOD(SetEOS)() = 0;
  // Copies from Position: bytes (binary) or characters (text); -1 copies the rest.
  STDMETHOD(CopyTo)(_Stream* destination, LONG count) = 0;
  // Hands the data to its owner (a body part takes it as its new decoded content).
  STDMETHOD(Flush)() = 0;
  // Writes the whole stream to the file (adSaveCreateNotExist fails on an existing one).
  STDMETHOD(SaveToFile)(BSTR fileName, SaveOptionsEnum options) = 0;
  // Replaces the data with the file's bytes; Position 0.
  STDMETHOD(LoadFromFile)(BSTR fileName) = 0;
  // Text streams: characters from Position (adReadAll: the rest, adReadLine: to CRLF).
  STDMETHOD(ReadText)(LONG numChars, BSTR* text) = 0;
  STDMETHOD(WriteText)(BSTR text, StreamWriteEnum options) = 0;
};

struct Field : public IDispatch {
  PLIM_INTERFACE(Field, IDispatch, IID_Field)
  STDMETHOD(get_Name)(BSTR* name) = 0;
  // VT_BSTR, or VT_EMPTY when the header is absent.
  STDMETHOD(get_Value)(VARIANT* value) = 0;
  // Pending until Fields::Update; VT_EMPTY or VT_NULL removes the header.
  STDMETHOD(put_Value)(VARIANT value) = 0;
};

struct Fields : public IDispatch {
  PLIM_INTERFACE(Fields, IDispatch, IID_Fields)
  STDMETHOD(get_Count)(LONG* count) = 0;
  // A 0-based number, or a name (any case).
  STDMETHOD(get_Item)(VARIANT index, Field** field) = 0;
  // Writes the pending values in field order; the first failure stops and is returned.
  STDMETHOD(Update)() = 0;
};

namespace platform::smtp {

// The owner of a stream's data: Flush hands it the whole content.
class StreamOwner {
public:
  virtual ~StreamOwner() = default;
  virtual HRESULT takeContent(std::span<const BYTE> bytes) = 0;
};

// A new open binary stream holding `bytes` at Position 0. With an owner, Flush hands
// the owner the data when it changed since the last Flush. Text type and `charset` are
// given for a text body part's content. Null when out of memory.
platform::com::ComPtr<_Stream> createAdoStream(std::span<const BYTE> bytes = {},
                                               std::shared_ptr<StreamOwner> owner = nullptr,
                                               StreamTypeEnum type = adTypeBinary,
                                               std::string_view charset = "Unicode");
// The same stream holding `bytes` themselves, not a copy.
platform::com::ComPtr<_Stream> createAdoStreamHolding(std::vector<BYTE> bytes,
                                                      std::shared_ptr<StreamOwner> owner,
                                                      StreamTypeEnum type,
                                                      std::string_view charset);

} // namespace platform::smtp
