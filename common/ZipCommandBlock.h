// common/ZipCommandBlock.h - the ZIP kit's zip and extract records set to their defaults
//
// Every zip and extract call of the system starts from a record in its defaults and
// then sets what that call needs: a zip record compresses with Deflate at level 5 and
// calls no message callback; an extract record takes members of any size. Filling a
// reused record through these makes sure nothing of an earlier call is carried over.
// Failures: none.
#pragma once

#include "platform/zipkit/zipkit.h"

// Resets `block` to the zip record's defaults (Deflate level 5, no message callback).
void InitZipCommand(platform::zipkit::ZipOptions &block);

// Resets `block` to the extract record's defaults (no size cap).
void InitUnzipCommandBlock(platform::zipkit::ExtractOptions &block);
