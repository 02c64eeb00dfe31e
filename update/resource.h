// Resource ids of Plover, the firmware update tool: dialog templates, controls, commands and
// strings.
#pragma once

// Dialog templates.
#define IDD_ABOUTBOX 100
#define IDD_KESTRELUPDATER_DIALOG 102
#define IDD_TRANSFER 129
#define IDD_INTERN 130

// Icon.
#define IDR_MAINFRAME 128

// Controls of the main dialog.
#define IDC_INTERN 1000
#define IDC_UPDATE 1001
#define IDC_FIRMWARE_VERSION 1005

// Controls of the transfer dialog.
#define IDC_TRANSFER_PATH 1005
#define IDC_TRANSFER_PROGRESS 1006
#define IDC_TRANSFER_PHASE 1007

// Controls of the About box.
#define IDC_ABOUT_LEGAL 1007
#define IDC_ABOUT_DESCRIPTION 1008
#define IDC_ABOUT_TITLE 1009

// Controls of the Intern dialog.
#define IDC_SAVE 1010
#define IDC_OFFSET 1011
#define IDC_OFFSET_SPIN 1012
#define IDC_LENGTH 1013
#define IDC_LENGTH_SPIN 1014

// Commands.
#define IDM_ABOUTBOX 16

// String table.
#define IDS_ABOUTBOX 101
#define IDS_POWEROFF_QUESTION 102
#define IDS_CANNOT_RESTART 103
#define IDS_NO_DEVICE 104
#define IDS_ALREADY_RUNNING 105
#define IDS_INVALID_SIZE 106
#define IDS_INVALID_FILE 107
#define IDS_WRONG_DEVICE 108
#define IDS_VERSION_TOO_LOW 109
#define IDS_VERSION_TOO_HIGH 110
#define IDS_BAD_CHECKSUM 111
#define IDS_NOT_SUPPORTED 112
#define IDS_INTERN_RANGE 113

// The application title (the framework's AFX_IDS_APP_TITLE); message boxes carry it.
#define IDS_APP_TITLE 57344
