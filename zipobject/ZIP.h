// zipobject/ZIP.h - the scriptable ZIP object (class ZIP, ProgID QARV.ZIP)
//
// CZIP is what an outside script holding raw MAPI objects creates: after `Initialise`
// on the script's session (which finds the user's home server and with it the central
// client settings file), it compresses the attachments of a message in the mode the
// message's recipients choose (`CompressMessage`), turns one compressed attachment
// back into its former data, names and MIME type (`DecompressAttachment`), gives a
// compressed attachment's display name (`GetCompName`) and switches the display names
// of a message's attachments between their compressed and former names
// (`ChangeAttsNamesToComp`, `ChangeAttsNamesToReal`). Objects are passed as VARIANTs
// holding an IUnknown of the MAPI object.
// Failures: the result codes of the interface (kZipNotInitialised, kZipBadArgument,
//   kZipDecompressFailed / kZipSmartParseFailed, kZipNoCompressionType), or the MAPI
//   error of a failed SaveChanges; every failure is traced. The object never shows a
//   box of its own and never throws.
// Security: messages, attachments and the settings file are outside input. Attachment
//   names are reduced to a safe base name before they name a work file; work folders
//   are private (0700) and removed on every path; decompression takes one plain member
//   and stops at the size limit; the home server's name is checked before it builds
//   the settings path.
#pragma once

#include "common/SString.h"

#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/mapi/mapi_interfaces.h"

class AttIterator;

DEFINE_GUID(CLSID_ZIP, 0x84D415B6, 0x2ED3, 0x4599, 0x9F, 0x0C, 0x26, 0x59, 0x75, 0x21, 0x3D, 0x85);
DEFINE_GUID(LIBID_QARVLib, 0x43851ABF, 0x7965, 0x41A3, 0xB8, 0x11, 0x77, 0x18, 0x61, 0x7D, 0xFB,
            0x4B);
DEFINE_GUID(IID_IZIP, 0x03F1915F, 0x8951, 0x4F28, 0xBA, 0x37, 0xE3, 0x85, 0x77, 0x54, 0x03, 0x15);

inline constexpr const char kZipProgId[] = "QARV.ZIP";
inline constexpr const char kZipVersionedProgId[] = "QARV.ZIP.1";
inline constexpr const char kZipTypeLibraryHelp[] = "QARV 1.0 Type Library";
inline constexpr const char kZipVersionText[] = "Qarv Systems ZIP helper class version 2 diag 3";

// Result codes of IZIP.
inline constexpr HRESULT kZipNotInitialised = static_cast<HRESULT>(0x80000009L);
inline constexpr HRESULT kZipBadArgument = static_cast<HRESULT>(0x80000001L);
inline constexpr HRESULT kZipDecompressFailed = static_cast<HRESULT>(0x80000002L);
inline constexpr HRESULT kZipSmartParseFailed = static_cast<HRESULT>(0x80000002L);
inline constexpr HRESULT kZipNoCompressionType = static_cast<HRESULT>(0x80000003L);

// The trace file Initialise opens when asked to trace, in the machine's log folder.
inline constexpr const char kZipTraceFile[] = "trace_qarv.log";

struct IZIP : public IDispatch {
  PLIM_INTERFACE(IZIP, IDispatch, IID_IZIP)
  STDMETHOD(get_About)(BSTR *pVal) = 0;
  STDMETHOD(DecompressAttachment)(VARIANT att, BSTR *pbstrRealName) = 0;
  STDMETHOD(ChangeAttsNamesToComp)(VARIANT msg, VARIANT_BOOL *changed) = 0;
  STDMETHOD(ChangeAttsNamesToReal)(VARIANT msg, VARIANT_BOOL *changed) = 0;
  STDMETHOD(GetCompName)(VARIANT att, BSTR *pbstrRealName) = 0;
  STDMETHOD(CompressMessage)(VARIANT msg, VARIANT_BOOL *processed) = 0;
  STDMETHOD(Initialise)(VARIANT session, VARIANT_BOOL trace, VARIANT_BOOL *initialised) = 0;
};

using ZipDispatch = platform::com::Dispatch<IZIP>;
inline constexpr ZipDispatch::Member kZipMembers[] = {
    ZipDispatch::get<&IZIP::get_About>("About", 1),
    ZipDispatch::methodRetval<&IZIP::DecompressAttachment>("DecompressAttachment", 2),
    ZipDispatch::methodRetval<&IZIP::ChangeAttsNamesToComp, VT_BOOL>("ChangeAttsNamesToComp", 3),
    ZipDispatch::methodRetval<&IZIP::ChangeAttsNamesToReal, VT_BOOL>("ChangeAttsNamesToReal", 4),
    ZipDispatch::methodRetval<&IZIP::GetCompName>("GetCompName", 5),
    ZipDispatch::methodRetval<&IZIP::CompressMessage, VT_BOOL>("CompressMessage", 6),
    ZipDispatch::methodRetval<&IZIP::Initialise, VT_BOOL>("Initialise", 7),
};

// The organisation, site and server of a home-MTA directory name
// ("/o=<org>/ou=<site>/cn=Configuration/cn=Servers/cn=<server>/..."): the organisation
// between the first "=" and the next "/", the site between the next "=" and the
// following "/", the server after the third "=" beyond the site up to the next "/" or
// the end. False when a part is missing or empty, or when the server's name could
// not name a share's machine (it holds a backslash, a colon or a control character).
bool DetermineServerDetails(const SString &homeMta, SString &server, SString &org, SString &site);

class CZIP final
    : public platform::com::ComObject<CZIP, platform::com::DispatchImpl<IZIP, kZipMembers>> {
public:
  CZIP() = default;
  ~CZIP() override;

  STDMETHODIMP get_About(BSTR *pVal) override;
  STDMETHODIMP DecompressAttachment(VARIANT att, BSTR *pbstrRealName) override;
  STDMETHODIMP ChangeAttsNamesToComp(VARIANT msg, VARIANT_BOOL *changed) override;
  STDMETHODIMP ChangeAttsNamesToReal(VARIANT msg, VARIANT_BOOL *changed) override;
  STDMETHODIMP GetCompName(VARIANT att, BSTR *pbstrRealName) override;
  STDMETHODIMP CompressMessage(VARIANT msg, VARIANT_BOOL *processed) override;
  STDMETHODIMP Initialise(VARIANT session, VARIANT_BOOL trace, VARIANT_BOOL *initialised) override;

private:
  template <typename T>
  HRESULT begin(const char *method, const VARIANT &argument, platform::com::ComPtr<T> &object);
  HRESULT walkAndSave(const char *method, AttIterator &walk, IMessage *message);
  HRESULT changeNames(const char *method, VARIANT msg, VARIANT_BOOL *changed, bool toCompressed);
  bool findHomeServer();

  platform::com::ComPtr<IMAPISession> m_session; // held from a successful Initialise
};
