// platform/smtp/mail_message.h - a message in the SMTP transport: envelope, properties, content
//
// The object a host hands to transport sinks: IMailMsgProperties over the message's
// bytes (mail_msg.h for the rules) and IMailMsgRecipients over its recipients. It is
// made from an envelope: the sender, the recipients' addresses, the client's address,
// HELO name and authenticated user, and whether the origin is trusted; the Subject and
// Message-ID headers of the content fill their properties. After the sinks ran the host
// reads the content back and asks whether a sink changed it.
// The content is held in memory, or in a spool file (mail_spool.h) that the message
// only reads: the first write or resize makes a working copy of it (on disk), so the
// original stays the file it came in and the message costs no memory of its size.
// Content is capped at kMaxMailContent bytes (writes beyond fail with E_OUTOFMEMORY).
// Failures: as mail_msg.h; E_POINTER for null out parameters.
// Security: the content and envelope come from the network; calls check every offset
//   and length against the content and buffer they name.
#pragma once

#include "platform/com/object.h"
#include "platform/smtp/mail_msg.h"
#include "platform/smtp/mail_spool.h"

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace platform::smtp {

inline constexpr DWORD kMaxMailContent = 0x7FFFFFFF;

struct MailEnvelope {
  std::string sender;                  // the MAIL FROM address, without angle brackets
  std::vector<std::string> recipients; // RCPT TO addresses, in order
  std::string clientAddress;           // the client's IP address as text
  std::string heloDomain;
  std::string authenticatedUser;       // empty when the submission was not authenticated
  bool trustedOrigin = false;
};

class MailMessage final : public platform::com::ComObject<MailMessage, IMailMsgProperties,
                                                          IMailMsgRecipients> {
public:
  // Null when out of memory.
  static platform::com::ComPtr<MailMessage> create(const MailEnvelope& envelope,
                                                   std::vector<BYTE> content);
  // Over a spooled content that the message shares and never writes. Null when out of
  // memory or when the spool's header block cannot be read.
  static platform::com::ComPtr<MailMessage> create(const MailEnvelope& envelope,
                                                   std::shared_ptr<const SpoolFile> content);

  // IMailMsgProperties
  STDMETHODIMP PutProperty(DWORD propertyId, DWORD length, BYTE* value) override;
  STDMETHODIMP GetProperty(DWORD propertyId, DWORD length, DWORD* needed, BYTE* value) override;
  STDMETHODIMP Commit(IMailMsgNotify* notify) override;
  STDMETHODIMP GetContentSize(DWORD* size, IMailMsgNotify* notify) override;
  STDMETHODIMP SetContentSize(DWORD size, IMailMsgNotify* notify) override;
  STDMETHODIMP ReadContent(DWORD offset, DWORD length, DWORD* read, BYTE* block,
                           IMailMsgNotify* notify) override;
  STDMETHODIMP WriteContent(DWORD offset, DWORD length, DWORD* written, BYTE* block,
                            IMailMsgNotify* notify) override;
  STDMETHODIMP PutStringA(DWORD propertyId, LPCSTR value) override;
  STDMETHODIMP GetStringA(DWORD propertyId, DWORD cch, LPSTR value) override;
  STDMETHODIMP PutDWORD(DWORD propertyId, DWORD value) override;
  STDMETHODIMP GetDWORD(DWORD propertyId, DWORD* value) override;

  // IMailMsgRecipients
  STDMETHODIMP Count(DWORD* count) override;
  STDMETHODIMP GetProperty(DWORD index, DWORD propertyId, DWORD length, DWORD* needed,
                           BYTE* value) override;
  STDMETHODIMP GetStringA(DWORD index, DWORD propertyId, DWORD cch, LPSTR value) override;
  STDMETHODIMP GetDWORD(DWORD index, DWORD propertyId, DWORD* value) override;

  // For the host: the content now, and whether any call changed it since creation
  // (for a spooled content: its bytes differ from the spool's; a failed comparison
  // reads as changed, so that the working copy is what goes on).
  std::vector<BYTE> content() const;
  bool contentChanged() const;
  // A spooled message's content now: the spool it came in, or its working copy. Null
  // for a message held in memory.
  std::shared_ptr<const SpoolFile> contentFile() const;

private:
  using Properties = std::map<DWORD, std::vector<BYTE>>;

  static HRESULT copyOut(const Properties& bag, DWORD propertyId, DWORD length, DWORD* needed,
                         BYTE* value);
  static HRESULT copyString(const Properties& bag, DWORD propertyId, DWORD cch, LPSTR value);
  static HRESULT copyDword(const Properties& bag, DWORD propertyId, DWORD* value);
  void setEnvelope(const MailEnvelope& envelope, std::span<const BYTE> headerBlock);
  size_t sizeNow() const;   // mutex_ held
  HRESULT makeWorkingCopy(); // mutex_ held; a spooled content's copy for writing

  mutable std::mutex mutex_; // guards every member below; a leaf lock
  std::vector<BYTE> content_;
  std::vector<BYTE> original_;
  std::shared_ptr<const SpoolFile> originalFile_; // set for a spooled content
  std::shared_ptr<SpoolFile> workingFile_;        // its copy, made by the first write
  bool written_ = false;
  Properties properties_;
  std::vector<Properties> recipients_;
};

// The first header of that name (any case) in the content's top-level header block,
// unfolded, as raw text; empty when absent.
std::string topLevelHeader(std::span<const BYTE> content, std::string_view name);

} // namespace platform::smtp
