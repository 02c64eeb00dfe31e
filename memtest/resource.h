// Resource ids of Wren, the SRAM test program: dialog templates, controls and strings.
#pragma once

// Dialog templates.
#define IDD_WREN_DIALOG 102
#define IDD_ADVANCED 129

// Icon.
#define IDR_MAINFRAME 128

// Controls of the main dialog.
#define IDC_OUTPUT 1002
#define IDC_READ 1004
#define IDC_COUNT 1005
#define IDC_READ_OFFSET 1006
#define IDC_WRITE 1007
#define IDC_BYTE 1008
#define IDC_WRITE_OFFSET 1009
#define IDC_DEVICE_ID 1011
#define IDC_FIRMWARE_VERSION 1012
#define IDC_SRAM_SIZE 1013
#define IDC_VENDOR_ID 1014
#define IDC_READ_OFFSET_SPIN 1018
#define IDC_COUNT_SPIN 1019
#define IDC_WRITE_OFFSET_SPIN 1020
#define IDC_BYTE_SPIN 1022

// Controls of the Advanced dialog.
#define IDC_TEST_LIST 1015
#define IDC_START_STOP 1016
#define IDC_TEST_OUTPUT 1017

// The Advanced button of the main dialog (the dialog's default button).
#define IDC_ADVANCED 3

// Commands.
#define IDM_ABOUTBOX 16

// String table.
#define IDS_NO_DEVICE 101
#define IDS_TEST_CYCLIC_WRITE 102
#define IDS_TEST_ALIGNMENT 103
#define IDS_TEST_RANDOM_PATTERNS 104
#define IDS_TEST_PERFORMANCE 105
#define IDS_ABOUTBOX 106

// The application title (the framework's AFX_IDS_APP_TITLE).
#define IDS_APP_TITLE 57344

// The About box (template 133) and its three lines.
#define IDD_ABOUTBOX 133
#define IDC_ABOUT_TITLE 1019
#define IDC_ABOUT_DESCRIPTION 1020
#define IDC_ABOUT_LEGAL 1021

// Shown when Write is pressed with an empty byte edit.
#define IDS_NO_BYTE 107
