// platform/mapi/address_ui.cpp - the installed address dialog, one per process

#include "platform/mapi/address_ui.h"

#include "platform/win/process_shared.h"

#include <atomic>

namespace platform::mapi {
namespace {

// One per process, as the message boxes' interface: a library's copy of the layer shows
// the dialog the program installed.
struct InstalledDialog {
  std::atomic<AddressUserInterface *> userInterface{nullptr};
};

std::atomic<AddressUserInterface *> &installed() {
  return win::processShared<InstalledDialog>("platform.mapi.address_ui/1").userInterface;
}

} // namespace

void setAddressUserInterface(AddressUserInterface *userInterface) {
  installed().store(userInterface);
}

AddressUserInterface *addressUserInterface() { return installed().load(); }

} // namespace platform::mapi
