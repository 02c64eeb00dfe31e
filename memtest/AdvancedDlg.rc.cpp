// The Advanced dialog's template (129). Compiled into each program that shows the dialog, so
// that its registration object is constructed; the dialog's strings are in
// AdvancedDlgStrings.h.
#include <kestrel_dialog_templates.h>

#include "resource.h"

namespace {

using namespace kestrel::mfc::rc;

constexpr kestrel::mfc::DialogItem kAdvancedItems[] = {
    LTEXT(u"Select test:", IDC_STATIC, 7, 7, 38, 8),
    COMBOBOX(IDC_TEST_LIST, 7, 20, 136, 30, CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL),
    PUSHBUTTON(u"Start", IDC_START_STOP, 148, 20, 50, 14),
    EDITTEXT(IDC_TEST_OUTPUT, 7, 37, 191, 85, ES_MULTILINE | ES_AUTOHSCROLL | ES_READONLY),
    PUSHBUTTON(u"Close", IDCANCEL, 148, 127, 50, 14),
};

constexpr kestrel::mfc::DialogTemplate kAdvancedDialog[] = {
    DIALOGEX(IDD_ADVANCED, 0, 0, 205, 148, u"Advanced",
             DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, u"MS Shell Dlg", 8,
             kAdvancedItems),
};

const kestrel::mfc::DialogResources kAdvancedDialogResources(kAdvancedDialog);

} // namespace
