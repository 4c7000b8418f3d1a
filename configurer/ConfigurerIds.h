// configurer/ConfigurerIds.h - resource, control and string identifiers of the configurer
#pragma once

// The HTML help and the topic the Help buttons open.
inline constexpr char kConfigurerHelpFile[] = "plimcfg.chm";
inline constexpr char kConfigurerHelpTopic[] = "configurerintroduction.htm";

// Dialogs, icons and pictures.
inline constexpr int IDD_ABOUTBOX = 100;
// The main dialog's template is built in code, so this number is what ties its registration to the
// calls that create the dialog; all must use the same one.
inline constexpr int IDD_PLIMCFG_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDD_CHOOSE_LOCATION = 129;
inline constexpr int IDB_LOGO = 131;
inline constexpr int IDB_OPTION_IMAGES = 133;
inline constexpr int IDD_CHOOSE_EXCHANGE = 135;

// The window menu's About item; its commands 16 to 31 all open the About box.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;

// Main dialog.
inline constexpr int IDC_OPTION_LIST = 1000;
inline constexpr int IDC_EXIT = 1001;
inline constexpr int IDC_VALUE = 1003;
inline constexpr int IDC_POSSIBLE_VALUES = 1004;
inline constexpr int IDC_PRESENT = 1005;
inline constexpr int IDC_DEFAULT = 1006;
inline constexpr int IDC_MEANING = 1007;
inline constexpr int IDC_STATUS = 1008;
inline constexpr int IDC_ABOUT = 1014;
inline constexpr int IDC_OPTION_NAME = 1016;
inline constexpr int IDC_SORT = 1023;
// The same number as IDC_VERSION in the About box. Control numbers need to be unique only within
// one dialog, as with 1000 for both the option list and the server list.
inline constexpr int IDC_OWA_ONLY = 1024;
// 201 to 205 also occur as string numbers further down. The two kinds are looked up separately, so
// they do not clash.
inline constexpr int IDC_LOAD = 201;
inline constexpr int IDC_SAVE = 202;
inline constexpr int IDC_COPY = 203;
inline constexpr int IDC_WRITE_MAILABLE = 204;
inline constexpr int IDC_NEW = 205;
// Command numbers reach OnCommand through LOWORD, so they must stay below 65536; this one does.
inline constexpr int ID_HELP = 57670;

// About box: the version line.
inline constexpr int IDC_VERSION = 1024;
inline constexpr int IDC_ABOUT_ICON = 1025;

// Location dialog.
inline constexpr int IDC_POSTOFFICE_RADIO = 110;
inline constexpr int IDC_EXCHANGE_RADIO = 111;
inline constexpr int IDC_POSTOFFICE_LABEL = 112;
inline constexpr int IDC_POSTOFFICE_EDIT = 113;
inline constexpr int IDC_SERVER_LABEL = 114;
inline constexpr int IDC_SERVER_EDIT = 115;
inline constexpr int IDC_LOCAL_RADIO = 116;
// The radio buttons are 110, 111 and 116, with labels and edits numbered between them, so a range
// from first to last does not describe the group.
inline constexpr int IDC_LOCAL_LABEL = 117;
inline constexpr int IDC_LOCAL_EDIT = 118;
inline constexpr int IDC_HISTORY = 1010;
inline constexpr int IDC_BROWSE_POSTOFFICE = 1011;
inline constexpr int IDC_BROWSE_SERVER = 1012;
inline constexpr int IDC_BROWSE_LOCAL = 1013;

// Exchange server chooser: the server list.
inline constexpr int IDC_SERVER_LIST = 1000;

// Strings.
inline constexpr unsigned IDS_ABOUTBOX = 101;
inline constexpr unsigned IDS_NO_POSTOFFICE = 200;
inline constexpr unsigned IDS_NOT_POSTOFFICE = 201;
inline constexpr unsigned IDS_NO_SERVER = 202;
inline constexpr unsigned IDS_NOT_SERVER = 203;
inline constexpr unsigned IDS_CREATE_FILE = 204;
inline constexpr unsigned IDS_SHARE_READ_ONLY = 205;
inline constexpr unsigned IDS_SHARE_WRITE_ERROR = 206;
inline constexpr unsigned IDS_NO_FILENAME = 207;
inline constexpr unsigned IDS_FILE_READ_ONLY = 208;
inline constexpr unsigned IDS_FILE_OPEN_ERROR = 209;
inline constexpr unsigned IDS_FILE_EXISTS = 210;
inline constexpr unsigned IDS_NO_BROWSE_POSTOFFICE = 211;
inline constexpr unsigned IDS_BROWSE_POSTOFFICE = 212;
inline constexpr unsigned IDS_BROWSE_POSTOFFICE_TITLE = 213;
inline constexpr unsigned IDS_NO_BROWSE_SERVER = 214;
inline constexpr unsigned IDS_BROWSE_SERVER = 215;
inline constexpr unsigned IDS_BROWSE_SERVER_TITLE = 216;
inline constexpr unsigned IDS_BROWSE_SERVER_BAD = 217;
inline constexpr unsigned IDS_BROWSE_LOCAL_WRITE = 218;
inline constexpr unsigned IDS_BROWSE_LOCAL_READ = 219;
inline constexpr unsigned IDS_BROWSE_LOCAL_TITLE = 220;
inline constexpr unsigned IDS_BROWSE_FAILED = 250;
inline constexpr unsigned IDS_BROWSE_PARTIAL = 251;
inline constexpr unsigned IDS_BROWSE_EMPTY = 252;
inline constexpr unsigned IDS_NO_EXCHANGE = 253;
inline constexpr unsigned IDS_CREATE_ADDINS = 254;
inline constexpr unsigned IDS_ADDINS_REMARK = 255;
inline constexpr unsigned IDS_ADDINS_FAILED = 256;
inline constexpr unsigned IDS_ADDINS_NEEDED = 257;
inline constexpr unsigned IDS_NOT_LOADED = 400;
// The main dialog appends the location directly to the three status texts, so each must bring its
// own separator at the end.
inline constexpr unsigned IDS_STATUS_POSTOFFICE = 401;
inline constexpr unsigned IDS_STATUS_SERVER = 402;
inline constexpr unsigned IDS_STATUS_LOCAL = 403;
inline constexpr unsigned IDS_WRITE_READ_ONLY = 404;
inline constexpr unsigned IDS_WRITE_ERROR = 405;
inline constexpr unsigned IDS_LOAD_CAPTION = 406;
// Asked by Load only; New and Exit ask IDS_SAVE_CHANGES.
inline constexpr unsigned IDS_SAVE_BEFORE_LOAD = 407;
inline constexpr unsigned IDS_SAVE_NOT_LOADED = 408;
inline constexpr unsigned IDS_COPY_CAPTION = 409;
inline constexpr unsigned IDS_COPY_NOT_LOADED = 410;
inline constexpr unsigned IDS_SAVE_CHANGES = 411;
inline constexpr unsigned IDS_EXPORT_NOT_LOADED = 412;
// Only the visible label of the filter. The "*.reg" pattern and the separating nulls are added in
// OnWriteMailable.
inline constexpr unsigned IDS_REGISTRY_FILTER = 413;
inline constexpr unsigned IDS_EXPORT_EXPLANATION = 414;
inline constexpr unsigned IDS_NEW_CAPTION = 415;
inline constexpr unsigned IDS_NUMBER_BLANK = 416;
inline constexpr unsigned IDS_NUMBER_NOT_NUMERIC = 417;
inline constexpr unsigned IDS_SMART_BOTH = 418;
// Texts of this program's own: a number too large for a registry number, a file that
// exists but cannot be read, an export whose writing failed.
inline constexpr unsigned IDS_NUMBER_TOO_LARGE = 419;
// Filled in with the path and then the Win32 error number; IDS_EXPORT_WRITE_ERROR takes the same
// two in the same order.
inline constexpr unsigned IDS_FILE_UNREADABLE = 420;
inline constexpr unsigned IDS_EXPORT_WRITE_ERROR = 421;
// Row texts: meaning, possible values, default of row i (or of its text variant).
inline constexpr unsigned IDS_MEANING_BASE = 500;
// The variants start 30 above the base, so row numbers 0 to 29 fit below them: row 5 has its
// meaning at 505, row 29 at 529. A row 30 would land on the first variant, 530. The possible
// values and the defaults are spaced the same way.
inline constexpr unsigned IDS_MEANING_VARIANT_BASE = 530;
inline constexpr unsigned IDS_POSSIBLE_BASE = 600;
// A block of variants must end before the next base: 530 to 599 for the meanings, 630 to 699 here.
inline constexpr unsigned IDS_POSSIBLE_VARIANT_BASE = 630;
inline constexpr unsigned IDS_DEFAULT_BASE = 700;
// The last block; no number in this list lies above it.
inline constexpr unsigned IDS_DEFAULT_VARIANT_BASE = 730;
