// platform/base/hresult.h - HRESULT values and the macros that build and test them
//
// The codes the system's COM and MAPI work returns and tests, with Windows' values,
// so that traced codes ("%x") read as they would on Windows.
#pragma once

#include "platform/base/types.h"

// Treats an HRESULT as three packed fields: the failure flag in bit 31, the facility from bit 16
// and the code in the low 16 bits. The macros take these apart or join them, and the constants
// below are finished values.
#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1

#define FACILITY_NULL 0
#define FACILITY_RPC 1
#define FACILITY_DISPATCH 2
#define FACILITY_STORAGE 3
#define FACILITY_ITF 4
#define FACILITY_WIN32 7
#define FACILITY_WINDOWS 8

// The failure flag is the sign bit, so S_FALSE (1) counts as success too.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
// The mask also drops the sign bits that shifting a negative value brings in: 0x80070005 gives 7.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1FFF)
#define HRESULT_SEVERITY(hr) (((hr) >> 31) & 0x1)
#define SCODE_CODE(sc) ((sc) & 0xFFFF)
// The fields are not masked, so a code above 0xFFFF would spill into the facility.
#define MAKE_HRESULT(sev, fac, code)                                                     \
  static_cast<HRESULT>((static_cast<std::uint32_t>(sev) << 31) |                         \
                       (static_cast<std::uint32_t>(fac) << 16) |                         \
                       static_cast<std::uint32_t>(code))
#define MAKE_SCODE(sev, fac, code) MAKE_HRESULT(sev, fac, code)

// 5 becomes 0x80070005. Zero stays S_OK, and a value that already has bit 31 set passes unchanged,
// so converting twice does no harm.
constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t code) {
  return static_cast<HRESULT>(code) <= 0
             ? static_cast<HRESULT>(code)
             : static_cast<HRESULT>((code & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

#define S_OK (static_cast<HRESULT>(0L))
#define S_FALSE (static_cast<HRESULT>(1L))
#define E_UNEXPECTED (static_cast<HRESULT>(0x8000FFFFL))
#define E_NOTIMPL (static_cast<HRESULT>(0x80004001L))
#define E_OUTOFMEMORY (static_cast<HRESULT>(0x8007000EL))
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057L))
#define E_NOINTERFACE (static_cast<HRESULT>(0x80004002L))
#define E_POINTER (static_cast<HRESULT>(0x80004003L))
#define E_HANDLE (static_cast<HRESULT>(0x80070006L))
#define E_ABORT (static_cast<HRESULT>(0x80004004L))
#define E_FAIL (static_cast<HRESULT>(0x80004005L))
#define E_ACCESSDENIED (static_cast<HRESULT>(0x80070005L))
#define E_PENDING (static_cast<HRESULT>(0x8000000AL))
