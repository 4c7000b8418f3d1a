// gateway/sink/EventSink.h - the gateway's transport event sink (class EventSink)
//
// The SMTP service makes one CEventSink per event binding, hands it the binding's
// property bag (Load reads "SMTPServerInstanceNumber") and calls it once per message
// before categorisation, on its own worker threads and concurrently. Per message the
// sink decides the direction (outbound: the envelope sender's domain is internal and
// the message came from a trusted origin), one action for the whole message from its
// recipients and the direction's rules, and then zips every qualifying attachment,
// unzips every attachment that is a ZIP of one plain file, or leaves the message alone.
// The new message is built aside and written over the content only when complete, so
// any failure leaves the message as it came. Each object runs a statistics thread
// that adds its counts to the day's metabase node every minute, at a date change and
// at its end.
// Failures: OnSyncMessagePreCategorize always returns S_OK; Load always S_OK. Every
//   failure is written to the calling thread's trace with the failing call's HRESULT.
// Security: messages and archives come from the network. Names from a message or an
//   archive never build a path (work files have fixed names in private folders);
//   decompression is capped per message (MaxDecompressedSizeMB under the gateway's
//   machine key counts the inflated bytes of all its archives together; the archives
//   from the first one that does not fit on are left as they came);
//   encrypted, multi-member and unsafely named archives, and signed or encrypted
//   messages, are left as they are; header values are set through the MIME layer.
// Locking: the configuration lock guards the published settings and the instance
//   number; the statistics and temp-directory objects have their own locks. The three
//   are never held together. A first-message flag is tested and cleared in one atomic
//   step.
#pragma once

#include "gateway/sink/SmartRules.h"
#include "gateway/sink/Statistics.h"
#include "gateway/sink/TempDirectories.h"

#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/property_bag.h"
#include "platform/smtp/cdo.h"
#include "platform/smtp/mail_msg.h"
#include "platform/win/sync.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>

DEFINE_GUID(CLSID_EventSink, 0x1861280A, 0x875C, 0x4A35, 0x91, 0x6C, 0x05, 0x4A, 0xDA, 0x2F, 0xC0,
            0x44);
DEFINE_GUID(LIBID_PLIMGATEWAYLib, 0xD05DDE95, 0x5DB5, 0x48F5, 0x94, 0xDA, 0xEE, 0xBE, 0xCE, 0x23,
            0xE5, 0xD8);
DEFINE_GUID(IID_IEventSink, 0xD43B93E5, 0x347D, 0x4AC8, 0xBC, 0xD3, 0x2C, 0xF4, 0x1B, 0x53, 0x79,
            0xEE);

inline constexpr const char kEventSinkProgId[] = "PlimGateway.EventSink";
inline constexpr const char kEventSinkVersionedProgId[] = "PlimGateway.EventSink.1";
inline constexpr const char kInstanceNumberProperty[] = "SMTPServerInstanceNumber";
inline constexpr const char kTypeLibraryHelp[] = "PlimGateway 1.0 Type Library";

// The gateway's machine key and its values.
inline constexpr const char kGatewayRegistryKey[] =
    "SOFTWARE\\Qarv Systems\\PlimCompressionGateway";
inline constexpr const char kTraceValue[] = "Trace";
inline constexpr const char kDecompressionLimitValue[] = "MaxDecompressedSizeMB";
inline constexpr DWORD kDefaultDecompressionLimitMB = 64;
// A message up to this size has its archives made and read in memory (and is kept aside
// in memory while it is rewritten): none of its attachments can be larger, so memory
// stays within a few times this much. Larger messages keep a work folder per attachment,
// whose files hold the archives.
inline constexpr DWORD kGatewayArchivesInMemoryUpTo = 4 * 1024 * 1024;
// Kept in the machine's log folder.
inline constexpr const char kGatewayTraceFile[] = "PlimGatewayTrace.log";

// The sink's dual interface; it has no members of its own.
struct IEventSink : public IDispatch {
  PLIM_INTERFACE(IEventSink, IDispatch, IID_IEventSink)
};

inline constexpr std::array<platform::com::Dispatch<IEventSink>::Member, 0> kEventSinkMembers{};

// The settings one message works with, published whole when the stamp changes.
struct GatewaySettings {
  std::string stamp = "InitialUSN";
  DirectionConfig outbound;
  DirectionConfig inbound;
  std::string internalDomains;
  bool valid = true; // false: the read for this stamp found an invalid value
};

// Creates the CDO message each call works on (tests replace it to inject failures).
using CdoMessageCreator = HRESULT (*)(IMessage **message);
// Null restores the default: the registered class, else the layer's own.
void SetCdoMessageCreator(CdoMessageCreator creator);

// The library's start (older trace build, ZIP kit, trace file, trace switch); runs
// once until GatewayLibraryEnd, and again after it.
void GatewayLibraryStart();
// The library's end after its last object: the ZIP kit's unzip and zip process state.
void GatewayLibraryEnd();

// Applies the "Trace" value of the gateway's machine key (1: flushed at level 3, 2:
// flushed at level 9, else none) when it changed since the last call in this process;
// the previous log is then kept under its name with ".old" appended.
void ReadTraceSetting();

// The decompression cap of one message in bytes, from the gateway's machine key.
ULONGLONG ReadDecompressionLimit();

class CEventSink final
    : public platform::com::ComObject<
          CEventSink, platform::com::DispatchImpl<IEventSink, kEventSinkMembers>,
          IMailTransportOnPreCategorize, IEventIsCacheable, IPersistPropertyBag> {
public:
  CEventSink();
  // Called by the last Release: waits for the statistics thread, which writes the counts.
  ~CEventSink() override;

  // IMailTransportOnPreCategorize
  STDMETHODIMP OnSyncMessagePreCategorize(IMailMsgProperties *message, IMailMsgNotify *notify,
                                          PVOID context) override;
  // IEventIsCacheable
  STDMETHODIMP IsCacheable() override;
  // IPersist, IPersistPropertyBag
  STDMETHODIMP GetClassID(CLSID *clsid) override;
  STDMETHODIMP InitNew() override;
  STDMETHODIMP Load(IPropertyBag *bag, IErrorLog *errorLog) override;
  STDMETHODIMP Save(IPropertyBag *bag, BOOL clearDirty, BOOL saveAllProperties) override;

  // The instance number given by Load (empty before).
  std::string InstanceNumber();
  // The settings published now.
  std::shared_ptr<const GatewaySettings> PublishedSettings();
  // The counts not yet written (tests).
  GatewayStatistics &Statistics() { return m_statistics; }
  QarvTempDirectories &TempDirectories() { return m_tempDirectories; }

private:
  friend DWORD StatisticsThread(LPVOID sink);
  friend class MessageRoad;

  void ProcessMessage(IMailMsgProperties *message);
  // Test-and-clear of a first-message flag; true for the first message of its direction.
  bool TakeFirstMessage(bool outbound);
  void Publish(std::shared_ptr<const GatewaySettings> settings);
  // True when this call is the first to report `stamp` as invalid.
  bool ShouldWarnInvalid(const std::string &stamp);

  CRITICAL_SECTION m_configurationLock;
  std::shared_ptr<const GatewaySettings> m_settings; // guarded by m_configurationLock
  std::string m_instanceNumber;                      // guarded by m_configurationLock
  std::string m_warnedStamp;                         // guarded by m_configurationLock
  QarvTempDirectories m_tempDirectories;
  std::atomic<int> m_firstInbound{1};
  std::atomic<int> m_firstOutbound{1};
  GatewayStatistics m_statistics;
  HANDLE m_appCloseEvent = nullptr;
  HANDLE m_statisticsThread = nullptr;
  HANDLE m_statThreadTerminEvent = nullptr;
};

// The statistics thread's routine (argument: the CEventSink).
DWORD StatisticsThread(LPVOID sink);
