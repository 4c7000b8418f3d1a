// gateway/config/PlimGateConfigIds.h - resource and control identifiers of the binding program
#pragma once

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_PLIMGATECONFIG_DIALOG = 102;
inline constexpr int IDD_GATEWAY_EXPLANATION = 132;
inline constexpr int IDR_MAINFRAME = 128;
inline constexpr int IDS_ABOUTBOX = 101;

// The system menu's About item; its commands 16 to 31 all open the About box.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;

inline constexpr int IDC_INSTANCE_LIST = 1005;
inline constexpr int IDC_NOTICE_DONE = 1006;
inline constexpr int IDC_NOTICE_CONFIGURE = 1007;
// The About box's picture of the program icon.
inline constexpr int IDC_ABOUT_ICON = 1008;

// What EndDialog gives when the dialog could not read the virtual servers.
inline constexpr int kGateConfigInitFailedResult = 5;
