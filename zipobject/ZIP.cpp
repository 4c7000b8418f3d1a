// zipobject/ZIP.cpp - the ZIP object's methods, its session and the home server
//
// Divisions: argument conversion and the home server; Initialise and About; the
// attachment methods.

#include "zipobject/ZIP.h"

#include "zipobject/AttIterator.h"
#include "zipobject/AttachmentMarks.h"
#include "zipobject/CompDBSettings.h"
#include "common/DummyExchExtCallback.h"

#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"
#include "common/ProductTags.h"
#include "common/SmartMode.h"

#include "platform/base/entry_guard.h"
#include "platform/com/bstr.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/win/file.h"
#include "platform/win/machine_root.h"

#include <string>
#include <type_traits>

using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

constexpr char kTraceCalled[] = "%s called";
constexpr char kTraceNotInitialised[] = "%s not initialised";
constexpr char kTraceInitialiseCalled[] = "Initialise called - %s";
constexpr char kTraceInitialiseFailed[] = "Initialise failed";
constexpr char kTraceIdentityFailed[] = "DetermineServerDetails:QueryIdentity returned %x";
constexpr char kTraceOpenUserFailed[] = "DetermineServerDetails:OpenEntry returned %x";
constexpr char kTraceNoHomeMta[] = "DetermineServerDetails:no home MTA for the logged-on user";
constexpr char kTraceBadHomeMta[] = "DetermineServerDetails:cannot read home MTA '%s'";
constexpr char kTraceDetermined[] =
    "DetermineServerDetails:Determined server=%s in org=%s, site=%s";
constexpr char kTraceParseFailed[] = "CompressMessage:ParseSmartDetails failed";
constexpr char kTraceNoType[] = "CompressMessage:GetCompressionTypeFromRecipients failed";
constexpr char kTraceNoCompression[] = "CompressMessage:Recipients suggests no compression";
constexpr char kTraceAborted[] = "%s iterator aborted";
constexpr char kTraceMessageSaveFailed[] = "%s:SaveChanges failed 0x%x";
constexpr char kTraceReturning[] = "%s returning successfully";
constexpr char kTraceNoRealName[] = "DecompressAttachment: the attachment is marked compressed but "
                                    "has no compressed name";
constexpr char kTraceDecompressed[] = "DecompressFile returning successfully - name='%s'";
constexpr char kTraceCompName[] = "GetCompName returning successfully - name='%s'";

constexpr char kCompressMessage[] = "CompressMessage";
constexpr char kDecompressAttachment[] = "DecompressAttachment";
constexpr char kGetCompName[] = "GetCompName";
constexpr char kToComp[] = "ChangeAttsNamesToComp";
constexpr char kToReal[] = "ChangeAttsNamesToReal";

constexpr char kTraceModeOn[] = "flushed";
constexpr char kTraceModeOff[] = "none";
constexpr int kTraceLevelOn = 3;

// This is the same property id as PR_ATT_REAL_NAME with the Unicode string type, so the store
// hands the name over as wide text, ready for a BSTR.
constexpr ULONG kRealNameWide = CHANGE_PROP_TYPE(PR_ATT_REAL_NAME, PT_UNICODE);

// A former-name mark as a script may be given it: its safe base name, empty when it
// has none (the mark is the store's, anyone's to craft).
std::u16string safeWideName(const std::u16string &mark) {
  // SafeFormerName works on narrow text, so the name makes a round trip through UTF-8, which can
  // carry any character of the wide name.
  std::optional<std::string> safe = SafeFormerName(platform::com::wideToUtf8(mark));
  return safe ? platform::com::utf8ToWide(*safe) : std::u16string();
}

unsigned hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// ---------------------------------------------------------------------------------------
// Argument conversion and the home server

// What the conversion of each kind of argument traces.
struct Conversion {
  // The first text takes the VARIANT type as a decimal number, the second an HRESULT in
  // hexadecimal. New entries must keep these formats, because objectOf passes exactly those
  // arguments.
  const char *wrongType;
  const char *queryFailed;
};
constexpr Conversion kSessionConversion = {"GetSessionObj: QueryInterface got wrong type %d",
                                           "GetSessionObj: QueryInterface for session returned %x"};
constexpr Conversion kMessageConversion = {"GetMsgObj: QueryInterface got wrong type %d",
                                           "GetMsgObj: QueryInterface returned %x"};
constexpr Conversion kAttachmentConversion = {"GetAttObj: QueryInterface got wrong type %d",
                                              "GetAttObj: QueryInterface returned %x"};

// The interface T of a VT_UNKNOWN argument; kZipBadArgument for anything else.
template <typename T>
HRESULT objectOf(const VARIANT &argument, const Conversion &conversion, ComPtr<T> &out) {
  // Only the exact type passes. VT_DISPATCH, or VT_UNKNOWN combined with VT_BYREF, is refused even
  // though an object may stand behind it.
  if (argument.vt != VT_UNKNOWN) {
    Trace(1, conversion.wrongType, static_cast<int>(argument.vt));
    return kZipBadArgument;
  }
  // A null object pointer is turned into E_POINTER, so it follows the same path as a failed
  // QueryInterface. The trace shows the detailed code, while the caller gets kZipBadArgument in
  // both cases.
  HRESULT hr = argument.punkVal
                   ? argument.punkVal->QueryInterface(platform::com::iidOf<T>(), out.putVoid())
                   : E_POINTER;
  if (FAILED(hr)) {
    Trace(1, conversion.queryFailed, hex(hr));
    return kZipBadArgument;
  }
  return S_OK;
}

// The text from `from` up to the next "/" (or the end when `toEnd`); false when there
// is no "/" and the end is not allowed.
bool partAfter(const SString &text, size_t from, bool toEnd, SString &part, size_t &end) {
  // With "/o=Acme/ou=East" and `from` at 3, the slash is found at 7, so `part` becomes "Acme" and
  // `end` is 7. An empty part still counts as found, and DetermineServerDetails tests for that at
  // its end.
  end = text.find('/', from);
  if (end == SString::npos) {
    if (!toEnd)
      return false;
    end = text.size();
  }
  part = text.substr(from, end - from);
  return true;
}

// A server name that \\<server>\share cannot misread.
bool isPlainServerName(const SString &server) {
  // This refuses an empty name as well as one made only of dots, such as "..", which a path would
  // read as a step upwards. A slash needs no test in the loop below, because partAfter already
  // ends the name at one.
  if (server.find_first_not_of('.') == SString::npos)
    return false;
  // Reading the characters as unsigned keeps bytes from 0x80 up out of the control-character test,
  // where signed values would be negative and fall below 0x20.
  for (unsigned char c : server)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == ':')
      return false;
  return true;
}

} // namespace

// What every attachment or message method does first: its "called" line, the
// not-initialised test and the argument's conversion.
template <typename T>
HRESULT CZIP::begin(const char *method, const VARIANT &argument, ComPtr<T> &object) {
  Trace(2, kTraceCalled, method);
  // The session is tested before the argument, so an object without a session answers
  // kZipNotInitialised even when the argument is wrong too.
  if (!m_session) {
    Trace(1, kTraceNotInitialised, method);
    return kZipNotInitialised;
  }
  // Only the trace texts depend on T here. Any type other than IAttach is reported as a message.
  const Conversion &conversion =
      std::is_same_v<T, IAttach> ? kAttachmentConversion : kMessageConversion;
  return objectOf(argument, conversion, object);
}

// Walks the message's attachments and saves the message when one changed. A failed
// write or save answers its error, and the message is not saved: the store keeps it as
// it was.
HRESULT CZIP::walkAndSave(const char *method, AttIterator &walk, IMessage *message) {
  // An aborted walk alone is traced and not returned as an error. What decides is GetError: if it
  // holds no failure, attachments changed before the stop are still kept by the message save
  // below.
  if (!walk.IterateAttachments(message, true))
    Trace(1, kTraceAborted, method);
  if (FAILED(walk.GetError()))
    return walk.GetError();
  if (!walk.IsChanged())
    return S_OK;
  // KEEP_OPEN_READWRITE leaves the message open for writing, so the caller can go on using its own
  // object after the save.
  HRESULT hr = message->SaveChanges(KEEP_OPEN_READWRITE);
  if (FAILED(hr))
    Trace(1, kTraceMessageSaveFailed, method, hex(hr));
  return hr;
}

bool DetermineServerDetails(const SString &homeMta, SString &server, SString &org, SString &site) {
  // The values are taken by position and the attribute names are not looked at.
  // "/o=Acme/ou=East/cn=A/cn=B/cn=SRV1/cn=C" gives org "Acme" and site "East", and the loop below
  // then passes the "=" of A and of B and stops behind the third, so the server is "SRV1".
  size_t equals = homeMta.find('=');
  size_t end = 0;
  if (equals == SString::npos || !partAfter(homeMta, equals + 1, false, org, end))
    return false;
  equals = homeMta.find('=', end);
  if (equals == SString::npos || !partAfter(homeMta, equals + 1, false, site, end))
    return false;
  for (int i = 0; i < 3; ++i) {
    equals = homeMta.find('=', end);
    if (equals == SString::npos)
      return false;
    // Moving one past the "=" makes the next search find the following one. After the third round
    // `end` is the start of the server name.
    end = equals + 1;
  }
  // The server may be the last element, so the end of the text is accepted here, unlike for org
  // and site.
  if (!partAfter(homeMta, end, true, server, end))
    return false;
  return !org.empty() && !site.empty() && !server.empty() && isPlainServerName(server);
}

bool CZIP::findHomeServer() {
  ULONG size = 0;
  platform::mapi::MapiBuffer<ENTRYID> identity;
  // The chain is the logged-on user's entry id, the address book entry behind it, that entry's
  // home MTA and the server named in it. Each step needs the one before, and a failure returns
  // false with its own trace line.
  if (HRESULT hr = m_session->QueryIdentity(&size, identity.put()); FAILED(hr)) {
    Trace(1, kTraceIdentityFailed, hex(hr));
    return false;
  }
  ULONG type = 0;
  ComPtr<IUnknown> entry;
  if (HRESULT hr = m_session->OpenEntry(size, identity.get(), nullptr, 0, &type, entry.put());
      FAILED(hr)) {
    Trace(1, kTraceOpenUserFailed, hex(hr));
    return false;
  }
  ComPtr<IMAPIProp> user;
  SString homeMta;
  ExchangePropertyArray props;
  ExchangeStringProperty homeMtaProp(props, PR_EMS_AB_HOME_MTA, homeMta);
  // The order of the two tests matters: `user` is set only when the conversion succeeds, and the
  // short circuit keeps Get from being called without it.
  if (FAILED(entry.as(user)) || !props.Get(user.get())) {
    Trace(1, kTraceNoHomeMta);
    return false;
  }
  SString server, org, site;
  if (!DetermineServerDetails(homeMta, server, org, site)) {
    Trace(1, kTraceBadHomeMta, homeMta.c_str());
    return false;
  }
  Trace(2, kTraceDetermined, server.c_str(), org.c_str(), site.c_str());
  // The process-wide path is replaced only after every step has succeeded. A failed Initialise
  // therefore leaves a path set by an earlier one in place.
  SetCompDBPath(CompDBPathForServer(server));
  return true;
}

// ---------------------------------------------------------------------------------------
// Initialise and About

CZIP::~CZIP() = default;

STDMETHODIMP CZIP::get_About(BSTR *pVal) {
  return platform::guardEntry("CZIP::get_About", [&]() -> HRESULT {
    if (!pVal)
      return E_POINTER;
    return Bstr::fromUtf8(kZipVersionText).copyTo(pVal);
  });
}

STDMETHODIMP CZIP::Initialise(VARIANT session, VARIANT_BOOL trace, VARIANT_BOOL *initialised) {
  return platform::guardEntry("CZIP::Initialise", [&]() -> HRESULT {
    // VARIANT_TRUE is -1, and only that exact value turns tracing on. A caller passing 1 gets
    // tracing switched off.
    if (trace == VARIANT_TRUE) {
      // The machine's log folder, private to whoever makes it first; never a shared
      // folder where another account could plant the file.
      std::string folder = platform::win::machinePath(platform::win::kLogsFolder);
      // The result is not tested because the call also fails when the folder already exists.
      CreateDirectoryA(folder.c_str(), nullptr);
      SetTraceMode(kTraceModeOn, kTraceLevelOn, (folder + "/" + kZipTraceFile).c_str());
    } else {
      SetTraceMode(kTraceModeOff, 0, "");
    }
    Trace(2, kTraceInitialiseCalled, kZipVersionText);
    // The old session is dropped before the new argument is looked at. If the conversion fails,
    // the object is left uninitialised and does not go on with the earlier session.
    m_session.reset();
    ComPtr<IMAPISession> given;
    // A wrong argument returns here, before `initialised` is written, so callers must check the
    // HRESULT first.
    if (HRESULT hr = objectOf(session, kSessionConversion, given); FAILED(hr))
      return hr;
    // findHomeServer works on m_session, so the session is stored before the lookup and taken out
    // again if no server is found.
    m_session = given;
    bool found = findHomeServer();
    if (!found) {
      Trace(1, kTraceInitialiseFailed);
      m_session.reset();
    }
    // A home server that cannot be found is not an error code: the call returns S_OK and reports
    // it only through this value, which a caller may omit by passing null.
    if (initialised)
      *initialised = found ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

// ---------------------------------------------------------------------------------------
// The attachment methods

STDMETHODIMP CZIP::CompressMessage(VARIANT msg, VARIANT_BOOL *processed) {
  return platform::guardEntry("CZIP::CompressMessage", [&]() -> HRESULT {
    ComPtr<IMessage> message;
    if (HRESULT hr = begin(kCompressMessage, msg, message); FAILED(hr))
      return hr;
    if (!processed)
      return E_POINTER;
    DummyExchExtCallback callback(m_session.get(), message.get());
    // The path is copied once per call, so a later Initialise affects the next call and not this
    // one. The same object serves the smart-mode keys and, further down, the compression settings.
    CompDBSettings settings(GetCompDBPath());
    SmartConfiguration smart;
    ParseSmartDetails(smart, settings);
    // Parsing reports its outcome in the `valid` field, so this must be tested before the
    // evaluation uses the configuration.
    if (!smart.valid) {
      Trace(1, kTraceParseFailed);
      return kZipSmartParseFailed;
    }
    SmartModeEvaluation evaluation(smart);
    int mode = kModeUndecided;
    if (!evaluation.GetCompressionTypeFromRecipients(callback, mode)) {
      Trace(1, kTraceNoType);
      return kZipNoCompressionType;
    }
    // When the recipients call for no compression, the answer is VARIANT_TRUE although nothing was
    // changed. Further down, the value says whether the walk changed an attachment.
    if (mode == kModeNone) {
      Trace(2, kTraceNoCompression);
      *processed = VARIANT_TRUE;
      return S_OK;
    }
    // The case without compression has already returned, so any mode other than kModeZip produces
    // a self-extracting program.
    AttIterator walk(mode == kModeZip ? AttIteratorMode::CompressZip : AttIteratorMode::CompressExe,
                     settings.ReadCompressionSettings());
    if (HRESULT hr = walkAndSave(kCompressMessage, walk, message.get()); FAILED(hr))
      return hr;
    *processed = walk.IsChanged() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  });
}

STDMETHODIMP CZIP::DecompressAttachment(VARIANT att, BSTR *pbstrRealName) {
  return platform::guardEntry("CZIP::DecompressAttachment", [&]() -> HRESULT {
    ComPtr<IAttach> attachment;
    if (HRESULT hr = begin(kDecompressAttachment, att, attachment); FAILED(hr))
      return hr;
    if (!pbstrRealName)
      return E_POINTER;
    std::u16string name;
    LONG flag = 0;
    // The flag is read alone first. An attachment without it, or with 0, counts as not compressed
    // and gets an empty name with S_OK, while one that is flagged but lacks a usable name is a
    // failure.
    if (ReadCompressedFlag(attachment.get(), flag) && flag != 0) {
      CompressionMarks marks;
      if (!ReadCompressionMarks(attachment.get(), marks)) {
        Trace(1, kTraceNoRealName);
        return kZipDecompressFailed;
      }
      if (!DecompressAttToItself(attachment.get(), marks.realName))
        return kZipDecompressFailed;
      // The former name is read again as wide text for the BSTR. It is still there after the
      // decompression, which clears the flag but does not write PR_ATT_REAL_NAME.
      ExchangePropertyArray props;
      ExchangeStringWProperty nameProp(props, kRealNameWide, name);
      props.Get(attachment.get());
      name = safeWideName(name);
    }
    Trace(2, kTraceDecompressed, platform::com::wideToUtf8(name).c_str());
    return Bstr(name).copyTo(pbstrRealName);
  });
}

STDMETHODIMP CZIP::GetCompName(VARIANT att, BSTR *pbstrRealName) {
  return platform::guardEntry("CZIP::GetCompName", [&]() -> HRESULT {
    ComPtr<IAttach> attachment;
    if (HRESULT hr = begin(kGetCompName, att, attachment); FAILED(hr))
      return hr;
    if (!pbstrRealName)
      return E_POINTER;
    std::u16string name;
    LONG flag = 0;
    if (ReadCompressedFlag(attachment.get(), flag) && flag != 0) {
      ExchangePropertyArray props;
      ExchangeStringWProperty nameProp(props, kRealNameWide, name);
      if (props.Get(attachment.get())) {
        name = safeWideName(name);
        // The suffix follows the former name, so "a.doc" is shown as "a.doc (Compressed)" and not
        // under its archive name. Without this test an unsafe or empty name would come back as the
        // bare suffix.
        if (!name.empty())
          name += platform::com::utf8ToWide(kCompressedSuffix);
      }
    }
    Trace(2, kTraceCompName, platform::com::wideToUtf8(name).c_str());
    return Bstr(name).copyTo(pbstrRealName);
  });
}

STDMETHODIMP CZIP::ChangeAttsNamesToComp(VARIANT msg, VARIANT_BOOL *changed) {
  return platform::guardEntry("CZIP::ChangeAttsNamesToComp",
                              [&] { return changeNames(kToComp, msg, changed, true); });
}

STDMETHODIMP CZIP::ChangeAttsNamesToReal(VARIANT msg, VARIANT_BOOL *changed) {
  return platform::guardEntry("CZIP::ChangeAttsNamesToReal",
                              [&] { return changeNames(kToReal, msg, changed, false); });
}

HRESULT CZIP::changeNames(const char *method, VARIANT msg, VARIANT_BOOL *changed,
                          bool toCompressed) {
  ComPtr<IMessage> message;
  if (HRESULT hr = begin(method, msg, message); FAILED(hr))
    return hr;
  // The output pointer is tested after begin, so a missing session or a wrong argument is reported
  // ahead of a null pointer.
  if (!changed)
    return E_POINTER;
  // The compression settings keep their defaults, since neither renaming mode uses them and the
  // settings file need not be read.
  AttIterator walk(toCompressed ? AttIteratorMode::ToCompressedNames
                                : AttIteratorMode::ToRealNames);
  // On failure the method returns before `changed` is written, so its value means something only
  // after a success code.
  if (HRESULT hr = walkAndSave(method, walk, message.get()); FAILED(hr))
    return hr;
  *changed = walk.IsChanged() ? VARIANT_TRUE : VARIANT_FALSE;
  Trace(2, kTraceReturning, method);
  return S_OK;
}
