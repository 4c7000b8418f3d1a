// gateway/sink/MailMsgStream.cpp - the message content as a stream, read and written in place

#include "gateway/sink/MailMsgStream.h"

#include "platform/base/time.h"
#include "platform/com/com_error.h"
#include "platform/com/object.h"
#include "platform/win/debug_output.h"

#include <cstdio>
#include <memory>
#include <new>

namespace {

// Maps stream calls onto a message's own content, at one 32-bit position that reads, writes and
// copies move forward. The size in m_status is set at construction and kept up by Write and
// SetSize; Read, Seek and CopyTo go by it without asking the message again, so a change made past
// the stream is not seen. The reference on the message and the module lock last from construction
// to the final Release.
FILETIME now() {
  FILETIME time{};
  GetSystemTimeAsFileTime(&time);
  return time;
}

} // namespace

CMailMsgStream::CMailMsgStream(IMailMsgProperties *message) {
  // Taken before the test for null, because the destructor unlocks in either case.
  platform::com::lockModule();
  if (!message)
    return;
  m_message = message;
  m_message->AddRef();
  DWORD size = 0;
  HRESULT hr = m_message->GetContentSize(&size, nullptr);
  if (FAILED(hr)) {
    char text[48];
    std::snprintf(text, sizeof text, "GetContentSize hr %08lx\n",
                  static_cast<unsigned long>(static_cast<DWORD>(hr)));
    OutputDebugStringA(text);
    // A failed size read leaves a valid but empty stream: reads give no bytes, while writes can
    // still grow it.
    size = 0;
  }
  m_status.type = 0;
  m_status.cbSize.QuadPart = size;
  m_status.ctime = now();
  m_valid = true;
}

CMailMsgStream::~CMailMsgStream() {
  if (m_message)
    m_message->Release();
  platform::com::unlockModule();
}

STDMETHODIMP CMailMsgStream::QueryInterface(REFIID riid, void **ppv) {
  if (!ppv)
    return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IStream)
    return E_NOINTERFACE;
  *ppv = static_cast<IStream *>(this);
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) CMailMsgStream::AddRef() { return m_refs.fetch_add(1) + 1; }

STDMETHODIMP_(ULONG) CMailMsgStream::Release() {
  ULONG left = m_refs.fetch_sub(1) - 1;
  if (left == 0)
    delete this;
  return left;
}

STDMETHODIMP CMailMsgStream::Read(void *buffer, ULONG count, ULONG *read) {
  if (!m_message)
    return E_UNEXPECTED;
  if (!read)
    return STG_E_INVALIDPOINTER;
  *read = 0;
  DWORD size = m_status.cbSize.u.LowPart;
  // The end of the content is a success with 0 bytes read, not an error.
  if (count == 0 || size == 0 || m_position >= size)
    return S_OK;
  DWORD got = 0;
  HRESULT hr =
      m_message->ReadContent(m_position, count, &got, static_cast<BYTE *>(buffer), nullptr);
  if (SUCCEEDED(hr)) {
    // Moves by what was delivered, not by count, so a short read skips nothing.
    m_position += got;
    *read = got;
    m_status.atime = now();
  }
  return hr;
}

STDMETHODIMP CMailMsgStream::Write(const void *buffer, ULONG count, ULONG *written) {
  if (!m_message)
    return E_UNEXPECTED;
  if (written)
    *written = 0;
  if (count == 0)
    return S_OK;
  DWORD done = 0;
  HRESULT hr = m_message->WriteContent(m_position, count, &done,
                                       static_cast<BYTE *>(const_cast<void *>(buffer)), nullptr);
  if (SUCCEEDED(hr)) {
    m_position += done;
    // Writing inside the content leaves the size alone; writing 100 bytes at 950 of 1000 makes it
    // 1050.
    if (m_position > m_status.cbSize.u.LowPart)
      m_status.cbSize.QuadPart = m_position;
    if (written)
      *written = done;
    m_status.mtime = now();
  }
  return hr;
}

STDMETHODIMP CMailMsgStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *newPosition) {
  if (!m_message)
    return E_UNEXPECTED;
  if (move.u.HighPart != 0)
    return STG_E_WRITEFAULT;
  // Added in 64 bits so that the sum cannot wrap: 0xFFFFFFF0 plus 0x20 is 0x100000010 and is
  // refused below, where 32 bits would give 0x10.
  ULONGLONG target = m_position;
  DWORD size = m_status.cbSize.u.LowPart;
  switch (origin) {
  case STREAM_SEEK_SET: target = move.u.LowPart; break;
  case STREAM_SEEK_CUR: target = static_cast<ULONGLONG>(m_position) + move.u.LowPart; break;
  case STREAM_SEEK_END: target = static_cast<ULONGLONG>(size) + move.u.LowPart; break;
  default: break; // an unknown origin leaves the position
  }
  if (target > size)
    return STG_E_WRITEFAULT;
  m_position = static_cast<DWORD>(target);
  if (newPosition)
    newPosition->QuadPart = m_position;
  return S_OK;
}

STDMETHODIMP CMailMsgStream::SetSize(ULARGE_INTEGER newSize) {
  if (!m_message)
    return E_UNEXPECTED;
  HRESULT hr = m_message->SetContentSize(newSize.u.LowPart, nullptr);
  if (SUCCEEDED(hr)) {
    m_status.cbSize.QuadPart = newSize.u.LowPart;
    // Pulls the position back to the new end, so that a later write leaves no gap.
    if (m_position > newSize.u.LowPart)
      m_position = newSize.u.LowPart;
  }
  return hr;
}

STDMETHODIMP CMailMsgStream::CopyTo(IStream *target, ULARGE_INTEGER count, ULARGE_INTEGER *read,
                                    ULARGE_INTEGER *written) {
  if (!m_message)
    return E_UNEXPECTED;
  if (!target)
    return STG_E_INVALIDPOINTER;
  if (read)
    read->QuadPart = 0;
  if (written)
    written->QuadPart = 0;
  DWORD size = m_status.cbSize.u.LowPart;
  // Guards the subtraction: with unsigned values a position beyond the size would give a huge
  // remainder.
  DWORD left = m_position < size ? size - m_position : 0;
  DWORD n = count.u.LowPart < left ? count.u.LowPart : left;
  if (n == 0)
    return S_OK;
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[n]);
  if (!buffer)
    return E_OUTOFMEMORY;
  DWORD got = 0;
  HRESULT hr = m_message->ReadContent(m_position, n, &got, buffer.get(), nullptr);
  if (FAILED(hr))
    return hr;
  // The position follows what was read, even if the target then takes less or fails; read and
  // written report the two figures separately.
  m_position += got;
  if (read)
    read->QuadPart = got;
  ULONG put = 0;
  hr = target->Write(buffer.get(), got, &put);
  if (written)
    written->QuadPart = put;
  return hr;
}

STDMETHODIMP CMailMsgStream::Commit(DWORD) {
  if (!m_message)
    return E_UNEXPECTED;
  return m_message->Commit(nullptr);
}

STDMETHODIMP CMailMsgStream::Revert() { return E_NOTIMPL; }

STDMETHODIMP CMailMsgStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }

STDMETHODIMP CMailMsgStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
  return E_NOTIMPL;
}

STDMETHODIMP CMailMsgStream::Stat(STATSTG *stat, DWORD) {
  if (!stat)
    return STG_E_INVALIDPOINTER;
  *stat = m_status;
  // The stream has no name; null also leaves the caller no string to free.
  stat->pwcsName = nullptr;
  return S_OK;
}

STDMETHODIMP CMailMsgStream::Clone(IStream **) { return E_NOTIMPL; }
