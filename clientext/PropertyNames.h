// clientext/PropertyNames.h - readable names of MAPI property tags, types and values
//
// The names support traces and the property list window show for a property: the
// published MAPI or Exchange name of a tag (the 8-bit and wide string forms are
// separate entries), the name of a property type, and a value as text.
// Failures: none; what is not known has a name saying so ("Unknown 0x...", "*Unknown*").
#pragma once

#include "platform/mapi/mapi_defs.h"

#include <string>

// " PR_SUBJECT " (one blank before and after); "Unknown 0x%lx" for a tag not in the table.
std::string PropertyTagName(ULONG tag);

// "Long", "String", "Binary array", ...; "*Unknown*" for any other type. The
// multi-valued class-identifier type also traces "PT_MV_CLSID, Currently NOT SUPPORTED".
std::string PropertyTypeName(ULONG type);

// The value as the property list shows it: PT_I2 and PT_LONG in decimal or, with `hex`,
// as "0x%04x" / "0x%08x"; floats with "%f"; PT_APPTIME and PT_SYSTIME as the two 32-bit
// halves "%u %u"; PT_BOOLEAN "TRUE"/"FALSE"; PT_STRING8 the string; PT_BINARY "%d : "
// with the byte count and at most the first 40 bytes as "%02x"; "" for any other type.
std::string PropertyValueText(const SPropValue &value, bool hex);

// How many names the table holds (both string forms counted).
size_t PropertyNameCount();
