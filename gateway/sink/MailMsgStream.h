// gateway/sink/MailMsgStream.h - an IStream over the content of an SMTP message
//
// CMailMsgStream presents the content of the SMTP service's message (IMailMsgProperties)
// as a COM IStream, so the CDO message object can read the MIME content and write it
// back. Reads and writes go straight to the message's content at the stream's
// position; nothing is buffered. The stream's size is the content size read at
// construction, grown by writes and changed by SetSize; it bounds every seek.
// Failures: E_UNEXPECTED without a message; STG_E_INVALIDPOINTER for null out
//   pointers; STG_E_WRITEFAULT for a seek beyond the size or a move of 4 GiB or more
//   (negative moves included); E_NOTIMPL for Revert, region locks and Clone; otherwise
//   the message's HRESULT.
// Locking: none; one stream serves one message call on one thread. Only the reference
//   count is atomic.
#pragma once

#include "platform/com/stream.h"
#include "platform/smtp/mail_msg.h"

#include <atomic>

class CMailMsgStream : public IStream {
public:
  // With a null message the stream stays invalid and holds nothing. The count starts
  // at 0: the creator calls AddRef.
  explicit CMailMsgStream(IMailMsgProperties *message);

  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP Read(void *buffer, ULONG count, ULONG *read) override;
  STDMETHODIMP Write(const void *buffer, ULONG count, ULONG *written) override;
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *newPosition) override;
  STDMETHODIMP SetSize(ULARGE_INTEGER newSize) override;
  STDMETHODIMP CopyTo(IStream *target, ULARGE_INTEGER count, ULARGE_INTEGER *read,
                      ULARGE_INTEGER *written) override;
  STDMETHODIMP Commit(DWORD flags) override;
  STDMETHODIMP Revert() override;
  STDMETHODIMP LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD lockType) override;
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD lockType) override;
  STDMETHODIMP Stat(STATSTG *stat, DWORD flags) override;
  STDMETHODIMP Clone(IStream **clone) override;

  bool IsValid() const { return m_valid; }

protected:
  virtual ~CMailMsgStream();

private:
  std::atomic<ULONG> m_refs{0};
  bool m_valid = false;
  IMailMsgProperties *m_message = nullptr; // holds a reference
  DWORD m_position = 0;
  STATSTG m_status{};
};
