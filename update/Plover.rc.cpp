// Plover's dialog templates and icon: the About box, the main dialog, the transfer dialog and
// the Intern dialog. The string table is in strings.cpp.
#include <windows.h>

#include <commctrl.h>
#include <kestrel_dialog_templates.h>

#include "resource.h"

namespace {

using namespace kestrel::mfc::rc;
using kestrel::mfc::DialogItem;
using kestrel::mfc::DialogTemplate;
using kestrel::mfc::IconColor;
using kestrel::mfc::IconImage;

constexpr DWORD kDialogStyle = DS_MODALFRAME | DS_FIXEDSYS | WS_POPUP | WS_CAPTION | WS_SYSMENU;

// The up-down controls of the Intern dialog: buddy of the edit in front of them, at its right
// edge, showing their position in it, wrapping at the ends of the range, with the arrow keys.
constexpr DWORD kSpinStyle =
    UDS_WRAP | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY | UDS_ARROWKEYS;

constexpr DialogItem kAboutItems[] = {
    ICON(IDR_MAINFRAME, IDC_STATIC, 14, 20, 20, 20),
    LTEXT(u"SRAM Update V1.0", IDC_ABOUT_TITLE, 42, 14, 114, 8, SS_NOPREFIX),
    LTEXT(u"Velmora", IDC_ABOUT_DESCRIPTION, 42, 26, 114, 8),
    LTEXT(u"Copyright (C) Velmora", IDC_ABOUT_LEGAL, 42, 38, 114, 8),
    DEFPUSHBUTTON(u"OK", IDOK, 114, 53, 50, 14, WS_GROUP),
};

constexpr DialogItem kMainItems[] = {
    PUSHBUTTON(u"Close", IDCANCEL, 128, 28, 50, 14),
    PUSHBUTTON(u"&Update", IDC_UPDATE, 128, 7, 50, 14),
    LTEXT(u"Firmware version:", IDC_STATIC, 7, 10, 58, 8),
    LTEXT(u"Static", IDC_FIRMWARE_VERSION, 75, 10, 19, 8),
    PUSHBUTTON(u"&Intern...", IDC_INTERN, 7, 28, 50, 14),
};

constexpr DialogItem kTransferItems[] = {
    PUSHBUTTON(u"Cancel", IDCANCEL, 88, 55, 50, 14),
    // A long path keeps its file name: shortened in the middle, on one line; "&" is no mnemonic.
    LTEXT(u"Static", IDC_TRANSFER_PATH, 7, 7, 131, 8, SS_PATHELLIPSIS | SS_NOPREFIX),
    CONTROL(u"", IDC_TRANSFER_PROGRESS, Progress, WS_BORDER, 7, 25, 131, 14),
    LTEXT(u"Static", IDC_TRANSFER_PHASE, 7, 44, 131, 8),
};

constexpr DialogItem kInternItems[] = {
    PUSHBUTTON(u"Close", IDCANCEL, 120, 24, 50, 14),
    PUSHBUTTON(u"&Save", IDC_SAVE, 120, 7, 50, 14),
    LTEXT(u"Offset (hex):", IDC_STATIC, 7, 10, 44, 8),
    EDITTEXT(IDC_OFFSET, 53, 7, 58, 14, ES_AUTOHSCROLL),
    CONTROL(u"", IDC_OFFSET_SPIN, UpDown, kSpinStyle, 110, 7, 11, 14),
    LTEXT(u"Length (hex):", IDC_STATIC, 7, 26, 45, 8),
    EDITTEXT(IDC_LENGTH, 53, 24, 58, 14, ES_AUTOHSCROLL),
    CONTROL(u"", IDC_LENGTH_SPIN, UpDown, kSpinStyle, 110, 24, 11, 14),
};

constexpr DialogTemplate kDialogs[] = {
    DIALOGEX(IDD_ABOUTBOX, 0, 0, 171, 74, u"About IF Update", kDialogStyle, 0, u"MS Shell Dlg", 8,
             kAboutItems),
    DIALOGEX(IDD_KESTRELUPDATER_DIALOG, 0, 0, 185, 49, u"IF Update", kDialogStyle | WS_VISIBLE,
             WS_EX_APPWINDOW, u"MS Shell Dlg", 8, kMainItems),
    DIALOGEX(IDD_TRANSFER, 0, 0, 145, 76, u"Transfer", kDialogStyle, 0, u"MS Shell Dlg", 8,
             kTransferItems),
    DIALOGEX(IDD_INTERN, 0, 0, 177, 47, u"Intern", kDialogStyle, 0, u"MS Shell Dlg", 8,
             kInternItems),
};

// The application icon: a flash chip with an arrow into it.
constexpr const char* kIconRows[] = {
    "................................", "................................",
    "................................", "................................",
    "................................", "................................",
    "......gggggggggggggggggggg......", "......gkkkkkkkggggkkkkkkkg......",
    "..ssssgkkkkkkkkkkkkkkkkkkgssss..", "..ssssgkkkkkkkkkkkkkkkkkkgssss..",
    "......gkkkkkkkaaaakkkkkkkg......", "..ssssgkkkkkkkaaaakkkkkkkgssss..",
    "..ssssgkkkkkkkaaaakkkkkkkgssss..", "......gkkkkkkkaaaakkkkkkkg......",
    "..ssssgkkkkkkkaaaakkkkkkkgssss..", "..ssssgkkkkkkkaaaakkkkkkkgssss..",
    "......gkkkkkkkaaaakkkkkkkg......", "..ssssgkkkkkkkaaaakkkkkkkgssss..",
    "..ssssgkkaaaaaaaaaaaaaakkgssss..", "......gkkkaaaaaaaaaaaakkkg......",
    "..ssssgkkkkaaaaaaaaaakkkkgssss..", "..ssssgkkkkkaaaaaaaakkkkkgssss..",
    "......gkkkkkkaaaaaakkkkkkg......", "..ssssgkkkkkkkaaaakkkkkkkgssss..",
    "..ssssgkkkkkkkkaakkkkkkkkgssss..", "......gkkkkkkkkkkkkkkkkkkg......",
    "..ssssgkkkkkkkkkkkkkkkkkkgssss..", "......gggggggggggggggggggg......",
    "................................", "................................",
    "................................", "................................",
};

constexpr IconColor kIconPalette[] = {
    {'k', 0xFF202830}, // chip body
    {'g', 0xFF5A6470}, // chip edge
    {'s', 0xFFB8BCC4}, // pins
    {'a', 0xFF2EB85C}, // arrow
};

constexpr IconImage kIcons[] = {{IDR_MAINFRAME, kIconRows, kIconPalette}};

const kestrel::mfc::DialogResources kPloverDialogResources(kDialogs, kIcons);

} // namespace
