// configurer/OptionTable.cpp - the option rows with their texts

#include "configurer/OptionTable.h"

#include "configurer/ConfigurerIds.h"

#include <cstring>

namespace {

// Holds the fixed rows that describe the configurer's settings and answers questions about a row
// from its marker strings. Rows are known by index alone, so a row's position decides its text ids
// as well as its slot in ConfigurationOptions. hidden() fills an index that has no setting and so
// keeps the later rows at their numbers. The four yes/no tests on a row accept any index, because
// they check for a hidden row first; RegistryValueName and the three text id functions read the
// table directly and need a row below kOptionRowCount. The data is constant, so no set-up call is
// needed.
constexpr OptionRow hidden() { return {"", "Y", "$", "", "", "", "", ""}; }

// Shared by the rows Smart1 to Smart9. In the example the address type is "SMTP", the expression
// is "*@mycompany.com" and the mode is "z", which the SmartDefault row explains as compressing to
// ZIP.
constexpr char kSmartRulePossible[] =
    "Format 'addrtype:expr:compmode', e.g. 'SMTP:*@mycompany.com:z'";
// Used by Smart2 to Smart9. Smart1 has a meaning text of its own, because leaving it undefined
// makes SmartAddressTypes apply instead.
constexpr char kSmartRuleMeaning[] =
    "For Smart Mode 2, an address type, expression, and compression mode to check - see Help";
// This is the default text shown for each of the nine Smart rules; no code in the table functions
// looks for a blank rule.
constexpr char kEndOfList[] = "Blank - end of list";
// Only a description for the user: the table does not check a value's range, so a rule about
// negative numbers has to be kept by the code that takes the input.
constexpr char kNonNegative[] = "Any non-negative number";
// The default text of the size limits, where a value of 0 switches the limit off. It is wording to
// display and not a value to store.
constexpr char kDisabled[] = "0=Disabled";

} // namespace

// The entries are positional. kCompressOptionRow (3), kSmartAddressTypesRow (10) and kSmart1Row
// (51) point at fixed places, so inserting or deleting an entry in the middle moves those settings
// away from their constants and renumbers the texts of the rows after it. To retire a setting, put
// hidden() in its place. The list must hold exactly kOptionRowCount entries: one too many does not
// compile, but one too few does, and leaves the last row with null pointers that IsHiddenRow would
// then dereference.
const std::array<OptionRow, kOptionRowCount> kOptionRows = {{
    hidden(), // 0
    hidden(), // 1
    hidden(), // 2
    {"CompressOption", "Y", "%CompressionMode", "", "*",
     "The default compression action when a file is attached to a mail",
     "0=ZIP, 2=No compression, 3=Smart mode", "0=Compress to ZIP"},
    {"AutoDeCompress", "Y", "%DecompressOnDelivery", "", "",
     "Specifies whether to decompress attachments when the mail is received",
     "0=Do not decompress, 1=Decompress", "0=Do not decompress"},
    {"MinSizeToCompress", "Y", "%MinSizeToCompress", "", "*",
     "Files smaller than this will not be considered for compression", "Size in Kbytes", kDisabled},
    {"BannedExtensions", "Y", "$BannedExtensions", "", "*",
     "Attachments with one of these extensions will not be compressed or considered for "
     "decompression",
     "Comma separated list of filename extensions (without the dot)", "ZIP"},
    {"SequenceNumber", "Y", "%SequenceNumber", "", "",
     "Used to force clients to take settings from this configuration file, overriding their "
     "local settings. If the sequence number is not incremented, the modifications may not be "
     "accepted by the client (see Help)",
     kNonNegative, "0"},
    hidden(), // 8
    hidden(), // 9
    {"SmartAddressTypes", "Y", "$SmartAddressTypes", "", "",
     "Old way of giving the address types to check in Smart Mode (see Help). Not "
     "used if Smart1 is defined",
     "See Help", "Blank - disabled"},
    {"SmartMixedMode", "Y", "$SmartMixedMode", "", "*",
     "The compression mode to use if not clear from SmartAddressTypes or Smart1",
     "z=Compress to ZIP, n=No compression", "n=No compression"},
    {"SmartCheckDlist", "Y", "%SmartCheckDlist", "", "*",
     "Whether to check all distribution list entries in the recipient list in Smart Mode",
     "0=Ignore dlists, 1=Check dlists", "1=Check dlists"},
    {"MaxSizeCompressed", "Y", "%MaxSizeCompressed", "", "",
     "If non-zero, max size in Kbytes of message allowed after compressing attachments - if the "
     "message exceeds this size, the user will be alerted and prevented from saving or sending "
     "the message",
     kNonNegative, kDisabled},
    {"MaxSizeUncompressed", "Y", "%MaxSizeUncompressed", "", "",
     "If non-zero, max size in Kbytes of message allowed before compressing attachments - if the "
     "message exceeds this size, the user will be alerted and prevented from saving or sending "
     "the message",
     kNonNegative, kDisabled},
    {"InhibitOptions", "Y", "%InhibitOptions", "", "",
     "If 1, disables (greys) the options on the client options dialog",
     "0=Enable options, 1=Disable options", "0=Enable options"},
    {"InhibitInfo", "Y", "%InhibitInfo", "", "",
     "If 1, disables (greys) the 'Information' button on the client options dialog",
     "0=Enable information, 1=Disable information", "0=Enable information"},
    hidden(), // 17
    {"InsertFileString", "Y", "$InsertFileString", "", "",
     "The name of the 'Insert File' dialog if not English, French or German (see Help)",
     "Any string", "Blank"},
    {"ShortFilenames", "Y", "%ShortFilenames", "", "",
     "Specifies the style in which compressed filenames should be shortened to 8.3 format (see "
     "Help)",
     "0=Don't shorten, 1=Shorten to 8.3 format, 2=Shorten to ~1 format (see Help)",
     "0=Don't shorten"},
    {"ConfigFile", "Y", "$ConfigFile", "", "",
     "Only for mailable file - if non-blank, the full UNC path including filename and extension "
     "of the config file which would otherwise be found in the server Add-ins directory",
     "Full file path and name", "Blank - use file in Add-ins directory"},
    {"InsertFilePersistence", "Y", "%InsertFilePersistence", "", "",
     "When using 'Insert File' dialog, files inserted up to this long after 'OK' clicked will get "
     "the compression mode specified on the 'Insert File' dialog. Increase for slow clients",
     "Time in seconds", "20 seconds"},
    {"InhibitToolsOptions", "Y", "%InhibitToolsOptions", "", "",
     "If 1, disables the entire Compression page from being added to the Tools/Options dialog",
     "0=Enable dialog, 1=Disable dialog", "0=Enable dialog"},
    hidden(), // 23
    hidden(), // 24
    {"BatchCompression", "Y", "%BatchCompression", "", "",
     "Control inclusion of Client Batch Compression menu options",
     "0=Disable Client Batch Compression, 1=Enable Client Batch Compression", "1=Enabled"},
    {"InhibitBatchCompression", "Y", "%InhibitBatchCompression", "", "",
     "If 1, disables the option of turning on or off Client Batch Compression menu options",
     "0=Enable option, 1=Disable option", "0=Enabled"},
    {"InhibitGetAttName", "Y", "$InhibitGetAttName", "", "",
     "If 1, disables downloading of a ZIP or EXE attachment to determine it's uncompressed name - "
     "this speeds up message display, but will sometimes make attachments appear as 'file.ZIP "
     "(Compressed) rather than 'file.txt (Compressed)'",
     "0=Enable downloading attachment name, 1=Disable downloading attachment name",
     "0=Enabled downloading"},
    {"KeepConfig", "Y", "%KeepConfig", "", "",
     "If 1, causes configuration information in a server config file to persist when the user is "
     "offline - this should not be used if the user may connect to multiple servers as the "
     "configurations will become combined",
     "0=Discard config information, 1=Keep config information", "1=Keep config information"},
    {"InhibitConfigFile", "Y", "%InhibitConfigFile", "", "",
     "Only for mailable file - if 1, causes the server config file to be ignored, so only "
     "registry settings will be read",
     "0=Read config file, 1=Ignore config file", "0=Read config file"},
    {"AddSmartButton", "Y", "%AddSmartButton", "", "",
     "If 1, causes the Insert File dialog to gain a 3rd button, Smart Mode",
     "0=Don't add button, 1=Add button", "0=Don't add button"},
    {"ShowButtonsWhenSmart", "Y", "%ShowButtonsWhenSmart", "", "*",
     "If 1, causes the Insert File dialog to show compression mode buttons even in Smart Mode - "
     "otherwise if Smart mode is set, the Insert File buttons are hidden",
     "0=Hide buttons in Smart Mode, 1=Show buttons in Smart Mode", "0=Hide buttons in Smart Mode"},
    {"PublicMaxSizeCompressed", "Y", "%PublicMaxSizeCompressed", "", "",
     "If non-zero, max size in Kbytes of message allowed after compressing attachments when "
     "posting to public folders - if the message exceeds this size, the user will be alerted and "
     "prevented from saving or sending the message",
     kNonNegative, kDisabled},
    {"PublicMaxSizeUncompressed", "Y", "%PublicMaxSizeUncompressed", "", "",
     "If non-zero, max size in Kbytes of message allowed before compressing attachments when "
     "posting to public folders - if the message exceeds this size, the user will be alerted and "
     "prevented from saving or sending the message",
     kNonNegative, kDisabled},
    {"LDAPPort", "Y", "%LDAPPort", "", "", "The LDAP port number that the Exchange 5.5 Server uses",
     "A decimal numeric LDAP port number", "389 (the default LDAP port)"},
    {"TempFilesDir", "Y", "$TempFilesDir", "", "",
     "The directory to store temporary files in - can include variables such as %USERPROFILE%",
     "A directory path on the local system", "The system default temporary directory"},
    {"UseZIPIconWhenNoPn", "Y", "%UseZIPIconWhenNoPn", "", "",
     "For non-Pn users within the Exchange organization receiving Pn files, if 1 then the file "
     "will have a ZIP icon, if 0 then it will have the icon of the application associated with "
     "the file",
     "0=Use application icon, 1=Use ZIP icon", "1=Use ZIP icon"},
    {"WordmailTitle", "Y", "$WordmailTitle", "", "",
     "End of the title of the compose window when using Wordmail in Outlook XP, Used to identify "
     "Wordmail windows. Typically \"message - Microsoft Word\" in English",
     "Any String", "Blank"},
    {"SupressRenameWarning", "Y", "%SupressRenameWarning", "", "",
     "Suppress warning about renaming saved file", "0=Show warning, 1=Suppress warning",
     "0=Show warning"},
    {"DetectZip", "Y", "%DetectZip", "", "",
     "Detect compressed attachments by examining the attachments' contents",
     "0=Do not detect, 1=Detect", "1=Detect"},
    {"IgnoreReadonlyAtts", "Y", "%IgnoreReadonlyAtts", "", "",
     "Do not try to process compressed attachments in read-only folders",
     "0=Try to process, 1=Do not try to process", "0=Try to process"},
    {"AllowUseExe", "Y", "%AllowUseExe", "", "",
     "If 1, enables the compress to EXE option, which is disabled by default",
     "0=Do not allow compress to EXE, 1=Allow compress to EXE", "0=Do not allow compress to EXE"},
    {"ForceCompatibilityMode", "Y", "%ForceCompatibilityMode", "", "",
     "Forces the use or non-use of compatibility mode, which is usually unnecessary but can "
     "improve compatibility with other Outlook add-ins",
     "0=Auto detect, 1=Force compatibility mode, 2=Force NOT compatibility mode",
     "0=Auto detect compatibility mode"},
    {"ExtensionsBannedFromViewing", "Y", "$ExtensionsBannedFromViewing", "", "",
     "Users will not be allowed to view compressed attachments whose extensions are in this "
     "list, but they may save them",
     "A comma separated list of attachment extensions",
     "Blank - no extensions are banned from viewing"},
    {"MessageWhenBannedFromViewing", "Y", "$MessageWhenBannedFromViewing", "", "",
     "The message to display if a user is banned from viewing an attachment",
     "Any message to display to the user",
     "You are not allowed to view compressed files of this type, but you may save them"},
    hidden(), // 45
    {"LDAPServer", "N", "$LDAPServer", "", "", "The name of the AD server to be used",
     "An AD server name, either the full name or just server name",
     "The network will be searched for a local AD server"},
    {"InhibitAllProcessing", "Y", "%InhibitAllProcessing", "", "",
     "If 1, entirely stops any user interface or message processing",
     "0=Enable processing, 1=Disable processing", "0=Enable processing"},
    {"AllowMultiDotsInFilenames", "Y", "%AllowMultiDotsInFilenames", "", "",
     "If 1, works around the Microsoft logic of removing multiple dots from attached files",
     "0=Standard Microsoft behaviour, 1=Allow multiple dots in filenames",
     "0=Standard Microsoft behaviour"},
    {"ZIPAliasDocTypes", "Y", "$ZIPAliasDocTypes", "", "",
     "A list of file extensions that have an underlying format the same as ZIP files",
     "Comma separated list of extensions, without the dot",
     "DOCX,PPTX,XLSX,ODT,ODB,ODF,ODG,ODP,ODS"},
    {"SmartDefault", "Y", "$SmartDefault", "*", "*",
     "For Smart Mode 2 - if Smart1 is defined, this is the default compression type to use if "
     "none of the SmartX entries match the recipient being examined",
     "z=Compress to ZIP, n=No compression", "n=No compression"},
    {"Smart1", "Y", "$Smart1", "*", "*",
     "For Smart Mode 2, the first address type, expression, and compression mode to check - see "
     "Help. If this is not defined and the client wants Smart Mode, SmartAddressTypes is used",
     kSmartRulePossible, kEndOfList},
    {"Smart2", "Y", "$Smart2", "*", "*", kSmartRuleMeaning, kSmartRulePossible, kEndOfList},
    {"Smart3", "Y", "$Smart3", "*", "*", kSmartRuleMeaning, kSmartRulePossible, kEndOfList},
    {"Smart4", "Y", "$Smart4", "*", "*", kSmartRuleMeaning, kSmartRulePossible, kEndOfList},
    {"Smart5", "Y", "$Smart5", "*", "*", kSmartRuleMeaning, kSmartRulePossible, kEndOfList},
    {"Smart6", "Y", "$Smart6", "*", "*", kSmartRuleMeaning, kSmartRulePossible, kEndOfList},
    {"Smart7", "Y", "$Smart7", "*", "*", kSmartRuleMeaning, kSmartRulePossible, kEndOfList},
    {"Smart8", "Y", "$Smart8", "*", "*", kSmartRuleMeaning, kSmartRulePossible, kEndOfList},
    {"Smart9", "Y", "$Smart9", "*", "*", kSmartRuleMeaning, kSmartRulePossible, kEndOfList},
}};

// The range test comes first, so the table is not read for a bad index: row 60 counts as hidden,
// and so does a negative int, which turns into a huge std::size_t. The other tests rely on this to
// answer false for such rows. A row within the table is hidden when its key starts with the
// terminating zero, that is, when the key is empty.
bool IsHiddenRow(std::size_t row) { return row >= kOptionRowCount || !*kOptionRows[row].key; }
bool IsNumberRow(std::size_t row) {
  // The type is taken from the first character of the registry name and not from the key or the
  // texts: "%LDAPPort" makes row 34 a number, "$LDAPServer" makes row 46 a string. A new row
  // therefore needs the right marker, or it is treated as the other type.
  return !IsHiddenRow(row) && kOptionRows[row].typedRegistryName[0] == '%';
}
bool IsWebOptionRow(std::size_t row) {
  // strcmp compares the characters; a plain == would compare the addresses of two literals, which
  // need not be equal even for the same text. CompressOption (row 3) has the "*" and gives true,
  // AutoDeCompress (row 4) has an empty mark and gives false.
  return !IsHiddenRow(row) && std::strcmp(kOptionRows[row].webOption, "*") == 0;
}
bool IsWrittenOnEverySave(std::size_t row) {
  // The hidden-row check matters here, because hidden() also carries "Y" and would otherwise count
  // as a row to write. Among the visible rows, LDAPServer (row 46) is the one marked "N". The
  // comparison is exact, so a lower-case "y" would not count.
  return !IsHiddenRow(row) && std::strcmp(kOptionRows[row].writeFlag, "Y") == 0;
}
// Use this for the registry name and not the key, as the two can differ: CompressOption is stored
// as "CompressionMode", and AutoDeCompress as "DecompressOnDelivery". The index is not checked
// here, so it must be below kOptionRowCount.
std::string RegistryValueName(std::size_t row) {
  const char *typed = kOptionRows[row].typedRegistryName;
  // The check for an empty name keeps typed + 1 from pointing past the end of the string. A hidden
  // row has the bare marker "$", so skipping one character leaves an empty name for it.
  return *typed ? std::string(typed + 1) : std::string();
}

namespace {
// Reads the row without a range check, so the callers of the text id functions must pass a valid
// index.
bool isVariant(std::size_t row) { return std::strcmp(kOptionRows[row].textVariant, "*") == 0; }
unsigned idOf(std::size_t row, unsigned base, unsigned variantBase) {
  // A variant row counts from a base 30 higher, and this leaves room for clashes: if row 5 were
  // made a variant, its meaning id would be 530 + 5 = 535, the same as that of the plain row 35.
  // With the variants kept to rows 50 to 59, plain rows end at 549 and variants run from 580 to
  // 589, so the two don't meet, and both stay below the 600 where the next kind of text begins.
  return (isVariant(row) ? variantBase : base) + static_cast<unsigned>(row);
}
} // namespace

// Row 10 gives 510, and the variant row 50 gives 530 + 50 = 580. RegisterConfigurerStrings stores
// the texts under these same functions' results, so look a text up through them and not through a
// number worked out elsewhere.
unsigned MeaningTextId(std::size_t row) {
  return idOf(row, IDS_MEANING_BASE, IDS_MEANING_VARIANT_BASE);
}
// The same row offset is used in the block 100 higher: row 10 gives 610 and row 50 gives 680.
unsigned PossibleValuesTextId(std::size_t row) {
  return idOf(row, IDS_POSSIBLE_BASE, IDS_POSSIBLE_VARIANT_BASE);
}
// Row 10 gives 710 and row 50 gives 780. The text found there describes the default in words, such
// as "0=Compress to ZIP", so it can't be used as the setting's value.
unsigned DefaultTextId(std::size_t row) {
  return idOf(row, IDS_DEFAULT_BASE, IDS_DEFAULT_VARIANT_BASE);
}
