// common/FormData.h - the posted form data that web pages hold as byte arrays
//
// Pages keep a post's bytes in a variant that refers to a byte array (VT_BYREF |
// VT_VARIANT around VT_ARRAY | VT_UI1). AppendFormData grows such an array by another
// one; ByteArrayOf and ByteRangeFits let a member check the form and a caller's byte
// range before it touches the bytes.
// Failures: AppendFormData answers E_FAIL for either argument in another form and the
//   SAFEARRAY call's HRESULT when resizing or locking fails, each with its trace line
//   ("AppendFormData ERR ..."); its size lines go at the caller's level.
#pragma once

#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <cstdint>

// The one-dimensional byte array `data` refers to, or null.
SAFEARRAY* ByteArrayOf(const VARIANT& data);

// True when `count` bytes from 0-based `offset` lie inside the array.
bool ByteRangeFits(SAFEARRAY* array, std::int64_t offset, std::int64_t count);

// Appends the bytes of new_data's array behind data's (the two may be one array).
HRESULT AppendFormData(VARIANT data, VARIANT new_data, int sizeTraceLevel);
