#pragma once

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDD_UPGRADE_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;

inline constexpr int IDC_OPEN_FILE = 1000;
inline constexpr int IDC_PROGRESS = 1001;
inline constexpr int IDC_COM_PORT = 1002;
inline constexpr int IDC_DATA_KIND = 1003;
inline constexpr int IDC_UPGRADE = 1004;
inline constexpr int IDC_MESSAGE = 1005;
inline constexpr int IDC_NEWEST_RELEASE = 1006;
inline constexpr int IDC_STATIC = -1;

// System-menu command: low four bits clear and below 0xF000, as system menus require.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;
