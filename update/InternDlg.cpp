// The Intern dialog: the edit rule, the up-down controls that wrap at the ends of their range,
// and Save with the save dialog and the dump transfer.
#include "InternDlg.h"

#include <afxdlgs.h>
#include <tchar.h>

#include "Transfer.h"
#include "TransferDlg.h"

namespace {

constexpr int INTERN_TEXT_MAX = 6;

BOOL IsHexDigit(WCHAR ch) {
    return (ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'F') || (ch >= u'a' && ch <= u'f');
}

} // namespace

BOOL IsInternText(LPCTSTR pszText) {
    int nLength = 0;
    for (; pszText[nLength] != u'\0'; ++nLength) {
        if (nLength == INTERN_TEXT_MAX || !IsHexDigit(pszText[nLength]))
            return FALSE;
    }
    return TRUE;
}

BEGIN_MESSAGE_MAP(CInternDlg, CDialogEx)
ON_EN_CHANGE(IDC_OFFSET, &CInternDlg::OnChangeOffset)
ON_EN_CHANGE(IDC_LENGTH, &CInternDlg::OnChangeLength)
ON_NOTIFY(UDN_DELTAPOS, IDC_OFFSET_SPIN, &CInternDlg::OnDeltaposOffsetSpin)
ON_NOTIFY(UDN_DELTAPOS, IDC_LENGTH_SPIN, &CInternDlg::OnDeltaposLengthSpin)
ON_BN_CLICKED(IDC_SAVE, &CInternDlg::OnSave)
END_MESSAGE_MAP()

CInternDlg::CInternDlg(CWnd* pParent)
    : CDialogEx(IDD_INTERN, pParent), m_strOffset(_T("080000")), m_strLength(_T("080000")) {}

void CInternDlg::DoDataExchange(CDataExchange* pDX) {
    CDialogEx::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_OFFSET, m_strOffset);
    DDX_Text(pDX, IDC_LENGTH, m_strLength);
    DDX_Control(pDX, IDC_OFFSET_SPIN, m_spinOffset);
    DDX_Control(pDX, IDC_LENGTH_SPIN, m_spinLength);
}

BOOL CInternDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();

    for (CSpinButtonCtrl* pSpin : {&m_spinOffset, &m_spinLength}) {
        pSpin->SetRange32(INTERN_SPIN_MIN, INTERN_SPIN_MAX);
        pSpin->SetBase(16);
        pSpin->SetPos32(INTERN_SPIN_FIRST);
    }
    // The controls have written their positions in their own form: show the fixed one.
    UpdateData(FALSE);
    m_bInitialized = TRUE;
    return TRUE;
}

void CInternDlg::OnChangeOffset() {
    OnChangeEdit(IDC_OFFSET, m_strOffset);
}

void CInternDlg::OnChangeLength() {
    OnChangeEdit(IDC_LENGTH, m_strLength);
}

// A text that follows the rule is taken as it is; any other is undone at once, whether the user
// typed it or a control put it there.
void CInternDlg::OnChangeEdit(int nEditId, CString& strValue) {
    if (!m_bInitialized)
        return;
    CString strText;
    GetDlgItemText(nEditId, strText);
    if (IsInternText(strText))
        strValue = strText;
    UpdateData(FALSE);
}

void CInternDlg::OnDeltaposOffsetSpin(NMHDR* pNMHDR, LRESULT* pResult) {
    OnDeltapos(pNMHDR, pResult, IDC_OFFSET);
}

void CInternDlg::OnDeltaposLengthSpin(NMHDR* pNMHDR, LRESULT* pResult) {
    OnDeltapos(pNMHDR, pResult, IDC_LENGTH);
}

// The edit gets the new position in the fixed form before the control moves; past either end
// of the range the position wraps to the other end, as the control does.
void CInternDlg::OnDeltapos(const NMHDR* pNMHDR, LRESULT* pResult, int nEditId) {
    const auto* pNMUpDown = reinterpret_cast<const NMUPDOWN*>(pNMHDR);
    const long long llPos = static_cast<long long>(pNMUpDown->iPos) + pNMUpDown->iDelta;
    int nNewPos = static_cast<int>(llPos);
    if (llPos < INTERN_SPIN_MIN)
        nNewPos = INTERN_SPIN_MAX;
    else if (llPos > INTERN_SPIN_MAX)
        nNewPos = INTERN_SPIN_MIN;

    CString strText;
    strText.Format(_T("%06X"), nNewPos);
    SetDlgItemText(nEditId, strText);
    *pResult = 0;
}

void CInternDlg::OnSave() {
    // The controls read their edits: an empty edit or a number beyond the range is no position,
    // and a dump of some other range than the one shown would be wrong.
    BOOL bOffsetError = FALSE;
    BOOL bLengthError = FALSE;
    const int nOffset = m_spinOffset.GetPos32(&bOffsetError);
    const int nLength = m_spinLength.GetPos32(&bLengthError);
    if (bOffsetError || bLengthError) {
        AfxMessageBox(IDS_INTERN_RANGE, MB_OK | MB_ICONEXCLAMATION);
        GotoDlgCtrl(GetDlgItem(bOffsetError ? IDC_OFFSET : IDC_LENGTH));
        return;
    }

    CFileDialog dlgFile(FALSE, _T(".bin"), _T("fw.bin"), OFN_OVERWRITEPROMPT,
                        _T("Firmware Files (*.bin)|*.bin|All Files (*.*)|*.*||"), this);
    if (dlgFile.DoModal() != IDOK)
        return;

    CTransferDlg dlgTransfer(TRANSFER_FLASH_TO_FILE, dlgFile.GetPathName(),
                             static_cast<DWORD>(nLength), static_cast<DWORD>(nOffset), this);
    dlgTransfer.DoModal();
}
