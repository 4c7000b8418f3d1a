// gateway/config/snapin/PnGateSnapIds.h - resource and control ids of the snap-in's dialogs
#pragma once

// Dialog templates.
inline constexpr int IDD_MAIN_PAGE = 8011;
inline constexpr int IDD_INBOUND_PAGE = 8006;
inline constexpr int IDD_OUTBOUND_PAGE = 8008;
inline constexpr int IDD_STATISTICS_PAGE = 8018;
// Templates and controls are numbered separately, so one number may serve in both sets: 8014 is
// this template and also the control IDC_DOMAIN_LIST.
inline constexpr int IDD_EDIT_DOMAIN = 8014;
inline constexpr int IDD_INBOUND_SMART = 8015;
inline constexpr int IDD_NEW_SMART = 8004;

// Main page.
inline constexpr int IDC_VERSION_LINE = 8054;
inline constexpr int IDC_DOMAIN_LIST = 8014;
inline constexpr int IDC_DOMAIN_ADD = 8023;
inline constexpr int IDC_DOMAIN_EDIT = 8025;
inline constexpr int IDC_DOMAIN_REMOVE = 8024;
inline constexpr int IDC_MAIN_MACHINE = 8042;
inline constexpr int IDC_MAIN_PATH = 8041;
inline constexpr int IDC_MAIN_DOMAINS = 8045;

// EditDomain.
inline constexpr int IDC_DOMAIN_TEXT = 8046;

// Inbound and outbound pages (hidden controls shared with the statistics page).
inline constexpr int IDC_PAGE_MACHINE = 8030;
// The number of IDC_DOMAIN_LIST again. GetDlgItem searches the children of one dialog, so an id
// must be unique within its template, not across the pages.
inline constexpr int IDC_PAGE_PATH = 8014;
inline constexpr int IDC_PAGE_PROCESSING = 8011;
inline constexpr int IDC_INBOUND_COMBO = 8016;
inline constexpr int IDC_OUTBOUND_COMBO = 8017;
// The two directions do not run in step: the combos are 8016 and 8017, the extensions 8020 and
// 8018. No single offset leads from an inbound id to its outbound one.
inline constexpr int IDC_INBOUND_EXTENSIONS = 8020;
inline constexpr int IDC_OUTBOUND_EXTENSIONS = 8018;
inline constexpr int IDC_INBOUND_SIZE = 8021;
inline constexpr int IDC_OUTBOUND_SIZE = 8019;
inline constexpr int IDC_INBOUND_SMART = 8048;
inline constexpr int IDC_OUTBOUND_SMART = 8049;

// Statistics page.
inline constexpr int IDC_STATISTICS_BUTTON = 8047;

// CInboundSmart.
inline constexpr int IDC_SMART_DESCRIPTION = 8050;
inline constexpr int IDC_SMART_DEFAULT = 8027;
inline constexpr int IDC_SMART_MIXED = 8028;
inline constexpr int IDC_SMART_RULES = 8029;
// Above 32767, yet within the 16 bits WM_COMMAND has for a control id; kept in a signed short,
// 40028 would turn into -25508.
inline constexpr int IDC_SMART_NEW = 40028;
inline constexpr int IDC_SMART_DELETE = 40029;
inline constexpr int IDC_SMART_EDIT = 1060;
inline constexpr int IDC_SMART_UP = 40030;
inline constexpr int IDC_SMART_DOWN = 40031;
inline constexpr int IDC_SMART_HIDDEN = 1059;

// NewSmart.
inline constexpr int IDC_RULE_TEXT = 8010;
inline constexpr int IDC_RULE_ACTION = 8004;
inline constexpr int IDC_RULE_HELP = 8052;
