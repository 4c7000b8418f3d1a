// platform/zipkit/zipkit_impl.h - pieces shared by the kit's sources (this folder only)
#pragma once

namespace platform::zipkit {

// The kit code for a libzip error (ZIP_ER_*); kKitInternal for one we do not know.
int kitErrorFromLibzip(int zipError);

} // namespace platform::zipkit
