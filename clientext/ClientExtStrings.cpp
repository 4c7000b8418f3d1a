// clientext/ClientExtStrings.cpp - the extension's built-in user texts and their lookup

#include "clientext/ClientExtStrings.h"

#include "clientext/ClientExtApp.h"

#include "platform/win/string_resource.h"

const std::vector<std::pair<UINT, std::string>>& ClientExtBuiltInStrings() {
  static const std::vector<std::pair<UINT, std::string>> table = {
      {IDS_BANNED_VIEWING,
       "You are not allowed to view compressed files of this type, but you may save them"},
      {IDS_SMART_RESET,
       "Your Plim Compression configuration is set to use Smart Mode, but you don't have a valid "
       "Smart Mode configuration - your compression mode has been reset to 'never compress'"},
      {IDS_RESTART_CLIENT,
       "Plim Compression has detected a change in the configuration of your Outlook Add-Ins. To "
       "ensure that Plim Compression functions correctly please close and restart Outlook. Plim "
       "Compression will not function until you do this."},
      {IDS_TWO_ENCRYPTION_PRODUCTS,
       "You have more than one encryption product installed. Plim Compression cannot function "
       "unless there is only one encryption product installed."},
      {IDS_NO_HELP, "Sorry no help available"},
      {IDS_BATCH_MENU_ITEM, "Batch Com&pression"},
      {IDS_BATCH_STATUS_TEXT, "Start or monitor Batch Compression"},
      {IDS_BATCH_DISABLED, "You are not allowed to use this option, it has been disabled - see "
                           "Tools/Options/Compression & Brindle"},
      {IDS_REGISTRY_UPDATE_FAILED, "Plim Compression is unable to update the registry to enable "
                                   "itself to function with the installed encryption product: "},
  };
  return table;
}

void RegisterClientExtStrings() { platform::win::registerStrings(nullptr, ClientExtBuiltInStrings()); }

std::string LoadClientExtString(UINT id) {
  std::string text;
  if (platform::win::findString(GetClientExtResourceModule(), id, text))
    return text;
  // A catalogue that lacks a text leaves the built-in one.
  if (platform::win::findString(nullptr, id, text))
    return text;
  return {};
}
