// Resource ids of Plover, the firmware update tool.
#pragma once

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

// The application title (the framework's AFX_IDS_APP_TITLE); message boxes carry it.
#define IDS_APP_TITLE 57344
