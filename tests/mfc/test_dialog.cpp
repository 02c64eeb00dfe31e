// The test dialog's template, string table and handlers.
#include "test_dialog.h"

#include <kestrel_dialog_templates.h>
#include <kestrel_resources.h>

using namespace kestrel::mfc;
using namespace kestrel::mfc::rc;

namespace {

// The order of the items matters. UDS_AUTOBUDDY pairs a spin control with the control created just
// before it, so IDC_BYTE_SPIN must directly follow IDC_BYTE, and IDC_COUNT_SPIN must directly
// follow IDC_COUNT. The label's mnemonic likewise goes to the next item that takes the focus,
// IDC_NUMBER.
constexpr DialogItem kItems[] = {
    LTEXT(u"&Number:", IDC_STATIC, 7, 7, 40, 8),
    EDITTEXT(IDC_NUMBER, 50, 5, 60, 14),
    EDITTEXT(IDC_NAME, 50, 22, 60, 14),
    EDITTEXT(IDC_DIGITS, 50, 39, 60, 14, ES_NUMBER),
    EDITTEXT(IDC_BYTE, 50, 56, 40, 14),
    CONTROL(u"", IDC_BYTE_SPIN, UpDown,
            UDS_WRAP | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY | UDS_ARROWKEYS |
                UDS_NOTHOUSANDS,
            90, 56, 11, 14),
    EDITTEXT(IDC_COUNT, 50, 73, 60, 14, ES_NUMBER),
    CONTROL(u"", IDC_COUNT_SPIN, UpDown, UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY, 110, 73,
            11, 14),
    COMBOBOX(IDC_LIST, 120, 5, 100, 60, CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL),
    PUSHBUTTON(u"&Apply", IDC_APPLY, 120, 22, 50, 14),
    EDITTEXT(IDC_OUTPUT, 7, 92, 213, 40, ES_MULTILINE | ES_READONLY | WS_VSCROLL | ES_AUTOHSCROLL),
    DEFPUSHBUTTON(u"OK", IDOK, 116, 138, 50, 14),
    PUSHBUTTON(u"Cancel", IDCANCEL, 170, 138, 50, 14),
};

// Both templates share kItems and the same size, so a test can pick either ID for CTestDlg. The
// sizable one has WS_THICKFRAME where the other has DS_MODALFRAME.
constexpr DialogTemplate kDialogs[] = {
    DIALOGEX(IDD_TEST, 0, 0, 227, 159, u"Framework Test",
             DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, u"MS Shell Dlg", 8, kItems),
    DIALOGEX(IDD_TEST_SIZABLE, 0, 0, 227, 159, u"Framework Test",
             WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, 0, u"MS Shell Dlg", 8, kItems),
};

constexpr const char* kIconRows[] = {"..##..", ".#..#.", "#....#", "#....#", ".#..#.", "..##.."};
constexpr IconColor kIconColors[] = {{'#', 0xFF204080}};
constexpr IconImage kIcons[] = {{128, kIconRows, kIconColors}};

const kestrel::win32::StringResource kStrings[] = {
    {57344, u"Framework Test"},
    {300, u"Format %d of %s"},
};

} // namespace

struct TestResources::Impl {
    kestrel::win32::ResourceRegistration strings{{"FrameworkTest", kStrings}};
    DialogResources dialogs{kDialogs, kIcons};
};

TestResources::TestResources() : m_impl(new Impl) {}

TestResources::~TestResources() {
    delete m_impl;
}

BEGIN_MESSAGE_MAP(CTestDlg, CDialogEx)
ON_BN_CLICKED(IDC_APPLY, &CTestDlg::OnApply)
ON_EN_CHANGE(IDC_NAME, &CTestDlg::OnChangeName)
ON_NOTIFY(UDN_DELTAPOS, IDC_BYTE_SPIN, &CTestDlg::OnDeltaposByte)
ON_WM_TIMER()
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
END_MESSAGE_MAP()

void CTestDlg::DoDataExchange(CDataExchange* pDX) {
    CDialogEx::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_NUMBER, m_nNumber);
    DDX_Text(pDX, IDC_NAME, m_strName);
    DDX_Control(pDX, IDC_LIST, m_cbList);
    DDX_Control(pDX, IDC_BYTE_SPIN, m_spinByte);
    DDX_CBIndex(pDX, IDC_LIST, m_nIndex);
}

BOOL CTestDlg::OnInitDialog() {
    // The base call comes first: it runs the first data exchange, which attaches m_spinByte to its
    // window. The calls below need that window.
    CDialogEx::OnInitDialog();
    m_spinByte.SetRange(0, 255);
    m_spinByte.SetBase(16);
    m_spinByte.SetPos(0);
    // FALSE gives this window its own copy of the system menu to change; TRUE would put the
    // standard menu back.
    CMenu* pSysMenu = GetSystemMenu(FALSE);
    if (pSysMenu != nullptr) {
        pSysMenu->AppendMenu(MF_SEPARATOR);
        pSysMenu->AppendMenu(MF_STRING, IDM_ABOUT, u"&About Framework Test...");
    }
    SetIcon(AfxGetApp() != nullptr ? AfxGetApp()->LoadIcon(128)
                                   : ::LoadIconW(nullptr, MAKEINTRESOURCEW(128)),
            TRUE);
    return TRUE;
}

void CTestDlg::OnApply() {
    ++m_nApplied;
    if (m_applyAction) {
        m_applyAction();
    }
}

void CTestDlg::OnCancel() {
    ++m_nCancels;
    CDialogEx::OnCancel();
}

void CTestDlg::OnChangeName() {
    ++m_nNameChanges;
}

void CTestDlg::OnDeltaposByte(NMHDR* pNMHDR, LRESULT* pResult) {
    // The structure lives only as long as the notification, so it is copied. The cast holds
    // because the message map sends only UDN_DELTAPOS here; a nonzero result refuses the step.
    m_deltas.push_back(*reinterpret_cast<NMUPDOWN*>(pNMHDR));
    *pResult = m_bRefuseDelta;
}

void CTestDlg::OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent == 1) {
        ++m_nTicks;
    }
    CDialogEx::OnTimer(nIDEvent);
}

void CTestDlg::OnSysCommand(UINT nID, LPARAM lParam) {
    m_sysCommands.push_back(nID);
    // Windows uses the low four bits of a system command itself, so they are masked before the
    // comparison: 0x0013 & 0xFFF0 is 0x0010, IDM_ABOUT. That command stops here, while others go
    // on to the base class.
    if ((nID & 0xFFF0) != IDM_ABOUT) {
        CDialogEx::OnSysCommand(nID, lParam);
    }
}

void CTestDlg::OnPaint() {
    ++m_nPaints;
    if (IsIconic()) {
        // CPaintDC validates the update region; without that WM_PAINT would keep coming.
        CPaintDC dc(this);
        CRect rect;
        GetClientRect(&rect);
        // Centres the icon, with an odd remainder rounded up: a width of 41 and an icon of 32 give
        // (41 - 32 + 1) / 2 = 5.
        dc.DrawIcon((rect.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2,
                    (rect.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2, GetIcon(TRUE));
    } else {
        CDialogEx::OnPaint();
    }
}
