// clientext/ClientExtStrings.cpp - the extension's built-in user texts and their lookup

#include "clientext/ClientExtStrings.h"

#include "clientext/ClientExtApp.h"

#include "platform/win/string_resource.h"

// Holds the English texts by id and looks texts up in two steps. RegisterClientExtStrings hands
// the table to the string resources under the null module, and LoadClientExtString asks the module
// chosen at start-up before it turns to that null module. Registration therefore has to come
// before the first lookup, or the second step has nothing from this table to find.
const std::vector<std::pair<UINT, std::string>>& ClientExtBuiltInStrings() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. Some texts carry a %d or %s placeholder, which a rewording has to keep, and the "&" in
  // the menu text marks its access key.
  static const std::vector<std::pair<UINT, std::string>> table = {
      {IDS_BANNED_VIEWING,
       "You are not allowed to view compressed files of this type, but you may save them"},
      {IDS_DECOMPRESSION_PROBLEM,
       "There has been a problem while decompressing this attachment.  Try saving the attachment "
       "as a file, renaming it to give it a ZIP extension, then 'open' it or double click on it "
       "using Explorer"},
      {IDS_UNCOMPRESSED_LIMIT_M, "Your message is larger than the allowed uncompressed size of "
                                 "%dM, so you are not allowed to send or store it."},
      {IDS_UNCOMPRESSED_LIMIT_K, "Your message is larger than the allowed uncompressed size of "
                                 "%dK, so you are not allowed to send or store it."},
      {IDS_COMPRESSED_LIMIT_M, "Your message is larger than the allowed compressed size of %dM, "
                               "so you are not allowed to send or store it."},
      {IDS_COMPRESSED_LIMIT_K, "Your message is larger than the allowed compressed size of %dK, "
                               "so you are not allowed to send or store it."},
      {IDS_ALREADY_DECOMPRESSED,
       "If you are saving the attachment, you should ensure that the correct file type of '%s' is "
       "used, and not ZIP or EXE as your mail client may suggest.  This is because Plim "
       "Compression has already decompressed this file for you."},
      {IDS_COMPRESSED_SUFFIX, " (Compressed)"},
      {IDS_MOVED_ATTACHMENT,
       "An attachment has been found which Plim Compression cannot process. This may have been "
       "caused by moving the attachment within the message. You should check that other "
       "attachments have not been affected."},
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
      {IDS_BATCH_OPTION_RESTART, "The Batch Compression option on the Tools menu won't change until you restart your mail client"},
      {IDS_BATCH_MENU_ITEM, "Batch Com&pression"},
      {IDS_BATCH_STATUS_TEXT, "Start or monitor Batch Compression"},
      {IDS_BATCH_DISABLED, "You are not allowed to use this option, it has been disabled - see "
                           "Tools/Options/Compression & Brindle"},
      {IDS_REGISTRY_UPDATE_FAILED, "Plim Compression is unable to update the registry to enable "
                                   "itself to function with the installed encryption product: "},
  };
  return table;
}

// The window texts of ClientExtUiStrings.cpp are registered under the same null module, so both
// tables share one range of ids and a new id has to be free in both.
void RegisterClientExtStrings() { platform::win::registerStrings(nullptr, ClientExtBuiltInStrings()); }

// The id is tried in the chosen catalogue and then in the built-in table. For example, if a
// catalogue has 700 but not 721, the first comes back translated and the second in English.
std::string LoadClientExtString(UINT id) {
  std::string text;
  if (platform::win::findString(GetClientExtResourceModule(), id, text))
    return text;
  // A catalogue that lacks a text leaves the built-in one.
  if (platform::win::findString(nullptr, id, text))
    return text;
  // An id found in neither place gives an empty string, so a caller can't tell it from a text that
  // is itself empty.
  return {};
}
