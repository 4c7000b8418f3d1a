// clientext/ClientExtUiStrings.cpp - the built-in texts of the extension's windows

#include "clientext/ClientExtUiStrings.h"

#include "platform/win/string_resource.h"

#include <string>
#include <utility>
#include <vector>

// Adds the window texts and the known Insert File and Word window titles to the string table of
// the null module, where LoadClientExtString finds them when the chosen catalogue has no such id.
void RegisterClientExtUiStrings() {
  // Accented letters are written as UTF-8 bytes. The Word titles leave 2216 without a text, so a
  // loop over 2213 to 2219 has to expect a gap.
  static const std::vector<std::pair<UINT, std::string>> kTexts = {
      {IDS_COMPRESSION_OPTIONS, "Compression Options"},
      {IDS_MODE_ZIP, "Compress to a &ZIP file"},
      {IDS_MODE_EXE, "Compress to an &EXE file if appropriate"},
      {IDS_MODE_NONE, "&Do not compress this attachment"},
      {IDS_MODE_SMART, "Let &Smart Mode choose attachment compression"},
      {IDS_INSERT_FILE_TITLE, "Insert File"},
      {IDS_INSERT_FILE_TITLE_FR, "Ins\xC3\xA9rer un fichier"},
      {IDS_INSERT_FILE_TITLE_DE, "Datei einf\xC3\xBCgen"},
      {2213, "Message - Microsoft Word"},
      {2214, "Nachricht - Microsoft Word"},
      {2215, "Message sans titre - Microsoft Word"},
      {2217, "Message"},
      {2218, "Nachricht"},
      {2219, "Message sans titre"},
  };
  platform::win::registerStrings(nullptr, kTexts);
}
