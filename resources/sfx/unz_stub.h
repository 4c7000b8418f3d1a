// resources/sfx/unz_stub.h - the self-extractor stub built into the deliverables
//
// The bytes of unz_stub.exe: stub.c cross-built at build time as a 32-bit Windows GUI
// program (PE32, zlib linked in). A self-extracting attachment is these bytes followed
// by the ZIP archive. The size is whatever the build produced; nothing may assume it.
#pragma once

#include "platform/base/types.h"

#include <cstddef>

namespace resources::sfx {

// The stub's bytes; valid for the life of the process. Never null.
const BYTE *unzStubData();
// Their number.
std::size_t unzStubSize();

} // namespace resources::sfx
