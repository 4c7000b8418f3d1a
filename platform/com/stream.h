// platform/com/stream.h - ISequentialStream, IStream, and streams over memory and files
//
// The stream interfaces with Windows' declarations, and two implementations that
// behave alike: a memory stream (CreateStreamOnHGlobal's role) and a file stream
// (SHCreateStreamOnFileA's role). Both keep a seek pointer per stream object; Clone
// gives a second pointer over the same data. A read at or past the end returns S_OK
// with fewer bytes (*read tells how many; 0 at the end), as the memory stream does on
// Windows; callers loop until a read gives 0. Seeking past the end is allowed and a
// write there fills the gap with zeros. SetSize grows with zeros or cuts, leaving the
// seek pointer where it was. Commit and Revert succeed (nothing is transacted);
// region locks are not offered. Each stream serialises its own calls.
// Beneath: the file stream uses pread/pwrite/ftruncate/fstat on one descriptor;
//   platform::win::resolvePath turns the name into a POSIX path.
// Failures: STG_E_INVALIDFUNCTION (bad origin, seek before the start, region locks),
//   STG_E_INVALIDPOINTER, STG_E_ACCESSDENIED (write to a read-only stream, file not
//   permitted), STG_E_FILENOTFOUND / STG_E_PATHNOTFOUND, STG_E_FILEALREADYEXISTS,
//   STG_E_MEDIUMFULL, STG_E_READFAULT / STG_E_WRITEFAULT, E_OUTOFMEMORY.
// Security: file names go through the layer's path resolution (drive, UNC and POSIX
//   forms); a stream created with STGM_CREATE does not follow a symbolic link at the
//   final component.
#pragma once

#include "platform/com/object.h"
#include "platform/com/unknown.h"

#include <span>
#include <string>
#include <vector>

#include "platform/base/time.h"

using HGLOBAL = HANDLE;

// Access, sharing and creation flags (STGM_*).
#define STGM_READ 0x00000000L
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L
#define STGM_SHARE_DENY_NONE 0x00000040L
#define STGM_SHARE_DENY_READ 0x00000030L
#define STGM_SHARE_DENY_WRITE 0x00000020L
#define STGM_SHARE_EXCLUSIVE 0x00000010L
#define STGM_PRIORITY 0x00040000L
#define STGM_CREATE 0x00001000L
#define STGM_CONVERT 0x00020000L
#define STGM_FAILIFTHERE 0x00000000L
#define STGM_DIRECT 0x00000000L
#define STGM_TRANSACTED 0x00010000L
#define STGM_NOSCRATCH 0x00100000L
#define STGM_NOSNAPSHOT 0x00200000L
#define STGM_SIMPLE 0x08000000L
#define STGM_DIRECT_SWMR 0x00400000L
#define STGM_DELETEONRELEASE 0x04000000L

enum STREAM_SEEK : DWORD { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
enum STGTY : DWORD { STGTY_STORAGE = 1, STGTY_STREAM = 2, STGTY_LOCKBYTES = 3, STGTY_PROPERTY = 4 };
enum STATFLAG : DWORD { STATFLAG_DEFAULT = 0, STATFLAG_NONAME = 1, STATFLAG_NOOPEN = 2 };
enum STGC : DWORD {
  STGC_DEFAULT = 0,
  STGC_OVERWRITE = 1,
  STGC_ONLYIFCURRENT = 2,
  STGC_DANGEROUSLYCOMMITMERELYTODISKCACHE = 4,
  STGC_CONSOLIDATE = 8
};
enum LOCKTYPE : DWORD { LOCK_WRITE = 1, LOCK_EXCLUSIVE = 2, LOCK_ONLYONCE = 4 };

struct STATSTG {
  LPOLESTR pwcsName; // CoTaskMemAlloc text the caller frees, or null with STATFLAG_NONAME
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

DEFINE_GUID(IID_ISequentialStream, 0x0C733A30, 0x2A1C, 0x11CE, 0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44,
            0x77, 0x3D);
DEFINE_GUID(IID_IStream, 0x0000000C, 0x0000, 0x0000, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);

struct ISequentialStream : public IUnknown {
  PLIM_INTERFACE(ISequentialStream, IUnknown, IID_ISequentialStream)
  STDMETHOD(Read)(void *buffer, ULONG count, ULONG *read) = 0;
  STDMETHOD(Write)(const void *buffer, ULONG count, ULONG *written) = 0;
};

struct IStream : public ISequentialStream {
  PLIM_INTERFACE(IStream, ISequentialStream, IID_IStream)
  STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *newPosition) = 0;
  STDMETHOD(SetSize)(ULARGE_INTEGER newSize) = 0;
  STDMETHOD(CopyTo)
  (IStream *target, ULARGE_INTEGER count, ULARGE_INTEGER *read, ULARGE_INTEGER *written) = 0;
  STDMETHOD(Commit)(DWORD flags) = 0;
  STDMETHOD(Revert)() = 0;
  STDMETHOD(LockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD lockType) = 0;
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD lockType) = 0;
  STDMETHOD(Stat)(STATSTG *stat, DWORD flags) = 0;
  STDMETHOD(Clone)(IStream **clone) = 0;
};
using LPSTREAM = IStream *;

// A new, empty read/write memory stream. Only a null HGLOBAL is accepted here (there
// is no global-memory allocator): E_INVALIDARG otherwise.
HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL deleteOnRelease, IStream **stream);

// A stream over the file. grfMode: STGM_READ/WRITE/READWRITE; STGM_CREATE creates or
// truncates (without it the file must exist); STGM_DELETEONRELEASE removes the file
// when the last clone goes. Sharing flags are accepted and not enforced.
HRESULT SHCreateStreamOnFileA(LPCSTR file, DWORD grfMode, IStream **stream);
HRESULT SHCreateStreamOnFileW(LPCWSTR file, DWORD grfMode, IStream **stream);

namespace platform::com {

// A read/write memory stream holding a copy of `initial`, seek pointer at 0.
ComPtr<IStream> createMemoryStream(std::span<const BYTE> initial = {});

// A stream over the file at `path` (see SHCreateStreamOnFileA for `mode`).
Result<ComPtr<IStream>> createFileStream(const std::string &path, DWORD mode);

// Reads from the current position to the end.
Result<std::vector<BYTE>> readToEnd(IStream *stream);

// Writes all of `bytes` (looping over short writes); STG_E_MEDIUMFULL when a write
// makes no progress.
HRESULT writeAll(ISequentialStream *stream, std::span<const BYTE> bytes);

// Moves the seek pointer (STREAM_SEEK_SET etc.) and returns the new position.
Result<ULONGLONG> seekStream(IStream *stream, LONGLONG move, DWORD origin);

} // namespace platform::com
