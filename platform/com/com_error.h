// platform/com/com_error.h - the HRESULTs of COM, OLE Automation, storage and RPC
//
// Windows' values for the codes that activation, dispatch, streams, registration and
// out-of-process calls return, so that traced codes read as they would on Windows.
#pragma once

#include "platform/base/hresult.h"

// Class activation and the class registry.
#define CLASS_E_NOAGGREGATION (static_cast<HRESULT>(0x80040110L))
// The cast matters: where long has 64 bits the bare literal is a positive number and would not
// equal the negative 32-bit HRESULT.
#define CLASS_E_CLASSNOTAVAILABLE (static_cast<HRESULT>(0x80040111L))
#define REGDB_E_READREGDB (static_cast<HRESULT>(0x80040150L))
#define REGDB_E_WRITEREGDB (static_cast<HRESULT>(0x80040151L))
#define REGDB_E_KEYMISSING (static_cast<HRESULT>(0x80040152L))
#define REGDB_E_INVALIDVALUE (static_cast<HRESULT>(0x80040153L))
// Means that no registration was found for the class, whereas CLASS_E_CLASSNOTAVAILABLE comes from
// a server that was reached but does not supply it.
#define REGDB_E_CLASSNOTREG (static_cast<HRESULT>(0x80040154L))
#define REGDB_E_IIDNOTREG (static_cast<HRESULT>(0x80040155L))
// Equal to CONNECT_E_NOCONNECTION, as SELFREG_E_CLASS is to CONNECT_E_ADVISELIMIT. Only the call
// that returned the value tells them apart, and one switch cannot have a case for both.
#define SELFREG_E_TYPELIB (static_cast<HRESULT>(0x80040200L))
#define SELFREG_E_CLASS (static_cast<HRESULT>(0x80040201L))
#define CO_E_NOTINITIALIZED (static_cast<HRESULT>(0x800401F0L))
#define CO_E_ALREADYINITIALIZED (static_cast<HRESULT>(0x800401F1L))
#define CO_E_CLASSSTRING (static_cast<HRESULT>(0x800401F3L))
#define CO_E_APPNOTFOUND (static_cast<HRESULT>(0x800401F5L))
#define CO_E_DLLNOTFOUND (static_cast<HRESULT>(0x800401F8L))
#define CO_E_ERRORINDLL (static_cast<HRESULT>(0x800401F9L))
#define CO_E_OBJNOTREG (static_cast<HRESULT>(0x800401FBL))
#define CO_E_OBJNOTCONNECTED (static_cast<HRESULT>(0x800401FDL))
// The CO_E_ names do not share one upper half: 0x8004, 0x8000 and 0x8008 all occur. Compare whole
// values rather than testing for a range.
#define CO_E_CANT_REMOTE (static_cast<HRESULT>(0x80004013L))
#define CO_E_BAD_SERVER_NAME (static_cast<HRESULT>(0x80004014L))
#define CO_E_SERVER_EXEC_FAILURE (static_cast<HRESULT>(0x80080005L))
// The only HRESULT in this header with the top bit clear, so SUCCEEDED is true for it. A caller
// that asked for several interfaces must still check each one's own result.
#define CO_S_NOTALLINTERFACES (static_cast<HRESULT>(0x00080012L))
#define MK_E_UNAVAILABLE (static_cast<HRESULT>(0x800401E3L))

// OLE Automation dispatch.
#define DISP_E_UNKNOWNINTERFACE (static_cast<HRESULT>(0x80020001L))
#define DISP_E_MEMBERNOTFOUND (static_cast<HRESULT>(0x80020003L))
// Also used as a value, not just a result: a VT_ERROR argument holding this code stands for an
// optional parameter that was left out.
#define DISP_E_PARAMNOTFOUND (static_cast<HRESULT>(0x80020004L))
#define DISP_E_TYPEMISMATCH (static_cast<HRESULT>(0x80020005L))
// Concerns looking up a name, while DISP_E_MEMBERNOTFOUND concerns a DISPID passed to Invoke.
#define DISP_E_UNKNOWNNAME (static_cast<HRESULT>(0x80020006L))
#define DISP_E_NONAMEDARGS (static_cast<HRESULT>(0x80020007L))
#define DISP_E_BADVARTYPE (static_cast<HRESULT>(0x80020008L))
// The actual error is in the EXCEPINFO that the caller gave to Invoke, and its strings are then
// the caller's to free.
#define DISP_E_EXCEPTION (static_cast<HRESULT>(0x80020009L))
// The type can be converted but the value does not fit, such as 70000 into a 16-bit integer;
// DISP_E_TYPEMISMATCH is for values that cannot be converted.
#define DISP_E_OVERFLOW (static_cast<HRESULT>(0x8002000AL))
#define DISP_E_BADINDEX (static_cast<HRESULT>(0x8002000BL))
#define DISP_E_UNKNOWNLCID (static_cast<HRESULT>(0x8002000CL))
#define DISP_E_ARRAYISLOCKED (static_cast<HRESULT>(0x8002000DL))
#define DISP_E_BADPARAMCOUNT (static_cast<HRESULT>(0x8002000EL))
#define DISP_E_PARAMNOTOPTIONAL (static_cast<HRESULT>(0x8002000FL))
#define DISP_E_BADCALLEE (static_cast<HRESULT>(0x80020010L))
#define DISP_E_NOTACOLLECTION (static_cast<HRESULT>(0x80020011L))
#define TYPE_E_ELEMENTNOTFOUND (static_cast<HRESULT>(0x8002802BL))

// Structured storage and streams.
#define STG_E_INVALIDFUNCTION (static_cast<HRESULT>(0x80030001L))
// The low half of many storage codes is the matching Win32 error, here 2, but the upper half
// differs: HRESULT_FROM_WIN32(2) is 0x80070002, so the two do not compare equal.
#define STG_E_FILENOTFOUND (static_cast<HRESULT>(0x80030002L))
#define STG_E_PATHNOTFOUND (static_cast<HRESULT>(0x80030003L))
#define STG_E_TOOMANYOPENFILES (static_cast<HRESULT>(0x80030004L))
#define STG_E_ACCESSDENIED (static_cast<HRESULT>(0x80030005L))
#define STG_E_INVALIDHANDLE (static_cast<HRESULT>(0x80030006L))
// Distinct from E_OUTOFMEMORY, so a test for that code alone misses a storage call that ran out of
// memory.
#define STG_E_INSUFFICIENTMEMORY (static_cast<HRESULT>(0x80030008L))
#define STG_E_INVALIDPOINTER (static_cast<HRESULT>(0x80030009L))
#define STG_E_NOMOREFILES (static_cast<HRESULT>(0x80030012L))
#define STG_E_DISKISWRITEPROTECTED (static_cast<HRESULT>(0x80030013L))
#define STG_E_SEEKERROR (static_cast<HRESULT>(0x80030019L))
#define STG_E_WRITEFAULT (static_cast<HRESULT>(0x8003001DL))
#define STG_E_READFAULT (static_cast<HRESULT>(0x8003001EL))
#define STG_E_SHAREVIOLATION (static_cast<HRESULT>(0x80030020L))
#define STG_E_LOCKVIOLATION (static_cast<HRESULT>(0x80030021L))
#define STG_E_FILEALREADYEXISTS (static_cast<HRESULT>(0x80030050L))
#define STG_E_INVALIDPARAMETER (static_cast<HRESULT>(0x80030057L))
#define STG_E_MEDIUMFULL (static_cast<HRESULT>(0x80030070L))
#define STG_E_INVALIDNAME (static_cast<HRESULT>(0x800300FCL))
#define STG_E_UNIMPLEMENTEDFUNCTION (static_cast<HRESULT>(0x800300FEL))
#define STG_E_INVALIDFLAG (static_cast<HRESULT>(0x800300FFL))
#define STG_E_REVERTED (static_cast<HRESULT>(0x80030102L))

// Connection points (the same numbers as SELFREG_E_*, in another interface's range).
#define CONNECT_E_NOCONNECTION (static_cast<HRESULT>(0x80040200L))
// Returned by ConnectionPoint::Advise when its cookies are used up, not when a set number of sinks
// is reached.
#define CONNECT_E_ADVISELIMIT (static_cast<HRESULT>(0x80040201L))
// Returned by ConnectionPoint::Advise when the sink does not offer the event interface.
#define CONNECT_E_CANNOTCONNECT (static_cast<HRESULT>(0x80040202L))
#define CONNECT_E_OVERRIDDEN (static_cast<HRESULT>(0x80040203L))

// Out-of-process calls.
#define RPC_E_CALL_REJECTED (static_cast<HRESULT>(0x80010001L))
#define RPC_E_CALL_CANCELED (static_cast<HRESULT>(0x80010002L))
#define RPC_E_CONNECTION_TERMINATED (static_cast<HRESULT>(0x80010006L))
#define RPC_E_SERVER_DIED (static_cast<HRESULT>(0x80010007L))
#define RPC_E_INVALID_DATAPACKET (static_cast<HRESULT>(0x80010009L))
// The side and the verb together locate the failure. In the order of a call: client marshals
// arguments (0B), server unmarshals them (0E), server marshals results (0D), client unmarshals
// those (0C). With the last two the method may already have run.
#define RPC_E_CLIENT_CANTMARSHAL_DATA (static_cast<HRESULT>(0x8001000BL))
#define RPC_E_CLIENT_CANTUNMARSHAL_DATA (static_cast<HRESULT>(0x8001000CL))
#define RPC_E_SERVER_CANTMARSHAL_DATA (static_cast<HRESULT>(0x8001000DL))
#define RPC_E_SERVER_CANTUNMARSHAL_DATA (static_cast<HRESULT>(0x8001000EL))
#define RPC_E_INVALID_DATA (static_cast<HRESULT>(0x8001000FL))
#define RPC_E_INVALID_PARAMETER (static_cast<HRESULT>(0x80010010L))
#define RPC_E_SYS_CALL_FAILED (static_cast<HRESULT>(0x80010100L))
#define RPC_E_OUT_OF_RESOURCES (static_cast<HRESULT>(0x80010101L))
#define RPC_E_NOT_REGISTERED (static_cast<HRESULT>(0x80010103L))
#define RPC_E_SERVERFAULT (static_cast<HRESULT>(0x80010105L))
// The thread already belongs to the other apartment model. The failed initialisation took no
// reference, so it must not be matched by an uninitialise call.
#define RPC_E_CHANGED_MODE (static_cast<HRESULT>(0x80010106L))
#define RPC_E_INVALIDMETHOD (static_cast<HRESULT>(0x80010107L))
#define RPC_E_DISCONNECTED (static_cast<HRESULT>(0x80010108L))
// An interface pointer was used outside the apartment it belongs to; it has to be marshaled to the
// other thread first.
#define RPC_E_WRONG_THREAD (static_cast<HRESULT>(0x8001010EL))
#define RPC_E_THREAD_NOT_INIT (static_cast<HRESULT>(0x8001010FL))
#define RPC_E_VERSION_MISMATCH (static_cast<HRESULT>(0x80010110L))
#define RPC_E_INVALID_HEADER (static_cast<HRESULT>(0x80010111L))
#define RPC_E_INVALID_OBJECT (static_cast<HRESULT>(0x80010114L))
#define RPC_E_TOO_LATE (static_cast<HRESULT>(0x80010119L))
#define RPC_E_ACCESS_DENIED (static_cast<HRESULT>(0x8001011BL))
#define RPC_E_NO_CONTEXT (static_cast<HRESULT>(0x8001011EL))
#define RPC_E_TIMEOUT (static_cast<HRESULT>(0x8001011FL))
#define RPC_E_UNEXPECTED (static_cast<HRESULT>(0x8001FFFFL))

// Win32 RPC status codes, returned as HRESULT_FROM_WIN32 of themselves.
#define RPC_S_SERVER_UNAVAILABLE 1722L
// These are plain positive numbers, so returning one directly would pass SUCCEEDED.
// HRESULT_FROM_WIN32 turns 1723 (0x6BB) into 0x800706BB, which fails as intended.
#define RPC_S_SERVER_TOO_BUSY 1723L
// The call may have run on the server before it failed, so repeat it only when doing it twice does
// no harm.
#define RPC_S_CALL_FAILED 1726L
#define RPC_S_PROTOCOL_ERROR 1728L
#define RPC_S_SEC_PKG_ERROR 1825L
// Win32: the thread cannot take on the caller's identity.
#define ERROR_CANNOT_IMPERSONATE 1368L
