// configurer/ConfigurerText.cpp - the English string table and the language's icon rule

#include "configurer/ConfigurerText.h"

#include "configurer/ConfigurerIds.h"
#include "configurer/OptionTable.h"

#include "common/ExecutionTrace.h"

#include "platform/base/string_util.h"
#include "platform/win/string_resource.h"

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Keeps the English message texts by id, registers them as string resources together with the
// option rows' texts, and hands them out again with values filled in where needed.
// RegisterConfigurerStrings has to run before the first lookup, because ConfigurerText reads the
// registered strings and not the table here, and gives an empty string for an id it can't find.
// The ConfigurerTextWith overloads turn their values into strings and pass them, with the text
// they looked up, through fill. The language setting switches the icon rule of the trace's message
// boxes and has no effect on which texts are used.
const std::vector<std::pair<UINT, std::string>> &englishStrings() {
  // Built on the first call and kept from then on; callers get a reference to the one list and
  // must copy it before adding rows. In a text that takes a name and an error code, "%s" has to
  // stay ahead of "%d", because fill hands out its arguments by position and not by type. Texts
  // that open with "Warning" are the ones the French icon rule picks out, so rewording that
  // opening also changes their icon.
  static const std::vector<std::pair<UINT, std::string>> strings = {
      {IDS_ABOUTBOX, "&About PlimCfg..."},
      {IDS_NO_POSTOFFICE, "You must specify a drive or UNC where your postoffice can be found"},
      {IDS_NOT_POSTOFFICE, "That is not a valid postoffice - the GLB directory can't be found"},
      {IDS_NO_SERVER, "You must specify your Exchange server name"},
      {IDS_NOT_SERVER, "That is not a valid server - the 'Add-ins' share can't be found"},
      {IDS_CREATE_FILE, "That configuration file does not exist. Do you want to create it?"},
      {IDS_SHARE_READ_ONLY,
       "The Add-ins share on the Exchange server is read-only - you may need to have "
       "administration rights to be able to create a configuration file on it.  Aborting new "
       "file"},
      {IDS_SHARE_WRITE_ERROR, "An error has occurred writing to the Add-ins directory on the "
                              "Exchange server - error code %d.  Aborting new file"},
      {IDS_NO_FILENAME, "You must specify a filename"},
      {IDS_FILE_READ_ONLY, "Warning - the file is read-only, so changes will not be saved"},
      {IDS_FILE_OPEN_ERROR, "That configuration file cannot be openend - error %d"},
      {IDS_FILE_EXISTS, "That configuration file already exists, so you can't create a new one"},
      {IDS_NO_BROWSE_POSTOFFICE,
       "You cannot browse on this version of Windows - type the drive (eg F:) or the UNC path "
       "(eg \\\\machine\\share\\dir) into the 'Drive letter or UNC' box"},
      {IDS_BROWSE_POSTOFFICE,
       "On the following dialog, choose any file in the MS Mail post office directory you want "
       "to use, either on a locally mapped drive or a UNC path"},
      {IDS_BROWSE_POSTOFFICE_TITLE, "Choose Postoffice Drive"},
      {IDS_NO_BROWSE_SERVER, "You cannot browse on this version of Windows - type the Exchange "
                             "Server name into the 'Server name' box"},
      {IDS_BROWSE_SERVER, "On the following dialog, go to the Network Neighborhood and choose any "
                          "file in the Exchange Server's 'Add-ins' share"},
      {IDS_BROWSE_SERVER_TITLE, "Choose Exchange Server"},
      {IDS_BROWSE_SERVER_BAD,
       "You must choose the UNC of any file in the Exchange Server's 'Add-ins' share"},
      {IDS_BROWSE_LOCAL_WRITE,
       "On the following dialog, choose a local file (not part of an Exchange system) where you "
       "want to write the configuration details"},
      {IDS_BROWSE_LOCAL_READ,
       "On the following dialog, choose a local file (not part of an Exchange system) from which "
       "you want to read the configuration details"},
      {IDS_BROWSE_LOCAL_TITLE, "Choose Local File"},
      {IDS_BROWSE_FAILED, "Sorry, unable to browse the network to list the available servers"},
      {IDS_BROWSE_PARTIAL, "The following list does not include all available servers"},
      {IDS_BROWSE_EMPTY, "Sorry, unable to find any servers on your network"},
      {IDS_NO_EXCHANGE, "That server does not have Exchange installed"},
      {IDS_CREATE_ADDINS,
       "In order to use Plim Compression, a share called \"Add-ins\" must be created on the "
       "Exchange Server. Would you like that done now?"},
      {IDS_ADDINS_REMARK, "Created by Plim Compression"},
      {IDS_ADDINS_FAILED,
       "Creating the \"Add-ins\" share failed, which could be due to a permissions problem. You "
       "must create it before that server can be used"},
      {IDS_ADDINS_NEEDED, "You must create the \"Add-ins\" share before that server can be used"},
      {IDS_NOT_LOADED, "No configuration details loaded"},
      {IDS_STATUS_POSTOFFICE, "Configuration details for MSMail postoffice at "},
      {IDS_STATUS_SERVER, "Configuration details for Exchange server "},
      {IDS_STATUS_LOCAL, "Configuration details for Local file "},
      {IDS_WRITE_READ_ONLY,
       "The file '%s' is read-only - you may need to have administration rights to be able to "
       "write to it.  Aborting write"},
      {IDS_WRITE_ERROR,
       "An error has occurred writing to configuration file '%s' error code %d.  Aborting write"},
      {IDS_LOAD_CAPTION, "Where do you want to read the configuration details from?"},
      {IDS_SAVE_BEFORE_LOAD, "You have changed the configuration details - do you want to save "
                             "changes before you load from another file?"},
      {IDS_SAVE_NOT_LOADED, "You must load a configuration file before you can save to it"},
      {IDS_COPY_CAPTION, "Where do you want to copy the configuration details to?"},
      {IDS_COPY_NOT_LOADED, "You must load a configuration file before you can copy it"},
      {IDS_SAVE_CHANGES,
       "You have changed the configuration details - do you want to save the changes?"},
      {IDS_EXPORT_NOT_LOADED, "You must load a configuration file before you can save to it"},
      {IDS_REGISTRY_FILTER, "Registry update files"},
      {IDS_EXPORT_EXPLANATION,
       "This option writes the configuration you have chosen to a .REG file in a format suitable "
       "for e-mailing to someone.  If they double click on the file, it will install the "
       "configuration into their PC.  On the following dialog, choose where to write the file."},
      {IDS_NEW_CAPTION, "Where do you want to create the new configuration file?"},
      {IDS_NUMBER_BLANK, "Illegal value - the numeric option '%s' is present but blank"},
      {IDS_NUMBER_NOT_NUMERIC,
       "Illegal value - the numeric option '%s' is present but not numeric"},
      {IDS_SMART_BOTH,
       "Warning - you have a definition for both 'SmartAddressTypes' and 'Smart1' - the "
       "'SmartAddressTypes' entry will be ignored by clients running Plim Compression version "
       "4.2 or later"},
      {IDS_NUMBER_TOO_LARGE, "Illegal value - the numeric option '%s' is too large to be written "
                             "to a registry file"},
      {IDS_FILE_UNREADABLE, "The configuration file '%s' exists but cannot be read - error code "
                            "%d.  Nothing has been loaded"},
      {IDS_EXPORT_WRITE_ERROR,
       "An error has occurred writing to file \"%s\" error code %d.  The file is not complete"},
  };
  return strings;
}

} // namespace

void RegisterConfigurerStrings() {
  static std::once_flag once;
  // An exception while the list is being built leaves the flag unset, so a later call tries again.
  // Threads that arrive together wait until the first has finished.
  std::call_once(once, [] {
    std::vector<std::pair<UINT, std::string>> all = englishStrings();
    for (std::size_t row = 0; row < kOptionRowCount; ++row) {
      // Hidden rows have only empty texts, so no ids are registered for them.
      if (IsHiddenRow(row))
        continue;
      // The ids come from the row index: row 3 registers 503, 603 and 703, while row 51, which
      // uses the variant strings, registers 581, 681 and 781.
      all.emplace_back(MeaningTextId(row), kOptionRows[row].meaning);
      all.emplace_back(PossibleValuesTextId(row), kOptionRows[row].possibleValues);
      all.emplace_back(DefaultTextId(row), kOptionRows[row].defaultText);
    }
    // ConfigurerText searches under the same AfxGetResourceHandle(), so the module's resource
    // handle must not change between registering and reading.
    platform::win::registerStrings(AfxGetResourceHandle(), all);
  });
}

ConfigurerLanguage LanguageFromSetting(const std::string &value) {
  // There is no error for an unknown name: "FRENCH" gives French, but "fr" or "German" quietly
  // gives English.
  return platform::iequals(value, kFrenchLanguage) ? ConfigurerLanguage::French
                                                   : ConfigurerLanguage::English;
}

void ApplyConfigurerLanguage(ConfigurerLanguage language) {
  // English passes false, so it also undoes an earlier choice of French.
  SetTraceWarningIcon(language == ConfigurerLanguage::French);
}

std::string ConfigurerText(unsigned id) {
  std::string text;
  // A missing id is not reported, so a mistyped one shows up as an empty message.
  // ConfigurerTextWith then returns an empty string too, and its arguments are lost.
  if (!platform::win::findString(AfxGetResourceHandle(), id, text))
    return {};
  return text;
}

namespace {

// The texts hold one or two conversions ("%s", "%d") in a known order; anything else in
// a text is copied as it is, so a text is never a format for outside values.
std::string fill(const std::string &format, const std::vector<std::string> &arguments) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // The test for a following character keeps a "%" at the very end from reading past the text.
    // Once the arguments are used up, further conversions are copied as they stand. With "'%s'
    // error code %d" and the arguments "a.ini" and "5", the result is "'a.ini' error code 5".
    if (format[i] == '%' && i + 1 < format.size() &&
        (format[i + 1] == 's' || format[i + 1] == 'd') && next < arguments.size()) {
      // The argument goes straight to the output and is not scanned again, so a file name that
      // contains "%d" comes through unchanged.
      out += arguments[next++];
      ++i;
      continue;
    }
    out += format[i];
  }
  return out;
}

} // namespace

std::string ConfigurerTextWith(unsigned id, const std::string &argument) {
  return fill(ConfigurerText(id), {argument});
}
// The number is made into decimal text first, so it would fill a "%s" just as well as a "%d".
std::string ConfigurerTextWith(unsigned id, int argument) {
  return fill(ConfigurerText(id), {std::to_string(argument)});
}
// The text is handed over before the number, which matches the order of "%s" and "%d" in the
// strings that hold both.
std::string ConfigurerTextWith(unsigned id, const std::string &text, int number) {
  return fill(ConfigurerText(id), {text, std::to_string(number)});
}

// The finished text is passed as an argument to "%s" and not as the format, so a percent sign in a
// file name is shown literally.
void ShowConfigurerMessage(const std::string &text) { Trace(0, "%s", text.c_str()); }

bool AskConfigurerQuestion(const std::string &text) { return AskQuestion(text.c_str()); }
