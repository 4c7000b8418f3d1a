// common/ProductTags.h - the system's own MAPI property tags
//
// The marks the system leaves on attachments it compressed and the per-folder option
// word, shared by every deliverable that writes or reads them.
#pragma once

#include "platform/mapi/mapi_defs.h"

// 16-byte record key of an attachment the mail client compressed.
#define PR_ATT_RECORD_KEY PROP_TAG(PT_BINARY, 0x0193)
// The attachment's name before compression.
#define PR_ATT_REAL_NAME PROP_TAG(PT_STRING8, 0x0194)
// 1 when the attachment holds an archive the system made.
#define PR_ATT_COMPRESSED PROP_TAG(PT_LONG, 0x0195)
// The folder's option word.
#define PR_FOLDER_COMPRESS_OPTIONS PROP_TAG(PT_LONG, 0x64A9)
