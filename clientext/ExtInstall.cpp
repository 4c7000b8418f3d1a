// clientext/ExtInstall.cpp - Install: which contexts the extension takes part in, and start-up
//
// The first Install of the process that gets past the version checks takes the
// start-up decision (start-up determination, then InhibitAllProcessing); every later
// Install of any extension object in the process follows it.

#include "clientext/ExtEntry.h"
#include "clientext/ModifyAttach.h"

#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtServices.h"
#include "clientext/ClientExtStrings.h"

#include "common/FunctionTrace.h"

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/variant.h"

#include <cctype>
#include <string>

namespace {

// Decides for each client context whether an extension object takes part, and starts processing on
// the first Install that gets that far. Install records the context and client build, asks
// GetOutlookVersion2 for the version flags, filters the context, then follows or takes the
// start-up decision. That decision is shared by the process, while the flags and the smart
// configuration are kept per object. S_OK means the object takes part, S_FALSE that it does not;
// window contexts that got S_OK go on to the Insert File watcher.
inline constexpr const char* kInhibitAllProcessingKey = "InhibitAllProcessing";
inline constexpr const char* kCompressionModeKey = "CompressionMode";
inline constexpr int kCompressionModeDefault = 201;
inline constexpr int kModeSmart = 204;
inline constexpr const char* kGotOstKey = "got_ost_or_not";
// Build numbers below this one are the first release of the XP client.
inline constexpr int kXpServicePackBuild = 3504;

using platform::com::ComPtr;

// A property get by name on `object`, the result in `result`; tags the failures with
// the step's number in the traces.
bool GetPropertyByName(IDispatch* object, const char16_t* name, int step, VARIANT* result) {
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) {
    Trace(4, "GetOutlookVersion2 - GetIDsOfNames %d failed 0x%x", step, static_cast<unsigned>(hr));
    return false;
  }
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, result,
                      nullptr, nullptr);
  if (FAILED(hr)) {
    Trace(4, "GetOutlookVersion2 - Invoke %d failed 0x%x", step, static_cast<unsigned>(hr));
    return false;
  }
  return true;
}

} // namespace

// Walks from the Exchange callback to the Outlook callback, its current object, that object's
// Application and the Version text. A missing link returns false, and the two outputs are written
// only at the end, so on false they keep the caller's values.
bool GetOutlookVersion2(IExchExtCallback* callback, int& majorVersion, int& buildNumber) {
  ComPtr<IOutlookExtCallback> outlook;
  HRESULT hr = callback->QueryInterface(IID_IOutlookExtCallback, outlook.putVoid());
  if (FAILED(hr) || !outlook) {
    Trace(4, "GetOutlookVersion2 - QueryInterface for IID_IOutlookExtCallback failed 0x%x",
          static_cast<unsigned>(hr));
    return false;
  }
  ComPtr<IUnknown> object;
  hr = outlook->GetObject(object.put());
  if (FAILED(hr) || !object) {
    Trace(4, "GetOutlookVersion2 - GetObject failed");
    return false;
  }
  ComPtr<IDispatch> item;
  hr = object->QueryInterface(IID_IDispatch, item.putVoid());
  if (FAILED(hr) || !item) {
    Trace(4, "GetOutlookVersion2 - QueryInterface for IID_IDispatch failed 0x%x",
          static_cast<unsigned>(hr));
    return false;
  }
  platform::com::Variant application;
  if (!GetPropertyByName(item.get(), u"Application", 1, &application))
    return false;
  if (application.vt != VT_DISPATCH || !application.pdispVal) {
    Trace(4, "GetOutlookVersion2 - Invoke 1 returned invalid application");
    return false;
  }
  platform::com::Variant version;
  if (!GetPropertyByName(application.pdispVal, u"Version", 2, &version))
    return false;
  if (version.vt != VT_BSTR || !version.bstrVal) {
    Trace(4, "GetOutlookVersion2 - Invoke 2 failed 0x%x", static_cast<unsigned>(DISP_E_TYPEMISMATCH));
    return false;
  }
  std::string text = platform::com::wideToUtf8(version.bstrVal);
  // atoi stops at the first dot, and the build is read from the last four characters:
  // "10.0.0.2627" gives 10 and 2627. Text shorter than four characters is read whole.
  majorVersion = std::atoi(text.c_str());
  buildNumber = std::atoi(text.substr(text.size() >= 4 ? text.size() - 4 : 0).c_str());
  return true;
}

// The range test relies on the context constants being consecutive, so it takes in the read and
// post windows between the two ends as well as the send ones.
bool CmdExtension::IsWindowContext(ULONG context) const {
  return context == EECONTEXT_VIEWER ||
         (context >= EECONTEXT_SENDNOTEMESSAGE && context <= EECONTEXT_SENDRESENDMESSAGE);
}

HRESULT CmdExtension::Install(LPEXCHEXTCALLBACK callback, ULONG context, ULONG) {
  FunctionTrace trace("CmdExtension::Install", __FILE__, __LINE__);
  // Stays S_FALSE until a branch that enables the object sets it. The S_OK returned by the lambda
  // only ends the guarded step and is not the answer to the client.
  HRESULT answer = S_FALSE;
  platform::guardEntry("CmdExtension::Install", [&]() -> HRESULT {
    Trace(1, "Install context %x for Compression", static_cast<unsigned>(context));
    m_context = context;
    CPlimClientExtApp& app = GetClientExtApp();
    if (app.m_disabledUntilRestart || !callback)
      return S_OK;
    ULONG build = 0;
    callback->GetVersion(&build, EECBGV_GETBUILDVERSION);
    m_clientBuildVersion = build;
    if ((build & EECBGV_BUILDVERSION_MAJOR_MASK) != EECBGV_BUILDVERSION_MAJOR) {
      Trace(1, "Context version incorrect %x %x", static_cast<unsigned>(build),
            static_cast<unsigned>(EECBGV_BUILDVERSION_MAJOR));
      return S_OK;
    }
    Trace(1, "Outlook/Exchange client version %x", static_cast<unsigned>(build));
    int major = 0;
    int buildNumber = 0;
    if (GetOutlookVersion2(callback, major, buildNumber)) {
      // The flags build up with the major version: 12 sets XP, 2003 and 2007 together. With major
      // 10, build 2627 is below 3504 and sets the no-service-pack flag, while 3504 itself does
      // not.
      m_isOutlookXp = major > 9;
      m_isOutlookXpWithoutSp = major > 9 && buildNumber < kXpServicePackBuild;
      m_isOutlook2003 = major > 10;
      m_isOutlook2007 = major > 11;
      Trace(1,
            "Using Outlook major version %d, minor version %d, is_outlook_xp=%d, "
            "is_outlook_xp_without_sp=%d, is_outlook_2003=%d, is_outlook_2007=%d",
            major, buildNumber, m_isOutlookXp, m_isOutlookXpWithoutSp, m_isOutlook2003,
            m_isOutlook2007);
    } else {
      Trace(1, "Failed to get Outlook version, assuming 2000 for the moment but this operation "
               "often fails in certain startup contexts so will probably be resolved later");
    }
    bool accepted = context == EECONTEXT_SESSION || context == EECONTEXT_PROPERTYSHEETS ||
                    IsWindowContext(context);
    // A refused context leaves before the start-up decision is looked at, so it cannot take the
    // decision for the process.
    if (!accepted)
      return S_OK;
    ClientExtServices& services = GetClientExtServices();
    switch (GetStartupDecision()) {
    case StartupDecision::Enabled:
      // The decision is shared but the smart configuration is a member, so each later object must
      // parse the settings for itself.
      ParseSmartDetails(m_smartConfiguration, services.SmartSettings());
      answer = S_OK;
      return S_OK;
    case StartupDecision::Disabled:
      return S_OK;
    case StartupDecision::NotTaken:
      break;
    }
    InitTraceFromProfile(&app);
    // The determination runs before the inhibit setting is read. An inhibited process stores
    // Disabled, and later Installs then answer S_FALSE without repeating either step.
    services.RunStartupDetermination(callback);
    if (services.ReadInt(kInhibitAllProcessingKey, 0) != 0) {
      Trace(1, "InhibitAllProcessing is set - all processing is inhibited");
      SetStartupDecision(StartupDecision::Disabled);
      return S_OK;
    }
    ParseSmartDetails(m_smartConfiguration, services.SmartSettings());
    services.WriteUserInt(kGotOstKey, 0);
    // A stored mode of 204 without a valid smart configuration is replaced by kModeNone; an unset
    // mode reads as 201 and is left alone.
    if (!m_smartConfiguration.valid &&
        services.ReadInt(kCompressionModeKey, kCompressionModeDefault) == kModeSmart) {
      Trace(0, "%s", LoadClientExtString(IDS_SMART_RESET).c_str());
      services.WriteUserInt(kCompressionModeKey, kModeNone);
    }
    SetStartupDecision(StartupDecision::Enabled);
    answer = S_OK;
    return S_OK;
  });
  // Runs after the answer is fixed and in a guard of its own, so nothing here changes what the
  // client is told. The window may still be null, which LoadAttachmentHandler accepts.
  if (answer == S_OK && IsWindowContext(context)) {
    platform::guardEntry("CmdExtension::Install", [&]() -> HRESULT {
      HWND window = nullptr;
      callback->GetWindow(&window);
      ModifyAttach::LoadAttachmentHandler(*this, window);
      return S_OK;
    });
  }
  return answer;
}
