// clientext/ExtEntry.cpp - the exports, the extension object and its interface lookup

#include "clientext/ExtEntry.h"
#include "clientext/ModifyAttach.h"

#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtServices.h"
#include "clientext/ClientExtStrings.h"

#include "common/FunctionTrace.h"

#include "platform/base/entry_guard.h"
#include "platform/win/debug_output.h"

#include <new>

// Makes the extension object for two exported entry points and hands out its interfaces. Both
// entry points go through CreateInstance, which differs only in the instance number and texts and
// returns an object already holding one reference. QueryInterface answers IUnknown and IExchExt
// with the object itself and passes the other known interfaces to HandOut, which makes each
// sub-object on first request and keeps it. The object deletes itself when its count reaches 0.
CmdExtension::CmdExtension(int instance) : m_firstInstance(instance == 1) {
  m_bannedViewingMessage = LoadClientExtString(IDS_BANNED_VIEWING);
  if (m_bannedViewingMessage.empty())
    m_bannedViewingMessage = ClientExtBuiltInStrings().front().second;
}

CmdExtension::~CmdExtension() {
  // Runs while the members, sub-objects included, still exist; they are destroyed only after this
  // body ends.
  ModifyAttach::CloseAttachmentHandler(*this);
  if (m_context == EECONTEXT_SESSION)
    GetClientExtServices().TidyAttachmentInfo();
}

ULONG CmdExtension::AddRef() { return ++m_refs; }

ULONG CmdExtension::Release() {
  if (m_refs == 0)
    return 0; // one Release too many from the client
  // The count is copied because m_refs is gone once the object has deleted itself.
  ULONG left = --m_refs;
  if (left == 0)
    delete this;
  return left;
}

bool CmdExtension::IsActiveInstance() const {
  // The two instances give opposite answers, so just one of them is active: with Entrust set,
  // instance 1 gives false and instance 2 true.
  return GetClientExtApp().m_encryptionIsEntrust ? !m_firstInstance : m_firstInstance;
}

void CmdExtension::NoteKeptCapture(const ExchangeEntryId& key, const std::string& name) {
  // Keeps one entry per record key: a key noted again only has its name replaced.
  for (KeptCapture& kept : m_keptCaptures)
    if (kept.key.IsEqual(key)) {
      kept.name = name;
      return;
    }
  m_keptCaptures.push_back({key, name});
}

template <typename Sub> HRESULT CmdExtension::HandOut(std::unique_ptr<Sub>& slot, void** ppv) {
  if (!slot) {
    // When memory runs out the slot stays empty, so a later request tries again.
    slot.reset(new (std::nothrow) Sub(*this));
    if (!slot)
      return E_OUTOFMEMORY;
  }
  // Renewed at every request, because a kept sub-object would otherwise go on with the context of
  // an earlier one.
  slot->SetContext(m_context);
  // The first reference on a sub-object also takes one on this object, which keeps the parent
  // alive while the client holds the sub-object.
  slot->AddRef();
  *ppv = static_cast<typename Sub::InterfaceType*>(slot.get());
  return S_OK;
}

HRESULT CmdExtension::QueryInterface(REFIID riid, void** ppv) {
  FunctionTrace trace("CmdExtension::QueryInterface", __FILE__, __LINE__);
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IExchExt) {
    *ppv = static_cast<IExchExt*>(this);
    AddRef();
    return S_OK;
  }
  if (riid == IID_IExchExtAttachedFileEvents)
    return HandOut(m_attachEvents, ppv);
  if (riid == IID_IExchExtMessageEvents)
    return HandOut(m_messageEvents, ppv);
  if (riid == IID_IExchExtSessionEvents)
    return HandOut(m_sessionEvents, ppv);
  if (riid == IID_IExchExtPropertySheets)
    return HandOut(m_propSheets, ppv);
  if (riid == IID_IExchExtCommands)
    return HandOut(m_commands, ppv);
  return E_NOINTERFACE;
}

namespace {

LPEXCHEXT CreateInstance(int instance, const char* debugText, const char* traceText) {
  // Set inside the lambda, which can return only an HRESULT; it stays null when the allocation
  // fails, and the client then gets null.
  LPEXCHEXT made = nullptr;
  platform::guardEntry(instance == 1 ? "ExchEntryPoint" : "ExchEntryPoint1", [&]() -> HRESULT {
    GetClientExtApp();
    OutputDebugStringA(debugText);
    Trace(1, "%s", traceText);
    made = new (std::nothrow) CmdExtension(instance);
    return made ? S_OK : E_OUTOFMEMORY;
  });
  return made;
}

} // namespace

extern "C" LPEXCHEXT ExchEntryPoint() {
  return CreateInstance(1, "ExchEntryPoint for Compression\n",
                        "Plim Compression creating first instance");
}

extern "C" LPEXCHEXT ExchEntryPoint1() {
  return CreateInstance(2, "ExchEntryPoint1 for Compression\n",
                        "Plim Compression creating second instance");
}

// The exports by ordinal, as the client's extension entries name them.
extern "C" const EXCHEXT_EXPORT_ORDINAL ExchExtExportOrdinals[] = {
    {1, "ExchEntryPoint"},
    {2, "ExchEntryPoint1"},
    {0, nullptr},
};
