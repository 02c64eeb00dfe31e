// Wren's resources: the main dialog (102) and the About box (133), the application icon and
// the string table. The Advanced dialog's template is in AdvancedDlg.rc.cpp.
#include <windows.h>

#include <commctrl.h>
#include <kestrel_dialog_templates.h>

#include "AdvancedDlgStrings.h"
#include "resource.h"

namespace {

using namespace kestrel::mfc::rc;
using kestrel::mfc::DialogItem;
using kestrel::mfc::DialogTemplate;
using kestrel::mfc::IconColor;
using kestrel::mfc::IconImage;

// Describes the program's two dialogs, its icon and its strings as constant tables, then hands
// them to the kestrel library through two objects at the end. The ids from resource.h tie the
// tables to the dialog code, which finds templates, controls and texts by number only. The tables
// come first because the objects take them as constructor arguments. The style here is the part
// both dialogs share.
constexpr DWORD kDialogStyle = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU;

// The up-down controls: buddy of the edit in front of them, at its right edge, showing their
// position in it without thousands separators, wrapping at the ends, with the arrow keys.
constexpr DWORD kSpinStyle =
    UDS_WRAP | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY | UDS_ARROWKEYS | UDS_NOTHOUSANDS;

// A one-unit sunken line between the dialog's groups.
constexpr DialogItem Separator(short y) {
    // Starts at x = 7 and is 311 wide, so it ends at 318 like the output edit and the right-hand
    // buttons (268 + 50).
    return CONTROL(u"", IDC_STATIC, Static, SS_SUNKEN, 7, y, 311, 1);
}

// In tab order; each spin directly follows its edit, which becomes its buddy.
constexpr DialogItem kMainItems[] = {
    PUSHBUTTON(u"Close", IDCANCEL, 268, 200, 50, 14),
    EDITTEXT(IDC_OUTPUT, 7, 89, 311, 105, ES_MULTILINE | ES_AUTOHSCROLL | ES_READONLY | WS_VSCROLL),
    PUSHBUTTON(u"Read", IDC_READ, 268, 39, 50, 14),
    EDITTEXT(IDC_COUNT, 177, 39, 50, 14, ES_AUTOHSCROLL | ES_NUMBER),
    CONTROL(u"", IDC_COUNT_SPIN, UpDown, kSpinStyle, 227, 39, 11, 14),
    EDITTEXT(IDC_READ_OFFSET, 48, 39, 50, 14, ES_AUTOHSCROLL | ES_NUMBER),
    CONTROL(u"", IDC_READ_OFFSET_SPIN, UpDown, kSpinStyle, 98, 39, 11, 14),
    DEFPUSHBUTTON(u"&Advanced...", IDC_ADVANCED, 7, 200, 50, 14),
    PUSHBUTTON(u"&Write", IDC_WRITE, 268, 64, 50, 14),
    EDITTEXT(IDC_BYTE, 177, 64, 50, 14, ES_AUTOHSCROLL),
    CONTROL(u"", IDC_BYTE_SPIN, UpDown, kSpinStyle, 227, 64, 11, 14),
    EDITTEXT(IDC_WRITE_OFFSET, 48, 64, 50, 14, ES_AUTOHSCROLL | ES_NUMBER),
    CONTROL(u"", IDC_WRITE_OFFSET_SPIN, UpDown, kSpinStyle, 98, 64, 11, 14),
    LTEXT(u"Vendor ID:", IDC_STATIC, 7, 7, 36, 8),
    LTEXT(u"FFFF", IDC_VENDOR_ID, 48, 7, 40, 8),
    LTEXT(u"Device ID:", IDC_STATIC, 100, 7, 34, 8),
    LTEXT(u"FFFF", IDC_DEVICE_ID, 167, 7, 40, 8),
    LTEXT(u"SRAM size:", IDC_STATIC, 7, 20, 36, 8),
    LTEXT(u"512 kB", IDC_SRAM_SIZE, 48, 20, 37, 8),
    LTEXT(u"Firmware version:", IDC_STATIC, 100, 20, 58, 8),
    LTEXT(u"1", IDC_FIRMWARE_VERSION, 167, 21, 40, 8),
    Separator(33),
    LTEXT(u"Offset:", IDC_STATIC, 7, 42, 24, 8),
    LTEXT(u"Count:", IDC_STATIC, 110, 42, 23, 8),
    Separator(58),
    LTEXT(u"Offset:", IDC_STATIC, 7, 67, 24, 8),
    LTEXT(u"Byte to write (hex):", IDC_STATIC, 110, 67, 64, 8),
    Separator(83),
};

// IDC_ABOUT_TITLE and IDC_ABOUT_DESCRIPTION have the same numbers as two spins of the main dialog
// (1019 and 1020). That works because a control id has to be unique only within its own dialog.
constexpr DialogItem kAboutItems[] = {
    ICON(IDR_MAINFRAME, IDC_STATIC, 14, 20, 20, 20),
    LTEXT(u"SRAM Test V1.0", IDC_ABOUT_TITLE, 42, 14, 114, 8, SS_NOPREFIX),
    LTEXT(u"Velmora", IDC_ABOUT_DESCRIPTION, 42, 26, 114, 8),
    LTEXT(u"Copyright (C) Velmora", IDC_ABOUT_LEGAL, 42, 38, 114, 8),
    DEFPUSHBUTTON(u"OK", IDOK, 114, 53, 50, 14, WS_GROUP),
};

// The sizes leave a margin of 7 units around the items: 7 + 311 + 7 = 325 across and 200 + 14 + 7
// = 221 down for the main dialog, 53 + 14 + 7 = 74 down for the About box. A moved or added item
// may need a new size here.
constexpr DialogTemplate kDialogs[] = {
    DIALOGEX(IDD_WREN_DIALOG, 0, 0, 325, 221, u"SRAM Test", kDialogStyle | WS_VISIBLE,
             WS_EX_APPWINDOW, u"MS Shell Dlg", 8, kMainItems),
    DIALOGEX(IDD_ABOUTBOX, 0, 0, 171, 74, u"About SRAM Test", kDialogStyle, 0, u"MS Shell Dlg", 8,
             kAboutItems),
};

// The application icon: a memory module whose chips carry a check mark.
constexpr const char* kIconRows[] = {
    "................................", "................................",
    "................................", "................................",
    "................................", "................................",
    "................................", "..bbbbbbbbbbbbbbbbbbbbbbbbbbbb..",
    "..bggggggggggggggggggggggggggb..", "..bgkkkkkgkkkkkgkkkkkgkkkkkggb..",
    "..bgkkkkkgkkkkkgkkkkkgkkkkkggb..", "..bgkkkkkgkkkkkgkkkkkgkkkkkggb..",
    "..bgkkkkkgkkkkkgkkkkkgkkkkkggb..", "..bgkkkkkgkkkkkgkkkkkgkkkkkggb..",
    "..bggggggggggggggggggggggggggb..", "..bggggggggggggggggggggggggggb..",
    "..bgyygyygyygyygyygyygyygyyggb..", "..bgyygyygyygyygyygyygyygyyggb..",
    "..bbbbbbbbbbbbbbbbbbbbbbbbbbbb..", "................................",
    "........................cc......", ".......................ccc......",
    "......................ccc.......", ".......cc............ccc........",
    "........ccc........ccc..........", ".........ccc......ccc...........",
    "..........ccc...ccc.............", "...........cccccc...............",
    "............cccc................", ".............cc.................",
    "................................", "................................",
};

// Each letter drawn in kIconRows needs an entry here; the dot of the background has none. After
// the leading FF come red, green and blue: 0xFFD4AF37 is D4 red, AF green and 37 blue, the gold of
// the contacts.
constexpr IconColor kIconPalette[] = {
    {'b', 0xFF1C5A2C}, // board edge
    {'g', 0xFF2E8B47}, // board
    {'k', 0xFF202830}, // memory chips
    {'y', 0xFFD4AF37}, // contacts
    {'c', 0xFF1E78D2}, // check mark
};

// One picture of 32 rows with 32 characters each. Its id is also the one the About box's ICON item
// and CWrenDlg's kProgramResources name.
constexpr IconImage kIcons[] = {{IDR_MAINFRAME, kIconRows, kIconPalette}};

// No code refers to this object by name; constructing it is its whole use.
const kestrel::mfc::DialogResources kWrenDialogResources(kDialogs, kIcons);

// ADVANCED_DLG_STRINGS is a macro that stands for entries of its own, so an id it covers must not
// be listed here again.
const kestrel::win32::StringResource kWrenStrings[] = {
    {IDS_NO_DEVICE, u"No SRAM device present."},
    ADVANCED_DLG_STRINGS,
    {IDS_ABOUTBOX, u"&About SRAM Test..."},
    {IDS_NO_BYTE, u"Enter the byte to write as one or two hexadecimal digits."},
    {IDS_APP_TITLE, u"SRAM Test"},
};

// Built during static initialization, before InitInstance asks for IDS_NO_DEVICE by id. The order
// relative to theApp in WrenApp.cpp is not fixed, so CWrenApp's constructor must not count on
// these strings.
const kestrel::win32::ResourceRegistration kWrenResources({"Wren", kWrenStrings});

} // namespace
