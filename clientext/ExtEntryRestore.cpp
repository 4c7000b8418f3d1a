// clientext/ExtEntryRestore.cpp - the offline-store test and the restore of display names
//
// On clients of version 10 and later with an offline store, the client commits what
// the read event changed for display; the read event then keeps the message, the
// attachments' names are kept before they change, and put back when the client lets
// go of the message events (its message window closes).
// Failures: traced; the offline-store test answers false when it cannot ask.

#include "clientext/ExtEntry.h"

#include "clientext/AttachmentProps.h"
#include "clientext/ClientSettings.h"

#include "common/ProfileSettings.h"

#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_session.h"

namespace {

using platform::com::ComPtr;

constexpr const char *kKeyGotOst = "got_ost_or_not";
constexpr const char *kKeyIsOst = "is_ost";
// The global profile section's word that is 0 for a profile with an offline store.
constexpr ULONG kPrProfileOfflineWord = PROP_TAG(PT_LONG, 0x6661);

constexpr const char *kTraceNoSession = "IsOST:GetSession returned %x";
constexpr const char *kTraceNoSection = "IsOST:OpenProfileSection returned %x";
constexpr const char *kTraceAnswer = "IsOST decided profile %s an offline store";

} // namespace

bool CmdExtension::IsOST(IExchExtCallback *callback) {
  if (ProfileGetInt(kUserSettingsSection, kKeyGotOst, 0) == 1)
    return ProfileGetInt(kUserSettingsSection, kKeyIsOst, 0) != 0;
  if (m_ostTested)
    return m_isOst != 0;
  // Asked once: a failure below answers false for the rest of this object's life.
  m_ostTested = 1;
  m_isOst = 0;
  ComPtr<IMAPISession> session;
  ComPtr<IAddrBook> addressBook;
  HRESULT hr = callback ? callback->GetSession(session.put(), addressBook.put()) : E_POINTER;
  if (FAILED(hr) || !session) {
    Trace(1, kTraceNoSession, static_cast<unsigned>(hr));
    return false;
  }
  ComPtr<IProfSect> section;
  hr = session->OpenProfileSection(
      reinterpret_cast<LPMAPIUID>(const_cast<char *>(pbGlobalProfileSectionGuid)), nullptr, 0,
      section.put());
  if (FAILED(hr) || !section) {
    Trace(1, kTraceNoSection, static_cast<unsigned>(hr));
    return false;
  }
  LONG word = 1;
  m_isOst = GetLongProp(section.get(), kPrProfileOfflineWord, word) && word == 0 ? 1 : 0;
  Trace(3, kTraceAnswer, m_isOst ? "uses" : "does not use");
  ProfileWriteInt(kUserSettingsSection, kKeyIsOst, m_isOst);
  ProfileWriteInt(kUserSettingsSection, kKeyGotOst, 1);
  return m_isOst != 0;
}

void CmdExtensionMessageEvents::StoreForRestore(IAttach *attachment) {
  if (m_messageToRestore && m_parent.m_isOutlookXp)
    m_propertiesToRestore.StoreAttachmentProperties(attachment);
}

void CmdExtensionMessageEvents::LastReleased() {
  ComPtr<IMessage> message = std::move(m_messageToRestore);
  if (message && m_parent.m_isOutlookXp && !m_propertiesToRestore.IsEmpty())
    m_propertiesToRestore.RestoreAttachmentProperties(message.get());
  m_propertiesToRestore.Clear();
}
