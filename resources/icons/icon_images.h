// resources/icons/icon_images.h - the icon and bitmap images built into the deliverables
//
// The images (*.png) of resources/icons, embedded at build time as the dialog forms are;
// a program keeps one as an icon resource with platform::ui::addIconResource, or as a
// bitmap resource (a strip of an image list's pictures) with addBitmapResource.
#pragma once

#include <string_view>
#include <vector>

namespace resources::icons {

// The bytes of the image named `fileName` ("PlimGateConfig.png"); empty when there is
// none. Valid for the life of the process.
std::string_view iconImage(std::string_view fileName);
// The names of every embedded image, sorted.
std::vector<std::string_view> iconImageNames();

} // namespace resources::icons
