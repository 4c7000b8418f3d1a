// clientext/ExtEntry.h - the extension object the mail client creates, and its sub-objects
//
// `ExchEntryPoint` and `ExchEntryPoint1` each make a `CmdExtension` (first and second
// instance). The object answers IExchExt and hands out one sub-object per further
// interface (attached-file events, message events, session events, property sheets,
// commands), made on first request and kept.
// Lifetimes: the extension object owns its sub-objects and deletes them when it goes.
// A sub-object counts only the references the client holds on it; while that count is
// above 0 it holds one reference on its parent, so the parent outlives every sub-object
// in use and no reference cycle exists: any order of Release leaves nothing behind and
// nothing dangling. Counts are plain (the client calls on its one UI thread).
// Failures: QueryInterface gives E_POINTER, E_NOINTERFACE or E_OUTOFMEMORY (a sub-object
//   that cannot be made); Install never fails (S_OK or S_FALSE); the events give S_OK,
//   S_FALSE or E_ABORT as the client reads them.
#pragma once

#include "clientext/AttachmentInfo.h"
#include "clientext/AttachmentMarks.h"
#include "clientext/AttachmentPropertiesToRestore.h"

#include "common/ExchangeEntryId.h"
#include "common/ExecutionTrace.h"
#include "common/SmartMode.h"

#include "platform/com/unknown.h"
#include "platform/mapi/exchext.h"

#include <memory>
#include <string>
#include <vector>

class CmdExtension;

// What every sub-object shares: its own count, the parent, the parent's context as
// it was at the last lookup.
template <typename Interface> class CmdExtensionSubObject : public Interface {
public:
  explicit CmdExtensionSubObject(CmdExtension& parent) : m_parent(parent) {}
  CmdExtensionSubObject(const CmdExtensionSubObject&) = delete;
  CmdExtensionSubObject& operator=(const CmdExtensionSubObject&) = delete;
  virtual ~CmdExtensionSubObject() = default;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  void SetContext(ULONG context) { m_context = context; }
  ULONG GetContext() const { return m_context; }
  ULONG GetRefCount() const { return m_refs; }

protected:
  // The text QueryInterface traces with the identifier's first 32 bits, or null.
  virtual const char* QueryTraceFormat() const = 0;
  // Runs when the client's last reference goes, before the parent's is given back.
  virtual void LastReleased() {}

  CmdExtension& m_parent;
  ULONG m_context = 0;

private:
  ULONG m_refs = 0;
};

class CmdExtensionAttachEvents final : public CmdExtensionSubObject<IExchExtAttachedFileEvents> {
public:
  using CmdExtensionSubObject::CmdExtensionSubObject;
  STDMETHODIMP OnReadPattFromSzFile(LPATTACH attachment, LPTSTR file, ULONG flags) override;
  STDMETHODIMP OnWritePattToSzFile(LPATTACH attachment, LPTSTR file, ULONG flags) override;
  STDMETHODIMP QueryDisallowOpenPatt(LPATTACH attachment) override;
  STDMETHODIMP OnOpenPatt(LPATTACH attachment) override;
  STDMETHODIMP OnOpenSzFile(LPTSTR file, ULONG flags) override;

private:
  const char* QueryTraceFormat() const override { return "Attach Query Interface %x for Compression"; }
  HRESULT CaptureInsertedFile(IAttach* attachment, const char* file);
  HRESULT SaveAttachmentToFile(IAttach* attachment, const char* file);
  HRESULT CheckFileBeforeOpen(const char* file);

  // The files the save event decompressed, which the open event checks.
  std::vector<std::string> m_decompressedFiles;
};

class CmdExtensionMessageEvents final : public CmdExtensionSubObject<IExchExtMessageEvents> {
public:
  using CmdExtensionSubObject::CmdExtensionSubObject;
  STDMETHODIMP OnRead(LPEXCHEXTCALLBACK callback) override;
  STDMETHODIMP OnReadComplete(LPEXCHEXTCALLBACK callback, ULONG flags) override;
  STDMETHODIMP OnWrite(LPEXCHEXTCALLBACK callback) override;
  STDMETHODIMP OnWriteComplete(LPEXCHEXTCALLBACK callback, ULONG flags) override;
  STDMETHODIMP OnCheckNames(LPEXCHEXTCALLBACK callback) override;
  STDMETHODIMP OnCheckNamesComplete(LPEXCHEXTCALLBACK callback, ULONG flags) override;
  STDMETHODIMP OnSubmit(LPEXCHEXTCALLBACK callback) override;
  STDMETHODIMP_(void) OnSubmitComplete(LPEXCHEXTCALLBACK callback, ULONG flags) override;

  // One attachment of the message being written: 1 go on, 0 stop handling the message
  // (`refused` then says whether the write itself is refused).
  int ProcessAttachmentWhenMessageWritten(IAttach* attachment, IMessage* message, ULONG row,
                                          bool& deleteIt, bool& saveIt, int& smartMode,
                                          LONGLONG& sizeAfter, bool& refused);
  // One attachment of the message being read: 1 go on, 0 stop.
  int ProcessAttachmentWhenMessageRead(IAttach* attachment, bool unsent, bool& changed,
                                       bool secondPass);

private:
  const char* QueryTraceFormat() const override {
    return "Messages Query Interface %x for Compression";
  }
  HRESULT WriteComplete(IExchExtCallback* callback, ULONG flags);
  // The name of a file this window's object kept whose attachment may still be empty
  // after the send road (its data never written), or "". Forgets the kept files that
  // were written or that are no longer in the message.
  std::string UnwrittenCapture();
  HRESULT ReadMessage(IExchExtCallback* callback, bool secondPass);
  bool CompressInsertedAttachment(IAttach* attachment, IMessage* message, AttachmentInfo& info,
                                  const std::string& name, int& smartMode, LONGLONG& sizeAfter);
  // The names the read road changed for display go back when the client lets go.
  void LastReleased() override;
  // StoreAttachmentProperties, when the message is kept for restore on a client of
  // version 10 or later.
  void StoreForRestore(IAttach* attachment);

  // The message whose attachments' names are put back (none until a read keeps one),
  // and the names kept for it.
  platform::com::ComPtr<IMessage> m_messageToRestore;
  AttachmentPropertiesToRestore m_propertiesToRestore;

  IExchExtCallback* m_callback = nullptr; // the callback of the event under way
  // What the send road learned of the message's attachments this time: the record keys
  // it read, and whether it read the table and opened every attachment and read its key.
  std::vector<ExchangeEntryId> m_roadKeys;
  bool m_roadKnowsAll = false;
  std::string m_reason;
  std::string m_smartText;
  ExchangeEntryId m_searchKey;
};

class CmdExtensionSessionEvents final : public CmdExtensionSubObject<IExchExtSessionEvents> {
public:
  using CmdExtensionSubObject::CmdExtensionSubObject;
  STDMETHODIMP OnDelivery(LPEXCHEXTCALLBACK callback) override;

  // One delivered attachment: 1 go on, 0 stop handling the message.
  int ProcessAttachmentWhenMessageDelivered(IAttach* attachment, const std::string& longName);

private:
  const char* QueryTraceFormat() const override { return "Session Query Interface %x for Compression"; }
};

class CmdExtensionPropSheets final : public CmdExtensionSubObject<IExchExtPropertySheets> {
public:
  using CmdExtensionSubObject::CmdExtensionSubObject;
  STDMETHODIMP_(ULONG) GetMaxPageCount(ULONG flags) override;
  STDMETHODIMP GetPages(LPEXCHEXTCALLBACK callback, ULONG flags, LPPROPSHEETPAGE pages,
                        ULONG* count) override;
  STDMETHODIMP_(void) FreePages(LPPROPSHEETPAGE pages, ULONG flags, ULONG count) override;

  // The options page's dialog procedure (PropSheet.cpp); the page's lParam is this object.
  static INT_PTR PropSheetDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  CmdExtension& GetExtension() { return m_parent; }

private:
  const char* QueryTraceFormat() const override {
    return "Property Sheet Query Interface %x for Compression";
  }
  // What GetPages obtained for the page, released by FreePages.
  platform::com::ComPtr<IMAPISession> m_session;
  platform::com::ComPtr<IMsgStore> m_store;
  platform::com::ComPtr<IMAPIProp> m_object;
};

class CmdExtensionCommands final : public CmdExtensionSubObject<IExchExtCommands> {
public:
  using CmdExtensionSubObject::CmdExtensionSubObject;
  STDMETHODIMP InstallCommands(LPEXCHEXTCALLBACK callback, HWND window, HMENU menu, UINT* commandBase,
                               LPTBENTRY toolbars, UINT toolbarCount, ULONG flags) override;
  STDMETHODIMP_(void) InitMenu(LPEXCHEXTCALLBACK callback) override;
  STDMETHODIMP DoCommand(LPEXCHEXTCALLBACK callback, UINT command) override;
  STDMETHODIMP Help(LPEXCHEXTCALLBACK callback, UINT command) override;
  STDMETHODIMP QueryHelpText(UINT command, ULONG flags, LPTSTR buffer, UINT size) override;
  STDMETHODIMP QueryButtonInfo(ULONG toolbar, UINT button, LPTBBUTTON info, LPTSTR text, UINT size,
                               ULONG flags) override;
  STDMETHODIMP ResetToolbar(ULONG toolbar, ULONG flags) override;

  UINT GetCommandId() const { return m_commandId; }

private:
  const char* QueryTraceFormat() const override { return nullptr; }
  UINT m_commandId = 0;
};

class CmdExtension final : public IExchExt {
public:
  // instance 1: the first (ExchEntryPoint), 2: the second (ExchEntryPoint1). Count 1.
  explicit CmdExtension(int instance);
  CmdExtension(const CmdExtension&) = delete;
  CmdExtension& operator=(const CmdExtension&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Install(LPEXCHEXTCALLBACK callback, ULONG context, ULONG flags) override;

  // The instance that does the work: the second with the Entrust extension, else the first.
  bool IsActiveInstance() const;
  const char* InstanceName() const { return m_firstInstance ? "First instance" : "Second instance"; }
  ULONG GetContext() const { return m_context; }
  // ForceCompatibilityMode 1, or 0 with the application's compatibility flag set.
  bool CompatibilityInForce() const;
  // A client of version 10 before its service pack, or ForceCompatibilityMode 1.
  bool ClientNeedsCompatibility() const;
  // Either of the two: the client keeps the data in the attachment itself.
  bool AnyCompatibility() const { return CompatibilityInForce() || ClientNeedsCompatibility(); }
  // Whether the profile keeps its mail in an offline store: asked once per object, the
  // answer kept in the user's settings for later sessions.
  bool IsOST(IExchExtCallback* callback);

  bool m_firstInstance;
  bool m_isOutlookXp = false;
  bool m_isOutlookXpWithoutSp = false;
  bool m_isOutlook2003 = false;
  bool m_isOutlook2007 = false;
  ULONG m_clientBuildVersion = 0;
  SmartConfiguration m_smartConfiguration;
  int m_ostTested = 0;
  int m_isOst = 0;
  std::string m_bannedViewingMessage;
  OldMarkTags m_oldTags;

  // The inserted files whose data this object kept, their attachments left empty until
  // the send road writes them, by record key with the file's name.
  struct KeptCapture {
    ExchangeEntryId key;
    std::string name;
  };
  std::vector<KeptCapture> m_keptCaptures;
  void NoteKeptCapture(const ExchangeEntryId& key, const std::string& name);

private:
  ~CmdExtension();
  template <typename Sub> HRESULT HandOut(std::unique_ptr<Sub>& slot, void** ppv);
  bool IsWindowContext(ULONG context) const;

  ULONG m_refs = 1;
  ULONG m_context = 0;
  std::unique_ptr<CmdExtensionAttachEvents> m_attachEvents;
  std::unique_ptr<CmdExtensionMessageEvents> m_messageEvents;
  std::unique_ptr<CmdExtensionSessionEvents> m_sessionEvents;
  std::unique_ptr<CmdExtensionPropSheets> m_propSheets;
  std::unique_ptr<CmdExtensionCommands> m_commands;
};

// The client's object-model version: true with the major version and the build number
// (the last four characters of "11.0.0.8217"). Releases what it obtains.
bool GetOutlookVersion2(IExchExtCallback* callback, int& majorVersion, int& buildNumber);

extern "C" {
LPEXCHEXT ExchEntryPoint();
LPEXCHEXT ExchEntryPoint1();
}

// ---------------------------------------------------------------------------------
// Sub-object counting (needs the parent's definition).

template <typename Interface>
HRESULT CmdExtensionSubObject<Interface>::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv)
    return E_POINTER;
  if (const char* format = QueryTraceFormat())
    Trace(1, format, static_cast<unsigned>(riid.Data1));
  *ppv = nullptr;
  if (riid == Interface::interfaceId()) {
    *ppv = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  if (riid == IID_IUnknown) {
    *ppv = static_cast<IUnknown*>(static_cast<IExchExt*>(&m_parent));
    m_parent.AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

template <typename Interface> ULONG CmdExtensionSubObject<Interface>::AddRef() {
  if (m_refs++ == 0)
    m_parent.AddRef();
  return m_refs;
}

template <typename Interface> ULONG CmdExtensionSubObject<Interface>::Release() {
  if (m_refs == 0)
    return 0; // one Release too many from the client: nothing is held
  ULONG left = --m_refs;
  if (left == 0)
    LastReleased();
  // The parent may go now, and this object with it: nothing of it is touched after.
  if (left == 0)
    m_parent.Release();
  return left;
}
